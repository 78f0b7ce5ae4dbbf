#pragma once

// Where the server's coroutines run. The network context has several threads, and a coroutine that races
// operations (`a || b`, `a && b`) launches each branch on its own executor: on the bare context a branch
// can finish on another thread, and end the group, while the launching thread is still setting the group
// up, which then touches cancellation slots and timers already freed. On a strand the launch is whole
// before any branch runs. So every task is started here, each on a strand of its own, and its branches and
// the coroutines it awaits inherit that strand.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace harbek::server {

// The context under any strands `executor` is built on: a task started from inside another's strand gets a
// strand of its own rather than one that queues behind its parent's.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return unstranded(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// A new strand on the context under `executor`.
inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(unstranded(executor));
}

// Starts `task` on a strand of its own.
template <class Task, class Token>
auto spawn_on_strand(const boost::asio::any_io_executor& executor, Task&& task, Token&& token) {
  return boost::asio::co_spawn(own_strand(executor), std::forward<Task>(task), std::forward<Token>(token));
}

}  // namespace harbek::server
