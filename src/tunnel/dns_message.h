// DNS messages of the tunnel DNS server, held as ldns packets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// ldns defines bool, true and false as macros unless the standard header came first; its own
// block, so that sorting includes never puts it after ldns.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include "base/error.h"

namespace tollgate::tunnel {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using DnsMsg = std::unique_ptr<ldns_pkt, PktFree>;
using DnsMsgPtr = std::shared_ptr<const ldns_pkt>;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormErr = 1;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;
inline constexpr int kRcodeNotImp = 4;

base::Result<DnsMsg> ParseDnsMsg(std::span<const uint8_t> wire);
base::Result<std::vector<uint8_t>> PackDnsMsg(const ldns_pkt& msg);
DnsMsg CloneDnsMsg(const ldns_pkt& msg);
DnsMsgPtr ShareDnsMsg(DnsMsg msg);

// The first question, or null.
const ldns_rr* Question(const ldns_pkt& msg);
// A name's text form as the library prints it (escapes included), with its trailing dot.
std::string DnameText(const ldns_rdf* name);
// The question's name as it came, with its trailing dot; empty without a question.
std::string QuestionName(const ldns_pkt& msg);
uint16_t QuestionType(const ldns_pkt& msg);
std::string RrText(const ldns_rr* rr);
// The questions as the log shows them.
std::string QuestionsText(const ldns_pkt& msg);
std::string RcodeName(int rcode);
int Rcode(const ldns_pkt& msg);
size_t AnswerCount(const ldns_pkt& msg);
size_t ExtraCount(const ldns_pkt& msg);

// Whether a reply in wire form carries the questions of a query in wire form: the same count,
// and each question's name (letters in either case), type and class. Compressed names never
// match: no question name can point anywhere but back into its own header.
bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// A reply header for `query`: ID, opcode and question copied, the response flag set, and for
// opcode QUERY the recursion-desired and checking-disabled flags.
DnsMsg ReplyTo(const ldns_pkt& query, int rcode);
// A reply built from the 12-byte header alone, for queries the parser cannot read.
std::vector<uint8_t> HeaderOnlyReply(std::span<const uint8_t> wire, int rcode);

// Records for replies: owner taken from `owner` (a wire-form name), class IN.
ldns_rr* NewA(const ldns_rdf* owner, uint32_t ttl, const std::string& address);
ldns_rr* NewCNAME(const ldns_rdf* owner, uint32_t ttl, const std::string& target);

}  // namespace tollgate::tunnel
