/*
 * Lets code that manages DNS records and a tunnel run against 127.0.0.1. The constructor prepares
 * certificates, token file and port, then starts one thread; section() gives the matching
 * settings. serve() takes one connection at a time, reads one request, has handle() log it and
 * work out the reply, runs a matching hook, waits out a scripted delay and writes. The test's
 * thread and that thread share records, configuration, log and scripts under one mutex. Make the
 * mock before the client loads its trusted roots, since the constructor sets the variable that
 * names them.
 */
#pragma once

// A loopback stand-in for the tunnel and DNS provider's API: HTTPS with a certificate from an authority made
// for the run (trusted through SSL_CERT_FILE), the DNS records of one zone and one tunnel's configuration in memory,
// every request recorded, and faults scripted per call.

#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "selftest/test_authority.h"
#include "temp_dir.h"

namespace harbek::server::testing_support {

// SSL_CERT_FILE belongs to the whole process, so mocks that overlap must go in reverse order of
// their making, or the variable ends up naming a file of the wrong one.
class ProviderMock {
 public:
  static constexpr std::string_view kToken = "mock-token";
  static constexpr std::string_view kAccount = "acct-1";
  static constexpr std::string_view kZone = "zone-1";
  static constexpr std::string_view kTunnel = "tunnel-1";

  struct Logged {
    std::string method;
    std::string target;
    // The parsed JSON, or a JSON string holding the raw text when it does not parse, as with the
    // empty body of a GET.
    nlohmann::json body;
  };
  struct Record {
    std::string id;
    std::string type;
    std::string name;
    std::string content;
  };
  // Answers the `nth` request of `method` (counted from 1) with this instead of doing it.
  struct Fault {
    std::string method;
    // Counted per method over all targets: {"GET", 2} meets the second GET whatever its path,
    // refused requests included.
    int nth = 1;
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  // Port 0 lets the system pick a free one. The acceptor listens from here on, so a client that
  // connects before the thread reaches accept() waits in the backlog.
  ProviderMock() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), tls_(boost::asio::ssl::context::tls_server) {
    make_certificates();
    // The newline is not part of the token: handle() wants the token directly followed by CRLF, so
    // a reader that keeps the newline gets 403.
    std::ofstream(token_path()) << kToken << "\n";
    config_ = nlohmann::json{{"ingress", nlohmann::json::array({{{"service", "http_status:404"}}})},
                             {"warp-routing", {{"enabled", false}}}};
    // Started last, in the body: serve() uses tls_ and members declared after thread_, which must
    // all exist by then.
    thread_ = std::thread([this] { serve(); });
  }
  ~ProviderMock() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    if (saved_cert_file_) {
      ::setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  ProviderMock(const ProviderMock&) = delete;
  ProviderMock& operator=(const ProviderMock&) = delete;

  // A complete section pointing at the mock.
  CloudflareSection section() const {
    CloudflareSection s;
    s.token_file = token_path().string();
    s.account_id = std::string(kAccount);
    s.zone_id = std::string(kZone);
    s.tunnel_id = std::string(kTunnel);
    // The host is the address the leaf certificate is issued for, so the client's check of the
    // name can pass.
    s.api_base = "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/client/v4/";
    return s;
  }
  std::filesystem::path token_path() const { return dir_.path() / "token"; }

  // Skips the checks a POST goes through, so records of other types can be planted. Ids come from
  // the same counter as those of POST and are not reused after a DELETE.
  void add_record(const std::string& type, const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    records_.push_back({"rec-" + std::to_string(++next_id_), type, name, content});
  }
  void set_config(nlohmann::json config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  // Runs `hook` once, on the mock's own thread, when the `nth` request of `method` has arrived and before it
  // is answered: what the hub does while it waits for the provider.
  void before_answering(std::string method, int nth, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // There is one slot: a second call replaces a hook that has not run yet. An `nth` that has
    // already gone by does not come again.
    hook_ = Hook{std::move(method), nth, std::move(hook)};
  }
  void fault(Fault f) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(f));
  }

  nlohmann::json config() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Logged> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // "GET /client/v4/..." of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // requests() takes the lock itself and returns a copy; holding mutex_ here as well would
    // deadlock.
    for (const auto& r : requests()) {
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }

 private:
  // Apart from the constructor because gtest's fatal assertions need a function that returns void.
  void make_certificates() {
    auto authority = selftest::TestAuthority::create("provider mock authority");
    ASSERT_TRUE(authority) << authority.error().report();
    auto leaf = authority->issue("127.0.0.1");
    ASSERT_TRUE(leaf) << leaf.error().report();
    std::ofstream(dir_.path() / "ca.pem") << authority->cert_pem();
    tls_.use_certificate_chain(boost::asio::buffer(leaf->cert_pem));
    tls_.use_private_key(boost::asio::buffer(leaf->key_pem), boost::asio::ssl::context::pem);
    // The hub's client trusts the system's roots, read through OpenSSL's default paths; the variable is put
    // back as it was when the mock goes.
    if (const char* before = std::getenv("SSL_CERT_FILE")) {
      // Copied into a string before setenv, which may invalidate the pointer getenv returned.
      saved_cert_file_ = before;
    }
    ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  }

  // Only a failed accept() ends the loop. A connection that fails in the handshake or before its
  // head is complete is dropped, neither logged nor counted.
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) {
        return;
      }
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) {
        continue;
      }
      boost::asio::streambuf buffer;
      const std::size_t head_end = boost::asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec) {
        continue;
      }
      // read_until may take in more than the head: with head_end 120 and 150 bytes buffered, the
      // last 30 already belong to the body.
      std::string data(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
      const std::string head = data.substr(0, head_end);
      std::string body = data.substr(head_end);
      std::size_t length = 0;
      // Header names are matched in a lowered copy; `head` keeps its case for handle(), which
      // compares exactly.
      std::string lower = head;
      for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (const auto at = lower.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:"; stoul skips the blank after it and stops at the
        // CR.
        length = std::stoul(lower.substr(at + 15));
      }
      if (body.size() < length) {
        std::string rest(length - body.size(), '\0');
        boost::asio::read(stream, boost::asio::buffer(rest), ec);
        body += rest;
      }
      // Takes and releases mutex_ itself, so it must stay outside the locked block below. It also
      // raises the count which that block compares with the hook's `nth`.
      const auto [status, answer, delay] = handle(head, body);
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        const std::string method = head.substr(0, head.find(' '));
        if (hook_ && hook_->method == method && hook_->nth == counts_[method]) {
          hook = std::move(hook_->run);
          hook_.reset();
        }
      }
      if (hook) {
        // Run without the lock, so the hook may call add_record() or config(). The reply is
        // already worked out, so what it changes shows from the next request on. It must not wait
        // for another request to the mock, since this thread is the one that would answer.
        hook();
      }
      if (delay.count() > 0) {
        // Holds up later connections too, as nothing else accepts them.
        std::this_thread::sleep_for(delay);
      }
      const std::string out = "HTTP/1.1 " + std::to_string(status) + " Mock\r\nContent-Type: application/json\r\n" +
                              (status == 301 ? "Location: https://127.0.0.1/elsewhere\r\n" : "") +
                              "Content-Length: " + std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" +
                              answer;
      // Errors are passed over: a client that gave up during a delay must not stop the mock from
      // serving the next.
      boost::asio::write(stream, boost::asio::buffer(out), ec);
      stream.shutdown(ec);
    }
  }

  struct Reply {
    unsigned status;
    std::string body;
    std::chrono::milliseconds delay;
  };

  static std::string ok(const nlohmann::json& result) {
    return nlohmann::json{{"success", true}, {"errors", nlohmann::json::array()}, {"result", result}}.dump();
  }
  static std::string refused(const std::string& message) {
    return nlohmann::json{{"success", false}, {"errors", {{{"code", 1000}, {"message", message}}}}}.dump();
  }

  // The order matters: a request is logged and counted first, then met by a fault, and only then
  // checked for its headers and routed. So refused requests show in calls(), and a fault answers
  // even one without a token.
  Reply handle(const std::string& head, const std::string& body) {
    std::lock_guard lock(mutex_);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    // For "GET /a HTTP/1.1" the last blank is at 6, so this takes 6 - 3 - 1 = 2 characters from 4:
    // "/a".
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    // Without exceptions a bad body gives a discarded value; a throw on this thread would end the
    // process.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    log_.push_back({method, target, parsed.is_discarded() ? nlohmann::json(body) : parsed});
    const int nth = ++counts_[method];
    for (auto f = faults_.begin(); f != faults_.end(); ++f) {
      if (f->method == method && f->nth == nth) {
        // Copied before erase(), which invalidates `f`.
        Reply r{f->status, f->body, f->delay};
        faults_.erase(f);
        return r;
      }
    }
    // Exact in case and up to the CRLF, so a Content-Type with a charset after it is refused. A
    // GET needs both headers as well.
    if (head.find("Authorization: Bearer " + std::string(kToken) + "\r\n") == std::string::npos ||
        head.find("Content-Type: application/json\r\n") == std::string::npos) {
      return {403, refused("Authentication error"), {}};
    }
    const std::string zone = "/client/v4/zones/" + std::string(kZone) + "/dns_records";
    const std::string tunnel = "/client/v4/accounts/" + std::string(kAccount) + "/cfd_tunnel/" +
                               std::string(kTunnel) + "/configurations";
    if (method == "GET" && target.starts_with(zone + "?name=")) {
      // 6 is the length of "?name=". The rest is compared as sent, without percent-decoding, and a
      // further parameter would count as part of the name.
      const std::string name = target.substr(zone.size() + 6);
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : records_) {
        if (r.name == name) {
          list.push_back({{"id", r.id}, {"type", r.type}, {"name", r.name}, {"content", r.content}});
        }
      }
      return {200, ok(list), {}};
    }
    if (method == "POST" && target == zone) {
      // is_object() comes first because value() throws on anything else. A name that already has a
      // record gets another, and GET then lists both.
      if (!parsed.is_object() || parsed.value("type", "") != "CNAME" || !parsed.value("proxied", false) ||
          parsed.value("ttl", 0) != 1) {
        return {400, refused("bad record"), {}};
      }
      Record r{"rec-" + std::to_string(++next_id_), "CNAME", parsed.value("name", ""), parsed.value("content", "")};
      records_.push_back(r);
      return {200, ok({{"id", r.id}, {"type", r.type}, {"name", r.name}, {"content", r.content}}), {}};
    }
    if (method == "DELETE" && target.starts_with(zone + "/")) {
      const std::string id = target.substr(zone.size() + 1);
      for (auto r = records_.begin(); r != records_.end(); ++r) {
        if (r->id == id) {
          records_.erase(r);
          return {200, ok({{"id", id}}), {}};
        }
      }
      return {404, refused("Record does not exist."), {}};
    }
    if (target == tunnel && method == "GET") {
      return {200, ok({{"tunnel_id", kTunnel}, {"config", config_}}), {}};
    }
    if (target == tunnel && method == "PUT") {
      if (!parsed.is_object() || !parsed.contains("config")) {
        return {400, refused("no config"), {}};
      }
      // Replaces the whole configuration: keys the request leaves out are gone, so a client has to
      // send back what it wants kept.
      config_ = parsed["config"];
      return {200, ok({{"tunnel_id", kTunnel}, {"config", config_}}), {}};
    }
    return {404, refused("no route for " + method + " " + target), {}};
  }

  TempDir dir_;
  // Declared before acceptor_ so that it is destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_;
  std::thread thread_;
  // Guards the members below except saved_cert_file_, which only construction and destruction
  // touch; mutable for the const readers.
  mutable std::mutex mutex_;
  nlohmann::json config_;
  std::vector<Record> records_;
  std::vector<Logged> log_;
  std::deque<Fault> faults_;
  struct Hook {
    std::string method;
    int nth;
    std::function<void()> run;
  };
  std::optional<Hook> hook_;
  std::map<std::string, int> counts_;
  int next_id_ = 0;
  std::optional<std::string> saved_cert_file_;
};

}  // namespace harbek::server::testing_support
