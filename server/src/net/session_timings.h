#pragma once

#include <chrono>

namespace harbek::server::http {

struct IdleDurations {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(10);
  // Also how long one write to an authenticated client may stall.
  std::chrono::nanoseconds limit_authenticated = std::chrono::seconds(30);
  std::chrono::nanoseconds limit_unauthenticated = std::chrono::seconds(120);
  // From the upgrade, whatever the client sends meanwhile: answering pings alone must not let a client
  // that never signs in hold a connection permit.
  std::chrono::nanoseconds authenticate_within = std::chrono::seconds(120);
};

struct SessionTimings {
  IdleDurations idle;
  // How often the keep-alive is looked at.
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
};

}  // namespace harbek::server::http
