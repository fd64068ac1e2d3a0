/*
 * Checks the command line parser, the usage text and the config path, and also the decoding and
 * reading of the config file. The parser tests compare whole results or exact complaints, because
 * these texts are shown to the user. The config tests pin down which inputs merely warn, which
 * fail, and how a missing file differs from an unreadable one.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

#include "agent/config_file.h"

namespace tollgate::agent {
namespace {

// The rows cover a detached value, an attached one, "=" with the long form, options after a word,
// and "--". In the hidden option rows nothing but the dir and the words may show up in the result.
TEST(CommandLineTest, ShortLongAndAttachedFormsInAnyPosition) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool help;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, "/opt/orwick", false, {}},
      {{"-d", "/x"}, "/x", false, {}},
      {{"-d/x"}, "/x", false, {}},
      {{"--dir=/x"}, "/x", false, {}},
      {{"stop-net", "--dir", "/x"}, "/x", false, {"stop-net"}},
      {{"-h"}, "/opt/orwick", true, {}},
      {{"--help", "word"}, "/opt/orwick", true, {"word"}},
      {{"--", "-d"}, "/opt/orwick", false, {"-d"}},
      // Accepted and ignored.
      {{"--tokenstore", "/tmp/x", "word"}, "/opt/orwick", false, {"word"}},
      {{"--orwickoutdir=/o", "--orwickURL", "https://u", "--orwickTLSNoVerify", "-d", "/x"},
       "/x",
       false,
       {}},
      {{"--orwickTLSNoVerify=true"}, "/opt/orwick", false, {}},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    // Stops at the first row that fails to parse, since the result is dereferenced below.
    ASSERT_TRUE(cl) << cl.error().message();
    EXPECT_EQ(cl->dir, c.dir);
    EXPECT_EQ(cl->help, c.help);
    EXPECT_EQ(cl->positional, c.positional);
  }
}

TEST(CommandLineTest, Complaints) {
  EXPECT_EQ(ParseCommandLine({"--bogus"}).error().message(), "unknown flag `bogus'");
  EXPECT_EQ(ParseCommandLine({"-x"}).error().message(), "unknown flag `x'");
  EXPECT_EQ(ParseCommandLine({"-d"}).error().message(), "expected argument for flag `-d, --dir'");
  // Help takes no value, so an attached one is an error and is not ignored, unlike the value in
  // "--orwickTLSNoVerify=true".
  EXPECT_FALSE(ParseCommandLine({"--help=1"}));
  EXPECT_EQ(ParseCommandLine({"--tokenstore"}).error().message(),
            "expected argument for flag `--tokenstore'");
  // Long form only.
  EXPECT_FALSE(ParseCommandLine({"-tokenstore"}));
}

TEST(CommandLineTest, UsageAndConfigPath) {
  std::string u = UsageText("/bin/tg", "1.2", "abc");
  EXPECT_TRUE(
      u.starts_with("\nOrwick Tollgate 1.2 Rev abc\n\n/bin/tg [OPTIONS] [stop-net]\n\n"
                    "Options:\n"));
  EXPECT_TRUE(
      u.ends_with("\nConfig File:\n Must specify a value for the 'stavik_address' parameter.\n\n"));
  // The hidden options parse but must not leak into the usage text.
  for (const char* hidden : {"orwickoutdir", "orwickURL", "orwickTLSNoVerify", "tokenstore"}) {
    EXPECT_EQ(u.find(hidden), std::string::npos) << hidden;
  }
  // One slash must join the two parts, whether or not the directory already ends in one.
  EXPECT_EQ(ConfigFilePath("/opt/orwick"), "/opt/orwick/config.yaml");
  EXPECT_EQ(ConfigFilePath("/opt/orwick/"), "/opt/orwick/config.yaml");
  // With an empty directory the slash is still added, which makes the path absolute.
  EXPECT_EQ(ConfigFilePath(""), "/config.yaml");
}

// A document with known fields gives no warning. The number 7 is accepted for a text field and
// comes back as "7", and a key with no value is tolerated.
TEST(ConfigFileTest, StrictThenLenientDecode) {
  auto ok = DecodeBaseConfig(
      "api_key_secret: k\nhelmdeck_url: https://h\naccess_tier_name: 7\n"
      "access_tier_public_address:\nhttps_proxy: http://p:1\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->warning, "");
  EXPECT_EQ(ok->config.AccessTierName, "7");
  EXPECT_EQ(ok->config.HTTPSProxy, "http://p:1");

  // An unknown field costs a warning with its line number, while the known fields around it are
  // still filled in.
  auto extra = DecodeBaseConfig("api_key_secret: k\nsurplus: 1\n");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->warning,
            "yaml: unmarshal errors: line 2: field surplus not found in type BaseConfig");
  EXPECT_EQ(extra->config.APIKey, "k");

  // These fail outright: a list where a single value belongs, and a document whose top level is a
  // list and not a mapping.
  EXPECT_FALSE(DecodeBaseConfig("api_key_secret: [a, b]\n"));
  EXPECT_FALSE(DecodeBaseConfig("- just a list\n"));
  // An empty document is a valid configuration with its fields unset, not an error.
  auto empty = DecodeBaseConfig("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->config.APIKey, "");
}

// The not_found flag lets a caller treat an absent file differently from one that exists but
// cannot be read.
TEST(ConfigFileTest, ReadTellsMissingFromBroken) {
  auto missing = ReadConfigFile("/nonexistent/dir/config.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  // The root directory exists but cannot be read as a file, so this has to fail without the
  // not_found flag.
  auto dir = ReadConfigFile("/");
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().not_found);
}

}  // namespace
}  // namespace tollgate::agent
