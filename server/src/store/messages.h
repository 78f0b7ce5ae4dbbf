#pragma once

// The store's messages queries (defined in store/messages.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "frame/records.h"
#include "store/family.h"
#include "store/refusal.h"
#include "store/rows.h"

namespace harbek::server {

// Splits an `attach_ids` or `expired_attach_ids` value into its 16-byte ids; a short tail is ignored.
std::vector<Id16> decode_attach_ids(const std::optional<std::vector<std::uint8_t>>& column);
std::vector<std::uint8_t> encode_attach_ids(std::span<const Id16> ids);

struct AppendOutcome {
  // None when the store keeps no history.
  std::optional<std::uint64_t> idx;
  bool trimmed_pin = false;
  bool operator==(const AppendOutcome&) const = default;
};

// `append_message_with`'s refusal: a named attachment is not a finished upload of the sender in the channel.
struct AttachmentNotReady {
  Id16 attachment{};
  std::uint64_t channel = 0;

  std::string text() const;
  bool operator==(const AttachmentNotReady&) const = default;
};

// `append_message_with`'s refusal: the channel already holds a message with this id. Ids are the client's
// choice, and every later edit, delete and pin names a message by its id.
struct MessageIdTaken {
  Id16 msg_id{};
  std::uint64_t channel = 0;

  std::string text() const;
  bool operator==(const MessageIdTaken&) const = default;
};

using AppendError = std::variant<AttachmentNotReady, MessageIdTaken, Error>;

struct HistoryPage {
  // Oldest first.
  std::vector<core::MsgFields> messages;
  // Older messages exist before the first one returned.
  bool more = false;
  // The `before` of the next older page.
  std::optional<std::uint64_t> first_idx;
};

enum class EditOutcome { Edited, NotFound, NotSender };

namespace delete_outcome {
struct Deleted {
  // The attachments whose rows went with the message; their blobs are the caller's to remove.
  std::vector<Id16> attachments;
  std::uint32_t sender = 0;
  bool unpinned = false;
  bool operator==(const Deleted&) const = default;
};
struct AlreadyDeleted {
  std::uint32_t sender = 0;
  bool operator==(const AlreadyDeleted&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
// The actor is not the sender and may not moderate.
struct NotAllowed {
  bool operator==(const NotAllowed&) const = default;
};
}  // namespace delete_outcome

struct DeleteOutcome {
  using Deleted = delete_outcome::Deleted;
  using AlreadyDeleted = delete_outcome::AlreadyDeleted;
  using NotFound = delete_outcome::NotFound;
  using NotAllowed = delete_outcome::NotAllowed;
  std::variant<Deleted, AlreadyDeleted, NotFound, NotAllowed> value;
  bool operator==(const DeleteOutcome&) const = default;
};

enum class PinOutcome { Pinned, Unpinned, NotFound, LimitReached };

// The most live pins one channel holds.
inline constexpr std::uint64_t kMaxPinsPerChannel = 200;

namespace store {

// Channel messages and pins: appends (with their attachments, trimmed to the channel's cap),
// history pages, edits, tombstones and retention.
class Messages : Family {
 public:
  // Stores a message with its ready attachments (linking them) and trims the channel to the cap; refuses an
  // id the channel already holds.
  tl::expected<AppendOutcome, AppendError> append_message_with(std::uint64_t channel_id, const Id16& msg_id,
                                                               std::uint32_t sender, std::span<const std::uint8_t> ct,
                                                               const std::array<std::uint8_t, 64>& sig,
                                                               std::uint64_t sent_at_ms, std::uint64_t kind,
                                                               const std::optional<Id16>& reply_to,
                                                               std::span<const Id16> attachments);
  Result<AppendOutcome> append_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t sender,
                                       std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                       std::uint64_t sent_at_ms, std::uint64_t kind,
                                       const std::optional<Id16>& reply_to);
  // Up to `limit` (1 to 200) messages below `before` (0: from the newest), oldest first.
  Result<HistoryPage> history_page(std::uint64_t channel_id, std::uint64_t before, std::uint64_t limit);
  Result<std::pair<std::vector<core::MsgFields>, bool>> history(std::uint64_t channel_id, std::uint64_t before,
                                                                std::uint64_t limit);
  Result<EditOutcome> edit_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t editor,
                                   std::span<const std::uint8_t> ct, const std::array<std::uint8_t, 64>& sig,
                                   std::uint64_t edited_at_ms);
  // Turns the message into a tombstone and removes its attachments, their shares and clips, and its pin.
  Result<DeleteOutcome> delete_message(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t actor,
                                       bool may_moderate, std::uint64_t deleted_at_ms);
  Result<std::uint64_t> message_count(std::uint64_t channel_id);
  // Removes messages past the retention window and direct messages past their lifetime; answers how many.
  Result<std::uint64_t> prune_older_than(std::uint64_t now_ms);
  // Newest pin first.
  Result<std::vector<core::MsgFields>> pinned_messages(std::uint64_t channel_id);
  Result<PinOutcome> set_pin(std::uint64_t channel_id, const Id16& msg_id, std::uint32_t by, bool pin,
                             std::uint64_t at_ms);

 private:
  friend class harbek::server::Store;
  explicit Messages(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
