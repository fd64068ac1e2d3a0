// A mutex in four bytes, for records that every live connection carries and that lock only to
// copy a field in or out: the system's mutex takes 40 bytes of each (its reader-writer lock 56).
// Uncontended, locking is one atomic exchange; a waiter sleeps on the word itself.
#pragma once

#include <atomic>
#include <cstdint>

namespace tollgate::base {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    uint32_t c = kFree;
    if (!state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lockContended(c);
    }
  }

  bool try_lock() noexcept {
    uint32_t c = kFree;
    return state_.compare_exchange_strong(c, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  // Held, and somebody may sleep on it: the unlock wakes one.
  static constexpr uint32_t kWaited = 2;

  void lockContended(uint32_t seen) noexcept {
    // Whoever takes it from here on marks it waited: a sleeper it passed may still be there.
    if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
    while (seen != kFree) {
      state_.wait(kWaited, std::memory_order_relaxed);
      seen = state_.exchange(kWaited, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace tollgate::base
