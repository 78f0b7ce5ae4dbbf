#pragma once

// Rows the store returns for friends, relay, outbox, peers, soundboard, events, news and the admin panel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbek::server {}  // namespace harbek::server
