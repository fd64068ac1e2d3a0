// The access proxy's task: everything the proxy needs from the rest of the agent gathered into
// one call of the runner, which serves the proxy port for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/queue.h"
#include "base/statsd.h"
#include "base/task.h"
#include "model/policy_attach.h"
#include "model/role.h"
#include "model/send_queues.h"
#include "model/trust_store.h"
#include "proxy/backend_dial.h"
#include "proxy/client_tls.h"
#include "proxy/link_record.h"
#include "proxy/runner.h"
#include "proxy/server_tls.h"
#include "proxy/service_directory.h"
#include "tunnel/provider.h"
#include "web/access_log.h"
#include "web/pages.h"
#include "web/stats.h"

namespace tollgate::agent {

// The tunnel provider's connector look-ups as the backend dial asks them.
class ConnectorLookupOf : public proxy::ConnectorLookup {
 public:
  explicit ConnectorLookupOf(const tunnel::Provider& p) : p_(p) {}
  std::optional<uint32_t> ConnectorNatIndex(const std::string& connector) const override;
  std::optional<uint32_t> ConnectorGreIndex(const std::string& connector) const override;
  base::Result<std::string> ConnectorTunnelIP(const std::string& connector) const override {
    return p_.ConnectorTunnelIP(connector);
  }

 private:
  const tunnel::Provider& p_;
};

// What start-up hands the proxy task. Element 0 of each pair is the client side's queue,
// element 1 the server side's. The Kafka relay's log joins with the Kafka relay.
struct UserProxyInputs {
  proxy::ProxyRunner* runner = nullptr;
  std::array<proxy::CACertQueue*, 2> cacert{};
  std::array<proxy::ControlQueue*, 2> control{};
  model::SecurityEventQueue* events = nullptr;
  base::Queue<bool>* ready = nullptr;
  std::array<proxy::DumpQueue*, 2> dump{};
  const proxy::ConnectorLookup* provider = nullptr;
  std::shared_ptr<base::statsd::Client> statsd;
  base::Queue<bool>* ip_added = nullptr;
  base::Queue<bool>* ip_removed = nullptr;
  bool persist_cookie = false;
  std::shared_ptr<web::L7HttpStatsMap> l7_stats;
  std::shared_ptr<web::L7AccessLogger> l7_log;
  std::shared_ptr<const web::webHTMLFSAndHandler> html_fs;

  // The settings and stores the proxy reads.
  int64_t listen_port = 9999;        // miscellaneous.listen_port
  bool request_level_events = true;  // debugging.request_level_events
  proxy::ProxyCallback* callback = nullptr;
  const proxy::ExpandedServiceMapInfo* services = nullptr;
  const model::AttachPolicyMapInfo* attachments = nullptr;
  const model::role::Records* roles = nullptr;
  const model::TrustScoreMap* trust_scores = nullptr;
  model::TokenRolesCache* token_roles = nullptr;
  proxy::GetCerter external_certs;
};

// The proxy task: ends at once (silently) when a queue is missing, logs "invoking proxy", runs
// the proxy on "localhost:<listen_port>" and logs "proxy run error: %s" if it ever returns one.
// Nothing restarts the proxy.
base::Task<void> userProxy(UserProxyInputs in);

}  // namespace tollgate::agent
