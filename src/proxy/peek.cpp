#include "proxy/peek.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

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

std::string HexBlanks(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

}  // namespace

Task<Result<PeekResult>> ClientHello(std::string_view id_view, std::shared_ptr<TcpConn> conn,
                                     PeekTimes times) {
  std::string id(id_view);
  if (!conn) co_return base::Fail("invalid nil arg");
  char first = 0;
  auto [n1, ec1] = co_await ReadWithin(conn->socket(), {&first, 1}, false, times.first_byte);
  if (ec1 == asio::error::timed_out) {
    log::Info("PROXY [{}] read timed out", id);
    co_return PeekResult{conn, false, ""};
  }
  if (ec1) co_return std::unexpected(SocketError(ec1));

  std::string peeked(1, first);
  bool ended = false;
  if (static_cast<uint8_t>(first) == 22) {
    char more[10];
    auto [n2, ec2] = co_await ReadWithin(conn->socket(), more, true, times.rest);
    if (ec2 == asio::error::eof && n2 > 0) {
      log::Info("PROXY [{}] read full hit EOF", id);
      ended = true;
    } else if (ec2 == asio::error::timed_out) {
      log::Info("PROXY [{}] read timed out", id);
    } else if (ec2) {
      co_return std::unexpected(SocketError(ec2));
    }
    peeked.append(more, n2);
  }
  if (log::Global().Enabled(log::Level::kInfo)) {
    log::Info("PROXY [{}] peek {} bytes: {}", id, peeked.size(), HexBlanks(peeked));
  }
  bool tls = IsTLSClientHello(peeked);
  if (tls) {
    log::Info("PROXY [{}] TLS client hello", id);
  } else {
    log::Info("PROXY [{}] not TLS client hello", id);
  }
  co_return PeekResult{std::make_shared<ReplayConn>(peeked, conn, ended), tls, peeked};
}

}  // namespace tollgate::proxy::peek
