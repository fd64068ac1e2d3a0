/*
 * Checks the JSON encoder and decoder by comparing encoded text byte for byte and decoded records
 * field by field. Outer brings together many of the field kinds that Append and Decode branch on,
 * Inner serves as its nested record, and Event covers embedded records. The record descriptions
 * are written at global scope, so the types come first, the namespaces are closed for the
 * descriptions and then opened again for the tests. The tests share these types but no objects, so
 * they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace tollgate::base {
namespace {

// Encoded as its underlying integer, so kTwo is written as 2 and not as a name.
enum class Kind : int { kZero = 0, kTwo = 2 };

struct Inner {
  std::string Name;
  int64_t Count = 0;
};

struct Outer {
  std::string ID;
  bool Enabled = false;
  int32_t Port = 0;
  double Ratio = 0;
  Kind Type = Kind::kZero;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Scores;
  // An absent child differs from a child with empty members: omitempty drops only the absent one.
  std::optional<Inner> Child;
  std::vector<Inner> Items;
  Bytes Blob;
  // Holds JSON text that is written out unchanged. Decoding prints the parsed value back into it,
  // so the spacing of the input is not kept.
  RawJSON Message;
  Time When;
  std::string Secret;
  int64_t Quoted = 0;
};

}  // namespace
}  // namespace tollgate::base

// Count has no tag, so its key is the member's own spelling.
TOLLGATE_RECORD(tollgate::base::Inner, TOLLGATE_FIELD(Name, "name"), TOLLGATE_FIELD(Count));
// port has no omitempty, so a zero port is still written. The "-" tag keeps Secret out of both
// directions, and "string" puts the number of Quoted between quotes.
TOLLGATE_RECORD(tollgate::base::Outer, TOLLGATE_FIELD(ID, "id"),
                TOLLGATE_FIELD(Enabled, "enabled,omitempty"), TOLLGATE_FIELD(Port, "port"),
                TOLLGATE_FIELD(Ratio, "ratio,omitempty"), TOLLGATE_FIELD(Type),
                TOLLGATE_FIELD(Tags, "tags,omitempty"), TOLLGATE_FIELD(Scores, "scores"),
                TOLLGATE_FIELD(Child, "child,omitempty"), TOLLGATE_FIELD(Items),
                TOLLGATE_FIELD(Blob, "blob,omitempty"), TOLLGATE_FIELD(Message, "msg,omitempty"),
                TOLLGATE_FIELD(When, "when"), TOLLGATE_FIELD(Secret, "-"),
                TOLLGATE_FIELD(Quoted, "quoted,string"));

namespace tollgate::base {
namespace {

TEST(JsonTest, MarshalFollowsDeclarationOrderTagsAndOmitempty) {
  Outer o;
  o.ID = "a<b>&c";
  o.Port = 443;
  o.Type = Kind::kTwo;
  // std::map already yields a before z. The sort in Append matters for hash maps and for integer
  // keys, which are ordered as text: 10 comes before 9.
  o.Scores = {{"z", 1}, {"a", 2}};
  o.Items = {{"x", 1}};
  // Base64 takes three bytes at a time: de ad be gives "3q2+", and the single byte ef left over
  // gives "7w==".
  o.Blob = {0xde, 0xad, 0xbe, 0xef};
  o.Message.text = R"({"k":[1,2]})";
  // The instant is 22:13:20 UTC. The offset of 3600 seconds moves the printed clock to
  // 23:13:20+01:00, and 5000 nanoseconds print as .000005 with trailing zeros dropped.
  o.When = Time::FromUnix(1700000000, 5000).In(3600);
  o.Secret = "hidden";
  o.Quoted = 12;
  EXPECT_EQ(json::Marshal(o),
            R"({"id":"a\u003cb\u003e\u0026c","port":443,"Type":2,"scores":{"a":2,"z":1},)"
            R"("Items":[{"name":"x","Count":1}],"blob":"3q2+7w==","msg":{"k":[1,2]},)"
            R"("when":"2023-11-14T23:13:20.000005+01:00","quoted":"12"})");
  // omitempty removes the false, zero, absent and empty fields. Scores and Items lack it, so they
  // appear as null, and When is written even at its zero value because IsEmptyValue never calls a
  // time empty.
  Outer empty;
  EXPECT_EQ(
      json::Marshal(empty),
      R"({"id":"","port":0,"Type":0,"scores":null,"Items":null,"when":"0001-01-01T00:00:00Z","quoted":"0"})");
}

TEST(JsonTest, StringEscapesAndFloatsMatchTheControllersEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"\n\t\"\\", R"("\n\t\"\\")"},
                                         {"\x01", R"("\u0001")"},
                                         {"\xe2\x80\xa8", R"("\u2028")"},
                                         {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                         {"\xff", R"("\ufffd")"},
                                         {"ab<c\x7f d\"e\r", "\"ab\\u003cc\x7f d\\\"e\\r\""},
                                         {"", R"("")"},
                                         {"10.0.0.1:443 svc-a", R"("10.0.0.1:443 svc-a")"},
                                         {"a&b\u2029c\xc3", R"("a\u0026b\u2029c\ufffd")"}}) {
    // Appended after what the text already holds.
    std::string out = "[";
    json::AppendString(out, c.in);
    EXPECT_EQ(out, "[" + c.want);
  }
  struct FloatCase {
    double in;
    std::string want;
  };
  // These pairs fix the points where the notation changes: 1e20 is spelled out but 1e21 has an
  // exponent, and 0.000001 is spelled out but 1e-7 is not. The negative exponent has no leading
  // zero.
  for (const auto& c : std::vector<FloatCase>{{0, "0"},
                                              {1.5, "1.5"},
                                              {1e21, "1e+21"},
                                              {1e20, "100000000000000000000"},
                                              {1e-7, "1e-7"},
                                              {0.000001, "0.000001"},
                                              {-3.25, "-3.25"}}) {
    std::string out;
    json::AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// A long text is escaped in pieces: an escape, a multi-byte sequence or a plain run that falls
// across a piece's end comes out as it would alone, wherever it falls.
TEST(JsonTest, LongStringsEscapeAsTheirPartsDo) {
  // Drops the surrounding quotes so that results can be joined and compared part by part.
  auto escaped = [](std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out.substr(1, out.size() - 2);
  };
  const std::string unit = "ab\"c\xc3\xa9\x01\xe2\x80\xa8\xff<d\\\n";
  const std::string unit_want = R"(ab\"cé\u0001\u2028\ufffd\u003cd\\\n)";
  ASSERT_EQ(escaped(unit), unit_want);
  // The unit is 15 bytes long, so the padding varies the repeat length from 15 to 38 bytes. The
  // escapes and multi-byte sequences therefore meet a fixed piece length at many different
  // offsets.
  for (size_t pad = 0; pad < 24; ++pad) {
    std::string in, want;
    while (in.size() < 3000) {
      in += unit + std::string(pad, 'x');
      want += unit_want + std::string(pad, 'x');
    }
    // A plain run longer than a piece, between escapes.
    in += std::string(1500, 'y') + "\"";
    want += std::string(1500, 'y') + "\\\"";
    std::string out = "[";
    json::AppendString(out, in);
    EXPECT_EQ(out, "[\"" + want + "\"") << pad;
  }
}

TEST(JsonTest, UnmarshalMatchesKeysExactlyThenWithoutCase) {
  Outer o;
  // Set beforehand to show that the "Secret" key in the input is treated like an unknown key and
  // leaves the member alone.
  o.Secret = "kept";
  // ID, PORT, items, NAME and count differ from their fields' keys only in case, so the second,
  // case-blind pass of decodeStruct finds them. "AQI=" is base64 for the bytes 1 and 2.
  auto st = json::Unmarshal(R"({"ID":"x","PORT":80,"unknown":{"deep":[1]},"items":[{"NAME":"n"}],
      "child":{"name":"c","count":3},"blob":"AQI=","msg":{"a": 1},"when":"2024-01-02T03:04:05.5-02:00",
      "quoted":"77","Secret":"ignored","scores":{"k":5}})",
                            o);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(o.ID, "x");
  EXPECT_EQ(o.Port, 80);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].Name, "n");
  ASSERT_TRUE(o.Child);
  EXPECT_EQ(o.Child->Count, 3);
  EXPECT_EQ(o.Blob, (Bytes{1, 2}));
  // The space after the colon is gone because the text comes from printing the parsed value.
  EXPECT_EQ(o.Message.text, R"({"a":1})");
  EXPECT_EQ(o.When.RFC3339Nano(), "2024-01-02T03:04:05.5-02:00");
  EXPECT_EQ(o.Quoted, 77);
  EXPECT_EQ(o.Secret, "kept");
  EXPECT_EQ(o.Scores.at("k"), 5);
}

TEST(JsonTest, ExactKeyWinsOverCaseInsensitiveOne) {
  struct Both {
    std::string A;
    std::string a;
  };
  (void)sizeof(Both);
  Inner in;
  // Both keys reach the same member, NAME through the case-blind pass and name through the exact
  // one. The parsed object iterates its keys in sorted order, upper case before lower, so name is
  // stored last and its value stays.
  ASSERT_TRUE(json::Unmarshal(R"({"NAME":"upper","name":"exact"})", in));
  EXPECT_EQ(in.Name, "exact");
}

TEST(JsonTest, ErrorsReadLikeTheControllersDecoder) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The struct named in a message is the outermost record, because struct_name_ is set only while
  // the path is empty. The keys below it are joined with dots, as in Outer.Items.Count. An error
  // at the top level has no path and says "Go value" instead. 99999999999 is an integer but
  // exceeds the int32 limit of 2147483647, so it fails the range check.
  for (const auto& c : std::vector<Case>{
           {R"({"port":"80"})",
            "json: cannot unmarshal string into Go struct field Outer.port of type int32"},
           {R"({"port":1.5})",
            "json: cannot unmarshal number 1.5 into Go struct field Outer.port of type int32"},
           {R"({"port":99999999999})",
            "json: cannot unmarshal number 99999999999 into Go struct field Outer.port of type "
            "int32"},
           {R"({"Items":[{"Count":"x"}]})",
            "json: cannot unmarshal string into Go struct field Outer.Items.Count of type int"},
           {R"([1])", "json: cannot unmarshal array into Go value of type Outer"},
           {R"({"id":)", "unexpected end of JSON input"},
           {"", "unexpected end of JSON input"},
           {R"({"id":x})", "invalid character 'x' looking for beginning of value"},
       }) {
    Outer o;
    auto st = json::Unmarshal(c.text, o);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
  }
  // A type error does not stop the rest from being decoded.
  Outer o;
  // fail() keeps the first error and decoding goes on, so a caller that gets a failure may hold a
  // partly filled record.
  EXPECT_FALSE(json::Unmarshal(R"({"port":"x","id":"still"})", o));
  EXPECT_EQ(o.ID, "still");
}

// Found by fuzzing: a raw message nested a few hundred thousand levels deep ran the stack out
// when it was printed back. Documents nested more than a thousand levels are refused whole.
TEST(JsonTest, NestingDeeperThanAThousandLevelsIsRefused) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  Outer o;
  // The limit is applied to the document as a whole, even though the deep part would only be kept
  // as raw text.
  auto deep = json::Unmarshal(R"({"id":"x","msg":)" + nested(200000, R"({"a":)", "}") + "}", o);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  EXPECT_EQ(json::Parse(nested(1001, "[", "]")).error().message(), "exceeded max depth");

  // The enclosing object counts as one level, so 999 arrays inside it make exactly 1000, the
  // deepest nesting accepted.
  ASSERT_TRUE(json::Unmarshal(R"({"id":"x","msg":)" + nested(999, "[", "]") + "}", o));
  // 999 opening brackets, the digit and 999 closing brackets make 1999 characters.
  EXPECT_EQ(o.Message.text.size(), 999u * 2 + 1);
  // Brackets inside texts are not nesting.
  EXPECT_TRUE(json::Parse("[\"" + std::string(20000, '[') + "\\\"\"]"));
}

TEST(JsonTest, NullLeavesValuesAndClearsPointers) {
  Outer o;
  o.ID = "keep";
  // Filled first, so that the null in the input has something to clear.
  o.Child = Inner{"c", 1};
  ASSERT_TRUE(json::Unmarshal(R"({"id":null,"child":null})", o));
  EXPECT_EQ(o.ID, "keep");
  EXPECT_FALSE(o.Child);
}

TEST(JsonTest, IndentMatchesGo) {
  // Empty objects and arrays stay on one line, while filled ones put each element on its own line.
  EXPECT_EQ(json::Indent(R"({"a":[1,2],"b":{},"c":[]})", "", "  "),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

}  // namespace
}  // namespace tollgate::base

namespace tollgate::base {
namespace {
struct Scores {
  std::string Level;
  int64_t AppTS = 0;
};
struct Branding {
  std::string Logo;
};
struct Event {
  std::string ID;
  // The member has the same name as its type, so the type is written with its namespace to keep
  // the two apart inside the class.
  std::shared_ptr<base::Scores> Scores;
  base::Branding Branding;
  Inner Named;
};
}  // namespace
}  // namespace tollgate::base

TOLLGATE_RECORD(tollgate::base::Scores, TOLLGATE_FIELD(Level), TOLLGATE_FIELD(AppTS));
TOLLGATE_RECORD(tollgate::base::Branding, TOLLGATE_FIELD(Logo, "logo"));
// Scores and Branding have no key of their own, so their fields are lifted into the event. Named
// has one and is written as an ordinary nested object.
TOLLGATE_RECORD(tollgate::base::Event, TOLLGATE_FIELD(ID), TOLLGATE_EMBED(Scores),
                TOLLGATE_EMBED(Branding), TOLLGATE_EMBED(Named, "named"));

namespace tollgate::base {
namespace {

// Go lifts the fields of an embedded record into the enclosing object (nothing for a nil
// pointer) unless the tag gives the field a name of its own.
TEST(JsonTest, EmbeddedRecordsAreLiftedLikeGo) {
  Event e;
  e.ID = "c1";
  e.Branding.Logo = "x.png";
  // The null Scores pointer adds no keys at all, not even a null, while the fields of Branding and
  // Named are written from their values.
  EXPECT_EQ(json::Marshal(e), R"({"ID":"c1","logo":"x.png","named":{"name":"","Count":0}})");
  e.Scores = std::make_shared<Scores>(Scores{"High", 90});
  EXPECT_EQ(
      json::Marshal(e),
      R"({"ID":"c1","Level":"High","AppTS":90,"logo":"x.png","named":{"name":"","Count":0}})");

  // The pointer starts null. decodeKey creates the record only once HasJsonField finds a key
  // belonging to it, here "level".
  Event back;
  ASSERT_TRUE(
      json::Unmarshal(R"({"id":"c2","level":"Low","Logo":"y","named":{"name":"n"}})", back));
  EXPECT_EQ(back.ID, "c2");
  ASSERT_TRUE(back.Scores);
  EXPECT_EQ(back.Scores->Level, "Low");
  EXPECT_EQ(back.Branding.Logo, "y");
  EXPECT_EQ(back.Named.Name, "n");
  Event none;
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"c3"})", none));
  EXPECT_FALSE(none.Scores) << "nothing of the embedded record arrived: it stays nil";
}

}  // namespace
}  // namespace tollgate::base
