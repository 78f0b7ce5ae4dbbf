#pragma once

// Rows the store returns for users, channels, roles, permissions and channel-key custody.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbek::server {}  // namespace harbek::server
