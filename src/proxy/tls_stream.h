// A TLS session over any proxy connection. Unlike a stream that owns its socket, it can send
// close_notify for its writing side while its reading side goes on, which the relay's half-close
// needs, and it stacks: a session may run over another session (TLS inside TLS).
//
// When the connection beneath gives its socket up (HandOverReading), OpenSSL reads and writes
// that socket itself, without waiting, through a BIO of ours: no buffers of the session's own
// and no task per flight. Over anything else the session goes through a pair of memory BIOs
// and the inner connection's Read and Write.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "proxy/conn.h"

namespace tollgate::proxy {

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

class TlsConn : public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  enum class Role { kClient, kServer };
  // `server_name` (client role) goes into SNI and is checked against the peer's certificate
  // when the context verifies peers.
  // `ex` is the connection's strand: the close_notify of CloseWrite is sent by a task there.
  TlsConn(asio::any_io_executor ex, SslCtxPtr ctx, ConnPtr inner, Role role,
          const std::string& server_name = "");
  ~TlsConn() override;

  Task<Status> Handshake();
  bool HandshakeComplete() const;

  // The end of the stream (kEOF) comes with the peer's close_notify; an end of the inner stream
  // without it is an error ("unexpected EOF").
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<Result<size_t>> Write(std::span<const char> buf) override;
  Status Close() override;
  std::string LocalAddr() const override { return inner_ ? inner_->LocalAddr() : ""; }
  std::string RemoteAddr() const override { return inner_ ? inner_->RemoteAddr() : ""; }
  bool Tls() const override { return true; }
  // Sends close_notify once the handshake is done; later writes fail. The reading side stays.
  // The TCP stream stays open both ways: the peer reads the end from the alert.
  // "CloseWrite TLS connection: Local: <l> Remote: <r>".
  std::string CloseWrite() override;
  void HalfCloseWrite() override;
  // A session cannot stop reading alone: "Noop (TLS?): Local: <l> Remote: <r>".
  std::string CloseRead() override;
  Task<void> Drain() override;
  bool Drained() const override;
  bool DrainNow() override;
  // Ready when the session holds bytes of its own (plain or not yet decrypted), else when the
  // inner connection is.
  Task<Status> WaitReadable() override;
  // Also sticks: reads and writes that would need the socket end timed out from then on.
  void Cancel() override;
  // Once the handshake is done, a session on its socket steps.
  bool Steppable() const override;
  IoStep TryRead(std::span<char> buf) override;
  IoStep TryWrite(std::span<const char> buf) override;
  IoStep TryFlush() override;

  SSL* ssl() const { return ssl_; }

 private:
  friend struct SocketBio;

  // Sends what OpenSSL has queued. One flusher at a time: a second caller leaves the bytes to
  // the running one, which loops until the queue is empty.
  Task<Status> flush();
  // Sends what OpenSSL has queued straight on the socket beneath, as far as it takes it without
  // waiting; only while no flush runs. Nothing without a plain socket beneath.
  void sendQueuedNow();
  // Gets OpenSSL more ciphertext: reads it from the inner connection into the pair, or, on the
  // socket, receives it into the held bytes. Reports the end or error the socket met.
  Task<Status> fill();
  // The socket's read for fill. A second caller while one runs waits for that one's bytes.
  Task<Status> receive();
  // Waits until the running receive ended.
  Task<void> awaitReceive();
  // A server session on its socket that has not started, whose held bytes are short of the
  // first record and whose socket has nothing more yet.
  bool helloMayBeShort() const;
  size_t queuedBytes() const;
  // Whether flush has anything to do (or a flush is running, or a write failed).
  bool queued() const { return flushing_ || queuedBytes() > 0 || write_error_.has_value(); }
  base::Error sslError(int ret, const char* what);
  std::string description() const;

  // The socket transport. OpenSSL's reads take the held bytes first, then what the socket has;
  // nothing there yet is a retry, and the end or an error is kept for fill to report, so that
  // OpenSSL never fails on the transport (like over the pair). Its writes always succeed: what
  // the socket does not take at once waits in pending_, in order, for flush.
  size_t bioRead(char* out, size_t len);
  void bioWrite(const char* data, size_t len);
  // Sends pending_ as far as the socket takes it; true once it is empty.
  bool sendPendingNow();
  Task<Status> flushPending();

  asio::any_io_executor ex_;
  SslCtxPtr ctx_;
  ConnPtr inner_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;           // our end of the BIO pair; OpenSSL holds the other
  tcp::socket* sock_ = nullptr;  // the socket OpenSSL uses, instead of the pair
  std::string held_;             // bytes the inner connection held for its reader, or received
  size_t held_off_ = 0;
  // A receive runs into held_; nothing else reads the socket or held_ meanwhile.
  bool receiving_ = false;
  // The socket's last read came back short: OpenSSL's next read leaves it to receive().
  bool recv_idle_ = false;
  // Wakes the tasks that wait for the running receive; made by the first of them.
  std::unique_ptr<asio::steady_timer> received_;
  std::string pending_;  // ciphertext the socket has not taken yet
  size_t pending_off_ = 0;
  bool hold_writes_ = false;  // queue OpenSSL's writes without trying the socket
  std::optional<base::Error> read_error_;
  std::optional<base::Error> write_error_;  // sticks: the stream is cut at that point
  bool cancelled_ = false;
  bool flushing_ = false;
  bool inner_ended_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
};

// The connection a session runs on (the key of ConnMap()), for callbacks that get only the SSL.
const Conn* TlsInnerConn(const SSL* ssl);

// Contexts for tests and drivers: a server context from PEM certificate and key, and a client
// context that trusts `ca_pem` (verification off when empty).
Result<SslCtxPtr> NewServerContext(const std::string& cert_pem, const std::string& key_pem);
Result<SslCtxPtr> NewClientContext(const std::string& ca_pem);

}  // namespace tollgate::proxy
