// The port-80 responder: answers the public certificate authority's http-01 challenges from the
// challenge table and sends every other request to the same host over https.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "stavik/acme.h"

namespace tollgate::stavik {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class SendRedirectToHTTPS {
 public:
  explicit SendRedirectToHTTPS(AcmeChallengeHttp01MapInfo& challenges) : challenges_(challenges) {}

  // Never throws: a failure inside becomes a logged 500 answer.
  HttpResponse ServeHTTP(const HttpRequest& req) const;

 private:
  HttpResponse serve(const HttpRequest& req) const;

  AcmeChallengeHttp01MapInfo& challenges_;
};

struct RedirectListenOptions {
  std::string address;  // empty: every local address
  uint16_t port = 80;
  // A connection that sends nothing for this long is closed, so idle clients cannot pile up.
  std::chrono::seconds idle_timeout{120};
};

// Listens and starts serving `handler` (which must live as long as the process) on `ex`.
// Returns the bound port, or the listen error at once.
base::Result<uint16_t> StartRedirectToHTTPS(const boost::asio::any_io_executor& ex,
                                            const SendRedirectToHTTPS& handler,
                                            const RedirectListenOptions& options);

}  // namespace tollgate::stavik
