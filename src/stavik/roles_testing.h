// Test rig for the role, certificate-request and container-metadata handlers: a container
// directory kept in a map, the real role table, signing-request map and certificate map, a
// recording proxy and a recording link.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/x509_testing.h"
#include "stavik/cert_requests.h"
#include "stavik/proxy_control_testing.h"
#include "stavik/roles.h"
#include "stavik/security_placeholders.h"

namespace tollgate::stavik::testing {

// What the certificate handling tells the access proxy, as text.
class RecordingClientCertProxy : public model::ClientCertProxy {
 public:
  // Suspends nowhere, so the line is in Calls() as soon as the caller's await returns. Roles a and
  // b for c1 give "roles [a b] of container c1".
  base::Task<void> SendClientRoles(model::ContainerEventsInfo container,
                                   std::vector<std::string> roles) override {
    record(fmt::format("roles [{}] of container {}", fmt::join(roles, " "),
                       container.ContainerID));
    co_return;
  }
  base::Task<void> sendProxyClientDeleteCertContainer(model::ContainerEventsInfo container,
                                                      std::vector<std::string> ips,
                                                      bool delete_container) override {
    record(fmt::format("delete client certificate of container {} ips [{}] delete container {}",
                       container.ContainerID, fmt::join(ips, " "), delete_container));
    co_return;
  }
  // The last argument stays unnamed and out of the text, so a comparison with Calls() says nothing
  // about it.
  base::Task<void> sendProxyClientCert(model::ContainerEventsInfo container,
                                       std::vector<std::string> ips, std::string cert,
                                       std::string) override {
    record(fmt::format("client certificate {} of container {} ips [{}]", cert,
                       container.ContainerID, fmt::join(ips, " ")));
    co_return;
  }
  base::Task<void> sendProxyVPNClientCert(std::string cert, std::string) override {
    record(fmt::format("VPN client certificate {}", cert));
    co_return;
  }
  // Hands out a copy made under the lock, so a test may walk it while more calls are being
  // recorded.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Has no lock, unlike the recording proxy, so tests have to fill and read it from one thread at a
// time. Lookups not overridden here fall to the base class.
class FakeDirectory : public NotBuiltContainerDirectory {
 public:
  void Add(const std::string& id, std::map<std::string, std::string> labels,
           std::vector<std::string> ips = {}) {
    model::ContainerEventsInfo c;
    c.ContainerID = id;
    c.ContainerName = "name-" + id;
    c.Labels = std::move(labels);
    c.ContainerIPs = std::move(ips);
    // An id added twice keeps only the later entry.
    containers[id] = std::move(c);
  }

  std::optional<model::ContainerEventsInfo> ContainerByID(const std::string& id) const override {
    auto it = containers.find(id);
    if (it == containers.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> FilterRole(const model::role::Info& role) const override {
    std::vector<std::string> out;
    // The map is walked in key order, so the ids come out sorted as text: c1, c10, c2.
    for (const auto& [id, c] : containers) {
      if (role.Matches(&c)) out.push_back(id);
    }
    return out;
  }
  // Does not look in `containers`, so an id that was not added gets its made-up address too.
  std::vector<std::string> IPsForProxy(const std::string& id) const override {
    return {"proxy-ip-of-" + id};
  }
  std::vector<model::ServiceCSRRequest> AddContainerMDs(
      std::vector<std::shared_ptr<model::ContainerMDInfo>> mds) override {
    // Gathers over calls and is not cleared here, while the answer stays the same `md_requests`
    // until the test changes it.
    mds_seen.insert(mds_seen.end(), mds.begin(), mds.end());
    return md_requests;
  }

  std::map<std::string, model::ContainerEventsInfo> containers;
  std::vector<model::ServiceCSRRequest> md_requests;
  std::vector<std::shared_ptr<model::ContainerMDInfo>> mds_seen;
};

struct RoleRig {
  // Both callbacks that capture `this` work only while the rig stays alive at its address.
  RoleRig()
      : requests(
            csrs, certs, proxy, server_proxy, dir,
            [this](std::shared_ptr<model::CASignInfo> r) -> base::Task<void> {
              sent.push_back(std::move(r));
              co_return;
            },
            [] { return std::string("host1"); }),
        roles(records, dir, events, requests, proxy, [this] {
          // Counted before the hook runs, so `on_change` sees the present role already included.
          // An empty std::function would throw when called, hence the test.
          ++changed;
          if (on_change) on_change();
        }) {}

  // "role affix c1", in the order they were queued; the queue is emptied.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    static const std::regex kClient("\"ClientID\":\"([^\"]*)\"");
    static const std::regex kPolicy("\"PolicyID\":\"([^\"]*)\"");
    static const std::regex kContainer("\"ContainerID\":\"([^\"]*)\"");
    // TryReceive gives nothing once the queue is empty, which ends the loop without waiting.
    while (auto e = queue.TryReceive()) {
      std::smatch m;
      const std::string& json = (*e)->EventJSON;
      std::string who;
      if ((*e)->EventType == "role" && std::regex_search(json, m, kClient)) who = m[1];
      // The policy id is copied into `who` before the second search overwrites `m`. A policy event
      // with action attach, policy p1 and container c1 becomes "policy attach p1 c1".
      if ((*e)->EventType == "policy" && std::regex_search(json, m, kPolicy)) {
        who = m[1].str();
        if (std::regex_search(json, m, kContainer)) who += " " + m[1].str();
      }
      // Without a match `who` is empty and the text ends in a blank.
      out.push_back((*e)->EventType + " " + (*e)->EventAction + " " + who);
    }
    return out;
  }

  // The subject and extensions of each request sent to the link, in order.
  std::vector<std::string> SentRequests() const {
    std::vector<std::string> out;
    // Reads `sent` without emptying it, unlike Events(), so a second call repeats the earlier
    // requests.
    for (const auto& r : sent) out.push_back(base::testing::RequestText(r->ReqPEM));
    return out;
  }

  // Members are built in the order they stand in, so whatever the constructor gives to `requests`
  // and `roles` has to be declared above them.
  model::role::Records records;
  FakeDirectory dir;
  model::SecurityEventQueue queue{100};
  SecurityEvents events{&queue};
  model::CSRMap csrs;
  model::CertMap certs;
  RecordingClientCertProxy proxy;
  RecordingProxyControl server_proxy;
  std::vector<std::shared_ptr<model::CASignInfo>> sent;
  CertRequests requests;
  int changed = 0;
  std::function<void()> on_change;  // runs after each role is processed
  StavikRoles roles;
};

inline RecordPtr<model::SecurityRoleInfo> Role(const std::string& id, const std::string& spec,
                                               int64_t version = 1) {
  auto r = std::make_shared<model::SecurityRoleInfo>();
  r->RoleID = id;
  r->RoleSpec = spec;
  r->RoleVersion = version;
  return r;
}

// A role named `name` that holds the containers labelled app=<app>.
inline std::string LabelRole(const std::string& name, const std::string& app) {
  // For affix and web this gives
  // {"metadata":{"name":"affix"},"spec":{"label_selector":[{"app":"web"}]}}. Both names are pasted
  // in unescaped, so a quote or backslash in them would spoil the JSON.
  return R"({"metadata":{"name":")" + name + R"("},"spec":{"label_selector":[{"app":")" + app +
         R"("}]}})";
}

}  // namespace tollgate::stavik::testing
