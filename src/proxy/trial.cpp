/*
 * Probes the backends behind a connection's destination and reports whether they answer. One
 * function turns the destination's candidate services into a list of addresses; the other dials
 * them in order, counting each dial in the destination table and closing it again at once. The
 * first refusal ends the run with the dial's error text.
 */
#include "proxy/trial.h"

#include <fmt/format.h>

#include "base/log.h"
#include "proxy/backend_name.h"
#include "proxy/ozkconn.h"
#include "proxy/service_directory.h"
#include "proxy/tracking.h"

namespace tollgate::proxy {

namespace log = base::log;

std::vector<std::string> trialBackendAddresses(OZKConn& conn,
                                               const ServiceInfoer& services) {
  const std::string S = conn.ServerAddress();
  std::vector<std::string> out;
  bool self = false;
  auto docs = services.CandidateServiceInfo(S).first;
  for (const auto& doc : docs) {
    if (!doc) continue;
    const auto& target = doc->Spec.Backend.BackendTarget;
    if (target.Name.empty() || target.Port.empty()) {
      // However many services lack a full target, the destination is listed once, at the place of
      // the first of them.
      if (!self) out.push_back(S);
      self = true;
      continue;
    }
    BackendConnFields fields;
    fields.ConnectionID = conn.GetConnectionID();
    fields.ClientAddr = conn.ClientAddress();
    fields.ServerAddress = S;
    fields.ServiceID = conn.ServiceID;
    auto name = BackendName(fields, &doc->Spec.Backend);
    if (!name) continue;
    auto hp = SplitHostPort(*name);
    out.push_back(fmt::format("{}:{}", hp ? hp->host : *name, target.Port));
  }
  // Reached with nothing listed when there are no services or every name was refused.
  if (out.empty()) out.push_back(S);
  return out;
}

// Both references are used after each suspension, so the caller must keep conn and deps alive
// until the task finishes.
Task<Status> TrialDial(OZKConn& conn, const TrialDeps& deps) {
  const auto& cid = conn.GetConnectionID();
  if (!deps.services || !deps.dstTrack || !deps.dial) co_return base::Fail("nil arg");
  auto list = trialBackendAddresses(conn, *deps.services);
  log::Info("PROXY [{}] backend address list: [{}]", cid, fmt::join(list, " "));
  const std::string saved = conn.ServerBackAddress;
  for (const auto& B : list) {
    if (B.empty()) {
      log::Warn("PROXY [{}] backend address is empty", cid);
      continue;
    }
    conn.ServerBackAddress = B;
    for (int i = 0; i < 2; ++i) {
      log::Info("PROXY [{}] trial connection to backend server {}", cid, B);
      // Counted before the dial, so the destination is already in the table while the dial is
      // pending. Both outcomes below must give this count back.
      deps.dstTrack->Incr(B);
      BackendDialRequest req;
      req.ConnectionID = cid;
      req.ServerNetwork = conn.ServerNetwork();
      req.ServerAddress = conn.ServerAddress();
      req.ServerBackAddress = B;
      req.ServiceID = conn.ServiceID;
      auto dialed = co_await deps.dial(req);
      if (!dialed) {
        (void)deps.dstTrack->DecrNow(B);
        log::Warn("PROXY [{}] {}", cid, dialed.error().message());
        // The early return skips the restore at the end, so the saved address is put back here
        // too.
        conn.ServerBackAddress = saved;
        co_return base::Fail(dialed.error().message());
      }
      (void)(*dialed)->Close();
      (void)deps.dstTrack->Decr(B);
      co_await base::Sleep(std::chrono::milliseconds(1));
    }
  }
  conn.ServerBackAddress = saved;
  co_return Status{};
}

}  // namespace tollgate::proxy
