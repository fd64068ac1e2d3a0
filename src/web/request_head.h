// The head of an ordinary request (and of a backend's answer) read without the general HTTP parser: a request without a body
// whose head is plainly formed. The general parser checks a field's value one byte at a time, and
// a signed-in user's every request carries a cookie of some kilobytes; this reader checks them
// sixteen at a time. It takes only heads the general parser takes too, and fills the header as
// that parser would; anything else (a body, an upgrade, an expectation, folded or non-ASCII
// values, a list in Connection, an incomplete head) it leaves to the general parser.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tollgate::web {

// A field of a message's head as read: its code, its name as written, and its value.
struct FieldView {
  boost::beast::http::field name;
  std::string_view nameText;
  std::string_view value;
};

struct PlainHead {
  size_t size = 0;  // the bytes of the head, its empty line included
  bool keepAlive = false;
};

// Reads the head at the start of `in` into `h` (a fresh header); none, and `h` untouched, when
// the general parser must read it. `limit` is the largest head the server takes.
std::optional<PlainHead> ReadPlainRequestHead(std::string_view in, size_t limit,
                                              boost::beast::http::request_header<>& h);

// The head of a backend's answer read the same way: an answer of HTTP/1.x with a final status
// whose body has a Content-Length. Its fields are views into `in`, in order.
struct PlainAnswerHead {
  using Field = FieldView;
  static constexpr size_t kMaxFields = 64;
  size_t size = 0;
  unsigned status = 0;
  uint64_t length = 0;
  // Whether the backend's connection carries another answer after this one.
  bool keepAlive = false;
  size_t count = 0;
  Field fields[kMaxFields];
};
// False, with `out` not to be read, when the general parser must read the head.
bool ReadPlainAnswerHead(std::string_view in, size_t limit, PlainAnswerHead& out);

}  // namespace tollgate::web
