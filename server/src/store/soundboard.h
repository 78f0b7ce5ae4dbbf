#pragma once

// The store's soundboard queries (defined in store/soundboard.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "store/family.h"

namespace harbek::server {

struct SoundboardRow {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 16> attachment{};
  std::uint64_t channel = 0;
  std::uint32_t uploader_id = 0;
  std::string name;
  std::uint64_t duration_ms = 0;
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;

  bool operator==(const SoundboardRow&) const = default;
};

namespace store {

// The soundboard's clips.
class Soundboard : Family {
 public:
  // None when the board holds `most_clips` or the attachment is a clip already; `clip.id` is not read
  // and `clip.created_at` is the time of adding.
  Result<std::optional<std::int64_t>> soundboard_add(const SoundboardRow& clip, std::uint64_t most_clips);
  Result<std::optional<SoundboardRow>> soundboard_row(std::uint64_t id);
  Result<std::optional<SoundboardRow>> soundboard_row_for_attachment(const std::array<std::uint8_t, 16>& attachment);
  Result<std::vector<SoundboardRow>> soundboard_clips();
  Result<bool> soundboard_delete(std::uint64_t id);

 private:
  friend class harbek::server::Store;
  explicit Soundboard(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
