/*
 * Passes the proxy's connection events on to the parts of the agent that keep links, roles and
 * containers. Server-side events go straight to the link filer. Client-side events need the
 * optional client side: without it, source resolution returns an error and the record operations
 * only log. Recording a client connection validates it, derives a link ID, rules out a clash with
 * a known link, asks the registry to file it, and then stores and reports what the registry hands
 * back.
 */
#include "agent/proxy_links.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/linkhash.h"
#include "base/log.h"
#include "base/record_text.h"

namespace tollgate::agent {

namespace log = base::log;

ProxyLinks::ProxyLinks(topology::LinkFiler& filer, const model::role::Records& roles,
                       std::optional<ClientSide> client)
    : filer_(filer), roles_(roles), client_(std::move(client)) {
  // Reads the member, not the parameter, which has already been moved from. The resolver thus
  // exists exactly when the client side does, and Callback relies on that.
  if (client_) resolver_.emplace(client_->lookups);
}

base::Task<void> ProxyLinks::RecordConn(proxy::ProxiedLink link) {
  // The call stands apart from the co_await: a temporary inside a co_await expression is
  // destroyed twice by the compiler the agent is built with.
  topology::TerminatedConn conn{
      .tuple = std::move(link.tuple),
      .tls_version = link.tlsVersion,
      .cipher_suite = link.cipherSuite,
      .client_cert = link.clientCert,
      .server_cert = link.serverCert,
      .client_cn = std::move(link.clientCN),
      .client_name = std::move(link.clientName),
      .server_container_id = std::move(link.serverContainerID)};
  auto filing = filer_.RecordConn(std::move(conn));
  co_await std::move(filing);
}

void ProxyLinks::DeleteConn(const std::string& tuple) { filer_.DeleteConn(tuple); }

std::vector<std::string> ProxyLinks::RolesFromServiceAccount(const std::string& uri) {
  return proxy::RolesFromServiceAccountURI(roles_, uri).names;
}

base::Task<proxy::CallbackResult> ProxyLinks::Callback(std::string tuple, std::string conn_id) {
  proxy::CallbackResult out;
  if (!resolver_) {
    out.err = base::Error("client-side source resolution is not built yet");
    co_return out;
  }
  auto resolving = resolver_->Callback(std::move(tuple), std::move(conn_id));
  SourceResolution found = co_await std::move(resolving);
  out.local = found.local;
  // The container stays unset when the source was not resolved to one; the error, if there is one,
  // travels in the result and is not thrown.
  if (found.result.container) out.container = found.result.container->Info();
  out.link = std::move(found.result.link);
  out.err = std::move(found.result.err);
  co_return out;
}

// An absent client side and an empty operation are treated alike: one Info line and no change.
void ProxyLinks::recordOp(const std::function<void(const std::string&)>& op, std::string_view what,
                          const std::string& tuple) {
  if (!client_ || !op) {
    log::Info("client-side link records are not built yet: {} of {} ignored", what, tuple);
    return;
  }
  op(tuple);
}

void ProxyLinks::DeleteClientConn(const std::string& tuple) {
  // client_ is tested before its records are touched. The conditional yields a temporary function,
  // empty without a client side, that lives until recordOp returns.
  recordOp(client_ ? client_->records.delete_connect : nullptr, "delete", tuple);
}

void ProxyLinks::DeleteClientConnNoTLS(const std::string& tuple) {
  recordOp(client_ ? client_->records.del_no_tls : nullptr, "plain TCP unmark", tuple);
}

void ProxyLinks::RecordClientConnNoTLS(const std::string& tuple) {
  recordOp(client_ ? client_->records.add_no_tls : nullptr, "plain TCP mark", tuple);
}

base::Task<void> ProxyLinks::RecordClientConn(proxy::ProxiedLink link) {
  // Refers into the by-value parameter, which lives in the coroutine frame, so it stays valid
  // across the co_await below.
  const std::string& tuple = link.tuple;
  if (link.clientCN.empty()) {
    log::Warn("empty client ID for address tuple {}", tuple);
    co_return;
  }
  if (link.serverContainerID.empty()) {
    log::Warn("empty server ID for address tuple {}", tuple);
    co_return;
  }
  const size_t slash = tuple.find('/');
  std::optional<base::HostPort> src, dst;
  if (slash != std::string::npos && tuple.find('/', slash + 1) == std::string::npos) {
    if (auto s = topology::SplitHostPort(std::string_view(tuple).substr(0, slash))) src = *s;
    if (auto d = topology::SplitHostPort(std::string_view(tuple).substr(slash + 1))) dst = *d;
  }
  uint64_t port = 0;
  if (dst) {
    const std::string& text = dst->port;
    // The whole text must be a number: "443" passes, while "https", "443x" and an empty port clear
    // dst and so make the tuple invalid.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) dst.reset();
  }
  if (!src || !dst) {
    log::Warn("invalid address tuple {}", tuple);
    co_return;
  }
  if (!client_) {
    log::Info("client-side link records are not built yet: record of {} ignored", tuple);
    co_return;
  }

  const uint64_t link_id = base::HashClientProxyLink(link.clientCN, link.serverContainerID,
                                                     src->host, dst->host, dst->port);
  if (topology::LinkPtr known = client_->links.Get(link_id)) {
    // Held only while the known link's fields are compared and logged; it is released before the
    // registry is called.
    std::shared_lock fields(client_->links.LinkMutex());
    if (known->SrcIP != src->host || known->DestIP != dst->host || known->DestPort != port) {
      log::Warn("derived CONNECT link ID {:016x} already exists as a different link {}->{}:{}",
                link_id, known->SrcIP, known->DestIP, known->DestPort);
      co_return;
    }
  }
  // The client's common name doubles as the container ID here.
  topology::ContainerPtr container = client_->containers.Lookup(link.clientCN);
  if (!container) {
    log::Error("derived CONNECT link container does not exist yet");
    co_return;
  }
  if (!client_->records.record_connect) {
    log::Error("derived CONNECT link err client-side link records are not built yet");
    co_return;
  }
  // The certificate pointers are borrowed from the link and the struct is a temporary, so a
  // recorder that keeps the record must copy it. A container without a known tgid is filed with 0.
  auto filing = client_->records.record_connect(ClientConnect{
      .tuple = tuple,
      .tls_version = link.tlsVersion,
      .cipher_suite = link.cipherSuite,
      .client_cert = link.clientCert,
      .server_cert = link.serverCert,
      .client_id = link.clientCN,
      .client_name = link.clientName,
      .tgid = client_->containers.Tgid(link.clientCN).value_or(0),
      .server_id = link.serverContainerID,
      .link_id = link_id,
  });
  if (!filing) {
    log::Error("derived CONNECT link err {}", filing.error().message());
    co_return;
  }
  // The registry returns a link only when it was not filed yet, so a repeated connection skips
  // this block and can still update its TLS details.
  if (filing->link) {
    log::Info("adding derived CONNECT link &{}", base::PlusV(*filing->link));
    if (client_->links.Add(link_id, filing->link) && client_->reports.links_info) {
      co_await client_->reports.links_info(filing->link);
    }
  }
  if (filing->tls) {
    // Both tables are offered the record; either one finding it new or changed reports it.
    const bool client_changed = client_->link_certs.UpdateLinkClientCert(link_id, filing->tls);
    // Kept as a separate statement because writing both calls inside the || would skip this one
    // whenever the first returned true. If both tables change, the details are still reported
    // once.
    const bool server_changed = client_->link_certs.UpdateLinkCert(link_id, filing->tls);
    if (client_changed || server_changed) {
      log::Info("updating derived CONNECT link {:016x} sniffed TLS info &{}", link_id,
                base::PlusV(*filing->tls));
      if (client_->reports.tls_info) client_->reports.tls_info(filing->tls);
    }
  }
}

}  // namespace tollgate::agent
