#pragma once

// A mail transport for tests: it records every mail handed to it and then succeeds, fails with a relay's
// refusal, or never answers (until its send is cancelled).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/smtp.h"
#include "mail/transport.h"
#include "sync.h"

namespace harbek::server::testing_support {

class FakeMailTransport final : public mail::Transport {
 public:
  enum class Mode { succeed, fail, hang };

  // What a failing relay answers.
  static constexpr const char* kRefusal = "the mail relay refused RCPT TO: 550 no such mailbox";

  struct Sent {
    SmtpConfig relay;
    mail::Mail mail;
  };

  static std::shared_ptr<FakeMailTransport> create(Mode mode = Mode::succeed) {
    return std::make_shared<FakeMailTransport>(mode);
  }

  explicit FakeMailTransport(Mode mode) : mode_(mode) {}

  void set_mode(Mode mode) HARBEK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    mode_ = mode;
  }

  // Every mail handed over, in order, whether or not it was accepted.
  std::vector<Sent> sent() const HARBEK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return sent_;
  }

 protected:
  boost::asio::awaitable<Result<void>> deliver(const SmtpConfig& relay, const mail::Mail& mail) override {
    Mode mode = Mode::succeed;
    {
      MutexLock lock(mutex_);
      sent_.push_back(Sent{relay, mail});
      mode = mode_;
    }
    if (mode == Mode::fail) {
      co_return fail(kRefusal);
    }
    if (mode == Mode::hang) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return fail("the send was abandoned");
    }
    co_return Result<void>{};
  }

 private:
  mutable Mutex mutex_;
  Mode mode_ HARBEK_GUARDED_BY(mutex_);
  std::vector<Sent> sent_ HARBEK_GUARDED_BY(mutex_);
};

}  // namespace harbek::server::testing_support
