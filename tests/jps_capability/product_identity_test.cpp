#include "jps_capability/product_identity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::headless_jps::dynamic_capability {
namespace {

namespace fs = std::filesystem;

std::string product_info(const std::string& code, const std::string& version, const std::string& plugins,
                         const std::string& modules = R"(, "modules": ["com.intellij.modules.java"])") {
  return fmt::format(R"({{"name": "IntelliJ IDEA", "productCode": {}, "version": {}, "buildNumber": " 243.26574.91 ",
  "bundledPlugins": {}{}, "other": {{"ignored": [1, 2]}}}})",
                     code, version, plugins, modules);
}

std::string parse_error(const std::string& json) {
  const auto parsed = parse_product_identity(json, "/ide/Resources/product-info.json");
  return parsed ? "ok" : parsed.error().text();
}

TEST(HeadlessJpsProductIdentity, TheFakeIdeIsIntellijIdeaCommunity) {
  const auto identity = read_product_identity(velmora::testing::fake_ide_dir() / "FakeIdea.app/Contents");
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->product_build, "IC-243.26574.91");
  EXPECT_EQ(identity->version, "2024.3.6");
  EXPECT_EQ(identity->bundled_plugins, std::vector<std::string>{"com.intellij.java"});
  EXPECT_TRUE(identity->modules.contains("com.intellij.modules.java"));

  const auto spaced = parse_product_identity(product_info(R"(" IC ")", R"("2024.3")", R"(["b", "a"])"), "/p");
  ASSERT_TRUE(spaced) << spaced.error().text();
  EXPECT_EQ(spaced->product_build, "IC-243.26574.91");
  EXPECT_EQ(spaced->bundled_plugin_ids, (std::set<std::string>{"a", "b"}));
}

TEST(HeadlessJpsProductIdentity, EachRefusalHasItsText) {
  const std::string v256(256, 'v');
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {product_info(R"("IU")", R"("1")", "[]"),
       "standalone JPS requires IntelliJ IDEA Community product code `IC`, found `IU`"},
      {product_info(R"("")", R"(1)", "[]"), "IDE product info is missing or has invalid `productCode`"},
      {product_info(R"("IC")", "\"" + v256 + "\"", "[]"), "ok"},
      {product_info(R"("IC")", "\"" + v256 + "v\"", "[]"), "IDE product info is missing or has invalid `version`"},
      {product_info(R"("IC")", R"("20\t24")", "[]"), "IDE product info is missing or has invalid `version`"},
      {product_info(R"("IC")", R"("1")", R"(["a", " a"])"),
       "IDE product info `bundledPlugins` contains a duplicate value"},
      {product_info(R"("IC")", R"("1")", R"(["a", 3])"), "IDE product info `bundledPlugins` contains an invalid value"},
      {product_info(R"("IC")", R"("1")", "[]", R"(, "modules": [])"), "ok"},
      {product_info(R"("IC")", R"("1")", "[]", ""), "IDE product info is missing `modules`"},
      {"{", "invalid `/ide/Resources/product-info.json`: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(parse_error(c.json).starts_with(c.error)) << parse_error(c.json);

  std::string many = "[";
  for (int i = 0; i < 16'385; ++i) many += fmt::format("{}\"m{}\"", i == 0 ? "" : ",", i);
  many += "]";
  EXPECT_EQ(parse_error(product_info(R"("IC")", R"("1")", "[]", ", \"modules\": " + many)),
            "IDE product info `modules` exceeds its safety bound");
}

TEST(HeadlessJpsProductIdentity, TheFileIsReadStablyWithinItsBound) {
  testing::TempDir dir;
  fs::create_directories(dir / "Contents/Resources");
  const fs::path file = dir / "Contents/Resources/product-info.json";
  testing::write_file(file, "");
  const auto empty = read_product_identity(dir / "Contents");
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().text(),
      fmt::format("IDE product metadata `{}` has an unsafe identity or exceeds its fingerprint bound", file.string()));
  testing::write_file(file, std::string(2'097'153, ' '));
  EXPECT_FALSE(read_product_identity(dir / "Contents"));
}

}  // namespace
}  // namespace velmora::headless_jps::dynamic_capability
