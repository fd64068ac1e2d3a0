#include "proxy/reader_conn.h"

#include <algorithm>
#include <cstring>

namespace tollgate::proxy {

BufferedReader::BufferedReader(ConnPtr conn, size_t size)
    : conn_(std::move(conn)), buf_(new char[size]), size_(size) {}

Task<Result<std::string_view>> BufferedReader::Peek(size_t n) {
  if (n > size_) co_return base::Fail("bufio: buffer full");
  if (start_ > 0 && size_ - start_ < n) {
    std::memmove(buf_.get(), buf_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (Buffered() < n && !err_) {
    auto r = co_await conn_->Read({buf_.get() + end_, size_ - end_});
    if (!r) {
      err_ = r.error();
      break;
    }
    end_ += *r;
  }
  if (Buffered() < n) co_return std::unexpected(*err_);
  co_return std::string_view(buf_.get() + start_, n);
}

Task<Result<size_t>> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  if (Buffered() == 0) {
    if (err_) {
      auto e = std::move(*err_);
      err_.reset();
      co_return std::unexpected(std::move(e));
    }
    co_return co_await conn_->Read(buf);
  }
  size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.get() + start_, n);
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
  co_return n;
}

Task<Status> ReaderConn::WaitReadable() {
  if (reader_.Pending()) return ReadyNow();
  return inner_->WaitReadable();
}

std::shared_ptr<ReaderConn> NewReaderConn(ConnPtr conn, BufferedReader reader) {
  return std::make_shared<ReaderConn>(std::move(conn), std::move(reader));
}

}  // namespace tollgate::proxy
