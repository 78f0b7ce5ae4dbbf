#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.h"

namespace harbek::server::http {

// A Stream over bytes in memory, for tests and fuzzing: it hands out its input, keeps what is written and
// remembers the largest read asked of it, so a test can tell whether a reader takes more than it needs.
class MemoryStream final : public Stream {
 public:
  // When the input runs out, `ends` reads as the peer closing; otherwise reads wait until cancelled,
  // like a peer that stays connected and silent.
  enum class AtEnd : bool { hang, ends };

  MemoryStream(boost::asio::any_io_executor executor, std::string input, AtEnd at_end = AtEnd::ends)
      : executor_(std::move(executor)), input_(std::move(input)), at_end_(at_end), idle_(executor_) {}

  boost::asio::any_io_executor executor() override { return executor_; }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    largest_read_ = std::max(largest_read_, into.size());
    if (offset_ == input_.size()) {
      if (at_end_ == AtEnd::ends || closed_) {
        co_return std::size_t{0};
      }
      co_return tl::unexpected(co_await wait_until_cancelled());
    }
    const std::size_t n = std::min(into.size(), input_.size() - offset_);
    std::memcpy(into.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  boost::asio::awaitable<Result<void>> wait_readable() override {
    if (offset_ == input_.size() && at_end_ == AtEnd::hang && !closed_) {
      co_return tl::unexpected(co_await wait_until_cancelled());
    }
    co_return Result<void>{};
  }

  void when_readable(std::function<void(bool)> ready) override {
    if (offset_ == input_.size() && at_end_ == AtEnd::hang && !closed_) {
      waiting_ = std::move(ready);
      return;
    }
    boost::asio::post(executor_, [ready = std::move(ready)] { ready(true); });
  }

  void interrupt() override { close(); }

  boost::asio::awaitable<Result<void>> write(std::span<const std::span<const std::uint8_t>> parts) override {
    if (closed_) {
      co_return tl::unexpected(Error("the stream is closed"));
    }
    for (const auto& part : parts) {
      output_.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
    co_return Result<void>{};
  }

  boost::asio::awaitable<void> shutdown() override {
    shut_down_ = true;
    closed_ = true;
    co_return;
  }

  void close() override {
    closed_ = true;
    idle_.cancel();
    if (auto ready = std::exchange(waiting_, nullptr)) {
      boost::asio::post(executor_, [ready = std::move(ready)] { ready(false); });
    }
  }

  const std::string& output() const { return output_; }
  std::string_view unread() const { return std::string_view(input_).substr(offset_); }
  std::size_t largest_read() const { return largest_read_; }
  bool shut_down() const { return shut_down_; }

 private:
  boost::asio::awaitable<Error> wait_until_cancelled() {
    idle_.expires_at(boost::asio::steady_timer::time_point::max());
    auto [ec] = co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Error(ec ? ec.message() : std::string("woken"));
  }

  boost::asio::any_io_executor executor_;
  std::string input_;
  std::size_t offset_ = 0;
  AtEnd at_end_;
  boost::asio::steady_timer idle_;
  std::string output_;
  std::size_t largest_read_ = 0;
  bool shut_down_ = false;
  bool closed_ = false;
  std::function<void(bool)> waiting_;
};

}  // namespace harbek::server::http
