// End to end: the real server, started as the command line starts it and pinned to one core, against a
// deliberately naive single-threaded broadcast server of our own, pinned to the same core, in the same run.
// 500 TLS (or plain) WebSocket clients live in ten other processes on other cores and decode every frame.
//
//   storm    500 clients connecting 50 at a time, each batch all at once; the server's resident memory
//            3 s after the last one is in, against before the first, per session (TLS and plain)
//   chat     10 and 50 senders, 100 messages a second in all, every message to all 500
//   flood    50 senders as fast as the server's per-session frame limit lets them (29 a second each)
//
// Reported per phase and server: deliveries per server CPU-second, send-to-delivery p50/p99, loss.
//
//   build/bench/bench/load_driver [--server build/bench/server/harbek-server] [--core 7] [--client-cores 4-6]
//                                 [--runs 3] [--seconds 10] [--only harbek|naive] [--storm-only]
//                                 [--pin-after-start] [--wrap heaptrack,-o,file] [--beside old=other/harbek-server]
// --beside (repeatable) measures another build of the real server (an older one, say) in the same runs,
// under the label before the `=`; the real servers take turns at going first.
// Environment: LOAD_DRIVER_TRIM_PROBE=1 asks the server's allocator to give back what it keeps after each
// storm (through gdb) and reports again; LOAD_DRIVER_UPGRADE_ONLY=1 leaves the real server's sessions
// unauthenticated; LOAD_DRIVER_PERF=<prefix> records a perf profile of the real server through each phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto.h"
#include "frame/frame.h"
#include "loopback_bench_support.h"

// The parent runs one server at a time, steers the client processes over pipes and prints figures
// from the counts they return. The exchange on the pipes is fixed: a connect order answered by one
// byte, then for each phase an Order, a PhaseReport, the total sent and a count of short clients,
// and at last a quit order. Structs cross as raw untagged bytes, so both ends must keep to that
// sequence. In a client process, epoll events move each Client from TCP connect to ready, and
// decoded messages feed its counters and the latencies.
extern char** environ;

namespace {

using namespace harbek;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::accepts;
using bench::free_port;

// kClients must stay a multiple of kBatch: kProcesses is a whole division, and the per-session and
// loss figures divide by kClients, not by the clients actually started.
constexpr int kClients = 500;
constexpr int kBatch = 50;
constexpr int kProcesses = kClients / kBatch;
// The body holds the marker, an 8-byte send time and filler, so it cannot shrink below 16 bytes.
constexpr std::size_t kBody = 200;
// Marks a body as one of this driver's, so that on_frame counts and times nothing else.
constexpr std::array<std::uint8_t, 8> kMagic = {'h', 'b', 'k', 'e', '2', 'e', 'l', 'd'};

// On Linux the steady clock is one clock for the whole machine, so a stamp taken in one client
// process can be subtracted from an arrival time read in another.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "load_driver: %s\n", why.c_str());
  std::exit(1);
}

// Pid 0 means the calling thread; whatever it starts later inherits the mask. The naive server
// calls this in its own fork, so the parent stays unpinned.
void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Both ends are included: 4 and 6 give cores 4, 5 and 6.
void pin_range(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = first; c <= last; ++c) {
    CPU_SET(c, &set);
  }
  ::sched_setaffinity(0, sizeof set, &set);
}

// ---------------------------------------------------------------------------------------------------------
// WebSocket bits both ends use.

std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  // 0x80 marks a final frame, as nothing here is fragmented. A server's frames go unmasked, so the
  // payload can be copied in as it is.
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x80 | opcode)};
  // The length takes the shortest of three forms: 125 bytes go in one byte, 300 become 126, 0x01,
  // 0x2c, and 65536 becomes 127 followed by eight bytes, highest first.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode(const core::Frame& frame) {
  auto bytes = frame.encode();
  if (!bytes) {
    die("a frame does not encode");
  }
  // The vector lives inside the result object, so without the move it would be copied on return.
  return std::move(*bytes);
}

// ---------------------------------------------------------------------------------------------------------
// The naive server: one thread, poll, a queue of encoded frames per client, every MSG_SEND turned into a MSG
// encoded again for each recipient and written as a record and a send of its own.

struct NaiveConn {
  // The connection owns both fd and ssl, but has no destructor for them: the sweep at the end of
  // the server loop releases them. A null ssl means plain TCP.
  int fd = -1;
  SSL* ssl = nullptr;
  // Broadcasts skip a connection until this is set, so no frame can get ahead of the 101 answer.
  bool upgraded = false;
  bool handshaken = false;
  // The request head as it arrives, perhaps over several reads; emptied once the upgrade is
  // answered.
  std::string head;
  bench::WsReader reader;
  // Whole encoded frames, oldest first. The broadcast stops adding at 256, which bounds what a
  // slow reader can cost.
  std::deque<std::vector<std::uint8_t>> out;
  std::size_t out_at = 0;  // bytes of out.front() already written (plain only)
};

// The WebSocket handshake answer: SHA-1 over the client's key joined to the standard's fixed GUID,
// then base64. The 20-byte digest becomes 28 characters and a terminator, well within the 64
// bytes.
std::string accept_key(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned int length = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n));
}

// False when the connection is over.
bool naive_flush(NaiveConn& c) {
  // Sends in order until the queue is empty or the socket is full. A full socket still returns
  // true: what is left stays queued, and the server loop asks for POLLOUT while it does.
  while (!c.out.empty()) {
    const auto& front = c.out.front();
    if (c.ssl != nullptr) {
      // Partial writes are not enabled, so a positive result means the whole frame went. On a
      // would-block the frame stays at the front, because OpenSSL expects the retry to offer the
      // same bytes.
      const int n = SSL_write(c.ssl, front.data(), static_cast<int>(front.size()));
      if (n <= 0) {
        const int error = SSL_get_error(c.ssl, n);
        return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
      }
    } else {
      // A plain send may take part of a frame: with 150 of 220 bytes gone, out_at is 150 and the
      // next call starts there.
      const ssize_t n = ::send(c.fd, front.data() + c.out_at, front.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.out_at += static_cast<std::size_t>(n);
      if (c.out_at < front.size()) {
        return true;
      }
      // Reset before the pop, or the next frame would lose its first bytes.
      c.out_at = 0;
    }
    c.out.pop_front();
  }
  return true;
}

// Each round polls, accepts, serves the ready connections and then closes the finished ones. A
// null ctx selects plain TCP. The loop does not return; stop() ends the process with a signal.
void run_naive_server(int listener, SSL_CTX* ctx) {
  std::map<int, std::unique_ptr<NaiveConn>> conns;
  std::uint64_t next_sender = 1;
  // Keyed by descriptor. The kernel reuses descriptor numbers, but each accept overwrites the
  // entry, so a new connection does not take over an old sender id.
  std::map<int, std::uint64_t> sender_of;
  std::vector<pollfd> polls;
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (true) {
    polls.clear();
    // The listener is entry 0 and connections start at 1; the loops below count on that.
    polls.push_back(pollfd{listener, POLLIN, 0});
    for (auto& [fd, c] : conns) {
      short events = POLLIN;
      // Poll reports a writable socket again and again, so asking for POLLOUT with nothing queued
      // would make the loop spin.
      if (!c->out.empty()) {
        events |= POLLOUT;
      }
      polls.push_back(pollfd{fd, events, 0});
    }
    if (::poll(polls.data(), polls.size(), 1000) < 0) {
      continue;
    }
    if (polls[0].revents != 0) {
      // A storm leaves many connections waiting at once, so take them until accept4 has none left.
      // They are not in this round's poll list and get their first turn in the next.
      while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
          break;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<NaiveConn>();
        c->fd = fd;
        if (ctx != nullptr) {
          c->ssl = SSL_new(ctx);
          SSL_set_fd(c->ssl, fd);
          SSL_set_accept_state(c->ssl);
          // A retried SSL_write may then pass a buffer at another address, as long as the bytes
          // are the same.
          SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        } else {
          // With no TLS there is nothing to shake hands on, so the handshake step is skipped from
          // the start.
          c->handshaken = true;
        }
        sender_of[fd] = next_sender++;
        conns.emplace(fd, std::move(c));
      }
    }
    // Closing waits until the round is over: c refers into conns, and a broadcast may be walking
    // the map when it finds a dead peer, so erasing there would invalidate both.
    std::vector<int> gone;
    for (std::size_t p = 1; p < polls.size(); ++p) {
      if (polls[p].revents == 0) {
        continue;
      }
      const auto found = conns.find(polls[p].fd);
      if (found == conns.end()) {
        continue;
      }
      NaiveConn& c = *found->second;
      bool alive = true;
      if (!c.handshaken) {
        // Called again at each event until it finishes. On success control falls through to the
        // read, because the client's first data may have come in with the end of the handshake.
        const int r = SSL_do_handshake(c.ssl);
        if (r == 1) {
          c.handshaken = true;
        } else {
          const int error = SSL_get_error(c.ssl, r);
          alive = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
          if (!alive) {
            gone.push_back(c.fd);
          }
          continue;
        }
      }
      if ((polls[p].revents & POLLOUT) != 0) {
        alive = naive_flush(c);
      }
      // Read until the socket or the TLS layer would block. Decrypted bytes can sit inside the SSL
      // object, where poll does not see them, and would otherwise wait for the next packet.
      while (alive) {
        int n = 0;
        if (c.ssl != nullptr) {
          n = SSL_read(c.ssl, buffer.data(), static_cast<int>(buffer.size()));
          if (n <= 0) {
            const int error = SSL_get_error(c.ssl, n);
            alive = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            break;
          }
        } else {
          const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) {
            // A result of 0 is the peer closing; a negative one ends the connection unless it only
            // means no data yet.
            alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
          }
          n = static_cast<int>(got);
        }
        if (!c.upgraded) {
          c.head.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
          const auto end = c.head.find("\r\n\r\n");
          if (end == std::string::npos) {
            continue;
          }
          // The 19 is the length of the header name with its colon and space. A request without
          // the header gets an answer computed from an empty key.
          const auto key_at = c.head.find("Sec-WebSocket-Key: ");
          const std::string key =
              key_at == std::string::npos ? "" : c.head.substr(key_at + 19, c.head.find("\r\n", key_at) - key_at - 19);
          const std::string answer =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
          c.out.emplace_back(answer.begin(), answer.end());
          c.upgraded = true;
          // Bytes after the blank line already belong to the WebSocket stream, so the reader has
          // to see them or its framing would start in the wrong place.
          const std::string rest = c.head.substr(end + 4);
          c.head.clear();
          if (!rest.empty()) {
            c.reader.take(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), [](auto, auto) {});
          }
          alive = naive_flush(c);
          continue;
        }
        // Looked up once per read, since all frames of this read come from the same connection.
        const std::uint64_t sender = sender_of[c.fd];
        c.reader.take(buffer.data(), static_cast<std::size_t>(n), [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
          // Clearing alive from inside the callback ends the read loop after this take() and puts
          // the connection on the closing list.
          if (opcode == 0x8) {
            alive = false;
            return;
          }
          if (opcode != 0x2) {
            return;
          }
          auto frame = core::Frame::decode(payload);
          // A frame that does not decode, or is of another type, is ignored without dropping the
          // connection.
          const auto* send = frame ? frame->get<core::MsgSend>() : nullptr;
          if (send == nullptr) {
            return;
          }
          // The body and signature pass through unchanged; only the sender id is the server's own.
          core::Msg msg;
          msg.msg.channel = send->channel;
          msg.msg.msg_id = send->msg_id;
          msg.msg.sender = sender;
          msg.msg.ct = send->ct;
          msg.msg.sig = send->sig;
          msg.msg.sent_at = send->sent_at;
          // Naive: every recipient gets its own encoding and its own write.
          for (auto& [fd, other] : conns) {
            if (!other->upgraded) {
              continue;
            }
            // The message is dropped for this recipient alone and shows up in the loss figure.
            if (other->out.size() >= 256) {
              continue;
            }
            other->out.push_back(server_frame(0x2, encode(core::Frame(msg))));
            // The sender gets its copy too, but its queue is flushed once after the read loop, not
            // in the middle of handling its own input.
            if (other.get() != &c && !naive_flush(*other)) {
              gone.push_back(fd);
            }
          }
        });
      }
      // Sends the sender's own copies and anything queued during the read.
      if (alive) {
        alive = naive_flush(c);
      }
      if (!alive) {
        gone.push_back(c.fd);
      }
    }
    // The same descriptor can be listed more than once, for example by two failed broadcasts. The
    // lookup skips the repeats, and as accepts happen only at the top of a round, a repeat cannot
    // hit a new connection that reuses the number.
    for (const int fd : gone) {
      const auto found = conns.find(fd);
      if (found == conns.end()) {
        continue;
      }
      if (found->second->ssl != nullptr) {
        SSL_free(found->second->ssl);
      }
      ::close(fd);
      conns.erase(found);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Servers under test, as processes.

struct ServerProcess {
  // The process that was started. taskset replaces itself with the program it runs, so without a
  // wrapper this is the server's own pid.
  pid_t pid = -1;
  std::uint16_t port = 0;

  // utime + stime of the whole process, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // fields are counted from the last closing one.
    const auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // After the name come the state and ten more fields; utime and stime, fields 14 and 15 of the
    // line, follow.
    for (int i = 0; i < 11; ++i) {
      fields >> skip;
    }
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    // The kernel counts in clock ticks: at 100 a second, 250 + 50 ticks are 3.0 seconds. Short
    // differences are therefore coarse.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::size_t rss_bytes() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) {
        // The kernel gives the value in kB units of 1024 bytes.
        return std::stoull(line.substr(6)) * 1024;
      }
    }
    // No such line, as when the process is gone, reads as 0.
    return 0;
  }
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) {
        return std::stoi(line.substr(8));
      }
    }
    return 0;
  }
  void stop() {
    if (pid > 0) {
      if (std::getenv("LOAD_DRIVER_KILL") != nullptr) {
        // Killed, the server under a profiler has what it still held reported as leaked.
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child = 0; children >> child;) {
          ::kill(child, SIGKILL);
        }
      }
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      // With the pid cleared a second stop() does nothing, rather than signal a process that may
      // since have been given the number.
      pid = -1;
    }
  }
};

// Starts a program found through PATH, with stdout and stderr both going to the log. It does not
// wait: the caller must reap the pid. Failing to start ends the whole run.
int spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  // argv needs writable strings that outlive the spawn call, hence a copy that is filled before
  // any pointer is taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets several programs share a log, as setup and the later pinning do with setup.log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    die("could not start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A fresh data directory, the configuration the operator's setup writes, then `run` pinned to `core`.
ServerProcess start_real(const std::string& exe, const fs::path& dir, int core, bool tls, bool pin_after_start,
                         const std::string& wrap = {}) {
  // A failed earlier start leaves nothing behind, but this also removes the last server's
  // certificate, so that server must have stopped by now.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ServerProcess s;
  s.port = free_port();
  const std::string config = (dir / "harbek.toml").string();
  const pid_t setup = spawn({exe, "setup", "--non-interactive", "--config", config, "--data-dir",
                             (dir / "data").string(), "--bind", "127.0.0.1", "--control-port",
                             std::to_string(s.port), "--media-port", std::to_string(free_port())},
                            dir / "setup.log");
  // The configuration does not exist until setup has finished, so its exit has to be awaited and
  // checked.
  int status = 0;
  ::waitpid(setup, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("setup failed; see " + (dir / "setup.log").string());
  }
  // Room for every client of the run.
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The line is replaced from the key to its end, whatever number setup wrote. Without such a line
  // the file goes back unchanged.
  const auto at = text.find("max_users = ");
  if (at != std::string::npos) {
    text.replace(at, text.find('\n', at) - at, "max_users = 100000");
  }
  std::ofstream(config) << text;
  std::vector<std::string> args = {"taskset", "-c", std::to_string(core), exe, "run", "--config", config};
  if (pin_after_start) {
    // Drops "taskset -c <core>", so the server starts free to use every core and is pinned further
    // down.
    args.erase(args.begin(), args.begin() + 3);
  }
  if (!wrap.empty()) {
    std::vector<std::string> prefix;
    std::istringstream parts(wrap);
    for (std::string part; std::getline(parts, part, ',');) {
      prefix.push_back(part);
    }
    // The wrapper goes after the three taskset words, so that it and the server inherit the pin:
    // "heaptrack,-o,f" gives taskset -c 7 heaptrack -o f, then the server and its arguments.
    args.insert(args.begin() + (pin_after_start ? 0 : 3), prefix.begin(), prefix.end());
  }
  if (!tls) {
    args.push_back("--insecure");
  }
  s.pid = spawn(args, dir / "server.log");
  // The port accepting a connection is the sign of readiness. Setup errors were caught above, so
  // running out of time here means the server itself did not start.
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!accepts(s.port)) {
    if (Clock::now() > give_up) {
      die("the server did not come up; see " + (dir / "server.log").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pin_after_start) {
    // The -a covers the threads that already exist; without it only the main thread would move.
    const pid_t pinning = spawn({"taskset", "-a", "-p", "-c", std::to_string(core), std::to_string(s.pid)},
                                dir / "setup.log");
    ::waitpid(pinning, nullptr, 0);
  }
  return s;
}

// The socket is bound and listening before the fork, so clients can connect at once and no wait
// for readiness is needed. The certificate files are read only when tls is set.
ServerProcess start_naive(const fs::path& cert_dir, int core, bool tls) {
  ServerProcess s;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1024) != 0) {
    die("the naive server could not listen");
  }
  socklen_t length = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
  s.port = ntohs(at.sin_port);
  s.pid = ::fork();
  if (s.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Pinned after the fork, so the parent's own mask does not change.
    pin(core);
    SSL_CTX* ctx = nullptr;
    if (tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(ctx, (cert_dir / "tls_cert.pem").c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, (cert_dir / "tls_key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
        ::_exit(9);
      }
    }
    run_naive_server(listener, ctx);
    ::_exit(0);
  }
  ::close(listener);
  return s;
}

// ---------------------------------------------------------------------------------------------------------
// Clients: one process per batch of 50, one thread, non-blocking sockets under epoll.

enum class Step : std::uint8_t { tcp, tls, upgrade, welcome, auth, ready, dead };

// One simulated user. Its step only moves forward, from tcp to ready, skipping tls on plain runs
// and welcome and auth when there is no login; dead can follow any step and is final.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  Step step = Step::tcp;
  // Runs from 0 to 499 over all processes. It decides the source address, the message ids and who
  // posts.
  int index = 0;  // across the run
  std::string head;
  bench::WsReader reader;
  // While this is not empty, new writes are appended here instead of going to the socket, which
  // keeps the byte order.
  std::vector<std::uint8_t> pending;  // bytes a would-block write left
  // Random keys for each client, so that every login presents an identity of its own.
  core::crypto::Seed seed{};
  core::crypto::Key32 x25519{};
  // Where chat_frame posts. It is taken from the server's AuthOk and stays 0 when there was no
  // login.
  std::uint64_t channel = 0;
  std::uint64_t received = 0;
};

// What the parent tells a client process.
struct Order {
  // The other fields are read only for a phase order.
  enum Kind : std::uint8_t { connect, phase, quit } kind = connect;
  int senders = 0;
  double per_sender = 0;  // messages a second
  double seconds = 0;
};

// Sent through a pipe as raw bytes, so it must stay free of pointers and containers; the fixed
// array is there for that.
struct PhaseReport {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  // Clients that got nothing at all, and clients that missed something.
  std::uint64_t silent = 0;
  std::uint64_t short_of = 0;
  // How many entries of sample are filled; the rest are zeros and must not be read as latencies.
  std::uint64_t samples = 0;
  // Latencies in µs, a sorted sample, so the parent can pool them.
  std::array<std::uint32_t, 4096> sample{};
};

struct ClientProcess {
  pid_t pid = -1;
  // The parent's ends of the two pipes: orders go out through to, answers come back through from.
  int to = -1;
  int from = -1;
};

// Writes what the socket takes now and keeps the rest for later.
bool client_write(Client& c, std::span<const std::uint8_t> bytes) {
  // Earlier bytes are still waiting, so these must queue behind them. The next event on the socket
  // sends them through advance().
  if (!c.pending.empty()) {
    c.pending.insert(c.pending.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    long n = 0;
    if (c.ssl != nullptr) {
      n = SSL_write(c.ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
      // False means the connection has failed. A would-block is a success: the unsent tail is kept
      // below.
      if (n <= 0) {
        const int error = SSL_get_error(c.ssl, static_cast<int>(n));
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
          return false;
        }
        break;
      }
    } else {
      n = ::send(c.fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN) {
          return false;
        }
        break;
      }
    }
    at += static_cast<std::size_t>(n);
  }
  // Empty when everything went out. If 80 of 200 bytes were taken, the last 120 are kept.
  c.pending.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return true;
}

// Marks the client dead on a failed write, so callers must set the next step before the call, or
// they would overwrite that.
void client_frame(Client& c, const core::Frame& frame) {
  const auto bytes = encode(frame);
  if (!client_write(c, bench::ws_client_frame(0x2, bytes))) {
    c.step = Step::dead;
  }
}

std::vector<std::uint8_t> chat_frame(const Client& c, std::uint32_t seq) {
  core::MsgSend f;
  f.channel = c.channel;
  // Index and sequence number together make the id distinct within a phase; the sequence starts at
  // 0 again in the next.
  std::memcpy(f.msg_id.data(), &c.index, sizeof c.index);
  std::memcpy(f.msg_id.data() + 4, &seq, sizeof seq);
  f.ct.assign(kBody, 0x2e);
  std::copy(kMagic.begin(), kMagic.end(), f.ct.begin());
  // Stamped before the write, so time spent in the client's own pending buffer counts as latency.
  // The raw byte order is fine as sender and receiver run on one machine.
  const std::int64_t stamp = mono_ns();
  std::memcpy(f.ct.data() + kMagic.size(), &stamp, sizeof stamp);
  f.sent_at = server::now_ms();
  return bench::ws_client_frame(0x2, encode(core::Frame(std::move(f))));
}

// One process's share of the clients, all on one thread. Failures end the process with a code of
// their own: 11 storm too slow, 12 a client lost during it, 13 undecodable frame, 14 no welcome,
// 15 login refused.
class ClientSide {
 public:
  ClientSide(int first, int count, std::uint16_t port, bool tls, bool real)
      : first_(first), count_(count), port_(port), real_(real), epoll_(::epoll_create1(0)) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
    }
  }

  // False until connect_all has run. Until then the process can simply block on its pipe, as there
  // are no sockets to read.
  bool connected() const { return !clients_.empty(); }

  // Connects every client at once and runs them until each is ready (or dead).
  void connect_all() {
    // Sized once and not grown again: epoll events carry indexes into it, and run_phase holds
    // pointers to its elements.
    clients_.resize(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) {
      Client& c = clients_[static_cast<std::size_t>(i)];
      // The third batch, with first_ at 100, holds clients 100 to 149.
      c.index = first_ + i;
      c.seed = core::crypto::random_32();
      c.x25519 = core::crypto::random_32();
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Sources spread over the loopback range, as many clients on many hosts would be.
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // The last octet runs from 2 to 201, so index 200 shares its source with index 0.
      from.sin_addr.s_addr = htonl(0x7f000001u + 1 + static_cast<std::uint32_t>(c.index % 200));
      ::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      epoll_event ev{};
      // Edge-triggered: an event is told once and not repeated, so advance() must go on until the
      // socket would block. A write edge also reports the end of the connect and room for pending
      // bytes.
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    // A storm that takes over a minute ends this process; the parent's read then finds the pipe
    // closed and ends the run too.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (std::any_of(clients_.begin(), clients_.end(),
                       [](const Client& c) { return c.step != Step::ready && c.step != Step::dead; })) {
      if (Clock::now() > give_up) {
        ::_exit(11);
      }
      poll_once(50);
    }
    // One lost client spoils the run, because memory per session is divided by the full 500.
    if (std::any_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.step == Step::dead; })) {
      ::_exit(12);
    }
  }

  // Keeps reading, as a client does, until `fd` has something to say: a server must not find its clients
  // stopped between phases.
  void listen_until_readable(int fd) {
    while (true) {
      pollfd p{fd, POLLIN, 0};
      // A zero timeout only looks at the pipe; the waiting is done on the sockets, so an order is
      // noticed within about 20 ms.
      if (::poll(&p, 1, 0) > 0) {
        return;
      }
      poll_once(20);
    }
  }

  // Runs the phase: the first `senders` clients of the whole run post; everyone listens 2 s past the end.
  PhaseReport run_phase(const Order& order) {
    // on_frame also counts what arrives between phases, so the counts and latencies start afresh
    // here.
    for (Client& c : clients_) {
      c.received = 0;
    }
    latencies_.clear();
    PhaseReport report;
    struct Poster {
      Client* client;
      Clock::time_point next;
      std::uint32_t seq = 0;
    };
    std::vector<Poster> posters;
    // The parent hands out orders one process after another; the 100 ms lead lets the others get
    // theirs before the first post.
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    // At 29 messages a second this is about 34.5 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / order.per_sender));
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(order.seconds));
    for (Client& c : clients_) {
      // Senders spread over the processes: rank 0 is the first client of each batch in turn.
      const int rank = (c.index % kBatch) * kProcesses + c.index / kBatch;
      if (rank < order.senders) {
        // Starts are staggered over one interval: with 10 senders at 100 ms, rank 3 begins 30 ms
        // in, so the posts do not come in bursts.
        posters.push_back(Poster{&c, start + interval * rank / std::max(1, order.senders)});
      }
    }
    const auto listen_until = end + std::chrono::seconds(2);
    while (Clock::now() < listen_until) {
      auto wake = listen_until;
      const auto now = Clock::now();
      for (Poster& p : posters) {
        // A poster that fell behind sends all that is due at once, which keeps the number of
        // messages offered the same.
        while (p.next < end && p.next <= now) {
          if (!client_write(*p.client, chat_frame(*p.client, p.seq++))) {
            p.client->step = Step::dead;
          }
          // Counted even if the write failed, so such a message appears as loss.
          ++report.sent;
          p.next += interval;
        }
        if (p.next < end) {
          wake = std::min(wake, p.next);
        }
      }
      // Sleeps until the next post is due, but 50 ms at most; a time already past becomes 0.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      poll_once(static_cast<int>(std::clamp<long>(wait, 0, 50)));
    }
    for (const Client& c : clients_) {
      report.delivered += c.received;
    }
    // What the other processes sent is not known here: the parent fills in `short_of` from the totals.
    for (const Client& c : clients_) {
      report.silent += c.received == 0 ? 1 : 0;
      // Kept for start_clients, which compares each count with the total once the parent has sent
      // it.
      received_.push_back(c.received);
    }
    std::sort(latencies_.begin(), latencies_.end());
    report.samples = std::min<std::uint64_t>(latencies_.size(), report.sample.size());
    for (std::size_t i = 0; i < report.samples; ++i) {
      // An even spread over the sorted latencies keeps their distribution.
      const std::size_t at = latencies_.size() * i / report.samples;
      // Nanoseconds become microseconds, capped at what 32 bits can hold.
      report.sample[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(latencies_[at] / 1000, UINT32_MAX));
    }
    return report;
  }

 private:
  // Takes up to 64 events; any more stay with the kernel for the next call.
  void poll_once(int timeout_ms) {
    std::array<epoll_event, 64> events;
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int e = 0; e < n; ++e) {
      Client& c = clients_[events[static_cast<std::size_t>(e)].data.u32];
      advance(c);
    }
  }

  // Carries a client as far as it can go on one event. The steps fall through instead of waiting
  // for another event, because an edge already reported may not come again.
  void advance(Client& c) {
    if (c.step == Step::dead) {
      return;
    }
    if (!c.pending.empty()) {
      std::vector<std::uint8_t> rest;
      // Emptied first, since client_write only appends while pending holds anything.
      rest.swap(c.pending);
      if (!client_write(c, rest)) {
        c.step = Step::dead;
        return;
      }
    }
    if (c.step == Step::tcp) {
      // A non-blocking connect leaves its outcome in SO_ERROR; 0 means connected.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        c.step = Step::dead;
        return;
      }
      if (ctx_ != nullptr) {
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_connect_state(c.ssl);
        SSL_set_mode(c.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        c.step = Step::tls;
      } else {
        start_upgrade(c);
      }
    }
    if (c.step == Step::tls) {
      const int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        const int error = SSL_get_error(c.ssl, r);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          c.step = Step::dead;
        }
        return;
      }
      // Sent in the same pass, as finishing the handshake need not bring a further event.
      start_upgrade(c);
    }
    read_all(c);
  }

  void start_upgrade(Client& c) {
    // Set before the write, so that a failure can replace it with dead.
    c.step = Step::upgrade;
    if (!client_write(c, std::span(reinterpret_cast<const std::uint8_t*>(bench::kUpgrade.data()),
                                   bench::kUpgrade.size()))) {
      c.step = Step::dead;
    }
  }

  // Empties the socket, as edge triggering requires, and stops early if a frame makes the client
  // dead.
  void read_all(Client& c) {
    while (c.step != Step::dead) {
      long n = 0;
      if (c.ssl != nullptr) {
        n = SSL_read(c.ssl, buffer_.data(), static_cast<int>(buffer_.size()));
        if (n <= 0) {
          const int error = SSL_get_error(c.ssl, static_cast<int>(n));
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            c.step = Step::dead;
          }
          return;
        }
      } else {
        n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) {
          if (n == 0 || errno != EAGAIN) {
            c.step = Step::dead;
          }
          return;
        }
      }
      // Taken once per read, before decoding, so frames read together share one arrival time and
      // the cost of decoding them is left out of it.
      const std::int64_t arrived = mono_ns();
      // Where WebSocket bytes begin in the buffer. If 30 bytes bring the head to 150 with the
      // blank line at 130, 16 bytes are left over and framing starts at 14.
      std::size_t at = 0;
      if (c.step == Step::upgrade) {
        c.head.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(n));
        const auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          continue;
        }
        if (!c.head.starts_with("HTTP/1.1 101")) {
          c.step = Step::dead;
          return;
        }
        // What followed the head is already WebSocket framing.
        at = static_cast<std::size_t>(n) - (c.head.size() - end - 4);
        c.head.clear();
        // Logging in continues with Hello; without a login the client is ready as soon as it is
        // upgraded.
        if (real_) {
          core::Hello hello;
          hello.proto = 1;
          hello.client_name = "load";
          hello.client_version = "1";
          c.step = Step::welcome;
          client_frame(c, core::Frame(std::move(hello)));
        } else {
          c.step = Step::ready;
        }
      }
      c.reader.take(buffer_.data() + at, static_cast<std::size_t>(n) - at,
                    [&](std::uint8_t opcode, std::span<const std::uint8_t> payload) {
                      on_frame(c, opcode, payload, arrived);
                    });
    }
  }

  void on_frame(Client& c, std::uint8_t opcode, std::span<const std::uint8_t> payload, std::int64_t arrived) {
    // A ping is answered with a pong carrying the same payload, as the protocol asks.
    if (opcode == 0x9) {
      if (!client_write(c, bench::ws_client_frame(0xA, payload))) {
        c.step = Step::dead;
      }
      return;
    }
    if (opcode == 0x8) {
      c.step = Step::dead;
      return;
    }
    if (opcode != 0x2) {
      return;
    }
    // Every frame is decoded, as a client would.
    auto frame = core::Frame::decode(payload);
    if (!frame) {
      ::_exit(13);
    }
    // Checked before the login steps, so a broadcast that comes in while a client is still logging
    // in is not taken for a reply.
    if (const auto* msg = frame->get<core::Msg>()) {
      const auto& ct = msg->msg.ct;
      // The size check must come first: the marker and the 8 bytes of the stamp are read from the
      // body.
      if (ct.size() >= kMagic.size() + 8 && std::equal(kMagic.begin(), kMagic.end(), ct.begin())) {
        std::int64_t stamp = 0;
        std::memcpy(&stamp, ct.data() + kMagic.size(), sizeof stamp);
        latencies_.push_back(arrived - stamp);
        ++c.received;
      }
      return;
    }
    if (c.step == Step::welcome) {
      const auto* welcome = frame->get<core::Welcome>();
      if (welcome == nullptr) {
        ::_exit(14);
      }
      // The proof is signed with this client's seed over the server's id, its nonce and the x25519
      // key, so it can only be built once Welcome has arrived.
      core::IdentSet ident;
      ident.display_name = "load " + std::to_string(c.index);
      ident.pubkey = core::crypto::x25519_public(c.x25519);
      ident.sign_pub = core::crypto::ed25519_public(c.seed);
      ident.proof = core::crypto::sign_ident_proof(c.seed, welcome->server_id, welcome->nonce, ident.pubkey);
      c.step = Step::auth;
      client_frame(c, core::Frame(std::move(ident)));
      return;
    }
    if (c.step == Step::auth) {
      // A refusal ends the process, since every client is needed. Other frames at this step are
      // passed over and the wait goes on.
      if (const auto* error = frame->get<core::Error>()) {
        std::fprintf(stderr, "client %d refused: %s\n", c.index, error->detail.value_or("").c_str());
        ::_exit(15);
      }
      if (const auto* ok = frame->get<core::AuthOk>()) {
        for (const auto& channel : ok->channels) {
          // Posts go to the first channel of kind 0 in the list; with none there, channel stays 0.
          if (channel.kind == 0) {
            c.channel = channel.id;
            break;
          }
        }
        c.step = Step::ready;
      }
    }
  }

  int first_;
  int count_;
  std::uint16_t port_;
  bool real_;
  // Null on plain runs; advance() decides by it whether to start TLS.
  SSL_CTX* ctx_ = nullptr;
  int epoll_;
  std::vector<Client> clients_;
  std::vector<std::int64_t> latencies_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};

 public:
  // Per client, what it received in the last phase.
  std::vector<std::uint64_t> received_;
};

// A pipe may deliver a large struct in pieces, hence the loop. End of file or an error means the
// other side is gone, and the calling process exits with 4, be it parent or client.
void read_exact(int fd, void* into, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(into);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) {
      ::_exit(4);
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Relies on a blocking pipe taking the whole buffer in one call; a short write counts as failure.
void write_exact(int fd, const void* from, std::size_t size) {
  if (::write(fd, from, size) != static_cast<ssize_t>(size)) {
    ::_exit(4);
  }
}

// Forks the process for one batch and returns the parent's pipe ends. The child stays in its order
// loop until it is told to quit or its parent dies.
ClientProcess start_clients(int batch, std::uint16_t port, bool tls, bool real, int first_core, int last_core) {
  int to[2];
  int from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) {
    die("pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(to[1]);
    ::close(from[0]);
    pin_range(first_core, last_core);
    ClientSide side(batch * kBatch, kBatch, port, tls, real);
    while (true) {
      // Once connected, the sockets are served while waiting; before that, read_exact just blocks.
      if (side.connected()) {
        side.listen_until_readable(to[0]);
      }
      Order order;
      read_exact(to[0], &order, sizeof order);
      if (order.kind == Order::quit) {
        ::_exit(0);
      }
      if (order.kind == Order::connect) {
        side.connect_all();
        const char done = 1;
        write_exact(from[1], &done, 1);
      } else {
        // run_phase appends to this list, so counts of the previous phase must go first.
        side.received_.clear();
        auto report = std::make_unique<PhaseReport>(side.run_phase(order));
        write_exact(from[1], report.get(), sizeof *report);
        // Then how many of this process's clients fell short of the total the parent sends back.
        std::uint64_t total = 0;
        // Arrives only after the parent has gathered every report, since no process knows alone
        // how much all of them sent.
        read_exact(to[0], &total, sizeof total);
        std::uint64_t short_of = 0;
        for (const auto r : side.received_) {
          short_of += r < total ? 1 : 0;
        }
        write_exact(from[1], &short_of, sizeof short_of);
      }
    }
  }
  ::close(to[0]);
  ::close(from[1]);
  // The caller must close both descriptors and reap the pid, as measure() does at its end.
  return ClientProcess{pid, to[1], from[0]};
}

// ---------------------------------------------------------------------------------------------------------

// By default the server gets the last core and the clients the three before it (fewer on a small machine).
struct Args {
  std::string server = "build/bench/server/harbek-server";
  // With 8 cores the server gets 7 and the clients 4 to 6; with one core all of them share 0.
  int core = std::max(0, static_cast<int>(std::thread::hardware_concurrency()) - 1);
  // Worked out from the default core when Args is created, so --core alone does not move the
  // clients.
  int client_first = std::max(0, core - 3);
  int client_last = std::max(0, core - 1);
  int runs = 3;
  double seconds = 10;
  std::string only;
  // Start the real server on every core, then pin all its threads to `core`: how it ran before it sized
  // its runtime from its affinity.
  bool pin_after_start = false;
  // Only the connect storms, no message phases.
  bool storm_only = false;
  // A program the real server runs under (a profiler), and its arguments, split at commas.
  std::string wrap;
  // Other builds of the real server, measured in the same runs: label and program.
  std::vector<std::pair<std::string, std::string>> beside;
};

struct Figures {
  double per_cpu_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double lost_pct = 0;
  double cpu_pct = 0;
};

// One server, one transport: the storm, then (when asked) the phases. Prints a line per measurement.
void measure(const Args& args, const std::string& name, ServerProcess server, bool tls, bool phases) {
  // The name decides whether clients log in, which is why main refuses "naive" as a label for
  // another build.
  const bool real = name != "naive";
  const std::size_t rss_before = server.rss_bytes();
  std::vector<ClientProcess> procs;
  // All ten processes exist before the first connects, so forking does not disturb the storm.
  for (int b = 0; b < kProcesses; ++b) {
    // Upgraded only, the real server's sessions stay unauthenticated.
    const bool handshake = real && std::getenv("LOAD_DRIVER_UPGRADE_ONLY") == nullptr;
    procs.push_back(start_clients(b, server.port, tls, handshake, args.client_first, args.client_last));
  }
  // Waiting for each answer before the next order makes the batches follow one another, 50 clients
  // at a time.
  for (auto& p : procs) {
    Order order;
    order.kind = Order::connect;
    write_exact(p.to, &order, sizeof order);
    char done = 0;
    read_exact(p.from, &done, 1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t rss_after = server.rss_bytes();
  std::printf("%-7s %-5s storm: %.1f KiB per session (RSS %.1f -> %.1f MiB, %d threads)\n", name.c_str(),
              tls ? "tls" : "plain", static_cast<double>(rss_after - rss_before) / kClients / 1024.0,
              static_cast<double>(rss_before) / 1048576.0, static_cast<double>(rss_after) / 1048576.0,
              server.threads());
  std::fflush(stdout);
  if (std::getenv("LOAD_DRIVER_TRIM_PROBE") != nullptr) {
    // How much of that is freed memory the allocator kept: give it back and read again.
    const pid_t gdb = spawn({"gdb", "-p", std::to_string(server.pid), "-batch", "-ex", "call (int)malloc_trim(0)"},
                            "/dev/null");
    ::waitpid(gdb, nullptr, 0);
    // Uses the same starting point as the storm line, so the gap between the two is what the
    // allocator had kept.
    std::printf("        after malloc_trim: %.1f KiB per session\n",
                static_cast<double>(server.rss_bytes() - rss_before) / kClients / 1024.0);
  }
  if (phases) {
    // Both chat phases offer 100 messages a second, 10 x 10 and 50 x 2; the flood offers 50 x 29 =
    // 1450, or 725000 deliveries a second.
    const struct {
      const char* label;
      int senders;
      double per_sender;
    } kPhases[] = {{"chat 10 senders", 10, 10.0}, {"chat 50 senders", 50, 2.0}, {"flood 50 senders", 50, 29.0}};
    for (const auto& phase : kPhases) {
      Order order;
      order.kind = Order::phase;
      order.senders = phase.senders;
      order.per_sender = phase.per_sender;
      order.seconds = args.seconds;
      // Read before any order goes out, so the figure covers all the server does for the phase.
      const double cpu_before = server.cpu_seconds();
      const auto wall_before = Clock::now();
      for (auto& p : procs) {
        write_exact(p.to, &order, sizeof order);
      }
      // A profile of the real server through this phase: LOAD_DRIVER_PERF=<file prefix>.
      pid_t profiler = -1;
      if (const char* prefix = std::getenv("LOAD_DRIVER_PERF"); prefix != nullptr && real) {
        const std::string file = std::string(prefix) + "-" + name + "-" + std::to_string(phase.senders) + "-" +
                                 std::to_string(static_cast<int>(phase.per_sender));
        // Records for the sending time only, not for the two seconds of listening that follow.
        profiler = spawn({"perf", "record", "-q", "-F", "4000", "-g", "-p", std::to_string(server.pid), "-o", file,
                          "--", "sleep", std::to_string(static_cast<int>(args.seconds))},
                         "/dev/null");
      }
      std::uint64_t sent = 0;
      std::uint64_t delivered = 0;
      std::uint64_t silent = 0;
      std::vector<std::uint32_t> pooled;
      // Each read blocks until that process has finished its phase; the reports wait in their
      // pipes meanwhile.
      for (auto& p : procs) {
        auto report = std::make_unique<PhaseReport>();
        read_exact(p.from, report.get(), sizeof *report);
        sent += report->sent;
        delivered += report->delivered;
        silent += report->silent;
        // Each process's sample stands for its deliveries.
        const std::uint64_t weight = report->samples == 0 ? 0 : std::max<std::uint64_t>(1, report->delivered / 512);
        // Takes about 512 entries per process, each repeated by weight. With 50000 deliveries and
        // a full sample, every 8th entry is repeated 97 times, giving 49664 values; a process with
        // more deliveries thus counts for more in the percentiles.
        for (std::size_t i = 0; i < report->samples; i += std::max<std::size_t>(1, report->samples / 512)) {
          pooled.insert(pooled.end(), weight, report->sample[i]);
        }
      }
      std::uint64_t short_of = 0;
      for (auto& p : procs) {
        // The children compare against the sum over all processes, so this must wait for the last
        // report.
        write_exact(p.to, &sent, sizeof sent);
        std::uint64_t n = 0;
        read_exact(p.from, &n, sizeof n);
        short_of += n;
      }
      if (profiler > 0) {
        ::waitpid(profiler, nullptr, 0);
      }
      // Server time covers the lead-in, the sending and the listening.
      const double cpu = server.cpu_seconds() - cpu_before;
      // A 10-second phase lasts at least 12.1 seconds here, so the cpu percentage is an average
      // that includes the quiet ends.
      const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
      std::sort(pooled.begin(), pooled.end());
      const auto q = [&](double p) {
        // The position is rounded down: among 1001 values p99 is number 990, counted from 0.
        // Microseconds become milliseconds.
        return pooled.empty() ? 0.0 : pooled[static_cast<std::size_t>(p * static_cast<double>(pooled.size() - 1))] / 1000.0;
      };
      // Every message should reach all 500 clients, its sender included: 1000 sent means 500000
      // deliveries.
      const double expected = static_cast<double>(sent) * kClients;
      std::printf("%-7s %-5s %-17s sent %6llu  delivered %8llu  lost %5.2f%%  %8.0f per CPU-s  p50 %6.1f ms  p99 %6.1f ms"
                  "  cpu %5.1f%%  short %llu silent %llu\n",
                  name.c_str(), tls ? "tls" : "plain", phase.label, static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(delivered), 100.0 * (expected - static_cast<double>(delivered)) / expected,
                  static_cast<double>(delivered) / cpu, q(0.5), q(0.99), 100.0 * cpu / wall,
                  static_cast<unsigned long long>(short_of), static_cast<unsigned long long>(silent));
      std::fflush(stdout);
    }
  }
  // Reaping the clients before returning leaves the core range free for the next server's run.
  for (auto& p : procs) {
    Order order;
    order.kind = Order::quit;
    write_exact(p.to, &order, sizeof order);
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.to);
    ::close(p.from);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pin-after-start" || flag == "--storm-only") {
      (flag == "--storm-only" ? args.storm_only : args.pin_after_start) = true;
      // These flags take no value, so stepping back one makes the loop's step of two move on by
      // one.
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      die("no value for " + flag);
    }
    const std::string value = argv[i + 1];
    if (flag == "--server") {
      args.server = value;
    } else if (flag == "--core") {
      args.core = std::stoi(value);
    } else if (flag == "--client-cores") {
      // "4-6" gives 4 and 6. A single number without a dash sets both ends to it.
      args.client_first = std::stoi(value.substr(0, value.find('-')));
      args.client_last = std::stoi(value.substr(value.find('-') + 1));
    } else if (flag == "--runs") {
      args.runs = std::stoi(value);
    } else if (flag == "--seconds") {
      args.seconds = std::stod(value);
    } else if (flag == "--wrap") {
      args.wrap = value;
    } else if (flag == "--only") {
      args.only = value;
    } else if (flag == "--beside") {
      // Splits at the first equals sign, so the program's path may contain others.
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0 || value.substr(0, equals) == "naive") {
        die("--beside takes label=program, with a label other than naive");
      }
      args.beside.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else {
      die("unknown flag " + flag);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The process id in the name keeps runs that overlap in separate directories.
  const fs::path dir = fs::temp_directory_path() / ("harbek-load-" + std::to_string(::getpid()));
  for (int run = 1; run <= args.runs; ++run) {
    std::printf("== run %d\n", run);
    for (const bool tls : {true, false}) {
      // The message phases run over TLS only; plain runs stop after the storm.
      const bool phases = tls && !args.storm_only;
      // Any --only value other than these two names leaves both kinds of server in.
      if (args.only != "naive") {
        std::vector<std::pair<std::string, std::string>> builds = {{"harbek", args.server}};
        builds.insert(builds.end(), args.beside.begin(), args.beside.end());
        // Each goes first in turn, so a drift in the machine's load favours none.
        std::rotate(builds.begin(), builds.begin() + (run - 1) % static_cast<int>(builds.size()), builds.end());
        for (const auto& [name, exe] : builds) {
          ServerProcess real = start_real(exe, dir / "real", args.core, tls, args.pin_after_start, args.wrap);
          measure(args, name, real, tls, phases);
          real.stop();
        }
      }
      if (args.only != "harbek") {
        // The naive server serves the certificate the real one generated.
        if (!fs::exists(dir / "real" / "data" / "tls_cert.pem")) {
          // Needed when no real server has run yet, as with --only naive; it is started and
          // stopped just for its setup to leave the files.
          start_real(args.server, dir / "real", args.core, true, false).stop();
        }
        ServerProcess naive = start_naive(dir / "real" / "data", args.core, tls);
        // Same core and same client cores as the real server had, once that has stopped, so the
        // two do not compete.
        measure(args, "naive", naive, tls, phases);
        naive.stop();
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
