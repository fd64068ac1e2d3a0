// The web tunnel: a device that only gets HTTPS through reaches the access tier's WireGuard port
// over a websocket. Every websocket message from the device becomes one UDP datagram to the local
// WireGuard port, every datagram that comes back one binary message.
#pragma once

#include <boost/beast/http/message.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "web/connect.h"

namespace tollgate::web {

// The largest datagram handed to the device; the rest of a longer one is cut off.
inline constexpr size_t kWebTunnelDatagram = 4096;

// The WireGuard port from the service's backend target port text: a decimal number from 1 to
// 65535. The error is the log line's reason: "invalid backend configuration" for an empty text,
// "failed to parse" for a text that is not a number, "out of range" otherwise.
struct TunnelPortError {
  enum Kind { kEmpty, kParse, kRange } kind;
  uint64_t value = 0;
  std::string reason;
};
std::variant<uint16_t, TunnelPortError> ParseTunnelPort(std::string_view text);

// Why a request is not a websocket handshake the acceptor takes: the status and the reason, as
// the websocket library reports them; none when it is one.
struct UpgradeRefusal {
  unsigned status;
  std::string reason;
};
std::optional<UpgradeRefusal> CheckWebsocketUpgrade(const http::request_header<>& h);

class WebTunnelHandler : public EntryHandler,
                         public std::enable_shared_from_this<WebTunnelHandler> {
 public:
  using EntryHandler::EntryHandler;

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;
};

// Null ("WEBTUNNEL invalid nil arg") when an argument is missing; starts the queue closer.
std::shared_ptr<WebTunnelHandler> NewWebTunnelHandler(
    proxy::L7ConnPtr conn, std::shared_ptr<EntryQueues> queues, bool verbose,
    std::shared_ptr<proxy::AuthHandler> auth, const model::role::Records* roles,
    L7HttpStatsMap* stats, const model::TrustScoreMap* trust_scores,
    const asio::any_io_executor& ex);

// Serves the connection of the web-tunnel service until its server ended.
Task<Status> HandleWebTunnel(proxy::L7ConnPtr conn, bool verbose,
                             std::shared_ptr<proxy::AuthHandler> auth,
                             const model::role::Records* roles, L7HttpStatsMap* stats,
                             const model::TrustScoreMap* trust_scores, FrontOptions options);

}  // namespace tollgate::web
