#include "jar/rewrite.hpp"

#include <gtest/gtest.h>

#include "jar/class_bytes.hpp"
#include "jar/crafted_callers.hpp"
#include "jar/invocations.hpp"
#include "jar/jar_fixture.hpp"

namespace velmora::jar {
namespace {

using namespace testing;

constexpr std::string_view kImpl = "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl";
constexpr std::string_view kHelper = "com/zedorizid/pc/api/productmodel/VelmoraFastServerMode";

TEST(CallSiteRewrite, AppendsSixEntriesAtThePoolsEnd) {
  const std::string original = read_fixture_class(17, std::string(kImpl));
  const auto before = ParsedClass::parse(original).value();
  const auto appended = append_static_method_ref(original, kHelper, "shouldVerifyProductModel", "(Ljava/lang/Object;)Z");
  ASSERT_TRUE(appended) << appended.error().text();
  const auto& [bytes_, index] = *appended;
  const auto after = ParsedClass::parse(bytes_);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->constant_pool_count, before.constant_pool_count + 6);
  EXPECT_EQ(index, before.constant_pool_count + 5);
  EXPECT_EQ(after->member_ref(index),
            (MemberRefTexts{std::string(kHelper), "shouldVerifyProductModel", "(Ljava/lang/Object;)Z"}));
  // Everything after the pool is the same bytes, moved by the new entries only.
  EXPECT_EQ(std::string_view(bytes_).substr(after->constant_pool_end),
            std::string_view(original).substr(before.constant_pool_end));
  EXPECT_EQ(std::string_view(bytes_).substr(10, before.constant_pool_end - 10),
            std::string_view(original).substr(10, before.constant_pool_end - 10));
}

TEST(CallSiteRewrite, RefusesOldClassesAndFullPools) {
  EXPECT_EQ(append_static_method_ref(crafted_skip_class(false, 51), kHelper, "m", "()V").error().text(),
            "cannot link the Java 8 Fast Server Mode helper from class major 51");
  EXPECT_TRUE(append_static_method_ref(crafted_skip_class(false, 52), kHelper, "m", "()V"));
  const auto pool_of = [](std::uint16_t count) {
    std::vector<std::string> pool(count - 1, bytes({3, 0, 0, 0, 1}));
    return class_file(pool, members({}), 61, count);
  };
  const auto fits = append_static_method_ref(pool_of(65529), kHelper, "m", "()V");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(ParsedClass::parse(fits->first)->constant_pool_count, 65535);
  EXPECT_EQ(append_static_method_ref(pool_of(65530), kHelper, "m", "()V").error().text(),
            "ProductModel class constant pool has no capacity for Fast Server Mode");
}

TEST(CallSiteRewrite, RewritesExactlyOneInvokevirtual) {
  const std::string bytes_ = crafted_skip_class(false);
  const auto [appended, index] = append_static_method_ref(bytes_, kHelper, "shouldVerifyProductModel", "(Ljava/lang/Object;)Z").value();
  std::string rewritten = appended;
  ASSERT_TRUE(rewrite_exact_invocation(rewritten, "verifyProductModelIfNeeded", "()V", kImpl,
                                       "shouldVerifyProductModel", "()Z", index));
  const auto parsed = ParsedClass::parse(rewritten).value();
  EXPECT_EQ(class_invocation_count(parsed, rewritten, kHelper, "shouldVerifyProductModel", "(Ljava/lang/Object;)Z", true), 1u);
  EXPECT_EQ(class_invocation_count(parsed, rewritten, kImpl, "shouldVerifyProductModel", "()Z", false), 1u);

  // Done again, the call is gone: found 0, and nothing changes.
  std::string again = rewritten;
  EXPECT_EQ(rewrite_exact_invocation(again, "verifyProductModelIfNeeded", "()V", kImpl, "shouldVerifyProductModel",
                                     "()Z", index)
                .error()
                .text(),
            "expected exactly one managed Fast Server Mode call in `verifyProductModelIfNeeded()V`, found 0");
  EXPECT_EQ(again, rewritten);
  EXPECT_EQ(rewrite_exact_invocation(again, "missing", "()V", kImpl, "shouldVerifyProductModel", "()Z", index)
                .error()
                .text(),
            "managed Fast Server Mode target `missing()V` is missing");

  // javac 8 calls a private method through invokespecial: not counted.
  std::string release8 = read_fixture_class(8, std::string(kImpl));
  EXPECT_EQ(rewrite_exact_invocation(release8, "verifyProductModelIfNeeded", "()V", kImpl, "shouldVerifyProductModel",
                                     "()Z", 1)
                .error()
                .text(),
            "expected exactly one managed Fast Server Mode call in `verifyProductModelIfNeeded()V`, found 0");
}

TEST(CallSiteRewrite, TwoCallsInTheTargetAreRefused) {
  const std::string twice = bytes({0x2A, 0xB6, 0, 11, 0x2A, 0xB6, 0, 11, 0x57, 0x57, 0xB1});
  const std::vector<std::string> pool = {utf8_entry("Code"), utf8_entry("verifyProductModelIfNeeded"), utf8_entry("()V"),
                                         utf8_entry("x"), utf8_entry("y"), utf8_entry(kImpl), one_index_entry(7, 6),
                                         utf8_entry("shouldVerifyProductModel"), utf8_entry("()Z"),
                                         two_index_entry(12, 8, 9), two_index_entry(10, 7, 10)};
  std::string doubled = class_file(pool, members({code_method(2, 2, 3, 1, twice, 3)}));
  EXPECT_EQ(rewrite_exact_invocation(doubled, "verifyProductModelIfNeeded", "()V", kImpl, "shouldVerifyProductModel",
                                     "()Z", 11)
                .error()
                .text(),
            "expected exactly one managed Fast Server Mode call in `verifyProductModelIfNeeded()V`, found 2");
}

TEST(CallSiteRewrite, ShapesCountEveryMethod) {
  const std::string two = crafted_skip_class(false);
  const std::string three = crafted_skip_class(true);
  EXPECT_TRUE(skip_invocation_shape(ParsedClass::parse(two).value(), two, kImpl, "()Z", kInvokeVirtual));
  EXPECT_FALSE(skip_invocation_shape(ParsedClass::parse(three).value(), three, kImpl, "()Z", kInvokeVirtual));
  EXPECT_FALSE(skip_invocation_shape(ParsedClass::parse(two).value(), two, kImpl, "()Z", kInvokeStatic));
  const std::string one = crafted_skip_class(false, 61, true);
  EXPECT_FALSE(skip_invocation_shape(ParsedClass::parse(one).value(), one, kImpl, "()Z", kInvokeVirtual));
}

TEST(CallSiteRewrite, ForcedBooleanShapes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {bytes({4, 0xAC}), true},          {bytes({4, 0xAC, 4, 0xAC}), true},  {bytes({4, 0xAC, 0, 0, 4, 0xAC}), true},
      {bytes({4, 0xAC, 1, 4, 0xAC}), false}, {bytes({4, 0xAC, 4}), false},   {bytes({3, 0xAC}), false},
      {"", false}};
  for (const auto& [code, expected] : cases) EXPECT_EQ(forced_boolean_patch_shape(code), expected) << code.size();
}

TEST(InvocationCounting, FiltersOpcodesAndStopsAtUndecodableCode) {
  // pool as in the crafted class; code: invokeinterface #11 (5 bytes), invokedynamic, invokestatic #11
  const std::string interface_call = bytes({0x2A, 185, 0, 11, 1, 0, 186, 0, 11, 0, 0, 184, 0, 11, 0xB1});
  const std::vector<std::string> pool = {utf8_entry("Code"), utf8_entry("m"), utf8_entry("()V"), utf8_entry("x"),
                                         utf8_entry("y"), utf8_entry(kImpl), one_index_entry(7, 6),
                                         utf8_entry("shouldVerifyProductModel"), utf8_entry("()Z"),
                                         two_index_entry(12, 8, 9), two_index_entry(10, 7, 10)};
  const std::string c = class_file(pool, members({code_method(0, 2, 3, 1, interface_call, 3)}));
  const auto parsed = ParsedClass::parse(c).value();
  const auto& method = parsed.methods[0];
  EXPECT_EQ(method_invocation_count_with_opcode(parsed, method, c, kImpl, "shouldVerifyProductModel", "()Z", {}), 2u);
  EXPECT_EQ(method_invocation_count_with_opcode(parsed, method, c, kImpl, "shouldVerifyProductModel", "()Z", kInvokeStatic), 1u);
  EXPECT_EQ(method_member_reference_count(parsed, method, c, kImpl, "shouldVerifyProductModel", "()Z"), 1u);
  EXPECT_EQ(method_total_invocation_count(method, c), 3);

  const std::string truncated = bytes({0x2A, 184, 0, 11, 0xC4});  // wide without its opcode
  const std::string t = class_file(pool, members({code_method(0, 2, 3, 1, truncated, 3)}));
  const auto tp = ParsedClass::parse(t).value();
  EXPECT_EQ(method_invocation_count_with_opcode(tp, tp.methods[0], t, kImpl, "shouldVerifyProductModel", "()Z", {}), 0u);
  EXPECT_EQ(method_total_invocation_count(tp.methods[0], t), -1);
}

}  // namespace
}  // namespace velmora::jar
