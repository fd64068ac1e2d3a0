#include "web/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/log.h"
#include "proxy/drained_read.h"
#include "proxy/server_tls.h"
#include "proxy/tls_stream.h"
#include "web/read_timer.h"
#include "web/request_head.h"
#include "web/wire.h"

namespace tollgate::web {

namespace log = base::log;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kReadChunk = 16 * 1024;
// Response bytes gathered before they go out without a flush.
constexpr size_t kWriteBuffer = 32 * 1024;
// Body left unread by a handler that is still read off to keep the connection; more closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// The response buffers a connection keeps between requests; larger ones are given back.
constexpr size_t kKeptBuffer = 8 * 1024;

// The client connection's read side: what came and was not parsed yet.
struct Input {
  Input(ConnPtr c, ReadTimer& t, std::chrono::nanoseconds body_timeout)
      : conn(std::move(c)), timer(t), bodyTimeout(body_timeout) {}
  ConnPtr conn;
  ReadTimer& timer;
  // The longest wait for a body's next bytes.
  std::chrono::nanoseconds bodyTimeout;
  std::string buf;
  size_t off = 0;
  // The response being gathered, and its bytes as they go out: kept for the connection's next
  // response, so that a small one allocates nothing.
  std::string body;
  std::string wire;
  // Fields a handler handed over whole (ResponseWriter::AppendFields), in their wire form, and
  // where each one's name and value lie in it; kept for the next response as the others are.
  struct RawField {
    http::field name;
    uint32_t nameOff, nameLen, valueOff, valueLen;
  };
  std::string fieldLines;
  std::vector<RawField> rawFields;

  std::string_view Buffered() const { return std::string_view(buf).substr(off); }
  void Consume(size_t n) {
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
  }
  // Reads more bytes of a body behind the pending ones; a wait for them lasts bodyTimeout at
  // most.
  Task<Status> Fill() { return fill(true); }
  // The same for a head, whose deadline runs around all of its reads.
  Task<Status> FillHead() { return fill(false); }

  // The part of Fill that needs no wait. A TLS session that can step is read without waiting
  // and waited on at its socket by the caller: its Read would take a task per layer (the
  // connection record, the session, its receive) for every request of a kept-alive connection.
  // Nothing when the caller has to wait: on `wait` once it is readable and then ask again, or,
  // with `wait` null, through ReadFill, which meets the end, a time-out or an error as the
  // connection's Read always has.
  std::optional<Status> FillNow(proxy::tcp::socket*& wait) {
    wait = nullptr;
    if (!conn->Tls() || !conn->Steppable()) return std::nullopt;
    const size_t old = room();
    proxy::IoStep step = conn->TryRead({buf.data() + old, kReadChunk});
    if (step.kind == proxy::IoStep::Kind::kMoved && step.n > 0) {
      buf.resize(old + step.n);
      return Status{};
    }
    buf.resize(old);
    if (step.kind == proxy::IoStep::Kind::kFailed) return std::unexpected(std::move(*step.error));
    if (step.kind == proxy::IoStep::Kind::kWaitRead) wait = step.sock;
    return std::nullopt;
  }

  // Fill's read through the connection's own Read.
  Task<Status> ReadFill() {
    const size_t old = room();
    auto n = co_await conn->Read({buf.data() + old, kReadChunk});
    buf.resize(old + (n ? *n : 0));
    if (!n) co_return std::unexpected(n.error());
    co_return Status{};
  }

 private:
  Task<Status> fill(bool body) {
    proxy::tcp::socket* wait = nullptr;
    if (auto got = FillNow(wait)) co_return std::move(*got);
    struct Bound {
      ReadTimer* t;
      ~Bound() {
        if (t != nullptr) t->Disarm();
      }
    } bound{body ? &timer : nullptr};
    if (body) timer.Arm(bodyTimeout);
    while (wait != nullptr) {
      auto waiting = proxy::WaitReadable(*wait, kAsTuple);
      auto [ec] = co_await std::move(waiting);
      if (ec) break;
      if (auto got = FillNow(wait)) co_return std::move(*got);
    }
    co_return co_await ReadFill();
  }

  // Makes room for a read behind the pending bytes, without zeroing it first (the read
  // overwrites what it fills); returns where it starts.
  size_t room() {
    if (off > 0 && off == buf.size()) {
      buf.clear();
      off = 0;
    }
    const size_t old = buf.size();
    buf.resize_and_overwrite(old + kReadChunk, [](char*, size_t n) { return n; });
    return old;
  }
};

bool bodyAllowed(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

class H1Request : public Request {
 public:
  // `parser` is null for a request whose head was read without it: one without a body.
  H1Request(Input& in, http::request_parser<http::buffer_body>* parser)
      : in_(in), parser_(parser) {}
  std::string Proto() const override { return Header().version() == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

  Task<Result<size_t>> ReadBody(std::span<char> out) override {
    if (out.empty() || parser_ == nullptr) co_return 0;
    if (continueDue) {
      continueDue = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto w = co_await in_.conn->Write({k100.data(), k100.size()});
      if (!w) co_return std::unexpected(w.error());
    }
    co_return co_await ReadParsedBody(*parser_, in_, out, false);
  }

  void SetParser(http::request_parser<http::buffer_body>* parser) { parser_ = parser; }

  bool continueDue = false;

 private:
  Input& in_;
  http::request_parser<http::buffer_body>* parser_;
};

class H1Writer : public ResponseWriter {
 public:
  H1Writer(Input& in, bool head, unsigned version, bool keep_alive, bool connect = false)
      : in_(in),
        head_(head),
        version_(version),
        keepAlive_(keep_alive),
        connect_(connect),
        out_(in.body),
        lines_(in.fieldLines),
        raw_(in.rawFields) {
    out_.clear();
    release(lines_);
    raw_.clear();
  }

  http::fields& Header() override {
    if (!raw_.empty()) materialize();
    return res_;
  }
  void AppendFields(std::span<const FieldView> fields) override {
    // Kept whole only into an empty header, without a Connection field (the writer judges that
    // one itself) and without a name twice: the header keeps a repeated name's fields together
    // rather than in their order.
    if (!raw_.empty() || res_.begin() != res_.end() || !distinctFields(fields)) {
      ResponseWriter::AppendFields(fields);
      return;
    }
    // Laid out first, then copied in one pass over room of their exact size: a string append
    // per piece would cost several times the copying of these short pieces.
    size_t end = lines_.size();
    const size_t first = raw_.size();
    for (const FieldView& f : fields) {
      const auto at = static_cast<uint32_t>(end);
      const auto name_len = static_cast<uint32_t>(f.nameText.size());
      const auto value_len = static_cast<uint32_t>(trimmed(f.value).size());
      raw_.push_back({f.name, at, name_len, at + name_len + 2, value_len});
      end += name_len + 2 + value_len + 2;
      rawFraming_ |=
          f.name == http::field::content_length || f.name == http::field::transfer_encoding;
    }
    lines_.resize_and_overwrite(end, [&](char* p, size_t) {
      for (size_t i = 0; i < fields.size(); ++i) {
        const Input::RawField& r = raw_[first + i];
        std::memcpy(p + r.nameOff, fields[i].nameText.data(), r.nameLen);
        std::memcpy(p + r.nameOff + r.nameLen, ": ", 2);
        if (r.valueLen) std::memcpy(p + r.valueOff, trimmed(fields[i].value).data(), r.valueLen);
        std::memcpy(p + r.valueOff + r.valueLen, "\r\n", 2);
      }
      return end;
    });
  }
  void WriteHeader(unsigned status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
  }
  Task<Status> Write(std::span<const char> data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (head_ || !bodyAllowed(status_)) co_return Status{};
    out_.append(data.data(), data.size());
    if (out_.size() >= kWriteBuffer) co_return co_await send(false);
    co_return Status{};
  }
  bool Gather(std::span<const char> data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (head_ || !bodyAllowed(status_)) return true;
    if (out_.size() + data.size() >= kWriteBuffer) return false;
    out_.append(data.data(), data.size());
    return true;
  }
  Task<Status> Flush() override {
    if (!wroteHeader_) WriteHeader(200);
    return send(false);
  }
  Result<Hijacked> Hijack() override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    hijacked_ = true;
    out_.clear();
    Hijacked out{in_.conn, std::string(in_.Buffered())};
    in_.Consume(in_.Buffered().size());
    return out;
  }

  // Ends the response: the header (with the length when the whole body is known), the body and
  // the last chunk. What needs no wait goes at once: the outcome then; otherwise nothing, and
  // `rest` is for WriteAll to finish, after which Sent gives the buffer back.
  std::optional<Status> FinishNow(std::string_view& rest) {
    if (!wroteHeader_) WriteHeader(200);
    rest = prepare(true);
    auto done = WriteAllNow(*in_.conn, rest);
    if (done) Sent();
    return done;
  }
  void Sent() { release(in_.wire); }
  bool hijacked() const { return hijacked_; }
  // Whether the connection can carry another request after this response.
  bool keepAlive() const { return keepAlive_ && !closeAfter_; }

 private:
  Task<Status> send(bool final) {
    const std::string_view wire = prepare(final);
    if (wire.empty()) co_return Status{};
    auto w = co_await WriteAll(*in_.conn, wire);
    Sent();
    if (!w) co_return std::unexpected(w.error());
    co_return Status{};
  }

  // The wire bytes of what was gathered since the last send: the header ahead of the first.
  std::string_view prepare(bool final) {
    std::string& wire = in_.wire;
    wire.clear();
    if (!headerSent_) {
      headerSent_ = true;
      // A successful CONNECT turns the connection into a tunnel: its answer has no body framing.
      const bool body = bodyAllowed(status_) && !(connect_ && status_ / 100 == 2);
      constexpr http::field kFraming[] = {http::field::content_length,
                                          http::field::transfer_encoding};
      // The fields the server adds itself go behind the handler's, as setting them in the
      // header would put them; they are rendered straight into the line rather than stored, as
      // every answer has one.
      Added added;
      if (!body) {
        EraseFields(fields_, kFraming);
      } else if (!rawFraming_ && FindField(fields_, http::field::content_length) == fields_.end() &&
                 FindField(fields_, http::field::transfer_encoding) == fields_.end()) {
        if (final) {
          if (!head_ || !out_.empty()) added.length = out_.size();
        } else if (version_ >= 11) {
          added.chunked = true;
          chunked_ = true;
        } else {
          closeAfter_ = true;  // the end of the body is the end of the connection
        }
      }
      if (auto c = FindField(fields_, http::field::connection);
          c != fields_.end() && boost::beast::iequals(c->value(), "close")) {
        closeAfter_ = true;
      }
      if (!keepAlive_ || closeAfter_) {
        if (version_ >= 11) added.connection = "close";
      } else if (version_ == 10) {
        added.connection = "keep-alive";
      }
      // An answer of a known length goes with its body in the same pass.
      appendHeader(wire, added, body, chunked_ ? std::string_view() : std::string_view(out_));
      if (!chunked_) {
        release(out_);
        return wire;
      }
    }
    if (chunked_) {
      if (!out_.empty()) {
        char size[24];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", out_.size());
        wire.append(size, static_cast<size_t>(n));
        wire += out_;
        wire += "\r\n";
      }
      if (final) wire += "0\r\n\r\n";
    } else {
      wire += out_;
    }
    release(out_);
    return wire;
  }

  static void release(std::string& buf) {
    if (buf.capacity() > kKeptBuffer) {
      std::string().swap(buf);
    } else {
      buf.clear();
    }
  }

  // What the server adds to the handler's fields.
  struct Added {
    std::optional<size_t> length;  // Content-Length
    bool chunked = false;          // Transfer-Encoding: chunked
    std::string_view connection;   // Connection, in place of the handler's own
  };

  // The status line and the fields as the library's serializer writes them, and `tail` behind,
  // straight into `wire` in one pass over a buffer of their exact size: this runs for every
  // response, the serializer's buffer sequences cost several times the bytes' copying, and a
  // string append per piece several times that again.
  void appendHeader(std::string& wire, const Added& added, bool framed,
                    std::string_view tail) const {
    const unsigned code = status_;
    // The library's own check of the code, which a three-digit status line relies on.
    if (code > 999) throw std::invalid_argument("invalid status-code");
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(code));
    char digits[24];
    size_t ndigits = 0;
    if (added.length) {
      ndigits = static_cast<size_t>(
          std::to_chars(digits, digits + sizeof digits, *added.length).ptr - digits);
    }
    const auto dropped = [&](const auto& f) {
      return !added.connection.empty() && f.name() == http::field::connection;
    };
    const bool rawWhole = framed || !rawFraming_;
    // An answer without a body goes without the framing it was handed.
    const auto rawKept = [](const Input::RawField& r) {
      return r.name != http::field::content_length && r.name != http::field::transfer_encoding;
    };
    size_t size = 13 + reason.size() + 2 + 2 + tail.size();
    for (const auto& f : fields_) {
      if (!dropped(f)) size += f.name_string().size() + f.value().size() + 4;
    }
    if (rawWhole) {
      size += lines_.size();
    } else {
      for (const Input::RawField& r : raw_) {
        if (rawKept(r)) size += r.valueOff + r.valueLen + 2 - r.nameOff;
      }
    }
    constexpr std::string_view kLength = "Content-Length: ";
    constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
    constexpr std::string_view kConnection = "Connection: ";
    if (added.length) {
      size += kLength.size() + ndigits + 2;
    } else if (added.chunked) {
      size += kChunked.size();
    }
    if (!added.connection.empty()) size += kConnection.size() + added.connection.size() + 2;

    const size_t at = wire.size();
    wire.resize_and_overwrite(at + size, [&](char* base, size_t) {
      char* p = base + at;
      const auto put = [&p](std::string_view piece) {
        // An empty piece (a reason or value left out) may have no storage, which memcpy may
        // not be handed.
        if (piece.empty()) return;
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
      };
      char line[] = "HTTP/0.0 000 ";
      line[5] = static_cast<char>('0' + version_ / 10);
      line[7] = static_cast<char>('0' + version_ % 10);
      line[9] = static_cast<char>('0' + code / 100);
      line[10] = static_cast<char>('0' + (code / 10) % 10);
      line[11] = static_cast<char>('0' + code % 10);
      put({line, sizeof line - 1});
      put(reason);
      put("\r\n");
      for (const auto& f : fields_) {
        if (dropped(f)) continue;
        put(f.name_string());
        put(": ");
        put(f.value());
        put("\r\n");
      }
      if (rawWhole) {
        put(lines_);
      } else {
        for (const Input::RawField& r : raw_) {
          if (rawKept(r))
            put(std::string_view(lines_).substr(r.nameOff,
                                                r.valueOff + r.valueLen + 2 - r.nameOff));
        }
      }
      if (added.length) {
        put(kLength);
        put({digits, ndigits});
        put("\r\n");
      } else if (added.chunked) {
        put(kChunked);
      }
      if (!added.connection.empty()) {
        put(kConnection);
        put(added.connection);
        put("\r\n");
      }
      put("\r\n");
      put(tail);
      return at + size;
    });
  }

  // A value trimmed as the header trims a value it stores.
  static std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  }

  static bool distinctFields(std::span<const FieldView> fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == http::field::connection) return false;
      for (size_t j = 0; j < i; ++j) {
        if (fields[i].name == fields[j].name &&
            (fields[i].name != http::field::unknown ||
             boost::beast::iequals(fields[i].nameText, fields[j].nameText))) {
          return false;
        }
      }
    }
    return true;
  }

  // The fields kept whole go into the header, as AppendFields would have put them there.
  void materialize() {
    for (const Input::RawField& r : raw_) {
      res_.insert(r.name, std::string_view(lines_).substr(r.nameOff, r.nameLen),
                  std::string_view(lines_).substr(r.valueOff, r.valueLen));
    }
    raw_.clear();
    lines_.clear();
    rawFraming_ = false;
  }

  Input& in_;
  const bool head_;
  const unsigned version_;
  const bool keepAlive_;
  const bool connect_;
  http::fields res_;
  http::fields& fields_ = res_;
  unsigned status_ = 200;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  std::string& out_;
  std::string& lines_;
  std::vector<Input::RawField>& raw_;
  // A field kept whole is Content-Length or Transfer-Encoding.
  bool rawFraming_ = false;
};

using HeadParser = http::request_parser<http::buffer_body>;

// A head the plain reader took: the request has no body, and its header is filled.
std::optional<PlainHead> takePlainHead(Input& in, const ServerOptions& options, H1Request& req) {
  std::optional<PlainHead> plain =
      ReadPlainRequestHead(in.Buffered(), options.headerLimit, req.Header());
  if (plain) in.Consume(plain->size);
  return plain;
}

void newHeadParser(std::optional<HeadParser>& parser, const ServerOptions& options) {
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(std::min<size_t>(options.headerLimit, UINT32_MAX)));
  parser->body_limit(boost::none);
  parser->eager(false);
}

enum class HeadRead { kDone, kEnded, kMalformed };

// The head the plain reader left to the general parser, read to its end. Once it has to wait
// for more of it, the rest must come within the head time-out: a head that trickles in ends
// the connection as a quiet one does.
Task<HeadRead> readGeneralHead(Input& in, HeadParser& parser, ReadTimer& timer,
                               const ServerOptions& options) {
  bool armed = false;
  HeadRead out = HeadRead::kDone;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    const auto pending = in.Buffered();
    size_t used = 0;
    if (!pending.empty()) used = parser.put(asio::buffer(pending.data(), pending.size()), ec);
    in.Consume(used);
    if (parser.is_header_done()) break;
    if (ec && ec != http::error::need_more) {
      out = HeadRead::kMalformed;
      break;
    }
    if (!armed) {
      timer.Arm(options.headTimeout);
      armed = true;
    }
    if (auto st = co_await in.FillHead(); !st) {
      out = HeadRead::kEnded;
      break;
    }
  }
  if (armed) timer.Disarm();
  co_return out;
}

// The parsed head goes to the request (the parser goes on with the body only, and its own
// flags); whether the connection is to be kept.
bool adoptParsedHead(HeadParser& parser, H1Request& req) {
  req.SetParser(&parser);
  auto& msg = parser.get();
  if (msg.version() >= 11) {
    if (auto e = msg.find(http::field::expect);
        e != msg.end() && boost::beast::iequals(e->value(), "100-continue")) {
      req.continueDue = true;
    }
  }
  const bool keep_alive = parser.keep_alive();
  req.Header() = std::move(msg.base());
  return keep_alive;
}

Task<Status> answerMalformedHead(const ConnPtr& conn) {
  static constexpr std::string_view kText =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request";
  auto w = co_await conn->Write({kText.data(), kText.size()});
  if (!w) co_return std::unexpected(w.error());
  co_return Status{};
}

// A body the handler left is read off, when it is small, so that the next request parses;
// whether the connection can be kept.
Task<bool> drainUnreadBody(H1Request& req, HeadParser& parser) {
  req.continueDue = false;
  std::vector<char> sink(kReadChunk);
  size_t drained = 0;
  while (!parser.is_done()) {
    auto n = co_await req.ReadBody(sink);
    if (!n || *n == 0 || (drained += *n) > kMaxDrain) co_return parser.is_done();
  }
  co_return true;
}

}  // namespace

Listener::Listener() = default;

void Listener::Put(ConnPtr conn) { conns_.TrySend(std::move(conn)); }

Task<Result<ConnPtr>> Listener::Accept() {
  base::RecvCase<ConnPtr> conn(conns_);
  base::RecvCase<bool> done(done_);
  if (co_await base::Select(conn, done) == 0 && conn.value) co_return std::move(*conn.value);
  co_return base::Fail(std::string(kServerClosed));
}

void Listener::Close() { done_.TrySend(true); }

std::shared_ptr<Listener> NewListener() { return std::make_shared<Listener>(); }

std::string NegotiatedProtocol(const ConnPtr& conn) {
  auto* tls = dynamic_cast<proxy::TlsConn*>(conn.get());
  return tls != nullptr ? proxy::ChosenProtocol(tls->ssl()) : "";
}

Task<bool> ServeHTTP1(ConnPtr conn, Handler& handler, const ServerOptions& options,
                      const std::function<void(ConnState)>& state) {
  auto ex = co_await asio::this_coro::executor;
  ReadTimer timer(ex, conn);
  Input in(conn, timer, options.bodyTimeout);
  std::string remote = conn->RemoteAddr();
  const bool tls = conn->Tls();
  for (;;) {
    // 1. The next request's first bytes, within the idle time. Fill's steps, taken here: a
    // kept-alive connection waits for each request, and Fill would be a task frame per wait.
    if (in.Buffered().empty()) {
      timer.Arm(options.idleTimeout);
      Status st;
      proxy::tcp::socket* wait = nullptr;
      for (;;) {
        if (auto got = in.FillNow(wait)) {
          st = std::move(*got);
          break;
        }
        boost::system::error_code ec;
        if (wait != nullptr) {
          auto waiting = proxy::WaitReadable(*wait, kAsTuple);
          auto [waited] = co_await std::move(waiting);
          ec = waited;
        }
        if (wait == nullptr || ec) {
          st = co_await in.ReadFill();
          break;
        }
      }
      timer.Disarm();
      if (!st) break;
    }
    state(ConnState::kActive);

    // 2. Its head. Most requests have a plainly formed head and no body: read without the
    // parser, which is made only for the others.
    std::optional<HeadParser> parser;
    H1Request req(in, nullptr);
    const std::optional<PlainHead> plain = takePlainHead(in, options, req);
    if (!plain) {
      newHeadParser(parser, options);
      const HeadRead got = co_await readGeneralHead(in, *parser, timer, options);
      if (got == HeadRead::kEnded) break;
      if (got == HeadRead::kMalformed) {
        (void)co_await answerMalformedHead(conn);
        break;
      }
    }
    const bool keep_alive = plain ? plain->keepAlive : adoptParsedHead(*parser, req);

    // 3. The handler.
    const auto& head = req.Header();
    H1Writer w(in, head.method() == http::verb::head, head.version() == 10 ? 10 : 11, keep_alive,
               head.method() == http::verb::connect);
    // Lent to the request rather than copied: handlers only read it.
    req.remoteAddr = std::move(remote);
    req.tls = tls;
    co_await handler.ServeHTTP(w, req);
    remote = std::move(req.remoteAddr);
    if (w.hijacked()) {
      state(ConnState::kHijacked);
      co_return true;
    }

    // 4. The rest of the answer.
    std::string_view rest;
    std::optional<Status> finished = w.FinishNow(rest);
    if (!finished) {
      finished = co_await WriteAll(*conn, rest);
      w.Sent();
    }
    if (!*finished) break;

    // 5. What the handler left of the body.
    bool keep = w.keepAlive();
    if (keep && parser && !parser->is_done()) keep = co_await drainUnreadBody(req, *parser);
    if (!keep) break;
    state(ConnState::kIdle);
  }
  (void)conn->Close();
  state(ConnState::kClosed);
  co_return false;
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Task<base::Error> Server::Serve(std::shared_ptr<Listener> listener) {
  listener_ = listener;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await listener->Accept();
    if (!conn) co_return conn.error();
    auto self = shared_from_this();
    auto serve = [self, c = *conn]() { return self->serveConn(c); };
    base::Spawn(ex, "one-connection server", std::move(serve));
  }
}

void Server::Shutdown() {
  if (listener_) listener_->Close();
}

Task<void> Server::serveConn(ConnPtr conn) {
  auto self = shared_from_this();
  const std::function<void(ConnState)> state = [this, conn](ConnState s) {
    if (options_.connState) options_.connState(conn, s);
  };
  state(ConnState::kNew);
  if (options_.http2 && NegotiatedProtocol(conn) == "h2") {
    co_await ServeHTTP2(conn, *handler_, options_, state);
  } else {
    co_await ServeHTTP1(conn, *handler_, options_, state);
  }
}

}  // namespace tollgate::web
