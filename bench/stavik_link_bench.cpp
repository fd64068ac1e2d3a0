// Messages per second from the send queues through the batcher and the sender to the Go
// stand-in of Stavik, which decodes every batch and reports each end marker it reads.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "stavik/link.h"
#include "stavik/waiting_managers.h"

#ifndef STAVIKPEER_PATH
#define STAVIKPEER_PATH ""
#endif

extern char** environ;

namespace {

namespace base = tollgate::base;
namespace model = tollgate::model;
namespace stavik = tollgate::stavik;

class NoHealth : public stavik::HealthHandler {
 public:
  void SetStavikGetter(const stavik::Getter*) override {}
};
class Csr : public model::CSRManager {
 public:
  bool Ready() const override { return true; }
  void SetReady(bool) override {}
};

// A non-empty STAVIK_PEER wins over the path compiled in; a variable set to nothing counts as
// unset.
std::string peerPath() {
  if (const char* p = std::getenv("STAVIK_PEER"); p && *p) return p;
  return STAVIKPEER_PATH;
}

// The stand-in as a child process whose "COUNT n marker" lines are collected.
class Peer {
 public:
  // Runs the binary twice: first to completion with -gen-only, then as the listening child.
  // Returns true only once the reader thread has parsed a LISTEN line, so addr() is usable after
  // success; it gives up after 10 seconds.
  bool Start(const std::string& dir) {
    std::string bin = peerPath();
    if (bin.empty() || !std::filesystem::exists(bin)) return false;
    if (std::system(
            (bin + " -state " + dir + "/ca -agent-dir " + dir + "/agent -gen-only").c_str()) != 0) {
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string state = dir + "/ca";
    std::vector<std::string> args{bin, "-state", state, "-bench", "-listen", "127.0.0.1:0"};
    // These pointers refer into the strings of args, so args must stay alive and unchanged until
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) return false;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or the reader would never see end of file
    // after the child exits and Stop would hang in join.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      FILE* f = fdopen(fd, "r");
      char line[512];
      while (fgets(line, sizeof line, f)) {
        std::lock_guard lock(mu_);
        std::string s(line);
        if (s.starts_with("LISTEN ")) addr_ = s.substr(7, s.find_last_not_of("\n") - 6);
        // Keeps what follows the last space, newline included: "COUNT 5 bench-end-0\n" is stored
        // as "bench-end-0\n".
        if (s.starts_with("COUNT ")) markers_.push_back(s.substr(s.rfind(' ') + 1, s.size()));
        cv_.notify_all();
      }
      fclose(f);
    });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !addr_.empty(); });
  }
  // The child is ended before the join, because its exit closes the pipe and lets the reader's
  // fgets loop finish. The pid check matters too: kill with -1 would signal every process it may
  // reach.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string addr() {
    std::lock_guard lock(mu_);
    return addr_;
  }
  // Markers are kept for the Peer's lifetime, so one that arrived before this call is still found.
  // The match is by prefix: "bench-end-1" would also accept "bench-end-10\n", while a trailing
  // newline makes it exact.
  bool WaitMarker(const std::string& marker) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (auto& m : markers_) {
        if (m.starts_with(marker)) return true;
      }
      return false;
    });
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  // Guards addr_ and markers_, which the reader thread writes and the benchmark thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string addr_;
  std::vector<std::string> markers_;
};

void BM_LinkThroughput(benchmark::State& state) {
  const int per_round = static_cast<int>(state.range(0));
  base::log::Global().AddFilter("stdout",
                                static_cast<base::log::Level>(std::atoi(
                                    std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "6")),
                                std::make_unique<base::log::ConsoleWriter>("%T %L %M", false, 2));
  auto dir = std::filesystem::temp_directory_path() / ("stavik_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Peer peer;
  if (!peer.Start(dir.string())) {
    state.SkipWithError("the Stavik stand-in is not built (STAVIK_PEER)");
    return;
  }
  stavik::WaitingGenManager gm((dir / "agent").string(), peer.addr());
  stavik::WaitingLinkManager lm;
  stavik::WaitingContainerManager cm;
  stavik::WaitingCertManager certs;
  Csr csr;
  NoHealth health;
  model::SendQueues queues;
  model::SecurityEventQueue events(10);
  stavik::StavikLinkStatus link_status;
  stavik::LinkOptions opt;
  opt.get_info = [] { return base::Result<stavik::HostFacts>(stavik::HostFacts{"bench", {}, ""}); };
  auto client = *stavik::StavikClient::NewStavikClient(&lm, &cm, &certs, &csr, &gm, &events,
                                                       &health, queues, link_status, opt);
  base::Runtime rt(2);
  stavik::StatusQueue status(0);
  // Set by the status coroutine on the io thread and polled below from this one, for at most 600 *
  // 50 ms = 30 s.
  std::atomic<bool> resynced{false};
  base::Spawn(rt.executor(), "status", [&]() -> base::Task<void> {
    while (auto word = co_await status.Receive()) {
      if (*word == "ResyncDone") resynced = true;
    }
  });
  base::Spawn(rt.executor(), "link",
              [&]() -> base::Task<void> { co_await client->RunLink(&status); });
  // The runtime needs its own thread because this one blocks in SendBlocking and WaitMarker.
  std::thread io([&] { rt.Run(); });
  // What is queued while the connection is being set up never reaches Stavik.
  for (int i = 0; i < 600 && !resynced; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto link = std::make_shared<model::LinksInfo>();
  link->SrcIP = "10.0.0.1";
  link->DestIP = "10.0.0.2";
  link->Type = "ACCEPT";
  link->SrcName = "client";
  link->DestName = "server";
  link->DestPort = 8443;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < per_round; ++i) {
      auto m = model::NewMessage(model::msgtype::kLinksInfo);
      // A copy per message, so that setting the next LinkID cannot alter a link already queued.
      m->LinksInfo = std::make_shared<model::LinksInfo>(*link);
      // The round fills the upper 32 bits and the index the lower, so IDs don't repeat between
      // rounds: round 1, index 2 gives 0000000100000002.
      m->LinksInfo->LinkID = fmt::format("{:016x}", static_cast<uint64_t>(round) << 32 | i);
      queues.StavikMsgQueue.SendBlocking(std::move(m));
    }
    std::string marker = fmt::format("bench-end-{}", round++);
    auto end = model::NewMessage(model::msgtype::kTollgateServiceHandlingInfo);
    end->TollgateServiceHandlingInfo = std::make_shared<model::TollgateServiceHandlingInfo>();
    end->TollgateServiceHandlingInfo->Report = marker;
    // Queued behind the round's links, so seeing it reported ends the timed round.
    queues.StavikMsgQueue.SendBlocking(std::move(end));
    if (!peer.WaitMarker(marker + "\n") && !peer.WaitMarker(marker)) {
      state.SkipWithError("the stand-in did not see the end marker");
      break;
    }
  }
  // Counts links only, not the end markers: 3 iterations of 10,000 give 30,000 items.
  state.SetItemsProcessed(state.iterations() * per_round);
  // The io thread is joined before the locals its coroutines hold by reference go away, and the
  // directory is removed only after the child using it has exited.
  rt.Stop();
  io.join();
  peer.Stop();
  std::filesystem::remove_all(dir);
}
// Wall time is measured because the work is done on other threads and in the child, which this
// thread's processor time would miss.
BENCHMARK(BM_LinkThroughput)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
