// A user-space WireGuard device: Debian's wireguard-go run in the foreground as a supervised
// child. It makes the TUN interface and the control socket; its output goes into the device's
// own rotating log. The child dies with the agent (parent-death signal), and stopping the
// device leaves neither the child nor its socket behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "tunnel/wgctrl.h"

namespace tollgate::tunnel {

inline constexpr int kWgMTU = 1380;

struct UserspaceOptions {
  std::string program = "wireguard-go";
  std::string socket_dir = kSocketDir;
  std::string log_dir = "/var/log/orwick/";
  int tries = 5;
  std::chrono::milliseconds retry_pause{5000};
  // How long one try waits for the interface and its control socket to appear.
  std::chrono::milliseconds ready_wait{5000};
  // How long a stop waits for the child before it kills it.
  std::chrono::milliseconds stop_wait{5000};
};

// The device number of a name "wg<N>"; logs "getWGDeviceNumber is %d".
base::Result<int> getWGDeviceNumber(const std::string& name);

class UserspaceDevice {
 public:
  // Opens the device log, starts the child (up to `tries` times) and waits for the interface and
  // the socket, then sets the MTU. Blocking.
  static base::Result<std::unique_ptr<UserspaceDevice>> Create(const std::string& name,
                                                               const UserspaceOptions& options);
  ~UserspaceDevice();
  UserspaceDevice(const UserspaceDevice&) = delete;
  UserspaceDevice& operator=(const UserspaceDevice&) = delete;

  // Ends the child (SIGTERM, then SIGKILL after stop_wait) and removes its socket. Idempotent.
  void Stop();
  // Called once, on the supervising thread, when the child ends without a Stop: the interface
  // and everything configured on it are gone with it. Set after Create; a child that ended
  // before is reported at once.
  void OnExit(std::function<void()> fn);
  pid_t pid() const { return pid_; }
  bool running() const { return !exited_.load(); }
  const std::string& name() const { return name_; }

 private:
  UserspaceDevice(std::string name, UserspaceOptions options)
      : name_(std::move(name)), options_(std::move(options)) {}
  base::Status launch(const std::string& log_path);
  void supervise(int out_fd, const std::string& log_path);

  std::string name_;
  UserspaceOptions options_;
  pid_t pid_ = -1;
  std::thread supervisor_;
  std::atomic<bool> exited_{false};
  std::atomic<bool> stopping_{false};
  std::function<void()> on_exit_;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable exited_cv_;
};

}  // namespace tollgate::tunnel
