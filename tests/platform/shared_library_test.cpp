/*
 * Opens shared libraries by name, looks up symbols in them, and checks that each failure names the
 * library and the symbol concerned. It relies on the C library being loadable as libc.so.6.
 */
#include "platform/shared_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace velmora::platform {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST(SharedLibrary, ResolvesFunctionsAndNamesWhatIsMissing) {
  const auto absent = SharedLibrary::open("libvelmora-absent.so.1");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().text(), StartsWith("could not load libvelmora-absent.so.1: "));
  EXPECT_THAT(absent.error().text(), HasSubstr("No such file"));

  const auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().text();
  // Taking the pointer type from strlen itself keeps the signature right for the call made through
  // it below.
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->resolve(length, "strlen"));
  EXPECT_EQ(length("seven!!"), 7u);

  const auto missing = libc->symbol("velmora_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("libc.so.6 has no velmora_no_such_function: "));
}

}  // namespace
}  // namespace velmora::platform
