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

// A connection's last Cookie field, when the request had just one, and what stripping left of
// it: its requests mostly carry the same field, some kilobytes of it a trust cookie, which is
// then compared instead of parsed.
struct CookieStripMemo {
  std::string field;
  std::string kept;
  bool forwardTrust = false;
  bool valid = false;
};
// The same, through the memo.
void stripOzkCookies(boost::beast::http::fields& h, bool forward_trust_cookie,
                     CookieStripMemo& memo);

}  // namespace tollgate::web
