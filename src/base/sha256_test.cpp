#include "base/sha256.h"

#include <gtest/gtest.h>

namespace tollgate::base {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(CreateSHA256Hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CreateSHA256Hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes are hashed as they are, embedded NULs included.
  EXPECT_NE(CreateSHA256Hash(std::string_view("a\0b", 3)), CreateSHA256Hash("a"));
}

}  // namespace
}  // namespace tollgate::base
