/*
 * Fixes, mostly as tables of inputs and results, the rules that read versions out of names, paths
 * and build files. They cover Java feature versions, IDE build numbers with their product codes,
 * and the matching of a build against compatibility hints. The parsers answer text they cannot
 * read with nullopt rather than an error. Build comparison does the same, and the matching builds
 * on that: a bound that cannot be compared does not exclude a build, but a build that cannot be
 * read does not match.
 */
#include "ide_runtime/version_rules.hpp"

#include <gtest/gtest.h>

namespace velmora::ide_runtime {
namespace {

using std::optional;
using std::string;

TEST(JavaFeatureVersion, FirstPlausibleDigitRun) {
  // Runs of digits are tried from left to right. A run of 1 is passed over, so "1.8.0_292" gives 8
  // and "1.0.2" gives 0, and so is a value above 99, so "openjdk-2023-11" gives 11. When no run is
  // left the result is nullopt, as for "1" and "100".
  const std::vector<std::pair<string, optional<std::uint32_t>>> cases = {
      {"1.8.0_292", 8},
      {"17.0.9", 17},
      {"jbr-21", 21},
      {"openjdk-2023-11", 11},
      {"no digits", {}},
      {"1", {}},
      {"100", {}},
      {"99", 99},
      {"java-1-8", 8},
      {"1.0.2", 0},
      {"99999999999-5", 5},         // a run over 32 bits is passed over
      {"jdk\xd9\xa1\xd9\xa7", {}},  // Arabic-Indic digits are not digits
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(infer_java_feature_version(input), expected) << input;
  }
}

TEST(JavaFeatureVersion, FromRuntimeReference) {
  // For a path, the component that names the runtime decides. A closing Contents/Home is stepped
  // over in any letter case, with or without a trailing slash, so zulu-21.jdk is what gets read. A
  // bare name is trimmed and read as a whole.
  const std::vector<std::pair<string, optional<std::uint32_t>>> cases = {
      {"/Library/Java/JavaVirtualMachines/jdk-17.0.2", 17},
      {"/Library/Java/JavaVirtualMachines/zulu-21.jdk/Contents/Home", 21},
      {"/Library/Java/JavaVirtualMachines/zulu-21.jdk/contents/HOME/", 21},
      {"/opt/jdks/custom/bin", {}},  // digits of other components are not trusted
      {"/opt/jdk17/custom", {}},
      {"jdk21", 21},
      {"corretto-17", 17},
      {"  corretto-17  ", 17},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(infer_java_feature_version_from_runtime_reference(input), expected) << input;
  }
}

TEST(RuntimePathReference, PathsAndTableNames) {
  // A name without a separator, leading tilde or macro is an entry of a runtime table and not a
  // path. "$PROJECT_DIR$jdk" shows that the macro is enough without a slash, and either kind of
  // slash is enough without a prefix.
  EXPECT_FALSE(is_intellij_runtime_path_reference("corretto-17"));
  EXPECT_FALSE(is_intellij_runtime_path_reference(""));
  EXPECT_FALSE(is_intellij_runtime_path_reference("  "));
  EXPECT_TRUE(is_intellij_runtime_path_reference("~/jdks/17"));
  EXPECT_TRUE(is_intellij_runtime_path_reference("~\\jdks"));
  EXPECT_TRUE(is_intellij_runtime_path_reference("$PROJECT_DIR$jdk"));
  EXPECT_TRUE(is_intellij_runtime_path_reference("jdks/17"));
  EXPECT_TRUE(is_intellij_runtime_path_reference("jdks\\17"));
  EXPECT_TRUE(is_intellij_runtime_path_reference(" /opt/jdk "));
}

TEST(GradleProperty, CommentsCommasQuotesAndEarlyEnd) {
  // The commented line names the same key but is skipped. On the next one the trailing comma has
  // to go before the quotes can be stripped.
  EXPECT_EQ(parse_gradle_string_property("// ijMajorVersion = '2022'\n  ijMajorVersion = '2023',\n", "ijMajorVersion"),
            "2023");
  EXPECT_EQ(parse_gradle_string_property("\r\nijMajorVersion = '2023'\r\n", "ijMajorVersion"), "2023");
  // A mention without "=" ends the search.
  EXPECT_EQ(parse_gradle_string_property("println ijMajorVersion\nijMajorVersion = '2023'\n", "ijMajorVersion"),
            std::nullopt);
  // An empty value moves on to the next line.
  EXPECT_EQ(parse_gradle_string_property("gosuVersion = ''\ngosuVersion = \"1.18.2\",,\n", "gosuVersion"), "1.18.2");
  EXPECT_EQ(parse_gradle_string_property("other = 1\n", "gosuVersion"), std::nullopt);
  // One pair of quotes only, and never a lone quote.
  EXPECT_EQ(parse_gradle_string_property("k = \"'x'\"", "k"), "'x'");
  EXPECT_EQ(parse_gradle_string_property("k = \"", "k"), "\"");
}

TEST(BuildNumber, Normalize) {
  // Quotes, a product prefix and surrounding words are shed, but the segments stay text, so
  // "007.01" keeps its zeros. An empty or non-numeric segment rejects the whole number: "223..1"
  // and "223.x" are not cut down to 223.
  const std::vector<std::pair<string, optional<string>>> cases = {
      {"  223.8617.56  ", "223.8617.56"},
      {" \"223.8617.56\" ", "223.8617.56"},
      {" IU-223.8617.56 ", "223.8617.56"},
      {"'223.8617.56'", "223.8617.56"},
      {"Build #IU-241.14494.240, built on May 1", "241.14494.240"},
      {"223", "223"},
      {"007.01", "007.01"},
      {"2023.1 EAP", "2023.1"},
      {"223..1", {}},
      {"223.x", {}},
      {"223.*", {}},
      {"", {}},
      {"EAP", {}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_intellij_build_number(input), expected) << input;
  }
}

TEST(BuildNumber, StrictInstallationParts) {
  // Stricter than the normalization above, which accepts "223" alone: two segments are too few
  // here, and a dash needs a product code before it and a number after it. Without a dash the code
  // is nullopt.
  EXPECT_EQ(strict_intellij_installation_build_parts("IU-223.8617.56"),
            (InstallationBuildParts{string("IU"), "223.8617.56"}));
  EXPECT_EQ(strict_intellij_installation_build_parts(" 241.1.1 "), (InstallationBuildParts{std::nullopt, "241.1.1"}));
  EXPECT_EQ(strict_intellij_installation_build_parts("223.8617"), std::nullopt);
  EXPECT_EQ(strict_intellij_installation_build_parts("-223.1.1"), std::nullopt);
  EXPECT_EQ(strict_intellij_installation_build_parts("IU-"), std::nullopt);
  EXPECT_EQ(strict_intellij_installation_build_parts("IU-223.1.x"), std::nullopt);
  EXPECT_EQ(strict_intellij_installation_build_parts("IU-223..1"), std::nullopt);
}

TEST(ProductCodes, FamilyTable) {
  // The bundle name selects the family, and the family limits the codes: IC fits both of the first
  // two bundles, IU just the first.
  const std::filesystem::path idea = "/Applications/IntelliJ IDEA CE.app";
  EXPECT_TRUE(installation_product_code_is_supported(idea, "IC"));
  EXPECT_TRUE(installation_product_code_is_supported(idea, "IU"));
  EXPECT_FALSE(installation_product_code_is_supported(idea, "PY"));
  const std::filesystem::path studio = "/Applications/Zedorizid Studio.app";
  EXPECT_TRUE(installation_product_code_is_supported(studio, "IC"));
  EXPECT_FALSE(installation_product_code_is_supported(studio, "IU"));
  // A name of no known family accepts a known code from any of them, but the code must match
  // exactly, so a longer or lower-case form fails.
  const std::filesystem::path unknown = "/Applications/Something.app";
  EXPECT_TRUE(installation_product_code_is_supported(unknown, "RR"));
  EXPECT_FALSE(installation_product_code_is_supported(unknown, "XX"));
  EXPECT_FALSE(installation_product_code_is_supported(unknown, "IIU"));
  EXPECT_FALSE(installation_product_code_is_supported(unknown, "ic"));
  // A bundle name that is not UTF-8 allows every known code.
  EXPECT_TRUE(
      installation_product_code_is_supported("/Applications/Py\xff"
                                             "Charm.app",
                                             "WS"));
}

TEST(ProductCodes, ProductInfoAndBuildTxt) {
  const std::filesystem::path pycharm = "/Applications/PyCharm.app";
  // In product info the prefix and the separate code have to agree, and a prefix without a
  // separate code is refused. A bare number passes without a code, but a code from outside the
  // family, such as IU for PyCharm, still rejects it.
  EXPECT_EQ(normalize_intellij_product_info_build_number("PY-241.1.1", string("PY"), pycharm), "241.1.1");
  EXPECT_EQ(normalize_intellij_product_info_build_number("PY-241.1.1", string("PC"), pycharm), std::nullopt);
  EXPECT_EQ(normalize_intellij_product_info_build_number("PY-241.1.1", std::nullopt, pycharm), std::nullopt);
  EXPECT_EQ(normalize_intellij_product_info_build_number("241.1.1", std::nullopt, pycharm), "241.1.1");
  EXPECT_EQ(normalize_intellij_product_info_build_number("241.1.1", string("IU"), pycharm), std::nullopt);

  // More lenient than product info: the prefix may stand alone if the family allows it, and it is
  // returned with the number. A code given by the caller must equal the prefix. With a bare number
  // that code is checked against the family but not returned, hence the nullopt below.
  EXPECT_EQ(normalize_intellij_build_txt_number("PC-241.1.1\n", std::nullopt, pycharm),
            (BuildTxtNumber{"241.1.1", string("PC")}));
  EXPECT_EQ(normalize_intellij_build_txt_number("PC-241.1.1", string("PY"), pycharm), std::nullopt);
  EXPECT_EQ(normalize_intellij_build_txt_number("IU-241.1.1", std::nullopt, pycharm), std::nullopt);
  EXPECT_EQ(normalize_intellij_build_txt_number("241.1.1", string("PY"), pycharm),
            (BuildTxtNumber{"241.1.1", std::nullopt}));
  EXPECT_EQ(normalize_intellij_build_txt_number("241.1.1", string("WS"), pycharm), std::nullopt);
}

TEST(BuildNumber, Comparison) {
  // Segments are compared as numbers from the left, and a missing one counts as zero: "223.0"
  // equals "223", while "223.8617" lies below "223.8617.56". A wildcard has no numeric value, so
  // it gives no ordering.
  EXPECT_EQ(compare_intellij_build_numbers("223.0", "223"), std::strong_ordering::equal);
  EXPECT_EQ(compare_intellij_build_numbers("223.8617", "223.8617.56"), std::strong_ordering::less);
  EXPECT_EQ(compare_intellij_build_numbers("241", "223.9999.9"), std::strong_ordering::greater);
  EXPECT_EQ(compare_intellij_build_numbers("241.1", "223.9999"), std::strong_ordering::greater);
  EXPECT_EQ(compare_intellij_build_numbers("223.*", "223"), std::nullopt);
  // 4294967296 is 2^32, one more than a 32-bit segment can hold, so there is no ordering even
  // though the first segments differ. The largest value that fits, 4294967295, still parses in the
  // last check.
  EXPECT_EQ(compare_intellij_build_numbers("223", "4294967296.1"), std::nullopt);
  EXPECT_EQ(parse_intellij_build_segments("IU-4294967295.01"), (std::vector<std::uint32_t>{4294967295u, 1}));
}

TEST(Compatibility, HintsAndSummary) {
  // The last three values are the exact, since and until builds, in that order; an empty one sets
  // no limit.
  const IntellijCompatibilityHint branch{"gw-build.gradle", "gosu_version_mapping", {}, "223.0", "223.*"};
  const IntellijCompatibilityHint pinned{"plugin.jar", "plugin_metadata", {}, {}, "241.14494.240"};
  const IntellijCompatibilityHint exact{"build.txt", "legacy_idea_build_txt", "223.8617.56", {}, {}};
  // A null build stands for one that is not known and is passed on as nullopt.
  const auto matches = [](const char* build, std::initializer_list<IntellijCompatibilityHint> hints) {
    return build_matches_intellij_compatibility(build ? optional<string>(build) : std::nullopt,
                                                std::vector<IntellijCompatibilityHint>(hints));
  };
  EXPECT_TRUE(matches("223.8617.56", {branch}));
  // The wildcard covers a branch by its whole first segment: 223 and 223.8617.56 are inside, while
  // 2231.1 is outside although its text begins the same way.
  EXPECT_TRUE(matches("223", {branch}));
  EXPECT_FALSE(matches("2231.1", {branch}));
  EXPECT_FALSE(matches("241.1.1", {branch}));
  // An until without a wildcard is inclusive: build 241.14494.240 itself still matches, and the
  // next one, 241.14494.241, does not.
  EXPECT_TRUE(matches("241.14494.240", {pinned}));
  EXPECT_FALSE(matches("241.14494.241", {pinned}));
  EXPECT_TRUE(matches("IU-223.8617.56", {exact, branch}));
  EXPECT_FALSE(matches("223.8617.57", {exact}));
  // A comparison that cannot be made never excludes.
  EXPECT_TRUE(matches("223.1", {IntellijCompatibilityHint{"s", "r", {}, "99999999999.1", {}}}));
  EXPECT_TRUE(matches("223.1", {}));
  // Without a readable build the answer is false even when there are no hints to violate.
  EXPECT_FALSE(matches(nullptr, {}));
  EXPECT_FALSE(matches("unknown", {}));

  // Unset limits are left out, set ones are joined by commas, and several hints by a semicolon.
  // The wildcard is printed as written.
  EXPECT_EQ(intellij_compatibility_summary(std::vector{branch}), "since=223.0,until=223.* from gosu_version_mapping");
  EXPECT_EQ(intellij_compatibility_summary(std::vector{exact, pinned}),
            "exact=223.8617.56 from legacy_idea_build_txt; until=241.14494.240 from plugin_metadata");
  EXPECT_EQ(intellij_compatibility_summary({}), "");
}

TEST(Requirement, DisplayNameAndBranchTable) {
  EXPECT_EQ((JavaRuntimeRequirement{17, false}).display_name(), "Java 17");
  EXPECT_EQ((JavaRuntimeRequirement{21, true}).display_name(), "JetBrains Runtime 21");
  EXPECT_EQ(java_requirement_for_intellij_branch("241"), (JavaRuntimeRequirement{21, false}));
  EXPECT_EQ(java_requirement_for_intellij_branch("223"), (JavaRuntimeRequirement{11, false}));
  EXPECT_EQ(java_requirement_for_intellij_branch("123"), (JavaRuntimeRequirement{7, false}));
  // Branch 232 lies between 223 and 241, which both have a requirement, yet it gets nullopt: a
  // branch outside the table does not borrow from its neighbours.
  EXPECT_EQ(java_requirement_for_intellij_branch("232"), std::nullopt);
}

TEST(IdeaHome, ApplicationFromIdeaHome) {
  // Takes off a last component spelled exactly "Contents", with or without a trailing slash. Other
  // paths come back unchanged, the lower-case spelling included, and "Contents" alone leaves an
  // empty path.
  EXPECT_EQ(idea_app_path_from_idea_home("/Applications/Studio.app/Contents"), "/Applications/Studio.app");
  EXPECT_EQ(idea_app_path_from_idea_home("/Applications/Studio.app/Contents/"), "/Applications/Studio.app");
  EXPECT_EQ(idea_app_path_from_idea_home("/Applications/Studio.app"), "/Applications/Studio.app");
  EXPECT_EQ(idea_app_path_from_idea_home("/Applications/Studio.app/contents"), "/Applications/Studio.app/contents");
  EXPECT_EQ(idea_app_path_from_idea_home("Contents"), "");
}

}  // namespace
}  // namespace velmora::ide_runtime
