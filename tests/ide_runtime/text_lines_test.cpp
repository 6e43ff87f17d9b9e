/*
 * Checks that push_unique_string appends a string only when the list lacks it, with letter case
 * making a difference.
 */
#include "ide_runtime/text_lines.hpp"

#include <gtest/gtest.h>

namespace velmora::ide_runtime {
namespace {

TEST(PushUniqueString, KeepsFirstOccurrencesComparedByteForByte) {
  std::vector<std::string> list{"x"};
  push_unique_string(list, "X");
  push_unique_string(list, "x");
  EXPECT_EQ(list, (std::vector<std::string>{"x", "X"}));
}

}  // namespace
}  // namespace velmora::ide_runtime
