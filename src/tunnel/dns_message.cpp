/*
 * Turns DNS wire bytes into ldns packets and back, and reads, prints and builds such packets. A
 * parsed or built packet is handed out as a DnsMsg, which takes over the raw ldns pointer, while
 * functions given a const ldns_pkt& only borrow it. Packing a message and printing a name each try
 * a direct route for plain input first and leave the rest to ldns. SameQuestion and
 * HeaderOnlyReply work on raw bytes, so they need no successful parse. No function here keeps
 * state between calls.
 */
#include "tunnel/dns_message.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tollgate::tunnel {

namespace {

// Takes over a string that ldns allocated with malloc: copies it, then frees it. Null, which ldns
// returns on failure, becomes an empty string.
std::string takeText(char* text) {
  if (text == nullptr) return {};
  std::string s(text);
  std::free(text);
  return s;
}

}  // namespace

base::Result<DnsMsg> ParseDnsMsg(std::span<const uint8_t> wire) {
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK || p == nullptr) {
    // No DnsMsg owns the packet yet, so one left behind by a failed parse has to be freed by hand.
    if (p != nullptr) ldns_pkt_free(p);
    return base::Fail(fmt::format("dns: {}", ldns_get_errorstr_by_id(st)));
  }
  return DnsMsg(p);
}

namespace {

// Network byte order, high byte first: 0x1234 goes out as 12 34.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// A section's list may be null, which counts as empty.
size_t listCount(const ldns_rr_list* l) { return l == nullptr ? 0 : ldns_rr_list_rr_count(l); }

// The wire form of the commonest reply, written directly: one question, address answers owned
// by the question's name, nothing in the other sections but a plain EDNS record. The library's
// writer keeps a tree of every name suffix for compression, which costs more than the rest of a
// private name's answer; here the only name to point back to is the question's, at offset 12.
// Anything else (nullopt) is left to the library, and the bytes are the same either way.
std::optional<std::vector<uint8_t>> packPlainReply(const ldns_pkt& msg) {
  const ldns_rr_list* questions = ldns_pkt_question(&msg);
  const ldns_rr_list* answers = ldns_pkt_answer(&msg);
  const size_t an = listCount(answers);
  // ldns stores the header counts apart from the lists, so both are checked: the counts written
  // below must match the records that follow them. The TSIG record sits outside the lists and
  // needs a check of its own.
  if (listCount(questions) != 1 || ldns_pkt_qdcount(&msg) != 1 || ldns_pkt_ancount(&msg) != an ||
      ldns_pkt_nscount(&msg) != 0 || ldns_pkt_arcount(&msg) != 0 ||
      listCount(ldns_pkt_authority(&msg)) != 0 || listCount(ldns_pkt_additional(&msg)) != 0 ||
      ldns_pkt_tsig(&msg) != nullptr) {
    return std::nullopt;
  }
  const bool edns = ldns_pkt_edns(&msg);
  // The EDNS record below is written without options and with DO as its only flag, so a message
  // carrying more would lose it here.
  if (edns && (ldns_pkt_edns_data(&msg) != nullptr || ldns_pkt_edns_z(&msg) != 0 ||
               ldns_pkt_edns_unassigned(&msg) != 0)) {
    return std::nullopt;
  }
  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  const ldns_rdf* qname = ldns_rr_owner(q);
  // The root name is a single zero byte, shorter than the two-byte pointer the answers use, so it
  // is left to the library.
  if (qname == nullptr || ldns_rdf_get_type(qname) != LDNS_RDF_TYPE_DNAME ||
      ldns_rdf_size(qname) < 2) {
    return std::nullopt;
  }
  for (size_t i = 0; i < an; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    const ldns_rdf* owner = ldns_rr_owner(rr);
    const ldns_rdf* a = ldns_rr_rd_count(rr) == 1 ? ldns_rr_rdf(rr, 0) : nullptr;
    // The comparison is exact, letter case included: an owner spelled differently from the
    // question would take on the question's spelling if it were replaced by a pointer.
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || a == nullptr ||
        ldns_rdf_get_type(a) != LDNS_RDF_TYPE_A || ldns_rdf_size(a) != 4 || owner == nullptr ||
        ldns_rdf_size(owner) != ldns_rdf_size(qname) ||
        std::memcmp(ldns_rdf_data(owner), ldns_rdf_data(qname), ldns_rdf_size(qname)) != 0) {
      return std::nullopt;
    }
  }
  std::vector<uint8_t> out;
  // Header 12, question name plus 4 for type and class, 16 per answer (pointer 2, type 2, class 2,
  // TTL 4, length 2, address 4), EDNS 11. For example.com, 13 bytes as a name, with one answer and
  // EDNS: 12 + 13 + 4 + 16 + 11 = 56.
  out.reserve(12 + ldns_rdf_size(qname) + 4 + an * 16 + (edns ? 11 : 0));
  put16(out, ldns_pkt_id(&msg));
  // QR is the top bit, then four bits of opcode, then AA, TC and RD. A standard reply with RD set
  // gives 0x81.
  out.push_back(static_cast<uint8_t>(
      (ldns_pkt_qr(&msg) ? 0x80 : 0) | ((ldns_pkt_get_opcode(&msg) & 0x0f) << 3) |
      (ldns_pkt_aa(&msg) ? 0x04 : 0) | (ldns_pkt_tc(&msg) ? 0x02 : 0) |
      (ldns_pkt_rd(&msg) ? 0x01 : 0)));
  // Only the low four bits of the rcode fit here; the extended part goes into the EDNS record. RA
  // with rcode 3 gives 0x83.
  out.push_back(
      static_cast<uint8_t>((ldns_pkt_ra(&msg) ? 0x80 : 0) | (ldns_pkt_ad(&msg) ? 0x20 : 0) |
                           (ldns_pkt_cd(&msg) ? 0x10 : 0) | (ldns_pkt_get_rcode(&msg) & 0x0f)));
  put16(out, 1);
  put16(out, static_cast<uint16_t>(an));
  put16(out, 0);
  put16(out, edns ? 1 : 0);
  const uint8_t* name = ldns_rdf_data(qname);
  out.insert(out.end(), name, name + ldns_rdf_size(qname));
  put16(out, static_cast<uint16_t>(ldns_rr_get_type(q)));
  put16(out, static_cast<uint16_t>(ldns_rr_get_class(q)));
  for (size_t i = 0; i < an; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    // The two top bits mark a compression pointer; the other fourteen hold the offset, 0x00c.
    put16(out, 0xc00c);
    put16(out, LDNS_RR_TYPE_A);
    put16(out, static_cast<uint16_t>(ldns_rr_get_class(rr)));
    put32(out, ldns_rr_ttl(rr));
    put16(out, 4);
    const uint8_t* a = ldns_rdf_data(ldns_rr_rdf(rr, 0));
    out.insert(out.end(), a, a + 4);
  }
  if (edns) {
    // An OPT record reuses the usual fields: the owner is the root, the class holds the UDP size,
    // and the TTL holds extended rcode, version and flags. The final zero is the length of the
    // absent options.
    out.push_back(0);
    put16(out, LDNS_RR_TYPE_OPT);
    put16(out, ldns_pkt_edns_udp_size(&msg));
    out.push_back(ldns_pkt_edns_extended_rcode(&msg));
    out.push_back(ldns_pkt_edns_version(&msg));
    put16(out, ldns_pkt_edns_do(&msg) ? 0x8000 : 0);
    put16(out, 0);
  }
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> PackDnsMsg(const ldns_pkt& msg) {
  if (auto plain = packPlainReply(msg)) return std::move(*plain);
  uint8_t* out = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&out, &msg, &size);
  if (st != LDNS_STATUS_OK || out == nullptr) {
    // Freeing null does nothing, so this covers both ways to fail.
    std::free(out);
    return base::Fail(fmt::format("dns: {}", ldns_get_errorstr_by_id(st)));
  }
  std::vector<uint8_t> wire(out, out + size);
  std::free(out);
  return wire;
}

DnsMsg CloneDnsMsg(const ldns_pkt& msg) { return DnsMsg(ldns_pkt_clone(&msg)); }

// Moves ownership without copying the packet; PktFree goes along to free it in the end.
DnsMsgPtr ShareDnsMsg(DnsMsg msg) { return DnsMsgPtr(msg.release(), PktFree{}); }

// The record still belongs to `msg` and must not be freed or outlive it. Null when there is no
// question.
const ldns_rr* Question(const ldns_pkt& msg) {
  const ldns_rr_list* q = ldns_pkt_question(&msg);
  if (q == nullptr || ldns_rr_list_rr_count(q) == 0) return nullptr;
  return ldns_rr_list_rr(q, 0);
}

std::string DnameText(const ldns_rdf* name) {
  // Printing through the library goes by way of a formatted buffer, which costs more than the
  // rest of a forwarded query's handling; the plain names of nearly every query are written here
  // directly, and any name with a byte the library would escape is left to the library.
  if (name == nullptr) return {};
  const uint8_t* d = ldns_rdf_data(name);
  const size_t n = ldns_rdf_size(name);
  if (ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME || d == nullptr || n == 0) {
    return takeText(ldns_rdf2str(name));
  }
  // The loop below would give an empty string for the root name.
  if (d[0] == 0) return ".";
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n && d[i] != 0) {
    const size_t len = d[i];
    // A length above 63 is no plain label, and one reaching past the data must not be read. The
    // text gathered so far is dropped.
    if (len > 63 || i + 1 + len > n) return takeText(ldns_rdf2str(name));
    for (size_t j = i + 1; j <= i + len; ++j) {
      const uint8_t c = d[j];
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
      if (!plain) return takeText(ldns_rdf2str(name));
      out.push_back(static_cast<char>(c));
    }
    out.push_back('.');
    i += 1 + len;
  }
  return out;
}

// Empty without a question, while a question for the root gives ".".
std::string QuestionName(const ldns_pkt& msg) {
  const ldns_rr* q = Question(msg);
  if (q == nullptr) return {};
  return DnameText(ldns_rr_owner(q));
}

uint16_t QuestionType(const ldns_pkt& msg) {
  const ldns_rr* q = Question(msg);
  return q == nullptr ? 0 : static_cast<uint16_t>(ldns_rr_get_type(q));
}

std::string RrText(const ldns_rr* rr) { return takeText(ldns_rr2str(rr)); }

// One question prints as "[{example.com. IN A}]", several are parted by spaces, and none gives
// "[]".
std::string QuestionsText(const ldns_pkt& msg) {
  std::string out = "[";
  const ldns_rr_list* q = ldns_pkt_question(&msg);
  for (size_t i = 0; q != nullptr && i < ldns_rr_list_rr_count(q); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(q, i);
    if (i > 0) out += ' ';
    out += fmt::format("{{{} {} {}}}", DnameText(ldns_rr_owner(rr)),
                       takeText(ldns_rr_class2str(ldns_rr_get_class(rr))),
                       takeText(ldns_rr_type2str(ldns_rr_get_type(rr))));
  }
  return out + "]";
}

std::string RcodeName(int rcode) {
  const ldns_lookup_table* t = ldns_lookup_by_id(ldns_rcodes, rcode);
  if (t != nullptr && t->name != nullptr) {
    std::string n = t->name;
    // ldns spells two codes differently from the usual upper-case names.
    if (n == "NOTIMPL") return "NOTIMP";
    return n;
  }
  return fmt::format("{}", rcode);
}

// The header's four bits only, without the extended part that EDNS carries.
int Rcode(const ldns_pkt& msg) { return static_cast<int>(ldns_pkt_get_rcode(&msg)); }
size_t AnswerCount(const ldns_pkt& msg) { return ldns_pkt_ancount(&msg); }
// ldns keeps the EDNS record out of this count, which is why packPlainReply can require 0 and
// still write 1 into the header.
size_t ExtraCount(const ldns_pkt& msg) { return ldns_pkt_arcount(&msg); }

DnsMsg ReplyTo(const ldns_pkt& query, int rcode) {
  DnsMsg r(ldns_pkt_new());
  ldns_pkt_set_id(r.get(), ldns_pkt_id(&query));
  ldns_pkt_set_opcode(r.get(), ldns_pkt_get_opcode(&query));
  ldns_pkt_set_qr(r.get(), true);
  if (ldns_pkt_get_opcode(&query) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r.get(), ldns_pkt_rd(&query));
    ldns_pkt_set_cd(r.get(), ldns_pkt_cd(&query));
  }
  if (const ldns_rr* q = Question(query); q != nullptr) {
    // The reply frees the records pushed into it, so it needs its own copy; sharing the query's
    // would free it twice.
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(q));
  }
  ldns_pkt_set_rcode(r.get(), static_cast<uint8_t>(rcode));
  return r;
}

// Answers from the raw header alone. The four section counts stay zero, so the twelve bytes are a
// complete message without even the question. Input shorter than a header gives an empty vector.
// With rcode 1, a standard query whose third byte is 0x01 gets 0x81 0x01 in bytes 2 and 3.
std::vector<uint8_t> HeaderOnlyReply(std::span<const uint8_t> wire, int rcode) {
  std::vector<uint8_t> out(12, 0);
  if (wire.size() < 12) return {};
  out[0] = wire[0];
  out[1] = wire[1];
  const uint8_t opcode = (wire[2] >> 3) & 0x0f;
  out[2] = static_cast<uint8_t>(0x80 | (opcode << 3));
  if (opcode == 0) out[2] |= wire[2] & 0x01;  // RD
  out[3] = static_cast<uint8_t>(rcode & 0x0f);
  if (opcode == 0) out[3] |= wire[3] & 0x10;  // CD
  return out;
}

// The caller owns the returned record; `owner` is cloned and stays the caller's. Null when
// `address` is neither IPv4 nor IPv6 text.
ldns_rr* NewA(const ldns_rdf* owner, uint32_t ttl, const std::string& address) {
  ldns_rr* rr = ldns_rr_new_frm_type(LDNS_RR_TYPE_A);
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  uint8_t v4[4] = {};
  uint8_t v6[16] = {};
  ldns_rdf* data = nullptr;
  if (inet_pton(AF_INET, address.c_str(), v4) == 1) {
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, v4);
  } else if (inet_pton(AF_INET6, address.c_str(), v6) == 1) {
    // An IPv6 access-tier address in an A record: only its first four bytes fit on the wire.
    data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, v6);
  }
  if (data == nullptr) {
    ldns_rr_free(rr);
    return nullptr;
  }
  // The record was created for its type with an empty slot for the address; this fills it and
  // passes `data` to the record.
  ldns_rr_set_rdf(rr, data, 0);
  return rr;
}

ldns_rr* NewCNAME(const ldns_rdf* owner, uint32_t ttl, const std::string& target) {
  // Parsed before the record is made, so a bad target leaves nothing to free. The record later
  // takes over `name`, and the caller owns the record.
  ldns_rdf* name = ldns_dname_new_frm_str(target.c_str());
  if (name == nullptr) return nullptr;
  ldns_rr* rr = ldns_rr_new_frm_type(LDNS_RR_TYPE_CNAME);
  ldns_rr_set_owner(rr, ldns_rdf_clone(owner));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  ldns_rr_set_rdf(rr, name, 0);
  return rr;
}

namespace {

// The end of the question that starts at `at`, or 0 when it runs past the message or is
// compressed.
size_t questionEnd(std::span<const uint8_t> m, size_t at) {
  // With example.com at 12, the steps go to 20 and 24, where the zero byte stands; adding it and
  // four bytes of type and class gives 29. A label that overshoots the message ends the loop, and
  // 0 can't be mistaken for a real end, which lies past `at`.
  while (at < m.size()) {
    const uint8_t len = m[at];
    if (len == 0) return at + 1 + 4 <= m.size() ? at + 1 + 4 : 0;
    if (len & 0xc0) return 0;
    at += 1 + len;
  }
  return 0;
}

uint8_t lowerByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

// Walks both messages question by question, in the same order. Letter case in names is ignored,
// and whatever follows the questions isn't looked at. Two messages without questions count as the
// same.
bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  if (query.size() < 12 || reply.size() < 12) return false;
  if (query[4] != reply[4] || query[5] != reply[5]) return false;
  const size_t count = static_cast<size_t>(query[4] << 8 | query[5]);
  size_t q = 12, r = 12;
  for (size_t i = 0; i < count; ++i) {
    const size_t q_end = questionEnd(query, q), r_end = questionEnd(reply, r);
    // Equal lengths are required before the bytes are compared, since the loop below indexes the
    // reply by the query's length.
    if (q_end == 0 || r_end == 0 || q_end - q != r_end - r) return false;
    // The name: label lengths (at most 63) are below 'A', so lowering its every byte compares
    // them exactly. Type and class: as they are.
    const size_t name = q_end - q - 4;
    for (size_t k = 0; k < name; ++k) {
      if (lowerByte(query[q + k]) != lowerByte(reply[r + k])) return false;
    }
    if (!std::equal(query.begin() + q + name, query.begin() + q_end, reply.begin() + r + name)) {
      return false;
    }
    q = q_end;
    r = r_end;
  }
  return true;
}

}  // namespace tollgate::tunnel
