#include "web/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <functional>

#include "proxy/drained_read.h"

namespace tollgate::web::ws {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 32 * 1024;
// The part of a refused handshake's body passed on; the rest is dropped.
constexpr size_t kAnswerBodyLimit = 1 << 20;

// Payloads shorter than this that do not end their message are gathered into a frame of their
// own, so that a message arriving in small pieces does not cost a frame header per piece.
constexpr size_t kMinDirectFrame = 4096;

bool isControl(Opcode op) { return static_cast<uint8_t>(op) >= 8; }

// A mask's four bytes as one word in memory order, turned so that its first byte is
// key[phase % 4]: XORing a payload word by word with it applies the mask from that phase on.
uint32_t maskWord(const uint8_t key[4], size_t phase) {
  uint32_t w;
  std::memcpy(&w, key, sizeof w);
  const int turn = static_cast<int>(phase & 3) * 8;
  if constexpr (std::endian::native == std::endian::little) return std::rotr(w, turn);
  return std::rotl(w, turn);
}

// Writes `n` bytes of `in` XORed with the mask word to `out` (the same place or one that does not
// overlap it): sixteen bytes at a time in vector registers, four of them per step, as relayed
// messages run to megabytes, while a small message costs no set-up beyond the word.
void xorCopy(char* out, const char* in, size_t n, uint32_t word) {
  using Lanes = uint32_t __attribute__((vector_size(16)));
  const Lanes k128 = {word, word, word, word};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Lanes v[4];
    std::memcpy(v, in + i, sizeof v);
    for (auto& lane : v) lane ^= k128;
    std::memcpy(out + i, v, sizeof v);
  }
  for (; i + 16 <= n; i += 16) {
    Lanes v;
    std::memcpy(&v, in + i, sizeof v);
    v ^= k128;
    std::memcpy(out + i, &v, sizeof v);
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t v;
    std::memcpy(&v, in + i, sizeof v);
    v ^= word;
    std::memcpy(out + i, &v, sizeof v);
  }
  char k[4];
  std::memcpy(k, &word, sizeof k);
  for (size_t j = 0; i < n; ++i, ++j) out[i] = static_cast<char>(in[i] ^ k[j]);
}

// XORs `n` bytes with the mask, the first of them against key[phase % 4].
void applyMask(char* data, size_t n, const uint8_t key[4], size_t phase) {
  xorCopy(data, data, n, maskWord(key, phase));
}

bool knownOpcode(uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a peer may put in a close frame.
bool validReceivedCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Whether a comma-separated header holds `token`, case ignored.
bool hasToken(const http::fields& f, http::field name, std::string_view token) {
  for (auto it = f.find(name); it != f.end() && it->name() == name; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (beast::iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The client's offered subprotocols, trimmed, in order.
std::vector<std::string> offeredProtocols(const http::fields& f) {
  std::vector<std::string> out;
  for (auto it = f.find(http::field::sec_websocket_protocol);
       it != f.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    while (true) {
      const size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The relay waits through the reactor: the readiness of a TLS session's socket that was read
// empty, and a read of a plain socket that knows when it drained it (see drained_read.h). Both
// spare the system call a readiness wait or a plain read costs per wait of a relay that keeps up.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Task<base::Error> refuse(ResponseWriter& w, unsigned status, std::string reason) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  if (status == 426 || reason.find("version") != std::string::npos) {
    w.Header().set(http::field::sec_websocket_version, "13");
  }
  const std::string body = reason + "\n";
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  w.WriteHeader(status);
  (void)co_await w.Write({body.data(), body.size()});
  co_return base::Error("websocket: " + reason);
}

}  // namespace

std::string ClosePayload(int code, std::string_view text) {
  if (code == kCloseNoStatus) return "";
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(text);
  return out;
}

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in.append(kGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

WebSocket::WebSocket(proxy::ConnPtr conn, std::string buffered, Role role, std::string subprotocol)
    : conn_(std::move(conn)),
      role_(role),
      subprotocol_(std::move(subprotocol)),
      in_(std::move(buffered)),
      inEnd_(in_.size()) {
  if (conn_ && conn_->Plain() && !conn_->Tls()) {
    if (proxy::tcp::socket* sock = conn_->RawSocket()) {
      proxy::EnableDrainedReads(*sock);
      readsDrained_ = true;
    }
  }
  closeHandler_ = [this](int code, std::string) -> Task<void> {
    const std::string payload = ClosePayload(code, "");
    (void)co_await WriteControl(Opcode::kClose, payload);
  };
}

Status WebSocket::Close() { return conn_->Close(); }

std::span<char> WebSocket::readRoom() {
  if (pos_ > 0) {
    std::memmove(in_.data(), in_.data() + pos_, inEnd_ - pos_);
    inEnd_ -= pos_;
    pos_ = 0;
  }
  // The buffer only grows: sizing it for every read would clear the bytes each time.
  if (in_.size() < inEnd_ + kReadChunk) in_.resize(inEnd_ + kReadChunk);
  return {in_.data() + inEnd_, kReadChunk};
}

void WebSocket::tookRead(size_t n) {
  inEnd_ += n;
  // The records a TLS peer sent together come in together, so that their frames are taken from
  // the buffer rather than each with a read of its own.
  inEnd_ += readMore({in_.data() + inEnd_, in_.size() - inEnd_});
}

Task<Status> WebSocket::fill(size_t want) {
  while (inEnd_ - pos_ < want) {
    const std::span<char> room = readRoom();
    auto n = co_await readConn(room);
    if (!n) co_return std::unexpected(n.error());
    tookRead(*n);
  }
  co_return Status{};
}

Task<Result<size_t>> WebSocket::readConn(std::span<char> buf, bool take) {
  // A relay that keeps up waits here for every message: its reads are taken in by this one
  // frame, without one of their own around it.
  if (take && (readError_ || pendingReadError_)) co_return 0;
  if (pendingReadError_) {
    base::Error e = std::move(*pendingReadError_);
    pendingReadError_.reset();
    co_return landed(std::unexpected(std::move(e)), take);
  }
  // A read without waiting that has just found nothing is not made again.
  bool tryFirst = !drained_;
  drained_ = false;
  proxy::tcp::socket* idle = idleSocket_;
  idleSocket_ = nullptr;
  bool flushed = false;
  while (conn_->Steppable()) {
    if (tryFirst) {
      proxy::IoStep step = conn_->TryRead(buf);
      if (step.kind == proxy::IoStep::Kind::kMoved && step.n > 0) {
        noteRead(step.n, buf.size());
        co_return landed(step.n, take);
      }
      if (step.kind == proxy::IoStep::Kind::kFailed) {
        co_return landed(std::unexpected(*step.error), take);
      }
      // The end is reported by the Read below, as any read reports it.
      if (step.kind != proxy::IoStep::Kind::kWaitRead) break;
      idle = step.sock;
    }
    tryFirst = true;
    // A TLS session's Read would ask its socket once more before it waits: the session is
    // waited on here instead.
    if (!conn_->Tls()) break;
    bool awaited = false;
    if (!flushed) {
      flushed = true;
      if (auto other = flushBeforeWaiting_.lock(); other && !other->FlushNow()) {
        (void)co_await other->Flush();
        awaited = true;
      }
    }
    // The session holds nothing more (it said so) and waits for its socket: waited on here,
    // without the session's task in between. One closed while the flush waited reads as any
    // closed one.
    if (awaited && !conn_->Steppable()) break;
    if (idle != nullptr) {
      // The session read its socket empty before it said it waits.
      auto waiting = proxy::WaitReadable(*idle, kAsTuple);
      auto [ec] = co_await std::move(waiting);
      if (ec) co_return landed(std::unexpected(proxy::SocketError(ec)), take);
      idle = nullptr;
    } else if (auto ready = co_await conn_->WaitReadable(); !ready) {
      co_return landed(std::unexpected(ready.error()), take);
    }
  }
  if (!flushed) {
    if (auto other = flushBeforeWaiting_.lock(); other && !other->FlushNow()) {
      (void)co_await other->Flush();
    }
  }
  // A read after a deadline cut the connection short fails through its Read, as it should.
  if (readsDrained_ && !cancelled_ && conn_->Steppable()) {
    if (proxy::tcp::socket* sock = conn_->RawSocket()) {
      auto reading = proxy::ReadDrained(*sock, asio::buffer(buf.data(), buf.size()), kAsTuple);
      auto [ec, n] = co_await std::move(reading);
      if (ec) co_return landed(std::unexpected(proxy::SocketError(ec)), take);
      conn_->CountRead(n);
      noteRead(n, buf.size());
      co_return landed(n, take);
    }
  }
  auto n = co_await conn_->Read(buf);
  if (n) noteRead(*n, buf.size());
  co_return landed(n, take);
}

Result<size_t> WebSocket::landed(Result<size_t> n, bool take) {
  if (take) {
    if (!n) {
      pendingReadError_ = n.error();
    } else {
      tookRead(*n);
    }
  }
  return n;
}

void WebSocket::noteRead(size_t got, size_t asked) {
  // A plain socket that gave less than was asked has nothing more until it signals again: asking
  // it once more would only find it empty, a system call per message of a run of small ones. The
  // next read waits through the connection's own Read, which then asks the socket only once it
  // signals. A TLS session's count is one record's, which says nothing of its socket.
  if (got < asked && !conn_->Tls()) drained_ = true;
}

size_t WebSocket::readMore(std::span<char> buf) {
  if (drained_) return 0;
  size_t got = 0;
  while (got < buf.size() && !pendingReadError_ && conn_->Steppable()) {
    proxy::IoStep step = conn_->TryRead(buf.subspan(got));
    if (step.kind == proxy::IoStep::Kind::kFailed) pendingReadError_ = std::move(step.error);
    drained_ = step.kind == proxy::IoStep::Kind::kWaitRead;
    if (drained_) idleSocket_ = step.sock;
    // The end, like a wait, is met again by the next read.
    if (step.kind != proxy::IoStep::Kind::kMoved || step.n == 0) break;
    noteRead(step.n, buf.size() - got);
    got += step.n;
    if (drained_) break;
  }
  return got;
}

Task<base::Error> WebSocket::protocolError(std::string text) {
  base::Error e("websocket: " + text);
  readError_ = e;
  const std::string payload = ClosePayload(kCloseProtocolError, text);
  (void)co_await WriteControl(Opcode::kClose, payload);
  co_return e;
}

WebSocket::Parsed WebSocket::parseFrameHeader(Frame& f, size_t& need, const char*& bad) {
  need = 2;
  if (inEnd_ - pos_ < need) return Parsed::kNeedMore;
  const auto b0 = static_cast<uint8_t>(in_[pos_]);
  const auto b1 = static_cast<uint8_t>(in_[pos_ + 1]);
  f = Frame{};
  f.fin = (b0 & 0x80) != 0;
  f.masked = (b1 & 0x80) != 0;
  const uint8_t op = b0 & 0x0F;
  const uint8_t len7 = b1 & 0x7F;
  if (len7 == 126) need += 2;
  if (len7 == 127) need += 8;
  if (f.masked) need += 4;
  if (inEnd_ - pos_ < need) return Parsed::kNeedMore;
  const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + pos_ + 2);
  if (len7 == 126) {
    f.length = (uint64_t{p[0]} << 8) | p[1];
    p += 2;
  } else if (len7 == 127) {
    for (int i = 0; i < 8; ++i) f.length = (f.length << 8) | p[i];
    p += 8;
  } else {
    f.length = len7;
  }
  if (f.masked) std::memcpy(f.mask, p, 4);
  pos_ += need;

  bad = nullptr;
  if ((b0 & 0x70) != 0) {
    bad = "reserved bits set";
  } else if (!knownOpcode(op)) {
    bad = "unknown opcode";
  } else if (len7 == 127 && (f.length >> 63) != 0) {
    bad = "bad frame length";
  } else if ((len7 == 126 && f.length < 126) || (len7 == 127 && f.length <= 0xFFFF)) {
    bad = "frame length not minimal";
  } else if (role_ == Role::kServer && !f.masked) {
    bad = "unmasked client frame";
  } else if (role_ == Role::kClient && f.masked) {
    bad = "masked server frame";
  } else if (isControl(static_cast<Opcode>(op)) && f.length > 125) {
    bad = "control frame too long";
  } else if (isControl(static_cast<Opcode>(op)) && !f.fin) {
    bad = "fragmented control frame";
  }
  if (bad != nullptr) return Parsed::kBad;
  f.op = static_cast<Opcode>(op);
  return Parsed::kFrame;
}

Task<Result<WebSocket::Frame>> WebSocket::readFrameHeader() {
  Frame f;
  size_t need = 0;
  const char* bad = nullptr;
  for (;;) {
    const Parsed parsed = parseFrameHeader(f, need, bad);
    if (parsed == Parsed::kFrame) co_return f;
    if (parsed == Parsed::kBad) co_return std::unexpected(co_await protocolError(bad));
    if (auto st = co_await fill(need); !st) co_return std::unexpected(st.error());
  }
}

Task<Status> WebSocket::handleControl(const Frame& f) {
  if (auto st = co_await fill(f.length); !st) co_return std::unexpected(st.error());
  std::string payload = in_.substr(pos_, f.length);
  pos_ += f.length;
  if (f.masked) applyMask(payload.data(), payload.size(), f.mask, 0);
  switch (f.op) {
    case Opcode::kPing: {
      // A pong that cannot go out is no reason to stop reading; the next write will tell.
      (void)co_await WriteControl(Opcode::kPong, payload);
      co_return Status{};
    }
    case Opcode::kPong:
      co_return Status{};
    default:
      break;
  }
  CloseFrame c;
  if (payload.size() == 1) co_return std::unexpected(co_await protocolError("bad close frame"));
  if (payload.size() >= 2) {
    c.code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    c.text = payload.substr(2);
    if (!validReceivedCode(c.code)) {
      co_return std::unexpected(co_await protocolError("invalid close code"));
    }
    if (!validUTF8(c.text)) {
      co_return std::unexpected(co_await protocolError("invalid utf8 payload in close frame"));
    }
  }
  received_ = c;
  readError_ = base::Error(fmt::format("websocket: close {} {}", c.code, c.text));
  if (closeHandler_) {
    CloseHandler h = closeHandler_;
    co_await h(c.code, c.text);
  }
  co_return std::unexpected(*readError_);
}

Task<Result<WebSocket::Frame>> WebSocket::nextDataFrame() {
  for (;;) {
    auto f = co_await readFrameHeader();
    if (!f) co_return f;
    if (!isControl(f->op)) co_return f;
    if (auto st = co_await handleControl(*f); !st) co_return std::unexpected(st.error());
  }
}

Task<Result<Opcode>> WebSocket::NextMessage() {
  if (readError_) co_return std::unexpected(*readError_);
  // Skips what the caller left of the previous message.
  if (inMessage_) {
    char sink[4096];
    for (;;) {
      auto n = co_await Read(sink);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  // A data frame whose header has arrived whole starts the message here, without the waits of
  // the general path: a run of small messages costs no task per header.
  Result<Frame> f = Frame{};
  size_t need = 0;
  const char* bad = nullptr;
  const size_t before = pos_;
  if (parseFrameHeader(*f, need, bad) != Parsed::kFrame || isControl(f->op)) {
    pos_ = before;
    f = co_await nextDataFrame();
  }
  if (!f) {
    if (!readError_) readError_ = f.error();
    co_return std::unexpected(f.error());
  }
  if (f->op == Opcode::kContinuation) {
    co_return std::unexpected(co_await protocolError("continuation frame without a message"));
  }
  inMessage_ = true;
  frameFin_ = f->fin;
  remaining_ = f->length;
  std::memcpy(readMask_, f->mask, 4);
  maskPos_ = 0;
  co_return f->op;
}

Task<Result<size_t>> WebSocket::Read(std::span<char> buf) {
  if (readError_) co_return std::unexpected(*readError_);
  if (!inMessage_) co_return 0;
  while (remaining_ == 0) {
    if (frameFin_) {
      inMessage_ = false;
      co_return 0;
    }
    auto f = co_await nextDataFrame();
    if (!f) {
      if (!readError_) readError_ = f.error();
      co_return std::unexpected(f.error());
    }
    if (f->op != Opcode::kContinuation) {
      co_return std::unexpected(co_await protocolError("data frame inside a message"));
    }
    frameFin_ = f->fin;
    remaining_ = f->length;
    std::memcpy(readMask_, f->mask, 4);
    maskPos_ = 0;
  }
  if (buf.empty()) co_return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
  size_t got = 0;
  if (pos_ < inEnd_) {
    got = std::min(want, inEnd_ - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, got);
    pos_ += got;
  } else {
    // Straight into the caller's buffer: a large message costs no copy of ours.
    auto n = co_await readConn(buf.first(want));
    if (!n) {
      const bool eof = n.error().Is(base::ErrorKind::kEOF);
      readError_ = eof ? base::Error("websocket: unexpected EOF", base::ErrorKind::kUnexpectedEOF)
                       : n.error();
      co_return std::unexpected(*readError_);
    }
    got = *n;
  }
  // What else has arrived of this frame comes along: a TLS peer's records, one by one, would
  // each cost the caller a frame and a write of their own.
  if (got < want && pos_ == inEnd_) got += readMore(buf.subspan(got, want - got));
  remaining_ -= got;
  if (role_ == Role::kServer) {
    applyMask(buf.data(), got, readMask_, maskPos_);
    maskPos_ += got;
  }
  if (remaining_ == 0 && frameFin_) inMessage_ = false;
  co_return got;
}

bool WebSocket::HeaderBuffered() const {
  const size_t have = inEnd_ - pos_;
  if (have < 2) return false;
  const auto b1 = static_cast<uint8_t>(in_[pos_ + 1]);
  const uint8_t len7 = b1 & 0x7F;
  const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) != 0 ? 4 : 0);
  return have >= need;
}

size_t WebSocket::RelayWhole(WebSocket& dst) {
  if (readError_ || inMessage_) return 0;
  // The frame a small message mostly comes in: final, nothing reserved, text or binary, a length
  // under 126 and masked as this side's peer must. Every check of the general header parse holds
  // for it, so it is taken from its first two bytes.
  const uint8_t peerMask = role_ == Role::kServer ? 0x80 : 0;
  const size_t maskLen = peerMask != 0 ? 4 : 0;
  size_t relayed = 0;
  while (!dst.writing_ && !dst.closeSent_ && !dst.writeError_ && dst.held_.size() < kFrameSize) {
    const size_t have = inEnd_ - pos_;
    // Less than a header's first two bytes: the next read brings the rest.
    if (have < 2) break;
    const char* p = in_.data() + pos_;
    const auto b0 = static_cast<uint8_t>(p[0]);
    const auto b1 = static_cast<uint8_t>(p[1]);
    if ((b0 == 0x81 || b0 == 0x82) && (b1 & 0x80) == peerMask && (b1 & 0x7F) < 126) {
      const size_t n = b1 & 0x7F;
      if (have < 2 + maskLen + n) break;
      uint32_t unmask = 0;
      if (maskLen != 0) std::memcpy(&unmask, p + 2, sizeof unmask);
      dst.encodeFrame(static_cast<Opcode>(b0 & 0x0F), true, {p + 2 + maskLen, n}, unmask);
      pos_ += 2 + maskLen + n;
      ++relayed;
      continue;
    }
    Frame f;
    size_t need = 0;
    const char* bad = nullptr;
    const size_t before = pos_;
    if (parseFrameHeader(f, need, bad) != Parsed::kFrame || isControl(f.op) ||
        f.op == Opcode::kContinuation || !f.fin || f.length > kFrameSize ||
        inEnd_ - pos_ < f.length) {
      // Whatever it is, the general path reads it again from its header.
      pos_ = before;
      break;
    }
    const char* payload = in_.data() + pos_;
    const auto n = static_cast<size_t>(f.length);
    dst.encodeFrame(f.op, true, {payload, n}, f.masked ? maskWord(f.mask, 0) : 0);
    pos_ += n;
    ++relayed;
  }
  return relayed;
}

// PumpWhole's steady state, run from the callbacks of the source's socket: every step reads
// what has arrived, relays the whole messages in it and, once the source is dry, flushes the
// destination and waits again. Anything else ends it, and the relay's task takes over.
class WebSocket::Pump {
 public:
  Pump(asio::any_io_executor ex, WebSocketPtr src, WebSocketPtr dst)
      : ex_(std::move(ex)), src_(std::move(src)), dst_(std::move(dst)) {}

  // Steps until the pump must wait (none returned) or ends.
  std::optional<Pumped> Run() {
    WebSocket& s = *src_;
    WebSocket& d = *dst_;
    // Nothing closes either connection while the pump steps: asked once a wake.
    if (!s.conn_->Steppable() || !d.conn_->Steppable()) return Pumped::kGeneral;
    for (int reads = 0;; ++reads) {
      if (s.readError_ || s.pendingReadError_ || s.cancelled_ || s.inMessage_ || d.writing_ ||
          d.closeSent_ || d.writeError_) {
        return Pumped::kGeneral;
      }
      if (s.pos_ < s.inEnd_) {
        s.RelayWhole(d);
        if (d.held_.size() >= kFrameSize && !d.FlushNow()) return Pumped::kFlush;
        if (s.HeaderBuffered()) return Pumped::kGeneral;
      }
      if (reads == kReadsPerTurn) {
        wait_ = Wait::kTurn;
        return std::nullopt;
      }
      if (!s.drained_) {
        const std::span<char> room = s.readRoom();
        proxy::IoStep step = s.conn_->TryRead(room);
        if (step.kind == proxy::IoStep::Kind::kMoved && step.n > 0) {
          s.noteRead(step.n, room.size());
          s.tookRead(step.n);
          continue;
        }
        if (step.kind == proxy::IoStep::Kind::kFailed) {
          s.pendingReadError_ = std::move(step.error);
          return Pumped::kGeneral;
        }
        // The end is reported by the general path's read, as any read reports it.
        if (step.kind != proxy::IoStep::Kind::kWaitRead) return Pumped::kGeneral;
        s.drained_ = true;
        s.idleSocket_ = step.sock;
      }
      // The messages relayed so far leave before the wait, as a wait of the general path's
      // reads has them leave.
      if (!d.FlushNow()) return Pumped::kFlush;
      sock_ = s.conn_->Tls() ? s.idleSocket_ : s.readsDrained_ ? s.conn_->RawSocket() : nullptr;
      if (sock_ == nullptr) return Pumped::kGeneral;
      s.drained_ = false;
      s.idleSocket_ = nullptr;
      wait_ = s.conn_->Tls() ? Wait::kReadable : Wait::kRead;
      return std::nullopt;
    }
  }

  // Makes the wait Run asked for; its callback steps on, and calls `done` once the pump ends. The
  // pump's one reference goes from each wait to the next, so that a step counts no references.
  static void Arm(std::shared_ptr<Pump> self, std::move_only_function<void(Pumped)> done) {
    self->done_ = std::move(done);
    arm(std::move(self));
  }

 private:
  // A source that keeps having bytes lets the thread's other handlers in after this many reads.
  static constexpr int kReadsPerTurn = 16;

  enum class Wait { kTurn, kReadable, kRead };

  static void arm(std::shared_ptr<Pump> self) {
    Pump& p = *self;
    switch (p.wait_) {
      case Wait::kTurn:
        asio::post(p.ex_, [self = std::move(self)]() mutable { step(std::move(self)); });
        return;
      case Wait::kReadable: {
        // The TLS session read its socket empty before it said it waits.
        auto ready = [self = std::move(self)](const boost::system::error_code& ec) mutable {
          if (ec) return self->failed(ec);
          step(std::move(self));
        };
        proxy::AsyncWaitReadable(*p.sock_, std::move(ready));
        return;
      }
      case Wait::kRead: {
        const std::span<char> room = p.src_->readRoom();
        auto got = [self = std::move(self)](const boost::system::error_code& ec, size_t n) mutable {
          if (ec) return self->failed(ec);
          WebSocket& s = *self->src_;
          s.conn_->CountRead(n);
          s.noteRead(n, kReadChunk);
          s.tookRead(n);
          step(std::move(self));
        };
        proxy::AsyncReadDrained(*p.sock_, asio::buffer(room.data(), room.size()), std::move(got));
        return;
      }
    }
  }

  static void step(std::shared_ptr<Pump> self) {
    if (auto end = self->Run()) {
      auto done = std::move(self->done_);
      done(*end);
      return;
    }
    arm(std::move(self));
  }

  // Kept for the general path's next read, which reports it.
  void failed(const boost::system::error_code& ec) {
    src_->pendingReadError_ = proxy::SocketError(ec);
    auto done = std::move(done_);
    done(Pumped::kGeneral);
  }

  asio::any_io_executor ex_;
  WebSocketPtr src_, dst_;
  Wait wait_ = Wait::kTurn;
  proxy::tcp::socket* sock_ = nullptr;
  std::move_only_function<void(Pumped)> done_;
};

Task<WebSocket::Pumped> WebSocket::PumpWhole(WebSocketPtr src, WebSocketPtr dst) {
  auto pump =
      std::make_shared<Pump>(co_await asio::this_coro::executor, std::move(src), std::move(dst));
  if (auto end = pump->Run()) co_return *end;
  // The task resumes on its own executor, whichever thread the socket's callback ran on.
  auto start = [pump](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    Pump::Arm(pump, [ex, h = std::move(handler)](Pumped p) mutable {
      asio::dispatch(ex, [h = std::move(h), p]() mutable { std::move(h)(p); });
    });
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(Pumped)>(
      std::move(start), asio::use_awaitable);
  co_return co_await std::move(waiting);
}

void WebSocket::nextMaskKey(uint8_t key[4]) {
  // Keys come from a pool of the thread: each refill asks the generator once (and it checks the
  // process id each time), which a key per frame would otherwise pay for every few messages.
  thread_local uint8_t pool[4096];
  thread_local size_t used = sizeof pool;
  if (used + 4 > sizeof pool) {
    RAND_bytes(pool, sizeof pool);
    used = 0;
  }
  std::memcpy(key, pool + used, 4);
  used += 4;
}

size_t WebSocket::headerSize(size_t n) const {
  return 2 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8) + (role_ == Role::kClient ? 4 : 0);
}

void WebSocket::putHeader(char* out, Opcode op, bool fin, size_t n, const uint8_t key[4]) const {
  *out++ = static_cast<char>((fin ? 0x80 : 0) | static_cast<uint8_t>(op));
  const uint8_t maskBit = role_ == Role::kClient ? 0x80 : 0;
  if (n < 126) {
    *out++ = static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    *out++ = static_cast<char>(maskBit | 126);
    *out++ = static_cast<char>(n >> 8);
    *out++ = static_cast<char>(n & 0xFF);
  } else {
    *out++ = static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) *out++ = static_cast<char>((uint64_t{n} >> (8 * i)) & 0xFF);
  }
  if (maskBit != 0) std::memcpy(out, key, 4);
}

void WebSocket::encodeFrame(Opcode op, bool fin, std::span<const char> payload, uint32_t unmask) {
  const size_t n = payload.size();
  uint8_t key[4] = {};
  if (role_ == Role::kClient) nextMaskKey(key);
  const size_t head = headerSize(n);
  const size_t at = held_.size();
  // The payload lands once: the mask it came under and ours cancel and apply in the same pass.
  const uint32_t word = unmask ^ maskWord(key, 0);
  const size_t total = at + head + n;
  // The size handed to the operation is not used: GCC 12's library hands the capacity it grew to.
  held_.resize_and_overwrite(total, [&](char* p, size_t) {
    putHeader(p + at, op, fin, n, key);
    if (word == 0) {
      std::memcpy(p + at + head, payload.data(), n);
    } else {
      xorCopy(p + at + head, payload.data(), n, word);
    }
    return total;
  });
}

std::span<char> WebSocket::Room() {
  if (room_.size() < kRoomHead + kFrameSize) room_.resize(kRoomHead + kFrameSize);
  return {room_.data() + kRoomHead, kFrameSize};
}

Task<Status> WebSocket::WriteRoom(size_t n, bool last) {
  const std::span<char> payload(room_.data() + kRoomHead, n);
  const size_t head = headerSize(n);
  // A frame that would leave at once on its own leaves from the room, its header put in front of
  // it: the same frame and the same write as through Write, without copying the payload first.
  if (writing_ && !finWritten_ && out_.empty() && held_.empty() && head + n >= kFrameSize &&
      !closeSent_ && !writeError_ && turn_.TrySend(true)) {
    writingOut_ = true;
    uint8_t key[4] = {};
    if (role_ == Role::kClient) nextMaskKey(key);
    char* frame = payload.data() - head;
    putHeader(frame, writeOp_, last, n, key);
    if (role_ == Role::kClient) applyMask(payload.data(), n, key, 0);
    if (last) finWritten_ = true;
    writeOp_ = Opcode::kContinuation;
    const std::span<const char> bytes(frame, head + n);
    Status st = co_await writeOut(bytes);
    if (!st) writeError_ = st.error();
    // The write waited for all the connection held, bytes of an earlier FlushNow too.
    if (st) connBehind_ = false;
    writingOut_ = false;
    (void)turn_.TryReceive();
    co_return st;
  }
  co_return co_await Write(payload, last);
}

Task<Status> WebSocket::sendHeld() {
  if (held_.empty() && !connBehind_) co_return Status{};
  // Frames held meanwhile wait for the next write, behind these.
  sending_.swap(held_);
  held_.clear();
  Status st = co_await writeOut({sending_.data(), sending_.size()});
  sending_.clear();
  if (st) connBehind_ = false;
  co_return st;
}

Task<Status> WebSocket::writeOut(std::span<const char> data) {
  if (conn_->Steppable()) {
    while (!data.empty()) {
      proxy::IoStep w = conn_->TryWrite(data);
      if (w.kind == proxy::IoStep::Kind::kFailed) co_return std::unexpected(std::move(*w.error));
      if (w.kind != proxy::IoStep::Kind::kMoved || w.n == 0) break;
      data = data.subspan(w.n);
    }
    // All taken: only what the connection queued itself may still wait for the socket.
    while (data.empty()) {
      proxy::IoStep f = conn_->TryFlush();
      if (f.kind == proxy::IoStep::Kind::kMoved) co_return Status{};
      if (f.kind == proxy::IoStep::Kind::kFailed) co_return std::unexpected(std::move(*f.error));
      if (f.sock == nullptr) co_return base::Fail("use of closed network connection");
      auto [ec] = co_await f.sock->async_wait(f.kind == proxy::IoStep::Kind::kWaitRead
                                                  ? proxy::tcp::socket::wait_read
                                                  : proxy::tcp::socket::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(proxy::SocketError(ec));
    }
  }
  auto w = co_await conn_->Write(data);
  if (!w) co_return std::unexpected(w.error());
  co_return Status{};
}

Task<Status> WebSocket::WriteControl(Opcode op, std::string_view payload,
                                     std::chrono::steady_clock::duration timeout) {
  base::SendCase<bool> take(turn_, true);
  base::After late(timeout);
  const size_t fired = co_await base::Select(take, late);
  if (fired != 0 || !take.sent) co_return base::Fail("websocket: control frame timed out");
  writingOut_ = true;
  Status st;
  if (closeSent_) {
    st = base::Fail("websocket: close sent");
  } else if (writeError_) {
    st = std::unexpected(*writeError_);
  } else {
    if (op == Opcode::kClose) closeSent_ = true;
    // Behind the data frames held so far, so that a close never overtakes them.
    encodeFrame(op, true, {payload.data(), payload.size()});
    auto [res, expired] = co_await proxy::WithDeadline(conn_, timeout, sendHeld());
    st = res;
    if (expired) {
      cancelled_ = true;
      st = base::Fail("websocket: control frame timed out");
    }
    if (!st) writeError_ = st.error();
  }
  writingOut_ = false;
  (void)turn_.TryReceive();
  co_return st;
}

bool WebSocket::FlushNow() {
  if (held_.empty()) return !connBehind_;
  // Nothing here waits: with no write of another task under way, the turn is not taken for it.
  if (writeError_ || connBehind_ || writingOut_ || !conn_->Steppable()) return false;
  std::span<const char> data(held_);
  bool done = false;
  while (!data.empty()) {
    proxy::IoStep w = conn_->TryWrite(data);
    if (w.kind == proxy::IoStep::Kind::kFailed) writeError_ = std::move(*w.error);
    if (w.kind != proxy::IoStep::Kind::kMoved || w.n == 0) break;
    data = data.subspan(w.n);
  }
  if (data.empty() && !writeError_) {
    proxy::IoStep f = conn_->TryFlush();
    if (f.kind == proxy::IoStep::Kind::kFailed) {
      writeError_ = std::move(*f.error);
    } else {
      done = f.kind == proxy::IoStep::Kind::kMoved;
      // The connection took every byte but holds some for its socket: Flush waits for them.
      connBehind_ = !done;
    }
  }
  // What the socket did not take stays first in line.
  held_.erase(0, held_.size() - data.size());
  return done;
}

Task<Status> WebSocket::Flush() {
  if (held_.empty() && !connBehind_) co_return Status{};
  // The turn is mostly free: taken at once, it costs no select.
  if (!turn_.TrySend(true)) co_await turn_.Send(true);
  writingOut_ = true;
  Status st;
  if (writeError_) {
    st = std::unexpected(*writeError_);
  } else {
    st = co_await sendHeld();
    if (!st) writeError_ = st.error();
  }
  writingOut_ = false;
  (void)turn_.TryReceive();
  co_return st;
}

Task<Status> WebSocket::emitFrame(std::span<const char> payload, bool fin) {
  Status st;
  if (closeSent_) {
    st = base::Fail("websocket: close sent");
  } else if (writeError_) {
    st = std::unexpected(*writeError_);
  } else {
    encodeFrame(writeOp_, fin, payload);
    if (fin) finWritten_ = true;
    if (held_.size() >= kFrameSize) st = co_await Flush();
  }
  writeOp_ = Opcode::kContinuation;
  co_return st;
}

Task<Status> WebSocket::flushFrame(bool fin) {
  Status st = co_await emitFrame({out_.data(), out_.size()}, fin);
  out_.clear();
  co_return st;
}

Task<Status> WebSocket::BeginMessage(Opcode type) {
  if (closeSent_) co_return base::Fail("websocket: close sent");
  if (writeError_) co_return std::unexpected(*writeError_);
  writing_ = true;
  finWritten_ = false;
  writeOp_ = type;
  out_.clear();
  co_return Status{};
}

Task<Status> WebSocket::Write(std::span<const char> data, bool last) {
  if (!writing_ || finWritten_) co_return base::Fail("websocket: no message begun");
  while (!data.empty()) {
    // Frames straight from the caller's bytes, without gathering them first; small pieces of a
    // message that goes on are gathered.
    if (out_.empty() && (last || data.size() >= kMinDirectFrame)) {
      const size_t take = std::min(data.size(), kFrameSize);
      if (auto st = co_await emitFrame(data.first(take), last && take == data.size()); !st) {
        co_return st;
      }
      data = data.subspan(take);
      continue;
    }
    const size_t take = std::min(data.size(), kFrameSize - out_.size());
    out_.append(data.data(), take);
    data = data.subspan(take);
    if (out_.size() == kFrameSize) {
      if (auto st = co_await flushFrame(false); !st) co_return st;
    }
  }
  if (last && !finWritten_) co_return co_await flushFrame(true);
  co_return Status{};
}

Task<Status> WebSocket::EndMessage(bool hold) {
  if (!writing_) co_return base::Fail("websocket: no message begun");
  writing_ = false;
  if (!finWritten_) {
    if (auto st = co_await flushFrame(true); !st) co_return st;
  }
  if (hold) co_return Status{};
  co_return co_await Flush();
}

Task<Status> WebSocket::WriteMessage(Opcode type, std::string_view payload) {
  if (auto st = co_await BeginMessage(type); !st) co_return st;
  if (auto st = co_await Write({payload.data(), payload.size()}, /*last=*/true); !st) co_return st;
  co_return co_await EndMessage();
}

Task<Result<WebSocketPtr>> Accept(ResponseWriter& w, Request& r,
                                  const std::vector<std::string>& subprotocols) {
  const auto& h = r.Header();
  if (!hasToken(h, http::field::connection, "upgrade")) {
    co_return std::unexpected(
        co_await refuse(w, 400, "'upgrade' token not found in 'Connection' header"));
  }
  if (!hasToken(h, http::field::upgrade, "websocket")) {
    co_return std::unexpected(
        co_await refuse(w, 400, "'websocket' token not found in 'Upgrade' header"));
  }
  if (h.method() != http::verb::get) {
    co_return std::unexpected(co_await refuse(w, 405, "request method is not GET"));
  }
  if (!hasToken(h, http::field::sec_websocket_version, "13")) {
    co_return std::unexpected(co_await refuse(
        w, 400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header"));
  }
  const std::string key(h[http::field::sec_websocket_key]);
  {
    unsigned char raw[64];
    const int n = key.size() < 80
                      ? EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()),
                                        static_cast<int>(key.size()))
                      : -1;
    // 16 bytes encode to 24 characters ending "==", which decode to 18 with two pad bytes.
    if (n != 18 || key.size() != 24 || key.substr(22) != "==") {
      co_return std::unexpected(
          co_await refuse(w, 400,
                          "not a websocket handshake: 'Sec-WebSocket-Key' header "
                          "must be Base64 encoded value of 16-byte in length"));
    }
  }
  std::string chosen;
  const auto offered = offeredProtocols(h);
  for (const auto& s : subprotocols) {
    for (const auto& c : offered) {
      if (c == s) {
        chosen = s;
        break;
      }
    }
    if (!chosen.empty()) break;
  }
  auto taken = w.Hijack();
  if (!taken) {
    co_return std::unexpected(co_await refuse(w, 500, "response does not implement http.Hijacker"));
  }
  std::string wire =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n";
  if (!chosen.empty()) wire += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
  wire += "\r\n";
  auto wr = co_await taken->conn->Write({wire.data(), wire.size()});
  if (!wr) {
    (void)taken->conn->Close();
    co_return std::unexpected(wr.error());
  }
  co_return std::make_shared<WebSocket>(taken->conn, std::move(taken->readAhead), Role::kServer,
                                        chosen);
}

bool SwitchedToWebSocket(const http::response_header<>& res, std::string_view key) {
  return res.result_int() == 101 && !key.empty() &&
         hasToken(res, http::field::upgrade, "websocket") &&
         hasToken(res, http::field::connection, "upgrade") &&
         res[http::field::sec_websocket_accept] == AcceptKey(key);
}

Task<Result<WebSocketPtr>> Dial(proxy::ConnPtr conn, std::string& buffered, DialRequest req,
                                std::optional<HandshakeAnswer>& answer) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  const std::string key = base64(raw, sizeof raw);

  std::string wire = "GET " + (req.target.empty() ? std::string("/") : req.target) +
                     " HTTP/1.1\r\nHost: " + req.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  if (req.subprotocols) {
    std::string joined;
    for (const auto& p : *req.subprotocols) {
      if (!joined.empty() || &p != &req.subprotocols->front()) joined += ", ";
      joined += p;
    }
    wire += "Sec-WebSocket-Protocol: " + joined + "\r\n";
  }
  for (const auto& f : req.headers) {
    wire.append(f.name_string().data(), f.name_string().size());
    wire += ": ";
    wire.append(f.value().data(), f.value().size());
    wire += "\r\n";
  }
  wire += "\r\n";
  if (auto wr = co_await conn->Write({wire.data(), wire.size()}); !wr) {
    co_return std::unexpected(wr.error());
  }

  http::response_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(kAnswerBodyLimit);
  boost::system::error_code ec;
  // The header first; what follows a 101 belongs to the websocket.
  while (!parser.is_header_done()) {
    if (!buffered.empty()) {
      const size_t used = parser.put(asio::buffer(buffered.data(), buffered.size()), ec);
      buffered.erase(0, used);
      if (ec && ec != http::error::need_more) co_return base::Fail("malformed HTTP response");
      if (parser.is_header_done()) break;
    }
    const size_t old = buffered.size();
    buffered.resize(old + kReadChunk);
    auto n = co_await conn->Read({buffered.data() + old, kReadChunk});
    buffered.resize(old + (n ? *n : 0));
    if (!n) {
      if (n.error().Is(base::ErrorKind::kEOF)) co_return base::Fail("unexpected EOF");
      co_return std::unexpected(n.error());
    }
  }
  const auto& res = parser.get();
  if (SwitchedToWebSocket(res.base(), key)) {
    std::string rest = std::move(buffered);
    buffered.clear();
    co_return std::make_shared<WebSocket>(
        conn, std::move(rest), Role::kClient,
        std::string(res.base()[http::field::sec_websocket_protocol]));
  }
  // A refusal: its body, as far as it comes and up to the limit, goes with it.
  parser.eager(true);
  while (!parser.is_done()) {
    if (!buffered.empty()) {
      const size_t used = parser.put(asio::buffer(buffered.data(), buffered.size()), ec);
      buffered.erase(0, used);
      if (ec && ec != http::error::need_more) break;
      if (parser.is_done()) break;
    }
    const size_t old = buffered.size();
    buffered.resize(old + kReadChunk);
    auto n = co_await conn->Read({buffered.data() + old, kReadChunk});
    buffered.resize(old + (n ? *n : 0));
    if (!n) {
      parser.put_eof(ec);
      break;
    }
  }
  HandshakeAnswer a;
  a.status = res.result_int();
  a.headers = res.base();
  a.body = res.body();
  answer = std::move(a);
  co_return base::Fail("websocket: bad handshake");
}

}  // namespace tollgate::web::ws
