// The front's own cookies ("ozk_" names: nonce, return path, trust) never reach a backend: the
// request's cookies are read leniently and written back as one Cookie header without them.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tollgate::web {

struct RequestCookie {
  std::string Name;
  std::string Value;
  bool operator==(const RequestCookie&) const = default;
};

// Every Cookie header's cookies in order, any name accepted; a cookie whose value holds a byte a
// cookie value may not hold is left out.
std::vector<RequestCookie> ozkReadCookies(const boost::beast::http::fields& h);

void _stripOzkCookiesExceptTrust(boost::beast::http::fields& h);
void _stripOzkCookiesIncludingTrust(boost::beast::http::fields& h);
// The first when the trust cookie is forwarded (hosted_web_services.forward_trust_cookie).
void stripOzkCookies(boost::beast::http::fields& h, bool forward_trust_cookie);

}  // namespace tollgate::web
