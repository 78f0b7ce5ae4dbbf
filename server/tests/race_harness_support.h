#pragma once

// Runs a handler with an end landing at each of its store calls in turn and holds the outcome to the two
// orders run one after the other (the end first; the handler first and the end after it), each on a fresh
// world built the same way. The outcome is every table's rows, normalised, what each watched session was
// sent, and what a row names beyond the store.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "admin_web/admin_web.h"
#include "config/config.h"
#include "handlers/client_bytes.h"
#include "handlers_roles_support.h"
#include "state/server_state.h"
#include "state/services.h"
#include "store_test_support.h"

namespace harbek::server::testing_support {

namespace role = core::limits::role;

// owner (the superadmin), mod (tier 3), alice and bob (members); lobby (text, epoch 1), room and other room
// (voice). A row adds what it races over (a target registered last, a doomed channel made last) and names
// the sessions whose frames count.
class RaceWorld final : public RoleWorld {
 public:
  explicit RaceWorld(Config config) : RoleWorld(std::move(config)) {
    owner = add_person(1, role::superadmin);
    mod = add_person(2, role::admin);
    alice = add_person(3, role::member);
    bob = add_person(4, role::member);
    lobby = add_channel(ChannelKind::text, "lobby");
    room = add_channel(ChannelKind::voice, "room");
    other_room = add_channel(ChannelKind::voice, "other room");
    mint(lobby, 1);
    state().services().set_detach([](boost::asio::awaitable<void>) {});
    reload();
  }
  void TestBody() override {}

  template <class F>
  auto on_store_thread(F body) {
    return h_.on_store_thread(std::move(body));
  }

  const std::shared_ptr<ServerState>& shared() { return h_.shared(); }

  using RoleWorld::add_channel;
  using RoleWorld::add_person;
  using RoleWorld::erase_and_register;
  using RoleWorld::mint;
  using RoleWorld::reload;
  using RoleWorld::state;
  using RoleWorld::store;

  // An authenticated session of the person with its stored tier, read on the store's thread: an end runs
  // while the handler's last call may still run there.
  std::shared_ptr<Session> connect(const Person& p, SessionSetup setup = {}) {
    setup.user = p.id;
    setup.role = on_store_thread([id = p.id](Store& store) {
      auto record = store.users().user_by_id(id);
      return record && *record ? (*record)->role : 0;
    });
    auto session = h_.connect(setup);
    session->with([&](SessionState& s) {
      s.ed25519_key = p.ed25519();
      s.x25519_key = p.x25519();
    });
    return session;
  }

  // A session of `p` whose frames count in the outcome, by a name that is the same in every run.
  std::shared_ptr<Session> watch(const std::string& name, const Person& p, SessionSetup setup = {}) {
    auto session = connect(p, setup);
    watched[name] = session;
    return session;
  }
  std::shared_ptr<Session> watch_in(const std::string& name, const Person& p, std::uint64_t channel) {
    return watch(name, p, SessionSetup{.voice_channel = static_cast<std::uint16_t>(channel)});
  }

  Person owner, mod, alice, bob;
  std::uint64_t lobby = 0, room = 0, other_room = 0;
  // What a row races over.
  Person target;
  std::uint64_t doomed = 0;
  std::uint64_t clip = 0;
  // The channel the actor acts in, whose view or speak an end takes.
  std::uint64_t where = 0;
  // The session whose frame is handled; ends that close it stop its frames.
  std::shared_ptr<Session> actor;
  std::map<std::string, std::shared_ptr<Session>> watched;
  // A role a row acts on, and the panel whose routes a row drives.
  std::uint64_t role = 0;
  std::shared_ptr<admin_web::AdminWeb> panel;
  // What a step was answered beyond frames (a panel's status), in the outcome as noted.
  std::vector<std::string> noted;
};

// One end landing in a handler's wait, and the id it freed given to another holder at once. In the order
// with the end first the handler runs between the two: its frame names the id's old holder.
struct RaceEnd {
  std::string name;
  std::function<void(RaceWorld&)> run;
  std::function<void(RaceWorld&)> reuse;
  // Ends the actor's session: in the order with the end first the handler never runs, and the session's
  // departure follows the handler in every order.
  bool closes_actor = false;
};

// One handler: the world it needs, the frame it handles, the ends raced against it, and the facts outside
// the store that make up its outcome.
struct RaceRow {
  std::string handler;
  std::function<Config()> config = [] { return Config::defaults(); };
  std::function<void(RaceWorld&)> arrange;
  std::function<boost::asio::awaitable<Result<void>>(RaceWorld&)> step;
  std::vector<RaceEnd> ends;
  std::function<void(RaceWorld&, std::vector<std::string>&)> observe;
  // What each session was sent counts in any order: the row's frames (and its ends') each carry the state as
  // read when sent, so a later one says all an earlier one did.
  bool frames_in_any_order = false;
};

// Clocks of the wall, which differ from run to run: their presence counts, not their value.
inline bool is_time_column(const std::string& name) {
  static const std::vector<std::string> exact = {"at", "until", "first_seen", "last_login", "last_ok", "last_seen"};
  return (name.size() > 3 && name.compare(name.size() - 3, 3, "_at") == 0) ||
         std::find(exact.begin(), exact.end(), name) != exact.end();
}

// Every table's rows, sorted; blobs (keys, nonces, sealed copies) by length, clocks of the wall by presence.
inline std::vector<std::string> store_rows(Store& store) {
  sqlite3* db = StoreTestAccess::conn(store).handle();
  std::vector<std::string> out;
  for (const std::string& table :
       rows(StoreTestAccess::conn(store),
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    const std::string sql = "SELECT * FROM \"" + table + "\"";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      out.push_back(table + ": unreadable");
      continue;
    }
    std::vector<std::string> lines;
    // An audit row is written in a step after the change it records: two actions' rows may come in either
    // order, and their ids with them.
    const int first = table == "audit_log" ? 1 : 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line = table + ":";
      for (int i = first; i < sqlite3_column_count(st); ++i) {
        line += " ";
        const std::string column = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            line += "-";
            break;
          case SQLITE_BLOB:
            line += "b" + std::to_string(sqlite3_column_bytes(st, i));
            break;
          case SQLITE_INTEGER:
            line += is_time_column(column) && sqlite3_column_int64(st, i) != 0
                        ? std::string("T")
                        : std::to_string(sqlite3_column_int64(st, i));
            break;
          default:
            line += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
      }
      lines.push_back(std::move(line));
    }
    sqlite3_finalize(st);
    std::sort(lines.begin(), lines.end());
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// A frame as the outcome counts it: its name. A refusal counts, not its words: a handler judges its checks
// in an order of its own, and an end that breaks two of them is refused by whichever comes first.
inline std::string frame_line(const core::Frame& frame) { return std::string(frame.opcode().name()); }

inline std::vector<std::string> outcome_of(RaceWorld& w, const RaceRow& row) {
  std::vector<std::string> out = w.on_store_thread([](Store& store) { return store_rows(store); });
  for (const auto& [name, session] : w.watched) {
    const Drained got = drain(*session);
    std::vector<std::string> sent;
    for (const core::Frame& frame : got.frames) {
      sent.push_back(name + " was sent " + frame_line(frame));
    }
    if (row.frames_in_any_order) {
      std::sort(sent.begin(), sent.end());
    }
    out.insert(out.end(), sent.begin(), sent.end());
    if (got.close) {
      out.push_back(name + " closed");
    }
    const RelayFacts s = session->with([](const SessionState& st) { return RelayFacts::of(st); });
    out.push_back(name + " sits in " + std::to_string(s.voice_channel) + (s.server_mute ? ", server muted" : "") +
                  (s.speak_denied ? ", may not speak" : ""));
  }
  out.insert(out.end(), w.noted.begin(), w.noted.end());
  if (row.observe) {
    row.observe(w, out);
  }
  return out;
}

// Counts that the step has ended, so the rival can tell it ran after the whole handler.
inline boost::asio::awaitable<Result<void>> marking_its_end(boost::asio::awaitable<Result<void>> step, bool& ended) {
  auto done = co_await std::move(step);
  ended = true;
  co_return done;
}

inline std::unique_ptr<RaceWorld> arranged(const RaceRow& row) {
  auto w = std::make_unique<RaceWorld>(row.config());
  row.arrange(*w);
  for (const auto& entry : w->watched) {
    (void)drain(*entry.second);
  }
  return w;
}

inline void depart_if_closed(RaceWorld& w, const RaceEnd& end) {
  if (end.closes_actor && w.actor) {
    const std::optional<std::uint32_t> user = w.actor->snapshot().user_id;
    if (user) {
      run_awaitable([](ServerState& state, std::uint32_t gone) -> boost::asio::awaitable<bool> {
        co_await handlers::handle_departure(state, gone);
        co_return true;
      }(w.state(), *user));
    }
  }
}

// The orders one after the other: the end first (the handler then finding the id free, or, when the end
// gives the id to another holder and the handler has read nothing yet, that holder), or the handler first.
enum class Order : std::uint8_t { end_first, end_and_new_holder_first, handler_first };

inline std::vector<std::string> serial_outcome(const RaceRow& row, const RaceEnd& end, Order order) {
  auto w = arranged(row);
  const auto handler = [&] {
    if (order == Order::handler_first || !end.closes_actor) {
      EXPECT_TRUE(run_awaitable(row.step(*w)));
    }
  };
  const auto reuse = [&] {
    if (end.reuse) {
      end.reuse(*w);
    }
  };
  if (order == Order::handler_first) {
    handler();
  }
  end.run(*w);
  if (order == Order::end_and_new_holder_first) {
    reuse();
  }
  if (order != Order::handler_first) {
    handler();
  }
  if (order != Order::end_and_new_holder_first) {
    reuse();
  }
  depart_if_closed(*w, end);
  return outcome_of(*w, row);
}

struct RacedRun {
  std::vector<std::string> outcome;
  bool handler_ended_first = false;
};

inline RacedRun raced_outcome(const RaceRow& row, const RaceEnd& end, std::size_t calls) {
  auto w = arranged(row);
  RacedRun run;
  bool ended = false;
  auto done = run_with_rival_after_first_store_call(
      w->state(), marking_its_end(row.step(*w), ended),
      [&] {
        run.handler_ended_first = ended;
        end.run(*w);
        if (end.reuse) {
    end.reuse(*w);
  }
      },
      calls);
  EXPECT_TRUE(done) << (done ? "" : done.error().report());
  depart_if_closed(*w, end);
  run.outcome = outcome_of(*w, row);
  return run;
}

// The lines of `got` that `want` lacks and those `want` has that `got` lacks, the first few of each.
inline std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> a = got, b = want, extra, missing;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(extra));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(missing));
  std::ostringstream out;
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 6); ++i) {
    out << "\n    + " << extra[i];
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 6); ++i) {
    out << "\n    - " << missing[i];
  }
  if (extra.empty() && missing.empty()) {
    out << "\n    (the same lines in another order)";
  }
  return out.str();
}

// A raced run whose outcome is neither order's.
struct RaceFault {
  std::string handler;
  std::string end;
  std::size_t calls = 0;
  std::string detail;
};

inline std::ostream& operator<<(std::ostream& out, const RaceFault& f) {
  return out << f.handler << " with " << f.end << " after store call " << f.calls << f.detail;
}

// Every store call of the handler, from before its first to after its last: the faults found.
inline std::vector<RaceFault> race_every_wait(const RaceRow& row, const RaceEnd& end) {
  constexpr std::size_t kMostCalls = 40;
  std::vector<RaceFault> faults;
  const std::vector<std::string> end_first = serial_outcome(row, end, Order::end_first);
  const std::vector<std::string> handler_first = serial_outcome(row, end, Order::handler_first);
  std::optional<std::vector<std::string>> new_holder_first;
  if (end.reuse) {
    new_holder_first = serial_outcome(row, end, Order::end_and_new_holder_first);
  }
  for (std::size_t calls = 0; calls <= kMostCalls; ++calls) {
    const RacedRun run = raced_outcome(row, end, calls);
    if (run.handler_ended_first) {
      // The order with the handler first, raced: a difference here is a world not built the same way twice.
      if (run.outcome != handler_first) {
        faults.push_back({row.handler, end.name, calls,
                          ": the handler ended first, yet the outcome differs from that order (the world is not "
                          "built the same way each time):" +
                              difference(run.outcome, handler_first)});
      }
      return faults;
    }
    // Once the handler has read the store it has judged the id's old holder: only before that may it act
    // on the next one.
    const bool new_holder_allowed = calls == 0 && new_holder_first;
    if (run.outcome != end_first && run.outcome != handler_first &&
        !(new_holder_allowed && run.outcome == *new_holder_first)) {
      faults.push_back({row.handler, end.name, calls,
                        "\n  against the end first:" + difference(run.outcome, end_first) +
                            "\n  against the handler first:" + difference(run.outcome, handler_first)});
    }
  }
  faults.push_back({row.handler, end.name, kMostCalls, ": the handler never ended before the end ran"});
  return faults;
}

}  // namespace harbek::server::testing_support
