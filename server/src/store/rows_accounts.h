#pragma once

// Rows the store returns for login accounts, e-mail, backups, sync, profiles, avatars and badges.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbek::server {}  // namespace harbek::server
