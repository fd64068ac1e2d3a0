// A connection that logs every byte it carries, for looking at what goes to a backend.
#pragma once

#include <string>

#include "proxy/conn.h"

namespace tollgate::proxy::dbgconn {

// Reads and writes log "debug conn read %s: %s" / "debug conn write %s: %s" with the
// connection's ID and the base64 text of exactly the bytes carried; nothing for none. Everything
// else goes to the inner connection. Bytes never bypass it, so it is never relayed in the kernel.
class debugConn : public Conn {
 public:
  debugConn(ConnPtr inner, std::string id) : inner_(std::move(inner)), id_(std::move(id)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<Result<size_t>> Write(std::span<const char> buf) override;
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  const std::string& ID() const { return id_; }

 private:
  ConnPtr inner_;
  std::string id_;
};

// Wraps conn under a new random UUID in canonical text form.
std::shared_ptr<debugConn> NewConn(ConnPtr conn);

}  // namespace tollgate::proxy::dbgconn
