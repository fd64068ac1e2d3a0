#include "tunnel/dns_message.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tollgate::tunnel {

namespace {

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
    if (p != nullptr) ldns_pkt_free(p);
    return base::Fail(fmt::format("dns: {}", ldns_get_errorstr_by_id(st)));
  }
  return DnsMsg(p);
}

base::Result<std::vector<uint8_t>> PackDnsMsg(const ldns_pkt& msg) {
  uint8_t* out = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&out, &msg, &size);
  if (st != LDNS_STATUS_OK || out == nullptr) {
    std::free(out);
    return base::Fail(fmt::format("dns: {}", ldns_get_errorstr_by_id(st)));
  }
  std::vector<uint8_t> wire(out, out + size);
  std::free(out);
  return wire;
}

DnsMsg CloneDnsMsg(const ldns_pkt& msg) { return DnsMsg(ldns_pkt_clone(&msg)); }

DnsMsgPtr ShareDnsMsg(DnsMsg msg) { return DnsMsgPtr(msg.release(), PktFree{}); }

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
  if (d[0] == 0) return ".";
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n && d[i] != 0) {
    const size_t len = d[i];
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

int Rcode(const ldns_pkt& msg) { return static_cast<int>(ldns_pkt_get_rcode(&msg)); }
size_t AnswerCount(const ldns_pkt& msg) { return ldns_pkt_ancount(&msg); }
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
    ldns_pkt_push_rr(r.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(q));
  }
  ldns_pkt_set_rcode(r.get(), static_cast<uint8_t>(rcode));
  return r;
}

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
  ldns_rr_set_rdf(rr, data, 0);
  return rr;
}

ldns_rr* NewCNAME(const ldns_rdf* owner, uint32_t ttl, const std::string& target) {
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

bool SameQuestion(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  if (query.size() < 12 || reply.size() < 12) return false;
  if (query[4] != reply[4] || query[5] != reply[5]) return false;
  const size_t count = static_cast<size_t>(query[4] << 8 | query[5]);
  size_t q = 12, r = 12;
  for (size_t i = 0; i < count; ++i) {
    const size_t q_end = questionEnd(query, q), r_end = questionEnd(reply, r);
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
