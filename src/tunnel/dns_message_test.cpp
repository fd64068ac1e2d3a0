/*
 * Holds the hand-written DNS code to the behaviour of ldns. Name texts and packed replies are
 * compared with what ldns prints and writes for the same input, so those expected values are
 * computed, not typed in. Question matching has a table of replies instead, each built as real
 * wire bytes and then bent where a case needs it. Small helpers turn names and packets into text
 * or bytes and free what the library allocated.
 */
#include "tunnel/dns_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tollgate::tunnel {
namespace {

// The reference text for the test below. ldns hands back a malloc'd string, which must go through
// free, or null when it cannot print; null becomes empty text because a std::string cannot be
// built from it.
std::string libraryText(const ldns_rdf* name) {
  char* t = ldns_rdf2str(name);
  std::string s = t != nullptr ? t : "";
  std::free(t);
  return s;
}

// The direct writing of names must print what the library prints, escapes and case included.
TEST(DnameText, PrintsWhatTheLibraryPrints) {
  const std::vector<std::vector<uint8_t>> wires = {
      {0},
      {3, 'w', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0},
      {1, '*', 4, '_', 's', '-', '1', 0},
      {3, 'a', '.', 'b', 0},   // a dot inside a label
      {2, 'a', ' ', 0},        // a blank
      {2, 0xc3, 0xa9, 0},      // bytes past ASCII
      {3, 'a', '\\', ';', 0},  // characters the text form escapes
      {4, '(', ')', '"', '$', 0},
      {2, '@', 0x7f, 0},
  };
  for (const auto& wire : wires) {
    ldns_rdf* name = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(DnameText(name), libraryText(name)) << libraryText(name);
    ldns_rdf_deep_free(name);
  }
  EXPECT_EQ(DnameText(nullptr), "");
}

// Builds a one-question query in class IN with recursion desired. The ID can be chosen because a
// reply with another ID, such as 99 against 7, must still match by its question.
std::vector<uint8_t> wireOf(const char* name, ldns_rr_type type, uint16_t id = 7) {
  ldns_pkt* raw = nullptr;
  ldns_pkt_query_new_frm_str(&raw, name, type, LDNS_RR_CLASS_IN, LDNS_RD);
  ldns_pkt_set_id(raw, id);
  uint8_t* data = nullptr;
  size_t size = 0;
  ldns_pkt2wire(&data, raw, &size);
  std::vector<uint8_t> out(data, data + size);
  std::free(data);
  ldns_pkt_free(raw);
  return out;
}

TEST(SameQuestion, NameInAnyCaseTypeAndClassExactly) {
  const auto query = wireOf("www.Example.", LDNS_RR_TYPE_A);
  auto chaos = wireOf("www.example.", LDNS_RR_TYPE_A);
  // The question ends this message and its last two bytes are the class in network order, so 0,1
  // (IN) becomes 0,3.
  chaos[chaos.size() - 1] = 3;  // class CH
  auto compressed = wireOf("www.example.", LDNS_RR_TYPE_A);
  compressed.resize(12);
  // After the kept 12-byte header, which still announces one question, the name is the pointer
  // 0xc00c: offset 12, its own position. Type A and class IN follow.
  for (uint8_t b : {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01}) compressed.push_back(b);
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool same;
  };
  const Case cases[] = {
      {"the same", wireOf("www.Example.", LDNS_RR_TYPE_A, 99), true},
      {"another case", wireOf("WWW.example.", LDNS_RR_TYPE_A), true},
      {"another name", wireOf("www.example.org.", LDNS_RR_TYPE_A), false},
      {"a shorter name", wireOf("example.", LDNS_RR_TYPE_A), false},
      {"another type", wireOf("www.example.", LDNS_RR_TYPE_AAAA), false},
      {"another class", chaos, false},
      {"a compressed name", compressed, false},
      {"cut short", std::vector<uint8_t>(query.begin(), query.end() - 2), false},
      {"a header alone", std::vector<uint8_t>(query.begin(), query.begin() + 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameQuestion(query, c.reply), c.same) << c.what;
  // Types 65 and 97 differ only as 'A' and 'a' would: a type is no letter.
  EXPECT_FALSE(SameQuestion(wireOf("a.", static_cast<ldns_rr_type>(65)),
                            wireOf("a.", static_cast<ldns_rr_type>(97))));
}

// The reference bytes for packing. A failure is only recorded with EXPECT, since gtest's ASSERT
// macros return without a value and cannot stand in a function that returns one.
std::vector<uint8_t> libraryWire(const ldns_pkt* p) {
  uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&data, p, &size), LDNS_STATUS_OK);
  std::vector<uint8_t> out(data, data + size);
  std::free(data);
  return out;
}

// Replies are written without the library's writer when their shape allows; whatever the shape,
// header bits, EDNS fields and sections, the bytes must be the library's.
TEST(PackDnsMsg, WritesWhatTheLibraryWrites) {
  struct Shape {
    const char* what;
    const char* qname;
    ldns_rr_type qtype;
    int answers;
    // Runs once the question, flags and answers are in place, so it can add to them or bend them;
    // null leaves the packet as built.
    std::function<void(ldns_pkt*)> change;
  };
  auto push = [](ldns_pkt* p, ldns_rr* rr) { ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr); };
  auto owner = [](ldns_pkt* p) { return ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p), 0)); };
  const Shape shapes[] = {
      {"no answer", "svc1.Corp.example.", LDNS_RR_TYPE_A, 0, nullptr},
      {"one answer", "svc1.Corp.example.", LDNS_RR_TYPE_A, 1, nullptr},
      {"three answers", "a.b.", LDNS_RR_TYPE_A, 3, nullptr},
      {"an AAAA question", "a.b.", LDNS_RR_TYPE_AAAA, 1, nullptr},
      {"the root", ".", LDNS_RR_TYPE_A, 1, nullptr},
      {"an owner in another case", "svc.example.", LDNS_RR_TYPE_A, 0,
       [&](ldns_pkt* p) {
         ldns_rdf* other = ldns_dname_new_frm_str("SVC.example.");
         push(p, NewA(other, 60, "192.0.2.1"));
         ldns_rdf_deep_free(other);
       }},
      {"an owner elsewhere", "svc.example.", LDNS_RR_TYPE_A, 1,
       [&](ldns_pkt* p) {
         ldns_rdf* other = ldns_dname_new_frm_str("x.svc.example.");
         push(p, NewA(other, 60, "192.0.2.1"));
         ldns_rdf_deep_free(other);
       }},
      {"a CNAME first", "svc.example.", LDNS_RR_TYPE_A, 1,
       [&](ldns_pkt* p) { push(p, NewCNAME(owner(p), 60, "tier.example.")); }},
      {"an authority record", "svc.example.", LDNS_RR_TYPE_A, 1,
       [&](ldns_pkt* p) {
         ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY, NewA(owner(p), 60, "192.0.2.9"));
       }},
      {"a class other than IN", "svc.example.", LDNS_RR_TYPE_A, 1,
       [](ldns_pkt* p) {
         ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_question(p), 0), LDNS_RR_CLASS_CH);
         ldns_rr_set_class(ldns_rr_list_rr(ldns_pkt_answer(p), 0), LDNS_RR_CLASS_CH);
       }},
      {"a count unlike its section", "svc.example.", LDNS_RR_TYPE_A, 2,
       [](ldns_pkt* p) { ldns_pkt_set_ancount(p, 1); }},
  };
  struct Edns {
    const char* what;
    std::function<void(ldns_pkt*)> set;
  };
  const Edns ednses[] = {
      {"none", nullptr},
      {"a size", [](ldns_pkt* p) { ldns_pkt_set_edns_udp_size(p, 1232); }},
      {"DO",
       [](ldns_pkt* p) {
         ldns_pkt_set_edns_udp_size(p, 4096);
         ldns_pkt_set_edns_do(p, true);
       }},
      {"rcode and version",
       [](ldns_pkt* p) {
         ldns_pkt_set_edns_udp_size(p, 512);
         // These eight bits sit above the header's four-bit rcode: 1 here with 3 in the header
         // means 16 + 3 = 19.
         ldns_pkt_set_edns_extended_rcode(p, 1);
         ldns_pkt_set_edns_version(p, 1);
       }},
      {"z",
       [](ldns_pkt* p) {
         ldns_pkt_set_edns_udp_size(p, 1232);
         ldns_pkt_set_edns_z(p, 0x0101);
       }},
      {"an option",
       [](ldns_pkt* p) {
         ldns_pkt_set_edns_udp_size(p, 1232);
         // Option code 10 and length 8, two bytes each, then the eight data bytes. The packet owns
         // the copy made from them.
         const uint8_t cookie[] = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
         ldns_pkt_set_edns_data(
             p, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_UNKNOWN, sizeof(cookie), cookie));
       }},
  };
  for (const auto& shape : shapes) {
    for (const auto& edns : ednses) {
      // Steps of 37 give seven values, 0 to 222, in which each of the eight bits is both clear and
      // set at least once: 37 sets QR, TC and AD, while 222 sets AA, TC, RD, RA, CD and NOTIFY.
      for (unsigned flags = 0; flags < 256; flags += 37) {
        ldns_pkt* raw = nullptr;
        ASSERT_EQ(ldns_pkt_query_new_frm_str(&raw, shape.qname, shape.qtype, LDNS_RR_CLASS_IN, 0),
                  LDNS_STATUS_OK);
        DnsMsg p(raw);
        ldns_pkt_set_id(p.get(), static_cast<uint16_t>(0xbe00 + flags));
        ldns_pkt_set_qr(p.get(), (flags & 1) != 0);
        ldns_pkt_set_aa(p.get(), (flags & 2) != 0);
        ldns_pkt_set_tc(p.get(), (flags & 4) != 0);
        ldns_pkt_set_rd(p.get(), (flags & 8) != 0);
        ldns_pkt_set_ra(p.get(), (flags & 16) != 0);
        ldns_pkt_set_ad(p.get(), (flags & 32) != 0);
        ldns_pkt_set_cd(p.get(), (flags & 64) != 0);
        ldns_pkt_set_opcode(p.get(), (flags & 128) != 0 ? LDNS_PACKET_NOTIFY : LDNS_PACKET_QUERY);
        ldns_pkt_set_rcode(p.get(), static_cast<uint8_t>(flags % 6));
        for (int i = 0; i < shape.answers; ++i) {
          // TTL and address differ from record to record (900 with .1, 901 with .2), so answers
          // written in the wrong order would show.
          push(p.get(), NewA(owner(p.get()), 900 + i, fmt::format("203.0.113.{}", i + 1)));
        }
        if (shape.change) shape.change(p.get());
        if (edns.set) edns.set(p.get());
        auto wire = PackDnsMsg(*p);
        ASSERT_TRUE(wire);
        EXPECT_EQ(*wire, libraryWire(p.get()))
            << shape.what << ", EDNS " << edns.what << ", flags " << flags;
        auto back = ParseDnsMsg(*wire);
        EXPECT_TRUE(back) << shape.what << ", EDNS " << edns.what;
      }
    }
  }
}

}  // namespace
}  // namespace tollgate::tunnel
