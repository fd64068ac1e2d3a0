// The path allowlist relay: a connection the access proxy refused under an enforcing policy may
// still carry the service's own HTTP health check. A one-connection HTTP/1.1 server forwards only
// requests for the allowed paths (with the expected user agent) to the backend and reports the
// others.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proxy/handoffs.h"
#include "web/connect.h"

namespace tollgate::web {

// Whether a request for `target` with `user_agent` may pass: its escaped path is one of `paths`
// and, when `want_agent` is set, the User-Agent holds it (case ignored).
bool PathAllowed(const std::set<std::string>& paths, const std::string& want_agent,
                 std::string_view target, std::string_view user_agent);

class PathsHandler : public Handler {
 public:
  PathsHandler(std::set<std::string> paths, std::string user_agent,
               std::shared_ptr<proxy::Dialer> dialer, std::shared_ptr<EntryQueues> queues,
               std::string description);

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;
  // Closes the backend connection once dialled; the closer calls it when serving stopped.
  void CloseBackend();

 private:
  Task<void> forward(ResponseWriter& w, Request& r);
  void dropBackend();

  std::set<std::string> paths_;
  std::string userAgent_;
  std::shared_ptr<proxy::Dialer> dialer_;
  // One request at a time on one HTTP/1.1 connection: no lock.
  proxy::ConnPtr backend_;
  std::string backendBuf_;  // read from the backend, not yet parsed
  // The request's head for the backend, and its body bytes on their way.
  std::string head_;
  std::vector<char> chunk_;
  std::shared_ptr<EntryQueues> queues_;
  std::string description_;
};

// Serves `conn` as the allowlist of `paths`; the last refused path and the number of forwarded
// requests. Returns at the first refusal when `auth` is not permissive (the server goes on until
// its connection ends; events it finds later are dropped), else once serving ended.
Task<proxy::HandlePathsResult> HandlePaths(proxy::ConnPtr conn, std::vector<std::string> paths,
                                           std::string user_agent,
                                           std::shared_ptr<proxy::Dialer> dialer,
                                           std::shared_ptr<proxy::AuthHandler> auth,
                                           std::string description, FrontOptions options);

}  // namespace tollgate::web
