#include "topology/link_filer.h"

#include <charconv>

#include "base/linkhash.h"
#include "base/log.h"
#include "base/netutil.h"
#include "base/record_text.h"

namespace tollgate::topology {

namespace log = base::log;

base::Task<void> LinkFiler::RecordConn(TerminatedConn conn) {
  ContainerPtr container = containers_.Lookup(conn.server_container_id);
  if (!container) {
    log::Error("derived ACCEPT link container does not exist yet");
    co_return;
  }
  const size_t slash = conn.tuple.find('/');
  if (slash == std::string::npos || conn.tuple.find('/', slash + 1) != std::string::npos) {
    log::Error("invalid address tuple {}", conn.tuple);
    co_return;
  }
  const std::string src = conn.tuple.substr(0, slash);
  const std::string dst = conn.tuple.substr(slash + 1);
  auto src_hp = SplitHostPort(src);
  if (!src_hp) {
    log::Error("{}", src_hp.error().message());
    co_return;
  }
  std::string filed = conn.tuple;
  if (std::string mapped = containers_.InversePortMap(container, dst);
      !mapped.empty() && mapped != dst) {
    filed = src + "/" + mapped;
    log::Info("replacing address tuple {} with address tuple {}", conn.tuple, filed);
  }
  const int32_t tgid = containers_.Tgid(conn.server_container_id).value_or(0);
  const uint64_t link_id =
      base::HashServerProxyLink(conn.client_cn, conn.server_container_id, src_hp->host, dst);
  log::Info("derived ACCEPT link ID {:016x}", link_id);

  auto filing = links_.RecordServerProxyAccept(ProxyAccept{
      .filed_tuple = filed,
      .reported_tuple = conn.tuple,
      .tls_version = conn.tls_version,
      .cipher_suite = conn.cipher_suite,
      .client_cert = conn.client_cert,
      .server_cert = conn.server_cert,
      .src_id = conn.client_cn,
      .src_name = conn.client_name,
      .dest_id = conn.server_container_id,
      .tgid = tgid,
      .link_id = link_id,
  });
  if (!filing) {
    // A connection that cannot be filed is missing from Stavik's map: worth seeing.
    log::Warn("derived ACCEPT link err {}", filing.error().message());
    co_return;
  }
  log::Info("recorded derived ACCEPT link {:016x} for {} orig {}", link_id, filed, conn.tuple);
  // A link the full registry refused is not reported: Stavik would hear of a link that the
  // agent can neither list nor discard.
  if (filing->link && links_.Add(link_id, filing->link)) {
    if (reports_.check_registered_service) {
      // The address the container serves on: behind its port binding when it has one.
      auto served = SplitHostPort(filed.substr(filed.find('/') + 1));
      uint16_t port = 0;
      if (served) {
        const auto& text = served->port;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec == std::errc() && end == text.data() + text.size()) {
          co_await reports_.check_registered_service(container, served->host, port);
        }
      }
    }
    if (reports_.links_info) co_await reports_.links_info(filing->link);
  }
  // Both tables are offered the record; either one finding it new or changed reports it.
  const bool client_changed = certs_.UpdateLinkClientCert(link_id, filing->tls);
  const bool server_changed = certs_.UpdateLinkCert(link_id, filing->tls);
  if (client_changed || server_changed) {
    log::Info("updating derived ACCEPT link {:016x} sniffed TLS info &{}", link_id,
              base::PlusV(*filing->tls));
    if (reports_.tls_info) reports_.tls_info(filing->tls);
  }
}

void LinkFiler::DeleteConn(const std::string& tuple) {
  log::Info("deleting association of address tuple {} with derived ACCEPT", tuple);
  links_.DeleteServerProxyAccept(tuple);
}

}  // namespace tollgate::topology
