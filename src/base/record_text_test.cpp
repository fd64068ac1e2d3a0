/*
 * Checks the two text renderings of described records against literal expected strings. Two small
 * record types are described with the record macros, and one of them nests the other directly, in
 * a vector and behind a shared pointer. A table pairs a default-built record and a filled one with
 * their plain and quoted texts, and a single loop runs each pair through all three entry points.
 */
#include "base/record_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tollgate::base::record_text_test {

struct Part {
  std::string Name;
  int64_t Version = 0;
};

// The one-byte underlying type shows that an enum is printed as a number: kWide must come out as
// 7.
enum class Kind : uint8_t { kNone = 0, kWide = 7 };

struct Whole {
  std::string ID;
  int32_t Count = 0;
  uint8_t Small = 0;
  bool On = false;
  Kind Sort = Kind::kNone;
  std::vector<std::string> Roles;
  std::vector<Part> Parts;
  std::shared_ptr<Part> Shared;
  std::optional<int> Maybe;
  Part Inner;
};

}  // namespace tollgate::base::record_text_test

// The macro specialises a template of tollgate::base by its qualified name, so it stands at global
// scope, ahead of the code that renders the records.
TOLLGATE_RECORD(tollgate::base::record_text_test::Part, TOLLGATE_FIELD(Name),
                TOLLGATE_FIELD(Version));
TOLLGATE_RECORD(tollgate::base::record_text_test::Whole, TOLLGATE_FIELD(ID), TOLLGATE_FIELD(Count),
                TOLLGATE_FIELD(Small), TOLLGATE_FIELD(On), TOLLGATE_FIELD(Sort),
                TOLLGATE_FIELD(Roles), TOLLGATE_FIELD(Parts), TOLLGATE_FIELD(Shared),
                TOLLGATE_FIELD(Maybe), TOLLGATE_FIELD(Inner));

namespace tollgate::base::record_text_test {
namespace {

// The texts Go's %+v and %#v print for the same values, empty and filled.
TEST(RecordTextTest, PlusVAndSharpV) {
  Whole empty;
  Whole full;
  // The embedded quotes separate the two forms: the plain one copies them, the quoted one escapes
  // them.
  full.ID = "dev \"1\"";
  full.Count = -3;
  full.Small = 200;
  full.On = true;
  full.Sort = Kind::kWide;
  full.Roles = {"eng", "ops"};
  full.Parts = {{"a", 1}, {"b", 2}};
  full.Shared = std::make_shared<Part>(Part{"s", 9});
  full.Maybe = 5;
  full.Inner = {"in", -1};
  struct Case {
    const Whole& record;
    std::string plus;
    std::string sharp;
  } cases[] = {
      {empty,
       "{ID: Count:0 Small:0 On:false Sort:0 Roles:[] Parts:[] Shared:<nil> Maybe:<nil> "
       "Inner:{Name: Version:0}}",
       "W{ID:\"\", Count:0, Small:0, On:false, Sort:0, Roles:nil, Parts:nil, Shared:nil, "
       "Maybe:nil, Inner:{Name:\"\", Version:0}}"},
      {full,
       "{ID:dev \"1\" Count:-3 Small:200 On:true Sort:7 Roles:[eng ops] Parts:[{Name:a Version:1} "
       "{Name:b Version:2}] Shared:&{Name:s Version:9} Maybe:&5 Inner:{Name:in Version:-1}}",
       "W{ID:\"dev \\\"1\\\"\", Count:-3, Small:200, On:true, Sort:7, Roles:{\"eng\", \"ops\"}, "
       "Parts:{{Name:\"a\", Version:1}, {Name:\"b\", Version:2}}, Shared:&{Name:\"s\", "
       "Version:9}, Maybe:&5, Inner:{Name:\"in\", Version:-1}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlusV(c.record), c.plus);
    EXPECT_EQ(SharpV("W", c.record), c.sharp);
    // Starting from a non-empty string shows that AppendPlusV adds to the buffer and does not
    // replace its content.
    std::string appended = "[";
    AppendPlusV(appended, c.record);
    EXPECT_EQ(appended, "[" + c.plus);
  }
}

}  // namespace
}  // namespace tollgate::base::record_text_test
