/*
 * Checks spoken-name clips from the hash in their file names up to a live HTTPS server. The lower
 * tests compare siphash13 with a plain version and check file naming and path parsing. The middle
 * ones run voice_clip on a test state whose voice service is a loopback fixture: a test sets the
 * fixture's answer, asks for a clip, then looks at the reply, the cache folder, the log and the
 * requests the fixture received. The last ones repeat the main promises through curl.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_derive.h"
#include "live_server.h"
#include "log.h"
#include "server_test_support.h"
#include "state/abuse.h"
#include "state/services.h"
#include "state_test_support.h"
#include "web/siphash.h"
#include "web/voice_clip.h"

namespace harbek::server::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::curl_answer;
using testing_support::LiveServer;
using testing_support::run_awaitable;
using testing_support::StateHarness;
using testing_support::TempDir;

// Awaits made with this token hand back the error code in a tuple instead of throwing, so the
// fixture's coroutines can end quietly when a client goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// SipHash-c-d as the paper states it, one byte at a time: the yardstick for the word-wise version.
std::uint64_t plain_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& m) {
  // The shift count must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined;
  // the rounds use 13, 16, 17, 21 and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                        k1 ^ 0x7465646279746573ULL};
  // The statements depend on each other's results, so their order is part of the algorithm.
  auto sipround = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13) ^ v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17) ^ v[2];
    v[2] = rotl(v[2], 32);
  };
  // Zeros fill the message until one byte is missing from a whole block, and the length takes that
  // byte. An empty message becomes seven zeros and a 0, one block; 15 bytes need no zeros and
  // become 16 with the length, two blocks.
  std::vector<std::uint8_t> padded = m;
  while (padded.size() % 8 != 7) {
    padded.push_back(0);
  }
  padded.push_back(static_cast<std::uint8_t>(m.size()));
  for (std::size_t block = 0; block < padded.size(); block += 8) {
    std::uint64_t word = 0;
    // Going from the highest byte down reads the block as a little-endian word on any machine.
    for (int i = 7; i >= 0; --i) {
      word = word << 8 | padded[block + static_cast<std::size_t>(i)];
    }
    // The word enters v[3] before the c rounds and v[0] after them.
    v[3] ^= word;
    for (int i = 0; i < c; ++i) {
      sipround();
    }
    v[0] ^= word;
  }
  // Marks the end of the message before the d closing rounds.
  v[2] ^= 0xff;
  for (int i = 0; i < d; ++i) {
    sipround();
  }
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash, one_three_agrees_with_the_plain_form_over_the_reference_vectors) {
  // The reference vectors: key 00..0f, messages 00, 00 01, ... of 0 to 63 bytes.
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // Both halves of the key are read little-endian: k0 becomes 0x0706050403020100 and k1
  // 0x0f0e0d0c0b0a0908.
  for (int i = 7; i >= 0; --i) {
    k0 = k0 << 8 | key[static_cast<std::size_t>(i)];
    k1 = k1 << 8 | key[static_cast<std::size_t>(i) + 8];
  }
  std::vector<std::uint8_t> message;
  // The yardstick reproduces SipHash-2-4's published vectors, checked against libsodium's short hash.
  ASSERT_EQ(sodium_init() >= 0, true);
  // At the top of each turn the message holds the bytes 0 to length - 1; the next byte is added
  // only after the comparisons, so the empty message is covered too.
  for (std::size_t length = 0; length < 64; ++length) {
    std::array<std::uint8_t, 8> out{};
    crypto_shorthash(out.data(), message.data(), message.size(), key.data());
    std::uint64_t sodium = 0;
    for (int i = 7; i >= 0; --i) {
      sodium = sodium << 8 | out[static_cast<std::size_t>(i)];
    }
    // This stops the test at once when it fails, because the comparisons below mean something only
    // if the plain form is right. The same function then serves for 1-3, where only the round
    // counts differ.
    ASSERT_EQ(plain_siphash(2, 4, k0, k1, message), sodium) << "the yardstick at length " << length;
    EXPECT_EQ(siphash13(k0, k1, message), plain_siphash(1, 3, k0, k1, message)) << "length " << length;
    EXPECT_EQ(siphash13(0, 0, message), plain_siphash(1, 3, 0, 0, message)) << "zero keys, length " << length;
    message.push_back(static_cast<std::uint8_t>(length));
  }
  // The message has 64 bytes by now, so the 15-byte vector is taken from its front.
  EXPECT_EQ(plain_siphash(2, 4, k0, k1, std::vector<std::uint8_t>(message.begin(), message.begin() + 15)),
            0xa129ca6149be45e5ULL);
}

// The expected hash part of a clip's file name: siphash13 with zero keys over the name's bytes and
// a closing 0xff, a byte that never occurs in UTF-8. It uses the function under test, so its worth
// rests on the SipHash test above. Sixteen hex digits and the terminator fill the 17 characters.
std::string hash_digits(std::string_view name) {
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  bytes.push_back(0xff);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
  return text;
}

TEST(VoiceClip, names_cache_files_safely_and_apart) {
  // The readable part is lower-cased, and a character outside the plain set becomes one underscore
  // however many bytes it takes: Zoë gives zo_ and three Chinese characters give three
  // underscores. The hash is taken over the name as given, so names that fold to the same text
  // still get different files.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Ann Lee", "join", "ann_lee-" + hash_digits("Ann Lee") + "-join.mp3"},
      {"ann lee", "join", "ann_lee-" + hash_digits("ann lee") + "-join.mp3"},
      {"O'Brien Jr.", "leave", "o_brien_jr.-" + hash_digits("O'Brien Jr.") + "-leave.mp3"},
      {"Zoë", "join", "zo_-" + hash_digits("Zoë") + "-join.mp3"},
      {"李小龍", "join", "___-" + hash_digits("李小龍") + "-join.mp3"},
      {"R2-D2_x", "join", "r2-d2_x-" + hash_digits("R2-D2_x") + "-join.mp3"},
  };
  for (const auto& [name, line, file] : cases) {
    EXPECT_EQ(voice_file_name(name, line), file) << name;
  }
  EXPECT_NE(voice_file_name("Ann Lee", "join"), voice_file_name("ann lee", "join"));
}

TEST(VoiceClip, reads_the_name_and_line_from_the_path) {
  // The line is what follows the last hyphen, so Jean-Luc-leave splits into Jean-Luc and leave.
  // Escapes are decoded, runs of white space shrink to one space and the ends are trimmed, which
  // leaves nothing of %20%20. A name of 24 characters passes and one of 25 does not. A plus sign
  // is not read as a space, and a broken escape, invalid UTF-8 or a NUL refuses the path.
  const std::vector<std::pair<std::string, std::optional<ClipRequest>>> cases = {
      {"/voice/Ann%20Lee-join.mp3", ClipRequest{"Ann Lee", "join"}},
      {"/voice/Ann%20%20%20%20Lee-join.mp3", ClipRequest{"Ann Lee", "join"}},
      {"/voice/%20Ann%09-leave.mp3", ClipRequest{"Ann", "leave"}},
      {"/voice/Jean-Luc-leave.mp3", ClipRequest{"Jean-Luc", "leave"}},
      {"/voice/" + std::string(24, 'a') + "-join.mp3", ClipRequest{std::string(24, 'a'), "join"}},
      {"/voice/Zo%C3%AB-join.mp3", ClipRequest{"Zoë", "join"}},
      {"/voice/" + std::string(25, 'a') + "-join.mp3", std::nullopt},
      {"/voice/Ann-join.MP3", std::nullopt},
      {"/voice/Ann-joined.mp3", std::nullopt},
      {"/voice/Ann.mp3", std::nullopt},
      {"/voice/%20%20-join.mp3", std::nullopt},
      {"/voice/-join.mp3", std::nullopt},
      {"/voice/Ann+Lee-join.mp3", std::nullopt},
      {"/voice/4-7-join.mp3", std::nullopt},
      {"/voice/Ann%2-join.mp3", std::nullopt},
      {"/voice/Ann%FF-join.mp3", std::nullopt},
      {"/voice/Ann%00-join.mp3", std::nullopt},
      {"/voice/a.mp3", std::nullopt},
      {"/voice/", std::nullopt},
      {"/voices/Ann-join.mp3", std::nullopt},
  };
  for (const auto& [path, wanted] : cases) {
    EXPECT_EQ(parse_clip_path(path), wanted) << path;
  }
}

// The text-to-speech service stood in by a loopback HTTP server on a thread of its own.
class SpeechFixture {
 public:
  // In stall the connection stays open with nothing sent; in cut_short the head promises 100 bytes
  // more than the body has.
  enum class Mode { mp3, refuse, empty, stall, cut_short };

  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor body runs, so a client may connect before the thread reaches its first accept. The
  // thread starts last, when all that it uses is ready.
  SpeechFixture() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The accept loop never runs out of work, so run() has to be stopped. The join must come before
  // the members go, as the thread uses them and destroying a joinable std::thread ends the
  // process.
  ~SpeechFixture() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Takes effect for each request whose bytes are fully read after this call, so a test can change
  // the answer between requests.
  void answer(Mode mode, std::string body = {}) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    body_ = std::move(body);
  }
  // Each request's head and body as received.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> serve() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) {
        co_return;
      }
      // Each connection gets a coroutine of its own, so a stalled one does not keep later clients
      // from being accepted.
      asio::co_spawn(io_, exchange(std::move(socket)), asio::detached);
    }
  }

  // Takes the socket by value, so it lives in the coroutine's frame and closes when the exchange
  // ends.
  asio::awaitable<void> exchange(tcp::socket socket) {
    std::string received;
    // head_end counts the bytes up to and including the blank line. The read may take in more than
    // that, so part of the body can already be in the buffer.
    auto [ec, head_end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", kTuple);
    if (ec) {
      co_return;
    }
    std::size_t length = 0;
    const auto at = received.find("Content-Length: ");
    if (at != std::string::npos) {
      // 16 is the length of "Content-Length: ". The search is for this exact spelling; without the
      // header the body counts as empty.
      length = std::stoul(received.substr(at + 16));
    }
    // Reads only what is still missing: with a head of 120 bytes, a body of 31 and 130 received,
    // 21 more. The test also keeps the unsigned subtraction from wrapping when everything is
    // there.
    if (received.size() < head_end + length) {
      co_await asio::async_read(socket, asio::dynamic_buffer(received),
                                asio::transfer_exactly(head_end + length - received.size()), kTuple);
    }
    Mode mode;
    std::string body;
    {
      // The request is recorded before any reply goes out, so a test that has its answer finds the
      // request in requests(). The lock ends with this block and is not held across a co_await.
      std::lock_guard lock(mutex_);
      requests_.push_back(received);
      mode = mode_;
      body = body_;
    }
    std::string reply;
    switch (mode) {
      case Mode::mp3:
        reply = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
        break;
      case Mode::refuse:
        reply = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops";
        break;
      case Mode::empty:
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        break;
      case Mode::cut_short:
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) +
                "\r\nConnection: close\r\n\r\n" + body;
        break;
      case Mode::stall: {
        // Far longer than the 300ms limit the stall case sets, so the asking side has to give up
        // first.
        asio::steady_timer timer(io_, 60s);
        co_await timer.async_wait(kTuple);
        co_return;
      }
    }
    co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    // Passing ec keeps shutdown from throwing when the client has already closed.
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // The context is declared before the acceptor built on it, so it is constructed first and
  // destroyed last.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Guards mode_, body_ and requests_, which the test's thread and the io thread share. It is
  // mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  Mode mode_ = Mode::mp3;
  std::string body_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Gives exactly `size` bytes, four of them the ID3 start. The size must be at least 4, or the
// subtraction wraps.
std::string fake_mp3(std::size_t size, char fill = 'm') { return "ID3\x04" + std::string(size - 4, fill); }

// A state whose data directory is a test folder and whose voice service is the fixture.
struct ClipHarness {
  // The limit is how long the service may take to answer; the failure test shortens it so that a
  // stalled service does not hold up the run.
  explicit ClipHarness(std::uint16_t port, std::chrono::milliseconds limit = 10s) : harness(config()) {
    VoiceService service;
    service.port = port;
    service.limit = limit;
    harness.state().services().set_voice_service(service);
  }

  Config config() {
    Config c = Config::defaults();
    c.data_dir = (dir.path() / "data").string();
    return c;
  }

  // Misses are counted by source, so requests that leave the address out share one allowance
  // within a harness.
  Answer ask(std::string_view path, std::string_view source = "192.0.2.1") {
    return run_awaitable(voice_clip(harness.state(), path, source));
  }
  fs::path cache() const { return dir.path() / "data" / "voice"; }
  // Lists every entry in the cache folder, leftover temporary files included. A missing folder
  // gives an empty list instead of an exception, and sorting makes up for directory order being
  // unspecified.
  std::vector<std::string> cached() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache(), ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay above the harness: members are built in this order, and config() reads dir while the
  // harness is being built.
  TempDir dir;
  StateHarness harness;
};

std::string body_text(const Answer& answer) { return {answer.body.begin(), answer.body.end()}; }

TEST(VoiceClip, asks_the_service_once_then_serves_from_the_cache) {
  SpeechFixture speech;
  const std::string mp3 = fake_mp3(3000);
  speech.answer(SpeechFixture::Mode::mp3, mp3);
  ClipHarness h(speech.port());
  // The third path has two spaces where the others have one; both parse to "Ann Lee" and so lead
  // to the same cached file.
  for (const std::string path :
       {"/voice/Ann%20Lee-join.mp3", "/voice/Ann%20Lee-join.mp3", "/voice/Ann%20%20Lee-join.mp3"}) {
    const Answer answer = h.ask(path);
    EXPECT_EQ(answer.status, "200 OK") << path;
    EXPECT_EQ(answer.content_type, "audio/mpeg") << path;
    EXPECT_EQ(body_text(answer), mp3) << path;
  }
  const auto requests = speech.requests();
  ASSERT_EQ(requests.size(), 1u) << "only the first request misses the cache";
  EXPECT_TRUE(requests[0].starts_with("POST /say HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << requests[0];
  // The body must match to the byte, with the line before the name and the name already decoded.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"line\":\"join\",\"name\":\"Ann Lee\"}")) << requests[0];
  EXPECT_EQ(h.cached(), std::vector<std::string>{voice_file_name("Ann Lee", "join")});

  const Answer other_line = h.ask("/voice/Ann%20Lee-leave.mp3");
  EXPECT_EQ(other_line.status, "200 OK");
  EXPECT_EQ(speech.requests().size(), 2u) << "the leave line is a clip of its own";
}

TEST(VoiceClip, every_service_failure_is_the_same_404_and_keeps_nothing) {
  SpeechFixture speech;
  struct Case {
    const char* what;
    SpeechFixture::Mode mode;
    std::size_t warnings;
    const char* warning;
  };
  // The caller sees the same 404 in each case; only the log differs. A refusal and a silence each
  // give one warning, while an empty or shortened answer gives none.
  const std::vector<Case> cases = {
      {"a refusal", SpeechFixture::Mode::refuse, 1, "the voice service refused a name"},
      {"an empty answer", SpeechFixture::Mode::empty, 0, ""},
      {"a body cut short", SpeechFixture::Mode::cut_short, 0, ""},
      {"no answer within the limit", SpeechFixture::Mode::stall, 1, "the voice service is not answering"},
  };
  for (const auto& c : cases) {
    speech.answer(c.mode, fake_mp3(100));
    // A new harness for each case starts with an empty cache and a full allowance of misses, so
    // the same path misses every time.
    ClipHarness h(speech.port(), 300ms);
    log::Capture capture;
    const Answer answer = h.ask("/voice/Ann-join.mp3");
    EXPECT_EQ(answer.status, "404 Not Found") << c.what;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(body_text(answer), "no voice clip\n") << c.what;
    EXPECT_TRUE(h.cached().empty()) << c.what;
    std::size_t warnings = 0;
    // Counts warnings of any wording, so an unexpected extra one fails the case too.
    for (const auto& record : capture.records()) {
      warnings += record.level == log::Level::warn ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
    if (c.warnings > 0) {
      EXPECT_EQ(capture.count(c.warning), 1u) << c.what;
    }
  }
  // Nothing listens on a port just released.
  std::uint16_t closed = 0;
  {
    asio::io_context io;
    // The system picks a free port; the acceptor closes at the end of this block, so the request
    // below meets a refused connection rather than a silence.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = probe.local_endpoint().port();
  }
  ClipHarness h(closed);
  log::Capture capture;
  EXPECT_EQ(h.ask("/voice/Ann-join.mp3").status, "404 Not Found");
  EXPECT_EQ(capture.count("the voice service is not answering"), 1u);
  const auto records = capture.records();
  for (const auto& record : records) {
    if (record.message == "the voice service is not answering") {
      EXPECT_TRUE(record.field("error").has_value());
    }
  }
}

TEST(VoiceClip, a_cache_folder_that_cannot_be_made_still_gives_the_clip) {
  SpeechFixture speech;
  const std::string mp3 = fake_mp3(500);
  speech.answer(SpeechFixture::Mode::mp3, mp3);
  ClipHarness h(speech.port());
  fs::create_directories(h.cache().parent_path());
  // A plain file takes the cache folder's name, so the folder cannot be created. Its parent has to
  // exist first, or this file could not be written either.
  std::ofstream(h.cache()) << "a file where the folder would go";
  log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    const Answer answer = h.ask("/voice/Ann-join.mp3");
    EXPECT_EQ(answer.status, "200 OK");
    EXPECT_EQ(body_text(answer), mp3);
  }
  EXPECT_EQ(speech.requests().size(), 2u) << "without a cache every request asks the service";
  EXPECT_EQ(capture.count("could not make the voice cache directory"), 2u);
}

// Files this process writes may grow to `bytes` and no further; a write past it fails instead of killing
// the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, because its default action ends the process;
  // once it is ignored, a write past the limit returns an error. Only the soft limit changes, so
  // the old value can be put back without special rights. Both settings hold for the whole
  // process, not just this thread.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undone in reverse: the limit goes back up before the old signal handling returns.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(VoiceClip, a_clip_cut_short_while_it_is_written_is_never_served) {
  SpeechFixture speech;
  const std::string mp3 = fake_mp3(6000);
  speech.answer(SpeechFixture::Mode::mp3, mp3);
  ClipHarness h(speech.port());
  // With the folder already there, what fails is the writing of the clip and not the making of its
  // folder.
  fs::create_directories(h.cache());
  {
    log::Capture capture;
    Answer first;
    {
      // The clip has 6000 bytes, so its file reaches the limit partway through. The limit ends
      // with this block, and the second request below can store the clip in full.
      FileSizeLimit limit(2048);
      first = h.ask("/voice/Ann-join.mp3");
    }
    EXPECT_EQ(body_text(first), mp3) << "the caller still gets the whole clip";
    EXPECT_EQ(capture.count("could not keep the voice clip"), 1u);
  }
  EXPECT_TRUE(h.cached().empty()) << "neither a partial clip nor a temporary file stays";
  const Answer second = h.ask("/voice/Ann-join.mp3");
  EXPECT_EQ(body_text(second).size(), mp3.size()) << "a clip kept short would be served short from now on";
  EXPECT_EQ(speech.requests().size(), 2u);
  EXPECT_EQ(h.cached(), std::vector<std::string>{voice_file_name("Ann", "join")});
}

TEST(VoiceClip, the_cache_is_bounded_and_drops_its_oldest_clips) {
  SpeechFixture speech;
  speech.answer(SpeechFixture::Mode::mp3, fake_mp3(1000));
  ClipHarness h(speech.port());
  // Starts from the settings in force, so the fixture's port is kept and only the bound changes.
  VoiceService bound = h.harness.state().services().voice_service();
  bound.max_clips = 3;
  h.harness.state().services().set_voice_service(bound);
  // A name may start with a dot, and so may its file: it counts like any other clip.
  const std::vector<std::string> names = {".Ann", "Bob", "Cy", "Dee", "Eve"};
  // Starting an hour back keeps all five times in the past, the last at 55 minutes ago, so a clip
  // just written is always the youngest. With room for three, Dee pushes out .Ann and Eve pushes
  // out Bob.
  auto written = fs::file_time_type::clock::now() - 1h;
  for (const auto& name : names) {
    ASSERT_EQ(h.ask("/voice/" + name + "-join.mp3").status, "200 OK") << name;
    // Each clip a minute younger than the one before, whatever the clock's resolution.
    written += 1min;
    fs::last_write_time(h.cache() / voice_file_name(name, "join"), written);
  }
  EXPECT_EQ(h.cached(), (std::vector<std::string>{voice_file_name("Cy", "join"), voice_file_name("Dee", "join"),
                                                  voice_file_name("Eve", "join")}));

  // The count is raised out of the way so that only the bytes decide. Fay brings the cache to 4000
  // bytes; dropping Cy leaves 3000, still too many, and dropping Dee leaves 2000.
  bound.max_clips = 100;
  bound.max_cache_bytes = 2500;
  h.harness.state().services().set_voice_service(bound);
  ASSERT_EQ(h.ask("/voice/Fay-join.mp3").status, "200 OK");
  EXPECT_EQ(h.cached(), (std::vector<std::string>{voice_file_name("Eve", "join"), voice_file_name("Fay", "join")}))
      << "at most 2500 bytes of 1000-byte clips";
  const std::size_t asked = speech.requests().size();
  ASSERT_EQ(h.ask("/voice/.Ann-join.mp3").status, "200 OK");
  EXPECT_EQ(speech.requests().size(), asked + 1) << "a dropped clip is asked for again";
}

TEST(VoiceClip, misses_are_limited_per_source_and_hits_are_not) {
  SpeechFixture speech;
  speech.answer(SpeechFixture::Mode::mp3, fake_mp3(100));
  ClipHarness h(speech.port());
  const auto limit = static_cast<std::size_t>(kClipMissBurst);
  for (std::size_t i = 0; i < limit; ++i) {
    // Each turn asks for another name, Anna, Annb and so on, so every request is a miss and uses
    // up one of the allowance.
    EXPECT_EQ(h.ask("/voice/Ann" + std::string(1, static_cast<char>('a' + i)) + "-join.mp3").status, "200 OK") << i;
  }
  EXPECT_EQ(h.ask("/voice/Bob-join.mp3").status, "404 Not Found") << "a miss past the limit";
  // Anna was stored by the first turn of the loop, so she is still served although this source has
  // no misses left.
  EXPECT_EQ(h.ask("/voice/Anna-join.mp3").status, "200 OK") << "a cached clip is no miss";
  EXPECT_EQ(h.ask("/voice/Bob-join.mp3", "192.0.2.2").status, "200 OK") << "another source has misses of its own";
  // The allowance of the first source plus Bob for the second; the refused miss never reached the
  // service.
  EXPECT_EQ(speech.requests().size(), limit + 1);
}

TEST(VoiceClip, a_service_at_the_admin_panel_s_listener_reads_as_absent) {
  const VoiceService service;
  struct Case {
    const char* panel;
    std::uint16_t port;
    bool absent;
  };
  const Case cases[] = {
      {"127.0.0.1", service.port, true},          {"0.0.0.0", service.port, true},
      {"::", service.port, true},                 {"127.0.0.1", static_cast<std::uint16_t>(service.port + 1), false},
      {"192.0.2.5", service.port, false},         {"::1", service.port, false},
  };
  for (const auto& c : cases) {
    OutsideServices services;
    EXPECT_FALSE(services.voice_service().absent);
    log::Capture capture;
    services.set_panel_listener(c.panel, c.port);
    EXPECT_EQ(services.voice_service().absent, c.absent) << c.panel << " port " << c.port;
    services.set_voice_service(service);
    EXPECT_EQ(capture.count("the voice service is the admin panel's own listener; spoken-name clips are not asked for"),
              c.absent ? 1u : 0u)
        << c.panel << ": told once, not again when the service is set again";
  }
}

// What a live server runs before its first request: its voice service is the fixture.
std::function<void(ServerState&)> speaking_through(const SpeechFixture& speech) {
  // Copies the port out now, so the returned function keeps no reference to the fixture.
  return [port = speech.port()](ServerState& state) {
    VoiceService service;
    service.port = port;
    state.services().set_voice_service(service);
  };
}

TEST(VoiceClipOverHttps, a_browser_gets_the_clip_with_cors_and_a_head_on_a_miss_keeps_it) {
  SpeechFixture speech;
  const std::string mp3 = fake_mp3(2000);
  speech.answer(SpeechFixture::Mode::mp3, mp3);
  TempDir dir;
  LiveServer server(testing_support::loopback_config(dir, testing_support::Transport::tls), speaking_through(speech));
  ASSERT_TRUE(server.up());
  // The head request comes first and misses the cache, so the clip has to be fetched to know its
  // length; the answer gives that length with no body.
  const auto head = curl_answer(server.base() + "/voice/Ann%20Lee-leave.mp3", {"--head"});
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(head.has_line("Content-Length: 2000")) << head.head;
  EXPECT_TRUE(head.has_line("Access-Control-Allow-Origin: *")) << head.head;
  EXPECT_EQ(head.body, "");
  const auto get = curl_answer(server.base() + "/voice/Ann%20Lee-leave.mp3");
  EXPECT_EQ(get.body, mp3);
  EXPECT_TRUE(get.has_line("Content-Type: audio/mpeg")) << get.head;
  EXPECT_EQ(speech.requests().size(), 1u) << "the head stored the clip the get then read";
  // The plus sign makes the path fail to parse, so the 404 comes without a request to the service,
  // yet still with the CORS header.
  const auto refused = curl_answer(server.base() + "/voice/Ann+Lee-join.mp3");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(refused.body, "no voice clip\n");
  EXPECT_TRUE(refused.has_line("Access-Control-Allow-Origin: *")) << refused.head;
  EXPECT_EQ(speech.requests().size(), 1u);
}

// A real hub whose speech address is its own admin panel: a miss would post every name anyone asks for into
// the panel, so the service counts as absent and nothing is posted.
TEST(VoiceClipOverHttps, a_speech_address_that_is_the_panel_s_own_listener_is_never_asked) {
  TempDir dir;
  Config config = testing_support::loopback_config(dir, testing_support::Transport::tls);
  config.hub.enabled = true;
  config.admin_web.enabled = true;
  // With port 0 the panel's port is known only once the server is up, which is why the voice
  // service is set afterwards and not before the start.
  config.admin_web.port = 0;
  ASSERT_TRUE(config.set_admin_password("panel password", testing_support::fake_derive));
  log::Capture capture;
  LiveServer server(config);
  ASSERT_TRUE(server.up());
  const std::string& panel = server.panel_base();
  ASSERT_FALSE(panel.empty()) << "the panel did not start";
  VoiceService service;
  // The port is what follows the last colon; an earlier one belongs to the scheme.
  service.port = static_cast<std::uint16_t>(std::stoul(panel.substr(panel.rfind(':') + 1)));
  server.state().services().set_voice_service(service);
  for (const std::string name : {"Ann", "Bob", "Ann"}) {
    const auto answer = curl_answer(server.base() + "/voice/" + name + "-join.mp3");
    EXPECT_EQ(answer.status_line, "HTTP/1.1 404 Not Found") << name;
    EXPECT_EQ(answer.body, "no voice clip\n") << name;
  }
  // Either message would mean that the server had tried the address, so their sum must be zero.
  // The notice below appears once, however many clips are asked for.
  EXPECT_EQ(capture.count("the voice service refused a name") + capture.count("the voice service is not answering"),
            0u)
      << "clip misses were posted to the panel";
  EXPECT_EQ(capture.count("the voice service is the admin panel's own listener; spoken-name clips are not asked for"),
            1u);
}

// Every miss asks the service and may log; past its limit a source gets the absent service's answer, and
// the service and the log hear nothing of it.
TEST(VoiceClipOverHttps, misses_from_one_address_past_the_limit_ask_nothing_and_log_nothing) {
  SpeechFixture speech;
  speech.answer(SpeechFixture::Mode::refuse);
  TempDir dir;
  LiveServer server(testing_support::loopback_config(dir, testing_support::Transport::tls), speaking_through(speech));
  ASSERT_TRUE(server.up());
  const auto limit = static_cast<std::size_t>(kClipMissBurst);
  log::Capture capture;
  // The index in each name makes all of them different, and refused clips are not stored, so every
  // request is a miss; i % 26 keeps the letter within a to z.
  for (std::size_t i = 0; i < limit + 5; ++i) {
    const std::string name = "Name" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
    const auto answer = curl_answer(server.base() + "/voice/" + name + "-join.mp3");
    // The body is the same before and after the limit, so only the fixture's count and the log
    // below can show where the asking stopped.
    EXPECT_EQ(answer.body, "no voice clip\n") << name;
  }
  EXPECT_EQ(speech.requests().size(), limit) << "misses past the limit reached the service";
  EXPECT_EQ(capture.count("the voice service refused a name"), limit) << "misses past the limit were logged";
}

}  // namespace
}  // namespace harbek::server::http
