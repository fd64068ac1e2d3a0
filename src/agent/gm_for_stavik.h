// The main program's side of the Stavik link: where Stavik is (the address record) and where
// each kind of message from Stavik goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/stavik_info.h"
#include "base/task.h"
#include "model/messages.h"
#include "netfilter/interception.h"
#include "stavik/cert_requests.h"
#include "stavik/interfaces.h"
#include "stavik/security.h"
#include "stavik/security_context.h"

namespace tollgate::agent {

class GmForStavik : public stavik::GenManager {
 public:
  using ContainerMDsHandler =
      std::function<base::Task<void>(std::vector<std::shared_ptr<model::ContainerMDInfo>>)>;

  // Signed answers go to the certificate requests; container metadata to the given handler (an
  // empty one logs that its subsystem is not built yet and drops the records).
  GmForStavik(std::string config_dir, StavikInfo& stavik, stavik::SecurityDispatcher& dispatcher,
              stavik::SecurityContext& ctx, stavik::CertRequests& cert_requests,
              ContainerMDsHandler container_mds = {});

  // The interception map the exceptions go to; without one both fail and say so. The link
  // never calls them.
  void SetInterception(netfilter::Interception* interception) { interception_ = interception; }
  base::Status AddException(const std::string& exception) override;
  base::Status DeleteAllExceptions() override;

  std::string ConfigDir() const override { return config_dir_; }
  base::Task<void> HandleContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
  base::Task<void> HandleSecurityMessageInfo(std::shared_ptr<model::SecurityMessageInfo> msg,
                                             stavik::StatusQueue& status) override;
  base::Task<void> ReceiveCert(std::shared_ptr<model::CASignInfo> answer) override;
  base::Task<void> SetAllPoliciesToPermissive() override;
  void SetStavikIP(std::vector<std::string> ips) override { stavik_.SetResolvedIP(std::move(ips)); }
  std::string StavikAddr() const override { return stavik_.Addr(); }
  std::vector<std::string> StavikIP() const override { return stavik_.ResolvedIP(); }
  uint64_t StavikPort() const override { return stavik_.Port(); }

 private:
  const std::string config_dir_;
  StavikInfo& stavik_;
  stavik::SecurityDispatcher& dispatcher_;
  stavik::SecurityContext& ctx_;
  stavik::CertRequests& cert_requests_;
  ContainerMDsHandler container_mds_;
  netfilter::Interception* interception_ = nullptr;
};

}  // namespace tollgate::agent
