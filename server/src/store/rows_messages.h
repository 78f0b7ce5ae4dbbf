#pragma once

// Rows the store returns for messages, pins, direct-message channels, attachments, invites and moderation.
// Times are milliseconds since the Unix epoch; a duration says its unit in its name (`slowmode_s`).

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
#include "store/refusal.h"

namespace harbek::server {

// Message and attachment ids: random 16-byte values.
using Id16 = std::array<std::uint8_t, 16>;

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

struct DmRow {
  std::uint64_t channel_id = 0;
  std::uint64_t created_at = 0;
  // Every member ascending, the asking user included.
  std::vector<std::uint32_t> members;
  bool operator==(const DmRow&) const = default;
};

enum class AttachmentState : std::uint8_t { Uploading = 0, Ready = 1, Linked = 2, Expired = 3 };

struct AttachmentRow {
  Id16 id{};
  std::uint64_t channel_id = 0;
  std::uint32_t uploader_id = 0;
  // Declared size; 0 once expired.
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  std::uint8_t state = 0;
  std::uint64_t created_at = 0;
  std::optional<Id16> message_id;
  // The peer a received blob came from; none for an upload.
  std::optional<std::string> source_server;
  bool operator==(const AttachmentRow&) const = default;
};

struct ExpiringAttachment {
  Id16 id{};
  Id16 message_id{};
  bool operator==(const ExpiringAttachment&) const = default;
};

struct InviteRow {
  std::int64_t id = 0;
  std::uint32_t created_by = 0;
  std::string label;
  std::array<std::uint8_t, 32> token_hash{};
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t max_uses = 0;
  std::uint64_t uses = 0;
  std::optional<std::uint64_t> revoked_at;
  bool grants_admin = false;
  bool operator==(const InviteRow&) const = default;
};

enum class SpendOutcome : std::uint8_t { Spent = 0, Revoked = 1, Expired = 2, UsedUp = 3, NoSuchInvite = 4 };

struct BanRow {
  std::uint32_t user_id = 0;
  std::optional<std::string> reason;
  // 0: permanent.
  std::uint64_t until = 0;
  // 0 when no user banned (the admin panel).
  std::uint32_t banned_by = 0;
  std::uint64_t created_at = 0;
  bool operator==(const BanRow&) const = default;
};

struct AuditLogRow {
  std::uint64_t at = 0;
  // 0 when no known user acted.
  std::uint32_t actor = 0;
  std::string action;
  std::optional<std::string> detail;
  bool operator==(const AuditLogRow&) const = default;
};

}  // namespace harbek::server
