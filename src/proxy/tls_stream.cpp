#include "proxy/tls_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tollgate::proxy {

namespace {

constexpr size_t kBioSize = 64 * 1024;

// A read of ciphertext takes at most a record and a bit. Its buffers are kept per thread for the
// next read, which spares every read an allocation of that size; a buffer given back on another
// thread stays there.
constexpr size_t kFillSize = 16 * 1024 + 512;
constexpr size_t kFillBuffersKept = 16;
thread_local std::vector<std::unique_ptr<char[]>> fill_buffers;

std::unique_ptr<char[]> TakeFillBuffer() {
  if (fill_buffers.empty()) return std::unique_ptr<char[]>(new char[kFillSize]);
  auto buf = std::move(fill_buffers.back());
  fill_buffers.pop_back();
  return buf;
}

void GiveBackFillBuffer(std::unique_ptr<char[]> buf) {
  if (fill_buffers.size() < kFillBuffersKept) fill_buffers.push_back(std::move(buf));
}

// SSL_get_error reads the thread's error queue, so a call must not find an older error there.
// Clearing it outright costs a walk over every slot on each read and write; it is mostly empty.
void ClearStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string OpenSSLErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// One OpenSSL write of application data is one full record: what the socket does not take of it
// waits in the session's queue, which so stays below a record and a bit.
constexpr size_t kWriteChunk = 16 * 1024;
// A queue that grew beyond this while the socket was full is given back once empty.
constexpr size_t kPendingKept = 4 * 1024;

base::Error TimedOut() { return base::Error("i/o timeout", base::ErrorKind::kTimeout); }

// The text asio gives the same failure of a socket operation.
base::Error ErrnoError(int e) {
  return base::Error(boost::system::error_code(e, boost::system::system_category()).message());
}

}  // namespace

// OpenSSL's view of a session's socket. The method is made once for the process.
struct SocketBio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "proxy socket");
      BIO_meth_set_create(m, Create);
      BIO_meth_set_read_ex(m, ReadEx);
      BIO_meth_set_write_ex(m, WriteEx);
      BIO_meth_set_ctrl(m, Ctrl);
      return m;
    }();
    return method;
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int ReadEx(BIO* b, char* out, size_t len, size_t* got) {
    BIO_clear_retry_flags(b);
    *got = static_cast<TlsConn*>(BIO_get_data(b))->bioRead(out, len);
    if (*got > 0) return 1;
    BIO_set_retry_read(b);
    return 0;
  }
  static int WriteEx(BIO* b, const char* data, size_t len, size_t* put) {
    BIO_clear_retry_flags(b);
    static_cast<TlsConn*>(BIO_get_data(b))->bioWrite(data, len);
    *put = len;
    return 1;
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsConn::TlsConn(asio::any_io_executor ex, SslCtxPtr ctx, ConnPtr inner, Role role,
                 const std::string& server_name)
    : ex_(std::move(ex)), ctx_(std::move(ctx)), inner_(std::move(inner)) {
  ssl_ = SSL_new(ctx_.get());
  if (inner_ && inner_->HandOverReading(held_)) sock_ = inner_->RawSocket();
  if (sock_ != nullptr) {
    BIO* bio = BIO_new(SocketBio::Method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    // Whole records and more in one read from the socket, not a header and a body.
    SSL_set_read_ahead(ssl_, 1);
  } else {
    BIO* internal = nullptr;
    BIO_new_bio_pair(&internal, kBioSize, &net_, kBioSize);
    SSL_set_bio(ssl_, internal, internal);
    if (!held_.empty()) BIO_write(net_, held_.data(), static_cast<int>(held_.size()));
    held_.clear();
  }
  // The certificate choice finds the connection's record through the connection underneath.
  SSL_set_app_data(ssl_, const_cast<Conn*>(inner_.get()));
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    if (!server_name.empty()) {
      SSL_set_tlsext_host_name(ssl_, server_name.c_str());
      SSL_set1_host(ssl_, server_name.c_str());
    }
  }
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  BIO_free(net_);
}

void TlsConn::Cancel() {
  cancelled_ = true;
  if (inner_) inner_->Cancel();
}

size_t TlsConn::bioRead(char* out, size_t len) {
  // The running receive's bytes come before anything the socket holds behind them.
  if (receiving_) return 0;
  if (held_off_ < held_.size()) {
    // Held bytes alone: they are mostly a whole flight (the peeked hello, a receive's record),
    // and the socket behind them mostly empty. OpenSSL asks again if it needs more.
    const size_t n = std::min(len, held_.size() - held_off_);
    std::memcpy(out, held_.data() + held_off_, n);
    held_off_ += n;
    if (held_off_ == held_.size()) {
      std::string().swap(held_);
      held_off_ = 0;
    }
    return n;
  }
  if (cancelled_) {
    read_error_ = TimedOut();
    return 0;
  }
  if (inner_ended_ || read_error_ || recv_idle_) return 0;
  for (;;) {
    ssize_t r = ::recv(sock_->native_handle(), out, len, MSG_DONTWAIT);
    if (r > 0) {
      recv_idle_ = static_cast<size_t>(r) < len;
      return static_cast<size_t>(r);
    }
    if (r == 0) {
      inner_ended_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      read_error_ = ErrnoError(errno);
    } else {
      recv_idle_ = true;
    }
    return 0;
  }
}

void TlsConn::bioWrite(const char* data, size_t len) {
  if (write_error_) return;
  if (cancelled_) {
    write_error_ = TimedOut();
    return;
  }
  size_t sent = 0;
  if (pending_off_ == pending_.size() && !hold_writes_) {
    for (;;) {
      ssize_t r = ::send(sock_->native_handle(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) {
        sent = static_cast<size_t>(r);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      write_error_ = ErrnoError(errno);
      return;
    }
  }
  if (sent < len) pending_.append(data + sent, len - sent);
}

bool TlsConn::sendPendingNow() {
  while (pending_off_ < pending_.size()) {
    if (write_error_) return false;
    ssize_t r = ::send(sock_->native_handle(), pending_.data() + pending_off_,
                       pending_.size() - pending_off_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      pending_off_ += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    write_error_ = ErrnoError(r < 0 ? errno : EPIPE);
    return false;
  }
  if (pending_.capacity() > kPendingKept) {
    std::string().swap(pending_);
  } else {
    pending_.clear();
  }
  pending_off_ = 0;
  return true;
}

Task<Status> TlsConn::flushPending() {
  while (!sendPendingNow()) {
    if (write_error_) co_return std::unexpected(*write_error_);
    if (cancelled_) co_return std::unexpected(TimedOut());
    ConnPtr inner = inner_;
    auto ready = co_await inner->WaitWritable();
    if (!ready) co_return ready;
  }
  if (write_error_) co_return std::unexpected(*write_error_);
  co_return Status{};
}

size_t TlsConn::queuedBytes() const {
  return sock_ != nullptr ? pending_.size() - pending_off_ : BIO_ctrl_pending(net_);
}

bool TlsConn::HandshakeComplete() const { return SSL_is_init_finished(ssl_) == 1; }

base::Error TlsConn::sslError(int ret, const char* what) {
  int err = SSL_get_error(ssl_, ret);
  if (err == SSL_ERROR_ZERO_RETURN) return base::Error("EOF", base::ErrorKind::kEOF);
  std::string detail = OpenSSLErrors();
  if (err == SSL_ERROR_SSL && SSL_get_verify_result(ssl_) != X509_V_OK) {
    detail = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
  }
  return base::Error(fmt::format("tls {}: {}", what, detail.empty() ? "error" : detail));
}

Task<Status> TlsConn::flush() {
  if (flushing_) {
    // Let the running flush make room before the caller tries OpenSSL again.
    co_await asio::post(ex_, asio::use_awaitable);
    co_return Status{};
  }
  flushing_ = true;
  Status st;
  if (sock_ != nullptr) {
    st = co_await flushPending();
    flushing_ = false;
    co_return st;
  }
  for (;;) {
    // Straight from the pair's buffer: it stays put while this, the only reader, sends it.
    char* data = nullptr;
    int n = BIO_nread0(net_, &data);
    if (n <= 0) break;
    auto w = co_await inner_->Write({data, static_cast<size_t>(n)});
    if (!w) {
      st = std::unexpected(w.error());
      break;
    }
    BIO_nread(net_, &data, n);
  }
  flushing_ = false;
  co_return st;
}

void TlsConn::sendQueuedNow() {
  if (sock_ != nullptr) {
    sendPendingNow();
    return;
  }
  tcp::socket* sock = inner_ ? inner_->RawSocket() : nullptr;
  if (sock == nullptr) return;
  for (;;) {
    char* data = nullptr;
    int n = BIO_nread0(net_, &data);
    if (n <= 0) return;
    ssize_t sent =
        ::send(sock->native_handle(), data, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return;
    BIO_nread(net_, &data, static_cast<int>(sent));
  }
}

Task<Status> TlsConn::fill() {
  if (inner_ended_) co_return base::Fail("unexpected EOF", base::ErrorKind::kUnexpectedEOF);
  if (sock_ != nullptr) {
    if (read_error_) {
      base::Error e = std::move(*read_error_);
      read_error_.reset();
      co_return std::unexpected(std::move(e));
    }
    co_return co_await receive();
  }
  size_t room = BIO_ctrl_get_write_guarantee(net_);
  if (room == 0) co_return Status{};
  const size_t size = std::min<size_t>(room, kFillSize);
  auto buf = TakeFillBuffer();
  auto n = co_await inner_->Read({buf.get(), size});
  if (n) BIO_write(net_, buf.get(), static_cast<int>(*n));
  GiveBackFillBuffer(std::move(buf));
  if (!n) {
    if (n.error().Is(base::ErrorKind::kEOF)) {
      inner_ended_ = true;
      co_return base::Fail("unexpected EOF", base::ErrorKind::kUnexpectedEOF);
    }
    co_return std::unexpected(n.error());
  }
  co_return Status{};
}

// Waiting for the socket to become readable and then reading it costs a re-registration of the
// socket with the reactor per wait (a readiness wait always asks the kernel again), and mostly one
// read that finds nothing. A read started through the reactor is tried at once and otherwise
// waits for the socket's next edge, registered once: the wait for a request is one empty read.
// Its buffer is held only while it waits, and is enough for a request's record or a handshake
// flight; what a fuller socket has behind it OpenSSL reads itself.
Task<Status> TlsConn::receive() {
  if (receiving_) {
    co_await awaitReceive();
    co_return Status{};
  }
  if (cancelled_) co_return std::unexpected(TimedOut());
  constexpr size_t kReceiveSize = 4 * 1024;
  if (held_off_ > 0) {
    held_.erase(0, held_off_);
    held_off_ = 0;
  }
  const size_t old = held_.size();
  // Room for the read without zeroing it first: the read overwrites what it fills.
  held_.resize_and_overwrite(old + kReceiveSize, [](char*, size_t n) { return n; });
  receiving_ = true;
  ConnPtr inner = inner_;  // the socket's owner lives through the wait
  auto [ec, n] = co_await sock_->async_receive(asio::buffer(held_.data() + old, kReceiveSize),
                                               asio::as_tuple(asio::use_awaitable));
  receiving_ = false;
  held_.resize(old + n);
  if (held_.empty()) std::string().swap(held_);
  recv_idle_ = n < kReceiveSize;
  if (received_) received_->cancel();
  if (!ec) co_return Status{};
  // OpenSSL meets the end when it reads on, as it would had it read the socket itself.
  if (ec == asio::error::eof) {
    inner_ended_ = true;
    co_return Status{};
  }
  if (cancelled_) co_return std::unexpected(TimedOut());
  co_return std::unexpected(SocketError(ec));
}

Task<void> TlsConn::awaitReceive() {
  if (!received_) {
    received_ = std::make_unique<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  }
  (void)co_await received_->async_wait(asio::as_tuple(asio::use_awaitable));
}

bool TlsConn::helloMayBeShort() const {
  if (sock_ == nullptr || !SSL_is_server(ssl_) || !SSL_in_before(ssl_)) return false;
  std::string_view held = std::string_view(held_).substr(held_off_);
  if (held.size() >= 5) {
    size_t record = 5 + (static_cast<size_t>(static_cast<uint8_t>(held[3])) << 8 |
                         static_cast<uint8_t>(held[4]));
    if (held.size() >= record) return false;
  }
  // Nothing to read yet; an end or an error is for OpenSSL to meet.
  char byte;
  ssize_t n = ::recv(sock_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Task<Status> TlsConn::Handshake() {
  // A server session takes its record and message buffers (some 35 KiB) at its first step. A
  // client that sent only the start of its hello and then keeps quiet would hold them until the
  // handshake's limit, and a flood of such clients the sum: the first step waits for more.
  // A readiness the socket reported before may wake the wait with nothing new: it asks again.
  while (helloMayBeShort()) {
    if (cancelled_) co_return std::unexpected(TimedOut());
    auto [ec] = co_await sock_->async_wait(tcp::socket::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(cancelled_ ? TimedOut() : SocketError(ec));
  }
  for (;;) {
    ClearStaleErrors();
    int r = SSL_do_handshake(ssl_);
    if (queued()) {
      auto st = co_await flush();
      if (!st) co_return st;
    }
    if (r == 1) co_return Status{};
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      auto f = co_await fill();
      if (!f) co_return f;
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    co_return std::unexpected(sslError(r, "handshake"));
  }
}

Task<Result<size_t>> TlsConn::Read(std::span<char> buf) {
  if (closed_) co_return base::Fail("use of closed network connection");
  for (;;) {
    ClearStaleErrors();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) co_return n;
    int err = SSL_get_error(ssl_, r);
    // Post-handshake messages (tickets, key updates) may have queued an answer.
    if (queued()) {
      auto st = co_await flush();
      if (!st) co_return std::unexpected(st.error());
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto f = co_await fill();
      if (!f) co_return std::unexpected(f.error());
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    co_return std::unexpected(sslError(r, "read"));
  }
}

Task<Result<size_t>> TlsConn::Write(std::span<const char> buf) {
  if (closed_ || write_closed_) co_return base::Fail("tls: protocol is shutdown");
  size_t done = 0;
  while (done < buf.size()) {
    ClearStaleErrors();
    size_t n = 0;
    size_t chunk = buf.size() - done;
    if (sock_ != nullptr) chunk = std::min(chunk, kWriteChunk);
    int r = SSL_write_ex(ssl_, buf.data() + done, chunk, &n);
    if (r == 1) done += n;
    // Asked now: a read on the session while the flush waits changes what it would say.
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::optional<base::Error> failed;
    if (r != 1 && err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
      failed = sslError(r, "write");
    }
    if (queued()) {
      auto st = co_await flush();
      if (!st) co_return std::unexpected(st.error());
    }
    if (r == 1) continue;
    if (err == SSL_ERROR_WANT_WRITE) continue;  // the pair was full; flushed above
    if (err == SSL_ERROR_WANT_READ) {
      auto f = co_await fill();
      if (!f) co_return std::unexpected(f.error());
      continue;
    }
    co_return std::unexpected(std::move(*failed));
  }
  co_return done;
}

bool TlsConn::Steppable() const { return sock_ != nullptr && !closed_ && HandshakeComplete(); }

IoStep TlsConn::TryFlush() {
  if (pending_off_ == pending_.size() || sendPendingNow()) {
    if (write_error_) return IoStep::Failed(*write_error_);
    return IoStep::Moved(0);
  }
  if (write_error_) return IoStep::Failed(*write_error_);
  if (cancelled_) return IoStep::Failed(TimedOut());
  return IoStep::WaitWrite(sock_);
}

IoStep TlsConn::TryRead(std::span<char> buf) {
  if (closed_) return IoStep::Failed(base::Error("use of closed network connection"));
  // A reader that read on until the session ran dry asks once more, which would find nothing:
  // no record bytes held here or in the session, a socket whose last read came back short and
  // an established session that has not met the peer's close. Told so without the library's
  // read and its error queue (some 1000 instructions a run of records), it waits as it would.
  if (recv_idle_ && sock_ != nullptr && held_off_ == held_.size() && !cancelled_ && !inner_ended_ &&
      !read_error_ && !receiving_ && pending_off_ == pending_.size() && !write_error_ &&
      SSL_has_pending(ssl_) == 0 && SSL_is_init_finished(ssl_) &&
      (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    recv_idle_ = false;
    return IoStep::WaitRead(sock_);
  }
  ClearStaleErrors();
  // A socket whose last read came back short is not asked again before the caller waited for
  // it: that read would only find it empty, once per run of records.
  size_t n = 0;
  int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  // Post-handshake messages (key updates) may have queued an answer: it goes before more is read.
  IoStep flushed = TryFlush();
  if (r == 1) return flushed.kind == IoStep::Kind::kFailed ? flushed : IoStep::Moved(n);
  if (flushed.kind != IoStep::Kind::kMoved) return flushed;
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) {
    if (inner_ended_) {
      return IoStep::Failed(base::Error("unexpected EOF", base::ErrorKind::kUnexpectedEOF));
    }
    if (read_error_) {
      base::Error e = std::move(*read_error_);
      read_error_.reset();
      return IoStep::Failed(std::move(e));
    }
    // A stepping reader waits on the socket itself and reads it once told it is readable; a
    // wait that starts after the bytes came is told at once.
    recv_idle_ = false;
    return IoStep::WaitRead(sock_);
  }
  if (err == SSL_ERROR_WANT_WRITE) return IoStep::WaitWrite(sock_);
  if (err == SSL_ERROR_ZERO_RETURN) return IoStep::End();
  return IoStep::Failed(sslError(r, "read"));
}

IoStep TlsConn::TryWrite(std::span<const char> buf) {
  if (closed_ || write_closed_) return IoStep::Failed(base::Error("tls: protocol is shutdown"));
  // Records the socket has not taken yet go first, so that a slow reader holds the writer up.
  IoStep flushed = TryFlush();
  if (flushed.kind != IoStep::Kind::kMoved) return flushed;
  ClearStaleErrors();
  size_t n = 0;
  int r = SSL_write_ex(ssl_, buf.data(), std::min(buf.size(), kWriteChunk), &n);
  if (write_error_) return IoStep::Failed(*write_error_);
  if (r == 1) return IoStep::Moved(n);
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_WRITE) return IoStep::WaitWrite(sock_);
  if (err == SSL_ERROR_WANT_READ) return IoStep::WaitRead(sock_);
  return IoStep::Failed(sslError(r, "write"));
}

std::string TlsConn::description() const {
  return fmt::format("Local: {} Remote: {}", LocalAddr(), RemoteAddr());
}

void TlsConn::HalfCloseWrite() {
  if (!write_closed_ && !closed_ && HandshakeComplete()) {
    write_closed_ = true;
    hold_writes_ = true;
    SSL_shutdown(ssl_);
    hold_writes_ = false;
    // A running flush takes the alert along. On the socket it mostly goes out at once; otherwise
    // it goes out soon after, from a handler that mostly finds room for it in the socket's
    // buffer and needs no task. The inner connection stays open both ways: the peer reads the
    // end from the alert.
    if (sock_ != nullptr && !flushing_) sendPendingNow();
    if (!queued()) return;
    asio::post(ex_, [self = shared_from_this()] {
      if (self->closed_) return;
      if (!self->flushing_) self->sendQueuedNow();
      if (!self->queued()) return;
      asio::co_spawn(
          self->ex_, [self]() -> Task<void> { (void)co_await self->flush(); }, asio::detached);
    });
  }
}

std::string TlsConn::CloseWrite() {
  HalfCloseWrite();
  return "CloseWrite TLS connection: " + description();
}

Task<Status> TlsConn::WaitReadable() {
  if (closed_ || inner_ended_ || !inner_) co_return Status{};
  if (receiving_) {
    co_await awaitReceive();
    co_return Status{};
  }
  if (SSL_has_pending(ssl_)) co_return Status{};
  if (sock_ != nullptr ? held_off_ < held_.size() || read_error_.has_value()
                       : BIO_ctrl_wpending(net_) > 0) {
    co_return Status{};
  }
  ConnPtr inner = inner_;
  auto ready = co_await inner->WaitReadable();
  // The socket said it has bytes: OpenSSL's next read takes them.
  recv_idle_ = false;
  co_return ready;
}

Task<void> TlsConn::Drain() {
  for (;;) {
    if (closed_) break;
    if (flushing_) {
      co_await base::Sleep(std::chrono::milliseconds(1));
      continue;
    }
    if (queuedBytes() == 0) break;
    Status st = co_await flush();
    if (!st) break;
  }
  ConnPtr inner = inner_;
  if (inner) co_await inner->Drain();
}

bool TlsConn::DrainNow() {
  if (!closed_ && !flushing_) sendQueuedNow();
  return Drained();
}

bool TlsConn::Drained() const {
  if (!closed_ && (flushing_ || queuedBytes() > 0)) return false;
  return !inner_ || inner_->Drained();
}

std::string TlsConn::CloseRead() { return "Noop (TLS?): " + description(); }

Status TlsConn::Close() {
  if (closed_) return {};
  closed_ = true;
  return inner_ ? inner_->Close() : Status{};
}

const Conn* TlsInnerConn(const SSL* ssl) { return static_cast<const Conn*>(SSL_get_app_data(ssl)); }

Result<SslCtxPtr> NewServerContext(const std::string& cert_pem, const std::string& key_pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(OpenSSLErrors());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Fail("tls: bad certificate or key: " + OpenSSLErrors());
  return ctx;
}

Result<SslCtxPtr> NewClientContext(const std::string& ca_pem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(OpenSSLErrors());
  if (ca_pem.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  BIO* b = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!ca) return base::Fail("tls: bad CA certificate");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace tollgate::proxy
