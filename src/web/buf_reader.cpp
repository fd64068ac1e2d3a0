#include "web/buf_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "proxy/drained_read.h"

namespace tollgate::web {

namespace {

namespace asio = boost::asio;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

BufReader::BufReader(proxy::ConnPtr conn, size_t size) : conn_(std::move(conn)), buf_(size) {
  if (conn_ && conn_->Plain() && !conn_->Tls()) {
    if (proxy::tcp::socket* sock = conn_->RawSocket()) {
      proxy::EnableDrainedReads(*sock);
      drained_ = sock;
    }
  }
}

void BufReader::Consume(size_t n) {
  r_ += std::min(n, w_ - r_);
  if (r_ == w_) r_ = w_ = 0;
}

base::Task<base::Status> BufReader::Fill() {
  if (w_ == buf_.size()) {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    } else if (buf_.size() < kMaxGrow) {
      buf_.resize(std::min(buf_.size() * 2, kMaxGrow));
    } else {
      co_return base::Fail("backend answer header too large");
    }
  }
  const asio::mutable_buffer room(buf_.data() + w_, buf_.size() - w_);
  if (drained_) {
    // A plain backend's answer is read straight off its socket, which reports what it holds
    // beyond the read: the read after a request waits for the answer without first asking the
    // socket, and takes no task of the connection's own.
    auto reading = proxy::ReadDrained(*drained_, room, kAsTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec) co_return std::unexpected(proxy::SocketError(ec));
    conn_->CountRead(n);
    w_ += n;
    co_return base::Status{};
  }
  auto n = co_await conn_->Read({static_cast<char*>(room.data()), room.size()});
  if (!n) co_return std::unexpected(n.error());
  w_ += *n;
  co_return base::Status{};
}

}  // namespace tollgate::web
