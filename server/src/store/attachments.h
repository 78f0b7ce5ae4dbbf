#pragma once

// The store's attachments queries (defined in store/attachments.cpp) and the rows only they return. Times are
// milliseconds since the Unix epoch; a duration says its unit in its name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "store/family.h"
#include "store/rows.h"

namespace harbek::server {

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

  // Left to no one when its channel ended (`store_sql::orphan_channel_attachments`): a linked row that
  // names no message. Never served, whoever holds the channel's id by now.
  bool orphaned() const { return state == static_cast<std::uint8_t>(AttachmentState::Linked) && !message_id; }
};

struct ExpiringAttachment {
  Id16 id{};
  Id16 message_id{};
  bool operator==(const ExpiringAttachment&) const = default;
};

namespace store {

// Attachment rows: an upload from its declaration to its message, blobs received from peers, expiry
// and sweeping. The blobs themselves are files (`attachments/blob_store`).
class Attachments : Family {
 public:
  // The declared bytes of every attachment row.
  Result<std::uint64_t> attachment_total();
  // False, writing nothing, when the size does not fit the budget; else a new upload row.
  Result<bool> attachment_create(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader, std::uint64_t size,
                                 const std::array<std::uint8_t, 32>& sha256, std::uint64_t now_ms,
                                 std::uint64_t budget);
  Result<std::optional<AttachmentRow>> attachment_row(const Id16& id);
  Result<void> attachment_set_ready(const Id16& id);
  // Links every id to the message, or none of them.
  Result<bool> attachment_link(std::span<const Id16> ids, const Id16& message_id, std::uint64_t channel_id,
                               std::uint32_t uploader);
  // A blob fetched from a peer; false when the id exists or the budget does not allow it.
  Result<bool> attachment_receive(const Id16& id, std::uint64_t channel_id, std::uint32_t uploader,
                                  std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                                  const Id16& message_id, std::uint64_t now_ms, std::string_view source_server,
                                  std::uint64_t budget);
  Result<void> attachment_expire(const Id16& id, const Id16& message_id);
  Result<std::vector<ExpiringAttachment>> attachments_to_expire(std::uint64_t now_ms, std::uint64_t ttl_s);
  Result<std::vector<AttachmentRow>> attachments_to_sweep(std::uint64_t now_ms, std::uint64_t stale_s);
  Result<void> attachment_delete(const Id16& id);
  Result<std::vector<Id16>> attachment_ids_for_message(const Id16& message_id);

 private:
  friend class harbek::server::Store;
  explicit Attachments(Store& store) : Family(store) {}
};

}  // namespace store
}  // namespace harbek::server
