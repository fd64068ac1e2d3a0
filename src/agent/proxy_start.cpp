/*
 * Turns the gathered start-up inputs into one run of the access proxy, and adapts the tunnel
 * provider's signed connector indexes to the unsigned ones the backend dial asks for. userProxy
 * checks the required pointers, copies the rest into one settings object, hands it to the runner
 * with the queues and then waits on the returned task. The coroutine therefore lasts as long as
 * the run, and a failed run ends in a log line only.
 */
#include "agent/proxy_start.h"

#include <fmt/format.h>

#include "base/log.h"

namespace tollgate::agent {

namespace log = base::log;

namespace {

// A negative index counts as no index, because the cast would turn -1 into 4294967295; 0 stays a
// valid index.
std::optional<uint32_t> unsignedIndex(std::optional<int> index) {
  if (!index || *index < 0) return std::nullopt;
  return static_cast<uint32_t>(*index);
}

}  // namespace

std::optional<uint32_t> ConnectorLookupOf::ConnectorNatIndex(const std::string& connector) const {
  return unsignedIndex(p_.ConnectorNatIndex(connector));
}

std::optional<uint32_t> ConnectorLookupOf::ConnectorGreIndex(const std::string& connector) const {
  return unsignedIndex(p_.ConnectorGreIndex(connector));
}

base::Task<void> userProxy(UserProxyInputs in) {
  if (in.runner == nullptr || !in.cacert[0] || !in.cacert[1] || !in.control[0] || !in.control[1] ||
      in.events == nullptr || !in.dump[0] || !in.dump[1] || in.ready == nullptr) {
    co_return;
  }
  log::Info("invoking proxy");
  const std::string listen = fmt::format("localhost:{}", in.listen_port);

  proxy::ProxyRunSettings s;
  s.ready = in.ready;
  s.callback = in.callback;
  s.maxClientCertAge = std::chrono::hours(24);
  s.svcInfoer = in.services;
  s.ap = in.attachments;
  s.roleMap = in.roles;
  s.trustScoreMap = in.trust_scores;
  s.tokenRoles = in.token_roles;
  s.getCerter = in.external_certs;
  s.provider = in.provider;
  s.statsdClient = in.statsd;
  s.ipAdded = in.ip_added;
  s.ipRemoved = in.ip_removed;
  s.persistCookie = in.persist_cookie;
  s.l7StatsMap = std::move(in.l7_stats);
  s.l7Logger = std::move(in.l7_log);
  s.htmlFS = std::move(in.html_fs);
  // The order carries meaning: index 0 must stay the client side and index 1 the server side in
  // all three vectors.
  std::vector<proxy::CACertQueue*> cacert{in.cacert[0], in.cacert[1]};
  std::vector<proxy::ControlQueue*> control{in.control[0], in.control[1]};
  std::vector<proxy::DumpQueue*> dump{in.dump[0], in.dump[1]};
  auto run = in.runner->Run(listen, std::move(cacert), std::move(control), std::move(dump),
                            in.events, in.request_level_events, std::move(s));
  auto st = co_await std::move(run);
  if (!st) log::Error("proxy run error: {}", st.error().message());
}

}  // namespace tollgate::agent
