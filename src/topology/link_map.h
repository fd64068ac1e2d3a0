// The link registry: one record per edge that a proxied connection draws between a client and
// the container serving it, with the silenced marks the Stavik link keeps; and the links' TLS
// details table.
//
// The access proxy that files links is not built yet, so the registry starts empty and stays
// so in production for now; every operation the Stavik link uses is real.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/link_registry.h"
#include "model/messages.h"

namespace tollgate::topology {

using LinkPtr = std::shared_ptr<model::LinksInfo>;

// Where Stavik is: its port and resolved addresses (the Stavik address record).
struct StavikEndpoint {
  std::function<uint64_t()> port;
  std::function<std::vector<std::string>()> resolved_ips;
};

class LinkMap : public model::LinkManager {
 public:
  // own_tgid 0 means this process's ID.
  explicit LinkMap(StavikEndpoint stavik = {}, int32_t own_tgid = 0);

  // Files a record under the link ID (replacing one filed there), marks it active and stamps
  // its insert time. A null record is ignored.
  void Add(uint64_t link_id, LinkPtr link);
  LinkPtr Get(uint64_t link_id) const;
  void Del(const std::vector<uint64_t>& link_ids);
  bool Silenced(uint64_t link_id) const;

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
  mutable std::shared_mutex mu_;
  mutable std::shared_mutex link_field_mu_;
  std::unordered_map<uint64_t, LinkPtr> info_;
  std::unordered_map<uint64_t, bool> active_;
  std::set<uint64_t> silenced_;
};

using TLSPtr = std::shared_ptr<model::TLSInfo>;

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
