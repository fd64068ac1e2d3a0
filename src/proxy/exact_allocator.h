// Asio keeps freed handler blocks per thread and hands them out again to any smaller request, so
// a wait that idles for hours may sit in a block several times its size left over from the
// connection's set-up (and each such block carries a byte of its own, which can cost it the next
// allocator size). Waits that idle with a connection take blocks of their own size instead.
#pragma once

#include <cstddef>
#include <new>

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

}  // namespace tollgate::proxy
