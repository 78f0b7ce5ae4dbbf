/*
 * Downloads attachment blobs from the servers that hold them, checks them, and records them for
 * the local user. run() wakes on a timer, an alarm or a signal and starts a pass; the lanes then
 * call look() to read the queue, take() to claim a fetch, and fetch() to carry it out. fetch_one()
 * does the transfer and answers with an Attempt, which handle_attempt() turns into store changes.
 * The blob file is placed before its row is written, so handle_attempt() also decides whether an
 * unrecorded file must go.
 */
#include "workers/fetch_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "attachments/blob_store.h"
#include "config/files.h"
#include "config/text.h"
#include "crypto.h"
#include "log.h"
#include "net/response.h"
#include "runtime/blocking_pool.h"
#include "session/session.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/wakeup.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/peers.h"
#include "web/attach_fetch.h"
#include "web/fixed_bytes.h"
#include "workers/peer_lanes.h"

namespace harbek::server::attach_fetch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using core::crypto::to_hex;

constexpr std::string_view kTarget = "harbek_server::attach_fetch";
// The longest the timer lets the queue go unread between passes; fetch_wake can start one sooner.
constexpr std::chrono::seconds kInterval{5};
// Fetches from different origins run side by side, this many at once and one at a time from each origin.
constexpr std::size_t kAtOnce = 4;
// One user's fetches under way at once: the grants of one member name the origins, so origins that never
// answer hold only this part of the lanes.
constexpr std::size_t kPerUser = 2;
// As many as one read of the queue gives: a wake lasts as long as its slowest fetch, and blobs queued during
// it from origins that answer must not wait for that one.
constexpr std::size_t kPerWake = 64;
// Body bytes gathered before one write on the file pool: few hops, little held.
constexpr std::size_t kWriteBatch = 256 * 1024;
// The waits after the first, second and third failure: one, five and fifteen minutes. A fourth
// failure has no entry, and the fetch is given up.
constexpr std::array<std::uint64_t, 3> kRetryDelaysMs = {60000, 300000, 900000};
// "Too Many Requests": the origin asks to be left alone for a while.
constexpr unsigned kOriginBusy = 429;

// Stops at the maximum instead of wrapping, so a huge declared size added to the stored total
// cannot come out small and pass a limit check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Attempt refused(std::string reason) { return Attempt{Attempt::Refused{std::move(reason)}}; }
Attempt retry(std::string reason) { return Attempt{Attempt::Retry{std::move(reason)}}; }

std::string with_detail(std::string_view text, const Error& error) { return std::string(text) + error.message(); }

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
// as positive ones above 0x7e.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A missing header and one with unprintable bytes give the same empty answer, so callers have one
// case to handle.
std::optional<std::string_view> usable_header(const net::ReplyHead& head, std::string_view name) {
  const auto value = head.header(name);
  if (!value || !visible_ascii(*value)) {
    return std::nullopt;
  }
  return config_text::trim(*value);
}

// The ids are written as hex and need no escaping; `peer` is free text and goes through
// json_string.
std::string request_body(const AttachmentFetchRow& row) {
  return "{\"id\":\"" + to_hex(row.attachment) + "\",\"msg_id\":\"" + to_hex(row.msg_id) +
         "\",\"peer\":" + http::json_string(row.peer) + ",\"thread\":\"" + to_hex(row.thread) + "\",\"to\":\"" +
         to_hex(row.to_fp) + "\"}";
}

// The partial download of one fetch, shared with the file pool's threads one job at a time.
struct Download {
  fs::path path;
  // Empty until the open job in fetch_one() has succeeded; the write and close jobs dereference it
  // without a check.
  std::optional<attachments::WritableFile> file;
  // Received and already hashed, but not yet written to the file.
  std::vector<std::uint8_t> pending;
};

// Errors are ignored, so a file that is already gone does no harm. The path is taken by value
// because the job runs on another thread.
asio::awaitable<void> discard(BlockingPool& files, fs::path path) {
  auto remove = [path = std::move(path)] {
    std::error_code ignored;
    fs::remove(path, ignored);
    return true;
  };
  co_await files.run(std::move(remove));
}

// Writes what is gathered; false with the error when the write failed.
asio::awaitable<Result<void>> write_pending(BlockingPool& files, const std::shared_ptr<Download>& download) {
  auto write = [download] {
    auto written = download->file->write_all(download->pending);
    // Cleared after a failed write too; the caller then ends the transfer, so the lost bytes are
    // not missed.
    download->pending.clear();
    return written;
  };
  co_return co_await files.run(std::move(write));
}

// What to do with the blob once it passed its checks, decided on the store's thread.
struct Recorded {
  // The outcome also decides the fate of a newly placed file. After store_failed, no_room and
  // withdrawn no row names it and it may go; after held_by_a_row or row_unknown a row does or
  // might, so it stays.
  enum class Outcome : std::uint8_t { recorded, store_failed, held_by_a_row, no_room, row_unknown, withdrawn };
  Outcome outcome = Outcome::recorded;
  std::string error;
};

// Moves the checked download into place without replacing anything: the origin chooses the ids. An existing
// file with the same bytes is the blob already; one with other bytes is never touched.
asio::awaitable<Attempt> place(BlockingPool& files, const fs::path& temp, const fs::path& final_path,
                               std::uint64_t size, const std::array<std::uint8_t, 32>& sha256) {
  auto move = [temp, final_path, size, sha256]() -> Attempt {
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) {
      return retry("could not make the blob directory: " + ec.message());
    }
    auto moved = files::move_without_replacing(temp, final_path);
    if (!moved) {
      return retry(with_detail("could not move the blob into place: ", moved.error()));
    }
    if (*moved == files::Placed::written) {
      return Attempt{Attempt::Done{size, sha256, true}};
    }
    std::error_code size_error;
    const auto there = fs::file_size(final_path, size_error);
    // Sizes are compared first, so a file of another length is not read and hashed for nothing.
    const auto digest = size_error || there != size ? std::nullopt : std::optional(attachments::sha256_of_file(final_path));
    if (digest && *digest && **digest == sha256) {
      // `false` says that the file was here before: fetch_one() then removes the temporary copy,
      // and handle_attempt() leaves the existing file alone.
      return Attempt{Attempt::Done{size, sha256, false}};
    }
    return refused("a different blob with that id is already stored here");
  };
  Attempt placed = co_await files.run(std::move(move));
  co_return placed;
}

}  // namespace

// `failures` counts the one that just happened: 1 gives 60000, 3 gives 900000, and 0 or 4 gives
// nothing, which the caller takes as giving up.
std::optional<std::uint64_t> retry_delay_ms(std::uint32_t failures) {
  if (failures < 1 || failures > kRetryDelaysMs.size()) {
    return std::nullopt;
  }
  return kRetryDelaysMs[failures - 1];
}

Result<net::HttpsClient> make_client(const Config& config, std::chrono::milliseconds limit) {
  auto destinations = HARBEK_TRY(net::DestinationRule::for_peers(config.friends.private_peers));
  // The client's body limit rises with attachments.max_bytes, so a blob at the configured cap
  // still fits, and does not fall below the default when the cap is small.
  return net::HttpsClient::create({limit, net::Trust::any_certificate(),
                                   std::max(config.attachments.max_bytes, net::kDefaultBodyLimit),
                                   std::move(destinations)});
}

// Does one transfer from request to placed file. The status, headers, size cap and budget are
// checked before a file is opened, so a hopeless fetch costs no disk work. The store is only read
// here: even after Done, no row names the blob until handle_attempt() has run.
asio::awaitable<Attempt> fetch_one(std::shared_ptr<ServerState> state, const net::HttpsClient& client,
                                   AttachmentFetchRow row) {
  // The same string is signed and sent, so the signature covers the exact bytes of the body.
  // Building it twice would risk a difference.
  const std::string body = request_body(row);
  const std::uint64_t signed_at = now_ms();
  const auto signature = core::crypto::sign_attach_fetch(state->identity().seed, signed_at,
                                                         core::crypto::text_bytes(body));
  net::HttpRequest request{"POST",
                           "https://" + row.origin + "/api/attach/fetch",
                           {{"content-type", "application/json"},
                            {"x-harbek-server", state->identity().server_id_hex() + ":" + std::to_string(signed_at) +
                                                    ":" + to_hex(signature)}},
                           body};
  auto reply = co_await client.open(std::move(request));
  if (!reply) {
    co_return retry(with_detail("could not reach the origin: ", reply.error()));
  }
  const net::ReplyHead& head = reply->head();
  // Must come before the 4xx check, which would otherwise turn a 429 into a final refusal.
  if (head.status == kOriginBusy) {
    co_return Attempt{Attempt::Busy{workers::retry_after_ms(usable_header(head, "retry-after"), now_ms())}};
  }
  // A 4xx is final, while other statuses outside 2xx, such as 503, are tried again.
  if (head.status >= 400 && head.status <= 499) {
    co_return refused("the origin refused the fetch with " + head.status_line());
  }
  if (head.status < 200 || head.status > 299) {
    co_return retry("the origin answered " + head.status_line());
  }
  const auto size_text = usable_header(head, "x-harbek-size");
  const auto declared = size_text ? http::decimal_u64(*size_text) : std::nullopt;
  if (!declared) {
    co_return retry("the reply carried no usable X-Harbek-Size");
  }
  const auto sha_text = usable_header(head, "x-harbek-sha256");
  const auto sha_known = sha_text ? http::fixed_hex<32>(*sha_text) : std::nullopt;
  if (!sha_known) {
    co_return retry("the reply carried no usable X-Harbek-Sha256");
  }
  const std::array<std::uint8_t, 32> declared_sha = *sha_known;
  const auto& limits = state->config().attachments;
  // The cap itself is allowed; a declared size of zero is refused along with one that is too
  // large.
  if (*declared < 1 || *declared > limits.max_bytes) {
    co_return refused("the blob is " + std::to_string(*declared) + " bytes, over this server's " +
                      std::to_string(limits.max_bytes) + " cap");
  }
  auto read_total = [](Store& store) { return store.attachments().attachment_total(); };
  const auto total = co_await state->db().run(std::move(read_total));
  if (!total) {
    co_return retry(with_detail("could not read the attachment budget: ", total.error()));
  }
  // An early check that spares a useless download. With 900 bytes stored and a limit of 1000, a
  // blob of 100 passes and one of 101 is refused. Other fetches may be recorded during the
  // transfer, so attachment_receive() is given the budget again.
  if (saturating_add(*total, *declared) > limits.max_total_bytes) {
    co_return refused("this server has no room for it");
  }

  BlockingPool& files = state->file_pool();
  const fs::path data_dir = state->config().data_path();
  // Each pool job holds a share of the download, so it stays alive while a job runs. The coroutine
  // awaits every job before it touches the download again, which is why there is no lock.
  auto download = std::make_shared<Download>();
  download->path = attachments::temp_path(data_dir, row.attachment);
  // The answer is inverted: nothing means the file is open, a value is the Attempt to return.
  auto open = [download]() -> std::optional<Attempt> {
    std::error_code ec;
    fs::create_directories(download->path.parent_path(), ec);
    if (ec) {
      return retry("could not make the incoming directory: " + ec.message());
    }
    auto file = attachments::WritableFile::create(download->path);
    if (!file) {
      return retry(with_detail("could not open a temporary file: ", file.error()));
    }
    download->file.emplace(std::move(*file));
    return std::nullopt;
  };
  if (auto not_opened = co_await files.run(std::move(open))) {
    co_return std::move(*not_opened);
  }

  // From here on every failure removes the partial file.
  core::crypto::Sha256 hash;
  std::uint64_t received = 0;
  std::optional<Attempt> failed;
  while (!failed) {
    auto piece = co_await reply->next_piece();
    if (!piece) {
      failed = retry(with_detail("the transfer broke off: ", piece.error()));
      break;
    }
    // An empty piece marks the end of the body, not an error.
    if (piece->empty()) {
      break;
    }
    // Counted before hashing and gathering, so no more than the declared number of bytes reaches
    // the file, whatever the origin sends.
    received = saturating_add(received, piece->size());
    if (received > *declared) {
      failed = retry("the origin sent more than the size it declared");
      break;
    }
    hash.update(*piece);
    download->pending.insert(download->pending.end(), piece->begin(), piece->end());
    // A batch can exceed the threshold by part of the last piece: 250 KiB gathered plus a piece of
    // 16 KiB is written as 266 KiB.
    if (download->pending.size() >= kWriteBatch) {
      if (auto written = co_await write_pending(files, download); !written) {
        failed = retry(with_detail("could not write the temporary file: ", written.error()));
      }
    }
  }
  if (!failed) {
    // Writes the remainder that never reached the batch size; for a small blob this is the only
    // write.
    if (auto written = co_await write_pending(files, download); !written) {
      failed = retry(with_detail("could not write the temporary file: ", written.error()));
    }
  }
  // The file is closed after a failure too, before it is moved or removed. A close error is
  // reported only if nothing failed earlier, so the first reason is kept.
  auto close = [download] { return download->file->close(); };
  auto closed = co_await files.run(std::move(close));
  if (!failed && !closed) {
    failed = retry(with_detail("could not flush the temporary file: ", closed.error()));
  }
  if (!failed && received != *declared) {
    failed = retry("the origin sent " + std::to_string(received) + " bytes and declared " + std::to_string(*declared));
  }
  // The digest is finished only for a complete body of the declared length, so a short transfer is
  // reported as such and not as a wrong hash.
  if (!failed && hash.finish() != declared_sha) {
    failed = retry("the bytes did not hash to the value the origin declared");
  }
  if (failed) {
    co_await discard(files, download->path);
    co_return std::move(*failed);
  }
  Attempt placed =
      co_await place(files, download->path, attachments::path_for(data_dir, row.attachment), *declared, declared_sha);
  const auto* done = std::get_if<Attempt::Done>(&placed.value);
  // Only a real move takes the temporary file away. After a retry, a refusal or a match with an
  // existing blob it is still there.
  if (done == nullptr || !done->placed) {
    co_await discard(files, download->path);
  }
  co_return placed;
}

// Turns the result of one fetch into queue and attachment rows. Done is recorded, Refused gives up
// at once, and Retry is rescheduled or given up by its failure count. Busy leaves the row as it is
// and counts no failure, since the lanes hold the origin back.
asio::awaitable<void> handle_attempt(std::shared_ptr<ServerState> state, const AttachmentFetchRow& row,
                                     Attempt attempt, std::uint64_t now) {
  const auto blob = [&] { return to_hex(row.attachment); };
  const std::string& peer = row.origin;
  if (auto* done = std::get_if<Attempt::Done>(&attempt.value)) {
    const std::uint64_t budget = state->config().attachments.max_total_bytes;
    // Captures by value, because the job runs on the store's side. The queue row is checked in the
    // same job that records the blob.
    auto record = [row, blob_done = *done, now, budget](Store& store) {
      using Outcome = Recorded::Outcome;
      // Its conversation ended while it was fetched, and took the fetch along: recorded now, the blob would
      // belong to whichever channel takes the id next.
      if (auto queued = store.peers().attachment_fetch_row(row.attachment); queued && !*queued) {
        return Recorded{Outcome::withdrawn, {}};
      }
      // An answer of false is not an error: either a row already has this id or the budget refused
      // the blob. The lookup that follows tells the two apart.
      auto received = store.attachments().attachment_receive(row.attachment, row.channel, row.user_id, blob_done.size,
                                                             blob_done.sha256, row.msg_id, now, row.origin, budget);
      if (received && *received) {
        (void)store.peers().attachment_fetch_done(row.attachment);
        return Recorded{Outcome::recorded, {}};
      }
      auto existing = store.attachments().attachment_row(row.attachment);
      if (!received) {
        // Whether a row now names the file decides whether it may go.
        const bool unowned = existing && !*existing;
        return Recorded{unowned ? Outcome::store_failed : Outcome::row_unknown, received.error().message()};
      }
      // Without knowing whether a row names the file, it has to be left in place.
      if (!existing) {
        return Recorded{Outcome::row_unknown, existing.error().message()};
      }
      if (*existing) {
        (void)store.peers().attachment_fetch_done(row.attachment);
        return Recorded{Outcome::held_by_a_row, {}};
      }
      // Not held by a row, so the budget refused it: given up like any refusal, never dropped unseen.
      (void)store.peers().attachment_fetch_failed(row.attachment);
      return Recorded{Outcome::no_room, {}};
    };
    const Recorded recorded = co_await state->db().run(std::move(record));
    const fs::path data_dir = state->config().data_path();
    // Both conditions are needed. With `placed` false the file was here before this fetch and may
    // belong to another row, so even a failed record must not remove it.
    const bool ours_alone = done->placed && (recorded.outcome == Recorded::Outcome::store_failed ||
                                             recorded.outcome == Recorded::Outcome::no_room ||
                                             recorded.outcome == Recorded::Outcome::withdrawn);
    if (ours_alone) {
      co_await discard(state->file_pool(), attachments::path_for(data_dir, row.attachment));
    }
    switch (recorded.outcome) {
      case Recorded::Outcome::recorded:
        // Sent only after the row is stored, so a client that reacts at once can find the blob.
        state->sessions().send_to_user(row.user_id, core::AttachReady{row.attachment, done->sha256});
        log::info(kTarget, "fetched a relayed blob", {{"blob", blob}, {"peer", peer}, {"size", done->size}});
        break;
      case Recorded::Outcome::store_failed:
      case Recorded::Outcome::row_unknown:
        log::warn(kTarget, "could not record a fetched blob", {{"error", recorded.error}, {"blob", blob}});
        break;
      case Recorded::Outcome::held_by_a_row:
        break;
      case Recorded::Outcome::no_room:
        log::info(kTarget, "blob fetch refused",
                  {{"blob", blob}, {"peer", peer}, {"reason", "this server has no room for it"}});
        break;
      case Recorded::Outcome::withdrawn:
        log::info(kTarget, "fetched a blob whose conversation has ended", {{"blob", blob}, {"peer", peer}});
        break;
    }
    co_return;
  }
  if (std::holds_alternative<Attempt::Busy>(attempt.value)) {
    co_return;
  }
  if (auto* refusal = std::get_if<Attempt::Refused>(&attempt.value)) {
    auto give_up = [id = row.attachment](Store& store) { return store.peers().attachment_fetch_failed(id); };
    (void)co_await state->db().run(std::move(give_up));
    log::info(kTarget, "blob fetch refused", {{"blob", blob}, {"peer", peer}, {"reason", refusal->reason}});
    co_return;
  }
  const auto& reason = std::get<Attempt::Retry>(attempt.value).reason;
  // The counter stays at its maximum instead of wrapping. From attempts 0 the first failure gives
  // 1 and a wait of 60000 ms; from attempts 3 it gives 4, which has no delay, and the fetch is
  // given up.
  const std::uint32_t failures = row.attempts == std::numeric_limits<std::uint32_t>::max() ? row.attempts
                                                                                            : row.attempts + 1;
  const auto delay = retry_delay_ms(failures);
  if (!delay) {
    auto give_up = [id = row.attachment](Store& store) { return store.peers().attachment_fetch_failed(id); };
    (void)co_await state->db().run(std::move(give_up));
    log::warn(kTarget, "blob fetch gave up", {{"blob", blob}, {"peer", peer}, {"reason", reason}});
    co_return;
  }
  // `now` is read after the fetch ended, so the wait counts from the failure and not from the
  // start of the transfer.
  auto reschedule = [id = row.attachment, failures, next = saturating_add(now, *delay)](Store& store) {
    return store.peers().attachment_fetch_retry(id, failures, next);
  };
  if (auto scheduled = co_await state->db().run(std::move(reschedule)); !scheduled) {
    log::warn(kTarget, "could not schedule another blob fetch", {{"error", scheduled.error().message()}});
  }
  log::info(kTarget, "blob fetch will try again",
            {{"blob", blob}, {"peer", peer}, {"reason", reason}, {"attempts", failures}});
}

// lanes_ reads the clock through state_, so state_ must be declared before lanes_ in the class.
FetchWorker::FetchWorker(std::shared_ptr<ServerState> state)
    : state_(std::move(state)), lanes_(workers::Turns::kRemembered, state_->clock()) {}

FetchWorker::~FetchWorker() = default;

// An id is known in three places: order_of_ maps it to its order, id_of_ maps back, and waiting_
// holds the entry. They must change together, or take() would look up an order that has no id. An
// unknown id is ignored.
void FetchWorker::forget(const Id& id) {
  const auto found = order_of_.find(id);
  if (found == order_of_.end()) {
    return;
  }
  waiting_.erase(found->second);
  id_of_.erase(found->second);
  order_of_.erase(found);
}

// Brings the waiting set in line with one queue row: a pending row is put in or updated, a missing
// or finished one is forgotten.
void FetchWorker::track(const Id& id, const std::optional<AttachmentFetchRow>& row, const std::string& place) {
  if (!row || row->state != AttachmentFetchRow::kPending) {
    forget(id);
    return;
  }
  // A known id keeps its order, and so its place among the waiting. With next_order_ at 7, a new
  // id gets 7 and the next new one 8.
  auto [at, added] = order_of_.try_emplace(id, next_order_);
  if (added) {
    id_of_.emplace(next_order_++, id);
  }
  // A fetch's row names no network: each user takes its turns as a network of its own.
  const std::string user = std::to_string(row->user_id);
  waiting_.put({at->second, place, user, user, row->next_try_at});
}

// Reads the queue and matches the waiting set to it. On false the read failed, and what was
// waiting stays as it was.
asio::awaitable<bool> FetchWorker::look() {
  auto read = [now = now_ms()](Store& store) { return store.peers().attachment_fetch_due(now); };
  auto due = co_await state_->db().run(std::move(read));
  if (!due) {
    log::warn(kTarget, "could not read the blob fetch queue", {{"error", due.error().message()}});
    co_return false;
  }
  std::set<Id> seen;
  for (const DueFetch& fetch : *due) {
    seen.insert(fetch.row.attachment);
    // An id taken in this pass is left to fetch(), which updates or forgets it once its attempt is
    // recorded.
    if (!taken_.contains(fetch.row.attachment)) {
      track(fetch.row.attachment, fetch.row, fetch.place);
    }
  }
  // Gathered first, because forget() erases from order_of_ and would invalidate the iterator of
  // the loop above.
  std::vector<Id> gone;
  for (const auto& [id, order] : order_of_) {
    if (!seen.contains(id) && !taken_.contains(id)) {
      gone.push_back(id);
    }
  }
  for (const Id& id : gone) {
    forget(id);
  }
  co_return true;
}

const workers::WaitingSet& FetchWorker::waiting(std::uint64_t) { return waiting_; }

asio::awaitable<Result<std::optional<workers::LaneJob>>> FetchWorker::take(std::uint64_t order) {
  const auto id = id_of_.at(order);
  // Copied before the co_await: the entry may change or go while the store is being read.
  const std::string place = waiting_.find(order)->place;
  auto read = [id](Store& store) { return store.peers().attachment_fetch_row(id); };
  auto row = co_await state_->db().run(std::move(read));
  if (!row) {
    log::warn(kTarget, "could not read the blob fetch queue", {{"error", row.error().message()}});
    co_return tl::unexpected(std::move(row.error()));
  }
  // The row may have changed since look() read it. If it is gone, no longer pending or not due
  // yet, track() takes over the new state and the lane gets no job.
  if (!*row || (**row).state != AttachmentFetchRow::kPending || (**row).next_try_at > now_ms()) {
    track(id, *row, place);
    co_return std::optional<workers::LaneJob>();
  }
  // Marked before the job is handed out, so a look() during the fetch neither offers the id again
  // nor forgets it.
  taken_.insert(id);
  co_return std::optional<workers::LaneJob>(
      [this, row = std::move(**row), place] { return fetch(row, place); });
}

// One fetch and what it came to, recorded.
asio::awaitable<workers::TurnEnd> FetchWorker::fetch(AttachmentFetchRow row, std::string place) {
  // Measured on the steady clock, so a change of the system time cannot make a fetch look timed
  // out.
  const auto began = std::chrono::steady_clock::now();
  Attempt attempt = co_await fetch_one(state_, *client_, row);
  // Only a fetch that used up its whole limit says the origin is not answering; a refusal comes sooner.
  const bool out_of_time = std::holds_alternative<Attempt::Retry>(attempt.value) &&
                           std::chrono::steady_clock::now() - began >= client_->options().deadline;
  const auto* busy = std::get_if<Attempt::Busy>(&attempt.value);
  // What the lanes learn about the origin. With a deadline of 30 s, a Retry after 2 s counts as
  // answered and one after 30 s as timed_out; a refusal is an answer too.
  const workers::TurnEnd end = busy != nullptr ? workers::TurnEnd{workers::PeerTurn::busy, busy->come_back_ms}
                               : out_of_time   ? workers::TurnEnd{workers::PeerTurn::timed_out}
                               : std::holds_alternative<Attempt::Done>(attempt.value)
                                   ? workers::TurnEnd{workers::PeerTurn::taken}
                                   : workers::TurnEnd{workers::PeerTurn::answered};
  // Must be finished before the row is read again, so that track() sees the new state and
  // next_try_at.
  co_await handle_attempt(state_, row, std::move(attempt), now_ms());
  auto reread = [id = row.attachment](Store& store) { return store.peers().attachment_fetch_row(id); };
  if (auto now_as = co_await state_->db().run(std::move(reread))) {
    track(row.attachment, *now_as, place);
  } else {
    // With its state unknown the id is dropped from memory; a later pass finds it again if it is
    // still queued.
    forget(row.attachment);
  }
  co_return end;
}

// Runs the lanes over the queue once. `client` must outlive the pass, as the jobs reach it through
// client_. taken_ and client_ belong to the running pass, so passes of one worker must not
// overlap.
asio::awaitable<workers::LanesReport> FetchWorker::pass(const net::HttpsClient& client,
                                                      std::function<void(std::uint64_t)> wake_in) {
  taken_.clear();
  // The lanes read the queue as they begin.
  client_ = &client;
  const workers::LaneLimits limits{kAtOnce, kPerWake, kPerUser};
  // The alarm keeps the soonest time it was asked for and drops a later one, and a time the lanes asked for during
  // the pass may have rung already, taking its wake: each wake ends asking for one when its soonest fetch comes
  // due, unless an alarm still to ring comes first.
  const Clock& clock = state_->clock();
  std::optional<MonoTime> asked_at;
  auto ask = [&](std::uint64_t ms) {
    const MonoTime at = clock.now() + std::chrono::milliseconds(ms);
    // Keeps the soonest time asked for, as the alarm does.
    asked_at = std::min(asked_at.value_or(at), at);
    if (wake_in) {
      wake_in(ms);
    }
  };
  auto report = co_await lanes_.pass(limits, *this, state_->fetch_wake, [this] { return state_->shutting_down(); },
                                     ask);
  client_ = nullptr;
  if (wake_in && report.next_due_in_ms) {
    const MonoTime now = clock.now();
    // Say it is second 100 and the next fetch is due in 5000 ms, at 105. An alarm asked for 98 has
    // rung and one for 110 is too late, so a new one is requested; one for 103 still rings first
    // and is enough.
    if (!asked_at || *asked_at <= now || *asked_at > now + std::chrono::milliseconds(*report.next_due_in_ms)) {
      wake_in(*report.next_due_in_ms);
    }
  }
  co_return report;
}

// A single pass with a worker of its own, so what its lanes remember about origins ends with it.
asio::awaitable<void> run_passes(std::shared_ptr<ServerState> state, const net::HttpsClient& client) {
  FetchWorker worker(std::move(state));
  (void)co_await worker.pass(client);
}

asio::awaitable<void> run(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                          std::chrono::milliseconds limit) {
  auto client = make_client(state->config(), limit);
  // Without a client no fetch can run, so the worker ends here and queued rows stay untouched.
  if (!client) {
    log::error(kTarget, "the blob fetch worker has no HTTP client", {{"error", client.error().message()}});
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  Wakeup wakeup(executor);
  // Shutdown wakes the same Wakeup as new work does, so the loop does not sleep on until the next
  // tick.
  const auto subscription = shutdown.subscribe(wakeup.waker());
  // Already expired when created, so the first pass starts at once and picks up what was queued
  // before.
  asio::steady_timer tick(executor, std::chrono::steady_clock::now());
  // Kept outside the loop, so waiting orders and what the lanes remember carry over from one pass
  // to the next.
  FetchWorker worker(state);
  workers::LaneAlarm alarm(executor, state->fetch_wake);
  auto wake_in = [&alarm](std::uint64_t ms) { alarm.ring_in(ms); };
  while (!shutdown.value()) {
    // Registered anew in each round, before the sleep, so that a wake for new work reaches this
    // loop.
    state->fetch_wake.wait(wakeup.waker());
    // Whichever finishes first cancels the other. Index 0 is the timer.
    auto woken = co_await (tick.async_wait(asio::as_tuple(asio::use_awaitable)) || wakeup.wait());
    if (shutdown.value()) {
      break;
    }
    // A wake leaves the timer's deadline alone: woken 2 s into an interval, the loop still ticks
    // at 5 s. Steady wakes therefore cannot push the regular pass back.
    if (woken.index() == 0) {
      // A late tick is not made up: the next comes a whole interval after this one.
      tick.expires_after(kInterval);
    }
    (void)co_await worker.pass(*client, wake_in);
  }
  log::debug(kTarget, "blob fetch worker stopping");
}

}  // namespace harbek::server::attach_fetch
