// The link registry: one record per edge that a proxied connection draws between a client and
// the container serving it, with the silenced marks the Stavik link keeps; and the links' TLS
// details table.
//
// Links are filed by the access proxy's connection callback (one per client identity, source
// host, destination and server container); the collectors discard them on schedule.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "model/link_registry.h"
#include "model/messages.h"
#include "topology/tls_details.h"

namespace tollgate::topology {

using LinkPtr = std::shared_ptr<model::LinksInfo>;

// Where Stavik is: its port and resolved addresses (the Stavik address record).
struct StavikEndpoint {
  std::function<uint64_t()> port;
  std::function<std::vector<std::string>()> resolved_ips;
};

using TLSPtr = std::shared_ptr<model::TLSInfo>;

// One connection the access proxy terminated with TLS, as it hands it over for filing.
struct ProxyAccept {
  // The tuple the connection is filed under ("src:port/dst:port") and the one the proxy
  // reported; they differ only when the destination was mapped back through a port binding.
  std::string filed_tuple;
  std::string reported_tuple;
  uint16_t tls_version = 0;
  uint16_t cipher_suite = 0;
  const X509* client_cert = nullptr;  // null: the client showed none
  const X509* server_cert = nullptr;  // required
  std::string src_id;                 // the client's common name
  std::string src_name;
  std::string dest_id;  // the server container (required)
  int32_t tgid = 0;
  uint64_t link_id = 0;  // required, never 0
};

struct AcceptFiling {
  LinkPtr link;  // only when the link was not filed yet; the caller Adds it
  TLSPtr tls;
};

// One half of an address tuple split into host and port; a half without a port is an error.
base::Result<base::HostPort> SplitHostPort(std::string_view half);

// The host's name as the system reports it.
using HostnameSource = std::function<base::Result<std::string>()>;

class LinkMap : public model::LinkManager {
 public:
  // own_tgid 0 means this process's ID; no hostname source means gethostname. At most
  // `max_links` links are filed at once.
  explicit LinkMap(StavikEndpoint stavik = {}, int32_t own_tgid = 0, HostnameSource hostname = {},
                   size_t max_links = kMaxLinks);

  // Links are discarded two collector passes after filing at the latest; a flood of distinct
  // client hosts must still not grow the registry without end.
  static constexpr size_t kMaxLinks = 100000;

  // Associates the connection with its link and builds its TLS details; a record comes back
  // only when the link is not filed yet. The connection stays associated even when the record
  // cannot be built.
  base::Result<AcceptFiling> RecordServerProxyAccept(const ProxyAccept& conn);
  // Forgets a closing connection's association; the link stays filed.
  void DeleteServerProxyAccept(const std::string& reported_tuple);
  // "unknown link" when the ID is not filed.
  base::Status ClearActive(uint64_t link_id);

  // Files a record under the link ID (replacing one filed there), marks it active and stamps
  // its insert time; whether it was filed. A null record is ignored; a new link finding the
  // registry full is not filed and is counted.
  bool Add(uint64_t link_id, LinkPtr link);
  // Links refused because the registry was full.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  size_t Size() const;
  LinkPtr Get(uint64_t link_id) const;
  void Del(const std::vector<uint64_t>& link_ids);
  bool Silenced(uint64_t link_id) const;
  // The link a connection is associated with, when it is.
  std::optional<uint64_t> Association(const std::string& filed_tuple) const;
  size_t Associations() const;

  // The collectors' selections, made under the read lock. The periodic one returns the active
  // links and the inactive ones (logging each of the latter).
  struct ActiveSplit {
    std::vector<uint64_t> active;
    std::vector<uint64_t> inactive;
  };
  ActiveSplit SplitByActive() const;
  std::vector<uint64_t> LinksOfTgid(int32_t tgid) const;

  // --- model::LinkManager --------------------------------------------------------------------

  bool Exists(uint64_t link_id) const override;
  bool FilteredTollgateLink(const model::LinksInfo& link) const override;
  std::vector<LinkPtr> GetAll() const override;
  std::shared_mutex& LinkMutex() const override { return link_field_mu_; }
  void Silence(const std::vector<std::string>& link_ids) override;
  std::vector<LinkPtr> UnSilence(const std::vector<std::string>& container_ids) override;
  void UnSilenceAll() override;

 private:
  StavikEndpoint stavik_;
  int32_t own_tgid_;
  HostnameSource hostname_;
  mutable std::shared_mutex mu_;
  mutable std::shared_mutex link_field_mu_;
  std::unordered_map<uint64_t, LinkPtr> info_;
  std::unordered_map<uint64_t, bool> active_;
  std::set<uint64_t> silenced_;

  size_t max_links_;
  CertFactsCache cert_facts_;
  std::atomic<uint64_t> refused_{0};
  bool full_ = false;  // under mu_: the refusal is logged once per spell of fullness

  // The connection associations, striped by the tuple's source half, which a connection's filed
  // and reported tuples share: filing and forgetting a connection each hold one stripe's lock,
  // and connections of different clients do not queue on one lock. A stripe's lock is taken
  // after the registry's, and never two stripes' at once.
  struct AssociationStripe {
    std::mutex mu;
    std::unordered_map<std::string, uint64_t> link;      // filed tuple -> link
    std::unordered_map<std::string, std::string> tuple;  // reported tuple -> filed tuple
    // link -> its filed tuples (views of the keys of `link`), so that discarding a link finds
    // its associations without walking every one.
    std::unordered_map<uint64_t, std::unordered_set<std::string_view>> by_link;

    void fileLocked(const std::string& filed, uint64_t link_id);
    void unfileLocked(const std::string& filed);
  };
  static constexpr size_t kStripes = 64;
  AssociationStripe& stripe(std::string_view tuple) const;
  mutable std::array<AssociationStripe, kStripes> stripes_;
};

class LinkCertMap : public model::CertManager {
 public:
  // True when the record was filed as new or changed (then it goes to Stavik).
  bool UpdateLinkCert(uint64_t link_id, TLSPtr info);
  bool UpdateLinkClientCert(uint64_t link_id, TLSPtr info);
  void DeleteLinks(const std::vector<uint64_t>& link_ids);

  // Every server-side record, then every client-side one.
  std::vector<TLSPtr> GetAll() const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, TLSPtr> server_entry_;
  std::unordered_map<uint64_t, TLSPtr> client_entry_;
};

}  // namespace tollgate::topology
