// A response writer that keeps what a handler sets, and a request built from header lines, for
// the sign-on cookie tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "web/server.h"

namespace tollgate::web::testing {

class RecordingWriter : public ResponseWriter {
 public:
  http::fields& Header() override { return header_; }
  void WriteHeader(unsigned status) override { status_ = status; }
  Task<Status> Write(std::span<const char>) override { co_return Status{}; }
  Task<Status> Flush() override { co_return Status{}; }
  Result<Hijacked> Hijack() override { return base::Fail("not hijackable"); }

  // Every Set-Cookie line, in order.
  std::vector<std::string> SetCookies() const {
    std::vector<std::string> out;
    for (auto it = header_.find(http::field::set_cookie);
         it != header_.end() && it->name() == http::field::set_cookie; ++it) {
      out.emplace_back(it->value());
    }
    return out;
  }

 private:
  http::fields header_;
  unsigned status_ = 0;
};

class HeaderRequest : public Request {
 public:
  HeaderRequest(std::initializer_list<std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers) header_.insert(name, value);
  }
  std::string Proto() const override { return "HTTP/1.1"; }
  Task<Result<size_t>> ReadBody(std::span<char>) override { co_return 0; }
};

}  // namespace tollgate::web::testing
