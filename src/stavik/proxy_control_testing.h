// A recording access proxy for the handler tests: what each call was given, one line each.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "model/proxy_control.h"

namespace tollgate::stavik::testing {

// Each override writes its line and finishes without suspending or failing, so a handler under
// test runs on as if the proxy had accepted the call.
class RecordingProxyControl : public model::ProxyControl {
 public:
  base::Task<void> SendServerControl(model::UserProxyInfo msg) override {
    // Takes the id from the policy if the message has one, else from the delete order. A message
    // with neither records an empty id, and its line ends after "policy ".
    std::string id = msg.SecurityPoliciesInfo        ? msg.SecurityPoliciesInfo->PolicyID
                     : msg.SecurityDeleteMessageInfo ? msg.SecurityDeleteMessageInfo->PolicyID
                                                     : std::string();
    record(fmt::format("server control type {} policy {}", msg.Type, id));
    co_return;
  }
  base::Task<void> deleteProxyServer(model::ContainerEventsInfo container) override {
    record("delete server certificate of container " + container.ContainerID);
    co_return;
  }
  base::Task<void> updateProxyServer(model::ContainerEventsInfo container) override {
    record("update server certificate of container " + container.ContainerID);
    co_return;
  }
  // The arguments left unnamed do not appear in the recorded line, so a test cannot check them
  // through Calls.
  base::Task<void> sendProxyServerCertOf(std::string container_id, std::string cert, std::string,
                                         std::string service_id, std::string) override {
    record(fmt::format("server certificate {} of container {} service {}", cert, container_id,
                       service_id));
    co_return;
  }
  base::Task<void> sendProxyVPNServerCert(std::string cert, std::string, std::string service_id,
                                          std::string) override {
    record(fmt::format("VPN server certificate {} service {}", cert, service_id));
    co_return;
  }
  // Returns a copy made under the lock, so a test can go through it while handlers are still
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  // Mutable so that Calls, which is const, can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tollgate::stavik::testing
