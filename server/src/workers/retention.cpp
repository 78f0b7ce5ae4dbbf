/*
 * Clears out stored data that has outlived its window: old messages, friend rows, orphaned
 * attachments, then linked attachments. Store work is passed as lambdas to `state.db().run` and
 * file removal to the blocking pool, while the coroutine awaits each in turn. The first three
 * steps log their own errors and return nothing, so none can stop the next; the last returns its
 * error for the pass to log. Both attachment steps check for shutdown before each item.
 */
#include "workers/retention.h"

#include <limits>
#include <utility>
#include <vector>

#include "attachments/blob_store.h"
#include "log.h"
#include "runtime/blocking_pool.h"
#include "state/server_state.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/friends.h"
#include "store/messages.h"
#include "store/rows.h"
#include "workers/loop.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server::workers";
constexpr std::uint64_t kSecondsPerDay = 86400;

// Saturates instead of wrapping: 30 days gives 2592000, but a count above max / 86400 gives max. A
// wrapped product could be a small age, and rows still within their time would be pruned.
std::uint64_t days_in_seconds(std::uint64_t days) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return days > max / kSecondsPerDay ? max : days * kSecondsPerDay;
}

// File removal blocks: it runs on the blocking pool. A file that cannot be removed is passed over.
asio::awaitable<void> remove_blob(ServerState& state, const Id16& id) {
  // The job carries its own copies of the path and the id, so on the pool's thread it uses neither
  // the state nor the caller's row.
  auto remove = [data_dir = state.config().data_path(), id] {
    attachments::remove(data_dir, id);
    return true;
  };
  (void)co_await state.blocking_pool().run(std::move(remove));
}

asio::awaitable<void> prune_messages(ServerState& state, std::uint64_t now_ms) {
  auto prune = [now_ms](Store& store) { return store.messages().prune_older_than(now_ms); };
  auto removed = co_await state.db().run(std::move(prune));
  if (!removed) {
    log::warn(kTarget, "could not prune old messages", {{"error", removed.error().message()}});
  } else if (*removed > 0) {
    const Store& settings = state.db().settings();
    log::info(kTarget, "pruned messages past a window",
              {{"removed", *removed}, {"days", settings.retention_days()}, {"dm_ttl_s", settings.dm_ttl_s()}});
  }
}

asio::awaitable<void> prune_friends(ServerState& state, std::uint64_t now_ms) {
  // The age is worked out here, so the store job carries two plain numbers and never reads the
  // configuration.
  auto prune = [now_ms, age = days_in_seconds(state.config().friends.request_ttl_days)](Store& store) {
    return store.friends().prune_friends(now_ms, age);
  };
  auto removed = co_await state.db().run(std::move(prune));
  if (!removed) {
    log::warn(kTarget, "could not prune friend rows", {{"error", removed.error().message()}});
  } else if (*removed > 0) {
    log::info(kTarget, "pruned expired friend rows", {{"removed", *removed}});
  }
}

asio::awaitable<void> sweep_orphans(ServerState& state, std::uint64_t now_ms) {
  auto list = [now_ms, age = state.config().attachments.orphan_ttl_s](Store& store) {
    return store.attachments().attachments_to_sweep(now_ms, age);
  };
  auto orphans = co_await state.db().run(std::move(list));
  if (!orphans) {
    log::warn(kTarget, "could not sweep attachments", {{"error", orphans.error().message()}});
    co_return;
  }
  if (orphans->empty()) {
    co_return;
  }
  std::uint64_t removed = 0;
  for (const AttachmentRow& orphan : *orphans) {
    // What is left waits for the next sweep rather than hold up shutdown.
    if (state.shutting_down()) {
      break;
    }
    // The file goes before its row: if the process stops between the two, the row still leads the
    // next sweep to it. The other way round would leave a file that no row names.
    co_await remove_blob(state, orphan.id);
    auto forget = [id = orphan.id](Store& store) { return store.attachments().attachment_delete(id); };
    // A row that stays is found again by the next sweep.
    if (co_await state.db().run(std::move(forget))) {
      ++removed;
    }
  }
  // The count is of rows deleted, so it can be 0 here, as when shutdown began before the first
  // orphan.
  log::info(kTarget, "removed attachment blobs nobody owns", {{"removed", removed}});
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> expire_old_attachments(ServerState& state, std::uint64_t now_ms) {
  auto list = [now_ms, ttl = state.config().attachments.ttl_s](Store& store) {
    return store.attachments().attachments_to_expire(now_ms, ttl);
  };
  auto due = co_await state.db().run(std::move(list));
  HARBEK_CO_CHECK(due);
  std::uint64_t expired = 0;
  for (const ExpiringAttachment& pair : *due) {
    if (state.shutting_down()) {
      break;
    }
    auto expire = [pair](Store& store) { return store.attachments().attachment_expire(pair.id, pair.message_id); };
    // Marking comes first: were the file removed and the mark then failed, the row would still
    // offer a file that is gone. On an error the pairs already done stay expired, but their count
    // is not returned.
    if (auto marked = co_await state.db().run(std::move(expire)); !marked) {
      co_return tl::unexpected(std::move(marked.error()));
    }
    co_await remove_blob(state, pair.id);
    ++expired;
  }
  co_return expired;
}

asio::awaitable<void> retention_pass(ServerState& state, std::uint64_t now_ms) {
  co_await prune_messages(state, now_ms);
  co_await prune_friends(state, now_ms);
  co_await sweep_orphans(state, now_ms);
  auto expired = co_await expire_old_attachments(state, now_ms);
  if (!expired) {
    log::warn(kTarget, "could not expire attachments", {{"error", expired.error().message()}});
  } else if (*expired > 0) {
    log::info(kTarget, "expired attachment blobs", {{"expired", *expired}});
  }
}

asio::awaitable<void> retention_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                     std::chrono::milliseconds period) {
  // The time is read inside the lambda, so each sweep measures ages from its own start and not
  // from the loop's.
  auto pass = [&state]() { return retention_pass(*state, now_ms()); };
  co_await run_periodic(std::move(shutdown), state->clock(), {period, "retention sweeper stopping"}, pass);
}

}  // namespace harbek::server::workers
