// Errors are values: operations return Result<T>; the text is what callers log.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tollgate::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Formatted error, like the short lower-case phrases the system uses ("invalid argument").
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // An error whose text includes its cause's and which keeps the cause attached (%w).
  template <class... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    Error e(fmt::format(f, std::forward<Args>(args)...));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one of its causes has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == text) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tollgate::base

template <>
struct fmt::formatter<tollgate::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tollgate::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
