/*
 * Moves bytes over one TCP socket in two ways: coroutine calls that suspend in asio, and step
 * calls that go straight to the kernel and report at once what happened. Each read, write, wait or
 * step checks the cancel flag before touching the socket, so both ways end with the same timeout
 * error after Cancel. Reads of either kind record the peer's end, which the receive shutdown
 * consults later. Addresses are stored as endpoints and turned into text on request.
 */
#include "proxy/conn.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "base/netutil.h"

namespace tollgate::proxy {

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v4()) return base::IPv4PortText(addr.to_v4().to_bytes(), ep.port());
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return base::IPv4PortText(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(),
                              ep.port());
  return fmt::format("[{}]:{}", v6.to_string(), ep.port());
}

base::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Error("EOF", base::ErrorKind::kEOF);
  // Asio reports this code for operations pending when the socket is cancelled or closed, so both
  // cases surface as a timeout.
  if (ec == asio::error::operation_aborted) {
    return base::Error("i/o timeout", base::ErrorKind::kTimeout);
  }
  return base::Error(ec.message());
}

TcpConn::TcpConn(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // The error_code overload keeps a peer that is already gone from throwing here; RemoteAddr then
  // returns an empty text.
  remote_ = socket_.remote_endpoint(ec);
  remoteValid_ = !ec;
  (void)LocalAddr();
}

TcpConn::TcpConn(tcp::socket socket, const tcp::endpoint& remote, LocalAddress local)
    : socket_(std::move(socket)), remote_(remote), remoteValid_(true) {
  if (local == LocalAddress::kNow) (void)LocalAddr();
}

std::string TcpConn::LocalAddr() const {
  // The system is asked once, and a failure is remembered too: later calls return the empty text
  // without another try.
  if (!localKnown_) {
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
    localValid_ = !ec;
    localKnown_ = true;
  }
  return localValid_ ? EndpointText(local_) : "";
}

std::string TcpConn::RemoteAddr() const { return remoteValid_ ? EndpointText(remote_) : ""; }

TcpConn::~TcpConn() { (void)Close(); }

namespace {
base::Error timedOut() { return base::Error("i/o timeout", base::ErrorKind::kTimeout); }
}  // namespace

Task<Result<size_t>> TcpConn::Read(std::span<char> buf) {
  if (cancelled_) co_return std::unexpected(timedOut());
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Remembered for ShutdownReceive, as in TryRead.
    if (ec == asio::error::eof) readEnded_ = true;
    co_return std::unexpected(SocketError(ec));
  }
  co_return n;
}

Task<Result<size_t>> TcpConn::Write(std::span<const char> buf) {
  if (cancelled_) co_return std::unexpected(timedOut());
  // async_write repeats partial sends until the whole buffer is out or an error occurs, unlike
  // TryWrite, which makes one successful send at most.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(SocketError(ec));
  co_return n;
}

// Returns the task of wait itself, so this layer adds no coroutine frame.
Task<Status> TcpConn::WaitReadable() { return wait(tcp::socket::wait_read); }

Task<Status> TcpConn::WaitWritable() { return wait(tcp::socket::wait_write); }

Task<Status> TcpConn::wait(tcp::socket::wait_type what) {
  if (cancelled_) co_return std::unexpected(timedOut());
  auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(SocketError(ec));
  co_return Status{};
}

namespace {
// The text asio gives the same failure.
base::Error errnoError(int e) {
  return base::Error(boost::system::error_code(e, boost::system::system_category()).message());
}
}  // namespace

IoStep TcpConn::TryRead(std::span<char> buf) {
  if (cancelled_) return IoStep::Failed(timedOut());
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the socket is in. The buffer
    // must not be empty, since a result of 0 is taken as the end of the stream.
    ssize_t r = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (r > 0) return IoStep::Moved(static_cast<size_t>(r));
    if (r == 0) {
      readEnded_ = true;
      return IoStep::End();
    }
    // A signal interrupted the call before any byte moved, so it is simply repeated.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::WaitRead(&socket_);
    return IoStep::Failed(errnoError(errno));
  }
}

IoStep TcpConn::TryWrite(std::span<const char> buf) {
  if (cancelled_) return IoStep::Failed(timedOut());
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t r =
        ::send(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // The kernel may take only part: of 8192 bytes offered it may accept 3000, and the caller must
    // offer the other 5192 again.
    if (r >= 0) return IoStep::Moved(static_cast<size_t>(r));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep::WaitWrite(&socket_);
    return IoStep::Failed(errnoError(errno));
  }
}

void TcpConn::Cancel() {
  // The socket's cancel ends only operations already pending; the flag, which is never reset,
  // makes later ones fail as well.
  cancelled_ = true;
  boost::system::error_code ec;
  socket_.cancel(ec);
}

Status TcpConn::Close() {
  // The destructor closes too, so after an explicit Close its call stops here.
  if (closed_) return {};
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) return base::Fail(ec.message());
  return {};
}

std::string TcpConn::Description() const {
  return fmt::format("Local: {} Remote: {}", LocalAddr(), RemoteAddr());
}

void TcpConn::ShutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpConn::ShutdownReceive() {
  // The peer's end, once read, has shut the receiving side in the kernel already: the call
  // would change nothing.
  if (readEnded_) return;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_receive, ec);
}

std::string TcpConn::CloseWrite() {
  // The socket stays open after a half-close, so Description can still fetch a local address not
  // asked for before.
  ShutdownSend();
  return "CloseWrite TCP connection: " + Description();
}

std::string TcpConn::CloseRead() {
  ShutdownReceive();
  return "TCP: " + Description();
}

}  // namespace tollgate::proxy
