#pragma once

// The self-test's mail sink on a thread of its own, and a blocking SMTP client for tests to talk to it.

#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "selftest/mail_sink.h"

namespace harbek::server::testing_support {

// The sink on a context of its own thread, for a blocking SMTP client in the test.
class RunningSink {
 public:
  explicit RunningSink(selftest::SinkOptions options = {}) : work_(boost::asio::make_work_guard(io_)) {
    auto started = selftest::start_mail_sink(io_.get_executor(), std::move(options));
    EXPECT_TRUE(started) << started.error().report();
    sink_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningSink() {
    io_.stop();
    thread_.join();
  }
  const selftest::MailSink& sink() const { return sink_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  selftest::MailSink sink_;
  std::thread thread_;
};

// A small SMTP client: one line out, one whole (possibly multi-line) reply in.
class SmtpClient {
 public:
  explicit SmtpClient(const boost::asio::ip::tcp::endpoint& sink) : socket_(io_) { socket_.connect(sink); }

  // A reply ends with the line whose code is followed by a space, not a '-'.
  std::string reply() {
    std::string out;
    while (true) {
      boost::system::error_code ec;
      const std::size_t n = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(pending_), "\r\n", ec);
      if (ec) {
        return out + "<closed>";
      }
      const std::string line = pending_.substr(0, n);
      pending_.erase(0, n);
      out += line;
      if (line.size() < 4 || line[3] != '-') {
        return out;
      }
    }
  }
  void write(std::string_view text) { boost::asio::write(socket_, boost::asio::buffer(text.data(), text.size())); }
  std::string say(std::string_view line) {
    write(line);
    return reply();
  }
  // Ends the sending side only, so the answer to what was sent can still be read.
  void hang_up() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

}  // namespace harbek::server::testing_support
