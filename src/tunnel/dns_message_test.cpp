#include "tunnel/dns_message.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tollgate::tunnel {
namespace {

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
  chaos[chaos.size() - 1] = 3;  // class CH
  auto compressed = wireOf("www.example.", LDNS_RR_TYPE_A);
  compressed.resize(12);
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

}  // namespace
}  // namespace tollgate::tunnel
