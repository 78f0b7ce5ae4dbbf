/*
 * Folds the store's channel rows into one entry per channel and keeps the entries in a map by
 * 16-bit id. The full load and the single read share the same grouping, so equal rows give equal
 * facts either way.
 */
#include "state/media_channels.h"
#include "store/channels.h"
#include "store/rows.h"
#include "store/store.h"

#include <algorithm>
#include <limits>
#include <span>

namespace harbek::server {

namespace {

constexpr std::uint64_t kAddressable = std::numeric_limits<std::uint16_t>::max();

// Rows come by channel, then member: each channel's run becomes one entry.
template <class Take>
void each_media_channel(std::span<const ChannelMediaRow> rows, Take&& take) {
  // The inner loop advances `at`, by at least the row `first` came from. For direct messages, rows
  // (5, member 10), (5, member 11), (8, member 10) give channel 5 with two members, then channel 8
  // with one.
  for (std::size_t at = 0; at < rows.size();) {
    const ChannelMediaRow& first = rows[at];
    // Capped before the cast, which would turn epoch 65536 into 0.
    MediaChannel facts{first.kind, static_cast<std::uint16_t>(std::min(first.epoch, kAddressable)), {}};
    for (; at < rows.size() && rows[at].channel == first.channel; ++at) {
      if (rows[at].dm_member && first.kind == static_cast<std::uint64_t>(ChannelKind::dm)) {
        facts.dm_members.push_back(*rows[at].dm_member);
      }
    }
    take(static_cast<std::uint16_t>(first.channel), std::move(facts));
  }
}

}  // namespace

Result<MediaChannels> MediaChannels::load(Store& store) {
  auto rows = HARBEK_TRY(store.transaction([](Store& s) { return s.channels().media_rows(1, kAddressable); }));
  MediaChannels out;
  each_media_channel(rows, [&out](std::uint16_t channel, MediaChannel facts) {
    out.channels_.emplace(channel, std::move(facts));
  });
  return out;
}

Result<std::optional<MediaChannel>> MediaChannels::read(Store& store, std::uint16_t channel) {
  auto rows = HARBEK_TRY(store.channels().media_rows(channel, channel));
  std::optional<MediaChannel> out;
  // Without rows the callback never runs and the result stays empty.
  each_media_channel(rows, [&out](std::uint16_t, MediaChannel facts) { out = std::move(facts); });
  return out;
}

const MediaChannel* MediaChannels::find(std::uint16_t channel) const {
  auto found = channels_.find(channel);
  return found == channels_.end() ? nullptr : &found->second;
}

// Compares ids only: a channel in both views is not listed, even when its facts differ.
std::vector<std::uint16_t> MediaChannels::missing_from(const MediaChannels& newer) const {
  std::vector<std::uint16_t> out;
  for (const auto& [channel, facts] : channels_) {
    if (!newer.channels_.contains(channel)) {
      out.push_back(channel);
    }
  }
  return out;
}

void MediaChannels::set(std::uint16_t channel, std::optional<MediaChannel> facts) {
  if (facts) {
    channels_[channel] = std::move(*facts);
  } else {
    channels_.erase(channel);
  }
}

}  // namespace harbek::server
