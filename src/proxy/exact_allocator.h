// Asio keeps freed handler blocks per thread and hands them out again to any smaller request, so
// a wait that idles for hours may sit in a block several times its size left over from the
// connection's set-up (and each such block carries a byte of its own, which can cost it the next
// allocator size). Waits that idle with a connection take blocks of their own size instead.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tollgate::proxy {

template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  friend bool operator==(ExactAllocator, ExactAllocator) { return true; }
};

// A handler whose blocks come from ExactAllocator. Asio's own allocator binder would do the same
// but also makes a pending operation keep a second copy of the I/O executor (it counts as an
// executor association), which is 64 bytes more per idle wait; a handler that names its
// allocator itself keeps the one copy.
template <class F>
struct ExactHandler {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  template <class... Args>
  void operator()(Args&&... args) {
    fn(std::forward<Args>(args)...);
  }
  F fn;
};

template <class F>
ExactHandler<std::decay_t<F>> WithExactBlocks(F&& f) {
  return {std::forward<F>(f)};
}

}  // namespace tollgate::proxy
