#include "web/wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

namespace tollgate::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using proxy::IoStep;

namespace {

// Body bytes a request moves to its backend per step.
constexpr size_t kRequestChunk = 16 * 1024;

// The steps of a write to a connection that can step, as far as they go without a wait: the
// outcome when they went all the way, otherwise nothing, with `data` at what did not go and
// `step` the last step (a flush that waits for room when all of `data` went).
std::optional<base::Status> writeSteps(proxy::Conn& conn, std::string_view& data, IoStep& step) {
  while (!data.empty()) {
    step = conn.TryWrite({data.data(), data.size()});
    if (step.kind != IoStep::Kind::kMoved) break;
    data.remove_prefix(step.n);
  }
  if (step.kind == IoStep::Kind::kFailed) return std::unexpected(*step.error);
  if (!data.empty()) return std::nullopt;
  step = conn.TryFlush();
  if (step.kind == IoStep::Kind::kFailed) return std::unexpected(*step.error);
  if (step.kind == IoStep::Kind::kWaitWrite && step.sock != nullptr) return std::nullopt;
  return base::Status{};
}

}  // namespace

Framing FramingOf(const http::request_header<>& h) {
  Framing f;
  for (auto [field, end] = h.equal_range(http::field::transfer_encoding); field != end; ++field) {
    if (!f.te.empty()) f.te += ", ";
    f.te.append(field->value());
  }
  f.chunked = !f.te.empty();
  if (f.chunked) return f;
  if (auto cl = FindField(h, http::field::content_length); cl != h.end()) {
    // The parser accepted it, so it is one number, maybe repeated.
    std::string_view v = cl->value();
    v = v.substr(0, v.find(','));
    uint64_t n = 0;
    for (char c : v) {
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    f.length = n;
  }
  return f;
}

// Written straight out (the fields' values are already trimmed and checked by the parser) into a
// buffer the caller keeps, in one pass over room of its exact size: this runs for every forwarded
// request, and a string append per piece costs several times the copying of a header's short
// pieces.
void RenderRequestHead(std::string& out, const http::request_header<>& h, const Framing& f) {
  char digits[24];
  std::string_view length;
  if (!f.chunked && f.length) {
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *f.length);
    length = {digits, static_cast<size_t>(end - digits)};
  }
  const auto framing = [](http::field name) {
    return name == http::field::content_length || name == http::field::transfer_encoding;
  };
  // Run twice: once to measure, once to copy.
  const auto emit = [&](auto&& put) {
    const auto field = [&](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    };
    put(h.method_string());
    put(" ");
    put(h.target());
    put(" HTTP/1.1\r\n");
    for (const auto& fl : h) {
      if (!framing(fl.name())) field(fl.name_string(), fl.value());
    }
    if (f.chunked) {
      field("Transfer-Encoding", f.te);
    } else if (f.length) {
      field("Content-Length", length);
    }
    put("\r\n");
  };
  size_t size = 0;
  emit([&size](std::string_view piece) { size += piece.size(); });
  out.clear();
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    emit([&p](std::string_view piece) {
      // An empty piece may have no storage at all, which memcpy may not be handed.
      if (piece.empty()) return;
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    });
    return size;
  });
}

base::Task<RequestWritten> WriteRequest(proxy::Conn& to, Request& r, std::string& head,
                                        std::vector<char>& chunk) {
  RequestWritten out;
  const Framing framing = FramingOf(r.Header());
  RenderRequestHead(head, r.Header(), framing);
  if (out.status = co_await WriteAll(to, head); !out.status) co_return out;
  if (!framing.chunked && framing.length.value_or(0) == 0) co_return out;
  chunk.resize(kRequestChunk);
  std::string wire;
  for (;;) {
    auto n = co_await r.ReadBody(chunk);
    if (!n) {
      out.status = base::Failf("read request body: {}", n.error().message());
      out.clientFailed = true;
      co_return out;
    }
    if (*n == 0) break;
    std::string_view part(chunk.data(), *n);
    if (framing.chunked) {
      wire = fmt::format("{:x}\r\n", *n);
      wire.append(part);
      wire += "\r\n";
      part = wire;
    }
    if (out.status = co_await WriteAll(to, part); !out.status) co_return out;
  }
  if (framing.chunked) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    out.status = co_await WriteAll(to, kLast);
  }
  co_return out;
}

std::optional<base::Status> WriteAllNow(proxy::Conn& conn, std::string_view& data) {
  if (data.empty()) return base::Status{};
  if (!conn.Steppable()) return std::nullopt;
  IoStep step;
  return writeSteps(conn, data, step);
}

base::Task<base::Status> WriteAll(proxy::Conn& conn, std::string_view data) {
  if (conn.Steppable()) {
    IoStep step;
    if (auto done = writeSteps(conn, data, step)) co_return std::move(*done);
    while (data.empty()) {
      auto [ec] = co_await step.sock->async_wait(proxy::tcp::socket::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
      step = conn.TryFlush();
      if (step.kind == IoStep::Kind::kMoved) co_return base::Status{};
      if (step.kind == IoStep::Kind::kFailed) co_return std::unexpected(*step.error);
      // The session tells a time-out or a failed send itself; otherwise the wait's own error.
      if (ec) co_return std::unexpected(proxy::SocketError(ec));
      if (step.kind != IoStep::Kind::kWaitWrite || step.sock == nullptr) co_return base::Status{};
    }
  }
  if (data.empty()) co_return base::Status{};
  auto w = co_await conn.Write({data.data(), data.size()});
  if (!w) co_return std::unexpected(w.error());
  co_return base::Status{};
}

}  // namespace tollgate::web
