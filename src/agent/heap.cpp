#include "agent/heap.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/blocking.h"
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

// The allocator's extension object, present when the process runs on the thread-caching
// allocator; looked up rather than linked, like the C entry points above.
MallocExtension* extension() {
  using Instance = MallocExtension* (*)();
  static const auto instance =
      reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance != nullptr ? instance() : nullptr;
}

// Blocks the allocator moves at once between a thread's cache and the shared lists for blocks
// of `size` bytes: some 64 KiB of them, at least 2, at most the start-up cap (32 unless the
// environment set it).
size_t moveBatch(size_t size) {
  static const size_t cap = [] {
    const char* env = std::getenv("TCMALLOC_TRANSFER_NUM_OBJ");
    long v = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return v > 0 ? static_cast<size_t>(v) : size_t{32};
  }();
  return std::clamp<size_t>((size_t{64} << 10) / std::max<size_t>(size, 1), 2, cap);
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

// The extension's class comes without its type information (the allocator is built without it),
// which a sanitizer's check of virtual calls would need.
__attribute__((no_sanitize("vptr"))) size_t DrainTransferCaches() {
  MallocExtension* ext = extension();
  if (ext == nullptr || MallocExtension_MarkThreadIdle == nullptr) return 0;
  HeapFigures before;
  if (!ReadHeapFigures(before)) return 0;
  std::vector<MallocExtension::FreeListInfo> lists;
  ext->GetFreeListSizes(&lists);
  std::vector<void*> held;
  for (const auto& list : lists) {
    if (std::string_view(list.type) != "tcmalloc.transfer" || list.total_bytes_free == 0) continue;
    const size_t size = list.max_object_size;
    const size_t batch = moveBatch(size);
    // A fresh cache fetches one block, then two, ... from the blocks' own pages before it takes
    // whole batches from the shared list: take enough for those first fetches and every batch.
    MallocExtension_MarkThreadIdle();
    const size_t take = list.total_bytes_free / size + batch * (batch + 1) / 2;
    held.clear();
    held.reserve(take);
    for (size_t i = 0; i < take; ++i) {
      void* p = std::malloc(size);
      if (p == nullptr) break;
      held.push_back(p);
    }
    // Given back fewer than a batch at a time from a fresh cache, the blocks go to their pages
    // instead of back into the shared list, so that pages come free whole.
    const size_t group = batch - 1;
    for (size_t i = 0; i < held.size(); ++i) {
      std::free(held[i]);
      if ((i + 1) % group == 0) MallocExtension_MarkThreadIdle();
    }
    MallocExtension_MarkThreadIdle();
  }
  held = {};
  HeapFigures after;
  return ReadHeapFigures(after) && after.transfer < before.transfer
             ? before.transfer - after.transfer
             : 0;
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
  // The least the shared lists kept after a gathering: the free blocks between the live heap's
  // own blocks once no burst is ending.
  size_t least_central = SIZE_MAX;
  // What the shared lists kept after the last gathering when it kept more than that: a gathering
  // that ran while a burst was still ending left the free blocks of every page one of the
  // burst's last live blocks held. Those die soon after, and their blocks go to the threads'
  // caches, which hold the pages as the live blocks did, far too few to look worth a gathering:
  // the next period gathers once more, and again as long as that frees pages.
  size_t pinned = 0;
  for (;;) {
    co_await base::Sleep(options.period);
    HeapFigures now;
    if (!ReadHeapFigures(now)) continue;
    // Caches a thread filled after the last gathering (it may have run while the burst was
    // still ending) are worth another.
    size_t drained = 0;
    const bool again = can_gather && pinned > 0;
    bool burst_passed =
        again || (can_gather && now.freeListBytes() >= options.min_free_bytes &&
                  (now.freeListBytes() >= kept + kGrowth || now.thread_cache >= kCaches) &&
                  now.freeListBytes() > now.allocated);
    if (burst_passed) {
      options.on_each_thread([] { MallocExtension_MarkThreadIdle(); });
      co_await base::Sleep(options.settle);
      // The caches just handed back fill the shared lists with whole batches; on a thread of
      // the blocking pool, since taking them back out costs some milliseconds.
      auto drain = [] { return DrainTransferCaches(); };
      drained = co_await base::Blocking(drain);
    } else if (now.free_mapped < options.min_free_bytes) {
      kept = std::min(kept, now.freeListBytes());
      continue;
    }
    size_t released = ReleaseFreeHeap();
    HeapFigures after;
    if (ReadHeapFigures(after)) {
      kept = after.freeListBytes();
      if (burst_passed) {
        least_central = std::min(least_central, after.central);
        const bool freed_pages = !again || after.central + kGrowth <= pinned;
        pinned = freed_pages && after.central >= least_central + kGrowth ? after.central : 0;
      }
    }
    log::Info(
        "released {} MiB of free heap to the system; {} MiB in use, {} MiB in free lists ({} MiB "
        "in thread caches, {} MiB taken out of the shared lists' batches)",
        released >> 20, after.allocated >> 20, kept >> 20, after.thread_cache >> 20, drained >> 20);
  }
}

}  // namespace tollgate::agent
