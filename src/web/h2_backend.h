// Forwarding for services that enable HTTP/2: a reverse proxy towards the service's backend over
// its own TLS connection, dialled through the proxied connection's dialer. The backend speaks
// HTTP/2 when it chooses "h2" (every stream of the client connection shares that one session)
// and HTTP/1.1 over the same connection otherwise, one request at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "proxy/backend_dial.h"
#include "proxy/l7_conn.h"
#include "web/pages.h"
#include "web/server.h"

namespace tollgate::web {

class H2ReverseProxy;

struct H2BackendOptions {
  // The error pages; without them the 503 answer is plain text.
  std::shared_ptr<const webHTMLFSAndHandler> pages;
  // The process-wide backend TLS contexts; without them the road keeps contexts of its own.
  proxy::BackendTLSContexts* contexts = nullptr;
};

// One per policy handler, so one reverse proxy and at most one backend connection at a time per
// client connection.
class H2BackendRoad {
 public:
  explicit H2BackendRoad(proxy::L7ConnPtr conn, H2BackendOptions options = {});
  ~H2BackendRoad();
  H2BackendRoad(const H2BackendRoad&) = delete;
  H2BackendRoad& operator=(const H2BackendRoad&) = delete;

  // Forwards one request and streams the answer to `w`. An error means the request failed; when
  // nothing of the answer had gone out, the client got the 503 page (or the asset it asked for).
  Task<Status> ProxyHTTP2Request(ResponseWriter& w, Request& r);

  // Closes the backend connection; requests in flight fail. Later requests dial again.
  void Close();
  // Backend connections dialled so far.
  size_t Dials() const;

 private:
  Task<Status> forward(ResponseWriter& w, Request& r, bool& sent, bool& setup_failed);
  Task<void> endStep(ResponseWriter& w, Request& r);

  proxy::L7ConnPtr conn_;
  std::string id_;
  H2BackendOptions options_;
  std::unique_ptr<proxy::BackendTLSContexts> ownContexts_;
  mutable std::mutex mu_;
  std::shared_ptr<H2ReverseProxy> proxy_;
};

}  // namespace tollgate::web
