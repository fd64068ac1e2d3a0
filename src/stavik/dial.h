// The link's connection: TCP to Stavik, directly or through an HTTP CONNECT proxy, the clear
// bootstrap frame, then TLS on the same connection. Every operation of one connection runs on
// that connection's strand; a deadline cancels the pending operation and reports "i/o timeout".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/task.h"
#include "model/messages.h"

namespace tollgate::stavik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kTimeoutText = "i/o timeout";

// What runs under the link's TLS: a TCP connection, or a TLS connection to an "https" proxy.
// Bytes already buffered behind a proxy's CONNECT answer are read first.
class LowerStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = tcp::socket;

  explicit LowerStream(tcp::socket s) : s_(std::move(s)) {}
  explicit LowerStream(std::unique_ptr<asio::ssl::stream<tcp::socket>> s) : s_(std::move(s)) {}
  LowerStream(LowerStream&&) = default;
  LowerStream& operator=(LowerStream&&) = default;

  executor_type get_executor() { return lowest_layer().get_executor(); }
  lowest_layer_type& lowest_layer() {
    if (auto* t = std::get_if<tcp::socket>(&s_)) return *t;
    return std::get<1>(s_)->next_layer();
  }
  const lowest_layer_type& lowest_layer() const {
    return const_cast<LowerStream*>(this)->lowest_layer();
  }
  void SetPrefix(std::string bytes) { prefix_ = std::move(bytes); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!prefix_.empty()) {
            size_t n = asio::buffer_copy(bufs, asio::buffer(prefix_));
            prefix_.erase(0, n);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            });
            return;
          }
          std::visit([&](auto& s) { deref(s).async_read_some(bufs, std::move(handler)); }, s_);
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          std::visit([&](auto& s) { deref(s).async_write_some(bufs, std::move(handler)); }, s_);
        },
        token, b);
  }

 private:
  static tcp::socket& deref(tcp::socket& s) { return s; }
  static asio::ssl::stream<tcp::socket>& deref(std::unique_ptr<asio::ssl::stream<tcp::socket>>& s) {
    return *s;
  }

  std::variant<tcp::socket, std::unique_ptr<asio::ssl::stream<tcp::socket>>> s_;
  std::string prefix_;
};

// One link connection, before and after TLS.
class Conn {
 public:
  explicit Conn(LowerStream lower) : plain_(std::move(lower)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::any_io_executor executor() { return socket().get_executor(); }
  tcp::socket& socket();
  bool tls() const { return tls_ != nullptr; }

  // Before TLS.
  base::Task<base::Status> WritePlain(std::string_view data, Duration timeout);
  // Runs the client handshake with the context's certificate and roots, sending server_name
  // and verifying Stavik's certificate for it.
  base::Task<base::Status> Handshake(std::shared_ptr<asio::ssl::context> ctx,
                                     const std::string& server_name, Duration timeout);
  // After TLS. A zero timeout means no deadline.
  base::Task<base::Status> Write(std::string_view data, Duration timeout);
  base::Task<base::Result<size_t>> ReadSome(std::span<uint8_t> buf, Duration timeout);

  // Idempotent.
  void Close();
  bool closed() const { return closed_; }

 private:
  std::optional<LowerStream> plain_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<asio::ssl::stream<LowerStream>> tls_;
  bool closed_ = false;
};

// Opens TCP to host:port within the time-out (the name is resolved as part of it).
base::Task<base::Result<tcp::socket>> DialTCP(std::string host, std::string port, Duration timeout);

// A proxy named by the environment.
struct ProxyURL {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string text;  // for log lines, without user information
};

// Which proxy serves an https request to host:port, from HTTPS_PROXY / https_proxy and
// NO_PROXY / no_proxy; nothing when none does.
base::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view host_port);

// Opens the connection to a proxy: TLS verified against the system roots for an "https"
// proxy, plain TCP within `tcp_timeout` otherwise.
base::Task<base::Result<LowerStream>> DialProxy(const ProxyURL& proxy, Duration tcp_timeout);

// Asks the proxy for a tunnel to target (host:port). On success the stream delivers any bytes
// the proxy sent after its answer before reading further. Errors carry the log texts.
base::Task<base::Status> ProxyConnect(LowerStream& s, const std::string& target, Duration timeout);

// The bootstrap frame: a 4-byte little-endian length, then one complete object stream written
// by a fresh encoder holding the value.
inline constexpr size_t kMaxBootstrapObject = 1048576;
// The value the agent sends: one "BootstrapTollgateInfo" whose fields are all empty.
model::TollgateMessages BootstrapValue();
// The whole frame; an object longer than max_object is refused.
base::Result<std::string> EncodeBootstrapFrame(const model::TollgateMessages& value,
                                               size_t max_object = kMaxBootstrapObject);
// Writes the length and then the body, each under the same deadline; nothing is written when
// the value cannot be framed.
base::Task<base::Status> SendBootstrap(Conn& conn, const model::TollgateMessages& value,
                                       Duration timeout, size_t max_object = kMaxBootstrapObject);

}  // namespace tollgate::stavik
