#include "web/buf_reader.h"

#include <cstring>

namespace tollgate::web {

BufReader::BufReader(proxy::ConnPtr conn, size_t size) : conn_(std::move(conn)), buf_(size) {}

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
  auto n = co_await conn_->Read({buf_.data() + w_, buf_.size() - w_});
  if (!n) co_return std::unexpected(n.error());
  w_ += *n;
  co_return base::Status{};
}

}  // namespace tollgate::web
