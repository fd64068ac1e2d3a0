// The link's status word for the control-state dump: "DISCONNECTED", or "CONNECTED" with the
// time the connection came up.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace tollgate::stavik {

class StavikLinkStatus {
 public:
  static constexpr const char* kConnected = "CONNECTED";
  static constexpr const char* kDisconnected = "DISCONNECTED";

  struct Snapshot {
    std::string status;
    std::chrono::system_clock::time_point since;  // left as it was on disconnection
  };

  void SetConnected(std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    status_ = kConnected;
    since_ = now;
  }
  void SetDisconnected() {
    std::lock_guard lock(mu_);
    status_ = kDisconnected;
  }
  Snapshot Get() const {
    std::lock_guard lock(mu_);
    return {status_, since_};
  }

 private:
  mutable std::mutex mu_;
  std::string status_ = kDisconnected;
  std::chrono::system_clock::time_point since_{};
};

}  // namespace tollgate::stavik
