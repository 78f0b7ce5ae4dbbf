/*
 * Sends reminders for due events to the open sessions of interested users. On each tick the loop
 * runs a pass, which calls remind_due_events and logs the result. The store transaction comes
 * first and settles events and recipients together; only then are frames encoded and queued. A
 * user with no session at that moment gets no frame from that pass.
 */
#include "workers/event_reminders.h"

#include <utility>
#include <vector>

#include "log.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "store/database.h"
#include "store/events.h"
#include "store/permissions.h"
#include "workers/loop.h"

namespace harbek::server::workers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "harbek_server::workers";

struct DueReminder {
  EventRecord event;
  // Ascending.
  std::vector<std::uint32_t> interested;
};

// Whom each due event reminds, read in the same transaction that marks the events: a reminder is marked
// sent only together with the list of its recipients.
Result<std::vector<DueReminder>> due_reminders(Store& store, std::uint64_t now_ms) {
  auto due = HARBEK_TRY(store.events().events_due_reminders(now_ms));
  std::vector<DueReminder> out;
  out.reserve(due.size());
  // One failed read of the users leaves the function with an error, so no partial list reaches the
  // sender.
  for (EventRecord& event : due) {
    auto users = HARBEK_TRY(store.events().event_interested_users(event.id));
    out.push_back({std::move(event), std::move(users)});
  }
  return out;
}

core::Event event_of(const EventRecord& row) {
  return core::Event{row.id, row.title, row.starts_at, row.channel_id, row.created_by};
}

}  // namespace

asio::awaitable<Result<std::size_t>> remind_due_events(ServerState& state, std::uint64_t now_ms) {
  auto read = [now_ms](Store& store) { return due_reminders(store, now_ms); };
  auto due = co_await state.db().transaction(std::move(read));
  HARBEK_CO_CHECK(due);
  std::size_t queued = 0;
  for (const DueReminder& reminder : *due) {
    // Encoded once per event; the sessions share the same bytes.
    const auto bytes = encode_shared(core::Frame(core::EventReminder{event_of(reminder.event)}), std::nullopt);
    if (!bytes) {
      continue;
    }
    for (const std::uint32_t user : reminder.interested) {
      // Being interested is not enough: the right to view the channel is checked now, when the
      // frame is about to go out.
      if (!state.permissions().user_may_view(reminder.event.channel_id, user)) {
        continue;
      }
      for (const auto& session : state.sessions().of(user)) {
        // Counts accepted frames, not people: a user with two open sessions adds 2.
        if (session->send_encoded(bytes)) {
          ++queued;
        }
      }
    }
  }
  co_return queued;
}

asio::awaitable<void> event_reminder_pass(ServerState& state, std::uint64_t now_ms) {
  auto sent = co_await remind_due_events(state, now_ms);
  // The error ends here with a log line, so a failed pass does not end the loop.
  if (!sent) {
    log::warn(kTarget, "could not send event reminders", {{"error", sent.error().message()}});
  } else if (*sent > 0) {
    log::info(kTarget, "sent an event reminder", {{"frames", *sent}});
  }
}

asio::awaitable<void> event_loop(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                 std::chrono::milliseconds period) {
  auto pass = [&state]() { return event_reminder_pass(*state, now_ms()); };
  co_await run_periodic(std::move(shutdown), state->clock(), {period, "event reminder loop stopping"}, pass);
}

}  // namespace harbek::server::workers
