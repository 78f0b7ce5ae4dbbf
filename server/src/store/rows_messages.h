#pragma once

// Rows the store returns for messages, pins, direct-message channels, attachments, invites and moderation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbek::server {}  // namespace harbek::server
