#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace harbek::server::http {

// Where spoken-name clips come from and how many are kept. The service is a local text-to-speech daemon at a
// fixed address; tests point these at a fixture of their own.
struct VoiceService {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8899;
  std::chrono::milliseconds limit{25000};
  // Anyone may ask for a clip of any name: the cache keeps at most this many clips and bytes, dropping the
  // oldest first.
  std::size_t max_clips = 4096;
  std::uint64_t max_cache_bytes = std::uint64_t{128} << 20;
  // The address is this server's own admin panel: a miss is answered as for a service that does not answer,
  // and nothing is posted.
  bool absent = false;

  bool operator==(const VoiceService&) const = default;
};

}  // namespace harbek::server::http
