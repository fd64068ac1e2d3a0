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

// The queues of an entry point: the stop signal from the serving task, and the messages of
// authorised and unauthorised requests for the connection's event sink.
struct EntryQueues {
  base::Queue<bool> stop{1};
  base::Queue<std::string> authorized{1};
  base::Queue<std::string> unauthorized{1};
};

// Closes both message queues once the stop signal came.
void StartQueueCloser(const asio::any_io_executor& ex, std::shared_ptr<EntryQueues> queues);

// What an entry point tells the shared frame.
struct EntryFrame {
  // Log prefix of the frame's own lines: "PROXY" or "WEBTUNNEL".
  std::string prefix;
  // The serving task's line, given the connection ID and the ending error.
  std::function<std::string(const std::string&, const std::string&)> closedLine;
  std::function<std::string(const std::string&, const std::string&)> unauthLine;
  std::string returnLine;
};

// Serves `conn` (HTTP/1.1 only) with `handler` until the server ended, relaying the handler's
// messages to `auth`. `server` receives the one-shot server before serving starts.
Task<void> ServeEntry(proxy::L7ConnPtr conn, std::shared_ptr<Handler> handler,
                      std::shared_ptr<EntryQueues> queues, std::shared_ptr<proxy::AuthHandler> auth,
                      const model::TrustScoreMap* trust_scores, FrontOptions options,
                      std::function<void(std::shared_ptr<Server>)> server, EntryFrame frame);

class HTTPConnectHandler : public Handler, public std::enable_shared_from_this<HTTPConnectHandler> {
 public:
  HTTPConnectHandler(std::shared_ptr<EntryQueues> queues, proxy::L7ConnPtr conn,
                     std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
                     bool verbose, L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores);

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;
  void SetServer(std::shared_ptr<Server> server) { server_ = server; }
  std::shared_ptr<Server> GetServer() const { return server_.lock(); }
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
  void shutdownServer();

  std::shared_ptr<EntryQueues> queues_;
  proxy::L7ConnPtr conn_;
  std::string connectionID_;
  std::shared_ptr<proxy::AuthHandler> auth_;
  const model::role::Records* roles_;
  bool verbose_;
  L7HttpStatsMap* stats_;
  const model::TrustScoreMap* trustScores_;
  std::weak_ptr<Server> server_;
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
