// The relay outbox of a real loopback server against peers that answer its posts with 503, 429 or 500, or that
// refuse its connections: whether ten conversations keep their order through two minutes of 503s; how often
// eight places answering 429 at once are asked, and the server's CPU meanwhile; how often a place answering 429
// with no usable wait is asked; how long another member's copies wait beside one member's that a place answers
// 429; and the server's CPU per attempt with 100 and with 1,000 copies pending. Then a place's 429s against every
// shape of its limiter: one on the whole place (one post a second), one answering in strict turn, one on a single
// conversation, one on nine networks of ten, one on a sender's two conversations, one on a single copy for ever;
// and the blob fetch worker against an origin that takes one fetch a second, or refuses one blob for ever. The
// places that answer run in a child process, so the CPU read is the server's own (and the benchmark's main
// thread, which sleeps meanwhile). Last, a place's 429s over time, on a clock the benchmark steps (the `Stepped`
// cases): one sender refused with a long wait beside another member's copies, or in two conversations beside
// everyone else's, a place refusing everything for a while, one taking a post a second and naming no wait, places
// naming no usable wait, one recipient's copies refused for ever, and the fetch worker against an origin refusing
// everything for a while or naming no wait.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "answering_peer_support.h"
#include "crypto.h"
#include "log.h"
#include "loopback_bench_support.h"
#include "net/https_client.h"
#include "relay_envelope_support.h"
#include "server/startup.h"
#include "state/server_state.h"
#include "stepped_clock.h"
#include "store/database.h"
#include "store/messages.h"
#include "store/outbox.h"
#include "store/peers.h"
#include "store/relay.h"
#include "store/users.h"
#include "workers/fetch_worker.h"
#include "workers/outbox.h"

namespace harbek::bench {
namespace {

using server::RunningServer;
using server::testing_support::AnsweringPeer;
using server::testing_support::http_answer;
using server::testing_support::PeerRequest;
using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;
using Seconds = std::chrono::duration<double>;

constexpr auto kWindow = std::chrono::seconds(60);
// As the outbox's shares allow 1,000 pending copies: ten members of five networks, 100 each.
constexpr std::uint32_t kMembers = 10;
constexpr std::uint32_t kNetworks = 5;
const core::crypto::Seed kBob{0xb0};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What a place of `AnsweringPlaces` counts, in memory the child shares: the posts it was asked, those it took
// (answered 200), and when it took the last (steady clock, nanoseconds; the child's clock is the parent's).
struct PlaceCounts {
  // Posts told apart by the tag the places' `Tagger` gives them (the sender, a conversation, a user).
  static constexpr std::size_t kTags = 16;

  std::atomic<std::uint64_t> asked{0};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::int64_t> first_asked_ns{0};
  std::atomic<std::int64_t> last_taken_ns{0};
  std::array<std::atomic<std::uint64_t>, kTags> asked_of{};
  std::array<std::atomic<std::uint64_t>, kTags> taken_of{};
  std::array<std::atomic<std::int64_t>, kTags> last_taken_ns_of{};
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Seconds since(std::chrono::steady_clock::time_point from, std::int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)) - from;
}

// Waits until the place took `count` posts tagged 1, or `give_up` passed since `from`; the iteration lasts until
// the last of them was taken (the whole `give_up` when they were not). Answers how many were taken.
std::uint64_t time_until_taken(benchmark::State& state, const PlaceCounts& counts, std::uint64_t count,
                               std::chrono::steady_clock::time_point from, std::chrono::seconds give_up) {
  while (counts.taken_of[1].load() < count && std::chrono::steady_clock::now() - from < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::uint64_t taken = counts.taken_of[1].load();
  const Seconds delay = taken < count ? Seconds(give_up) : since(from, counts.last_taken_ns_of[1].load());
  state.SetIterationTime(delay.count());
  state.counters["delay_s"] = delay.count();
  return taken;
}

// Places that answer every post at once as `rule` says (by default, all with `answer`), in a child process forked
// before any server thread starts; how often each was asked is read from memory the child shares.
class AnsweringPlaces {
 public:
  using Rule = std::function<std::string(const PeerRequest&)>;
  using Tagger = std::function<std::size_t(const PeerRequest&)>;

  AnsweringPlaces(std::size_t count, std::string answer)
      : AnsweringPlaces(count, [answer = std::move(answer)](const PeerRequest&) { return answer; }) {}

  AnsweringPlaces(std::size_t count, const Rule& rule, const Tagger& tag = [](const PeerRequest&) { return 0; })
      : count_(count) {
    void* shared =
        ::mmap(nullptr, sizeof(PlaceCounts) * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::abort();
    }
    counts_ = static_cast<PlaceCounts*>(shared);
    for (std::size_t i = 0; i < count; ++i) {
      new (counts_ + i) PlaceCounts();
    }
    const server::tls::ServerConfig& tls = tls_config();
    child_ = Child::start([&](int ready, int go) {
      std::signal(SIGPIPE, SIG_IGN);
      std::vector<std::unique_ptr<AnsweringPeer>> places;
      for (std::size_t i = 0; i < count_; ++i) {
        PlaceCounts* counts = counts_ + i;
        places.push_back(std::make_unique<AnsweringPeer>(
            [counts, &rule, &tag](const PeerRequest& request) {
              const std::size_t t = std::min(tag(request), PlaceCounts::kTags - 1);
              if (counts->asked.fetch_add(1) == 0) {
                counts->first_asked_ns = steady_ns();
              }
              counts->asked_of[t].fetch_add(1);
              std::string answer = rule(request);
              if (answer.starts_with("HTTP/1.1 200")) {
                counts->last_taken_ns = steady_ns();
                counts->last_taken_ns_of[t] = steady_ns();
                counts->taken.fetch_add(1);
                counts->taken_of[t].fetch_add(1);
              }
              return answer;
            },
            tls));
        const std::string address = places.back()->address();
        const auto port = static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
        if (::write(ready, &port, sizeof port) != sizeof port) {
          ::_exit(4);
        }
      }
      // Until the parent closes its end.
      hear(go);
      ::_exit(0);
    });
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t port = 0;
      if (::read(child_.ready, &port, sizeof port) != sizeof port) {
        std::abort();
      }
      addresses_.push_back("127.0.0.1:" + std::to_string(port));
    }
  }
  ~AnsweringPlaces() {
    child_.finish();
    ::munmap(counts_, sizeof(PlaceCounts) * count_);
  }
  AnsweringPlaces(const AnsweringPlaces&) = delete;
  AnsweringPlaces& operator=(const AnsweringPlaces&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }
  std::uint64_t asked() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      n += counts_[i].asked.load();
    }
    return n;
  }
  const PlaceCounts& counts(std::size_t place) const { return counts_[place]; }

 private:
  std::size_t count_;
  PlaceCounts* counts_ = nullptr;
  Child child_;
  std::vector<std::string> addresses_;
};

// One sending server (and a receiving one where asked) on loopback.
class Outbox {
 public:
  explicit Outbox(std::string_view name, bool with_receiver = false)
      : servers_(name), sender_(servers_.start("sender")) {
    if (with_receiver) {
      receiver_ = &servers_.start("receiver");
      const Key bob = core::crypto::ed25519_public(kBob);
      on(*receiver_, [&](server::Store& store) {
        auto registered = store.users().register_user(bob, bob, "bob", 100000, 1);
        bob_ = registered ? registered->id : 0;
        return registered.has_value();
      });
    }
  }

  // `total` copies, each a conversation of its own, spread over `places` in turn; member m of `kMembers` queued
  // a tenth of them, from network m / 2 of `kNetworks`. All in one store step; the worker is not woken.
  void queue_spread(const std::vector<std::string>& places, std::uint32_t total) {
    on(sender_, [&](server::Store& store) {
      for (std::uint32_t i = 0; i < total; ++i) {
        const std::uint32_t member = total < kMembers ? 0 : i / (total / kMembers);
        const std::string network = "bench-net-" + std::to_string(member / (kMembers / kNetworks));
        const std::string& place = places[i % places.size()];
        const Key thread{0x4c, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        const Id msg_id{0x4c, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        const std::string body = R"({"copy":)" + std::to_string(i) + "}";
        auto queued = store.outbox().enqueue_outbox(thread, msg_id, place, server::net::place_key(place), 1 + member,
                                                    network, bytes_of(body), server::now_ms());
        if (!queued || !queued->row) {
          return false;
        }
        rows_.push_back(*queued->row);
      }
      return true;
    });
  }

  // A conversation of `count` copies for `place`, each body naming `from` (and `to`, a conversation of the
  // sender's other than its first when not 0), queued by `sender` of `network`; answers the first copy's row.
  std::int64_t queue_conversation(const std::string& place, std::uint32_t sender, const std::string& network,
                                  const std::string& from, std::uint32_t count, std::uint8_t to = 0,
                                  std::uint32_t first_copy = 0) {
    std::int64_t first = 0;
    on(sender_, [&](server::Store& store) {
      const Key thread{0x5a, static_cast<std::uint8_t>(sender), to};
      for (std::uint32_t i = first_copy; i < first_copy + count; ++i) {
        const Id msg_id{0x5a, static_cast<std::uint8_t>(sender), static_cast<std::uint8_t>(i),
                        static_cast<std::uint8_t>(i >> 8), to, static_cast<std::uint8_t>(sender >> 8),
                        static_cast<std::uint8_t>(i >> 16)};
        const std::string body = R"({"from":")" + from + R"(","to":)" + std::to_string(to) + R"(,"copy":)" +
                                 std::to_string(i) + "}";
        auto queued = store.outbox().enqueue_outbox(thread, msg_id, place, server::net::place_key(place), sender,
                                                    network, bytes_of(body), server::now_ms());
        if (!queued || !queued->row) {
          return false;
        }
        rows_.push_back(*queued->row);
        first = i == first_copy ? *queued->row : first;
      }
      return true;
    });
    return first;
  }

  // The failed attempts of one copy: each is a store write.
  std::uint64_t attempts_of(std::int64_t row) {
    std::uint64_t n = 0;
    on(sender_, [&](server::Store& store) {
      const auto read = store.outbox().outbox_row(row);
      n = read && *read ? (**read).attempts : 0;
      return true;
    });
    return n;
  }
  // Whether the copy is still pending.
  bool pending(std::int64_t row) {
    bool waiting = false;
    on(sender_, [&](server::Store& store) {
      const auto read = store.outbox().outbox_row(row);
      waiting = read && *read && !(**read).body.empty();
      return true;
    });
    return waiting;
  }

  void wake() { sender_.state->outbox_wake.notify(); }

  // A fetch of blob `blob` from `origin` for `user`, queued in the sending server's blob fetch queue, and its worker
  // woken.
  void fetch(const Id& blob, std::uint32_t user, const std::string& origin) {
    on(sender_, [&](server::Store& store) {
      return store.peers()
                 .attachment_fetch_enqueue(blob, Key{0x66}, Id{0x66}, 1, user, origin, server::net::place_key(origin),
                                           sender_.control_host_port(), Key{}, server::now_ms())
                 .value_or(server::FetchQueued::known) == server::FetchQueued::queued;
    });
    sender_.state->fetch_wake.notify();
  }

  // The failed attempts of every copy queued so far, together.
  std::uint64_t attempts() {
    std::uint64_t n = 0;
    on(sender_, [&](server::Store& store) {
      for (const std::int64_t row : rows_) {
        const auto read = store.outbox().outbox_row(row);
        n += read && *read ? (**read).attempts : 0;
      }
      return true;
    });
    return n;
  }

  // What ten conversations came to.
  struct Order {
    std::size_t out_of_order = 0;
    std::size_t stored = 0;
    Seconds last_stored;
  };

  // Ten members' conversations of three copies for Bob on the receiver, posted to `place` (a peer of ours in
  // front of the receiver): how many were stored out of order, once every copy was stored or `give_up` passed.
  Order conversations(const std::string& place, Seconds give_up) {
    const Key to = core::crypto::ed25519_public(kBob);
    const std::string to_server = receiver_->control_host_port();
    std::vector<std::pair<Key, std::vector<Id>>> threads;
    for (std::uint8_t m = 0; m < kMembers; ++m) {
      const core::crypto::Seed sender{0x3c, m};
      const Key from = core::crypto::ed25519_public(sender);
      on(*receiver_, [&](server::Store& store) {
        return store.relay().put_route_grant(to, from, sender_.control_host_port(), 0, 1).has_value();
      });
      auto& [thread, ids] = threads.emplace_back(server::dm_thread(from, to), std::vector<Id>{});
      for (std::uint8_t i = 0; i < 3; ++i) {
        const Id msg_id = ids.emplace_back(Id{0x3c, m, i});
        const std::string body = server::testing_support::relay_envelope(sender, to, msg_id,
                                                                         std::vector<std::uint8_t>(120, 0x5c), {},
                                                                         to_server, server::now_ms())
                                     .dump();
        on(sender_, [&](server::Store& store) {
          auto queued = store.outbox().enqueue_outbox(thread, msg_id, place, server::net::place_key(place), 1 + m,
                                                      "bench-net-" + std::to_string(m / 2), bytes_of(body),
                                                      server::now_ms());
          return queued && queued->row;
        });
      }
    }
    const auto began = std::chrono::steady_clock::now();
    sender_.state->outbox_wake.notify();
    const std::uint32_t bob = bob_;
    Order order;
    for (;;) {
      std::size_t stored = 0;
      on(*receiver_, [&](server::Store& store) {
        for (const auto& [thread, ids] : threads) {
          for (const Id& id : ids) {
            stored += store.relay().message_seen_by(bob, id).value_or(false) ? 1 : 0;
          }
        }
        return true;
      });
      order.last_stored = std::chrono::steady_clock::now() - began;
      order.stored = stored;
      if (stored == 3 * threads.size() || order.last_stored >= give_up) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (std::uint8_t m = 0; m < kMembers; ++m) {
      const auto& [thread, ids] = threads[m];
      const Key from = core::crypto::ed25519_public(core::crypto::Seed{0x3c, m});
      on(*receiver_, [&](server::Store& store) {
        std::vector<Id> got;
        if (auto channel = store.relay().ensure_thread_channel(thread, from, bob, server::now_ms())) {
          if (auto stored = store.messages().history(*channel, 0, 10)) {
            for (const auto& message : stored->first) {
              got.push_back(message.msg_id);
            }
          }
        }
        order.out_of_order += got == ids ? 0 : 1;
        return true;
      });
    }
    return order;
  }

  RunningServer& sender() { return sender_; }
  RunningServer& receiver() { return *receiver_; }

 private:
  void on(const RunningServer& server, std::function<bool(server::Store&)> call) {
    if (!servers_.run(server.state->db().run(std::move(call)))) {
      std::abort();
    }
  }

  LoopbackServers servers_;
  RunningServer& sender_;
  RunningServer* receiver_ = nullptr;
  std::uint32_t bob_ = 0;
  std::vector<std::int64_t> rows_;
};

// Ten conversations of three copies through a peer of ours in front of the receiver that answers every post 503
// for 120 s and then passes each to the receiver: how many were stored out of order, and when the last copy was.
void BM_TenConversationsThroughTwoMinutesOf503s(benchmark::State& state) {
  for (auto _ : state) {
    Outbox outbox("harbek-outbox-503-bench", true);
    const auto up_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    AnsweringPeer front(
        [up_at, receiver = outbox.receiver().bound.control](const PeerRequest& request) {
          if (std::chrono::steady_clock::now() < up_at) {
            return http_answer("503 Service Unavailable");
          }
          return server::testing_support::ask_server(receiver, request);
        },
        tls_config());
    const Outbox::Order order = outbox.conversations(front.address(), Seconds(900));
    state.SetIterationTime(order.last_stored.count());
    state.counters["out_of_order"] = static_cast<double>(order.out_of_order);
    state.counters["stored"] = static_cast<double>(order.stored);
    state.counters["last_stored_s"] = order.last_stored.count();
  }
}

// 1,000 copies for eight places that answer every post at once with 429 and "Retry-After: 0": the posts a second
// that reach them and the server's share of a core, over the 60 s after the copies were queued.
void BM_ThousandCopiesForEightPlacesAnswering429(benchmark::State& state) {
  for (auto _ : state) {
    AnsweringPlaces places(8, http_answer("429 Too Many Requests", "Retry-After: 0\r\n"));
    Outbox outbox("harbek-outbox-429-bench");
    outbox.queue_spread(places.addresses(), 1000);
    const double cpu_before = cpu_seconds();
    outbox.wake();
    std::this_thread::sleep_for(kWindow);
    const double cpu = cpu_seconds() - cpu_before;
    const auto asked = static_cast<double>(places.asked());
    state.SetIterationTime(static_cast<double>(kWindow.count()));
    state.counters["posts_per_s"] = asked / static_cast<double>(kWindow.count());
    state.counters["core_pct"] = 100 * cpu / static_cast<double>(kWindow.count());
  }
}

// One copy each for three places that answer every post at once with 429 and no usable Retry-After: none, "-1"
// and "soon". The posts that reach each over the 60 s after the copies were queued.
void BM_OneCopyForAPlaceAnswering429WithNoUsableWait(benchmark::State& state) {
  for (auto _ : state) {
    AnsweringPlaces none(1, http_answer("429 Too Many Requests"));
    AnsweringPlaces negative(1, http_answer("429 Too Many Requests", "Retry-After: -1\r\n"));
    AnsweringPlaces soon(1, http_answer("429 Too Many Requests", "Retry-After: soon\r\n"));
    Outbox outbox("harbek-outbox-429-wait-bench");
    outbox.queue_spread({none.addresses().front(), negative.addresses().front(), soon.addresses().front()}, 3);
    outbox.wake();
    std::this_thread::sleep_for(kWindow);
    state.SetIterationTime(static_cast<double>(kWindow.count()));
    state.counters["posts_none"] = static_cast<double>(none.asked());
    state.counters["posts_minus_1"] = static_cast<double>(negative.asked());
    state.counters["posts_soon"] = static_cast<double>(soon.asked());
  }
}

// A place that answers 429 with "Retry-After: `range(0)`" to every post of member x's, whose conversation of 20
// copies was queued first, and takes every other post; member y, of another network, queues a conversation of
// five once the place has answered x: from then until the place took y's fifth copy, or 60 s.
void BM_AnotherMembersCopiesBesideOneMemberAnswered429(benchmark::State& state) {
  constexpr std::uint32_t kOthers = 5;
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const std::string busy = http_answer("429 Too Many Requests", "Retry-After: " + std::to_string(state.range(0)) + "\r\n");
  const std::string took = http_answer("200 OK", "", R"({"ok":true})");
  for (auto _ : state) {
    AnsweringPlaces place(1, [&](const PeerRequest& request) {
      return request.body.find(R"("from":"x")") != std::string::npos ? busy : took;
    });
    const std::string& address = place.addresses().front();
    const PlaceCounts& counts = place.counts(0);
    Outbox outbox("harbek-outbox-429-one-member-bench");
    outbox.queue_conversation(address, 1, "bench-net-x", "x", 20);
    outbox.wake();
    while (counts.asked.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outbox.queue_conversation(address, 2, "bench-net-y", "y", kOthers);
    const auto queued = std::chrono::steady_clock::now();
    outbox.wake();
    while (counts.taken.load() < kOthers && std::chrono::steady_clock::now() - queued < kGiveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint64_t taken = counts.taken.load();
    const Seconds delay = taken < kOthers ? Seconds(kGiveUp)
                                          : std::chrono::steady_clock::time_point(
                                                std::chrono::nanoseconds(counts.last_taken_ns.load())) -
                                                queued;
    state.SetIterationTime(delay.count());
    state.counters["delay_s"] = delay.count();
    state.counters["taken_of_5"] = static_cast<double>(taken);
    state.counters["posts_of_x"] = static_cast<double>(counts.asked.load() - taken);
  }
}

// `range(1)` copies for one place that refuses connections (`range(0)` 0) or answers every post at once with 500
// (1): the server's CPU per attempt and its share of a core over the 60 s after they were queued.
void BM_CpuPerAttempt(benchmark::State& state) {
  const bool answers_500 = state.range(0) == 1;
  const auto pending = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    std::unique_ptr<AnsweringPlaces> answering;
    std::string place = "127.0.0.1:" + std::to_string(free_port());
    if (answers_500) {
      answering = std::make_unique<AnsweringPlaces>(1, http_answer("500 Internal Server Error"));
      place = answering->addresses().front();
    }
    Outbox outbox("harbek-outbox-cpu-bench");
    outbox.queue_spread({place}, pending);
    const double cpu_before = cpu_seconds();
    outbox.wake();
    std::this_thread::sleep_for(kWindow);
    const double cpu = cpu_seconds() - cpu_before;
    const auto attempts = static_cast<double>(outbox.attempts());
    state.SetIterationTime(static_cast<double>(kWindow.count()));
    state.counters["attempts"] = attempts;
    state.counters["cpu_per_attempt_ms"] = attempts > 0 ? 1000 * cpu / attempts : 0;
    state.counters["core_pct"] = 100 * cpu / static_cast<double>(kWindow.count());
  }
}

const std::string kTook = http_answer("200 OK", "", R"({"ok":true})");
const std::string kBusyForASecond = http_answer("429 Too Many Requests", "Retry-After: 1\r\n");

// The index among `names` of the sender a post's body names as "from"; the last tag when none.
AnsweringPlaces::Tagger by_sender(std::vector<std::string> names) {
  return [names = std::move(names)](const PeerRequest& request) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (request.body.find(R"("from":")" + names[i] + "\"") != std::string::npos) {
        return i;
      }
    }
    return PlaceCounts::kTags - 1;
  };
}

// `rule`, answered `after` the post came, as by a peer across a network.
AnsweringPlaces::Rule answered_after(std::chrono::milliseconds after, AnsweringPlaces::Rule rule) {
  return [after, rule = std::move(rule)](const PeerRequest& request) {
    std::string answer = rule(request);
    std::this_thread::sleep_for(after);
    return answer;
  };
}

// A place that takes one post a second from this server (`range(1)` 0), or every other post whenever it comes
// (1), and answers the others 429 "Retry-After: 1"; `range(0)` members, each of a network of its own, with a
// conversation of 40 copies each for it: what the place took of each member's copies in the 20 s after they were
// queued, and the fewest any member had against an even share of what it took.
void BM_PlaceLimitingItsWholePlace(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  const bool in_turn = state.range(1) == 1;
  constexpr auto kWatched = std::chrono::seconds(20);
  for (auto _ : state) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < members; ++i) {
      names.push_back("s" + std::to_string(i));
    }
    // The place's own state, in the child that answers.
    std::optional<std::chrono::steady_clock::time_point> last_taken;
    std::uint64_t posts = 0;
    AnsweringPlaces place(
        1,
        [&](const PeerRequest&) {
          if (in_turn) {
            return posts++ % 2 == 0 ? kTook : kBusyForASecond;
          }
          const auto now = std::chrono::steady_clock::now();
          if (last_taken && now - *last_taken < std::chrono::seconds(1)) {
            return kBusyForASecond;
          }
          last_taken = now;
          return kTook;
        },
        by_sender(names));
    Outbox outbox("harbek-outbox-whole-place-bench");
    for (std::size_t i = 0; i < members; ++i) {
      outbox.queue_conversation(place.addresses().front(), static_cast<std::uint32_t>(1 + i),
                                "bench-net-" + std::to_string(i), names[i], 40);
    }
    outbox.wake();
    std::this_thread::sleep_for(kWatched);
    const PlaceCounts& counts = place.counts(0);
    std::uint64_t taken = 0;
    std::uint64_t fewest = UINT64_MAX;
    for (std::size_t i = 0; i < members; ++i) {
      const std::uint64_t mine = counts.taken_of[i].load();
      state.counters["taken_" + names[i]] = static_cast<double>(mine);
      taken += mine;
      fewest = std::min(fewest, mine);
    }
    state.SetIterationTime(static_cast<double>(kWatched.count()));
    state.counters["fewest_of_even_share"] =
        taken == 0 ? 0 : static_cast<double>(fewest) * static_cast<double>(members) / static_cast<double>(taken);
    state.counters["posts"] = static_cast<double>(counts.asked.load());
  }
}

// A place answering 429 "Retry-After: 1" to every copy of member x's conversation with C (5 copies, queued first)
// and taking x's conversation with D (3 copies) and, with `range(0)` 1, another member's 20 copies: from queueing
// until the place took x's third copy for D (60 s at most).
void BM_OneConversationAnswered429BesideTheMembersOthers(benchmark::State& state) {
  const bool with_another = state.range(0) == 1;
  constexpr auto kGiveUp = std::chrono::seconds(60);
  for (auto _ : state) {
    AnsweringPlaces place(
        1,
        [](const PeerRequest& request) {
          return request.body.find(R"("from":"x","to":1,)") != std::string::npos ? kBusyForASecond : kTook;
        },
        [](const PeerRequest& request) -> std::size_t {
          return request.body.find(R"("from":"x","to":2,)") != std::string::npos ? 1 : 0;
        });
    const std::string& address = place.addresses().front();
    const PlaceCounts& counts = place.counts(0);
    Outbox outbox("harbek-outbox-429-one-conversation-bench");
    const auto queued = std::chrono::steady_clock::now();
    outbox.queue_conversation(address, 1, "bench-net-x", "x", 5, 1);
    outbox.queue_conversation(address, 1, "bench-net-x", "x", 3, 2);
    if (with_another) {
      outbox.queue_conversation(address, 2, "bench-net-y", "y", 20);
    }
    outbox.wake();
    const std::uint64_t taken = time_until_taken(state, counts, 3, queued, kGiveUp);
    state.counters["taken_of_3"] = static_cast<double>(taken);
    state.counters["posts_for_c"] = static_cast<double>(counts.asked_of[0].load() - counts.taken_of[0].load());
  }
}

// A place answering 429 "Retry-After: 1" to every copy of nine members, each of a network of its own with
// `range(0)` copies in `range(2)` conversations, and taking a tenth's conversation of 3, queued last, each post
// answered after `range(1)` ms: from queueing until the place took each of the tenth's three (60 s at most).
void BM_TenthNetworkBesideNineAnswered429(benchmark::State& state) {
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const auto copies = static_cast<std::uint32_t>(state.range(0));
  const std::chrono::milliseconds post(state.range(1));
  const auto conversations = static_cast<std::uint32_t>(state.range(2));
  for (auto _ : state) {
    AnsweringPlaces place(1, answered_after(post, [](const PeerRequest& request) {
                            return request.body.find(R"("from":"tenth")") != std::string::npos ? kTook
                                                                                               : kBusyForASecond;
                          }),
                          by_sender({"other", "tenth"}));
    const std::string& address = place.addresses().front();
    const PlaceCounts& counts = place.counts(0);
    Outbox outbox("harbek-outbox-429-nine-of-ten-bench");
    const auto queued = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 9; ++i) {
      for (std::uint32_t c = 0; c < conversations; ++c) {
        outbox.queue_conversation(address, 1 + i, "bench-net-" + std::to_string(i), "n" + std::to_string(i),
                                  copies / conversations, static_cast<std::uint8_t>(c));
      }
    }
    outbox.queue_conversation(address, 10, "bench-net-tenth", "tenth", 3);
    outbox.wake();
    std::uint64_t seen = 0;
    while (seen < 3 && std::chrono::steady_clock::now() - queued < kGiveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const std::uint64_t taken = counts.taken_of[1].load(); seen < taken && seen < 3;) {
        state.counters["copy_" + std::to_string(++seen) + "_taken_s"] =
            since(queued, counts.last_taken_ns_of[1].load()).count();
      }
    }
    const Seconds delay = seen < 3 ? Seconds(kGiveUp) : since(queued, counts.last_taken_ns_of[1].load());
    state.SetIterationTime(delay.count());
    state.counters["delay_s"] = delay.count();
    state.counters["taken_of_3"] = static_cast<double>(seen);
    state.counters["posts_of_the_nine"] = static_cast<double>(counts.asked.load() - counts.asked_of[1].load());
  }
}

// A place answering 429 "Retry-After: 1" for ever to every copy of sender x, in two conversations of 5 (queued
// first), and taking everyone else's: member y's conversation of 100 (as many as a member may hold) queued with
// them, and a conversation of one that member z queues every 2 s; each post answered after `range(1)` ms: x's
// posts in the `range(0)` seconds after, and the longest any of z's copies waited.
void BM_SenderRefusedInTwoConversationsBesideOthersTaken(benchmark::State& state) {
  const auto watched = std::chrono::seconds(state.range(0));
  const std::chrono::milliseconds post(state.range(1));
  constexpr auto kEvery = std::chrono::seconds(2);
  for (auto _ : state) {
    AnsweringPlaces place(1, answered_after(post, [](const PeerRequest& request) {
                            return request.body.find(R"("from":"x")") != std::string::npos ? kBusyForASecond : kTook;
                          }),
                          by_sender({"y", "x", "z"}));
    const std::string& address = place.addresses().front();
    const PlaceCounts& counts = place.counts(0);
    Outbox outbox("harbek-outbox-429-two-conversations-bench");
    outbox.queue_conversation(address, 1, "bench-net-x", "x", 5, 1);
    outbox.queue_conversation(address, 1, "bench-net-x", "x", 5, 2);
    outbox.queue_conversation(address, 2, "bench-net-y", "y", 100);
    const auto began = std::chrono::steady_clock::now();
    outbox.wake();
    std::vector<std::chrono::steady_clock::time_point> z_queued;
    Seconds longest{0};
    std::uint64_t z_taken = 0;
    for (auto now = began; now - began < watched; now = std::chrono::steady_clock::now()) {
      if (now - began >= kEvery * z_queued.size()) {
        const auto n = static_cast<std::uint32_t>(z_queued.size());
        outbox.queue_conversation(address, 3, "bench-net-z", "z", 1, static_cast<std::uint8_t>(1 + n % 250), n);
        z_queued.push_back(now);
        outbox.wake();
      }
      for (const std::uint64_t taken = counts.taken_of[2].load(); z_taken < taken; ++z_taken) {
        longest = std::max(longest, Seconds(now - z_queued[z_taken]));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto end = std::chrono::steady_clock::now();
    for (std::uint64_t k = z_taken; k < z_queued.size(); ++k) {
      longest = std::max(longest, Seconds(end - z_queued[k]));
    }
    state.SetIterationTime(static_cast<double>(watched.count()));
    state.counters["posts_of_x"] = static_cast<double>(counts.asked_of[1].load());
    state.counters["z_longest_wait_s"] = longest.count();
    state.counters["y_taken_of_100"] = static_cast<double>(counts.taken_of[0].load());
    state.counters["z_taken"] = static_cast<double>(counts.taken_of[2].load());
    state.counters["z_queued"] = static_cast<double>(z_queued.size());
  }
}

// A place answering 429 "Retry-After: 1" to member x's one copy for `range(0)` minutes, and then taking it, while
// another member queues a copy a second, which it takes: x's copy's posts, its store writes (failed attempts,
// each written) and the pause lines the server logged, in each hour of the refusal, and how long after the
// place began to take it the copy went (20 minutes at most).
void BM_OneCopyAnswered429ForEverBesideCopiesThePlaceTakes(benchmark::State& state) {
  const auto refused_for = std::chrono::minutes(state.range(0));
  constexpr auto kGiveUp = std::chrono::minutes(20);
  constexpr std::string_view kPause = "a server asked to be left alone: nothing goes to it until its wait is over";
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const auto takes_from = began + refused_for;
    AnsweringPlaces place(
        1,
        [takes_from](const PeerRequest& request) {
          const bool held = request.body.find(R"("from":"x")") != std::string::npos;
          return held && std::chrono::steady_clock::now() < takes_from ? kBusyForASecond : kTook;
        },
        by_sender({"y", "x"}));
    const std::string& address = place.addresses().front();
    const PlaceCounts& counts = place.counts(0);
    log::Capture capture;
    Outbox outbox("harbek-outbox-429-one-copy-bench");
    const std::int64_t held = outbox.queue_conversation(address, 1, "bench-net-x", "x", 1);
    outbox.wake();
    std::uint32_t others = 0;
    std::uint64_t hour_posts = 0;
    std::uint64_t hour_writes = 0;
    std::uint64_t hour_lines = 0;
    int hour = 0;
    auto next_hour = began + std::chrono::hours(1);
    while (outbox.pending(held) && std::chrono::steady_clock::now() - takes_from < kGiveUp) {
      outbox.queue_conversation(address, 2, "bench-net-y", "y", 1, 0, others++);
      outbox.wake();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_hour && next_hour <= takes_from) {
        ++hour;
        const std::uint64_t posts = counts.asked_of[1].load();
        const std::uint64_t writes = outbox.attempts_of(held);
        const std::uint64_t lines = capture.count(kPause);
        state.counters["posts_hour_" + std::to_string(hour)] = static_cast<double>(posts - hour_posts);
        state.counters["writes_hour_" + std::to_string(hour)] = static_cast<double>(writes - hour_writes);
        state.counters["pause_lines_hour_" + std::to_string(hour)] = static_cast<double>(lines - hour_lines);
        hour_posts = posts;
        hour_writes = writes;
        hour_lines = lines;
        next_hour += std::chrono::hours(1);
      }
    }
    const bool taken = counts.taken_of[1].load() > 0;
    const Seconds after = taken ? since(takes_from, counts.last_taken_ns_of[1].load()) : Seconds(kGiveUp);
    state.SetIterationTime(after.count());
    state.counters["taken_after_s"] = after.count();
    state.counters["posts"] = static_cast<double>(counts.asked_of[1].load());
    state.counters["others_taken"] = static_cast<double>(counts.taken_of[0].load());
  }
}

// What an origin answers for a blob it gives: any bytes, with the size and digest it declares for them.
std::string blob_answer() {
  const std::string body(100, 'b');
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nX-Harbek-Size: " + std::to_string(body.size()) +
         "\r\nX-Harbek-Sha256: " + core::crypto::to_hex(core::crypto::sha256({bytes_of(body)})) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Blob `n` of user `user`, and its hex as a fetch names it.
Id user_blob(std::uint8_t user, std::uint8_t n) { return Id{0x66, user, n}; }

// An origin that gives one blob a second to the fetching server and answers 429 "Retry-After: 1" to any fetch
// sooner; two users with 16 blobs each from it: the blobs fetched for each in the 12 s from the origin's first
// fetch (the worker's first wake after the server starts may come a tick late).
void BM_FetchOriginGivingOneBlobASecond(benchmark::State& state) {
  constexpr auto kWatched = std::chrono::seconds(12);
  const std::string given = blob_answer();
  for (auto _ : state) {
    std::optional<std::chrono::steady_clock::time_point> last_given;
    AnsweringPlaces origin(
        1,
        [&](const PeerRequest&) {
          const auto now = std::chrono::steady_clock::now();
          if (last_given && now - *last_given < std::chrono::seconds(1)) {
            return kBusyForASecond;
          }
          last_given = now;
          return given;
        },
        [second = R"("id":")" + core::crypto::to_hex(user_blob(2, 0)).substr(0, 4)](const PeerRequest& request) {
          return request.body.find(second) != std::string::npos ? std::size_t{2} : std::size_t{1};
        });
    Outbox outbox("harbek-fetch-one-a-second-bench");
    for (std::uint8_t n = 0; n < 16; ++n) {
      for (std::uint8_t user : {1, 2}) {
        outbox.fetch(user_blob(user, n), user, origin.addresses().front());
      }
    }
    const PlaceCounts& counts = origin.counts(0);
    while (counts.asked.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(kWatched);
    state.SetIterationTime(static_cast<double>(kWatched.count()));
    state.counters["fetched_user_1"] = static_cast<double>(counts.taken_of[1].load());
    state.counters["fetched_user_2"] = static_cast<double>(counts.taken_of[2].load());
    state.counters["asked"] = static_cast<double>(counts.asked.load());
  }
}

// An origin answering 429 "Retry-After: 1" for ever to one user's first blob, and giving its two later ones: from
// the origin's first fetch until both were fetched (60 s at most).
void BM_FetchOriginRefusingOneBlobForEver(benchmark::State& state) {
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const std::string given = blob_answer();
  const std::string refused = R"("id":")" + core::crypto::to_hex(user_blob(1, 0)) + "\"";
  for (auto _ : state) {
    AnsweringPlaces origin(
        1,
        [&](const PeerRequest& request) {
          return request.body.find(refused) != std::string::npos ? kBusyForASecond : given;
        },
        [&](const PeerRequest& request) {
          return request.body.find(refused) != std::string::npos ? std::size_t{0} : std::size_t{1};
        });
    const PlaceCounts& counts = origin.counts(0);
    Outbox outbox("harbek-fetch-one-refused-bench");
    for (std::uint8_t n = 0; n < 3; ++n) {
      outbox.fetch(user_blob(1, n), 1, origin.addresses().front());
    }
    while (counts.asked.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto first = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(counts.first_asked_ns.load()));
    const std::uint64_t fetched = time_until_taken(state, counts, 2, first, kGiveUp);
    state.counters["fetched_of_2"] = static_cast<double>(fetched);
    state.counters["asked_refused"] = static_cast<double>(counts.asked_of[0].load());
  }
}

// ---- a place's 429s over time, on a clock the benchmark steps: the sending server's state runs on it, its outbox
// or fetch worker is driven pass after pass, the clock moved on to when the next is due, and places of ours in this
// process read the same clock. Ten minutes of a peer's limiter take a second or two.

// Runs `task` to its end on an io_context of its own, on this thread.
template <class T>
T run_here(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) {
      std::abort();
    }
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

constexpr std::string_view kPauseLine = "a server asked to be left alone: nothing goes to it until its wait is over";

// A sending server's state on a stepped clock, with its store in memory and its files in a folder of its own.
class SteppedSender {
 public:
  explicit SteppedSender(std::string_view name)
      : dir_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    server::Config config = loopback_peers_config();
    config.data_dir = dir_.string();
    config.attachments.max_bytes = 1000;
    auto store = server::Store::in_memory(5000);
    if (!store) {
      std::abort();
    }
    state_ = server::ServerState::create(std::move(config), server::ServerIdentity::generate(), std::nullopt, *store,
                                         clock_)
                 .first;
    started_ = clock_.now();
  }
  ~SteppedSender() {
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  SteppedSender(const SteppedSender&) = delete;
  SteppedSender& operator=(const SteppedSender&) = delete;

  // Seconds of the stepped clock since the start; any thread may read it.
  double seconds() const { return std::chrono::duration<double>(clock_.now() - started_).count(); }
  server::ServerState& state() { return *state_; }
  const std::shared_ptr<server::ServerState>& shared() { return state_; }

  // A copy for `place`, of the conversation of `sender` (of `network`) with recipient `to`, whose body names
  // `from`, `to` and the copy's number.
  void queue(const std::string& place, std::uint32_t sender, const std::string& network, const std::string& from,
             std::uint8_t to, std::uint32_t copy) {
    on([&](server::Store& store) {
      const Key thread{0x6b, static_cast<std::uint8_t>(sender), to};
      const Id msg_id{0x6b, static_cast<std::uint8_t>(sender), to, static_cast<std::uint8_t>(copy),
                      static_cast<std::uint8_t>(copy >> 8)};
      const std::string body = R"({"from":")" + from + R"(","to":)" + std::to_string(to) + R"(,"copy":)" +
                               std::to_string(copy) + "}";
      auto queued = store.outbox().enqueue_outbox(thread, msg_id, place, server::net::place_key(place), sender,
                                                  network, bytes_of(body), server::now_ms());
      return queued && queued->row;
    });
  }
  // A fetch of blob `blob` from `origin` for `user`.
  void fetch(const Id& blob, std::uint32_t user, const std::string& origin) {
    on([&](server::Store& store) {
      return store.peers()
                 .attachment_fetch_enqueue(blob, Key{0x66}, Id{0x66}, 1, user, origin, server::net::place_key(origin),
                                           "here.example:1", Key{}, server::now_ms())
                 .value_or(server::FetchQueued::known) == server::FetchQueued::queued;
    });
  }

  // Drives `pass` from now until `until` seconds: `arrive` queues what comes at the time it is given and answers
  // when the next comes; after each pass the clock moves to the soonest of that, the pass's next due and `until`.
  void drive(double until, const std::function<std::optional<double>(double)>& arrive,
             const std::function<std::optional<std::uint64_t>()>& pass) {
    for (double t = seconds(); t < until; t = seconds()) {
      const std::optional<double> next_arrival = arrive(t);
      double step = until - t;
      const auto due_in = pass();
      // A pass runs at one time of the stepped clock: the pauses it logged began then.
      const auto records = capture_.records();
      for (; logged_ < records.size(); ++logged_) {
        if (records[logged_].message == kPauseLine) {
          pauses_.emplace_back(t, t + std::stod(records[logged_].field("wait_ms").value_or("0")) / 1000);
        }
      }
      if (due_in) {
        step = std::min(step, static_cast<double>(*due_in) / 1000);
      }
      if (next_arrival) {
        step = std::min(step, std::max(0.0, *next_arrival - seconds()));
      }
      clock_.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(step, 0.001) * 1e9)));
    }
  }
  // The share of the time from 0 to `until` seconds in which the place (one) was paused.
  double paused_share(double until) const {
    double paused = 0;
    double reached = 0;
    for (const auto& [from, to] : pauses_) {
      const double start = std::max(from, reached);
      const double end = std::min(to, until);
      paused += end > start ? end - start : 0;
      reached = std::max(reached, to);
    }
    return paused / until;
  }
  // One pass of the outbox worker; in how many milliseconds the next is due.
  std::optional<std::uint64_t> outbox_pass(server::workers::OutboxWorker& worker, const server::net::HttpsClient& client) {
    std::optional<std::uint64_t> soonest;
    auto ask = [&](std::uint64_t in_ms) { soonest = std::min(soonest.value_or(in_ms), in_ms); };
    const auto report = run_here(worker.pass(client, ask));
    if (report.more_due) {
      return 0;
    }
    if (report.next_due_ms) {
      const std::uint64_t now = server::now_ms();
      ask(*report.next_due_ms > now ? *report.next_due_ms - now : 0);
    }
    return soonest;
  }
  std::optional<std::uint64_t> fetch_pass(server::attach_fetch::FetchWorker& worker,
                                          const server::net::HttpsClient& client) {
    std::optional<std::uint64_t> soonest;
    auto ask = [&](std::uint64_t in_ms) { soonest = std::min(soonest.value_or(in_ms), in_ms); };
    const auto report = run_here(worker.pass(client, ask));
    if (report.more_due) {
      return 0;
    }
    if (report.next_due_in_ms) {
      ask(*report.next_due_in_ms);
    }
    // The worker's own tick.
    return std::min<std::uint64_t>(soonest.value_or(5000), 5000);
  }

 private:
  void on(std::function<bool(server::Store&)> call) {
    if (!run_here(state_->db().run(std::move(call)))) {
      std::abort();
    }
  }

  std::filesystem::path dir_;
  SteppedClock clock_;
  server::MonoTime started_;
  std::shared_ptr<server::ServerState> state_;
  log::Capture capture_;
  std::size_t logged_ = 0;
  // [from, to) seconds of each pause of a place.
  std::vector<std::pair<double, double>> pauses_;
};

server::net::HttpsClient stepped_relay_client() {
  auto client = server::net::DestinationRule::for_peers({"127.0.0.0/8"}).and_then(
      [](auto peers) { return server::workers::relay_client(std::move(peers)); });
  if (!client) {
    std::abort();
  }
  return std::move(*client);
}

// What a place of ours in this process saw: each post, on the stepped clock, with its body and whether it took it.
struct SteppedPosts {
  struct Seen {
    double at;
    std::string body;
    bool taken;

    bool names(std::string_view text) const { return body.find(text) != std::string::npos; }
  };
  mutable std::mutex mutex;
  std::vector<Seen> seen;

  void note(double at, std::string body, bool taken) {
    std::lock_guard lock(mutex);
    seen.push_back({at, std::move(body), taken});
  }
  // The posts whose body names `text` (all when empty).
  std::vector<Seen> of(std::string_view text = {}) const {
    std::lock_guard lock(mutex);
    std::vector<Seen> out;
    for (const Seen& p : seen) {
      if (p.names(text)) {
        out.push_back(p);
      }
    }
    return out;
  }
  // When the last post naming `text` was taken, and how many were.
  std::pair<double, std::size_t> taken_of(std::string_view text = {}) const {
    double last = 0;
    std::size_t n = 0;
    for (const Seen& p : of(text)) {
      if (p.taken) {
        last = p.at;
        ++n;
      }
    }
    return {last, n};
  }
};

// A place of ours answering as `rule` says from the stepped clock's seconds.
std::unique_ptr<AnsweringPeer> stepped_place(SteppedSender& sender, SteppedPosts& posts,
                                             std::function<std::string(const PeerRequest&, double)> rule) {
  return std::make_unique<AnsweringPeer>(
      [&sender, &posts, rule = std::move(rule)](const PeerRequest& request) {
        const double at = sender.seconds();
        std::string answer = rule(request, at);
        posts.note(at, request.body, answer.starts_with("HTTP/1.1 200"));
        return answer;
      },
      tls_config());
}

std::string busy_saying(std::string_view retry_after) {
  return http_answer("429 Too Many Requests",
                     retry_after.empty() ? std::string() : "Retry-After: " + std::string(retry_after) + "\r\n");
}

// Each waiting copy's wait, from when it was queued to when the place took it (or `until`).
std::vector<double> waits_of(const std::vector<SteppedPosts::Seen>& posts, const std::vector<double>& queued_at,
                             double until) {
  std::vector<double> waits;
  std::size_t taken = 0;
  for (const auto& p : posts) {
    if (p.taken && taken < queued_at.size()) {
      waits.push_back(p.at - queued_at[taken++]);
    }
  }
  for (; taken < queued_at.size(); ++taken) {
    waits.push_back(until - queued_at[taken]);
  }
  return waits;
}

// What arrives for `SteppedSender::drive`: the nth lot, queued by `queue(n)`, at n × `period` seconds, each time
// noted in `queued_at`.
std::function<std::optional<double>(double)> queuing_every(double period, std::vector<double>& queued_at,
                                                           std::function<void(std::uint32_t)> queue) {
  return [period, &queued_at, queue = std::move(queue)](double t) {
    while (period * static_cast<double>(queued_at.size()) <= t + 1e-9) {
      const auto n = static_cast<std::uint32_t>(queued_at.size());
      queue(n);
      queued_at.push_back(period * n);
    }
    return std::optional<double>(period * static_cast<double>(queued_at.size()));
  };
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A place answering 429 "Retry-After: `range(0)`" for ever to sender x's one copy (queued first) and taking every
// other post, while member y, of another network, queues a copy every 10 s, for `range(1)` seconds: y's copies'
// waits (median and longest) and the share of the time the place was paused.
void BM_SteppedOneSenderRefusedWithALongWait(benchmark::State& state) {
  const std::string busy = busy_saying(std::to_string(state.range(0)));
  const auto watched = static_cast<double>(state.range(1));
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-one-sender-bench");
    SteppedPosts posts;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest& request, double) {
      return request.body.find(R"("from":"x")") != std::string::npos ? busy : kTook;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    sender.queue(place->address(), 1, "bench-net-x", "x", 0, 0);
    std::vector<double> queued_at;
    sender.drive(
        watched,
        queuing_every(10, queued_at,
                      [&](std::uint32_t n) { sender.queue(place->address(), 2, "bench-net-y", "y", 0, n); }),
        [&] { return sender.outbox_pass(worker, client); });
    const std::vector<double> waits = waits_of(posts.of(R"("from":"y")"), queued_at, watched);
    const double longest = *std::max_element(waits.begin(), waits.end());
    state.SetIterationTime(longest);
    state.counters["y_median_wait_s"] = median(waits);
    state.counters["y_longest_wait_s"] = longest;
    state.counters["paused_pct"] = 100 * sender.paused_share(watched);
    state.counters["posts_of_x"] = static_cast<double>(posts.of(R"("from":"x")").size());
  }
}

// A place answering 429 "Retry-After: 1" for ever to every copy of sender x, in two conversations of 5 (queued
// first), and taking everyone else's: member y's conversation of 100 (as many as a member may hold) queued with
// them, and a conversation of one that member z queues every 2 s, for `range(0)` seconds: x's posts, and z's
// copies' waits (median and longest).
void BM_SteppedSenderRefusedInTwoConversations(benchmark::State& state) {
  const auto watched = static_cast<double>(state.range(0));
  const std::string busy = busy_saying("1");
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-two-conversations-bench");
    SteppedPosts posts;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest& request, double) {
      return request.body.find(R"("from":"x")") != std::string::npos ? busy : kTook;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    for (std::uint8_t to : {1, 2}) {
      for (std::uint32_t i = 0; i < 5; ++i) {
        sender.queue(place->address(), 1, "bench-net-x", "x", to, i);
      }
    }
    for (std::uint32_t i = 0; i < 100; ++i) {
      sender.queue(place->address(), 2, "bench-net-y", "y", 0, i);
    }
    std::vector<double> queued_at;
    sender.drive(
        watched,
        queuing_every(2, queued_at,
                      [&](std::uint32_t n) {
                        const auto to = static_cast<std::uint8_t>(1 + n % 250);
                        sender.queue(place->address(), 3, "bench-net-z", "z", to, n);
                      }),
        [&] { return sender.outbox_pass(worker, client); });
    const std::vector<double> waits = waits_of(posts.of(R"("from":"z")"), queued_at, watched);
    const double longest = *std::max_element(waits.begin(), waits.end());
    const auto of_x = posts.of(R"("from":"x")");
    state.SetIterationTime(watched);
    state.counters["posts_of_x"] = static_cast<double>(of_x.size());
    state.counters["posts_of_x_in_300_s"] =
        static_cast<double>(std::count_if(of_x.begin(), of_x.end(), [](const auto& p) { return p.at < 300; }));
    state.counters["z_median_wait_s"] = median(waits);
    state.counters["z_longest_wait_s"] = longest;
    state.counters["y_taken"] = static_cast<double>(posts.taken_of(R"("from":"y")").second);
  }
}

// A place answering 429 "Retry-After: 1" for ever to every copy of nine members, each of a network of its own
// with 20 copies in `range(0)` conversations, and taking a tenth's conversation of 3, all queued at the start, for
// 60 s: when the place took each of the tenth's three.
void BM_SteppedTenthNetworkBesideNineRefused(benchmark::State& state) {
  constexpr double kWatched = 60;
  const auto conversations = static_cast<std::uint32_t>(state.range(0));
  const std::string busy = busy_saying("1");
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-nine-of-ten-bench");
    SteppedPosts posts;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest& request, double) {
      return request.body.find(R"("from":"tenth")") != std::string::npos ? kTook : busy;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    for (std::uint32_t m = 0; m < 9; ++m) {
      for (std::uint32_t c = 0; c < conversations; ++c) {
        for (std::uint32_t i = 0; i < 20 / conversations; ++i) {
          sender.queue(place->address(), 1 + m, "bench-net-" + std::to_string(m), "n" + std::to_string(m),
                       static_cast<std::uint8_t>(c), i);
        }
      }
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      sender.queue(place->address(), 10, "bench-net-tenth", "tenth", 0, i);
    }
    sender.drive(kWatched, [](double) { return std::nullopt; }, [&] { return sender.outbox_pass(worker, client); });
    std::size_t taken = 0;
    double last = kWatched;
    for (const auto& p : posts.of(R"("from":"tenth")")) {
      if (p.taken) {
        last = p.at;
        state.counters["copy_" + std::to_string(++taken) + "_taken_s"] = p.at;
      }
    }
    last = taken == 3 ? last : kWatched;
    state.SetIterationTime(last);
    state.counters["taken_of_3"] = static_cast<double>(taken);
    state.counters["posts"] = static_cast<double>(posts.of().size());
  }
}

// A place answering every post 429 "Retry-After: 1" for `range(0)` seconds and then taking every post; three
// members of networks of their own with 10 copies each, queued at the start: the posts a second it drew meanwhile,
// and from the end until it took the last copy.
void BM_SteppedPlaceRefusingEverythingForAWhile(benchmark::State& state) {
  const auto refusing_for = static_cast<double>(state.range(0));
  const std::string busy = busy_saying("1");
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-refusing-bench");
    SteppedPosts posts;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest&, double at) {
      return at < refusing_for ? busy : kTook;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    for (std::uint32_t m = 0; m < 3; ++m) {
      for (std::uint32_t i = 0; i < 10; ++i) {
        sender.queue(place->address(), 1 + m, "bench-net-" + std::to_string(m), "m" + std::to_string(m), 0, i);
      }
    }
    const double watched = refusing_for + 120;
    sender.drive(watched, [](double) { return std::nullopt; }, [&] { return sender.outbox_pass(worker, client); });
    const auto all = posts.of();
    const auto during = std::count_if(all.begin(), all.end(), [&](const auto& p) { return p.at < refusing_for; });
    const auto [last, taken] = posts.taken_of();
    const double after = taken == 30 ? last - refusing_for : watched - refusing_for;
    state.SetIterationTime(after);
    state.counters["all_30_taken_after_s"] = after;
    state.counters["taken"] = static_cast<double>(taken);
    state.counters["posts_during"] = static_cast<double>(during);
    state.counters["posts_per_s_during"] = static_cast<double>(during) / refusing_for;
  }
}

// A place that takes one post a second and answers 429 with no Retry-After to any sooner, as a plain rate limiter
// in front of a web server does, for 60 s, and then takes every post; three members of networks of their own with
// 10 copies each, queued at the start: the copies it took in the 60 s, and from then until it took the last.
void BM_SteppedPlaceTakingOneASecondNamingNoWait(benchmark::State& state) {
  const std::string busy = busy_saying("");
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-no-wait-pace-bench");
    SteppedPosts posts;
    std::optional<double> last_taken;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest&, double at) {
      if (at < 60 && last_taken && at - *last_taken < 1) {
        return busy;
      }
      last_taken = at;
      return kTook;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    for (std::uint32_t m = 0; m < 3; ++m) {
      for (std::uint32_t i = 0; i < 10; ++i) {
        sender.queue(place->address(), 1 + m, "bench-net-" + std::to_string(m), "m" + std::to_string(m), 0, i);
      }
    }
    sender.drive(180, [](double) { return std::nullopt; }, [&] { return sender.outbox_pass(worker, client); });
    const auto all = posts.of();
    const auto in_time = std::count_if(all.begin(), all.end(), [](const auto& p) { return p.taken && p.at < 60; });
    const auto [last, taken] = posts.taken_of();
    const double rest = taken == 30 ? std::max(0.0, last - 60) : 120;
    state.SetIterationTime(rest);
    state.counters["taken_in_60_s"] = static_cast<double>(in_time);
    state.counters["rest_after_s"] = rest;
    state.counters["posts_in_60_s"] =
        static_cast<double>(std::count_if(all.begin(), all.end(), [](const auto& p) { return p.at < 60; }));
  }
}

// Three places answering every post 429 with no usable Retry-After (none, "-1", "soon"), one copy each, for 20
// minutes: the posts each drew in the first minute, and the most any drew in a minute after the first ten.
void BM_SteppedPlacesNamingNoUsableWait(benchmark::State& state) {
  constexpr double kWatched = 20 * 60;
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-no-wait-bench");
    const std::vector<std::string> forms = {"", "-1", "soon"};
    std::vector<SteppedPosts> posts(forms.size());
    std::vector<std::unique_ptr<AnsweringPeer>> places;
    for (std::size_t k = 0; k < forms.size(); ++k) {
      places.push_back(stepped_place(sender, posts[k], [busy = busy_saying(forms[k])](const PeerRequest&, double) {
        return busy;
      }));
      sender.queue(places.back()->address(), static_cast<std::uint32_t>(1 + k), "bench-net", "m", 0, 0);
    }
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    sender.drive(kWatched, [](double) { return std::nullopt; }, [&] { return sender.outbox_pass(worker, client); });
    for (std::size_t k = 0; k < forms.size(); ++k) {
      const auto all = posts[k].of();
      const std::string name = forms[k].empty() ? "none" : forms[k] == "-1" ? "minus_1" : forms[k];
      state.counters["first_minute_" + name] =
          static_cast<double>(std::count_if(all.begin(), all.end(), [](const auto& p) { return p.at < 60; }));
      std::size_t most = 0;
      for (const auto& p : all) {
        if (p.at >= 600) {
          most = std::max<std::size_t>(most, static_cast<std::size_t>(std::count_if(
                                                 all.begin(), all.end(),
                                                 [&](const auto& q) { return q.at >= p.at && q.at < p.at + 60; })));
        }
      }
      state.counters["most_a_minute_after_10_min_" + name] = static_cast<double>(most);
      state.counters["posts_" + name] = static_cast<double>(all.size());
    }
    state.SetIterationTime(kWatched);
  }
}

// A place answering 429 "Retry-After: 1" for ever to the copies for recipient C of three senders (one each, queued
// at the start) and taking their copies for D, which each queues every 10 s, for 600 s: the posts of each copy for
// C, and the longest any copy for D waited.
void BM_SteppedOneRecipientsCopiesRefused(benchmark::State& state) {
  constexpr double kWatched = 600;
  const std::string busy = busy_saying("1");
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-recipient-bench");
    SteppedPosts posts;
    const auto place = stepped_place(sender, posts, [&](const PeerRequest& request, double) {
      return request.body.find(R"("to":1,)") != std::string::npos ? busy : kTook;
    });
    server::workers::OutboxWorker worker(sender.state());
    const auto client = stepped_relay_client();
    for (std::uint32_t m = 0; m < 3; ++m) {
      sender.queue(place->address(), 1 + m, "bench-net-" + std::to_string(m), "s" + std::to_string(m), 1, 0);
    }
    std::vector<double> queued_at;
    sender.drive(
        kWatched,
        queuing_every(10, queued_at,
                      [&](std::uint32_t n) {
                        for (std::uint32_t m = 0; m < 3; ++m) {
                          sender.queue(place->address(), 1 + m, "bench-net-" + std::to_string(m),
                                       "s" + std::to_string(m), 2, n);
                        }
                      }),
        [&] { return sender.outbox_pass(worker, client); });
    double longest = 0;
    double most_posts = 0;
    for (std::uint32_t m = 0; m < 3; ++m) {
      const std::string from = R"("from":"s)" + std::to_string(m) + R"(")";
      const auto waits = waits_of(posts.of(from + R"(,"to":2,)"), queued_at, kWatched);
      longest = std::max(longest, *std::max_element(waits.begin(), waits.end()));
      const auto held = static_cast<double>(posts.of(from + R"(,"to":1,)").size());
      most_posts = std::max(most_posts, held);
      state.counters["posts_of_held_" + std::to_string(m)] = held;
    }
    state.SetIterationTime(longest);
    state.counters["most_posts_of_a_held_copy"] = most_posts;
    state.counters["longest_wait_for_d_s"] = longest;
  }
}

// Two users with five blobs each at an origin that answers every fetch 429 "Retry-After: 1" for 120 s and then
// gives every blob (`range(0)` 0), or that gives one blob a second and answers 429 with no Retry-After to any
// sooner (1): from the end of the refusal (from the start) until the last blob was fetched, and the fetches asked.
void BM_SteppedFetchOriginRefusingOrNamingNoWait(benchmark::State& state) {
  const bool refusing = state.range(0) == 0;
  const std::string given = blob_answer();
  const std::string busy = busy_saying(refusing ? "1" : "");
  const double from = refusing ? 120 : 0;
  for (auto _ : state) {
    SteppedSender sender("harbek-stepped-fetch-bench");
    SteppedPosts posts;
    std::optional<double> last_given;
    const auto origin = stepped_place(sender, posts, [&](const PeerRequest&, double at) {
      if (refusing ? at < 120 : (last_given && at - *last_given < 1)) {
        return busy;
      }
      last_given = at;
      return given;
    });
    for (std::uint8_t n = 0; n < 5; ++n) {
      for (std::uint8_t user : {1, 2}) {
        sender.fetch(user_blob(user, n), user, origin->address());
      }
    }
    server::attach_fetch::FetchWorker worker(sender.shared());
    auto client = server::attach_fetch::make_client(sender.state().config());
    if (!client) {
      std::abort();
    }
    sender.drive(from + 120, [](double) { return std::nullopt; }, [&] { return sender.fetch_pass(worker, *client); });
    const auto [last, taken] = posts.taken_of();
    const double after = taken == 10 ? last - from : 120;
    state.SetIterationTime(after);
    state.counters["all_10_after_s"] = after;
    state.counters["fetched"] = static_cast<double>(taken);
    state.counters["asked"] = static_cast<double>(posts.of().size());
  }
}

BENCHMARK(BM_TenConversationsThroughTwoMinutesOf503s)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ThousandCopiesForEightPlacesAnswering429)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OneCopyForAPlaceAnswering429WithNoUsableWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AnotherMembersCopiesBesideOneMemberAnswered429)
    ->ArgNames({"retry_after"})
    ->Arg(1)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_PlaceLimitingItsWholePlace)
    ->ArgNames({"members", "in_turn"})
    ->Args({2, 0})
    ->Args({3, 0})
    ->Args({4, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OneConversationAnswered429BesideTheMembersOthers)
    ->ArgNames({"another_member"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_TenthNetworkBesideNineAnswered429)
    ->ArgNames({"copies_each", "post_ms", "conversations"})
    ->Args({10, 0, 1})
    ->Args({20, 0, 1})
    ->Args({20, 30, 1})
    ->Args({20, 0, 4})
    ->Args({20, 30, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SenderRefusedInTwoConversationsBesideOthersTaken)
    ->ArgNames({"watched_s", "post_ms"})
    ->Args({300, 0})
    ->Args({300, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_OneCopyAnswered429ForEverBesideCopiesThePlaceTakes)
    ->ArgNames({"minutes"})
    ->Arg(120)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FetchOriginGivingOneBlobASecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FetchOriginRefusingOneBlobForEver)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedOneSenderRefusedWithALongWait)
    ->ArgNames({"retry_after", "watched_s"})
    ->Args({60, 600})
    ->Args({20, 300})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedSenderRefusedInTwoConversations)
    ->ArgNames({"watched_s"})
    ->Arg(300)
    ->Arg(3600)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedTenthNetworkBesideNineRefused)
    ->ArgNames({"conversations"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedPlaceRefusingEverythingForAWhile)
    ->ArgNames({"refusing_s"})
    ->Arg(120)
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedPlaceTakingOneASecondNamingNoWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedPlacesNamingNoUsableWait)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedOneRecipientsCopiesRefused)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SteppedFetchOriginRefusingOrNamingNoWait)
    ->ArgNames({"names_no_wait"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_CpuPerAttempt)
    ->ArgNames({"answers_500", "pending"})
    ->Args({0, 100})
    ->Args({0, 1000})
    ->Args({1, 100})
    ->Args({1, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harbek::bench

