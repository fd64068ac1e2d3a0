// The heap of a program that runs on the thread-caching allocator grows in arenas the kernel may
// back with huge pages. A TLS handshake touches some thousands of blocks spread over the heap,
// and with small pages most of those touches miss the TLB; on a virtual machine each miss walks
// two page tables. The allocator's own growth (the program break, then 1 MiB maps) never leaves
// a whole aligned 2 MiB range in one mapping when it is first touched, so it always gets small
// pages.
//
// The arenas are not marked for huge pages: the kernel's background collapser would then refill
// every range the allocator gave back in part, so a flood's peak heap would creep back into
// residence over the following minutes. Each 2 MiB range is made a huge page once instead, when
// the allocator first takes memory from it; a range given back in part stays small pages.
//
// Linked only into programs that link the allocator: it replaces the allocator's weak hook that
// picks its system allocator, which the allocator asks for before any static constructor of the
// program has run.

#include <gperftools/malloc_extension.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Address space only: a page is resident once touched.
constexpr uintptr_t kArena = uintptr_t{64} << 20;

// `alignment`: a power of two.
uintptr_t alignUp(uintptr_t p, uintptr_t alignment) {
  return (p + alignment - 1) & ~(alignment - 1);
}

// Maps `size` bytes at a multiple of the huge page; 0 when the system has no room.
uintptr_t mapAligned(uintptr_t size) {
  constexpr uintptr_t alignment = kHugePage;
  void* m = ::mmap(nullptr, size + alignment, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return 0;
  const auto start = reinterpret_cast<uintptr_t>(m);
  const uintptr_t p = alignUp(start, alignment);
  // The slack on either side goes back: only the aligned range is kept.
  if (p > start) ::munmap(m, p - start);
  if (const uintptr_t tail = start + alignment - p; tail > 0) {
    ::munmap(reinterpret_cast<void*>(p + size), tail);
  }
  return p;
}

// Makes huge pages of the 2 MiB ranges in [from, to) (both aligned). The kernel collapses only
// ranges with a page present, so each gets its first page written. Where it cannot (huge pages
// off, none free) the range stays small pages and serves all the same.
void collapse(uintptr_t from, uintptr_t to) {
  if (from >= to) return;
  for (uintptr_t r = from; r < to; r += kHugePage) *reinterpret_cast<volatile char*>(r) = 0;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_COLLAPSE);
}

// Called by the allocator under its own lock.
class HugePageArenas : public SysAllocator {
 public:
  explicit HugePageArenas(SysAllocator* fallback) : fallback_(fallback) {}

  // `alignment`: a power of two, or 0 for none.
  void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
    const uintptr_t align = std::max<uintptr_t>(alignment, 1);
    void* out = nullptr;
    // A large request would take most of an arena and gains little from huge pages: the
    // allocator's default serves it.
    if (size <= kArena / 2 && align <= kHugePage) {
      uintptr_t p = alignUp(next_, align);
      if (next_ == 0 || p + size > end_) {
        // What is left of the old arena was never touched: it costs address space only.
        const uintptr_t arena = mapAligned(kArena);
        if (arena != 0) {
          next_ = collapsed_ = arena;
          end_ = arena + kArena;
          p = alignUp(next_, align);
        }
      }
      if (next_ != 0 && p + size <= end_) {
        next_ = p + size;
        out = reinterpret_cast<void*>(p);
        const uintptr_t upto = alignUp(next_, kHugePage);
        collapse(collapsed_, upto);
        collapsed_ = upto;
      }
    }
    if (out == nullptr) {
      return fallback_ != nullptr ? fallback_->Alloc(size, actual_size, alignment) : nullptr;
    }
    if (actual_size != nullptr) *actual_size = size;
    return out;
  }

 private:
  SysAllocator* fallback_;
  uintptr_t next_ = 0;
  uintptr_t end_ = 0;
  // Where the current arena's ranges not yet made huge pages start.
  uintptr_t collapsed_ = 0;
};

// Constant-initialised: the hook runs before the program's constructors.
alignas(HugePageArenas) unsigned char storage[sizeof(HugePageArenas)];

}  // namespace

SysAllocator* tc_get_sysalloc_override(SysAllocator* def) {
  return new (storage) HugePageArenas(def);
}
