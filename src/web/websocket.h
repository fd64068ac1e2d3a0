// A websocket endpoint of our own over a byte stream the front already holds (the client
// connection taken over from the HTTP server, or the backend connection). The relay needs what
// common libraries do not give: a close frame is never answered behind the caller's back (the
// relay passes it on and lets the other side answer), messages stream through without being
// held whole, and control frames go out between the frames of a data message.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/task.h"
#include "proxy/conn.h"
#include "web/server.h"

namespace tollgate::web::ws {

enum class Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// The payload of a close frame: the code in network order and the reason; empty for 1005.
std::string ClosePayload(int code, std::string_view text);

// Which end of the websocket this side is: a server reads masked frames and writes plain ones,
// a client the other way round.
enum class Role { kServer, kClient };

class WebSocket {
 public:
  // `buffered` holds bytes of the stream already read past the handshake.
  WebSocket(proxy::ConnPtr conn, std::string buffered, Role role, std::string subprotocol = "");
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Waits for the next data message and returns its type; its payload comes through Read. The
  // unread rest of a previous message is skipped. Pings are answered and pongs dropped here. A
  // close frame goes to the close handler and ends reading: the error then says so and
  // ReceivedClose holds the code and reason. Malformed input is answered with close 1002 and
  // ends reading with an error.
  Task<Result<Opcode>> NextMessage();
  // The next payload bytes of the current message; 0 at its end. Fills `buf` with what has
  // arrived, up to the end of the message.
  Task<Result<size_t>> Read(std::span<char> buf);
  // Whether the current message has payload left to Read: false once Read handed out its last
  // byte, so that a relay knows those bytes end it without another Read.
  bool InMessage() const { return inMessage_; }

  struct CloseFrame {
    int code = kCloseNoStatus;
    std::string text;
  };
  const std::optional<CloseFrame>& ReceivedClose() const { return received_; }

  // Called with a received close frame before reading ends. The default answers it with the
  // same code, as a plain endpoint should; a relay replaces it to pass the close on instead.
  using CloseHandler = std::function<Task<void>(int code, std::string text)>;
  void SetCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }

  // One data message, written frame by frame: Begin, any number of Write, End. Only one task
  // writes data messages; control frames may be written meanwhile from another task. `hold`
  // keeps the message's last frames back for the next write or Flush. A Write whose bytes are
  // `last` of the message ends it in its own frame; End then only flushes.
  Task<Status> BeginMessage(Opcode type);
  Task<Status> Write(std::span<const char> data, bool last = false);
  Task<Status> EndMessage(bool hold = false);
  // For a relay that reads a message's bytes straight into the frame they leave in: Room is
  // where the next bytes go (kFrameSize of them), and WriteRoom(n, last) writes its first n bytes
  // as Write({Room().data(), n}, last) would. A frame that leaves at once then costs no copy.
  std::span<char> Room();
  Task<Status> WriteRoom(size_t n, bool last);
  // A whole small message (tests, error answers).
  Task<Status> WriteMessage(Opcode type, std::string_view payload);

  // A ping, pong or close frame, which waits at most `timeout` for its turn and for the write.
  // Once a close frame went out nothing more is written: the error "websocket: close sent".
  Task<Status> WriteControl(Opcode op, std::string_view payload,
                            std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));

  // Data frames are held back while more of them follow at once, so that a run of small
  // messages goes out in one write: Flush writes what is held.
  Task<Status> Flush();
  // Flush without a task: writes the held frames when the connection steps and takes them all at
  // once. False when Flush must finish the write (what was not taken stays held) or report its
  // failure.
  bool FlushNow();
  // Has every wait of this side's reader for more bytes first flush `other`, the side its
  // messages go to: held frames go out as soon as nothing more comes in right away.
  void FlushBeforeWaiting(std::weak_ptr<WebSocket> other) {
    flushBeforeWaiting_ = std::move(other);
  }

  // Relays into `dst` the data messages that have arrived whole in one frame each, and stops at
  // anything else (a control frame, a message in several frames or not arrived whole, malformed
  // input, a message being read) or once `dst` holds a frame's worth: NextMessage then takes
  // it. A run of small messages thus costs no task per message. Nothing is relayed while `dst`
  // writes a message or can write no more. The messages relayed.
  size_t RelayWhole(WebSocket& dst);
  // How PumpWhole ended.
  enum class Pumped {
    // Something else than a whole small message arrived, the read ended or failed, or the wait
    // needs a task: the general path (ReadMore, NextMessage) takes over.
    kGeneral,
    // `dst` holds frames that only a task's Flush can write.
    kFlush,
  };
  // Relays whole small messages from `src` into `dst` as RelayWhole does, and reads and waits for
  // more from the sockets' readiness callbacks, flushing `dst` before each wait: a relay that
  // keeps up costs no task resumption per message, only per change of state.
  static Task<Pumped> PumpWhole(std::shared_ptr<WebSocket> src, std::shared_ptr<WebSocket> dst);
  // Whether a whole frame header waits in the read bytes.
  bool HeaderBuffered() const;
  // Reads what has arrived, waiting for it (flushing as a wait of NextMessage does); a failure
  // is kept for the next read, which reports it. The count is of no use to the caller: a read of
  // nothing just leaves the buffer as it was.
  Task<Result<size_t>> ReadMore() { return readConn(readRoom(), /*take=*/true); }
  // The bytes of frames held back for the next write.
  size_t HeldBytes() const { return held_.size(); }

  // Closes the stream beneath without a close frame.
  Status Close();

  const std::string& Subprotocol() const { return subprotocol_; }
  const proxy::ConnPtr& Conn() const { return conn_; }

  // The largest frame payload a data message is cut into.
  static constexpr size_t kFrameSize = 32 * 1024;

 private:
  class Pump;

  struct Frame {
    bool fin = false;
    Opcode op = Opcode::kContinuation;
    bool masked = false;
    uint8_t mask[4] = {};
    uint64_t length = 0;
  };

  enum class Parsed { kNeedMore, kFrame, kBad };
  // Takes a frame header from the read bytes: kNeedMore (with the bytes `need`ed, nothing
  // taken) or kBad (with the reason, the header taken).
  Parsed parseFrameHeader(Frame& f, size_t& need, const char*& bad);
  Task<Result<Frame>> readFrameHeader();
  // Reads and handles control frames until a data frame header arrives.
  Task<Result<Frame>> nextDataFrame();
  Task<Status> handleControl(const Frame& f);
  Task<Status> fill(size_t want);
  // The read bytes moved to the start of the buffer, and room behind them for one read.
  std::span<char> readRoom();
  // Counts a read into readRoom()'s room, and takes what else has arrived behind it.
  void tookRead(size_t n);
  // Reads what is there at once; only when it would wait, flushes the other side first. `take`:
  // `buf` is readRoom()'s, and the read is taken in as tookRead does, a failure kept for the next
  // read; one of those already met reads nothing.
  Task<Result<size_t>> readConn(std::span<char> buf, bool take = false);
  // readConn's outcome, taken in when `take`.
  Result<size_t> landed(Result<size_t> n, bool take);
  Task<base::Error> protocolError(std::string text);
  // The gathered payload as one frame.
  Task<Status> flushFrame(bool fin);
  // One frame of the current message.
  Task<Status> emitFrame(std::span<const char> payload, bool fin);
  // Appends one frame to the held frames; `unmask` is the mask word (see maskWord) the payload
  // still lies under, 0 for a plain one.
  void encodeFrame(Opcode op, bool fin, std::span<const char> payload, uint32_t unmask = 0);
  // A frame header for an n-byte payload (with `key` when this side masks): its size, and the
  // header written at `out`.
  size_t headerSize(size_t n) const;
  void putHeader(char* out, Opcode op, bool fin, size_t n, const uint8_t key[4]) const;
  // Writes the held frames; the caller has the turn.
  Task<Status> sendHeld();
  // Writes all of `data`: on a connection that steps, as far as its socket takes it without a
  // task; the rest through the connection's Write.
  Task<Status> writeOut(std::span<const char> data);
  void nextMaskKey(uint8_t key[4]);
  // Reads on without waiting into buf, as far as the connection has bytes; a failure met is
  // kept for the next read.
  size_t readMore(std::span<char> buf);
  // Marks the connection drained after a read that came back short of what it asked.
  void noteRead(size_t got, size_t asked);

  proxy::ConnPtr conn_;
  Role role_;
  std::string subprotocol_;

  // Reading.
  // Read bytes are in_[pos_, inEnd_); in_ beyond inEnd_ is room for the next read.
  std::string in_;
  size_t inEnd_ = 0;
  size_t pos_ = 0;
  std::optional<base::Error> readError_;
  std::optional<CloseFrame> received_;
  bool inMessage_ = false;
  bool frameFin_ = true;
  uint64_t remaining_ = 0;
  uint8_t readMask_[4] = {};
  size_t maskPos_ = 0;
  // A failure a read without waiting met after bytes it returned; the next read reports it.
  std::optional<base::Error> pendingReadError_;
  // The last read found the connection without more bytes (a read without waiting that found
  // nothing, or a plain socket's short read).
  bool drained_ = false;
  // The socket a TLS session said it waits for when it last ran out of bytes.
  proxy::tcp::socket* idleSocket_ = nullptr;
  // A plain connection whose waits read its socket through the reactor, knowing when it is empty.
  bool readsDrained_ = false;
  // A deadline cancelled the connection: its own Read reports that from then on.
  bool cancelled_ = false;
  CloseHandler closeHandler_;
  std::weak_ptr<WebSocket> flushBeforeWaiting_;

  // Writing: one frame at a time, by turn.
  base::Queue<bool> turn_{1};
  // A task that took the turn writes (it may wait for the socket meanwhile). A write that never
  // waits (FlushNow) goes only when none does, without taking the turn itself.
  bool writingOut_ = false;
  bool closeSent_ = false;
  std::optional<base::Error> writeError_;
  bool writing_ = false;
  // The current message's final frame is written.
  bool finWritten_ = false;
  Opcode writeOp_ = Opcode::kBinary;
  // The current frame's payload, then the encoded frames held back, then those being written.
  std::string out_;
  std::string held_;
  std::string sending_;
  // FlushNow handed the connection bytes it still holds for its socket: Flush waits for them.
  bool connBehind_ = false;
  // Room's bytes, behind room for the largest frame header.
  static constexpr size_t kRoomHead = 14;
  std::string room_;
};

using WebSocketPtr = std::shared_ptr<WebSocket>;

// The server handshake on an upgrade request: checks it, picks the first of `subprotocols` the
// client offered, takes the connection over and answers 101. A refusal is answered on `w` with
// its status and reason as plain text and returned as an error.
Task<Result<WebSocketPtr>> Accept(ResponseWriter& w, Request& r,
                                  const std::vector<std::string>& subprotocols);

// The backend's answer to a refused client handshake.
struct HandshakeAnswer {
  unsigned status = 0;
  http::fields headers;
  std::string body;
};

struct DialRequest {
  std::string host;
  // Path and query as they go on the request line.
  std::string target;
  // Sent as they are; the handshake's own headers are added.
  http::fields headers;
  // None: no Sec-WebSocket-Protocol header at all.
  std::optional<std::vector<std::string>> subprotocols;
};

// The client handshake over `conn`, of which `buffered` holds bytes already read (they are
// consumed). When the backend answered but refused, `answer` holds its answer.
Task<Result<WebSocketPtr>> Dial(proxy::ConnPtr conn, std::string& buffered, DialRequest req,
                                std::optional<HandshakeAnswer>& answer);

// The Sec-WebSocket-Accept value of a key.
std::string AcceptKey(std::string_view key);

// Whether `res`, the answer to a handshake that sent `key`, switched the connection to a
// websocket: 101 with the upgrade's tokens and the accept value of that key. Anything else
// leaves the connection an HTTP connection, or one that nobody may take over.
bool SwitchedToWebSocket(const http::response_header<>& res, std::string_view key);

}  // namespace tollgate::web::ws
