// What a layer-7 protocol parser offers a relay: it cuts each direction of a connection into
// request and response records, and rewrites a request without the resources the rule check
// refused and the server's answer to it with the protocol's refusals. The request record is the
// proxy's, which its rule check judges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/task.h"
#include "kafka/error.h"
#include "kafka/wire.h"
#include "proxy/conn.h"
#include "proxy/rule_check.h"

namespace tollgate::kafka {

using proxy::QueryRequestInfo;
// Refused resource -> reason; only the names count when rewriting.
using RefusedResources = proxy::RuleCheckResult;

// One response from the server.
struct ResponseInfo {
  // The identifier of the request it answers (a Kafka correlation ID); -1 when the frame is too
  // short to carry one.
  int64_t ResponseID = -1;
  // As received; a Kafka frame with its size prefix.
  SharedBuffer Response;
};

struct ProtocolInfo {
  std::string Protocol;
};

// The parser puts one record in each list, in stream order.
using RequestList = std::vector<QueryRequestInfo>;
using ResponseList = std::vector<ResponseInfo>;
using RequestQueue = base::Queue<RequestList>;
using ResponseQueue = base::Queue<ResponseList>;

// Bytes to send in place of what was received, and why they are the received ones when a
// rewrite failed.
struct Rewritten {
  SharedBuffer bytes;
  Status status;
};

// Parsers carry no state: one value serves every connection and task.
class L7ParsersInterface {
 public:
  virtual ~L7ParsersInterface() = default;

  // The message of an unauthorized event about a request of this protocol.
  virtual std::string GetProtocolAuthMessage() const = 0;
  // The protocol recognised from the first bytes of a stream.
  virtual std::optional<ProtocolInfo> GetProtocolInfo(std::span<const uint8_t> first) const = 0;
  // Read the stream record by record until it ends or fails, one list per record; the queue is
  // closed on every way out. No error when the stream ended cleanly between records; a queue
  // closed by its receiver ends the reading too.
  virtual base::Task<base::Status> GetQueryRequestData(proxy::Conn& reader,
                                                       RequestQueue& queue) const = 0;
  virtual base::Task<base::Status> GetResponseData(proxy::Conn& reader,
                                                   ResponseQueue& queue) const = 0;
  // The server's answer to a request rewritten without `refused`, completed with the protocol's
  // refusal of each of them; the server's bytes when nothing is to be added or on failure, but
  // no bytes for an answer that must not go out as it came (one that did not read in full).
  virtual Rewritten InsertUnauthorizedResponse(const ResponseInfo* response,
                                               const QueryRequestInfo* request,
                                               const RefusedResources& refused) const = 0;
  // The request without `refused`, with the same identifier; its own bytes when nothing is
  // refused or on failure.
  virtual Rewritten SpliceUnauthQueries(const QueryRequestInfo* request,
                                        const RefusedResources& refused) const = 0;
};

}  // namespace tollgate::kafka
