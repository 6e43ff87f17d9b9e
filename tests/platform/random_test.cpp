/*
 * Checks that random_hex gives two lowercase hex digits per byte, differs from one call to the
 * next, and returns an empty string for zero bytes.
 */
#include "platform/random.hpp"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(Random, HexDigitsOfFreshBytes) {
  const auto first = random_hex(16);
  const auto second = random_hex(16);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(random_hex(0).value(), "");
}

}  // namespace
}  // namespace velmora::platform
