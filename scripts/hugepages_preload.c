// Preloaded into the compilers and linkers of the build (see CMakeLists.txt). GCC maps the heap
// of its collector in 2 MB chunks of its own and touches most of what it maps; on a virtual
// machine each first touch of a 4 KB page is a costly fault, and every TLB miss walks two page
// tables. Asking for huge pages on such chunks turns some 500 faults into one and takes most of
// the TLB misses away. The kernel here grants huge pages only on request.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

enum { kHugePage = 2 << 20 };

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static void* (*next)(void*, size_t, int, int, int, off_t);
  if (!next) next = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
  void* p = next(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && len >= kHugePage)
    madvise(p, len, MADV_HUGEPAGE);
  return p;
}
