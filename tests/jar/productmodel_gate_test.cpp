#include "jar/productmodel_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jar/class_bytes.hpp"
#include "jar/jar_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using namespace testing;

std::string inspected(std::string_view class_bytes) {
  const auto inspection = inspect_productmodel_impl_class(class_bytes);
  if (!inspection) return inspection.error().text();
  return fmt::format("disabled={} exact={} property={}", inspection->verification_disabled,
                     inspection->exact_legacy_patch, inspection->uses_skip_property);
}

TEST(ProductModelGate, ClassifiesTheGateShapes) {
  // ldc "gw.pm.skipvalidation" (#5), getfield-like read, ireturn
  const std::string property_gate = bytes({0x12, 5, 0x2A, 0xB4, 0, 1, 0xAC});
  const std::string heuristic_gate = bytes({0x12, 7, 0x99, 0, 3, 0x04, 0xAC});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {gate_class(bytes({3, 0xAC})), "disabled=true exact=true property=false"},
      {gate_class(bytes({3, 0xAC, 0, 0, 3, 0xAC})), "disabled=true exact=true property=false"},
      {gate_class(bytes({3, 0xAC, 1, 0, 3, 0xAC})), "disabled=true exact=false property=false"},
      {gate_class(bytes({4, 0xAC})), "disabled=false exact=false property=false"},
      {gate_class(bytes({4, 0xAC, 0, 0, 4, 0xAC})), "disabled=false exact=false property=false"},
      {gate_class(property_gate), "disabled=false exact=false property=true"},
      {gate_class(heuristic_gate), "disabled=false exact=false property=false"},
      {gate_class(bytes({0x2A, 0xAC, 0, 0})), "`shouldVerifyProductModel()Z` did not match a supported ProductModel "
                                              "verification gate shape"},
      {gate_class(bytes({4, 0xAC}), 0), "`shouldVerifyProductModel()Z` has max_stack=0 and cannot return a boolean "
                                        "patch value"},
      {gate_class(bytes({4, 0xAC}), 1, true), "`shouldVerifyProductModel()Z` has an exception table and is not a "
                                              "supported ProductModel verification gate shape"},
      {gate_class(bytes({0xAC})), "`shouldVerifyProductModel()Z` bytecode is too short to patch"},
      {class_file({utf8_entry("Code")}, members({})),
       "Zedorizid jar class `com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class` does not contain "
       "`shouldVerifyProductModel()Z`"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(inspected(cases[i].first), cases[i].second) << i;
  EXPECT_EQ(inspected(read_fixture_class(17, "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl")),
            "disabled=false exact=false property=false");
}

TEST(ProductModelGate, PatchesOnlyTheTwoByteGate) {
  std::string two = gate_class(bytes({4, 0xAC}));
  const std::string before = two;
  ASSERT_EQ(patch_productmodel_impl_class(two), false);
  EXPECT_EQ(two.size(), before.size());
  EXPECT_EQ(inspected(two), "disabled=true exact=true property=false");
  std::string again = two;
  EXPECT_EQ(patch_productmodel_impl_class(again), true);
  EXPECT_EQ(again, two);

  for (const std::string& code : {bytes({4, 0xAC, 0, 0, 4, 0xAC}), bytes({0x12, 5, 0x2A, 0xB4, 0, 1, 0xAC})}) {
    std::string longer = gate_class(code);
    const std::string unchanged = longer;
    const auto refused = patch_productmodel_impl_class(longer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("`shouldVerifyProductModel()Z` is {} bytes long; the legacy ProductModel verification patch "
                          "is applied only to a 2-byte gate, because the bytes it would leave after the return fail "
                          "class verification at server start",
                          code.size()));
    EXPECT_EQ(longer, unchanged);
  }
}

// Why the padded form is not written: HotSpot refuses the class at start-up.
TEST(ProductModelGate, RealJvmRefusesThePaddedLegacyForm) {
  const velmora::testing::TempDir dir;
  const auto classes = dir / "classes";
  std::filesystem::copy(release_dir(17) / "classes", classes, std::filesystem::copy_options::recursive);
  const auto path = classes / "com/zedorizid/pc/domain/productmodel/impl/ProductModelImpl.class";
  std::string bytes_ = velmora::testing::read_file(path);
  const auto parsed = ParsedClass::parse(bytes_).value();
  const auto gate = productmodel_verification_gate(parsed).value();
  ASSERT_EQ(gate.code.length, 5u);
  bytes_.replace(gate.code.offset, 5, std::string("\x03\xAC\x00\x03\xAC", 5));
  EXPECT_EQ(inspected(bytes_), "disabled=true exact=true property=false");
  velmora::testing::write_file(path, bytes_);
  const auto run = run_tool("java -Xshare:off -cp " + quoted(classes) + ":" + quoted(release_dir(17) / "typeloader") +
                            ":" + quoted(release_dir(17) / "harness.jar") + " fixture.Harness");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("java.lang.VerifyError"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velmora::jar
