// Test helper: a CertServices that records every call in order, over a small container table.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "stavik/ca_cert.h"

namespace tollgate::stavik::testing {

// Stands in for CertServices in tests. The overrides that set, send, assign or delete something go
// through record, which adds a text line and a time stamp to calls_ under mu_; container lookups
// and CACertPEM leave no trace. Tests fill containers_ with AddContainer and set the public fields
// first, run the code under test, then read Whats, Calls or sent. mu_ guards calls_ alone, not
// containers_ or the public fields.
class RecordingServices : public CertServices {
 public:
  struct Call {
    std::string what;  // e.g. "AssignRoles c1 false"
    std::chrono::steady_clock::time_point at;
  };

  // A blank name is derived from the ID, so c1 becomes c1-name. Adding an ID again replaces the
  // table entry, while pointers handed out earlier keep the old record.
  void AddContainer(const std::string& id, const std::string& name = "") {
    auto c = std::make_shared<model::ContainerEventsInfo>();
    c->ContainerID = id;
    c->ContainerName = name.empty() ? id + "-name" : name;
    containers_[id] = c;
  }

  std::vector<std::string> Whats() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.what);
    return out;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string cluster_name;
  std::string ca_pem;
  // What calls are stamped with; the steady clock when absent.
  base::ManualClock* clock = nullptr;
  std::vector<std::shared_ptr<model::CASignInfo>> sent;
  bool fail_unidentified = false;

  void SetClusterName(const std::string& name) override {
    cluster_name = name;
    record("SetClusterName " + name);
  }
  std::string CACertPEM() const override { return ca_pem; }
  // The recorded line leaves out the PEM, so a test checks the content through ca_pem.
  void SetCACertPEM(const std::string& pem) override {
    ca_pem = pem;
    record("SetCACertPEM");
  }
  // The order is by container ID, as the map sorts it, not by insertion.
  std::vector<ContainerPtr> AllContainers() const override {
    std::vector<ContainerPtr> out;
    for (const auto& [id, c] : containers_) out.push_back(c);
    return out;
  }
  ContainerPtr ContainerByID(const std::string& id) const override {
    auto it = containers_.find(id);
    return it == containers_.end() ? nullptr : it->second;
  }
  // The first success files the container in the table, so AllContainers lists it from then on and
  // later calls return the same record. With fail_unidentified set nothing is added.
  base::Result<ContainerPtr> NewUnidentifiedContainer() override {
    if (fail_unidentified) return base::Fail("no host addresses");
    if (!containers_.contains("Unidentified")) AddContainer("Unidentified", "Unidentified");
    return containers_["Unidentified"];
  }
  void DelContainerMDs(const std::string& id) override { record("DelContainerMDs " + id); }
  base::Task<void> AssignRoles(const ContainerPtr& c, bool events) override {
    record("AssignRoles " + c->ContainerID + (events ? " true" : " false"));
    co_return;
  }
  base::Task<void> AssignService(const ContainerPtr& c, bool events) override {
    record("AssignService " + c->ContainerID + (events ? " true" : " false"));
    co_return;
  }
  base::Task<void> AssignServiceAndRoles(const ContainerPtr& c) override {
    record("AssignServiceAndRoles " + c->ContainerID);
    co_return;
  }
  base::Task<void> SendProxyCACert(const std::shared_ptr<const model::CACertInfo>&) override {
    record("SendProxyCACert");
    co_return;
  }
  base::Task<void> SendProxyDeleteAllCerts() override {
    record("SendProxyDeleteAllCerts");
    co_return;
  }
  // Records the attempt and then fails every time, so callers run their error path.
  base::Task<base::Status> SendVPNServerCSR() override {
    record("SendVPNServerCSR");
    co_return base::Fail("vpn down");
  }
  base::Task<void> SendCASignInfo(std::shared_ptr<model::CASignInfo> request) override {
    record("SendCASignInfo " + request->ID);
    // The move must follow record, which still reads request->ID; afterwards request is null.
    sent.push_back(std::move(request));
    co_return;
  }

 private:
  void record(std::string what) {
    // The stamp is taken with the lock held, so stamps are read in the order of the entries.
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(what), base::SteadyNow(clock)});
  }

  std::map<std::string, ContainerPtr> containers_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tollgate::stavik::testing
