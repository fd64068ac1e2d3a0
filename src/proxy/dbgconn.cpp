/*
 * Each read or write goes to the wrapped connection first; the count it reports decides what is
 * logged, and its result is returned unchanged.
 */
#include "proxy/dbgconn.h"

#include <openssl/evp.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/log.h"

namespace tollgate::proxy::dbgconn {

namespace log = base::log;

namespace {

std::string Base64(std::span<const char> bytes) {
  // Four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Task<Result<size_t>> debugConn::Read(std::span<char> buf) {
  auto n = co_await inner_->Read(buf);
  if (n && *n > 0) log::Info("debug conn read {}: {}", id_, Base64(buf.first(*n)));
  co_return n;
}

Task<Result<size_t>> debugConn::Write(std::span<const char> buf) {
  auto n = co_await inner_->Write(buf);
  if (n && *n > 0) log::Info("debug conn write {}: {}", id_, Base64(buf.first(*n)));
  co_return n;
}

std::shared_ptr<debugConn> NewConn(ConnPtr conn) {
  // One per thread, since a generator must not be used by several threads at once.
  thread_local boost::uuids::random_generator gen;
  return std::make_shared<debugConn>(std::move(conn), boost::uuids::to_string(gen()));
}

}  // namespace tollgate::proxy::dbgconn
