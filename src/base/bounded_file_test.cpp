/*
 * Runs the reader over a scratch directory holding a ten-byte file, an empty file and a pipe, plus
 * a missing name, the directory itself and a device. One table of cases shares a cap of 10 bytes,
 * and a last call lowers the cap to 9 to cross the limit.
 */
#include "base/bounded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tollgate::base {
namespace {

TEST(BoundedFile, OnlyRegularFilesUpToTheCap) {
  auto dir = std::filesystem::temp_directory_path() / ("bounded-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "small") << "0123456789";
  std::ofstream(dir / "empty");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string want;   // the text, when read
    std::string error;  // otherwise
  };
  const Case cases[] = {
      {(dir / "small").string(), "0123456789", ""},
      {(dir / "empty").string(), "", ""},
      {(dir / "missing").string(), "", "open " + (dir / "missing").string() + ": No such file"},
      {dir.string(), "", dir.string() + " is not a regular file"},
      {fifo, "", fifo + " is not a regular file"},
      {"/dev/zero", "", "/dev/zero is not a regular file"},
  };
  for (const auto& c : cases) {
    // The ten bytes of "small" equal this cap and are still read, since only a size above the cap
    // is refused.
    auto got = ReadBoundedRegularFile(c.path, 10);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      // Searching backwards from position 0 can match only at the start, so this compares a prefix
      // and leaves the rest of the system's reason open.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
  auto large = ReadBoundedRegularFile((dir / "small").string(), 9);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), (dir / "small").string() + " is larger than 9 bytes");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tollgate::base
