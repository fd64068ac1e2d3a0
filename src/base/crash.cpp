#include "base/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tollgate::base {

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 64 * 1024;

// Everything the handler reads is set up before it is installed: it may neither allocate nor
// take a lock, since the crash may have happened inside the allocator or under a lock.
char g_path[4096];
long g_utc_offset = 0;  // seconds east of UTC when the handler was installed
struct sigaction g_previous[NSIG];
std::atomic<bool> g_crashing{false};
void* g_frames[kMaxFrames];

// A line built on the stack from pieces, without allocation.
class Line {
 public:
  Line& Add(const char* text) {
    while (*text != '\0' && n_ < sizeof buf_) buf_[n_++] = *text++;
    return *this;
  }
  Line& Number(uint64_t v, int width = 1) {
    char digits[20];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && k < 20);
    while (k < width && k < 20) digits[k++] = '0';
    while (k > 0 && n_ < sizeof buf_) buf_[n_++] = digits[--k];
    return *this;
  }
  void WriteTo(int fd) const {
    for (size_t off = 0; off < n_;) {
      ssize_t w = ::write(fd, buf_ + off, n_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

 private:
  char buf_[512];
  size_t n_ = 0;
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// The local time as the log files print it, "yyyy/mm/dd hh:mm:ss +zzzz", from the offset taken at
// installation (localtime_r is not safe in a signal handler).
void addTimestamp(Line& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utc_offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const long offset = g_utc_offset < 0 ? -g_utc_offset : g_utc_offset;
  line.Number(static_cast<uint64_t>(year), 4)
      .Add("/")
      .Number(static_cast<uint64_t>(month), 2)
      .Add("/")
      .Number(static_cast<uint64_t>(day), 2)
      .Add(" ")
      .Number(static_cast<uint64_t>(secs / 3600), 2)
      .Add(":")
      .Number(static_cast<uint64_t>(secs / 60 % 60), 2)
      .Add(":")
      .Number(static_cast<uint64_t>(secs % 60), 2)
      .Add(g_utc_offset < 0 ? " -" : " +")
      .Number(static_cast<uint64_t>(offset / 3600), 2)
      .Number(static_cast<uint64_t>(offset / 60 % 60), 2);
}

void writeStack(int fd, int sig, int frames) {
  Line line;
  line.Add("[");
  addTimestamp(line);
  line.Add("] [EROR] (base.onCrashSignal:")
      .Number(__LINE__)
      .Add(") panic detected: fatal signal ")
      .Add(signalName(sig))
      .Add(" (")
      .Number(static_cast<uint64_t>(sig))
      .Add("): stack trace:\n");
  line.WriteTo(fd);
  ::backtrace_symbols_fd(g_frames, frames, fd);
}

void onCrashSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  // One thread writes the stack; another one crashing meanwhile goes straight on to its end.
  if (!g_crashing.exchange(true)) {
    const int frames = ::backtrace(g_frames, kMaxFrames);
    if (g_path[0] != '\0') {
      int fd = ::open(g_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd >= 0) {
        writeStack(fd, sig, frames);
        ::close(fd);
      }
    }
    writeStack(STDERR_FILENO, sig, frames);
  }
  // Give the signal back to what handled it before. A fault raised by the kernel comes back when
  // the instruction runs again, with the context a sanitizer reads its report from; a signal
  // sent by a process (kill, abort) is sent again and stays pending until this handler returns.
  struct sigaction previous = g_previous[sig];
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
    previous.sa_handler = SIG_DFL;  // a crash must not be ignored
  }
  ::sigaction(sig, &previous, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = saved;
}

void installAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  // Never freed: the stack serves the main thread for the life of the process.
  static char* memory = static_cast<char*>(std::malloc(kAltStackSize));
  if (memory == nullptr) return;
  stack_t alt{};
  alt.ss_sp = memory;
  alt.ss_size = kAltStackSize;
  ::sigaltstack(&alt, nullptr);
}

}  // namespace

void InstallCrashHandler(std::string_view panic_log_path) {
  const size_t n = panic_log_path.size() < sizeof g_path ? panic_log_path.size() : 0;
  std::memcpy(g_path, panic_log_path.data(), n);
  g_path[n] = '\0';

  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;

  // The first call loads the unwinder, which allocates; the handler must find it loaded.
  void* warm[2];
  ::backtrace(warm, 2);
  // A stack overflow leaves no stack for the handler but this one.
  installAltStack();

  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kCrashSignals) {
    struct sigaction action {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, &g_previous[sig]);
  }
}

}  // namespace tollgate::base
