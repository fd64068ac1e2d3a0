// Websocket upgrades of a hosted web service, after the policy handler authorised them. Two
// modes, picked for all services by hosted_web_services.enable_websocket_duplex:
//  - message mode ends the websocket on both sides and relays whole messages one by one,
//    passing close frames through (each side answers pings itself);
//  - duplex mode forwards the upgrade, passes the backend's answer back and, when the backend
//    switched to a websocket, takes the client connection over and copies raw bytes both ways
//    with half-closes.
// Either way the websocket rides the handler's one backend connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/queue.h"
#include "proxy/conn.h"
#include "web/server.h"
#include "web/websocket.h"

namespace tollgate::web {

inline constexpr std::chrono::seconds kWebSocketEndLimit{1800};

// What the policy handler lends the websocket branch for one upgrade request. The handler has
// already removed its own cookies from the request.
struct WebSocketRequest {
  // The connection the one-connection server serves (the proxy's L7 connection); the clean-up
  // closes it. Its deadlines are cleared on a duplex take-over when it is an L7 connection.
  proxy::ConnPtr client;
  std::string connectionID;
  // The handler's backend connection: the open one, else a fresh dial that the handler records.
  std::function<Task<Result<proxy::ConnPtr>>()> backend;
  // The bytes the backend connection's buffered reader holds and nobody consumed yet; the
  // handshakes read through it and leave in it what they did not use. Outlives the call.
  std::string* backendBuffered = nullptr;
  // Closes the handler's backend connection, if one is open.
  std::function<void()> closeBackend;
  // The one-connection server, shut down once a websocket was established.
  std::weak_ptr<Server> server;
  // hosted_web_services.enable_websocket_duplex.
  bool duplex = false;
  // Message mode: how long the relay still runs after one direction ended cleanly.
  std::chrono::nanoseconds endLimit = kWebSocketEndLimit;
  base::ManualClock* clock = nullptr;
  // Set once the client connection was taken from the server.
  bool tookOver = false;
};

struct WebSocketOutcome {
  bool established = false;
  // Body bytes of a refused backend handshake passed to the client.
  uint64_t responseBytes = 0;
  // Duplex: the backend did not switch to a websocket. Its answer went to the client as an
  // ordinary answer, and the connection goes on being served request by request.
  bool refused = false;
  // With `refused`: the backend connection can carry the next request.
  bool backendReusable = false;
};

// The whole websocket branch: the chosen mode, then the clean-up, which delivers what was
// answered, closes the backend and client connections and, once a websocket was established,
// shuts the server down.
Task<WebSocketOutcome> ServeWebSocket(ResponseWriter& w, Request& r, WebSocketRequest& req);

// Message mode without the clean-up.
Task<WebSocketOutcome> proxyWebSocketMessages(ResponseWriter& w, Request& r, WebSocketRequest& req);

// Duplex mode without the clean-up. The connection is taken over only when the backend switched
// to a websocket for the client's key; any other answer is relayed as an ordinary one.
Task<Result<WebSocketOutcome>> interceptWebSocketDuplex(ResponseWriter& w, Request& r,
                                                        WebSocketRequest& req);

// Relays until both directions are done, one fails or `limit` passed after the first clean end;
// then closes both.
Task<void> webSocketFuse(ws::WebSocketPtr front, ws::WebSocketPtr back, std::string cid,
                         std::chrono::nanoseconds limit = kWebSocketEndLimit,
                         base::ManualClock* clock = nullptr);

// One direction's result: none for a clean end.
using CopyResult = std::optional<base::Error>;
using CopyResults = base::Queue<CopyResult>;

// Relays the messages of `src` to `dst` and puts exactly one result on `results`.
Task<void> copyData(ws::WebSocketPtr dst, ws::WebSocketPtr src,
                    std::shared_ptr<CopyResults> results, std::string cid);

}  // namespace tollgate::web
