#include "base/thread_dump.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "base/task.h"

namespace tollgate::base {

namespace {

constexpr size_t kMaxFrames = 64;
// How long a dump waits for threads that have not answered yet.
constexpr int kAnswerWaitMs = 2000;

// What one thread's handler writes: a single write below PIPE_BUF, so records never interleave.
struct FrameRecord {
  uint64_t dump;  // which dump asked
  pid_t tid;
  uint32_t count;
  void* frames[kMaxFrames];
};
static_assert(sizeof(FrameRecord) <= PIPE_BUF);

// One pipe for the process's life: a late answer must never find its descriptor reused.
std::atomic<int> g_dump_fd{-1};
std::atomic<uint64_t> g_dump_seq{0};

int dumpSignal() { return SIGRTMIN + 5; }

void onDumpSignal(int) {
  const int saved = errno;
  const int fd = g_dump_fd.load();
  if (fd >= 0) {
    FrameRecord rec{};
    rec.dump = g_dump_seq.load();
    rec.tid = static_cast<pid_t>(syscall(SYS_gettid));
    size_t n = boost::stacktrace::safe_dump_to(1, rec.frames, sizeof rec.frames);
    // The count includes the terminating null frame.
    rec.count = static_cast<uint32_t>(n > 0 ? n - 1 : 0);
    (void)!::write(fd, &rec, sizeof rec);
  }
  errno = saved;
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the unwinder before any handler needs it: its first use may allocate.
    void* warm[4];
    (void)boost::stacktrace::safe_dump_to(warm, sizeof warm);
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(dumpSignal(), &sa, nullptr);
  });
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::vector<pid_t> threads() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string taskDir(pid_t tid) { return fmt::format("/proc/self/task/{}", tid); }

std::string header(pid_t tid) {
  return fmt::format("thread {} [{}]:", tid, slurp(taskDir(tid) + "/comm"));
}

// Whether the thread blocks the dump signal (from SigBlk in its status).
bool blocksDumps(pid_t tid) {
  std::ifstream in(taskDir(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigBlk:")) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (dumpSignal() - 1)) & 1ULL;
  }
  return false;
}

void kernelState(pid_t tid, const char* why, const std::function<void(const std::string&)>& line) {
  line(fmt::format("{} {} (wchan={} stat: {})", header(tid), why, slurp(taskDir(tid) + "/wchan"),
                   slurp(taskDir(tid) + "/stat")));
}

}  // namespace

void AllowStackDumps() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, dumpSignal());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void DumpStacks(const std::function<void(const std::string&)>& line) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  installHandler();

  static int fds[2] = {-1, -1};
  if (fds[0] < 0) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      line(fmt::format("stack dump: pipe: {}", strerror(errno)));
      return;
    }
    // Room for every thread's record, so that a thread answering while this one signals
    // others never waits on the pipe.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    g_dump_fd.store(fds[1]);
  }
  const uint64_t seq = g_dump_seq.fetch_add(1) + 1;

  std::map<pid_t, bool> asked;  // tid -> answered
  for (pid_t tid : threads()) {
    if (blocksDumps(tid)) {
      kernelState(tid, "blocks the dump signal", line);
      continue;
    }
    if (syscall(SYS_tgkill, getpid(), tid, dumpSignal()) == 0) asked[tid] = false;
  }

  size_t answered = 0;
  while (answered < asked.size()) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kAnswerWaitMs) <= 0) break;
    FrameRecord rec;
    ssize_t n = ::read(fds[0], &rec, sizeof rec);
    if (n != static_cast<ssize_t>(sizeof rec) || rec.dump != seq) continue;
    auto it = asked.find(rec.tid);
    if (it == asked.end() || it->second) continue;
    it->second = true;
    ++answered;
    line(header(rec.tid));
    auto trace = boost::stacktrace::stacktrace::from_dump(
        rec.frames, std::min<size_t>(rec.count, kMaxFrames) * sizeof(void*));
    size_t i = 0;
    for (const auto& frame : trace)
      line(fmt::format("  #{} {}", i++, boost::stacktrace::to_string(frame)));
  }
  for (const auto& [tid, done] : asked) {
    if (!done) kernelState(tid, "did not answer", line);
  }

  line("live tasks:");
  for (const auto& name : LiveTasks()) line("  " + name);
}

std::vector<std::string> ThreadDump() {
  std::vector<std::string> lines;
  DumpStacks([&lines](const std::string& l) { lines.push_back(l); });
  return lines;
}

}  // namespace tollgate::base
