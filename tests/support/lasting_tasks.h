// For tests of something that serves for the life of the process: its tasks stay suspended on
// queues when the test ends, and nothing in the process ever ends them. What they allocate while
// this is alive is not reported as leaked by the leak checker of sanitizer builds.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLLGATE_LSAN 1
#endif
#endif
#if !defined(TOLLGATE_LSAN) && defined(__SANITIZE_ADDRESS__)
#define TOLLGATE_LSAN 1
#endif

#ifdef TOLLGATE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tollgate::testsupport {

class LastingTasks {
 public:
#ifdef TOLLGATE_LSAN
  LastingTasks() { __lsan_disable(); }
  ~LastingTasks() { __lsan_enable(); }
#else
  // Not trivial, so that an instance that only marks a scope is not an unused variable.
  LastingTasks() {}
  ~LastingTasks() {}
#endif
  LastingTasks(const LastingTasks&) = delete;
  LastingTasks& operator=(const LastingTasks&) = delete;
};

}  // namespace tollgate::testsupport
