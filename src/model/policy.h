// The policy document carried as JSON text in a policy record: who may reach a registered
// service, under which layer-7 rules and which layer-4 destinations. Decoded with
// base/json.h; the agent also writes one itself for its web-tunnel service.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netutil.h"
#include "base/record.h"
#include "base/task.h"

namespace tollgate::model {

// Checks a host name against the domain-name rule: at least two labels of at most 63
// characters, letters, digits, "_" and "-", the last label alphanumeric and starting with a
// letter, one optional trailing dot. Error "invalid domain `name`".
base::Status DomainName(std::string_view name);
bool IsDomainName(std::string_view name);
// The same rule after dropping a leading "*." (only when the name is longer than one character).
bool IsWildDomainName(std::string_view name);

// Name resolution for the host names of layer-4 rules. LookupIP may block and runs on the
// blocking pool; it must bound its own time.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<std::vector<base::IP>> LookupIP(const std::string& name) = 0;
};

// The host's system resolver (getaddrinfo), IPv4 and IPv6.
class DefResolver : public Resolver {
 public:
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override;
};

namespace policy {

struct Tags {
  std::string Template;
};

struct Metadata {
  std::string ID;
  std::string Name;
  std::string Description;
  policy::Tags Tags;
};

struct Options {
  bool DisableTLSClientAuthentication = false;
  std::string L7Protocol;
  bool MixedUsersAndWorkloads = false;
};

struct Exception {
  std::vector<std::string> SrcAddr;
  std::vector<std::string> TLSSrcAddr;
};

struct L7Access {
  std::vector<std::string> Resources;
  std::vector<std::string> Actions;
  std::vector<std::string> Action;
};

struct Conditions {
  std::string StartTime;
  std::string EndTime;
  std::string TrustLevel;
};

// What AddFQDNtoCIDRs found: every host name with its full answer (empty when the look-up
// failed), and every CIDR it added with the host name that produced it.
struct FQDNExpansion {
  std::map<std::string, std::vector<base::IP>> fqdn_to_ips;
  std::map<std::string, std::string> cidr_to_fqdn;
};

struct L4Rule {
  std::string Description;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Protocols;
  std::vector<std::string> Ports;
  std::vector<std::string> FQDNs;

  base::Status Validate() const;

  // Resolves every host name in parallel (at most kMaxParallelLookups look-ups at once) and
  // appends "<IPv4>/32" to CIDRs for each IPv4 answer, in the order the answers arrive. IPv6
  // answers are skipped. The rule must outlive the call; the caller needs no lock for it.
  // A null resolver means DefResolver.
  base::Task<FQDNExpansion> AddFQDNtoCIDRs(std::string policy_id,
                                           std::shared_ptr<Resolver> resolver);
};

// Look-ups a single rule keeps in flight, so that a rule with many names cannot occupy the
// whole blocking pool.
inline constexpr size_t kMaxParallelLookups = 8;

struct L4Access {
  std::vector<L4Rule> Deny;
  std::vector<L4Rule> Allow;

  // Allow rules first, then Deny rules; the first error.
  base::Status Validate() const;
};

struct Rules {
  std::string Comment;
  std::vector<policy::L7Access> L7Access;
  std::optional<policy::L4Access> L4Access;
  policy::Conditions Conditions;
};

struct Access {
  std::string Name;
  std::string Description;
  std::vector<std::string> Roles;
  policy::Rules Rules;
};

struct Spec {
  policy::Options Options;
  std::vector<policy::Access> Access;
  policy::Exception Exception;
};

struct Object {
  std::string Kind;
  std::string APIVersion;
  std::string Type;
  policy::Metadata Metadata;
  policy::Spec Spec;

  // An HTTP service reached without client certificates.
  bool IsWeb() const;
  // Plain TCP with client certificates required.
  bool IsTCP() const;
};

}  // namespace policy
}  // namespace tollgate::model

TOLLGATE_RECORD(tollgate::model::policy::Tags, TOLLGATE_FIELD(Template, "template"));
TOLLGATE_RECORD(tollgate::model::policy::Metadata, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Description, "description"),
                TOLLGATE_FIELD(Tags, "tags"));
TOLLGATE_RECORD(tollgate::model::policy::Options,
                TOLLGATE_FIELD(DisableTLSClientAuthentication, "disable_tls_client_authentication"),
                TOLLGATE_FIELD(L7Protocol, "l7_protocol"),
                TOLLGATE_FIELD(MixedUsersAndWorkloads, "mixed_users_and_workloads,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::Exception, TOLLGATE_FIELD(SrcAddr, "src_addr"),
                TOLLGATE_FIELD(TLSSrcAddr, "tls_src_addr,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::L7Access, TOLLGATE_FIELD(Resources, "resources"),
                TOLLGATE_FIELD(Actions, "actions"), TOLLGATE_FIELD(Action, "action,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::Conditions,
                TOLLGATE_FIELD(StartTime, "start_time,omitempty"),
                TOLLGATE_FIELD(EndTime, "end_time,omitempty"),
                TOLLGATE_FIELD(TrustLevel, "trust_level,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::L4Rule,
                TOLLGATE_FIELD(Description, "description,omitempty"),
                TOLLGATE_FIELD(CIDRs, "cidrs,omitempty"),
                TOLLGATE_FIELD(Protocols, "protocols,omitempty"),
                TOLLGATE_FIELD(Ports, "ports,omitempty"), TOLLGATE_FIELD(FQDNs, "fqdns,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::L4Access, TOLLGATE_FIELD(Deny, "deny,omitempty"),
                TOLLGATE_FIELD(Allow, "allow,omitempty"));
TOLLGATE_RECORD(tollgate::model::policy::Rules, TOLLGATE_FIELD(Comment, "_comment,omitempty"),
                TOLLGATE_FIELD(L7Access, "l7_access"),
                TOLLGATE_FIELD(L4Access, "l4_access,omitempty"),
                TOLLGATE_FIELD(Conditions, "conditions"));
TOLLGATE_RECORD(tollgate::model::policy::Access, TOLLGATE_FIELD(Name, "name,omitempty"),
                TOLLGATE_FIELD(Description, "description,omitempty"),
                TOLLGATE_FIELD(Roles, "roles"), TOLLGATE_FIELD(Rules, "rules"));
TOLLGATE_RECORD(tollgate::model::policy::Spec, TOLLGATE_FIELD(Options, "options"),
                TOLLGATE_FIELD(Access, "access"), TOLLGATE_FIELD(Exception, "exception"));
TOLLGATE_RECORD(tollgate::model::policy::Object, TOLLGATE_FIELD(Kind, "kind"),
                TOLLGATE_FIELD(APIVersion, "apiVersion"), TOLLGATE_FIELD(Type, "type"),
                TOLLGATE_FIELD(Metadata, "Metadata"), TOLLGATE_FIELD(Spec, "Spec"));
