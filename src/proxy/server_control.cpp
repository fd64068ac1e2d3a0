/*
 * Carries certificate, policy, delete and dump messages from the agent to the server TLS store and
 * the decoded policies. The sending half gathers a container's addresses, record and chain from
 * its sources, packs them into one message and waits on a queue. The handler loop takes one
 * message at a time from the two queues, applies it to its targets and puts dump replies on a
 * third queue. A withdrawal reads the certificate map entry before sending and drops it
 * afterwards, because the delete message is built from that entry.
 */
#include "proxy/server_control.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "base/log.h"

namespace tollgate::proxy {

namespace log = base::log;

namespace {

constexpr std::string_view kVPNServerID = "vpn-server";

// The result is a view into the argument, whose text must outlive it. Text of nothing but white
// space gives an empty view, which concatPEMs tests for. For " a \n" both searches stop at index
// 1, so the length is 1 - 1 + 1 = 1.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

void handleServerCACert(const model::CACertInfo& ca, const ServerHandlerTargets& t) {
  log::Info("PROXY CCTRL new cacert {}", ca.CACertPEM);
  auto pool = ozkCABundle(ca.CACertPEM);
  if (!pool) {
    log::Error("PROXY {}", pool.error().message());
    return;
  }
  // SetTemplate runs only when a config was built from the pool, so the store is not handed an
  // empty one.
  if (auto config = ozkBuildConfig(*pool, t.options)) t.store->SetTemplate(std::move(config));
}

void ozkServerProcessSecurityDelete(const model::SecurityDeleteMessageInfo* order,
                                    DecodedPolicyMap& policies) {
  // The null check comes first because a message's type and its payload are set separately, so the
  // payload can be absent.
  if (!order || order->DelType != model::SecurityMessageType::POLICY_TYPE) return;
  policies.Delete(order->PolicyID);
  log::Info("PROXY PCTRL deleted policy ID {}", order->PolicyID);
}

// A message type the switch does not accept is returned as a failure. An error from the store is
// logged here and still ends in an ok status, so the handler does not report it a second time. The
// message is held by reference across the dump's waits, so the caller must keep it alive until the
// task ends.
Task<Status> handleServerControl(const model::UserProxyInfo& msg, base::Queue<DumpReply>& dump,
                                 const ServerHandlerTargets& t) {
  switch (msg.Type) {
    case model::USER_PROXY_CERT_INFO: {
      log::Info("PROXY CCTRL received cert info from tollgate");
      // Borrowed from the message, and null when it carries no cert info. The store answers null
      // with an error, which is logged like its other errors.
      auto* m = msg.UserProxyCertInfo.get();
      if (auto st = t.store->AddCertInfo(m); !st) {
        log::Error("PROXY CCTRL ozkServerCerts.Add error: m={}, err={}", CertInfoText(m),
                   st.error().message());
      }
      co_return Status{};
    }
    case model::USER_PROXY_DELETE_CERT_INFO: {
      auto* m = msg.UserProxyCertInfo.get();
      if (auto st = t.store->DelCertInfo(m); !st) {
        log::Error("PROXY CCTRL ozkServerCerts.Del error: m={}, err={}", CertInfoText(m),
                   st.error().message());
      }
      co_return Status{};
    }
    case model::USER_PROXY_SECURITY_POLICIES_INFO:
      log::Info("PROXY PCTRL received policy info from tollgate");
      t.policies->InsertPolicyInfo(msg.SecurityPoliciesInfo.get());
      co_return Status{};
    case model::USER_PROXY_SECURITY_DELETE_MESSAGE_INFO:
      ozkServerProcessSecurityDelete(msg.SecurityDeleteMessageInfo.get(), *t.policies);
      co_return Status{};
    // Has its own case so that the returned text says obsolete rather than unknown; nothing is
    // applied either way.
    case model::USER_PROXY_POLICY_IP_INFO:
      co_return base::Fail("obsolete user proxy message type: " +
                           model::UserProxyMsgTypeString(msg.Type));
    case model::USER_PROXY_DUMP:
      // The replies carry no label, so a reader tells them apart by this order: store, policies,
      // connections, terminated connections. The handler takes no further message until all four
      // are placed.
      co_await dump.Send(t.store->DumpInfo());
      co_await dump.Send(t.policies->DumpInfo());
      co_await dump.Send(t.conns->DumpInfo());
      co_await dump.Send(t.conns->DumpTerminated());
      co_return Status{};
    default:
      co_return base::Fail("unknown user proxy message type: " +
                           model::UserProxyMsgTypeString(msg.Type));
  }
}

// The targets come by value so that the coroutine keeps its own copy even when the caller passed a
// temporary, as the default argument does. The objects they point to must still outlive the loop.
Task<void> ozkServerTollgateHandler(base::Queue<CACertPtr>* cacert,
                                    base::Queue<model::UserProxyInfo>* control,
                                    base::Queue<DumpReply>* dump, ServerHandlerTargets t) {
  if (!cacert || !control || !dump) {
    log::Error("invalid arg");
    co_return;
  }
  for (;;) {
    base::RecvCase<CACertPtr> ca(*cacert);
    base::RecvCase<model::UserProxyInfo> msg(*control);
    // The result is the position in the argument list: 0 for the CA queue, 1 for the control
    // queue.
    size_t fired = co_await base::Select(ca, msg);
    if (fired == 0) {
      if (ca.closed()) co_return;
      // The first dereference gives the shared pointer, the second the certificate; a null pointer
      // is skipped and the loop goes on.
      if (*ca.value) handleServerCACert(**ca.value, t);
      continue;
    }
    if (msg.closed()) co_return;
    // Waiting here keeps control messages in order and the received value alive while it is
    // applied. A refused message is logged and does not end the loop.
    if (auto st = co_await handleServerControl(*msg.value, *dump, t); !st) {
      log::Error("PROXY {}", st.error().message());
    }
  }
}

// --- the sending half ----------------------------------------------------------------------------

std::string concatPEMs(std::string_view first, std::string_view second) {
  // Trimming both texts first leaves exactly one newline between them and one at the end, whatever
  // they ended with: " a \n" and "\tb\n" give "a\nb\n". A blank first text gives an empty result
  // even when the second has content, so a CA part is not passed off as a certificate.
  first = trim(first);
  second = trim(second);
  if (first.empty()) return {};
  if (second.empty()) return fmt::format("{}\n", first);
  return fmt::format("{}\n{}\n", first, second);
}

// The queues are kept by reference and must outlive this object and its waiting sends. Callbacks
// left unset in the sources are allowed; each is tested before it is called.
ServerProxyControl::ServerProxyControl(base::Queue<model::UserProxyInfo>& control,
                                       base::Queue<CACertPtr>& cacert, ServerCertSources sources)
    : control_(control), cacert_(cacert), sources_(std::move(sources)) {}

Task<void> ServerProxyControl::SendServerControl(model::UserProxyInfo msg) {
  co_await control_.Send(std::move(msg));
}

Task<void> ServerProxyControl::SendCACert(CACertPtr ca) { co_await cacert_.Send(std::move(ca)); }

// Finishing means only that the request was sent. The replies arrive on the handler's dump queue
// and must be read there.
Task<void> ServerProxyControl::RequestDump() {
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_DUMP;
  co_await control_.Send(std::move(msg));
}

// Without a chain to append the certificate comes back unchanged, not even trimmed; only a real
// join goes through concatPEMs.
std::string ServerProxyControl::withChain(const std::string& cert) const {
  if (!sources_.full_chain || !sources_.ca_non_root) return cert;
  std::string ca = sources_.ca_non_root();
  if (ca.empty()) return cert;
  return concatPEMs(cert, ca);
}

Task<void> ServerProxyControl::sendProxyServerCert(std::vector<std::string> ips, std::string cert,
                                                   std::string key, std::string service_id,
                                                   std::string service_name,
                                                   std::optional<ContainerSnapshot> container) {
  // Checked before the addresses, so a missing container is an error in the log even when there is
  // nothing to bind, while an empty address list ends quietly. A null service is accepted.
  if (!container || !container->record) {
    log::Error("nil container");
    co_return;
  }
  if (ips.empty()) co_return;
  auto info = std::make_shared<model::UserProxyCertInfo>();
  info->Server = true;
  info->IP = std::move(ips);
  info->Cert = withChain(cert);
  info->Priv = std::move(key);
  info->ServiceID = std::move(service_id);
  info->ServiceName = std::move(service_name);
  info->Container = container->record;
  info->ContainerService = container->service;
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_CERT_INFO;
  msg.UserProxyCertInfo = std::move(info);
  co_await control_.Send(std::move(msg));
}

Task<void> ServerProxyControl::sendProxyDeleteAllCerts() {
  auto info = std::make_shared<model::UserProxyCertInfo>();
  info->Server = true;
  // The single entry "*" takes the place of an address list; no certificate, service or container
  // is filled in.
  info->IP = {"*"};
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_DELETE_CERT_INFO;
  msg.UserProxyCertInfo = std::move(info);
  co_await control_.Send(std::move(msg));
}

Task<void> ServerProxyControl::sendProxyServerCertOf(std::string container_id, std::string cert,
                                                     std::string key, std::string service_id,
                                                     std::string service_name) {
  // An unset callback counts as a container not found, and then nothing is sent.
  auto container = sources_.container ? sources_.container(container_id) : std::nullopt;
  if (!container) co_return;
  auto ips = sources_.ips_for_proxy ? sources_.ips_for_proxy(container_id)
                                    : std::vector<std::string>{};
  // Both log texts are taken before the send, because the addresses and the service ID are moved
  // into it.
  const std::string ip_text = base::GoList(ips);
  const std::string sid = service_id;
  co_await sendProxyServerCert(std::move(ips), std::move(cert), std::move(key),
                               std::move(service_id), std::move(service_name),
                               std::move(container));
  log::Info("CCTRL service ID={}, IP addresses {}", sid, ip_text);
}

// Builds its own message because sendProxyServerCert refuses a certificate without a container
// record or addresses. ContainerID and ContainerName both carry the fixed ID instead.
Task<void> ServerProxyControl::sendProxyVPNServerCert(std::string cert, std::string key,
                                                      std::string service_id,
                                                      std::string service_name) {
  auto info = std::make_shared<model::UserProxyCertInfo>();
  info->Server = true;
  info->ContainerID = info->ContainerName = std::string(kVPNServerID);
  info->Cert = withChain(cert);
  info->Priv = std::move(key);
  info->ServiceID = std::move(service_id);
  info->ServiceName = std::move(service_name);
  model::UserProxyInfo msg;
  msg.Type = model::USER_PROXY_CERT_INFO;
  msg.UserProxyCertInfo = std::move(info);
  co_await control_.Send(std::move(msg));
}

// A failed `filed` means the map holds nothing for the container. If the directory lists svc-2 and
// the map holds svc-1, the mismatch is logged and the skip note is not. If they agree, or only the
// directory knows the container, just the skip note can appear. If neither knows it, nothing is
// logged.
void ServerProxyControl::logConsistency(const std::string& id,
                                        const base::Result<model::ServerCertInfo>& filed,
                                        bool skipping) const {
  auto listed = sources_.service_id_of ? sources_.service_id_of(id) : std::nullopt;
  if (listed) {
    if (filed && filed->service_id != *listed) {
      log::Error(
          "PCTRL inconsistency: container directory says container ID={} has service "
          "ID={} instead of service ID={}",
          id, *listed, filed->service_id);
    } else if (skipping) {
      log::Fine(
          "PCTRL Skipping sending DELETE server proxy policies: empty IPs for container "
          "ID={}",
          id);
    }
  } else if (filed) {
    log::Error(
        "PCTRL inconsistency: container directory is missing service ID={} for container "
        "ID={}",
        filed->service_id, id);
  }
}

Task<void> ServerProxyControl::deleteProxyServer(model::ContainerEventsInfo container) {
  const std::string id = container.ContainerID;
  auto ips = sources_.ips_for_proxy ? sources_.ips_for_proxy(id) : std::vector<std::string>{};
  // Read before the entry is dropped below, since the delete message needs its service ID and
  // name. Without a map this is a failure, treated like a container with no certificate.
  auto server = sources_.certs ? sources_.certs->ServerInfo(id)
                               : base::Result<model::ServerCertInfo>(base::Fail("no map"));
  if (server && !ips.empty()) {
    log::Info("CCTRL delete container ID={} has cert bound to IPs {}", id, base::GoList(ips));
    auto info = std::make_shared<model::UserProxyCertInfo>();
    info->Server = true;
    // Copied rather than moved, because the consistency check below still asks whether the list is
    // empty.
    info->IP = ips;
    info->ServiceID = server->service_id;
    info->ServiceName = server->service_name;
    model::UserProxyInfo msg;
    msg.Type = model::USER_PROXY_DELETE_CERT_INFO;
    msg.UserProxyCertInfo = std::move(info);
    co_await control_.Send(std::move(msg));
  }
  logConsistency(id, server, ips.empty());
  // Runs even when no delete was sent, so a container without addresses is forgotten too.
  if (sources_.certs) sources_.certs->DelServerContainer(id);
}

Task<void> ServerProxyControl::updateProxyServer(model::ContainerEventsInfo container) {
  const std::string id = container.ContainerID;
  if (!sources_.certs) co_return;
  auto server = sources_.certs->ServerInfo(id);
  // A container with no filed certificate, such as one already withdrawn, has nothing to send
  // again.
  if (!server) co_return;
  auto ips = sources_.ips_for_proxy ? sources_.ips_for_proxy(id) : std::vector<std::string>{};
  log::Info("CCTRL container ID={}, service ID={} has cert bound to IPs {}", id, server->service_id,
            base::GoList(ips));
  logConsistency(id, server, false);
  // The directory's record carries the attached service; a container it no longer files is
  // sent as the caller knows it.
  auto snapshot = sources_.container ? sources_.container(id) : std::nullopt;
  if (!snapshot) {
    snapshot = ContainerSnapshot{std::make_shared<model::ContainerEventsInfo>(std::move(container)),
                                 nullptr};
  }
  co_await sendProxyServerCert(std::move(ips), server->cert, server->key, server->service_id,
                               server->service_name, std::move(snapshot));
}

}  // namespace tollgate::proxy
