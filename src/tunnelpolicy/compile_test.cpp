/*
 * Pins the compiler's output word for word, because the order of rules decides what a packet meets
 * first. Most tests decode a small JSON policy, resolve its names from a table, compile it under
 * alias p3 and compare the joined lines. One test holds the whole rule list for three log
 * settings, and another narrows to the rules chain of a single block. The rest cover host name
 * hashes, the failure for a block without roles, and the checks on texts and name lengths that
 * guard what goes into a command.
 */
#include "tunnelpolicy/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "support/run_task.h"

namespace tollgate::tunnelpolicy {
namespace {

using model::policy::Object;

// The ID is set after decoding, whatever the JSON says, so NFLOG prefixes come out as "pol-1:A"
// and "pol-1:R".
Object doc(std::string_view json) {
  Object o;
  auto st = base::json::Unmarshal(json, o);
  EXPECT_TRUE(st) << st.error().message();
  o.Metadata.ID = "pol-1";
  return o;
}

// Joins the words with spaces to keep expectations readable. The boundaries between arguments are
// lost: a comment of several words looks the same as several arguments.
std::vector<std::string> lines(const std::vector<Argv>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(fmt::format("{}", fmt::join(r, " ")));
  return out;
}

// Answers from a table; a name it lacks fails to resolve.
class TableResolver : public model::Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {}
  // A missing name is an error rather than an empty answer, which lets a test show how an
  // unresolved name is hashed.
  base::Result<std::vector<base::IP>> LookupIP(const std::string& name) override {
    auto it = answers_.find(name);
    if (it == answers_.end()) return base::Failf("lookup {}: no such host", name);
    std::vector<base::IP> out;
    for (const auto& a : it->second) out.push_back(base::ParseIP(a));
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
};

Compiled compile(const Object& o, const CompileSettings& settings,
                 std::shared_ptr<model::Resolver> resolver = nullptr) {
  // An empty table stands in for the default, because a null resolver would mean the system's and
  // make results depend on the network.
  if (!resolver) resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{});
  auto resolved = testsupport::RunTask(ResolvePolicy(o, o.Metadata.ID, resolver));
  auto c = CompilePolicy("policy ID pol-1", PolicyNames("p3"), o, resolved, settings);
  EXPECT_TRUE(c) << c.error().message();
  // A failed compile has already been recorded by the EXPECT, so the empty result just lets the
  // test run on to its own comparisons.
  return c ? *c : Compiled{};
}

// The trust chains are the same for each log setting. Low has 5 rows, Medium 4 and High 3, since
// each step up admits one set fewer. Some rows are split over two literals that the compiler
// joins, so a comma lost between rows would merge them.
const char* kTrust[] = {
    "-N ORWICK_TUN_TRUST_LOW_p3",
    "-A ORWICK_TUN_TRUST_LOW_p3 -m set --match-set orwicktrust_low src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_LOW_p3 -m set --match-set orwicktrust_medium src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_LOW_p3 -m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_LOW_p3 -m comment --comment tunnel IP does not have at least Low "
    "trustlevel -j RETURN",
    "-N ORWICK_TUN_TRUST_MEDIUM_p3",
    "-A ORWICK_TUN_TRUST_MEDIUM_p3 -m set --match-set orwicktrust_medium src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_MEDIUM_p3 -m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_MEDIUM_p3 -m comment --comment tunnel IP does not have at least Medium "
    "trustlevel -j RETURN",
    "-N ORWICK_TUN_TRUST_HIGH_p3",
    "-A ORWICK_TUN_TRUST_HIGH_p3 -m set --match-set orwicktrust_high src -j ORWICK_TUN_ACC_p3",
    "-A ORWICK_TUN_TRUST_HIGH_p3 -m comment --comment tunnel IP does not have at least High "
    "trustlevel -j RETURN",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<std::string> kTrustRows(std::begin(kTrust), std::end(kTrust));

// The whole rule list for the three log settings, on a policy of two blocks: one without layer-4
// rules at trust level medium, one with them and an unknown level.
TEST(CompileTest, GoldenRuleListsForEachLogSetting) {
  // The first block has no layer-4 rules, so its chain holds one jump to the Medium gate and a
  // RETURN. The second block narrows by address and port; "TCP" has to come out in lower case.
  const Object o = doc(R"({"Spec":{"access":[
      {"roles":["admin"],"rules":{"conditions":{"trust_level":"Medium"}}},
      {"roles":["ANY","dev"],"rules":{"conditions":{"trust_level":"Critical"},
        "l4_access":{"allow":[{"cidrs":["10.1.0.0/16"],"protocols":["TCP"],"ports":["22"]}]}}}]}})");
  // Without acceptance sampling, accepted flows are also recorded in the shared set, first.
  const std::vector<std::string> shared_acc = {
      "-A ORWICK_TUN_ACC_p3 -p tcp -j SET --add-set orwickacc_all src,dst,dst",
      "-A ORWICK_TUN_ACC_p3 -p udp -j SET --add-set orwickacc_all src,dst,dst"};
  // The policy's own record is written under each log setting, unlike the shared one. It needs a
  // line per protocol because the set includes a port.
  const std::vector<std::string> head_acc = {
      "-A ORWICK_TUN_ACC_p3 -p tcp -j SET --add-set orwickacc_p3_tcpudp src,dst,dst",
      "-A ORWICK_TUN_ACC_p3 -p udp -j SET --add-set orwickacc_p3_tcpudp src,dst,dst"};
  const std::vector<std::string> blocks = {
      "-A ORWICK_TUN_L4_p3 -m set --match-set orwickroles_p3_0 src -m comment --comment policy ID "
      "pol-1 -j ORWICK_TUN_RULES_p3_0",
      "-A ORWICK_TUN_L4_p3 -m set --match-set orwickroles_p3_1 src -m comment --comment policy ID "
      "pol-1 -j ORWICK_TUN_RULES_p3_1"};
  // The REJECT closes the l4 chain, yet it is listed before the rules chains are filled. That is
  // harmless to matching, as order counts within a chain, not between chains.
  const std::vector<std::string> tail = {
      "-A ORWICK_TUN_L4_p3 -j REJECT --reject-with icmp-admin-prohibited",
      "-A ORWICK_TUN_RULES_p3_0 -j ORWICK_TUN_TRUST_MEDIUM_p3",
      "-A ORWICK_TUN_RULES_p3_0 -j RETURN",
      "-A ORWICK_TUN_RULES_p3_1 -p tcp -m conntrack --ctorigdst 10.1.0.0/16 --ctorigdstport 22 -j "
      "ORWICK_TUN_ACC_p3",
      "-A ORWICK_TUN_RULES_p3_1 -j RETURN"};
  // The INVALID drop stands before the log line and appears just when rejections are sampled.
  const std::vector<std::string> rejects = {
      "-A ORWICK_TUN_L4_p3 -m state --state INVALID -j DROP",
      "-A ORWICK_TUN_L4_p3 -m statistic --mode nth --every 7 --packet 0 -j NFLOG --nflog-group 100 "
      "--nflog-prefix pol-1:R"};
  // The target is the one difference: plain ACCEPT, or the sample chain when acceptances are
  // logged.
  auto accepted = [](const std::string& target) {
    return std::vector<std::string>{
        "-A ORWICK_TUN_L4_p3 -p tcp -m set --match-set orwickacc_p3_tcpudp src,dst,dst -j " + target,
        "-A ORWICK_TUN_L4_p3 -p udp -m set --match-set orwickacc_p3_tcpudp src,dst,dst -j " + target};
  };
  const std::string sample_acc =
      "-A ORWICK_TUN_ACC_p3 -m statistic --mode nth --every 7 --packet 0 -j NFLOG --nflog-group 100 "
      "--nflog-prefix pol-1:A";
  // The same log line as in the acc chain, placed in the sample chain, so packets of flows already
  // recorded are sampled too.
  const std::string sample_row =
      "-A ORWICK_TUN_SAMPLE_p3 -m statistic --mode nth --every 7 --packet 0 -j NFLOG "
      "--nflog-group 100 --nflog-prefix pol-1:A";
  const std::vector<std::string> new_rules = {"-N ORWICK_TUN_RULES_p3_0", "-N ORWICK_TUN_RULES_p3_1"};

  // The settings are log, only_sample_rejections and the sampling rate. The rate 7 differs from
  // the default 10, so a compiler that ignored the setting would fail on "--every 7". Shared
  // records and the sample chain exclude each other: the first two cases have the former, the last
  // one the latter.
  struct Case {
    const char* name;
    CompileSettings settings;
    std::vector<std::string> rules;
    std::vector<std::string> chains;
  } cases[] = {
      {"log off", {false, true, 7},
       concat({{"-N ORWICK_TUN_L4_p3", "-N ORWICK_TUN_ACC_p3"}, shared_acc, head_acc,
               {"-A ORWICK_TUN_ACC_p3 -j ACCEPT"}, kTrustRows, new_rules, accepted("ACCEPT"),
               blocks, tail}),
       {"ORWICK_TUN_L4_p3", "ORWICK_TUN_ACC_p3", "ORWICK_TUN_TRUST_LOW_p3",
        "ORWICK_TUN_TRUST_MEDIUM_p3", "ORWICK_TUN_TRUST_HIGH_p3", "ORWICK_TUN_RULES_p3_0",
        "ORWICK_TUN_RULES_p3_1"}},
      {"rejections sampled", {true, true, 7},
       concat({{"-N ORWICK_TUN_L4_p3", "-N ORWICK_TUN_ACC_p3"}, shared_acc, head_acc,
               {"-A ORWICK_TUN_ACC_p3 -j ACCEPT"}, kTrustRows, new_rules, accepted("ACCEPT"),
               blocks, rejects, tail}),
       {"ORWICK_TUN_L4_p3", "ORWICK_TUN_ACC_p3", "ORWICK_TUN_TRUST_LOW_p3",
        "ORWICK_TUN_TRUST_MEDIUM_p3", "ORWICK_TUN_TRUST_HIGH_p3", "ORWICK_TUN_RULES_p3_0",
        "ORWICK_TUN_RULES_p3_1"}},
      {"everything sampled", {true, false, 7},
       concat({{"-N ORWICK_TUN_L4_p3", "-N ORWICK_TUN_ACC_p3", "-N ORWICK_TUN_SAMPLE_p3"},
               head_acc, {sample_acc, "-A ORWICK_TUN_ACC_p3 -j ACCEPT"}, kTrustRows, new_rules,
               accepted("ORWICK_TUN_SAMPLE_p3"),
               {sample_row, "-A ORWICK_TUN_SAMPLE_p3 -j ACCEPT"}, blocks, rejects, tail}),
       {"ORWICK_TUN_L4_p3", "ORWICK_TUN_ACC_p3", "ORWICK_TUN_SAMPLE_p3", "ORWICK_TUN_TRUST_LOW_p3",
        "ORWICK_TUN_TRUST_MEDIUM_p3", "ORWICK_TUN_TRUST_HIGH_p3", "ORWICK_TUN_RULES_p3_0",
        "ORWICK_TUN_RULES_p3_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compiled out = compile(o, c.settings);
    // ElementsAreArray compares positions as well as contents, so a rule that moves fails the
    // test.
    EXPECT_THAT(lines(out.rules), ::testing::ElementsAreArray(c.rules));
    EXPECT_THAT(out.chains, ::testing::ElementsAreArray(c.chains));
    // Sets and roles do not depend on logging, so one expectation serves all three cases. The flow
    // set comes first, followed by one role set per block.
    EXPECT_EQ(out.sets, (std::vector<SetSpec>{
                            {"orwickacc_p3_tcpudp", "hash:ip,port,ip", {"timeout", "30", "forceadd"}},
                            {"orwickroles_p3_0", "hash:ip", {}},
                            {"orwickroles_p3_1", "hash:ip", {}}}));
    EXPECT_EQ(out.role_sets, (std::map<std::string, std::vector<std::string>>{
                                 {"orwickroles_p3_0", {"admin"}},
                                 {"orwickroles_p3_1", {"ANY", "dev"}}}));
  }
}

// The rules of one block for each kind of layer-4 rule: the trust level picks the target, deny
// rules return before allow rules, and host names add their IPv4 addresses.
TEST(CompileTest, AccessBlockRulesByTrustLevelAndLayer4Rule) {
  struct Case {
    const char* block;
    std::vector<std::string> rules;
  } cases[] = {
      {R"({"roles":["r"],"rules":{"conditions":{"trust_level":"low"}}})",
       {"-A R -j ORWICK_TUN_TRUST_LOW_p3", "-A R -j RETURN"}},
      {R"({"roles":["r"],"rules":{"conditions":{"trust_level":"HIGH"}}})",
       {"-A R -j ORWICK_TUN_TRUST_HIGH_p3", "-A R -j RETURN"}},
      {R"({"roles":["r"],"rules":{"conditions":{}}})", {"-A R -j ORWICK_TUN_ACC_p3", "-A R -j RETURN"}},
      {R"({"roles":["r"],"rules":{"l4_access":{"allow":[
          {"cidrs":["*"],"protocols":["tcp"],"ports":["443"]},
          {"cidrs":["10.0.0.0/8"],"protocols":["ICMP"],"ports":["22"]},
          {"cidrs":["0.0.0.0/0"],"protocols":["TCP"],"ports":["*","80-90"]},
          {"cidrs":["10.9.9.9"],"protocols":["UDP"]}]}}})",
       {"-A R -p tcp -m conntrack --ctorigdstport 443 -j ORWICK_TUN_ACC_p3",
        "-A R -p icmp -m conntrack --ctorigdst 10.0.0.0/8 -j ORWICK_TUN_ACC_p3",
        "-A R -p tcp -j ORWICK_TUN_ACC_p3",
        "-A R -p tcp -m conntrack --ctorigdstport 80:90 -j ORWICK_TUN_ACC_p3",
        "-A R -p udp -m conntrack --ctorigdst 10.9.9.9 -j ORWICK_TUN_ACC_p3", "-A R -j RETURN"}},
      {R"({"roles":["r"],"rules":{"conditions":{"trust_level":"Medium"},"l4_access":{
          "allow":[{"cidrs":["10.2.0.0/16"],"protocols":["ALL"],"fqdns":["db.example.com"]},
                   {"protocols":["tcp"],"ports":["5432"],"fqdns":["db.example.com"]}],
          "deny":[{"cidrs":["10.2.3.4"],"protocols":["*"]},{"cidrs":["10.2.0.0/16"]}]}}})",
       {"-A R -p all -m conntrack --ctorigdst 10.2.3.4 -j RETURN",
        "-A R -p all -m conntrack --ctorigdst 10.2.0.0/16 -j ORWICK_TUN_TRUST_MEDIUM_p3",
        "-A R -p all -m conntrack --ctorigdst 192.0.2.7/32 -m comment --comment db.example.com -j "
        "ORWICK_TUN_TRUST_MEDIUM_p3",
        "-A R -p tcp -m conntrack --ctorigdst 192.0.2.7/32 --ctorigdstport 5432 -j "
        "ORWICK_TUN_TRUST_MEDIUM_p3",
        "-A R -j RETURN"}},
  };
  // The IPv6 answer is there to show that it produces no rule.
  auto resolver = std::make_shared<TableResolver>(
      std::map<std::string, std::vector<std::string>>{{"db.example.com", {"192.0.2.7", "2001:db8::7"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // Doubled braces are literal ones for fmt; the single pair takes the block.
    Object o = doc(fmt::format(R"({{"Spec":{{"access":[{}]}}}})", c.block));
    Compiled out = compile(o, {false, true, 10}, resolver);
    std::vector<std::string> got;
    for (auto line : lines(out.rules)) {
      const std::string chain = "ORWICK_TUN_RULES_p3_0 ";
      // The 3 skips "-A ". The space at the end of `chain` makes the prefix match the whole chain
      // name, and rules of other chains that jump to this one are left out.
      if (line.starts_with("-A " + chain)) got.push_back("-A R " + line.substr(3 + chain.size()));
    }
    EXPECT_THAT(got, ::testing::ElementsAreArray(c.rules));
  }
}

// Computed here from literal text, so that the test spells out the exact input the hash must have.
std::string md5(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(CompileTest, HostNameHashes) {
  auto ips = [](std::initializer_list<const char*> texts) {
    std::vector<base::IP> out;
    for (auto t : texts) out.push_back(base::ParseIP(t));
    return out;
  };
  base::IP mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 3;
  // Two cases are easily confused. An address list with just IPv6 in it did resolve and hashes the
  // empty text, while an empty list gives the empty string itself. Each address ends in a comma,
  // the last one included.
  struct Case {
    const char* name;
    std::vector<base::IP> ips;
    std::string hash;
  } cases[] = {
      {"sorted by bytes", ips({"10.0.0.2", "10.0.0.1"}), md5("10.0.0.1,10.0.0.2,")},
      {"order does not count", ips({"10.0.0.1", "10.0.0.2"}), md5("10.0.0.1,10.0.0.2,")},
      {"IPv6 does not count", ips({"10.0.0.1", "2001:db8::1", "10.0.0.2"}), md5("10.0.0.1,10.0.0.2,")},
      {"IPv6 only", ips({"2001:db8::1"}), md5("")},
      {"IPv4-mapped", {mapped}, md5("10.0.0.3,")},
      {"did not resolve", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HashNetIPs(c.ips), c.hash) << c.name;

  // The policy's table: a later block's hash for the same name wins; a failed name hashes empty.
  auto resolver = std::make_shared<TableResolver>(std::map<std::string, std::vector<std::string>>{
      {"a.example.com", {"10.0.0.1"}}});
  // "a.example.com" appears in an allow rule of one block and a deny rule of the next, so both
  // lists feed the table. "gone.example.com" is not in the resolver's table.
  Object o = doc(R"({"Spec":{"access":[
      {"roles":["r"],"rules":{"l4_access":{"allow":[{"protocols":["tcp"],"fqdns":["a.example.com","gone.example.com"]}]}}},
      {"roles":["r"],"rules":{"l4_access":{"deny":[{"protocols":["tcp"],"fqdns":["a.example.com"]}]}}}]}})");
  Compiled out = compile(o, {}, resolver);
  // The unresolved name keeps its key with an empty value instead of being left out.
  EXPECT_EQ(out.fqdn_hash, (std::map<std::string, std::string>{
                               {"a.example.com", md5("10.0.0.1,")}, {"gone.example.com", ""}}));
}

TEST(CompileTest, BlockWithoutRolesFails) {
  Object o = doc(R"({"Spec":{"access":[{"roles":["r"],"rules":{}},{"roles":[],"rules":{}}]}})");
  // The null resolver is never used here, because no rule names a host and ResolvePolicy returns
  // early.
  auto resolved = testsupport::RunTask(ResolvePolicy(o, "pol-1", nullptr));
  auto c = CompilePolicy("c", PolicyNames("p0"), o, resolved, {});
  ASSERT_FALSE(c);
  // The first block is valid, so the message shows both that the index counts from 0 and that a
  // good block does not hide a later bad one.
  EXPECT_EQ(c.error().message(), "no iptables rules generated for access block 1");
}

// Stavik's texts are checked before they become words of a command.
TEST(CompileTest, ChecksStaviksTexts) {
  // The first row gathers the accepted forms: both wildcards, a bare address, protocols in either
  // case, and the empty texts that the compiler treats as "any". Among the refused ones, "80:90"
  // is what iptables itself takes, but a policy has to write "80-90". The row with "-j ACCEPT"
  // would otherwise put further rule text into an argument.
  struct Case {
    std::string l4;
    bool ok;
  } rules[] = {
      {R"({"cidrs":["*","10.0.0.0/8","10.1.2.3","0.0.0.0/0"],"protocols":["TCP","udp","all","*",""],"ports":["1","65535","80-90","*",""]})", true},
      {R"({"cidrs":["10.0.0.0/33"]})", false},
      {R"({"cidrs":["2001:db8::/32"]})", false},
      {R"({"cidrs":["10.0.0.0/8 -j ACCEPT"]})", false},
      {R"({"cidrs":["*"],"protocols":["sctp"]})", false},
      {R"({"cidrs":["*"],"protocols":["tcp"],"ports":["65536"]})", false},
      {R"({"cidrs":["*"],"protocols":["tcp"],"ports":["90-80"]})", false},
      {R"({"cidrs":["*"],"protocols":["tcp"],"ports":["80:90"]})", false},
      {R"({"cidrs":["*"],"protocols":["tcp"],"fqdns":["not a name"]})", false},
  };
  for (const auto& c : rules) {
    // Puts the text in as the one allow rule of a block with a role, so the layer-4 rule alone
    // decides the outcome.
    Object o = doc(fmt::format(R"({{"Spec":{{"access":[{{"roles":["r"],"rules":{{"l4_access":{{"allow":[{}]}}}}}}]}}}})", c.l4));
    EXPECT_EQ(CheckPolicy(o).has_value(), c.ok) << c.l4;
  }
  // The limit fits the log prefix: CompilePolicy adds ":A" or ":R", and 61 + 2 = 63 characters
  // fill NFLOG's 64-byte field with its terminator. A leading "-" would read as an option, and "!"
  // is how iptables writes negation.
  struct Id {
    std::string id;
    bool ok;
  } ids[] = {{"5f0e4d2a-0b7e-4c4b-9d49-3b1a2f0c9e11", true}, {std::string(61, 'a'), true},
             {std::string(62, 'a'), false}, {"", false}, {"-j", false}, {"!x", false},
             {"a b", false}, {"a\"b", false}, {"a:b", false}};
  for (const auto& c : ids) EXPECT_EQ(CheckID("policy", c.id).has_value(), c.ok) << c.id;

  // The longest names of an alias must fit the kernel's limits.
  EXPECT_TRUE(PolicyNames("p999").CheckLengths(10));
  // iptables allows 28 characters in a chain name. The Medium trust chain has 24 before the alias,
  // so p999 makes 28 and fits, while p1000 makes 29.
  EXPECT_FALSE(PolicyNames("p1000").CheckLengths(1));  // ORWICK_TUN_TRUST_MEDIUM_p1000
  // Here the block number is what overflows: a billion blocks end at index 999999999, and 17
  // characters plus "p9_" plus 9 digits make 29.
  EXPECT_FALSE(PolicyNames("p9").CheckLengths(1000000000));  // ORWICK_TUN_RULES_p9_999999999
}

}  // namespace
}  // namespace tollgate::tunnelpolicy
