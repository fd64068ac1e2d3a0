// The Kafka topic-authorisation parser: it cuts a client's stream into size-prefixed request
// frames and a broker's into response frames, names the access kind and topics of every Produce,
// Fetch, OffsetCommit and OffsetFetch request, writes such a request again without the topics
// the rule check refused, and completes the broker's answer to it with error 29 for every
// partition of every removed topic. Its lines go to the main log and never show a frame's body.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kafka/api_versions.h"
#include "kafka/error.h"
#include "kafka/l7parser.h"
#include "kafka/request.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// The largest frame read: the request limit with room for a header around it. A larger size
// ends the stream as a read failure before anything is taken for the frame.
inline constexpr uint32_t kMaxFrameSize = static_cast<uint32_t>(kMaxRequestSize) + 64 * 1024;

// What the parser keeps in a decoded request's record (`Blob`).
struct ReqRespShareInfo {
  std::shared_ptr<const Request> decodedReq;
};

// How a request record and a table of refused topics show in the log: the record's identifier,
// kind and size, never its bytes.
std::string RecordText(const QueryRequestInfo& q);
std::string RefusedText(const RefusedResources& refused);

// The decoded request of a record, or none.
const Request* DecodedRequest(const QueryRequestInfo& q);

// The header of a request frame (size prefix included), read without decoding its body; none
// for a frame too short to hold it.
struct RequestHeader {
  int16_t key = 0;
  int16_t version = 0;
  int32_t correlationID = 0;
};
std::optional<RequestHeader> PeekRequestHeader(std::span<const uint8_t> frame);

// A frame must arrive whole within this from its first byte: a peer that stops part-way, or
// sends a byte a second, holds a frame and its connection no longer. Requests are at most a
// few megabytes as clients send them; a frame of the 100 MiB limit needs about 1.7 MB/s.
inline constexpr std::chrono::seconds kFrameReadDeadline{60};

// The frames one direction of a connection has read and not yet let go of (queued, being
// relayed, or kept until their answer comes): its reader reads no further frame while they
// hold `limit` bytes or more. A broker reads one request at a time, so a frame in hand keeps
// it busy; small frames still stream several at once. The frames' bytes count until their last
// holder lets go, on whatever thread that is.
class ReadAhead {
 public:
  explicit ReadAhead(size_t limit);

  // The frame, shared, counted until it is let go.
  SharedBuffer Hold(Buffer frame);
  // Waits until less than the limit is held. False once closed.
  base::Task<bool> WaitForRoom();
  // Ends the waits, this one and later ones: the relay is over.
  void Close();
  size_t held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How a direction's frames are read.
struct FrameReadOptions {
  std::chrono::steady_clock::duration deadline = kFrameReadDeadline;
  // None: only the record queue's room bounds what is read ahead.
  std::shared_ptr<ReadAhead> readAhead;
};

// Frames at least this large are decoded (and, by the relay, rewritten) on the blocking pool:
// checking the CRCs of megabytes on an io thread would hold up every other connection on it.
inline constexpr size_t kOffloadFrameSize = 256 * 1024;

// Reads one size-prefixed frame at a time from a connection, through a buffer of its own so
// that small frames cost no read each. Each frame is a new buffer of 4 + size bytes, whose room
// grows with the bytes that arrive (from 64 KiB, four times what arrived), so a size with
// nothing behind it takes no more than that; once a frame's first byte is in, the rest must come
// within the deadline, else the connection is cancelled (Conn::Cancel) and the read fails timed
// out.
class FrameReader {
 public:
  explicit FrameReader(proxy::Conn& conn, FrameReadOptions options = {},
                       size_t buffer_size = 64 * 1024);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  struct Outcome {
    SharedBuffer frame;                // the next frame; null at the end or on failure
    std::optional<base::Error> error;  // a failure; none at a clean end
    size_t partial = 0;                // bytes of a frame cut short by the failure
  };
  // A clean end: the stream ended before a frame, or right after a frame's size.
  base::Task<Outcome> Next();

 private:
  using Got = std::pair<size_t, std::optional<base::Error>>;

  // Fills `out` entirely; the bytes got before the stream ended or failed, with the failure.
  base::Task<Got> readFull(std::span<uint8_t> out);
  // Reads the body of a frame whose size bytes `frame` holds, taking room as it arrives.
  base::Task<Got> readBody(Buffer& frame, size_t size);
  base::Task<void> arm();
  void disarm();

  proxy::Conn& conn_;
  FrameReadOptions options_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::optional<boost::asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_;  // the running deadline's, shared with its handler
};

// The Kafka parser.
class KParserInfo final : public L7ParsersInterface {
 public:
  std::string GetProtocolAuthMessage() const override {
    return "TOPIC_AUTHORIZATION_FAILED: Error code 29";
  }
  std::optional<ProtocolInfo> GetProtocolInfo(std::span<const uint8_t>) const override {
    return std::nullopt;
  }
  base::Task<base::Status> GetQueryRequestData(proxy::Conn& reader,
                                               RequestQueue& queue) const override;
  base::Task<base::Status> GetResponseData(proxy::Conn& reader,
                                           ResponseQueue& queue) const override;
  // The two above with the relay's bounds on each frame and on what is read ahead.
  base::Task<base::Status> ReadRequests(proxy::Conn& reader, RequestQueue& queue,
                                        FrameReadOptions options) const;
  base::Task<base::Status> ReadResponses(proxy::Conn& reader, ResponseQueue& queue,
                                         FrameReadOptions options) const;
  Rewritten InsertUnauthorizedResponse(const ResponseInfo* response,
                                       const QueryRequestInfo* request,
                                       const RefusedResources& refused) const override;
  Rewritten SpliceUnauthQueries(const QueryRequestInfo* request,
                                const RefusedResources& refused) const override;

  // The request record of one frame (size prefix included), decoded as the relay reads it
  // (DecodeMode::kRelay).
  static QueryRequestInfo ParseRequest(SharedBuffer frame);
  // The response record of one frame.
  static ResponseInfo ParseResponse(SharedBuffer frame);
};

// The parser for a protocol named in any mix of capitals; none (with a warning) for a protocol
// without one.
std::shared_ptr<const L7ParsersInterface> NewL7Parser(std::string_view protocol);

// A response frame: int32 size, the correlation ID, the body.
Result<Buffer> encodeResponse(ProtocolBody& body, int32_t correlation_id);

}  // namespace tollgate::kafka
