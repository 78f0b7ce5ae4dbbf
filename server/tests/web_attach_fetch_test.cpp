/*
 * Tests how a peer server's request for a relayed attachment is read, decided and answered.
 * Helpers build a JSON body and a header signed over those bytes; read_fetch_request checks the
 * pair without a store, while FetchHarness runs attach_fetch on a server state with a temporary
 * data folder. A served fetch needs a share record, a key that agrees with the one pinned for the
 * peer, a linked row and a matching file, so a test arranges as much of that as its case needs
 * before it fetches. Several refusals read alike to the peer, so captured log records tell them
 * apart.
 */
#include "web/attach_fetch.h"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "attachments/blob_store.h"
#include "crypto.h"
#include "log.h"
#include "net/memory_stream.h"
#include "state/abuse.h"
#include "state_test_support.h"
#include "store/attachments.h"
#include "store/peers.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
using core::crypto::Seed;
using core::crypto::to_hex;
using testing_support::break_table;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TempDir;

// Unix milliseconds, handed to the signer and the reader alike, so a request is as old as the test
// makes it, whatever the real clock says.
constexpr std::uint64_t kNow = 1'700'000'000'000;
const Seed kPeerSeed{1, 2, 3};
const Seed kOtherSeed{9, 9, 9};
// Two bytes are given and the language sets the other fourteen to zero, so to_hex gives b10b and
// 28 zeros.
const std::array<std::uint8_t, 16> kBlob{0xb1, 0x0b};
const std::array<std::uint8_t, 16> kMessage{0x3e, 0x55};
const std::array<std::uint8_t, 32> kThread{0x7d};
const std::array<std::uint8_t, 32> kRecipient{0xfe};
constexpr std::string_view kPeer = "peer.example:8443";

// Key order matters here: the case without a peer cuts the text from the peer key up to the thread
// key, so thread has to follow peer directly.
std::string fetch_body(std::string_view peer = kPeer) {
  return "{\"id\":\"" + to_hex(kBlob) + "\",\"msg_id\":\"" + to_hex(kMessage) + "\",\"peer\":\"" + std::string(peer) +
         "\",\"thread\":\"" + to_hex(kThread) + "\",\"to\":\"" + to_hex(kRecipient) + "\"}";
}

// The span points into the text and owns nothing, so the body has to stay alive until the call
// that reads it has returned.
std::span<const std::uint8_t> bytes(std::string_view text) { return as_bytes(text); }

// The signature covers the time as well as the body, so the same `at` and the same bytes must
// reach the reader; one added space is enough to make it fail.
std::string header_for(const Seed& seed, std::uint64_t at, std::string_view body) {
  const auto signature = core::crypto::sign_attach_fetch(seed, at, bytes(body));
  return to_hex(core::crypto::ed25519_public(seed)) + ":" + std::to_string(at) + ":" + to_hex(signature);
}

// nullopt leaves the header out, which is refused with code 3, while a header that is present but
// malformed gets code 4. The body is no part of this request and is passed beside it.
Request request_with(std::optional<std::string> header) {
  Request r{"POST", "/api/attach/fetch", "HTTP/1.1", {}};
  if (header) {
    r.headers.emplace_back("x-harbek-server", *header);
  }
  return r;
}

// "status code detail" of a refusal, "blob" for a blob, "request" for a request that passed.
std::string outcome(const FetchReply& reply) {
  // What is not a refusal is taken for a blob, so a test that cares which blob was chosen compares
  // path, size and hash itself.
  if (const auto* refused = std::get_if<FetchReply::Refused>(&reply.value)) {
    return refused->status + " " + std::to_string(refused->code) + " " + refused->detail;
  }
  return "blob";
}
std::string outcome(const std::variant<FetchRequest, FetchReply>& read) {
  if (const auto* reply = std::get_if<FetchReply>(&read)) {
    return outcome(*reply);
  }
  return "request";
}

// The field of the one record of `message`; what went wrong when there is not exactly one.
std::string field_of_once(const log::Capture& capture, std::string_view message, std::string_view field) {
  // Collects the matches instead of stopping at the first, so a message logged twice fails as
  // visibly as one not logged: the count comes back in place of the field.
  std::vector<log::Record> found;
  for (auto& r : capture.records()) {
    if (r.message == message) {
      found.push_back(std::move(r));
    }
  }
  if (found.size() != 1) {
    return std::to_string(found.size()) + " records of \"" + std::string(message) + "\"";
  }
  return found[0].field(field).value_or("no field " + std::string(field));
}

TEST(HttpAttachFetch, checks_body_then_header_in_order) {
  const std::string good = fetch_body();
  const std::string good_header = header_for(kPeerSeed, kNow, good);
  const std::string id_b64_15 = "AAAAAAAAAAAAAAAAAAAA";  // 15 bytes
  // Trailing spaces are still valid JSON, so the body can grow to exactly kMaxFetchBody, 4096
  // bytes, and stay readable; one more space makes the 4097 that is refused. The padded body needs
  // its own signature, as good_header covers the unpadded text.
  const std::string padded = good + std::string(kMaxFetchBody - good.size(), ' ');
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> header;
    std::string outcome;
  };
  // Some cases are wrong in more than one way, which holds the order of the checks: the 4097-byte
  // body carries a signature for other bytes yet gets 413, and headers with time 1 are far too old
  // yet are refused for the form of their id or signature. The signature with a colon in it has 64
  // + 1 + 63 = 128 characters, the right length, so it is refused for not being hex.
  const std::vector<Case> cases = {
      {"4097 bytes", padded + " ", good_header,
       "413 Payload Too Large 8 a fetch body may be at most 4096 bytes; this one is 4097"},
      {"4096 bytes go on to the checks", padded, header_for(kPeerSeed, kNow, padded), "request"},
      {"empty", "", good_header, "400 Bad Request 8 the request body is empty; send one JSON object"},
      {"not an object", "[1]", good_header, "400 Bad Request 8 id must be 16 bytes, hex or base64"},
      {"short id", "{\"id\":\"" + id_b64_15 + "\"}", good_header, "400 Bad Request 8 id must be 16 bytes, hex or base64"},
      {"no thread", "{\"id\":\"" + to_hex(kBlob) + "\"}", good_header,
       "400 Bad Request 8 thread must be 32 bytes, hex or base64"},
      {"no peer", good.substr(0, good.find(",\"peer\"")) + "," + good.substr(good.find("\"thread\"")), good_header,
       "400 Bad Request 8 peer must be the requesting server's host:port"},
      {"peer with a slash", fetch_body("peer.example/x:1"), good_header,
       "400 Bad Request 8 peer must be the requesting server's host:port"},
      {"peer without a colon", fetch_body("peer.example"), good_header,
       "400 Bad Request 8 peer must be the requesting server's host:port"},
      {"no header", good, std::nullopt, "401 Unauthorized 3 a fetch needs an X-Harbek-Server header"},
      {"two parts", good, "abc:123", "401 Unauthorized 4 X-Harbek-Server must be <server id hex>:<unix ms>:<signature hex>"},
      {"short server id", good, "abcd:1:" + std::string(128, '0'),
       "401 Unauthorized 4 the server id in X-Harbek-Server must be 32 bytes of hex"},
      {"time not a number", good, std::string(64, 'a') + ":soon:" + std::string(128, '0'),
       "401 Unauthorized 4 the time in X-Harbek-Server must be unix milliseconds"},
      {"colons in the signature", good, std::string(64, 'a') + ":1:" + std::string(64, '0') + ":" + std::string(63, '0'),
       "401 Unauthorized 4 the signature in X-Harbek-Server must be 64 bytes of hex"},
      {"signed over another body", good, header_for(kPeerSeed, kNow, good + " "),
       "401 Unauthorized 4 the request signature did not verify"},
      {"upper-case hex and spaces", good,
       " " + to_hex(core::crypto::ed25519_public(kPeerSeed)) + " : " + std::to_string(kNow) + " : " +
           to_hex(core::crypto::sign_attach_fetch(kPeerSeed, kNow, bytes(good))),
       "request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_fetch_request(request_with(c.header), bytes(c.body), kNow)), c.outcome) << c.name;
  }
}

TEST(HttpAttachFetch, accepts_a_clock_five_minutes_off_either_way_and_no_more) {
  const std::string body = fetch_body();
  struct Case {
    std::uint64_t signed_at;
    std::string outcome;
  };
  const std::string stale = "401 Unauthorized 4 the request's timestamp is more than five minutes from this server's clock";
  // Five minutes is 300000 ms, and the limit itself still passes on both sides; one millisecond
  // more is stale. Each header is signed for its own time, so the clock is the sole reason to
  // refuse.
  const Case cases[] = {
      {kNow - 300000, "request"}, {kNow + 300000, "request"}, {kNow - 300001, stale}, {kNow + 300001, stale}, {0, stale},
  };
  for (const auto& c : cases) {
    const auto read = read_fetch_request(request_with(header_for(kPeerSeed, c.signed_at, body)), bytes(body), kNow);
    // The unsigned difference wraps for a time before kNow; the cast turns it back, so kNow -
    // 300001 prints as -300001.
    EXPECT_EQ(outcome(read), c.outcome) << "signed at now " << static_cast<std::int64_t>(c.signed_at - kNow);
  }
}

TEST(HttpAttachFetch, reads_ids_in_hex_or_base64_and_the_peer_lower_cased) {
  // The id is kBlob in base64: its first four characters, sQsA, decode to b1 0b 00 and the rest to
  // zeros. The capitals and spaces around the peer and the unknown key must not stop the request
  // from passing.
  const std::string body = "{\"id\":\"" + std::string("sQsAAAAAAAAAAAAAAAAAAA==") + "\",\"msg_id\":\"" + to_hex(kMessage) +
                           "\",\"peer\":\" Peer.EXAMPLE:8443 \",\"thread\":\"" + to_hex(kThread) + "\",\"to\":\"" +
                           to_hex(kRecipient) + "\",\"extra\":[1,2]}";
  const auto read = read_fetch_request(request_with(header_for(kPeerSeed, kNow, body)), bytes(body), kNow);
  ASSERT_EQ(outcome(read), "request");
  const auto& request = std::get<FetchRequest>(read);
  EXPECT_EQ(request.id, kBlob) << "base64 of the id read differently from its hex";
  EXPECT_EQ(request.peer, kPeer);
  // The server id is taken from the header; the body has no field for it.
  EXPECT_EQ(request.server_id, core::crypto::ed25519_public(kPeerSeed));
}

// A server state whose data folder is a test folder, and what a blob shared with the peer needs.
class FetchHarness {
 public:
  // The default cap is 25 * 1024 * 1024 bytes, far above what these tests store; the cases about
  // the cap pass a small one.
  explicit FetchHarness(std::uint64_t max_bytes = 26214400) : h_(config_for(dir_, max_bytes)) {}

  // Static because it runs while h_ is still being initialised; it reads the folder and nothing
  // else of the harness.
  static Config config_for(const TempDir& dir, std::uint64_t max_bytes) {
    Config config = Config::defaults();
    config.data_dir = (dir.path() / "data").string();
    config.attachments.max_bytes = max_bytes;
    return config;
  }

  StateHarness& harness() { return h_; }
  Store& store() { return h_.store(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  void share() { share_with(kPeer); }
  // Makes a finished row linked to `message`, with the size and hash of content(size), but writes
  // no file. A failed ASSERT leaves this helper, not the test that called it.
  void linked_row(std::uint64_t size, const std::array<std::uint8_t, 16>& message = kMessage) {
    ASSERT_TRUE(store()
                    .attachments()
                    .attachment_receive(kBlob, 1, 1, size, sha_of(size), message, kNow, "", 1ull << 40)
                    .value_or(false));
  }
  // Leaves the row alone, so a test can give row and file different lengths.
  void file(std::uint64_t size) {
    auto created = attachments::create(data(), kBlob);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->write_all(content(size)));
  }
  // Ten bytes are abcdefghij, and the 27th is a again. The content depends on the size alone, so
  // linked_row and file agree when given the same size.
  static std::vector<std::uint8_t> content(std::uint64_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    return out;
  }
  static std::array<std::uint8_t, 32> sha_of(std::uint64_t size) { return core::crypto::sha256({content(size)}); }

  void share_with(std::string_view peer) {
    ASSERT_TRUE(store().peers().record_attachment_share(kBlob, kThread, peer, kNow));
  }
  // Signs with `seed` while naming `peer`, so a test can let a wrong key claim a name. The span
  // into the local body stays valid because run_awaitable finishes the coroutine before this
  // returns.
  FetchReply fetch(const Seed& seed = kPeerSeed, std::string_view peer = kPeer, std::string source = "192.0.2.7") {
    const std::string body = fetch_body(peer);
    const Request request = request_with(header_for(seed, kNow, body));
    return run_awaitable(attach_fetch(h_.shared(), request, bytes(body), std::move(source), kNow));
  }

 private:
  // Must stay before h_: members are initialised in order of declaration, and h_ is built from a
  // configuration that reads dir_. Destruction runs the other way, so the folder outlives the
  // server state.
  TempDir dir_;
  StateHarness h_;
};

TEST(HttpAttachFetch, pins_a_key_for_a_peer_only_once_a_blob_is_shared_with_it_and_refuses_another) {
  FetchHarness f;
  // Not shared: refused, and the name is left to the server that really has it.
  EXPECT_EQ(outcome(f.fetch(kOtherSeed)), "404 Not Found 6 no such attachment for this peer");
  EXPECT_FALSE(f.store().peers().peer_server(kPeer).value_or(std::nullopt)) << "a refused request pinned its key";
  f.share();
  // Shared: the signing key is pinned, though the blob is not there to serve.
  EXPECT_EQ(outcome(f.fetch()), "404 Not Found 6 no such attachment for this peer");
  const auto pinned = f.store().peers().peer_server(kPeer);
  // The outer value tells whether the table could be read, the inner one whether the peer has a
  // pin; both must hold before the key is compared.
  ASSERT_TRUE(pinned && *pinned) << "no pin after a signed request for a shared blob";
  EXPECT_EQ((*pinned)->server_id, core::crypto::ed25519_public(kPeerSeed));

  log::Capture capture;
  EXPECT_EQ(outcome(f.fetch(kOtherSeed)), "403 Forbidden 5 this server has pinned a different key for that peer");
  // The record names the key that was offered, not the one pinned.
  EXPECT_EQ(field_of_once(capture, "fetch refused: the peer's key changed since it was pinned", "server_id"),
            to_hex(core::crypto::ed25519_public(kOtherSeed)));
  EXPECT_EQ(outcome(f.fetch()), "404 Not Found 6 no such attachment for this peer") << "the pinned key lost its pin";
}

TEST(HttpAttachFetch, new_pins_are_counted_per_source_address) {
  FetchHarness f;
  const auto burst = static_cast<std::size_t>(kPeerPinBurst);
  auto name = [](std::size_t i) { return "peer-" + std::to_string(i) + ".example:8443"; };
  // A fetch pins a key only for a peer with a share, so a name without one would get its 404
  // without making a pin.
  for (std::size_t i = 0; i <= burst + 1; ++i) {
    f.share_with(name(i));
  }
  const std::string not_found = "404 Not Found 6 no such attachment for this peer";
  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_EQ(outcome(f.fetch(kPeerSeed, name(i), "192.0.2.7")), not_found) << name(i);
  }
  log::Capture capture;
  EXPECT_EQ(outcome(f.fetch(kPeerSeed, name(burst), "192.0.2.7")),
            "429 Too Many Requests 7 too many new peers from this address; try again later");
  EXPECT_EQ(field_of_once(capture, "fetch refused: too many new peers from one address", "address"), "192.0.2.7");
  EXPECT_EQ(outcome(f.fetch(kPeerSeed, name(0), "192.0.2.7")), not_found) << "a pinned name is no new pin";
  EXPECT_EQ(outcome(f.fetch(kPeerSeed, name(burst), "2001:db8::7")), not_found) << "another address is not limited";
  // The first address pinned `burst` names and the second one more. The 429 must have left no pin,
  // and the repeat of name(0) must not have added one.
  EXPECT_EQ(f.store().peers().peer_server_count().value_or(0), burst + 1);
}

TEST(HttpAttachFetch, serves_only_a_shared_linked_blob_whose_file_matches_its_row) {
  struct Case {
    std::string name;
    std::function<void(FetchHarness&)> arrange;
    std::string outcome;
    std::string logged;
    // Fields of the logged record.
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::string not_found = "404 Not Found 6 no such attachment for this peer";
  const std::string not_ready = "fetch refused: the blob is not ready, not linked to that message, or over the cap";
  // The refused peer gets the same 404 whichever check stops it, and `logged` names the record
  // that tells why; left empty, it skips that check. The cap is 10 bytes here, so the served blob
  // sits exactly on it and 11 is the smallest size over it.
  const std::vector<Case> cases = {
      {"not shared",
       [](FetchHarness& f) {
         f.linked_row(10);
         f.file(10);
       },
       not_found, "fetch refused: this blob was not shared with that peer", {{"peer", "peer.example:8443"}}},
      {"no row", [](FetchHarness& f) { f.share(); }, not_found, ""},
      {"still uploading",
       [](FetchHarness& f) {
         f.share();
         // This leaves the row in state 0 with no message linked, as the expected fields show,
         // although the file is written in full.
         ASSERT_TRUE(
             f.store().attachments().attachment_create(kBlob, 1, 1, 10, FetchHarness::sha_of(10), kNow, 1ull << 40));
         f.file(10);
       },
       not_found, not_ready, {{"state", "0"}, {"linked", "false"}}},
      {"linked to another message",
       [](FetchHarness& f) {
         f.share();
         f.linked_row(10, {0x01});
         f.file(10);
       },
       not_found, not_ready},
      {"of size 0",
       [](FetchHarness& f) {
         f.share();
         // Row and file agree on zero bytes, so it is the size itself that is refused.
         f.linked_row(0);
         f.file(0);
       },
       not_found, not_ready},
      {"over the cap",
       [](FetchHarness& f) {
         f.share();
         f.linked_row(11);
         f.file(11);
       },
       not_found, not_ready},
      {"file missing",
       [](FetchHarness& f) {
         f.share();
         f.linked_row(10);
       },
       not_found, "fetch refused: the blob on disk could not be read"},
      {"file a byte short",
       [](FetchHarness& f) {
         f.share();
         f.linked_row(10);
         f.file(9);
       },
       not_found, "fetch refused: the blob on disk is not the length its row names", {{"on_disk", "9"}, {"declared", "10"}}},
      {"served",
       [](FetchHarness& f) {
         f.share();
         f.linked_row(10);
         f.file(10);
       },
       "blob", "serving a relayed attachment", {{"size", "10"}}},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps shares, pins and rows from carrying over into the next.
    FetchHarness f(10);
    c.arrange(f);
    log::Capture capture;
    const FetchReply reply = f.fetch();
    EXPECT_EQ(outcome(reply), c.outcome) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(capture.count(c.logged), 1u) << c.name << ": no \"" << c.logged << "\"";
    }
    for (const auto& [key, value] : c.fields) {
      EXPECT_EQ(field_of_once(capture, c.logged, key), value) << c.name;
    }
    // The reply holds a path, size and hash, not the bytes; the file is read when the reply is
    // written.
    if (const auto* blob = std::get_if<FetchReply::Blob>(&reply.value)) {
      EXPECT_EQ(*blob, (FetchReply::Blob{attachments::path_for(f.data(), kBlob), 10, FetchHarness::sha_of(10)}));
    }
  }
}

TEST(HttpAttachFetch, a_table_that_cannot_be_read_answers_500) {
  struct Case {
    const char* table;
    std::string outcome;
  };
  const Case cases[] = {
      {"peer_server", "500 Internal Server Error 8 the server could not read its peer table"},
      {"dm_attachment_share", "500 Internal Server Error 8 the server could not read its share table"},
      {"attachments", "500 Internal Server Error 8 the server could not read the attachment row"},
  };
  for (const auto& c : cases) {
    FetchHarness f;
    // Recorded while the tables still work. Without the share, the fetch would end in a 404
    // instead of reaching the attachment row.
    f.share();
    break_table(f.harness(), c.table);
    EXPECT_EQ(outcome(f.fetch()), c.outcome) << c.table;
  }
}

// On failure the error text replaces the output, so bytes sent before it, such as the head, do not
// show in the result.
std::string written(const FetchReply& reply, BlockingPool& pool) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), "");
  std::string out;
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
  // variable that lives until run_awaitable returns.
  auto task = [&]() -> asio::awaitable<bool> {
    auto r = co_await write_fetch_reply(stream, reply, HeadOnly::no, pool);
    out = r ? stream.output() : "error: " + r.error().message();
    co_return true;
  };
  run_awaitable(task());
  return out;
}

TEST(HttpAttachFetch, writes_the_blob_under_its_own_head_and_a_refusal_as_json) {
  FetchHarness f;
  // The file is enough here: the replies are built by hand, so neither a row nor a share is
  // needed.
  f.file(10);
  BlockingPool pool(1);
  const auto sha = FetchHarness::sha_of(10);
  EXPECT_EQ(written(FetchReply{FetchReply::Blob{attachments::path_for(f.data(), kBlob), 10, sha}}, pool),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\nCache-Control: "
            "no-store\r\nX-Harbek-Size: 10\r\nX-Harbek-Sha256: " +
                to_hex(sha) + "\r\nConnection: close\r\n\r\nabcdefghij");
  const std::string refusal = written(FetchReply::refused("403 Forbidden", 5, "no \"way\""), pool);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n")) << refusal;
  EXPECT_TRUE(refusal.ends_with("\r\n\r\n{\"ok\":false,\"code\":5,\"error\":\"forbidden\",\"detail\":\"no \\\"way\\\"\"}"))
      << refusal;
  // A file gone between the decision and the write ends the connection after the head.
  EXPECT_EQ(written(FetchReply{FetchReply::Blob{f.data() / "gone", 10, sha}}, pool),
            "error: opening " + (f.data() / "gone").string());
}

}  // namespace
}  // namespace harbek::server::http
