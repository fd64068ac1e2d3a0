// The process's allocator: what it holds beside the live heap, and handing free memory back to
// the system once a burst of connections has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/task.h"

namespace tollgate::agent {

struct HeapFigures {
  size_t allocated = 0;     // live blocks
  size_t heap = 0;          // the allocator's whole heap
  size_t free_mapped = 0;   // free pages still resident
  size_t thread_cache = 0;  // blocks parked in the threads' caches
  size_t central = 0;       // free blocks in the shared lists, by size
  size_t transfer = 0;      // free blocks on their way between threads and the shared lists

  // Free blocks the allocator keeps beside its free pages.
  size_t freeListBytes() const { return thread_cache + central + transfer; }
};

// False when the process runs on an allocator without these figures (glibc's, a sanitizer's).
bool ReadHeapFigures(HeapFigures& out);

// The allocator's own report, for the heap profile endpoint.
std::string AllocatorReport();

// Hands the allocator's free resident pages back to the system. Returns how many bytes went.
size_t ReleaseFreeHeap();

// Hands the blocks that the allocator's shared lists keep in whole move batches back to the
// pages they lie on. Those lists keep batches of every block size a burst used, scattered over
// its pages, and a page holding one stays resident; the threads' caches, handed back after a
// burst, refill them. Run on a thread that holds no allocator cache it cares about (its cache
// is let go). Returns how many bytes left the lists.
size_t DrainTransferCaches();

struct HeapReleaseOptions {
  std::chrono::steady_clock::duration period = std::chrono::seconds(30);
  // Less than this free is not worth the page faults of taking it back later.
  size_t min_free_bytes = size_t{16} << 20;
  // Runs a function once on each thread of the io pool. After a burst the threads' caches and
  // the shared lists keep most of what it freed, and they pin the pages their blocks lie on:
  // when the free blocks outweigh the live heap, every thread hands its cache back first, so
  // that whole pages come free. Unset: the free pages only.
  std::function<void(std::function<void()>)> on_each_thread;
  // How long the threads get to hand their caches back before the pages go.
  std::chrono::steady_clock::duration settle = std::chrono::milliseconds(200);
};

// Every period, hands the free pages back when there are enough of them. Runs for the life of
// the process; returns at once on an allocator without the figures.
base::Task<void> HeapReleaseLoop(HeapReleaseOptions options);

}  // namespace tollgate::agent
