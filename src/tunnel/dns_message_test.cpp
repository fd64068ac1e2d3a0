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

}  // namespace
}  // namespace tollgate::tunnel
