// Stand-ins for the parts of the agent the link reports to and hands messages to, until their
// own subsystems exist: the link registry, the container directory, the links' TLS table and
// the handlers behind the main program's adapter. Each keeps what it is given and logs and
// counts what it receives; none does the real work yet.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stavik/interfaces.h"

namespace tollgate::stavik {

// Waiting for the main program's adapter: the address accessors work; the handlers of
// security messages, container metadata and signing answers only log and count.
class WaitingGenManager : public GenManager {
 public:
  WaitingGenManager(std::string config_dir, std::string stavik_addr);

  base::Status AddException(const std::string& exception) override;
  std::string ConfigDir() const override { return config_dir_; }
  base::Status DeleteAllExceptions() override;
  base::Task<void> HandleContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override;
  base::Task<void> HandleSecurityMessageInfo(std::shared_ptr<model::SecurityMessageInfo> msg,
                                             StatusQueue& status) override;
  base::Task<void> ReceiveCert(std::shared_ptr<model::CASignInfo> answer) override;
  base::Task<void> SetAllPoliciesToPermissive() override;
  void SetStavikIP(std::vector<std::string> ips) override;
  std::string StavikAddr() const override;
  std::vector<std::string> StavikIP() const override;
  uint64_t StavikPort() const override;

  std::atomic<int> container_mds{0};
  std::atomic<int> security_messages{0};
  std::atomic<int> certs{0};
  std::atomic<int> permissive{0};

 private:
  const std::string config_dir_;
  mutable std::shared_mutex mu_;
  std::string addr_;
  std::vector<std::string> resolved_;
  uint64_t port_ = 0;
};

// Waiting for the link registry: a plain table of links with a silenced set.
class WaitingLinkManager : public model::LinkManager {
 public:
  void Add(std::shared_ptr<model::LinksInfo> link);

  bool Exists(uint64_t link_id) const override;
  bool FilteredTollgateLink(const model::LinksInfo& link) const override;
  std::vector<std::shared_ptr<model::LinksInfo>> GetAll() const override;
  std::shared_mutex& LinkMutex() const override { return link_mu_; }
  void Silence(const std::vector<std::string>& link_ids) override;
  std::vector<std::shared_ptr<model::LinksInfo>> UnSilence(
      const std::vector<std::string>& container_ids) override;
  void UnSilenceAll() override;

  bool Silenced(const std::string& link_id) const;

 private:
  mutable std::shared_mutex mu_;
  mutable std::shared_mutex link_mu_;
  std::vector<std::shared_ptr<model::LinksInfo>> links_;
  std::set<std::string> silenced_;
};

// Waiting for the container directory: a list of shared event records.
class WaitingContainerManager : public model::ContainerManager {
 public:
  void Add(std::shared_ptr<model::ContainerEventsInfo> record);
  std::vector<std::shared_ptr<model::ContainerEventsInfo>> AllContainers() const override;
  base::Result<std::shared_ptr<model::ContainerEventsInfo>> CopyContainer(
      const std::shared_ptr<model::ContainerEventsInfo>& record) const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<model::ContainerEventsInfo>> records_;
};

// Waiting for the links' TLS table.
class WaitingCertManager : public model::CertManager {
 public:
  void Add(std::shared_ptr<model::TLSInfo> info);
  std::vector<std::shared_ptr<model::TLSInfo>> GetAll() const override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<model::TLSInfo>> infos_;
};

}  // namespace tollgate::stavik
