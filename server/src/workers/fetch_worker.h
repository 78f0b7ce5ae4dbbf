#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "net/https_client.h"
#include "state/watch_flag.h"
#include "store/peers.h"
#include "workers/peer_lanes.h"

namespace harbek::server {
class ServerState;
struct Config;
}  // namespace harbek::server

// Brings in the blobs of direct messages relayed from other servers: each queued fetch is a signed POST to
// the origin's /api/attach/fetch, its body streamed to a partial file while it is hashed, checked against
// the size and digest the origin declared, moved into place and recorded, and the recipient told.
namespace harbek::server::attach_fetch {

// The blob is in place under its own name.
struct Fetched {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  // False when a file with exactly these bytes was there already: nothing of this fetch is on disk.
  bool placed = true;
  bool operator==(const Fetched&) const = default;
};

// Asking again would not help.
struct FetchRefused {
  std::string reason;
  bool operator==(const FetchRefused&) const = default;
};

// May pass later.
struct FetchRetry {
  std::string reason;
  bool operator==(const FetchRetry&) const = default;
};

// The origin answered 429: it asks to be left alone for a while, which says nothing of this blob.
struct FetchBusy {
  // How long it asked, when it said so in a way that can be used.
  std::optional<std::uint64_t> come_back_ms;
  bool operator==(const FetchBusy&) const = default;
};

// How one fetch ended.
struct Attempt {
  using Done = Fetched;
  using Refused = FetchRefused;
  using Retry = FetchRetry;
  using Busy = FetchBusy;
  std::variant<Done, Refused, Retry, Busy> value;
  bool operator==(const Attempt&) const = default;
};

// A due fetch is tried at most four times: the delay after the nth failure, none after the fourth.
std::optional<std::uint64_t> retry_delay_ms(std::uint32_t failures);

// How long a fetch may take, the whole exchange.
inline constexpr std::chrono::milliseconds kRequestLimit{10000};

// The worker's client: the whole exchange within `limit`, any certificate (the request is signed and
// the answer checked against its digest), bodies up to the configured blob size, and only to the addresses
// `[friends] private_peers` leaves open besides the public ones: a grant names the origin. A refused origin
// is a fetch that could not reach it.
Result<net::HttpsClient> make_client(const Config& config, std::chrono::milliseconds limit = kRequestLimit);

boost::asio::awaitable<Attempt> fetch_one(std::shared_ptr<ServerState> state, const net::HttpsClient& client,
                                          AttachmentFetchRow row);
// Records what one fetch came to, in the store and on disk, and tells the recipient of a new blob. A busy origin
// leaves the fetch queued as it was, its tries not counted.
boost::asio::awaitable<void> handle_attempt(std::shared_ptr<ServerState> state, const AttachmentFetchRow& row,
                                            Attempt attempt, std::uint64_t now_ms);
// What the fetch worker keeps from wake to wake: its lanes, with whose turn it is, and the fetches due, read
// whole from the store at each wake and again when signalled during one; each is read alone once chosen.
class FetchWorker final : public workers::LaneSource {
 public:
  explicit FetchWorker(std::shared_ptr<ServerState> state);
  FetchWorker(const FetchWorker&) = delete;
  FetchWorker& operator=(const FetchWorker&) = delete;
  ~FetchWorker() override;

  // One wake's work: at most 64 due fetches, taken in turn across the users who granted them and across
  // origins, four at once, one at a time from each origin and two at a time for each user, a free lane going to
  // the user who has waited longest. An origin whose fetch ran out of time is not asked again in this wake, and
  // blobs queued meanwhile are fetched at once. An origin that answered 429 is asked nothing, for whichever
  // blob, until the wait it asked for is over (or, when it named none usable, as long as the retry schedule
  // says), and `wake_in` is asked for a wake then; the lanes read the 429 as `PeerLanes::pass` says, so an
  // origin that limits itself as a whole serves each user in turn, and a blob it keeps refusing waits a rest of
  // its own behind the same user's other blobs. A wake that stopped at 64 with fetches still due signals
  // `fetch_wake` for the next.
  boost::asio::awaitable<workers::LanesReport> pass(const net::HttpsClient& client,
                                                    std::function<void(std::uint64_t)> wake_in = {});

  boost::asio::awaitable<bool> look() override;
  const workers::WaitingSet& waiting(std::uint64_t now_ms) override;
  boost::asio::awaitable<Result<std::optional<workers::LaneJob>>> take(std::uint64_t order) override;

 private:
  using Id = std::array<std::uint8_t, 16>;

  boost::asio::awaitable<workers::TurnEnd> fetch(AttachmentFetchRow row, std::string place);
  // Offers the fetch as the store now holds it, or forgets it.
  void track(const Id& id, const std::optional<AttachmentFetchRow>& row, const std::string& place);
  void forget(const Id& id);

  std::shared_ptr<ServerState> state_;
  workers::PeerLanes lanes_;
  workers::WaitingSet waiting_;
  // Each fetch keeps the number it was first given, so that the older stays first.
  std::map<Id, std::uint64_t> order_of_;
  std::map<std::uint64_t, Id> id_of_;
  std::uint64_t next_order_ = 1;
  // The fetches taken in this wake: what this worker did to them is newer than a read begun before.
  std::set<Id> taken_;
  // Set for the length of a wake.
  const net::HttpsClient* client_ = nullptr;
};

// One wake on a worker of its own, whose turns start afresh.
boost::asio::awaitable<void> run_passes(std::shared_ptr<ServerState> state, const net::HttpsClient& client);
// The worker: a pass every 5 seconds (the first at once) or when `fetch_wake` is signalled, until shutdown; each
// fetch within `limit`.
boost::asio::awaitable<void> run(std::shared_ptr<ServerState> state, WatchFlag::Watcher shutdown,
                                 std::chrono::milliseconds limit = kRequestLimit);

}  // namespace harbek::server::attach_fetch
