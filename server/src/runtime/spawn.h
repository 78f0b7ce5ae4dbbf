#pragma once

// Where the server's coroutines run. The network context has several threads, and a coroutine that races
// operations (`a || b`, `a && b`) launches each branch on its own executor: on the bare context a branch
// can finish on another thread, and end the group, while the launching thread is still setting the group
// up, which then touches cancellation slots and timers already freed. On a strand the launch is whole
// before any branch runs. So every task is started here, each on a strand of its own, and its branches and
// the coroutines it awaits inherit that strand.
//
// A context that one thread runs is a strand for everything on it already: only the threads that run a
// context run its handlers, so with one no branch can complete while a group is being launched. The runtime
// marks such a context (`mark_run_by_one_thread`), and its tasks run on the context itself, sparing every
// wait's completion the strand's queue.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace harbek::server {

namespace spawn_detail {

// Present on a context that exactly one thread runs.
class RunByOneThread final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit RunByOneThread(boost::asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace spawn_detail

// Only for a context whose every handler runs on one thread, for its whole life: the owner that runs it.
inline void mark_run_by_one_thread(boost::asio::io_context& context) {
  boost::asio::use_service<spawn_detail::RunByOneThread>(context);
}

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

// Where a new task runs: the context itself where one thread runs it, else a strand of its own. On an
// io_context the strand is over the context's own executor type, which the type-erased executor holds in
// place: a strand over the type-erased one is allocated anew for every wait's completion.
inline boost::asio::any_io_executor task_executor(const boost::asio::any_io_executor& executor) {
  const auto context = unstranded(executor);
  if (const auto* io = context.target<boost::asio::io_context::executor_type>()) {
    if (boost::asio::has_service<spawn_detail::RunByOneThread>(io->context())) {
      return context;
    }
    return boost::asio::make_strand(*io);
  }
  return own_strand(context);
}

// Starts `task` where a new task runs (`task_executor`).
template <class Task, class Token>
auto spawn_on_strand(const boost::asio::any_io_executor& executor, Task&& task, Token&& token) {
  return boost::asio::co_spawn(task_executor(executor), std::forward<Task>(task), std::forward<Token>(token));
}

}  // namespace harbek::server
