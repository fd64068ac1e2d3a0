#include "kafka/relay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tollgate::kafka {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KafkaLogger, WritesAtItsLevelOrFailsWhenTheFileCannotBeWritten) {
  fs::path dir = fs::temp_directory_path() / ("kafka-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto logger = kafkaLogger(dir.string(), "WARN");
    ASSERT_TRUE(logger);
    base::log::Info(**logger, "kept out {}", 1);
    base::log::Warn(**logger, "kept in {}", 2);
    (*logger)->Close();
  }
  const std::string text = ReadAll(dir / "kafka.log");
  EXPECT_EQ(text.find("kept out"), std::string::npos) << text;
  EXPECT_NE(text.find("] [WARN] ("), std::string::npos) << text;
  EXPECT_NE(text.find("kept in 2"), std::string::npos) << text;
  EXPECT_EQ(fs::status(dir / "kafka.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A directory in its place: the relay then writes to the main log.
  fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "kafka.log");
  EXPECT_FALSE(kafkaLogger(blocked.string(), "INFO"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::kafka
