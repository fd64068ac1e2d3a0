#include "agent/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tollgate::agent {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "config_file_test_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
};

// Only a regular file of sensible size is read: a pipe would hold start-up silently and a device
// such as /dev/zero would fill memory without end, so both are refused at once.
TEST(ReadConfigFileTest, OnlyRegularFilesOfAtMostOneMebibyte) {
  Dir d;
  const std::string good = (d.path / "good.yaml").string();
  std::ofstream(good) << "api_key_secret: k\n";
  const std::string big = (d.path / "big.yaml").string();
  std::ofstream(big) << "# " << std::string(kMaxConfigFileBytes, 'x') << "\n";
  const std::string fifo = (d.path / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = (d.path / "zero.yaml").string();
  fs::create_symlink("/dev/zero", zero);

  auto read = ReadConfigFile(good);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "api_key_secret: k\n");

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, fifo + " is not a regular file"},
      {zero, zero + " is not a regular file"},
      {d.path.string(), d.path.string() + " is not a regular file"},
      {big, big + " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = ReadConfigFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_FALSE(r.error().not_found);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto missing = ReadConfigFile((d.path / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
}

}  // namespace
}  // namespace tollgate::agent
