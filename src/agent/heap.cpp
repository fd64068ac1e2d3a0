#include "agent/heap.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/queue.h"

// Present when the process runs on the thread-caching allocator; the agent's libraries do not
// link it, only the binary does.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_GetStats(char* buffer, int buffer_length) __attribute__((weak));
void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
void MallocExtension_MarkThreadIdle() __attribute__((weak));
}

namespace tollgate::agent {

namespace log = base::log;

namespace {

bool property(const char* name, size_t& out) {
  return MallocExtension_GetNumericProperty != nullptr &&
         MallocExtension_GetNumericProperty(name, &out) != 0;
}

std::string glibcReport() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return {};
  ::malloc_info(0, f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace

bool ReadHeapFigures(HeapFigures& out) {
  return property("generic.current_allocated_bytes", out.allocated) &&
         property("generic.heap_size", out.heap) &&
         property("tcmalloc.pageheap_free_bytes", out.free_mapped) &&
         property("tcmalloc.current_total_thread_cache_bytes", out.thread_cache) &&
         property("tcmalloc.central_cache_free_bytes", out.central) &&
         property("tcmalloc.transfer_cache_free_bytes", out.transfer);
}

std::string AllocatorReport() {
  if (MallocExtension_GetStats == nullptr) return glibcReport();
  std::vector<char> buf(1 << 16);
  MallocExtension_GetStats(buf.data(), static_cast<int>(buf.size()));
  buf.back() = '\0';
  return buf.data();
}

size_t ReleaseFreeHeap() {
  HeapFigures before;
  if (!ReadHeapFigures(before) || MallocExtension_ReleaseFreeMemory == nullptr) return 0;
  MallocExtension_ReleaseFreeMemory();
  HeapFigures after;
  if (!ReadHeapFigures(after) || after.free_mapped >= before.free_mapped) return 0;
  return before.free_mapped - after.free_mapped;
}

base::Task<void> HeapReleaseLoop(HeapReleaseOptions options) {
  HeapFigures probe;
  if (!ReadHeapFigures(probe)) co_return;  // another allocator returns memory its own way
  const bool can_gather = options.on_each_thread && MallocExtension_MarkThreadIdle != nullptr;
  // What the free lists kept after the last gathering: blocks pinned by live ones on their
  // pages stay, and gathering again gains nothing until more work adds to them.
  size_t kept = probe.freeListBytes();
  constexpr size_t kGrowth = size_t{1} << 20;
  constexpr size_t kCaches = size_t{4} << 20;
  for (;;) {
    co_await base::Sleep(options.period);
    HeapFigures now;
    if (!ReadHeapFigures(now)) continue;
    // Caches a thread filled after the last gathering (it may have run while the burst was
    // still ending) are worth another.
    bool burst_passed = can_gather && now.freeListBytes() >= options.min_free_bytes &&
                        (now.freeListBytes() >= kept + kGrowth || now.thread_cache >= kCaches) &&
                        now.freeListBytes() > now.allocated;
    if (burst_passed) {
      options.on_each_thread([] { MallocExtension_MarkThreadIdle(); });
      co_await base::Sleep(options.settle);
    } else if (now.free_mapped < options.min_free_bytes) {
      kept = std::min(kept, now.freeListBytes());
      continue;
    }
    size_t released = ReleaseFreeHeap();
    HeapFigures after;
    if (ReadHeapFigures(after)) kept = after.freeListBytes();
    log::Info(
        "released {} MiB of free heap to the system; {} MiB in use, {} MiB in free lists ({} MiB "
        "in thread caches)",
        released >> 20, after.allocated >> 20, kept >> 20, after.thread_cache >> 20);
  }
}

}  // namespace tollgate::agent
