// Recognising TLS from the first bytes a client sends, and the connection that hands those bytes
// out again before anything else.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proxy/conn.h"

namespace tollgate::proxy::peek {

// True for a TLS record of type handshake (versions 3.1 to 3.3) carrying a ClientHello of
// version 3.3 or 3.1; needs at least 11 bytes. Lengths are not looked at.
bool IsTLSClientHello(std::span<const char> peeked);

// A connection that first hands out the peeked bytes, then reads its inner connection. A read
// never mixes the two.
class ReplayConn : public proxy::Conn {
 public:
  // inner_ended: the peek already met the end of the inner stream. Asio's reactor does not read
  // a drained socket again until a new edge, so the end is reported from here.
  ReplayConn(std::string peeked, ConnPtr inner, bool inner_ended = false);

  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<Result<size_t>> Write(std::span<const char> buf) override;
  Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  bool Plain() const override { return inner_ && inner_->Plain(); }
  tcp::socket* RawSocket() override;
  Task<Status> WaitReadable() override;
  Task<Status> WaitWritable() override;
  // The peeked bytes not yet handed out go first, then what the inner connection holds.
  bool HandOverReading(std::string& held) override;
  bool Drained() const override { return true; }
  // Half-close acts on the socket beneath: peeked bytes are already out of the socket and the
  // rest never passes through here once the relay moves bytes in the kernel.
  std::string CloseWrite() override;
  std::string CloseRead() override;
  void HalfCloseWrite() override {
    if (inner_) inner_->HalfCloseWrite();
  }
  void HalfCloseRead() override {
    if (inner_) inner_->HalfCloseRead();
  }
  void Cancel() override {
    if (inner_) inner_->Cancel();
  }

  const ConnPtr& inner() const { return inner_; }
  size_t pending() const { return replay_.size() - offset_; }
  // Every call goes on to the inner connection as it stands: nothing to replay, and no end of
  // the stream that the peek met and this connection still has to report.
  bool PassesThrough() const { return pending() == 0 && inner_ && !inner_ended_; }

 private:
  std::string replay_;
  size_t offset_ = 0;
  ConnPtr inner_;
  bool inner_ended_;
};

struct PeekTimes {
  std::chrono::milliseconds first_byte{10'000};
  std::chrono::milliseconds rest{1'000};
};

struct PeekResult {
  ConnPtr conn;        // the connection to use from now on
  bool tls = false;    // the peeked bytes are a ClientHello; a server session goes over conn
  std::string peeked;  // empty when nothing was read in time
};

// Reads the first byte (bounded by times.first_byte) and, after a 22, up to 10 more (bounded by
// times.rest), logging with the connection ID. What the socket already held beyond them is read
// with them and handed out by the returned connection after them; `peeked` is those bytes alone. A
// client silent for the first bound gets its own connection back without replay; an error before
// the first byte (end of stream included) is returned. Runs on the connection's strand.
Task<Result<PeekResult>> ClientHello(std::string_view id, std::shared_ptr<TcpConn> conn,
                                     PeekTimes times = {});

}  // namespace tollgate::proxy::peek
