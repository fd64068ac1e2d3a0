// A TLS session over any proxy connection, driven through OpenSSL memory BIOs. Unlike a stream
// that owns its socket, it can send close_notify for its writing side while its reading side
// goes on, which the relay's half-close needs, and it stacks: a session may run over another
// session (TLS inside TLS).
#pragma once

#include <openssl/ssl.h>

#include <memory>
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
  // "CloseWrite TLS connection: Local: <l> Remote: <r>".
  std::string CloseWrite() override;
  // A session cannot stop reading alone: "Noop (TLS?): Local: <l> Remote: <r>".
  std::string CloseRead() override;
  Task<void> Drain() override;
  bool Drained() const override;
  bool DrainNow() override;
  // Ready when the session holds bytes of its own (plain or not yet decrypted), else when the
  // inner connection is.
  Task<Status> WaitReadable() override;
  void Cancel() override {
    if (inner_) inner_->Cancel();
  }

  SSL* ssl() const { return ssl_; }

 private:
  // Sends what OpenSSL has queued. One flusher at a time: a second caller leaves the bytes to
  // the running one, which loops until the queue is empty.
  Task<Status> flush();
  // Sends what OpenSSL has queued straight on the socket beneath, as far as it takes it without
  // waiting; only while no flush runs. Nothing without a plain socket beneath.
  void sendQueuedNow();
  // Reads more ciphertext from the inner connection into OpenSSL.
  Task<Status> fill();
  // Whether flush has anything to do (or a flush is running).
  bool queued() const { return flushing_ || BIO_ctrl_pending(net_) > 0; }
  base::Error sslError(int ret, const char* what);
  std::string description() const;

  asio::any_io_executor ex_;
  SslCtxPtr ctx_;
  ConnPtr inner_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;  // our end of the BIO pair; OpenSSL holds the other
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
