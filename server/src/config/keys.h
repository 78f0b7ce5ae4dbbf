#pragma once

#include <string>
#include <vector>

// Apart from config.h, which most files include, so that only the reader and its checks depend on it.
namespace harbek::server {

// Every key parse_config reads, a table's as "table.key", in the order the reader lists them.
std::vector<std::string> config_keys();

}  // namespace harbek::server
