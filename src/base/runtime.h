// The process's io_context and the threads that run it (one per core the process may run on), and
// beside it, when asked for, one io_context per core each run by a thread of its own: work that
// stays on one of those never waits for another thread to wake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tollgate::base {

class Runtime {
 public:
  // threads == 0: one per core the constructing thread may run on. `cores`: how
  // many single-threaded io_contexts run beside the shared one (UsableCores() for one per core).
  explicit Runtime(size_t threads = 0, size_t cores = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs the io_context on the calling thread and the others until Stop, then waits for the
  // blocking work started from it (and drops what has not started). Runs once.
  void Run();
  void Stop();
  // The threads Run runs the io_context on.
  size_t Threads() const { return threads_; }
  // The executors of the single-threaded io_contexts: whatever runs on one of them runs on its
  // one thread, in the order it was posted, with no strand needed.
  std::vector<boost::asio::any_io_executor> CoreExecutors();
  // The cores the calling thread may run on.
  static size_t UsableCores();

  // Runs `fn` once on each thread that runs the io_context or a core's, as far as they come within
  // `wait`: each runs it and then holds its thread until all have, so that none takes two. Returns
  // at once. For rare housekeeping of per-thread state only, since the first threads to come stand
  // still until the last comes (or `wait` passes).
  void OnEachThread(std::function<void()> fn, std::chrono::milliseconds wait);

 private:
  boost::asio::io_context io_;
  size_t threads_;
  std::vector<std::unique_ptr<boost::asio::io_context>> cores_;
  std::vector<std::thread> pool_;
};

// A strand over `ex`. When `ex` is an io_context's own executor the strand is built over that
// concrete type: it then fits inside an any_io_executor, whose copies (several per completion)
// stay plain copies instead of each allocating and counting a shared wrapper.
inline boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(ex);
}

}  // namespace tollgate::base
