/*
 * Turns a protocol error code into log text. Codes 0 to 35 index a table directly, 43 and -1 have
 * their own branches, and any other code yields a message carrying its number, so every int16 gets
 * some text.
 */
#include "kafka/kerror.h"

#include <array>
#include <string_view>

namespace tollgate::kafka {

namespace {

// The position is the code: entry 29 is the text for kTopicAuthorizationFailed. Adjacent literals
// join, so a lost comma merges two texts, shifts every later code down by one and still compiles,
// leaving the last entry empty.
constexpr std::array<std::string_view, 36> kTexts = {
    "Not an error, why are you printing me?",
    "The requested offset is outside the range of offsets maintained by the server for the "
    "given topic/partition.",
    "Message contents does not match its CRC.",
    "Request was for a topic or partition that does not exist on this broker.",
    "The message has a negative size.",
    "In the middle of a leadership election, there is currently no leader for this partition "
    "and hence it is unavailable for writes.",
    "Tried to send a message to a replica that is not the leader for some partition. Your "
    "metadata is out of date.",
    "Request exceeded the user-specified time limit in the request.",
    "Broker not available. Not a client facing error, we should never receive this!!!",
    "Replica information not available, one or more brokers are down.",
    "Message was too large, server rejected it to avoid allocation error.",
    "StaleControllerEpochCode (internal error code for broker-to-broker communication).",
    "Specified a string larger than the configured maximum for offset metadata.",
    "The server disconnected before a response was received.",
    "The broker is still loading offsets after a leader change for that offset's topic "
    "partition.",
    "Offset's topic has not yet been created.",
    "Request was for a consumer group that is not coordinated by this broker.",
    "The request attempted to perform an operation on an invalid topic.",
    "The request included message batch larger than the configured segment size on the server.",
    "Messages are rejected since there are fewer in-sync replicas than required.",
    "Messages are written to the log, but to fewer in-sync replicas than required.",
    "The number of required acks is invalid (should be either -1, 0, or 1).",
    "The provided generation id is not the current generation.",
    "The provider group protocol type is incompatible with the other members.",
    "The provided group id was empty.",
    "The provided member is not known in the current generation.",
    "The provided session timeout is outside the allowed range.",
    "A rebalance for the group is in progress. Please re-join the group.",
    "The provided commit metadata was too large.",
    "The client is not authorized to access this topic.",
    "The client is not authorized to access this group.",
    "The client is not authorized to send this request type.",
    "The timestamp of the message is out of acceptable range.",
    "The broker does not support the requested SASL mechanism.",
    "Request is not valid given the current SASL state.",
    "The version of API is not supported.",
};

}  // namespace

// Known codes get the "kafka server: " prefix at the end; unknown ones return early without it.
std::string KErrorText(KError code) {
  // The number is printed from this int. Formatting the KError itself would go through its
  // formatter, which calls this function again.
  const int c = static_cast<int>(code);
  std::string_view text;
  // The sign is tested before the cast to size_t, where -1 would become a huge index.
  if (c >= 0 && c < static_cast<int>(kTexts.size())) {
    text = kTexts[static_cast<size_t>(c)];
  } else if (c == 43) {
    text = "The requested operation is not supported by the message format version.";
  } else if (c == -1) {
    text = "Unexpected (unknown?) server error.";
  } else {
    // Code 36, just past the table, ends here as "Unknown error, how did this happen? Error code =
    // 36".
    return fmt::format("Unknown error, how did this happen? Error code = {}", c);
  }
  return fmt::format("kafka server: {}", text);
}

}  // namespace tollgate::kafka
