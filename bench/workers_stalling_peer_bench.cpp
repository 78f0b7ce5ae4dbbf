// A peer that accepts connections and never answers, against the relay outbox and the blob fetch worker of
// real loopback servers with their real time limit (10 s a request): the time from queueing a copy for a
// good peer (a blob from a good origin) to its delivery, with 80 rows for the silent peer pending, against
// the same with none; the same again while one member's work waits on many silent places of their own; and a
// paste of 45 messages under one route grant, whose receiver takes a burst of 30 and then one a second; the
// same while several members' (users') work waits on silent places of their own, and while 150 fresh
// identities of one network wait on a silent place each; a conversation behind a copy the peer refuses; the
// wait a peer's 429s leave after a later failure; a backlog of 100 draining. The outcome is polled through the
// store every millisecond, so a time reads up to a millisecond long.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>


#include "attachments/blob_store.h"
#include "crypto.h"
#include "loopback_bench_support.h"
#include "loopback_peers_support.h"
#include "net/https_client.h"
#include "relay_envelope_support.h"
#include "selftest_fake_peer.h"
#include "server/startup.h"
#include "state/server_state.h"
#include "store/attachments.h"
#include "store/database.h"
#include "store/messages.h"
#include "store/outbox.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/users.h"

namespace harbek::bench {
namespace {

using server::RunningServer;
using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;
using Seconds = std::chrono::duration<double>;

constexpr std::uint8_t kStalledRows = 80;
// Whose work it is: the rows for silent places are one member's, the good ones another's.
constexpr std::uint32_t kStaller = 1;
constexpr std::uint32_t kMember = 2;
const core::crypto::Seed kBob{0xb0};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using SilentPeer = server::testing_support::SilentListener;

// A sending server, a receiving one (the good peer, which also fetches blobs) and an origin holding blobs.
class Servers {
 public:
  explicit Servers(std::string_view name = "harbek-stalling-bench")
      : servers_(name),
        sender_(servers_.start("sender")),
        receiver_(servers_.start("receiver")),
        origin_(servers_.start("origin")) {
    const Key bob = core::crypto::ed25519_public(kBob);
    on(receiver_, [&](server::Store& store) {
      auto registered = store.users().register_user(bob, bob, "bob", 100000, 1);
      bob_ = registered ? registered->id : 0;
      return registered.has_value();
    });
  }
  // Rows for the silent peer in the sender's outbox, until `rows` are pending.
  void stall_copies(const std::string& silent, std::size_t rows) {
    for (; stalled_copies_ < rows; ++stalled_copies_) {
      const std::string body = R"({"silent":)" + std::to_string(stalled_copies_) + "}";
      const Key thread{0x51, static_cast<std::uint8_t>(stalled_copies_)};
      on(sender_, [&](server::Store& store) {
        return store.outbox()
            .enqueue_outbox(thread, Id{0x51}, silent, server::net::place_key(silent), kStaller, "", bytes_of(body),
                            server::now_ms())
            .has_value();
      });
    }
    sender_.state->outbox_wake.notify();
  }

  // One member's copies in the sender's outbox, one for each of `places` silent places of their own.
  void stall_copies_across(std::size_t places, std::uint32_t member = kStaller) {
    for (std::size_t i = 0; i < places; ++i) {
      const std::string silent = silent_servers_.emplace_back(std::make_unique<SilentPeer>())->address();
      const std::string body = R"({"silent":)" + std::to_string(i) + "}";
      const Key thread{0x53, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(member)};
      on(sender_, [&](server::Store& store) {
        auto queued = store.outbox().enqueue_outbox(thread, Id{0x53}, silent, server::net::place_key(silent), member,
                                                    "", bytes_of(body), server::now_ms());
        return queued && queued->row;
      });
    }
    sender_.state->outbox_wake.notify();
  }

  // `identities` members connecting from one `network`, each with one copy for a silent place of its own.
  void stall_fresh_identities(std::size_t identities, std::string_view network) {
    for (std::size_t i = 0; i < identities; ++i) {
      const std::string silent = silent_servers_.emplace_back(std::make_unique<SilentPeer>())->address();
      const std::string body = R"({"fresh":)" + std::to_string(i) + "}";
      const Key thread{0x55, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
      const auto member = kMember + 1000 + static_cast<std::uint32_t>(i);
      on(sender_, [&](server::Store& store) {
        auto queued = store.outbox().enqueue_outbox(thread, Id{0x55}, silent, server::net::place_key(silent), member,
                                                    network, bytes_of(body), server::now_ms());
        return queued && queued->row;
      });
    }
    sender_.state->outbox_wake.notify();
  }

  // One user's fetches in the receiver's queue, one from each of `places` silent origins of their own.
  void stall_fetches_across(std::size_t places, std::uint32_t user = kStaller) {
    for (std::size_t i = 0; i < places; ++i) {
      const std::string silent = silent_origins_.emplace_back(std::make_unique<SilentPeer>())->address();
      const Id blob{0x54, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(user)};
      on(receiver_, [&](server::Store& store) {
        return store.peers()
                   .attachment_fetch_enqueue(blob, Key{0x54}, Id{0x54}, 1, user, silent,
                                             server::net::place_key(silent), receiver_.control_host_port(), Key{},
                                             server::now_ms())
                   .value_or(server::FetchQueued::known) == server::FetchQueued::queued;
      });
    }
    receiver_.state->fetch_wake.notify();
  }

  // Connections opened to the silent servers of `stall_copies_across`, or the origins of
  // `stall_fetches_across`.
  std::size_t spread_connections(bool origins) const {
    std::size_t n = 0;
    for (const auto& place : origins ? silent_origins_ : silent_servers_) {
      n += place->accepted();
    }
    return n;
  }

  // What a paste came to: the time from its first copy queued to its last stored by the receiver, and
  // whether the receiver stored them in the order they were written.
  struct Paste {
    Seconds took;
    bool in_order = false;
  };

  // `count` messages from one sender to Bob, one every `gap`, under one route grant of Bob's, which takes a
  // burst of 30 and then one a second.
  Paste paste(std::size_t count, std::chrono::milliseconds gap) {
    const std::uint32_t n = ++pastes_;
    const core::crypto::Seed sender{0x9a, static_cast<std::uint8_t>(n)};
    const Key from = core::crypto::ed25519_public(sender);
    const Key to = core::crypto::ed25519_public(kBob);
    const Key thread = server::dm_thread(from, to);
    const std::string sender_server = sender_.control_host_port();
    const std::string to_server = receiver_.control_host_port();
    on(receiver_, [&](server::Store& store) {
      return store.relay().put_route_grant(to, from, sender_server, 0, 1).has_value();
    });
    std::vector<Id> ids;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      const Id msg_id = ids.emplace_back(Id{0x9a, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(i)});
      const std::string body = server::testing_support::relay_envelope(sender, to, msg_id,
                                                                       std::vector<std::uint8_t>(120, 0x5d), {},
                                                                       to_server, server::now_ms())
                                   .dump();
      on(sender_, [&](server::Store& store) {
        auto queued = store.outbox().enqueue_outbox(thread, msg_id, to_server, server::net::place_key(to_server),
                                                    kMember, "", bytes_of(body), server::now_ms());
        return queued && queued->row;
      });
      sender_.state->outbox_wake.notify();
      std::this_thread::sleep_for(gap);
    }
    const std::uint32_t bob = bob_;
    const Seconds took = until(receiver_, began, [&ids, bob](server::Store& store) {
      return std::all_of(ids.begin(), ids.end(), [&](const Id& id) {
        return store.relay().message_seen_by(bob, id).value_or(false);
      });
    });
    bool in_order = false;
    on(receiver_, [&](server::Store& store) {
      auto channel = store.relay().ensure_thread_channel(thread, from, bob, server::now_ms());
      if (!channel) {
        return false;
      }
      auto stored = store.messages().history(*channel, 0, count);
      if (!stored) {
        return false;
      }
      std::vector<Id> order;
      for (const auto& m : stored->first) {
        order.push_back(m.msg_id);
      }
      in_order = order == ids;
      return true;
    });
    return {took, in_order};
  }

  // A copy for the receiver that it refuses (200 with "ok": false: its signature does not verify) and `later`
  // good copies behind it in the same conversation: the time until the receiver stored the good ones, or
  // `give_up` when it had not by then.
  Seconds behind_a_refused_head(std::size_t later, Seconds give_up) {
    const core::crypto::Seed sender{0x7a};
    const Key from = core::crypto::ed25519_public(sender);
    const Key to = core::crypto::ed25519_public(kBob);
    const Key thread = server::dm_thread(from, to);
    const std::string to_server = receiver_.control_host_port();
    on(receiver_, [&](server::Store& store) {
      return store.relay().put_route_grant(to, from, sender_.control_host_port(), 0, 1).has_value();
    });
    std::vector<Id> good;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i <= later; ++i) {
      const Id msg_id{0x7a, static_cast<std::uint8_t>(i)};
      auto envelope = server::testing_support::relay_envelope(sender, to, msg_id, std::vector<std::uint8_t>(120, 0x5e),
                                                              {}, to_server, server::now_ms());
      if (i == 0) {
        envelope["sig"] = std::string(128, '0');
      } else {
        good.push_back(msg_id);
      }
      const std::string body = envelope.dump();
      on(sender_, [&](server::Store& store) {
        auto queued = store.outbox().enqueue_outbox(thread, msg_id, to_server, server::net::place_key(to_server),
                                                    kMember, "", bytes_of(body), server::now_ms());
        return queued && queued->row;
      });
    }
    sender_.state->outbox_wake.notify();
    const std::uint32_t bob = bob_;
    return until(
        receiver_, began,
        [&good, bob](server::Store& store) {
          return std::all_of(good.begin(), good.end(),
                             [&](const Id& id) { return store.relay().message_seen_by(bob, id).value_or(false); });
        },
        give_up);
  }

  // What a peer's 429s came to: the time from its first post to the 503, and the wait the sender's outbox set
  // after the 503.
  struct BusyThenDown {
    Seconds busy;
    Seconds wait;
  };

  // A peer answers a copy `busy` times 429 (Retry-After: 1) and then 503: the time its 429s held the copy, and
  // from the 503 to the copy's next try.
  BusyThenDown wait_after_busy_then_down(int busy) {
    std::atomic<int> asked{0};
    std::atomic<std::uint64_t> first_at{0};
    std::atomic<std::uint64_t> down_at{0};
    server::testing_support::FakeTlsServer peer(
        tls_material().server_config,
        [&](server::testing_support::PeerConnection& connection) {
          const std::string head = connection.read_head();
          const auto at = head.find("Content-Length: ");
          connection.read_bytes(at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
          if (++asked == 1) {
            first_at = server::now_ms();
          }
          if (asked <= busy) {
            connection.write("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
          } else {
            down_at = server::now_ms();
            connection.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
          }
        },
        busy + 1);
    const std::string to_server = "127.0.0.1:" + std::to_string(peer.address().port());
    const std::string body = R"({"busy":)" + std::to_string(busy) + "}";
    std::int64_t row = 0;
    on(sender_, [&](server::Store& store) {
      auto queued = store.outbox().enqueue_outbox(Key{0x42, static_cast<std::uint8_t>(busy)}, Id{0x42}, to_server,
                                                  server::net::place_key(to_server), kMember, "", bytes_of(body),
                                                  server::now_ms());
      row = queued && queued->row ? *queued->row : 0;
      return row != 0;
    });
    sender_.state->outbox_wake.notify();
    std::uint64_t next_try = 0;
    const auto began = std::chrono::steady_clock::now();
    until(
        sender_, began,
        [&](server::Store& store) {
          const auto now = store.outbox().outbox_row(row);
          if (down_at == 0 || !now || !*now || (**now).attempts < static_cast<std::uint32_t>(busy + 1)) {
            return false;
          }
          // The only copy of these servers waiting.
          const auto due = store.outbox().outbox_next_due(server::now_ms());
          next_try = due && *due ? **due : 0;
          return next_try != 0;
        },
        Seconds(120));
    peer.finish();
    return {Seconds(static_cast<double>(down_at.load() - std::min(down_at.load(), first_at.load())) / 1000),
            Seconds(static_cast<double>(next_try - std::min(next_try, down_at.load())) / 1000)};
  }

  // What a backlog came to: from its copies made due to the last delivered, and the longest stretch in it
  // with no copy delivered.
  struct Backlog {
    Seconds took;
    Seconds longest_pause;
  };

  // `senders` members' `each` copies for the receiver, each member's one conversation under a grant of its own
  // (within the grant's burst), queued while the outbox is held back and then made due at once, as when a
  // peer comes back.
  Backlog backlog(std::size_t senders, std::size_t each) {
    const Key to = core::crypto::ed25519_public(kBob);
    const std::string to_server = receiver_.control_host_port();
    const std::uint64_t later = server::now_ms() + 3'600'000;
    std::vector<std::int64_t> rows;
    for (std::size_t m = 0; m < senders; ++m) {
      const core::crypto::Seed sender{0x8b, static_cast<std::uint8_t>(m)};
      const Key from = core::crypto::ed25519_public(sender);
      on(receiver_, [&](server::Store& store) {
        return store.relay().put_route_grant(to, from, sender_.control_host_port(), 0, 1).has_value();
      });
      for (std::size_t i = 0; i < each; ++i) {
        const Id msg_id{0x8b, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(i)};
        const std::string body = server::testing_support::relay_envelope(sender, to, msg_id,
                                                                         std::vector<std::uint8_t>(120, 0x5f), {},
                                                                         to_server, server::now_ms())
                                     .dump();
        on(sender_, [&](server::Store& store) {
          auto queued = store.outbox().enqueue_outbox(server::dm_thread(from, to), msg_id, to_server,
                                                      server::net::place_key(to_server),
                                                      kMember + 1 + static_cast<std::uint32_t>(m), "", bytes_of(body),
                                                      server::now_ms());
          // Held back, as while the peer was away.
          if (!queued || !queued->row || !store.outbox().outbox_retry(*queued->row, 0, later)) {
            return false;
          }
          rows.push_back(*queued->row);
          return true;
        });
      }
    }
    // Back: every copy due at once, in one store step.
    on(sender_, [&](server::Store& store) {
      return std::all_of(rows.begin(), rows.end(), [&](std::int64_t row) {
        return store.outbox().outbox_retry(row, 0, server::now_ms()).has_value();
      });
    });
    const auto began = std::chrono::steady_clock::now();
    sender_.state->outbox_wake.notify();
    auto last_change = began;
    Seconds longest{0};
    std::uint64_t left = senders * each;
    while (left > 0) {
      std::uint64_t pending = left;
      on(sender_, [&](server::Store& store) {
        pending = store.outbox().outbox_pending().value_or(left);
        return true;
      });
      const auto now = std::chrono::steady_clock::now();
      if (pending < left) {
        longest = std::max<Seconds>(longest, now - last_change);
        last_change = now;
        left = pending;
      } else if (now - last_change > std::chrono::seconds(120)) {
        longest = now - last_change;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {last_change - began, longest};
  }

  // Fetches from the silent origin in the receiver's queue, until `rows` are pending.
  void stall_fetches(const std::string& silent, std::size_t rows) {
    for (; stalled_fetches_ < rows; ++stalled_fetches_) {
      const Id blob{0x52, static_cast<std::uint8_t>(stalled_fetches_)};
      on(receiver_, [&](server::Store& store) {
        return store.peers()
            .attachment_fetch_enqueue(blob, Key{0x52}, Id{0x52}, 1, kStaller, silent, server::net::place_key(silent),
                                      receiver_.control_host_port(), Key{}, server::now_ms())
            .has_value();
      });
    }
    receiver_.state->fetch_wake.notify();
  }

  // Queues a copy for the receiver from a sender of its own (each under a grant of its own, so no grant's rate
  // is reached), the member connecting from `network`, and answers the time until the sender's outbox recorded
  // it delivered.
  Seconds deliver_one(std::string_view network = "") {
    const std::uint32_t n = ++copies_;
    const core::crypto::Seed sender{0x5e, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const Key from = core::crypto::ed25519_public(sender);
    const Key to = core::crypto::ed25519_public(kBob);
    const std::string sender_server = sender_.control_host_port();
    on(receiver_, [&](server::Store& store) {
      return store.relay().put_route_grant(to, from, sender_server, 0, 1).has_value();
    });
    const Id msg_id{0x6d, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const std::string body =
        server::testing_support::relay_envelope(sender, to, msg_id, std::vector<std::uint8_t>(120, 0x5c), {},
                                                receiver_.control_host_port(), server::now_ms())
            .dump();
    const auto began = std::chrono::steady_clock::now();
    std::int64_t row = 0;
    on(sender_, [&](server::Store& store) {
      const std::string to_server = receiver_.control_host_port();
      auto queued = store.outbox().enqueue_outbox(server::dm_thread(from, to), msg_id, to_server,
                                                  server::net::place_key(to_server), kMember, network, bytes_of(body),
                                                  server::now_ms());
      row = queued && queued->row ? *queued->row : 0;
      return row != 0;
    });
    sender_.state->outbox_wake.notify();
    // A row with an outcome has no body.
    return until(sender_, began, [row](server::Store& store) {
      const auto now = store.outbox().outbox_row(row);
      return now && *now && (**now).body.empty();
    });
  }

  // Puts a fresh blob on the origin, shared with the receiver, queues its fetch there and answers the time until
  // the receiver recorded it.
  Seconds fetch_one() {
    const std::uint32_t n = ++blobs_;
    const Id blob{0xb1, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const Key thread{0x7d};
    const Id message{0x3e};
    const std::vector<std::uint8_t> bytes(4096, static_cast<std::uint8_t>(n));
    const auto sha = core::crypto::sha256({bytes});
    const std::string receiver = receiver_.control_host_port();
    on(origin_, [&](server::Store& store) {
      return store.attachments()
                 .attachment_receive(blob, 1, 1, bytes.size(), sha, message, 1, "", 1ull << 40)
                 .value_or(false) &&
             store.peers().record_attachment_share(blob, thread, receiver, 1).has_value();
    });
    auto file = server::attachments::create(origin_.state->config().data_path(), blob);
    if (!file || !file->write_all(bytes)) {
      std::abort();
    }
    const auto began = std::chrono::steady_clock::now();
    on(receiver_, [&](server::Store& store) {
      return store.peers()
          .attachment_fetch_enqueue(blob, thread, message, 1, kMember, origin_.control_host_port(),
                                    server::net::place_key(origin_.control_host_port()), receiver, Key{},
                                    server::now_ms())
          .has_value();
    });
    receiver_.state->fetch_wake.notify();
    return until(receiver_, began, [blob](server::Store& store) {
      const auto row = store.attachments().attachment_row(blob);
      return row && *row;
    });
  }

 private:
  // Runs `call` on the server's store thread; it must answer true.
  void on(const RunningServer& server, std::function<bool(server::Store&)> call) {
    if (!servers_.run(server.state->db().run(std::move(call)))) {
      std::abort();
    }
  }

  // Asks the store every millisecond until `done`; the time from `began` until it said so, or `give_up`.
  Seconds until(const RunningServer& server, std::chrono::steady_clock::time_point began,
                std::function<bool(server::Store&)> done, Seconds give_up = Seconds(3600)) {
    for (;;) {
      const Seconds took = std::chrono::steady_clock::now() - began;
      if (servers_.run(server.state->db().run(done)) || took >= give_up) {
        return took;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  LoopbackServers servers_;
  RunningServer& sender_;
  RunningServer& receiver_;
  RunningServer& origin_;
  std::size_t stalled_copies_ = 0;
  std::size_t stalled_fetches_ = 0;
  std::uint32_t copies_ = 0;
  std::uint32_t blobs_ = 0;
  std::uint32_t pastes_ = 0;
  std::uint32_t bob_ = 0;
  std::vector<std::unique_ptr<SilentPeer>> silent_servers_;
  std::vector<std::unique_ptr<SilentPeer>> silent_origins_;
};

SilentPeer& silent() {
  static SilentPeer peer;
  return peer;
}

Servers& servers() {
  static Servers s;
  return s;
}

// One good item every half second, so that some are queued while a request to the silent peer is under way
// and some between passes; the median, the 90th percentile and the longest, and how many connections the
// silent peer has been left holding.
void measure(benchmark::State& state, const std::function<Seconds()>& one) {
  std::vector<double> ms;
  for (auto _ : state) {
    const Seconds took = one();
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.ResumeTiming();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["silent_connections"] = static_cast<double>(silent().accepted());
}

void BM_RelayGoodCopy(benchmark::State& state) {
  auto& s = servers();
  s.stall_copies(silent().address(), static_cast<std::size_t>(state.range(0)));
  measure(state, [&] { return s.deliver_one(); });
}

void BM_FetchGoodBlob(benchmark::State& state) {
  auto& s = servers();
  s.stall_fetches(silent().address(), static_cast<std::size_t>(state.range(0)));
  measure(state, [&] { return s.fetch_one(); });
}

// Servers of their own for the benchmarks where one member's work is spread over many silent places, and for
// the paste.
Servers& spread_servers() {
  static Servers s("harbek-stalling-spread-bench");
  return s;
}

// Another member's copy while one member has copies pending for `range(0)` silent servers of their own.
void BM_RelayGoodCopyBesideOneMembersSilentServers(benchmark::State& state) {
  auto& s = spread_servers();
  static bool stalled = false;
  if (!std::exchange(stalled, true)) {
    s.stall_copies_across(static_cast<std::size_t>(state.range(0)));
  }
  measure(state, [&] { return s.deliver_one(); });
  state.counters["silent_connections"] = static_cast<double>(s.spread_connections(false));
}

// Another user's blob while one user's fetches wait on `range(0)` silent origins of their own.
void BM_FetchGoodBlobBesideOneUsersSilentOrigins(benchmark::State& state) {
  auto& s = spread_servers();
  static bool stalled = false;
  if (!std::exchange(stalled, true)) {
    s.stall_fetches_across(static_cast<std::size_t>(state.range(0)));
  }
  measure(state, [&] { return s.fetch_one(); });
  state.counters["silent_connections"] = static_cast<double>(s.spread_connections(true));
}

// 45 messages written at 16 a second, as a paste arrives: the time to the last, and whether every one of them
// came in the order written (1 for each paste that did).
void BM_PasteBetweenTwoServers(benchmark::State& state) {
  auto& s = spread_servers();
  std::vector<double> seconds;
  double in_order = 0;
  for (auto _ : state) {
    const Servers::Paste paste = s.paste(45, std::chrono::milliseconds(62));
    state.SetIterationTime(paste.took.count());
    seconds.push_back(paste.took.count());
    in_order += paste.in_order ? 1 : 0;
  }
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty()) {
    state.counters["last_s_median"] = seconds[seconds.size() / 2];
    state.counters["last_s_max"] = seconds.back();
  }
  state.counters["in_order"] = in_order;
}

// Another member's copy while `range(0)` members have copies pending for 40 silent servers of their own each:
// servers of its own for each run, so the silent places of one do not add to the next's.
void BM_RelayGoodCopyBesideManyMembersSilentServers(benchmark::State& state) {
  Servers s("harbek-stalling-members-bench");
  const auto members = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t m = 0; m < members; ++m) {
    s.stall_copies_across(40, kMember + 10 + m);
  }
  measure(state, [&] { return s.deliver_one(); });
  state.counters["silent_connections"] = static_cast<double>(s.spread_connections(false));
}

// A copy of a member of one network while `range(0)` fresh identities of another network have one copy each
// pending for a silent server of their own, queued before it: the wait for the one copy.
void BM_RelayGoodCopyBesideOneNetworksFreshIdentities(benchmark::State& state) {
  Servers s("harbek-stalling-identities-bench");
  s.stall_fresh_identities(static_cast<std::size_t>(state.range(0)), "198.51.100.0/24");
  measure(state, [&] { return s.deliver_one("203.0.113.0/24"); });
  state.counters["silent_connections"] = static_cast<double>(s.spread_connections(false));
}

// Another user's blob while `range(0)` users' fetches wait on 40 silent origins of their own each.
void BM_FetchGoodBlobBesideManyUsersSilentOrigins(benchmark::State& state) {
  Servers s("harbek-stalling-users-bench");
  const auto users = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t u = 0; u < users; ++u) {
    s.stall_fetches_across(40, kMember + 10 + u);
  }
  measure(state, [&] { return s.fetch_one(); });
  state.counters["silent_connections"] = static_cast<double>(s.spread_connections(true));
}

// Three good copies behind one the receiver refuses, in one conversation: the time until all three are
// stored there (given up after 240 s).
void BM_ConversationBehindARefusedHead(benchmark::State& state) {
  Servers s("harbek-stalling-head-bench");
  for (auto _ : state) {
    const Seconds took = s.behind_a_refused_head(3, Seconds(240));
    state.SetIterationTime(took.count());
    state.counters["later_copies_s"] = took.count();
  }
}

// A copy a peer answered ten times 429 (Retry-After: 1) and then 503: the wait before its next try, and the time
// the ten 429s held it (each asks for a second's pause).
void BM_WaitAfterTen429sAndA503(benchmark::State& state) {
  Servers s("harbek-stalling-busy-bench");
  for (auto _ : state) {
    const Servers::BusyThenDown took = s.wait_after_busy_then_down(10);
    state.SetIterationTime(took.wait.count());
    state.counters["wait_s"] = took.wait.count();
    state.counters["busy_s"] = took.busy.count();
  }
}

// 100 copies (ten members' conversations of ten) for a peer that comes back: from due to the last delivered,
// and the longest stretch with none delivered.
void BM_BacklogOfAHundredDraining(benchmark::State& state) {
  Servers s("harbek-stalling-backlog-bench");
  for (auto _ : state) {
    const Servers::Backlog drained = s.backlog(10, 10);
    state.SetIterationTime(drained.took.count());
    state.counters["took_s"] = drained.took.count();
    state.counters["longest_pause_s"] = drained.longest_pause.count();
  }
}

BENCHMARK(BM_RelayGoodCopy)->Arg(0)->Arg(kStalledRows)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchGoodBlob)->Arg(0)->Arg(kStalledRows)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayGoodCopyBesideOneMembersSilentServers)
    ->Arg(40)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchGoodBlobBesideOneUsersSilentOrigins)
    ->Arg(16)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteBetweenTwoServers)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayGoodCopyBesideManyMembersSilentServers)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayGoodCopyBesideOneNetworksFreshIdentities)
    ->Arg(150)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchGoodBlobBesideManyUsersSilentOrigins)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationBehindARefusedHead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WaitAfterTen429sAndA503)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BacklogOfAHundredDraining)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harbek::bench
