// A wake-up for one task, signalled only from the executor (or strand) that task runs on: the
// HTTP/2 streams' waits for frames. A queue would do, but costs a lock, a waiter record and
// several allocations for each stream; this holds one flag and the waiting task's handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "base/task.h"

namespace tollgate::web {

class TaskWake {
 public:
  TaskWake() = default;
  TaskWake(const TaskWake&) = delete;
  TaskWake& operator=(const TaskWake&) = delete;

  // Resumes the waiting task after the tasks that are ready now, as a queue's send would; with
  // nobody waiting, the next Wait returns at once. Signals that come together wake once.
  void Signal() {
    if (handler_) {
      // Signals that come before the task runs are covered by this wake: it looks at what they
      // signalled once it runs.
      auto h = [this, h = std::move(handler_)]() mutable {
        posted_ = false;
        h();
      };
      handler_ = nullptr;
      posted_ = true;
      boost::asio::post(ex_, std::move(h));
    } else if (!posted_) {
      pending_ = true;
    }
  }

  // One waiter at a time.
  base::Task<void> Wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    auto park = [this](auto handler) {
      ex_ = boost::asio::get_associated_executor(handler);
      handler_ = [h = std::move(handler)]() mutable { std::move(h)(); };
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        park, boost::asio::use_awaitable);
  }

 private:
  boost::asio::any_io_executor ex_;
  std::move_only_function<void()> handler_;
  bool pending_ = false;
  bool posted_ = false;
};

}  // namespace tollgate::web
