#include "proxy/peek.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/log.h"

namespace tollgate::proxy::peek {

namespace log = base::log;

bool IsTLSClientHello(std::span<const char> p) {
  if (p.size() < 11) return false;
  auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  return b(0) == 22 && b(1) == 3 && b(2) >= 1 && b(2) <= 3 && b(5) == 1 && b(9) == 3 &&
         (b(10) == 3 || b(10) == 1);
}

ReplayConn::ReplayConn(std::string peeked, ConnPtr inner, bool inner_ended)
    : replay_(std::move(peeked)), inner_(std::move(inner)), inner_ended_(inner_ended) {}

Task<Result<size_t>> ReplayConn::Read(std::span<char> buf) {
  if (offset_ < replay_.size()) {
    size_t n = std::min(buf.size(), replay_.size() - offset_);
    std::memcpy(buf.data(), replay_.data() + offset_, n);
    offset_ += n;
    if (offset_ == replay_.size()) {
      replay_.clear();
      replay_.shrink_to_fit();
      offset_ = 0;
    }
    co_return n;
  }
  if (!inner_) co_return base::Fail("use of closed network connection");
  if (inner_ended_) co_return base::Fail("EOF", base::ErrorKind::kEOF);
  co_return co_await inner_->Read(buf);
}

Task<Result<size_t>> ReplayConn::Write(std::span<const char> buf) {
  if (!inner_) co_return base::Fail("use of closed network connection");
  co_return co_await inner_->Write(buf);
}

Status ReplayConn::Close() {
  Status st = inner_ ? inner_->Close() : Status{};
  replay_.clear();
  offset_ = 0;
  return st;
}

std::string ReplayConn::LocalAddr() const { return inner_ ? inner_->LocalAddr() : ""; }
std::string ReplayConn::RemoteAddr() const { return inner_ ? inner_->RemoteAddr() : ""; }

Task<Status> ReplayConn::WaitReadable() {
  if (pending() > 0 || inner_ended_ || !inner_) return ReadyNow();
  return inner_->WaitReadable();
}

Task<Status> ReplayConn::WaitWritable() {
  if (!inner_) return ReadyNow();
  return inner_->WaitWritable();
}

bool ReplayConn::HandOverReading(std::string& held) {
  if (!inner_) return false;
  std::string beneath;
  if (!inner_->HandOverReading(beneath)) return false;
  held.append(replay_, offset_, std::string::npos);
  held += beneath;
  replay_.clear();
  replay_.shrink_to_fit();
  offset_ = 0;
  return true;
}

tcp::socket* ReplayConn::RawSocket() {
  return pending() == 0 && inner_ ? inner_->RawSocket() : nullptr;
}

std::string ReplayConn::CloseWrite() { return inner_ ? inner_->CloseWrite() : ""; }
std::string ReplayConn::CloseRead() { return inner_ ? inner_->CloseRead() : ""; }

namespace {

// Reads into buf until it is full (all) or at least one byte came (!all), at most until `limit`
// passes; the count read is returned with the error that ended the read, if any.
Task<std::pair<size_t, boost::system::error_code>> ReadWithin(tcp::socket& s, std::span<char> buf,
                                                              bool all,
                                                              std::chrono::milliseconds limit) {
  // A client sends its hello right after connecting, so the bytes are mostly there already:
  // what the socket holds is taken at once, without a timer or a wait.
  size_t n = 0;
  while (n < buf.size()) {
    ssize_t r = ::recv(s.native_handle(), buf.data() + n, buf.size() - n, MSG_DONTWAIT);
    if (r > 0) {
      n += static_cast<size_t>(r);
      if (!all) co_return std::pair{n, boost::system::error_code{}};
      continue;
    }
    if (r == 0) co_return std::pair{n, boost::system::error_code(asio::error::eof)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return std::pair{n, boost::system::error_code(errno, boost::system::system_category())};
  }
  if (n == buf.size()) co_return std::pair{n, boost::system::error_code{}};

  asio::steady_timer timer(s.get_executor(), limit);
  bool expired = false;
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    expired = true;
    s.cancel();
  });
  size_t m = 0;
  boost::system::error_code ec;
  auto rest = asio::buffer(buf.data() + n, buf.size() - n);
  if (all) {
    std::tie(ec, m) = co_await asio::async_read(s, rest, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, m) = co_await s.async_read_some(rest, asio::as_tuple(asio::use_awaitable));
  }
  timer.cancel();
  if (ec == asio::error::operation_aborted && expired) ec = asio::error::timed_out;
  co_return std::pair{n + m, ec};
}

// Waits until the socket is readable, at most until `deadline`.
Task<boost::system::error_code> WaitReadableUntil(tcp::socket& s,
                                                  std::chrono::steady_clock::time_point deadline) {
  // The timer's handler may already be queued when the wait ends: it then leaves the socket,
  // and the reads that follow on it, alone.
  struct State {
    bool waiting = true;
    bool expired = false;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer timer(s.get_executor(), deadline);
  timer.async_wait([state, &s](const boost::system::error_code& ec) {
    if (ec || !state->waiting) return;
    state->expired = true;
    s.cancel();
  });
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  state->waiting = false;
  timer.cancel();
  if (ec == asio::error::operation_aborted && state->expired) ec = asio::error::timed_out;
  co_return ec;
}

std::string HexBlanks(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

// What the socket holds now, up to a hello's usual size, taken without waiting: a client sends
// its hello right after connecting, so one read mostly brings all of it, and the session that
// follows reads none of it again. Empty when nothing is there yet; an end or an error before any
// byte is returned as such.
std::pair<std::string, boost::system::error_code> TakeWaiting(tcp::socket& s) {
  constexpr size_t kRoom = 4 * 1024;
  char buf[kRoom];
  for (;;) {
    ssize_t r = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) return {std::string(buf, static_cast<size_t>(r)), {}};
    if (r == 0) return {{}, asio::error::eof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {{}, boost::system::error_code(errno, boost::system::system_category())};
  }
}

}  // namespace

Task<Result<PeekResult>> ClientHello(std::string_view id_view, std::shared_ptr<TcpConn> conn,
                                     PeekTimes times) {
  std::string id(id_view);
  if (!conn) co_return base::Fail("invalid nil arg");
  // Everything read from the socket, handed out again before the socket: the peeked bytes and
  // whatever came with them.
  auto [got, ec] = TakeWaiting(conn->socket());
  if (got.empty() && !ec) {
    // Read once the socket says it is readable: a read started at once would only find it empty.
    const auto deadline = std::chrono::steady_clock::now() + times.first_byte;
    while (got.empty() && !ec) {
      if (auto waited = co_await WaitReadableUntil(conn->socket(), deadline)) {
        if (waited == asio::error::timed_out) {
          log::Info("PROXY [{}] read timed out", id);
          co_return PeekResult{conn, false, ""};
        }
        ec = waited;
        break;
      }
      std::tie(got, ec) = TakeWaiting(conn->socket());
    }
  }
  if (ec) co_return std::unexpected(SocketError(ec));

  // The first byte, and after a 22 up to 10 more.
  constexpr size_t kHeader = 11;
  bool ended = false;
  size_t peeked_size = 1;
  if (static_cast<uint8_t>(got[0]) == 22) {
    const size_t had = got.size();
    if (had < kHeader) {
      char more[kHeader];
      auto [n2, ec2] = co_await ReadWithin(conn->socket(), {more, kHeader - had}, true, times.rest);
      got.append(more, n2);
      if (ec2 == asio::error::eof && got.size() > 1) {
        log::Info("PROXY [{}] read full hit EOF", id);
        ended = true;
      } else if (ec2 == asio::error::timed_out) {
        log::Info("PROXY [{}] read timed out", id);
      } else if (ec2) {
        co_return std::unexpected(SocketError(ec2));
      }
    }
    peeked_size = std::min(got.size(), kHeader);
  }
  std::string peeked = got.substr(0, peeked_size);
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] peek {} bytes: {}", id, peeked.size(), HexBlanks(peeked));
  }
  bool tls = IsTLSClientHello(peeked);
  if (tls) {
    log::Info("PROXY [{}] TLS client hello", id);
  } else {
    log::Info("PROXY [{}] not TLS client hello", id);
  }
  co_return PeekResult{std::make_shared<ReplayConn>(std::move(got), conn, ended), tls,
                       std::move(peeked)};
}

}  // namespace tollgate::proxy::peek
