/*
 * Checks that unsigned 64-bit sums and products stop at UINT64_MAX instead of wrapping, for
 * results below the limit, exactly on it and past it.
 */
#include "numeric/saturating.hpp"

#include <cstdint>

namespace velmora::numeric {
namespace {

TEST(Saturating, StopsAtTheLargestValue) {
  EXPECT_EQ(saturating_add(1, 5), 6u);
  EXPECT_EQ(saturating_add(UINT64_MAX - 5, 5), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(saturating_mul(1u << 20, 1024), std::uint64_t{1} << 30);
  EXPECT_EQ(saturating_mul(UINT64_MAX / 2 + 1, 2), UINT64_MAX);
  EXPECT_EQ(saturating_mul(UINT64_MAX, 0), 0u);
}

}  // namespace
}  // namespace velmora::numeric
