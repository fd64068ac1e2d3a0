// A buffered reader over a backend connection, kept for the connection's life, so that bytes the
// backend sent beyond one answer (the start of the next) are read from the buffer by the next
// request instead of being lost.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "proxy/conn.h"

namespace tollgate::web {

class BufReader {
 public:
  static constexpr size_t kSize = 4096;
  // The largest a header block may make the buffer grow.
  static constexpr size_t kMaxGrow = 1 << 20;

  explicit BufReader(proxy::ConnPtr conn, size_t size = kSize);

  // Bytes read and not yet consumed.
  std::string_view Buffered() const { return {buf_.data() + r_, w_ - r_}; }
  void Consume(size_t n);
  // Reads at least one more byte behind the buffered ones. A full buffer grows (up to kMaxGrow)
  // only when nothing of it was consumed: a header block longer than the buffer.
  base::Task<base::Status> Fill();
  const proxy::ConnPtr& Conn() const { return conn_; }

 private:
  proxy::ConnPtr conn_;
  // The socket of a plain connection, read straight (see Fill).
  proxy::tcp::socket* drained_ = nullptr;
  std::vector<char> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

}  // namespace tollgate::web
