// Errors are values: operations return Result<T>; the text is what callers log.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tollgate::base {

// What a caller may need to tell apart without reading the text. Only kinds some caller acts
// on belong here; everything else is kNone.
enum class ErrorKind : uint8_t {
  kNone,
  kEOF,            // the stream ended cleanly where a new item could start
  kUnexpectedEOF,  // the stream ended inside an item
  kTimeout,        // a time limit passed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // Formatted error, like the short lower-case phrases the system uses ("invalid argument").
  template <class... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static Error Format(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...), kind);
  }

  // An error whose text includes its cause's and which keeps the cause attached (%w). The
  // wrapper has no kind of its own; Is(kind) finds the cause's.
  template <class... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    Error e(fmt::format(f, std::forward<Args>(args)...));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one of its causes has exactly this text.
  bool Is(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == text) return true;
    }
    return false;
  }

  // True when this error or one of its causes is of this kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(f, std::forward<Args>(args)...));
}

template <class... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::Format(kind, f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tollgate::base

template <>
struct fmt::formatter<tollgate::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tollgate::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
