/*
 * Takes files in from sessions in pieces and hands them back the same way. Begin records a row and
 * creates the file, each chunk is appended at the file's present length, end compares length and
 * digest with what was declared and marks the row ready, and get returns one piece per request.
 * Rows are reached through `state.db()` and file bytes through `state.file_pool()`, so the two are
 * changed in separate steps, and an upload that cannot go on has both removed by `attach_discard`.
 * Refusals are sent to the client while the handler returns `ok()`.
 */
#include "handlers/attachments.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>

#include "attachments/blob_store.h"
#include "crypto.h"
#include "handlers/checks.h"
#include "handlers/messages.h"
#include "limits/limits.h"
#include "runtime/blocking_pool.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store/store.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;
using Code = AttachFailCode;

// Stands in refusals of a begin, where the client has not been given an id to refer to.
constexpr core::Bytes16 kNoId{};
// ATTACH_FAIL carries at most this much detail; an operating system's text is cut to fit.
constexpr std::size_t kMaxDetail = 200;

// Returns a copy of the path, which the jobs for the file pool capture by value.
std::filesystem::path data_dir(const ServerState& state) { return state.config().data_path(); }

// The longest prefix of `text` of at most `most` bytes that does not split a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t most) {
  if (text.size() <= most) {
    return text;
  }
  // `text[end]` is the first byte that would be cut off, and it exists because the text is longer
  // than `most`.
  std::size_t end = most;
  // A byte of the form 10xxxxxx continues a character, so a cut before it would split one.
  // Stepping back ends on the character's first byte, which is dropped as well. With a limit of
  // 200 and a three byte character at 199 to 201, byte 200 is a continuation, `end` moves to 199
  // and 199 bytes remain. The test for 0 stops the walk on text made only of continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

std::string io_text(const Error& error) { return error.message(); }

// An unknown id, another user's upload and one that is already finished all give false. The client
// gets one answer for the three and cannot tell them apart.
bool is_upload_of(const std::optional<AttachmentRow>& row, std::uint32_t user) {
  return row && row->uploader_id == user && row->state == static_cast<std::uint8_t>(AttachmentState::Uploading);
}

// The caller's upload of the id, still being written; none after answering ATTACH_FAIL 6.
boost::asio::awaitable<Result<std::optional<AttachmentRow>>> upload_of(ServerState& state, Session& session,
                                                                       const core::Bytes16& id, std::uint32_t user) {
  auto read = [id](Store& store) { return store.attachments().attachment_row(id); };
  auto row = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(row, "reading an attachment");
  if (!is_upload_of(*row, user)) {
    attach_fail(session, id, Code::no_such_attachment, "no such attachment");
    co_return std::optional<AttachmentRow>();
  }
  co_return row;
}

// What the file of an upload held when a chunk came, and what became of the chunk.
struct ChunkTaken {
  // The length before the chunk; it is not raised after a successful append.
  std::uint64_t held = 0;
  enum class Kind : std::uint8_t { appended, wrong_offset, overrun, write_failed } kind = Kind::appended;
  // Filled only for `write_failed`.
  std::string failure;
};

// The offset is judged before the size, because a wrong offset leaves the upload alone while an
// overrun ends it. With 100 bytes declared and 64 held, offset 64 with 36 bytes is appended,
// offset 64 with 37 bytes is an overrun, and offset 0 is a wrong offset whatever its length.
ChunkTaken take_chunk(const std::filesystem::path& dir, const core::Bytes16& id, std::uint64_t declared,
                      std::uint64_t offset, std::span<const std::uint8_t> data) {
  ChunkTaken out;
  // A file that cannot be measured holds nothing: the client starts again from 0.
  out.held = attachments::len(dir, id).value_or(0);
  if (offset != out.held) {
    out.kind = ChunkTaken::Kind::wrong_offset;
    return out;
  }
  // The saturating sum stops at the largest value instead of wrapping to a small one that would
  // pass the comparison. An empty chunk is treated as an overrun too, so it also ends the upload.
  if (data.empty() || store_sql::saturating_add(offset, data.size()) > declared) {
    out.kind = ChunkTaken::Kind::overrun;
    return out;
  }
  if (auto appended = attachments::append(dir, id, data); !appended) {
    out.kind = ChunkTaken::Kind::write_failed;
    out.failure = io_text(appended.error());
  }
  return out;
}

// What ATTACH_END found in the file.
struct Finished {
  std::uint64_t held = 0;
  // Only taken when the length is right.
  std::optional<Result<std::array<std::uint8_t, 32>>> digest;
};

// The digest is left empty unless the length matches, so a caller must deal with both a short and
// a long file before it looks at it. A file that cannot be measured counts as 0 bytes, which is
// always short, since a begin refuses a declared size of 0.
Finished finish_upload(const std::filesystem::path& dir, const core::Bytes16& id, std::uint64_t declared) {
  Finished out;
  out.held = attachments::len(dir, id).value_or(0);
  if (out.held == declared) {
    out.digest = attachments::sha256(dir, id);
  }
  return out;
}

// What ATTACH_GET learns from the store in one trip.
struct Download {
  std::optional<AttachmentRow> row;
  // Looked up only when there is no row, so at most one of the two is set.
  std::optional<AttachmentFetchRow> fetch;
  // The row's channel, for a blob in state 1 or 2.
  ChannelFacts channel;
};

// Does all the store reads of a download in one job, so that row, fetch and channel come from the
// same visit.
Result<Download> read_download(Store& store, const core::Bytes16& id, std::uint64_t now) {
  auto row = HARBEK_TRY(store.attachments().attachment_row(id));
  Download out{std::move(row), std::nullopt, {}};
  if (!out.row) {
    auto fetch = store.peers().attachment_fetch_row(id);
    if (!fetch) {
      return tl::unexpected(std::move(fetch.error()));
    }
    out.fetch = std::move(*fetch);
    // Asking again is how a client tells the server to try the other server once more.
    if (out.fetch && out.fetch->state == AttachmentFetchRow::kRefused) {
      // The reset changes the store only. `out.fetch` keeps the refused state it was read with,
      // which is how `handle_attach_get` knows to wake the fetching side.
      HARBEK_TRY(store.peers().attachment_fetch_reset(id, now));
    }
    return out;
  }
  const auto state = static_cast<AttachmentState>(out.row->state);
  // In the other states `channel` stays empty, so the handler must settle the state before it
  // takes a missing channel row as a sign that the channel ended.
  if (state == AttachmentState::Ready || state == AttachmentState::Linked) {
    auto channel = read_channel_facts(store, out.row->channel_id);
    if (!channel) {
      return tl::unexpected(std::move(channel.error()));
    }
    out.channel = std::move(*channel);
  }
  return out;
}

}  // namespace

void attach_fail(Session& session, const core::Bytes16& id, AttachFailCode code, std::string detail) {
  session.reply(core::AttachFail{id, static_cast<std::uint64_t>(code), cut_utf8(std::move(detail), kMaxDetail)});
}

// The file goes first and the row second, so a stop between the two leaves a row without a file
// and not a file that no row names. Failures are not reported: callers are already on their way to
// telling the client why the upload ended.
boost::asio::awaitable<void> attach_discard(ServerState& state, const core::Bytes16& id) {
  // The pool hands back a value; a removal has none to give.
  auto remove = [dir = data_dir(state), id] {
    attachments::remove(dir, id);
    return true;
  };
  co_await state.file_pool().run(std::move(remove));
  auto forget = [id](Store& store) { return store.attachments().attachment_delete(id); };
  (void)co_await state.db().run(std::move(forget));
}

// Checks the channel, the caller's rights and the size, then records the row and only after that
// creates the file. The client gets the id last, so by the time it can send a chunk both exist.
boost::asio::awaitable<Result<void>> handle_attach_begin(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::AttachBegin& frame) {
  const auto& channel = frame.channel;
  const auto& size = frame.size;
  const auto& sha256 = frame.sha256;
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  // Read before the channel is looked up, and again in the step that records the upload.
  const std::uint64_t deletes = state.voice().deletes(channel);
  auto read = [channel](Store& store) { return read_channel_facts(store, channel); };
  auto facts = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(facts, "reading channel " + std::to_string(channel));
  if (!facts->row) {
    not_found(*session, "channel", channel);
    co_return ok();
  }
  // Voice channels and DMs take attachments; a category holds nothing.
  if (facts->row->kind == static_cast<std::uint64_t>(ChannelKind::category)) {
    session->reply_error(ErrorCode::invalid, "a category holds channels, not attachments");
    co_return ok();
  }
  // An outsider gets the same answer as for a channel that does not exist, so the reply does not
  // give away that the conversation is there.
  if (outsider(*facts, user)) {
    not_found(*session, "channel", channel);
    co_return ok();
  }
  if (writes_blind(state, *session, *facts)) {
    refuse_perm(*session, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  if (!may(state, *session, channel, Permission::ATTACH_FILES)) {
    refuse_perm(*session, Permission::ATTACH_FILES);
    co_return ok();
  }
  const AttachmentsSection& limits = state.config().attachments;
  // Refusing 0 matters later too: `finish_upload` counts an unreadable file as 0 bytes, and with 0
  // declared that would pass as complete.
  if (size == 0 || size > limits.max_bytes) {
    attach_fail(*session, kNoId, Code::wrong_size,
                "a file may be at most " + std::to_string(limits.max_bytes) + " bytes; this one is " +
                    std::to_string(size));
    co_return ok();
  }
  const core::Bytes16 id = core::crypto::random_16();
  // The budget counts declared sizes inside the store's own transaction; a refusal reads the total it
  // compared against. A channel ended since the look-up would leave the upload to the next holder of its id.
  struct Recorded {
    bool channel_gone = false;
    std::optional<std::uint64_t> refused_total;
  };
  auto create = [&state, deletes, id, channel, uploader = *user, size, sha256,
                 budget = limits.max_total_bytes](Store& store) -> Result<Recorded> {
    // Compares with the count of deletes taken before the look-up, so a channel that ended during
    // the waits is noticed even if its id is in use again.
    if (!HARBEK_TRY(channel_still_held(state, store, channel, deletes))) {
      return Recorded{true, std::nullopt};
    }
    auto created =
        HARBEK_TRY(store.attachments().attachment_create(id, channel, uploader, size, sha256, now_ms(), budget));
    if (created) {
      return Recorded{};
    }
    // Reached when the budget turned the upload down. The total is read in the same job, so the
    // figure in the reply fits the refusal.
    return Recorded{false, HARBEK_TRY(store.attachments().attachment_total())};
  };
  auto recorded = co_await state.db().run(std::move(create));
  HARBEK_CO_CHECK(recorded, "recording an upload");
  if (recorded->channel_gone) {
    not_found(*session, "channel", channel);
    co_return ok();
  }
  if (const std::optional<std::uint64_t>& refused_total = recorded->refused_total) {
    attach_fail(*session, kNoId, Code::no_room,
                "this server holds " + std::to_string(*refused_total) + " bytes of attachments and its limit is " +
                    std::to_string(limits.max_total_bytes));
    co_return ok();
  }
  // The file is closed by hand so that an error in closing reaches the client as a failed
  // creation.
  auto make_file = [dir = data_dir(state), id]() -> Result<void> {
    auto file = HARBEK_TRY(attachments::create(dir, id));
    return file.close();
  };
  auto made = co_await state.file_pool().run(std::move(make_file));
  if (!made) {
    // The row is taken back, or its declared size would go on counting against the budget for an
    // upload whose id the client never learned.
    auto forget = [id](Store& store) { return store.attachments().attachment_delete(id); };
    (void)co_await state.db().run(std::move(forget));
    attach_fail(*session, kNoId, Code::file_failed, "could not create the file: " + io_text(made.error()));
    co_return ok();
  }
  session->reply(core::AttachOk{id, 0});
  co_return ok();
}

// The frame is taken by value so that its bytes can be moved into the file job without a copy.
boost::asio::awaitable<Result<void>> handle_attach_chunk(ServerState& state, const std::shared_ptr<Session>& session,
                                                         core::AttachChunk frame) {
  auto& id = frame.id;
  auto& offset = frame.offset;
  auto& data = frame.data;
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto upload = co_await upload_of(state, *session, id, *user);
  if (!upload || !*upload) {
    // Passes a store error on and turns an empty result into success, because `upload_of` has by
    // then answered the client.
    co_return upload.map([](const auto&) {});
  }
  // The length check and the append are one job on the file pool: the offset the chunk is checked against
  // is the one it is written at.
  auto take = [dir = data_dir(state), id, declared = (*upload)->size, offset, data = std::move(data)] {
    return take_chunk(dir, id, declared, offset, data);
  };
  const ChunkTaken taken = co_await state.file_pool().run(std::move(take));
  switch (taken.kind) {
    case ChunkTaken::Kind::appended:
      // An accepted chunk gets no reply. The client hears only of trouble, or of the outcome when
      // it sends the end.
      break;
    case ChunkTaken::Kind::wrong_offset:
      // Nothing changes: the client resumes at the length the server holds.
      attach_fail(*session, id, Code::wrong_offset,
                  "the server holds " + std::to_string(taken.held) + " bytes, not " + std::to_string(offset));
      break;
    case ChunkTaken::Kind::overrun:
      // The bytes already held are given up along with the chunk, so the client has to begin again
      // under a new id.
      co_await attach_discard(state, id);
      attach_fail(*session, id, Code::wrong_size, "more bytes than the file declared");
      break;
    case ChunkTaken::Kind::write_failed:
      co_await attach_discard(state, id);
      attach_fail(*session, id, Code::file_failed, "could not write the file: " + taken.failure);
      break;
  }
  co_return ok();
}

// The length decides first: too short keeps the upload, too long discards it, and only an exact
// match goes on to the digest. With 100 bytes declared and 64 held, the client is told 64 and can
// go on from there.
boost::asio::awaitable<Result<void>> handle_attach_end(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AttachEnd& frame) {
  const auto& id = frame.id;
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto upload = co_await upload_of(state, *session, id, *user);
  if (!upload || !*upload) {
    co_return upload.map([](const auto&) {});
  }
  const AttachmentRow& row = **upload;
  auto finish = [dir = data_dir(state), id, declared = row.size] { return finish_upload(dir, id, declared); };
  const Finished found = co_await state.file_pool().run(std::move(finish));
  if (found.held < row.size) {
    // The upload stays: the client may send the rest.
    attach_fail(*session, id, Code::wrong_offset,
                "the server holds " + std::to_string(found.held) + " bytes, not " + std::to_string(row.size));
    co_return ok();
  }
  if (found.held > row.size) {
    co_await attach_discard(state, id);
    attach_fail(*session, id, Code::wrong_size,
                "the file is " + std::to_string(found.held) + " bytes, " + std::to_string(row.size) + " were declared");
    co_return ok();
  }
  // Both length mismatches have returned by now, so the optional is filled. One star reaches the
  // `Result`, which says whether the file could be read; the second reaches the digest itself.
  if (!*found.digest) {
    co_await attach_discard(state, id);
    attach_fail(*session, id, Code::file_failed, "could not read the file: " + io_text(found.digest->error()));
    co_return ok();
  }
  if (**found.digest != row.sha256) {
    co_await attach_discard(state, id);
    attach_fail(*session, id, Code::digest_mismatch, "the file did not match its sha256");
    co_return ok();
  }
  // Comes after the digest check, because until the row leaves the uploading state a get answers
  // that the file is incomplete.
  auto ready = [id](Store& store) { return store.attachments().attachment_set_ready(id); };
  if (auto set = co_await state.db().run(std::move(ready)); !set) {
    co_return tl::unexpected(std::move(set.error()).context("marking an upload ready"));
  }
  session->reply(core::AttachReady{id, row.sha256});
  co_return ok();
}

// Serves one piece per request and keeps no place between requests; the client names the offset
// each time.
boost::asio::awaitable<Result<void>> handle_attach_get(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::AttachGet& frame) {
  const auto& id = frame.id;
  const auto& offset = frame.offset;
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  auto read = [id, now = now_ms()](Store& store) { return read_download(store, id, now); };
  auto download = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(download, "reading an attachment");
  if (!download->row) {
    if (!download->fetch) {
      attach_fail(*session, id, Code::no_such_attachment, "no such attachment");
    } else if (download->fetch->state == AttachmentFetchRow::kRefused) {
      // The refused fetch was reset in the store job, so the wake comes after there is something
      // to pick up. The client still hears of the last refusal and has to ask again for the
      // outcome of the new try.
      state.fetch_wake.notify();
      attach_fail(*session, id, Code::refused_by_peer, "not available from the other server");
    } else {
      attach_fail(*session, id, Code::fetching, "fetching it from the other server");
    }
    co_return ok();
  }
  const AttachmentRow& row = *download->row;
  // The states that serve no bytes return here, so from here on the channel facts were really
  // read.
  switch (static_cast<AttachmentState>(row.state)) {
    case AttachmentState::Expired:
      attach_fail(*session, id, Code::expired, "the file expired and only the message is left");
      co_return ok();
    case AttachmentState::Uploading:
      attach_fail(*session, id, Code::incomplete, "the file is not complete");
      co_return ok();
    case AttachmentState::Ready:
    case AttachmentState::Linked:
      break;
  }
  // A blob whose channel ended is no one's, whichever channel holds the id by now.
  if (!download->channel.row || row.orphaned()) {
    attach_fail(*session, id, Code::no_such_attachment, "no such attachment");
    co_return ok();
  }
  // A DM's blobs are its members' alone.
  if (outsider(download->channel, user)) {
    attach_fail(*session, id, Code::not_member, "not a member of this conversation");
    co_return ok();
  }
  // An offset equal to the size passes and gives a length of 0. Refusing larger ones keeps the
  // unsigned subtraction below from wrapping.
  if (offset > row.size) {
    attach_fail(*session, id, Code::wrong_offset, "past the end of the file");
    co_return ok();
  }
  // The last piece is whatever remains: if the largest chunk were 64, a file of 150 bytes read at
  // 128 would give 22. Taking the minimum in 64 bits before the cast keeps a large remainder from
  // being cut short where `size_t` is narrower.
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(core::limits::attachment::max_chunk, row.size - offset));
  auto read_piece = [dir = data_dir(state), id, offset, length] {
    return attachments::read_chunk(dir, id, offset, length);
  };
  auto piece = co_await state.file_pool().run(std::move(read_piece));
  if (!piece) {
    attach_fail(*session, id, Code::file_failed, "could not read the file: " + io_text(piece.error()));
    co_return ok();
  }
  session->reply(core::AttachChunk{id, offset, std::move(*piece)});
  co_return ok();
}

}  // namespace harbek::server::handlers
