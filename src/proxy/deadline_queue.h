// Deadlines of many long-lived objects (the re-checks beside idle relays) on one timer per io
// context and clock, instead of a timer and a pending wait per object: an idle object then keeps
// only its place in the queue. Each io context has its queues as an asio service, so a context of
// its own per core has a queue per thread.
//
// A Node type provides:
//   std::chrono::steady_clock::time_point DueAt() const;  // not changed while queued
//   uint32_t queueSlot = DeadlineQueue<Node>::kIdle;       // the queue's bookkeeping
//   static void Due(std::shared_ptr<Node>);                 // once DueAt() passed
// Due runs on the queue's io context, without the queue's lock: it may push the node again. A
// queued node is held by the queue; one that is removed, or whose context shuts down, is let go
// without Due.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/queue.h"

namespace tollgate::proxy {

template <class Node>
class DeadlineQueue {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr uint32_t kIdle = std::numeric_limits<uint32_t>::max();

  // The queue that serves `ex`'s execution context on `clock` (nullptr: the steady clock). A
  // queue of a hand-held clock is only ever empty once its nodes are gone, and an empty queue
  // holds nothing of its clock, so a later clock at the same address may take it over.
  static DeadlineQueue& For(const boost::asio::any_io_executor& ex, base::ManualClock* clock) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    return boost::asio::use_service<Service>(ctx).For(ex, clock);
  }

  DeadlineQueue(boost::asio::any_io_executor ex, base::ManualClock* clock)
      : ex_(std::move(ex)), clock_(clock) {
    if (clock_ == nullptr) timer_.emplace(ex_);
  }
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  base::ManualClock* clock() const { return clock_; }
  // The executor Due runs on: the context's own where it is an io_context.
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // `n` must not be queued.
  void Push(std::shared_ptr<Node> n) {
    std::lock_guard lock(mu_);
    if (shut_) return;
    const time_point at = n->DueAt();
    n->queueSlot = static_cast<uint32_t>(heap_.size());
    heap_.push_back(std::move(n));
    siftUp(heap_.size() - 1);
    if (at < wakeAt_) armLocked(at);
  }

  // Takes `n` out if it is queued; it is then never due. The last node out disarms the timer.
  void Remove(Node& n) {
    std::shared_ptr<Node> gone;  // let go after the lock
    std::lock_guard lock(mu_);
    if (n.queueSlot == kIdle) return;
    gone = take(n.queueSlot);
    if (heap_.empty()) disarmLocked();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return heap_.size();
  }

 private:
  class Service : public boost::asio::execution_context::service {
   public:
    using key_type = Service;
    static inline boost::asio::execution_context::id id;

    explicit Service(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx) {}

    DeadlineQueue& For(const boost::asio::any_io_executor& ex, base::ManualClock* clock) {
      std::lock_guard lock(mu_);
      for (auto& q : queues_) {
        if (q->clock() == clock) return *q;
      }
      // The context's own executor where it has one: a strand that asked first is no place for
      // the others' wake-ups.
      boost::asio::any_io_executor qex = ex;
      using IoExecutor = boost::asio::io_context::executor_type;
      if (auto* s = ex.target<boost::asio::strand<IoExecutor>>()) {
        qex = s->get_inner_executor();
      } else if (auto* a = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
        qex = a->get_inner_executor();
      }
      queues_.push_back(std::make_unique<DeadlineQueue>(std::move(qex), clock));
      return *queues_.back();
    }

   private:
    void shutdown() override {
      std::lock_guard lock(mu_);
      for (auto& q : queues_) q->shutdown();
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<DeadlineQueue>> queues_;
  };

  std::shared_ptr<Node> take(size_t i) {
    std::shared_ptr<Node> out = std::move(heap_[i]);
    out->queueSlot = kIdle;
    const size_t last = heap_.size() - 1;
    if (i != last) {
      heap_[i] = std::move(heap_[last]);
      heap_[i]->queueSlot = static_cast<uint32_t>(i);
    }
    heap_.pop_back();
    if (i < heap_.size()) {
      if (i > 0 && heap_[i]->DueAt() < heap_[(i - 1) / 2]->DueAt()) {
        siftUp(i);
      } else {
        siftDown(i);
      }
    }
    return out;
  }

  void place(size_t i, std::shared_ptr<Node> n) {
    n->queueSlot = static_cast<uint32_t>(i);
    heap_[i] = std::move(n);
  }

  void siftUp(size_t i) {
    auto n = std::move(heap_[i]);
    const time_point at = n->DueAt();
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!(at < heap_[parent]->DueAt())) break;
      place(i, std::move(heap_[parent]));
      i = parent;
    }
    place(i, std::move(n));
  }

  void siftDown(size_t i) {
    auto n = std::move(heap_[i]);
    const time_point at = n->DueAt();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1]->DueAt() < heap_[child]->DueAt()) ++child;
      if (!(heap_[child]->DueAt() < at)) break;
      place(i, std::move(heap_[child]));
      i = child;
    }
    place(i, std::move(n));
  }

  // One wake-up at a time: each arming outdates the one before, whose call then finds a later
  // generation and does nothing.
  void armLocked(time_point at) {
    const uint64_t gen = ++gen_;
    wakeAt_ = at;
    if (clock_ != nullptr) {
      if (clockTimer_ != 0) clock_->Disarm(clockTimer_);
      auto w = std::make_shared<base::detail::Waiter>();
      w->BeginAsync([this, gen] { boost::asio::post(ex_, [this, gen] { wake(gen); }); });
      clockTimer_ = clock_->Arm(at, w, 0);
      w->EndRegistering();
      return;
    }
    timer_->expires_at(at);
    timer_->async_wait([this, gen](const boost::system::error_code& ec) {
      if (!ec) wake(gen);
    });
  }

  void disarmLocked() {
    ++gen_;
    wakeAt_ = time_point::max();
    if (clock_ != nullptr) {
      if (clockTimer_ != 0) clock_->Disarm(clockTimer_);
      clockTimer_ = 0;
      return;
    }
    timer_->cancel();
  }

  void wake(uint64_t gen) {
    std::vector<std::shared_ptr<Node>> due;
    {
      std::lock_guard lock(mu_);
      if (gen != gen_ || shut_) return;
      wakeAt_ = time_point::max();
      clockTimer_ = 0;
      const time_point now = base::SteadyNow(clock_);
      while (!heap_.empty() && heap_.front()->DueAt() <= now) due.push_back(take(0));
      if (!heap_.empty()) armLocked(heap_.front()->DueAt());
    }
    for (auto& n : due) Node::Due(std::move(n));
  }

  // The context is going: a hand-held clock may be gone already and is not touched, and the
  // timer goes now, while the context's timer service is still there (it may have come after
  // this queue's service, and then it is destroyed first). A wake-up already on its way finds
  // the queue shut.
  void shutdown() {
    std::vector<std::shared_ptr<Node>> gone;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      gone.swap(heap_);
      for (auto& n : gone) n->queueSlot = kIdle;
      timer_.reset();
    }
  }

  const boost::asio::any_io_executor ex_;
  base::ManualClock* const clock_;
  mutable std::mutex mu_;
  // A binary heap on DueAt(); each node knows its place, for Remove.
  std::vector<std::shared_ptr<Node>> heap_;
  std::optional<boost::asio::steady_timer> timer_;  // the wake-up on the steady clock
  uint64_t clockTimer_ = 0;                         // the wake-up on a hand-held clock
  uint64_t gen_ = 0;
  time_point wakeAt_ = time_point::max();
  bool shut_ = false;
};

}  // namespace tollgate::proxy
