// The policy handler's websocket road: an authorised upgrade request goes to the websocket
// branch over the handler's backend connection, in the mode the settings pick.
#pragma once

#include <chrono>

#include "web/policy.h"
#include "web/websocket_proxy.h"

namespace tollgate::web {

class WebSocketRoadImpl : public WebSocketRoad {
 public:
  // `duplex`: hosted_web_services.enable_websocket_duplex.
  explicit WebSocketRoadImpl(bool duplex, std::chrono::nanoseconds end_limit = kWebSocketEndLimit)
      : duplex_(duplex), endLimit_(end_limit) {}

  Task<uint64_t> Serve(PolicyHandler& h, ResponseWriter& w, Request& r) override;

 private:
  bool duplex_;
  std::chrono::nanoseconds endLimit_;
};

}  // namespace tollgate::web
