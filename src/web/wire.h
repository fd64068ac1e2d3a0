// HTTP/1.1 wire helpers the server and the backend forwarding share: a message's header block as
// the library's serializer writes it, body bytes parsed out of a buffered reader, and the writes
// of a message's bytes.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/serializer.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "proxy/conn.h"
#include "web/server.h"

namespace tollgate::web {

// The library looks a known field up by its name's text, case-folded, in a tree; a header holds a
// few fields, each with its name's code, so a walk comparing codes finds the same first field
// (the tree keeps equal names in arrival order, as the list does) for far fewer instructions.
inline boost::beast::http::fields::const_iterator FindField(const boost::beast::http::fields& h,
                                                            boost::beast::http::field name) {
  auto it = h.begin();
  while (it != h.end() && it->name() != name) ++it;
  return it;
}

// Every field whose code is one of `names` leaves `h`, in one walk.
inline void EraseFields(boost::beast::http::fields& h,
                        std::span<const boost::beast::http::field> names) {
  for (auto it = h.begin(); it != h.end();) {
    bool drop = false;
    for (const auto n : names) drop |= it->name() == n;
    it = drop ? h.erase(it) : std::next(it);
  }
}

// Writes all of `data`, as the connection's Write does, with its errors. A connection that can
// step (see proxy::Conn::TryRead) takes it without a task per connection layer when its socket
// takes it at once, as it mostly does with an answer or a request; a TLS session's records that
// its socket did not take go out before this returns. Whatever has to wait for room goes the
// connection's Write way.
// On a connection that can step, an empty `data` waits until the session sent what it holds.
base::Task<base::Status> WriteAll(proxy::Conn& conn, std::string_view data);
// The part of WriteAll that needs no wait, for a caller that would otherwise take a task frame
// per write: its outcome when no wait came; otherwise nothing, with `data` left at what did not
// go, for WriteAll to finish (an empty rest: what went still has to leave the session).
std::optional<base::Status> WriteAllNow(proxy::Conn& conn, std::string_view& data);

// A request's body framing as the server's parser read it.
struct Framing {
  bool chunked = false;
  std::optional<uint64_t> length;
  // The Transfer-Encoding values, joined.
  std::string te;
};
Framing FramingOf(const boost::beast::http::request_header<>& h);

// The request's header block for a backend, into `out`: the fields in their order, the client's
// framing replaced by `f`, so that the backend delimits the body as the front did.
void RenderRequestHead(std::string& out, const boost::beast::http::request_header<>& h,
                       const Framing& f);

// How the writing of a request to a backend ended.
struct RequestWritten {
  base::Status status;
  // The client's body broke off or stalled: the backend got part of a request.
  bool clientFailed = false;
};

// Writes `r` to `to` in HTTP/1.1 wire form: its head (RenderRequestHead into `head`), then its
// body as it arrives, through `chunk`, framed as the client's was; nothing of the body is held
// beyond one chunk. The client's failure reads "read request body: <why>".
base::Task<RequestWritten> WriteRequest(proxy::Conn& to, Request& r, std::string& head,
                                        std::vector<char>& chunk);

template <bool isRequest>
std::string RenderHeader(
    boost::beast::http::message<isRequest, boost::beast::http::empty_body>& msg) {
  boost::beast::http::serializer<isRequest, boost::beast::http::empty_body> sr(msg);
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) break;
  }
  return out;
}

// The most a chunk's size line or the trailer section behind the last chunk may take: the parser
// takes either only whole, and one that never ends must not be held.
inline constexpr size_t kMaxBodyFraming = 1 << 20;

// Parses the next body bytes out of `in` (Buffered, Consume, Fill) into `out` through `parser`, a
// parser of a buffer body whose header is done; 0 at the body's end. When the stream ends first,
// `eof_ends` lets a body that runs to the end of the connection end there; otherwise the body
// was cut short.
template <class Parser, class Input>
base::Task<base::Result<size_t>> ReadParsedBody(Parser& parser, Input& in, std::span<char> out,
                                                bool eof_ends) {
  namespace http = boost::beast::http;
  for (;;) {
    if (parser.is_done()) co_return 0;
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    const auto pending = in.Buffered();
    size_t used = 0;
    if (!pending.empty())
      used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    in.Consume(used);
    const size_t got = out.size() - body.size;
    body.data = nullptr;
    if (got > 0) co_return got;
    if (parser.is_done()) co_return 0;
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
      co_return base::Fail(ec.message());
    }
    if (!pending.empty() && used > 0) continue;
    if (pending.size() >= kMaxBodyFraming) co_return base::Fail("http: chunk framing too long");
    auto st = co_await in.Fill();
    if (!st) {
      if (!st.error().Is(base::ErrorKind::kEOF)) co_return std::unexpected(st.error());
      if (!eof_ends) co_return base::Fail("unexpected EOF");
      parser.put_eof(ec);
      if (ec) co_return base::Fail(ec.message());
    }
  }
}

}  // namespace tollgate::web
