// HTTP CONNECT for services whose backend is marked http_connect: a one-connection HTTP/1.1 server
// whose handler accepts a CONNECT to a target the service allows, dials it, answers 200, takes
// the connection over and relays raw bytes both ways until one side has finished sending. Also
// the entry frame the CONNECT and web-tunnel entry points share.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/queue.h"
#include "proxy/access_events.h"
#include "proxy/l7_conn.h"
#include "web/entry_handler.h"
#include "web/front.h"
#include "web/server.h"

namespace tollgate::web {

// Host and port of a CONNECT request target (authority form). The port is what follows the last
// colon when it is all digits, the host what precedes it without an IPv6 literal's brackets;
// either is empty when the target lacks it.
struct ConnectAuthority {
  std::string host;
  std::string port;
};
ConnectAuthority ParseConnectAuthority(std::string_view target);

// Addresses a CONNECT tunnel never reaches whatever the service allows: loopback, link-local
// (the cloud metadata addresses among them), unspecified and multicast, IPv4-mapped forms too.
bool ForbiddenConnectAddress(const boost::asio::ip::address& a);

void logEntryError(std::string_view line);

// Null (logging `nil_line` as an error) when an argument is missing; starts the queue closer.
template <class H>
std::shared_ptr<H> NewEntryHandler(std::string_view nil_line, proxy::L7ConnPtr conn,
                                   std::shared_ptr<EntryQueues> queues, bool verbose,
                                   std::shared_ptr<proxy::AuthHandler> auth,
                                   const model::role::Records* roles, L7HttpStatsMap* stats,
                                   const model::TrustScoreMap* trust_scores,
                                   const asio::any_io_executor& ex) {
  if (!conn || !queues || !auth || roles == nullptr || trust_scores == nullptr) {
    logEntryError(nil_line);
    return nullptr;
  }
  auto h = std::make_shared<H>(queues, std::move(conn), std::move(auth), roles, verbose, stats,
                               trust_scores);
  StartQueueCloser(ex, std::move(queues));
  return h;
}

// Serves the connection with `handler` (HTTP/1.1 only) until its server ended.
Task<void> ServeEntryHandler(proxy::L7ConnPtr conn, std::shared_ptr<EntryHandler> handler,
                             std::shared_ptr<EntryQueues> queues,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::TrustScoreMap* trust_scores, FrontOptions options,
                             EntryFrame frame);

class HTTPConnectHandler : public EntryHandler,
                           public std::enable_shared_from_this<HTTPConnectHandler> {
 public:
  using EntryHandler::EntryHandler;

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;
  // Once serving ended the relay is over as a whole: closes the backend of a tunnel still
  // running and waits until the request that ran it has finished its bookkeeping.
  Task<void> EndTunnel();

 private:
  struct Relay;
  // The address to dial for a validated "host:port", or the answer's status and text.
  struct Refusal {
    unsigned status;
    std::string text;
  };
  Task<std::variant<std::string, Refusal>> dialAddress(const model::service::Backend& backend,
                                                       const std::string& validated);

  std::shared_ptr<Relay> relay_;
};

// Null ("invalid nil arg") when an argument is missing; starts the queue closer.
std::shared_ptr<HTTPConnectHandler> NewHTTPConnectHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<EntryQueues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
    const asio::any_io_executor& ex);

// Serves the connection of an http_connect service until its server ended.
Task<Status> HandleHTTPConnect(proxy::L7ConnPtr conn, bool verbose,
                               std::shared_ptr<proxy::AuthHandler> auth,
                               const model::role::Records* roles, L7HttpStatsMap* stats,
                               const model::TrustScoreMap* trust_scores, FrontOptions options);

}  // namespace tollgate::web
