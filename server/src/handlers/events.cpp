/*
 * Creates events tied to a voice channel, records who is interested in them and lists the upcoming
 * ones, showing an event only to users who may view its channel. Creating an event or changing a
 * mark writes to the store first and then pushes the result to the connected viewers through
 * `fan_out`; listing answers the asking session alone, through `event_state`. Both build their
 * frames from the event and one list of interested users, which must be sorted by id. The view
 * tests read permissions held in memory, so a fan-out needs no store access per viewer.
 */
#include "handlers/events.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/text.h"
#include "handlers/audit.h"
#include "handlers/checks.h"
#include "handlers/roles.h"
#include "log.h"
#include "people/accounts.h"
#include "session/session.h"
#include "state/permissions.h"
#include "state/server_state.h"
#include "state/sessions.h"
#include "state/voice.h"
#include "store/database.h"
#include "store/events.h"
#include "store/rows.h"
#include "store/statements.h"
#include "store/store.h"
#include "utf8.h"

namespace harbek::server::handlers {

namespace {

using core::ErrorCode;

constexpr std::string_view kTarget = "harbek_server::handlers";
constexpr std::size_t kEventTitleMaxChars = 80;
// 366 days: an event starts within a year of its creation.
constexpr std::uint64_t kEventHorizonMs = 31'622'400'000;

core::Event event_of(const EventRecord& row) {
  return core::Event{row.id, row.title, row.starts_at, row.channel_id, row.created_by};
}

// A binary search, so `interested` must be in ascending order; in an unsorted list a user who is
// present could be missed. With {3, 8, 12}, user 8 is marked and user 9 is not.
bool marked(std::span<const std::uint32_t> interested, std::uint32_t user) {
  return std::binary_search(interested.begin(), interested.end(), user);
}

// Every authenticated viewer of the event's channel gets its own EVENT_STATE. There are only two frames
// to send (marked or not), each encoded once; the marks and the count come from one store read for the
// whole fan-out, the view test from the permission view.
void fan_out(ServerState& state, const EventRecord& event, std::span<const std::uint32_t> interested) {
  const core::Event shown = event_of(event);
  const auto count = static_cast<std::uint64_t>(interested.size());
  std::array<SharedBytes, 2> encoded;
  const auto bytes_for = [&](bool mark) -> const SharedBytes& {
    // Slot 1 is the marked frame, slot 0 the unmarked one. Each is filled when first needed, so an
    // event nobody has marked encodes slot 0 only. A failed encoding leaves the slot empty and is
    // tried again for the next viewer.
    SharedBytes& slot = encoded[mark ? 1 : 0];
    if (!slot) {
      slot = encode_shared(core::Frame(core::EventState{shown, mark, count}), std::nullopt);
    }
    return slot;
  };
  const auto list = state.sessions().list();
  for (const std::shared_ptr<Session>& viewer : *list) {
    // Phase and user are read in one visit to the session, so they cannot come from two different
    // moments.
    const auto [phase, user] = viewer->with([](const SessionState& s) { return std::make_pair(s.phase, s.user_id); });
    if (phase != Phase::Authenticated || !user || !state.permissions().user_may_view(event.channel_id, *user)) {
      continue;
    }
    if (const SharedBytes& bytes = bytes_for(marked(interested, *user))) {
      viewer->send_encoded(bytes);
    }
  }
}

}  // namespace

// None when the session has no user or that user may not view the channel; the caller is then to
// leave the event out.
std::optional<core::EventState> event_state(ServerState& state, Session& viewer, const EventRecord& event,
                                            std::span<const std::uint32_t> interested) {
  const std::optional<std::uint32_t> user = viewer.user_id();
  if (!user || !state.permissions().user_may_view(event.channel_id, *user)) {
    return std::nullopt;
  }
  return core::EventState{event_of(event), marked(interested, *user), static_cast<std::uint64_t>(interested.size())};
}

boost::asio::awaitable<Result<void>> handle_event_create(ServerState& state, const std::shared_ptr<Session>& session,
                                                         const core::EventCreate& frame) {
  // Asked before the channel is looked up, so someone without the permission gets the same refusal
  // whether or not the channel exists.
  if (!may(state, *session, frame.channel, Permission::MANAGE_CHANNELS)) {
    refuse_perm(*session, Permission::MANAGE_CHANNELS);
    co_return ok();
  }
  // Read before the channel is looked up, and again in the step that writes the event.
  const std::uint64_t deletes = state.voice().deletes(frame.channel);
  auto channel = co_await existing_channel(state, *session, frame.channel);
  HARBEK_CO_CHECK(channel);
  if (!*channel) {
    co_return ok();
  }
  if ((*channel)->kind != static_cast<std::uint64_t>(ChannelKind::voice)) {
    session->reply_error(ErrorCode::invalid, "an event needs a voice channel");
    co_return ok();
  }
  // Managing a channel is not enough to see it here. `fan_out` passes over users who cannot view
  // the channel, so without this test an actor could create an event that is never shown to them.
  if (!may(state, *session, frame.channel, Permission::VIEW_CHANNELS)) {
    refuse_perm(*session, Permission::VIEW_CHANNELS);
    co_return ok();
  }
  // Collapsed before the tests, so that emptiness and length are judged on the very text that is
  // stored.
  std::string title = accounts::collapse_plain_text(frame.title);
  if (title.empty()) {
    session->reply_error(ErrorCode::invalid, "an event needs a title");
    co_return ok();
  }
  // Counted in code points, not bytes: a title of 80 two-byte letters takes 160 bytes and still
  // passes.
  if (core::utf8::count_code_points(title) > kEventTitleMaxChars) {
    session->reply_error(ErrorCode::invalid,
                         "an event title is " + std::to_string(kEventTitleMaxChars) + " characters at most");
    co_return ok();
  }
  const std::uint64_t now = now_ms();
  // A start equal to `now` is refused as well.
  if (frame.starts_at <= now) {
    session->reply_error(ErrorCode::invalid, "an event starts in the future");
    co_return ok();
  }
  // The limit itself is allowed: with `now` at 1000, the last start accepted is 31622401000. The
  // sum saturates, so it cannot wrap round to a small limit.
  if (frame.starts_at > store_sql::saturating_add(now, kEventHorizonMs)) {
    session->reply_error(ErrorCode::invalid, "an event starts within a year");
    co_return ok();
  }
  const std::uint32_t actor = actor_of(*session);
  // A delete counts its closing in its own store step: one that landed since the look-up took the channel
  // the event was judged for, and the event is refused rather than left to the channel given the id next.
  auto create = [&voice = state.voice(), deletes, title, starts_at = frame.starts_at, channel = frame.channel, actor,
                 now](Store& store) -> Result<std::optional<EventRecord>> {
    // With a count of 4 at the look-up and 5 here, the channel was deleted in between and nothing
    // is written. The caller then gets the same "not found" as for a channel that never existed.
    if (voice.deletes(channel) != deletes) {
      return std::nullopt;
    }
    return store.events().event_create(title, starts_at, channel, actor, now);
  };
  auto event = co_await state.db().run(std::move(create));
  HARBEK_CO_CHECK(event, "creating an event");
  if (!*event) {
    not_found(*session, "channel", frame.channel);
    co_return ok();
  }
  // A new event has nobody interested yet.
  fan_out(state, **event, {});
  const EventRecord& created = **event;
  // The event is stored and announced by now, so a failed audit write does not undo it.
  auto audited = co_await write_audit(state, actor, "event_create",
                                      "event " + std::to_string(created.id) + " title " + quote_text(created.title) +
                                          " channel " + std::to_string(created.channel_id) + " starts " +
                                          std::to_string(created.starts_at));
  HARBEK_CO_CHECK(audited);
  log::info(kTarget, "created a server event",
            {{"user", actor}, {"event", created.id}, {"channel", created.channel_id}});
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_event_interest(ServerState& state, const std::shared_ptr<Session>& session,
                                                           const core::EventInterest& frame) {
  const std::optional<std::uint32_t> user = session->user_id();
  if (!user) {
    co_return ok();
  }
  enum class Outcome : std::uint8_t { no_event, unseen, finished, changed };
  // The default outcome is `no_event`, so an empty `Changed{}` means that the event was not found.
  // `event` and `interested` are filled for `changed` alone.
  struct Changed {
    Outcome outcome = Outcome::no_event;
    EventRecord event;
    std::vector<std::uint32_t> interested;
  };
  // One trip for the whole frame: the event, the change and who is interested afterwards, which every
  // viewer's frame is built from. The view test reads the in-memory permission view.
  PermissionState& permissions = state.permissions();
  auto change = [&permissions, id = frame.event, user = *user, mark = frame.interested,
                 now = now_ms()](Store& store) -> Result<Changed> {
    auto event = HARBEK_TRY(store.events().event_by_id(id));
    if (!event) {
      return Changed{};
    }
    // Comes before the test for a finished event, so a user who may not view the channel does not
    // learn that the event is over.
    if (!permissions.user_may_view(event->channel_id, user)) {
      return Changed{Outcome::unseen};
    }
    // Marks can still be changed after the start, for `kEventLiveMs`; at exactly `starts_at +
    // kEventLiveMs` the event already counts as finished.
    if (now >= store_sql::saturating_add(event->starts_at, kEventLiveMs)) {
      return Changed{Outcome::finished};
    }
    HARBEK_TRY(store.events().event_set_interest(id, user, mark, now));
    // Read after the write and in the same transaction, so the list and the count taken from it
    // include this change.
    auto interested = HARBEK_TRY(store.events().event_interested_users(id));
    return Changed{Outcome::changed, std::move(*event), std::move(interested)};
  };
  // A transaction because the step writes and then reads on: the mark and the list built from it
  // belong together.
  auto changed = co_await state.db().transaction(std::move(change));
  HARBEK_CO_CHECK(changed, "changing event interest");
  switch (changed->outcome) {
    case Outcome::no_event:
      not_found(*session, "event", frame.event);
      break;
    case Outcome::unseen:
      refuse_perm(*session, Permission::VIEW_CHANNELS);
      break;
    case Outcome::finished:
      session->reply_error(ErrorCode::invalid, "this event has finished");
      break;
    case Outcome::changed:
      // The sender gets no separate reply: their sessions receive the new state as viewers, along
      // with everybody else's.
      fan_out(state, changed->event, changed->interested);
      break;
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> handle_event_list(ServerState& state, const std::shared_ptr<Session>& session,
                                                       const core::EventList&) {
  struct Listed {
    EventRecord event;
    std::vector<std::uint32_t> interested;
  };
  // Reads the upcoming events without regard to the caller. The view test comes afterwards, in
  // `event_state`, and events the caller may not view are left out without a word.
  auto read = [now = now_ms()](Store& store) -> Result<std::vector<Listed>> {
    auto events = HARBEK_TRY(store.events().events_upcoming(now));
    std::vector<Listed> out;
    out.reserve(events.size());
    for (EventRecord& event : events) {
      auto interested = HARBEK_TRY(store.events().event_interested_users(event.id));
      out.push_back(Listed{std::move(event), std::move(interested)});
    }
    return out;
  };
  auto listed = co_await state.db().run(std::move(read));
  HARBEK_CO_CHECK(listed, "listing events");
  for (const Listed& item : *listed) {
    if (std::optional<core::EventState> shown = event_state(state, *session, item.event, item.interested)) {
      session->reply(core::Frame(std::move(*shown)));
    }
  }
  co_return ok();
}

}  // namespace harbek::server::handlers
