// A buffered reader over a connection, for callers that look at the first bytes before they
// decide, and the connection that reads through such a reader so that those bytes are read again.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "proxy/conn.h"

namespace tollgate::proxy {

class BufferedReader {
 public:
  explicit BufferedReader(ConnPtr conn, size_t size = 4096);

  // The next n bytes (at most the buffer's size) without taking them. When the connection ends
  // or fails first, that error; the bytes that came stay buffered for Read.
  Task<Result<std::string_view>> Peek(size_t n);
  // Reads at least one byte: buffered bytes first (never mixed with a new read), then the
  // connection. An error met while peeking comes after the buffered bytes.
  Task<Result<size_t>> Read(std::span<char> buf);
  size_t Buffered() const { return end_ - start_; }
  bool Pending() const { return Buffered() > 0 || err_.has_value(); }

 private:
  ConnPtr conn_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0, end_ = 0;
  std::optional<base::Error> err_;
};

// Reads go through the reader; everything else goes to the inner connection. Once the reader
// holds nothing, the socket beneath is offered for relays in the kernel, as the connection
// itself would.
class ReaderConn : public Conn {
 public:
  ReaderConn(ConnPtr inner, BufferedReader reader)
      : inner_(std::move(inner)), reader_(std::move(reader)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Task<Result<size_t>> Write(std::span<const char> buf) override { return inner_->Write(buf); }
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool Tls() const override { return inner_->Tls(); }
  bool Plain() const override { return inner_->Plain(); }
  tcp::socket* RawSocket() override { return reader_.Pending() ? nullptr : inner_->RawSocket(); }
  void CountRead(uint64_t n) override { inner_->CountRead(n); }
  void CountWritten(uint64_t n) override { inner_->CountWritten(n); }
  void FlushCounters() override { inner_->FlushCounters(); }
  Task<void> Drain() override { return inner_->Drain(); }
  Task<Status> WaitReadable() override;
  std::string CloseWrite() override { return inner_->CloseWrite(); }
  std::string CloseRead() override { return inner_->CloseRead(); }
  void HalfCloseWrite() override { inner_->HalfCloseWrite(); }
  void HalfCloseRead() override { inner_->HalfCloseRead(); }

  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
  BufferedReader reader_;
};

// `reader` must read from `conn`.
std::shared_ptr<ReaderConn> NewReaderConn(ConnPtr conn, BufferedReader reader);

}  // namespace tollgate::proxy
