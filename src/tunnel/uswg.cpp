/*
 * Runs one user-space WireGuard device as a child process and watches it until it ends. Create
 * checks the name and the log file, repeats launch until a try succeeds or the tries run out, then
 * sets the MTU. launch leaves the fork to a supervisor thread, which goes on into supervise to
 * copy the child's output to the log and reap it. That thread shares exited_, stopping_ and
 * on_exit_ with OnExit and Stop; they meet under mu_, so an exit caused by Stop is not reported.
 */
#include "tunnel/uswg.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <vector>

#include "base/exec.h"
#include "base/log.h"
#include "base/rotating_file.h"

extern char** environ;

namespace tollgate::tunnel {

namespace {

namespace log = base::log;

constexpr int64_t kDeviceLogMegabytes = 1;
constexpr int kDeviceLogBackups = 2;
constexpr int kDeviceLogDays = 28;
constexpr std::chrono::milliseconds kReadyPoll{20};

// Opens the file and closes it again only to find out, before any child is started, that it can be
// written. supervise later opens the same path through its own RotatingFile.
base::Status initDeviceLogFile(const std::string& dir, const std::string& path) {
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    log::Error("Failed to create logging directory {}: {}", dir, st.error());
    return st;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied at once, because the logging call may change errno.
    std::string err = std::strerror(errno);
    log::Error("{}: Error in opening log file: {}", err, path);
    return base::Fail(err);
  }
  ::close(fd);
  return {};
}

bool socketPresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The prefix is optional and the rest must be a number to its last character: "wg7" and "7" both
// give 7, while "wg" and "wg1a" fail.
base::Result<int> getWGDeviceNumber(const std::string& name) {
  std::string_view rest = name;
  if (rest.starts_with("wg")) rest.remove_prefix(2);
  int n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size()) {
    return base::Failf("invalid device number in {}", name);
  }
  log::Info("getWGDeviceNumber is {}", n);
  return n;
}

base::Result<std::unique_ptr<UserspaceDevice>> UserspaceDevice::Create(
    const std::string& name, const UserspaceOptions& options) {
  log::Info("lockedCreateWSWG  {}", name);
  // The number itself is not used here; the call serves as a check of the name.
  if (auto n = getWGDeviceNumber(name); !n) {
    log::Error("userspace tunnel interface name is invalid, deviceName:{}", name);
    return std::unexpected(n.error());
  }
  std::string dir = options.log_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  const std::string log_path = dir + name + ".log";
  if (auto st = initDeviceLogFile(dir, log_path); !st) {
    log::Error("Could not initialise log file for device:{}", name);
    return std::unexpected(st.error());
  }
  std::unique_ptr<UserspaceDevice> dev(new UserspaceDevice(name, options));
  base::Status last;
  for (int i = 0; i < options.tries; ++i) {
    last = dev->launch(log_path);
    if (last) break;
    log::Error(
        "attempt to create userspace tunnel interface failed, sleep for 5 secs: device name {}, "
        "err {}",
        name, last.error());
    std::this_thread::sleep_for(options.retry_pause);
  }
  if (!last) {
    log::Error("userspace tunnel interface creation failed");
    return std::unexpected(last.error());
  }
  // This has to follow a successful launch, since the interface does not exist before the child
  // makes it.
  base::Command mtu({"ip", "link", "set", "mtu", std::to_string(kWgMTU), "dev", name});
  auto out = base::DefaultRunner()->Run(mtu);
  if (!out || out->exit_code != 0) {
    std::string text = out ? out->output : out.error().message();
    log::Error("service tunnel: failed to set mtu for interface {}: {}", name, text);
    dev->Stop();
    log::Error("closing userspace wireguard device, err: {}", text);
    return base::Failf("failed to set mtu for interface {}: {}", name, text);
  }
  return dev;
}

base::Status UserspaceDevice::launch(const std::string& log_path) {
  // Joins the thread of an earlier try. Assigning to a std::thread that is still joinable would
  // terminate the process, and the flags below may be reset only once that thread can no longer
  // set them.
  if (supervisor_.joinable()) supervisor_.join();
  exited_ = false;
  stopping_ = false;
  int fds[2];
  // Close-on-exec keeps both ends out of other programs the agent starts. The copies that dup2
  // makes on descriptors 1 and 2 do not inherit the flag, so they survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> env_text;
  // An inherited LOG_LEVEL is dropped so that the child sees a single value. env_text must be
  // complete before envp takes pointers into it, because growing the vector can move the strings.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LOG_LEVEL=", 10) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("LOG_LEVEL=verbose");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = options_.program, flag = "-f", name = name_;
  char* argv[] = {program.data(), flag.data(), name.data(), nullptr};

  // Carries the pid back from the supervisor thread. Until it arrives launch is blocked, which
  // keeps argv and envp, captured by reference, alive over the fork.
  std::promise<pid_t> started;
  auto pid_future = started.get_future();
  // The child's parent-death signal follows the thread that forked it, so the supervisor
  // thread, which lives exactly as long as the child, forks.
  supervisor_ = std::thread([&, out_fd = fds[0], in_fd = fds[1], log_path] {
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the agent died between the fork and prctl, no death signal would ever come; a changed
      // parent pid reveals that case.
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in_fd, 1);
      ::dup2(in_fd, 2);
      // The device lives as long as the agent: it must not hold the agent's sockets (a DNS
      // server's port could never be bound again) or any other descriptor open.
      ::close_range(3, ~0U, 0);
      ::execvpe(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in_fd);
    started.set_value(pid);
    if (pid < 0) {
      ::close(out_fd);
      exited_ = true;
      return;
    }
    supervise(out_fd, log_path);
  });
  pid_ = pid_future.get();
  if (pid_ < 0) return base::Failf("fork: {}", std::strerror(errno));

  const std::string sock = options_.socket_dir + name_ + ".sock";
  const auto deadline = std::chrono::steady_clock::now() + options_.ready_wait;
  // Both signs are required, so a socket file left by an earlier device is not enough by itself.
  // With the default 5000 ms and a 20 ms poll this looks about 250 times.
  while (!(socketPresent(sock) && ::if_nametoindex(name_.c_str()) != 0)) {
    if (exited_) return base::Failf("{} exited before {} was ready", options_.program, name_);
    if (std::chrono::steady_clock::now() > deadline) {
      // Also joins the supervisor, so the next try starts with no child left from this one.
      Stop();
      return base::Failf("{} did not appear within {} ms", name_, options_.ready_wait.count());
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  return {};
}

void UserspaceDevice::supervise(int out_fd, const std::string& log_path) {
  base::RotatingFileOptions ro;
  ro.path = log_path;
  ro.max_megabytes = kDeviceLogMegabytes;
  ro.max_backups = kDeviceLogBackups;
  ro.max_age_days = kDeviceLogDays;
  base::RotatingFile file(std::move(ro));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out_fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once every copy of the write end is closed, which is why the parent closes
    // its own copy after the fork.
    if (n <= 0) break;
    (void)file.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(out_fd);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  file.Close();
  std::function<void()> report;
  {
    // Setting exited_ and taking the callback under one lock means that either this thread finds
    // the callback OnExit stored, or OnExit finds exited_ set and makes the call itself.
    std::lock_guard lock(mu_);
    exited_ = true;
    if (!stopping_) report = std::move(on_exit_);
  }
  exited_cv_.notify_all();
  if (WIFEXITED(status)) {
    log::Warn("userspace wireguard device {} exited with status {}", name_, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    log::Info("userspace wireguard device {} ended by signal {}", name_, WTERMSIG(status));
  }
  // Runs without the lock, so the callback may use OnExit. It must not call Stop or destroy the
  // device, since that would make this thread join itself.
  if (report) report();
}

void UserspaceDevice::OnExit(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!exited_) {
      on_exit_ = std::move(fn);
      return;
    }
    if (stopping_) return;
  }
  // The child has already ended, so the call is made on the caller's thread, outside the lock.
  fn();
}

void UserspaceDevice::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    on_exit_ = nullptr;
  }
  bool killed = false;
  // With a pid of -1, kill would signal every process it may reach. Once exited_ is set the child
  // has been reaped and its number may belong to another process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    std::unique_lock lock(mu_);
    if (!exited_cv_.wait_for(lock, options_.stop_wait, [&] { return exited_.load(); })) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  if (supervisor_.joinable()) supervisor_.join();
  // A child that had to be killed could not remove its socket; one that ended on its own
  // terms did, and the name may belong to a newer device by now.
  if (killed) ::unlink((options_.socket_dir + name_ + ".sock").c_str());
}

// Joins the supervisor as well, including after a failed Create; destroying a joinable std::thread
// would terminate the process.
UserspaceDevice::~UserspaceDevice() { Stop(); }

}  // namespace tollgate::tunnel
