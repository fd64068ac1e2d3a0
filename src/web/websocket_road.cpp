#include "web/websocket_road.h"

#include "web/buf_reader.h"
#include "web/cookie_strip.h"

namespace tollgate::web {

namespace {

// The handler's open backend connection, else a fresh one it records.
Task<Result<proxy::ConnPtr>> handlerBackend(PolicyHandler* h, std::string* buffered) {
  if (auto open = h->GetBackend()) {
    // What its reader already holds belongs to the handshake's answer.
    if (auto rd = h->GetBufRdr()) {
      buffered->append(rd->Buffered());
      rd->Consume(rd->Buffered().size());
    }
    co_return open;
  }
  co_return co_await h->DialBackend();
}

}  // namespace

Task<uint64_t> WebSocketRoadImpl::Serve(PolicyHandler& h, ResponseWriter& w, Request& r) {
  stripOzkCookies(r.Header(), h.Road().forwardTrustCookie);
  std::string buffered;
  WebSocketRequest req;
  req.client = h.Conn();
  req.connectionID = h.ConnectionID();
  PolicyHandler* handler = &h;
  std::string* buf = &buffered;
  req.backend = [handler, buf]() { return handlerBackend(handler, buf); };
  req.backendBuffered = &buffered;
  req.closeBackend = [handler] { handler->CloseBackend(); };
  req.server = h.GetServer();
  req.duplex = duplex_;
  req.endLimit = endLimit_;
  auto out = co_await ServeWebSocket(w, r, req);
  co_return out.responseBytes;
}

}  // namespace tollgate::web
