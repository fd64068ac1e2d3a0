// Queues between tasks, with the semantics the system's components are written against:
//  - capacity N buffers N values; capacity 0 is unbuffered: a send waits until a receiver
//    takes the value;
//  - Send waits for room; TrySend never waits and reports a drop;
//  - Receive waits for a value and returns nothing once the queue is closed and drained;
//  - Select waits on several receives, sends and timers and fires exactly one of them.
// Waiting works from coroutines on any executor and, through the *Blocking forms, from plain
// threads. Each queue has its own lock; a select takes the locks of all its queues (in
// address order) while it registers, so a value is never taken by two cases or lost.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "base/task.h"

namespace tollgate::base {

namespace detail {

// One waiting select. Exactly one party claims it (a queue operation, a timer or the select
// itself), records which case fired and wakes it.
class Waiter {
 public:
  static constexpr int kNone = -1;
  static constexpr int kAbandoned = -2;

  bool Claim(int index) {
    int expected = kNone;
    return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int Fired() const { return fired_.load(std::memory_order_acquire); }

  // `resume` posts the suspended coroutine's completion to its own executor.
  void BeginAsync(std::move_only_function<void()> resume) {
    std::lock_guard lock(mu_);
    handler_ = std::move(resume);
    registering_ = true;
  }
  void BeginSync() {
    std::lock_guard lock(mu_);
    registering_ = true;
  }
  // A wake that arrives while the select is still registering is held until it is done.
  void EndRegistering() {
    std::unique_lock lock(mu_);
    registering_ = false;
    if (woken_) release(lock);
  }
  void Wake() {
    std::unique_lock lock(mu_);
    woken_ = true;
    if (!registering_) release(lock);
  }
  // Drops a task that no case will ever wake (its clock is going away) without resuming it: its
  // frame goes with the handler. Claimed first, so that no queue writes into that frame later.
  void Abandon() {
    if (!Claim(kAbandoned)) return;
    std::move_only_function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = std::move(handler_);
      handler_ = nullptr;
    }
  }
  // Plain-thread wait; on reaching the deadline the deadline case claims the waiter.
  void WaitSync(std::optional<std::chrono::steady_clock::time_point> deadline, int deadline_index) {
    std::unique_lock lock(mu_);
    if (deadline) {
      if (cv_.wait_until(lock, *deadline, [&] { return woken_; })) return;
      if (Claim(deadline_index)) return;
    }
    cv_.wait(lock, [&] { return woken_; });
  }

 private:
  void release(std::unique_lock<std::mutex>& lock) {
    if (handler_) {
      auto h = std::move(handler_);
      handler_ = nullptr;
      lock.unlock();
      h();
    } else {
      cv_.notify_all();
    }
  }

  std::atomic<int> fired_{kNone};
  std::mutex mu_;
  std::condition_variable cv_;
  bool registering_ = false;
  bool woken_ = false;
  std::move_only_function<void()> handler_;
};

using WaiterPtr = std::shared_ptr<Waiter>;
using WakeList = std::vector<WaiterPtr>;

inline void WakeAll(WakeList& list) {
  for (auto& w : list) w->Wake();
  list.clear();
}

}  // namespace detail

template <class T>
class Queue;

// Select case: receive one value from a queue. After it fires, `value` holds the value, or
// nothing when the queue was closed.
template <class T>
class RecvCase {
 public:
  explicit RecvCase(Queue<T>& q) : q_(q) {}
  std::optional<T> value;
  bool closed() const { return !value.has_value(); }

  // Select protocol.
  std::mutex* Mutex() { return &q_.mu_; }
  bool TryLocked(detail::WakeList& wake) { return q_.tryRecvLocked(*this, wake); }
  void EnqueueLocked(const detail::WaiterPtr& w, int index) {
    q_.receivers_.push_back({w, index, this});
  }
  void Dequeue(const detail::WaiterPtr& w) { q_.dequeue(q_.receivers_, w); }
  template <class Ex>
  void Start(const detail::WaiterPtr&, int, const Ex&) {}
  void Stop() {}
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }

 private:
  friend class Queue<T>;
  Queue<T>& q_;
};

// Select case: send one value. After it fires, `sent` says whether the value went in (false:
// the queue was closed).
template <class T>
class SendCase {
 public:
  SendCase(Queue<T>& q, T v) : q_(q), value_(std::move(v)) {}
  bool sent = false;

  std::mutex* Mutex() { return &q_.mu_; }
  bool TryLocked(detail::WakeList& wake) { return q_.trySendLocked(*this, wake); }
  void EnqueueLocked(const detail::WaiterPtr& w, int index) {
    q_.senders_.push_back({w, index, this});
  }
  void Dequeue(const detail::WaiterPtr& w) { q_.dequeue(q_.senders_, w); }
  template <class Ex>
  void Start(const detail::WaiterPtr&, int, const Ex&) {}
  void Stop() {}
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }

 private:
  friend class Queue<T>;
  Queue<T>& q_;
  T value_;
};

// Select case: a timer that fires after a duration (counted from the case's creation), on the
// steady clock or on a hand-held one (which SelectBlocking does not honour).
class After {
 public:
  explicit After(std::chrono::steady_clock::duration d, ManualClock* clock = nullptr)
      : clock_(clock), deadline_(SteadyNow(clock) + d) {}

  std::mutex* Mutex() { return nullptr; }
  bool TryLocked(detail::WakeList&) { return SteadyNow(clock_) >= deadline_; }
  void EnqueueLocked(const detail::WaiterPtr&, int) {}
  void Dequeue(const detail::WaiterPtr&) {}
  template <class Ex>
  void Start(const detail::WaiterPtr& w, int index, const Ex& ex) {
    if (clock_ != nullptr) {
      armed_ = clock_->Arm(deadline_, w, index);
      return;
    }
    timer_.emplace(ex, deadline_);
    timer_->async_wait([w, index](const boost::system::error_code& ec) {
      if (!ec && w->Claim(index)) w->Wake();
    });
  }
  void Stop() {
    if (armed_ != 0) clock_->Disarm(armed_);
    armed_ = 0;
    if (timer_) timer_->cancel();
  }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const {
    if (clock_ != nullptr) return std::nullopt;
    return deadline_;
  }

 private:
  ManualClock* clock_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t armed_ = 0;
  std::optional<asio::steady_timer> timer_;
};

namespace detail {

template <class... Cases>
bool TryEach(size_t start, size_t& fired, Cases&... cases) {
  constexpr size_t n = sizeof...(Cases);
  bool done = false;
  WakeList wake;
  for (size_t k = 0; k < n && !done; ++k) {
    size_t i = (start + k) % n;
    size_t idx = 0;
    (
        [&](auto& c) {
          if (idx++ != i || done) return;
          std::mutex* m = c.Mutex();
          if (m) m->lock();
          done = c.TryLocked(wake);
          if (m) m->unlock();
          if (done) fired = i;
        }(cases),
        ...);
  }
  WakeAll(wake);
  return done;
}

// With every queue of the select locked: fire a ready case, or enqueue on all of them.
template <class... Cases>
void RegisterAll(const WaiterPtr& w, Cases&... cases) {
  std::vector<std::mutex*> locks;
  (
      [&](auto& c) {
        if (auto* m = c.Mutex()) locks.push_back(m);
      }(cases),
      ...);
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  for (auto* m : locks) m->lock();

  WakeList wake;
  int index = 0;
  bool fired = false;
  (
      [&](auto& c) {
        int i = index++;
        if (!fired && c.TryLocked(wake)) {
          fired = true;
          w->Claim(i);  // nobody else can see this waiter yet
        }
      }(cases),
      ...);
  if (!fired) {
    index = 0;
    ((cases.EnqueueLocked(w, index++)), ...);
  }
  for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
  WakeAll(wake);
  if (fired) w->Wake();
}

inline size_t NextStart() {
  thread_local size_t counter = 0;
  return counter++;
}

}  // namespace detail

// Waits until one case fires and returns its position among the arguments.
template <class... Cases>
Task<size_t> Select(Cases&... cases) {
  size_t fired = 0;
  if (detail::TryEach(detail::NextStart(), fired, cases...)) co_return fired;

  auto w = std::make_shared<detail::Waiter>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // Posted to the handler's own executor, so that the waking thread keeps no copy of it
        // after the post: a strand's copy dropped there could outlive the context that owns it
        // once the resumed coroutine has ended and its context is gone.
        w->BeginAsync([h = std::move(handler)]() mutable { asio::post(std::move(h)); });
        detail::RegisterAll(w, cases...);
        if (w->Fired() == detail::Waiter::kNone) {
          int index = 0;
          ((cases.Start(w, index++, ex)), ...);
        }
        w->EndRegistering();
      },
      asio::use_awaitable);
  ((cases.Dequeue(w), cases.Stop()), ...);
  co_return static_cast<size_t>(w->Fired());
}

// Waits for `d` on `clock`; nullptr is the steady clock.
inline Task<void> Sleep(std::chrono::steady_clock::duration d, ManualClock* clock) {
  if (clock == nullptr) {
    co_await Sleep(d);
    co_return;
  }
  After t(d, clock);
  co_await Select(t);
}

// The same for plain threads (at most one After case is honoured: the earliest).
template <class... Cases>
size_t SelectBlocking(Cases&... cases) {
  size_t fired = 0;
  if (detail::TryEach(detail::NextStart(), fired, cases...)) return fired;
  auto w = std::make_shared<detail::Waiter>();
  w->BeginSync();
  detail::RegisterAll(w, cases...);
  w->EndRegistering();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int deadline_index = -1, index = 0;
  (
      [&](auto& c) {
        auto d = c.Deadline();
        if (d && (!deadline || *d < *deadline)) {
          deadline = d;
          deadline_index = index;
        }
        ++index;
      }(cases),
      ...);
  w->WaitSync(deadline, deadline_index);
  ((cases.Dequeue(w)), ...);
  return static_cast<size_t>(w->Fired());
}

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room (or a receiver, when unbuffered). False when the queue is closed.
  Task<bool> Send(T v) {
    SendCase<T> c(*this, std::move(v));
    co_await Select(c);
    co_return c.sent;
  }
  // Never waits. False when the value was dropped: the queue is full or closed.
  bool TrySend(T v) {
    SendCase<T> c(*this, std::move(v));
    detail::WakeList wake;
    bool done;
    {
      std::lock_guard lock(mu_);
      done = trySendLocked(c, wake);
    }
    detail::WakeAll(wake);
    return done && c.sent;
  }
  // Waits for a value; nothing once the queue is closed and drained.
  Task<std::optional<T>> Receive() {
    RecvCase<T> c(*this);
    co_await Select(c);
    co_return std::move(c.value);
  }
  std::optional<T> TryReceive() {
    RecvCase<T> c(*this);
    detail::WakeList wake;
    {
      std::lock_guard lock(mu_);
      tryRecvLocked(c, wake);
    }
    detail::WakeAll(wake);
    return std::move(c.value);
  }
  bool SendBlocking(T v) {
    SendCase<T> c(*this, std::move(v));
    SelectBlocking(c);
    return c.sent;
  }
  std::optional<T> ReceiveBlocking() {
    RecvCase<T> c(*this);
    SelectBlocking(c);
    return std::move(c.value);
  }

  // Wakes every waiting receiver (they get nothing) and sender (not sent). Values already
  // buffered can still be received.
  void Close() {
    detail::WakeList wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& r : receivers_) {
        if (r.w->Claim(r.index)) wake.push_back(r.w);
      }
      for (auto& s : senders_) {
        if (s.w->Claim(s.index)) wake.push_back(s.w);
      }
      receivers_.clear();
      senders_.clear();
    }
    detail::WakeAll(wake);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }
  size_t capacity() const { return capacity_; }

  // Discards everything buffered; returns how many values were dropped.
  size_t Drain() {
    size_t n = 0;
    while (TryReceive()) ++n;
    return n;
  }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;

  struct RecvWait {
    detail::WaiterPtr w;
    int index;
    RecvCase<T>* c;
  };
  struct SendWait {
    detail::WaiterPtr w;
    int index;
    SendCase<T>* c;
  };

  bool tryRecvLocked(RecvCase<T>& c, detail::WakeList& wake) {
    if (!buf_.empty()) {
      c.value.emplace(std::move(buf_.front()));
      buf_.pop_front();
      while (!senders_.empty()) {
        SendWait s = std::move(senders_.front());
        senders_.pop_front();
        if (s.w->Claim(s.index)) {
          buf_.push_back(std::move(s.c->value_));
          s.c->sent = true;
          wake.push_back(std::move(s.w));
          break;
        }
      }
      return true;
    }
    while (!senders_.empty()) {
      SendWait s = std::move(senders_.front());
      senders_.pop_front();
      if (s.w->Claim(s.index)) {
        c.value.emplace(std::move(s.c->value_));
        s.c->sent = true;
        wake.push_back(std::move(s.w));
        return true;
      }
    }
    if (closed_) {
      c.value.reset();
      return true;
    }
    return false;
  }

  bool trySendLocked(SendCase<T>& c, detail::WakeList& wake) {
    if (closed_) {
      c.sent = false;
      return true;
    }
    while (!receivers_.empty()) {
      RecvWait r = std::move(receivers_.front());
      receivers_.pop_front();
      if (r.w->Claim(r.index)) {
        r.c->value.emplace(std::move(c.value_));
        c.sent = true;
        wake.push_back(std::move(r.w));
        return true;
      }
    }
    if (buf_.size() < capacity_) {
      buf_.push_back(std::move(c.value_));
      c.sent = true;
      return true;
    }
    return false;
  }

  template <class List>
  void dequeue(List& list, const detail::WaiterPtr& w) {
    std::lock_guard lock(mu_);
    std::erase_if(list, [&](const auto& e) { return e.w == w; });
  }

  mutable std::mutex mu_;
  const size_t capacity_;
  std::deque<T> buf_;
  std::deque<RecvWait> receivers_;
  std::deque<SendWait> senders_;
  bool closed_ = false;
};

}  // namespace tollgate::base
