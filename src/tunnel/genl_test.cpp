#include "tunnel/genl.h"

#include <gtest/gtest.h>

namespace tollgate::tunnel {
namespace {

// The generic netlink controller always knows itself, and never a family of a made-up name.
TEST(IsKernelModeSupported, AsksTheKernelByFamilyName) {
  auto known = IsKernelModeSupported("nlctrl");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_TRUE(*known);
  auto unknown = IsKernelModeSupported("no-such-family");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace tollgate::tunnel
