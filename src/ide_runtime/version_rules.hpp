#pragma once
// Java version and IntelliJ build rules: the pure text rules on which the IDE and Java
// inventory reads its evidence. Java feature versions from version texts, JDK names and
// paths; the one-line Gradle property reader; IntelliJ build numbers in their normal forms,
// their comparison and the product codes an application family may carry; the branch to
// Java table; compatibility hints and the IDEA_HOME to application derivation.
//
// Nothing here reads a file, keeps state or fails: text that cannot be read as what is
// asked gives an absent result. Any thread may call these functions at the same time.
// "Trimmed" always means Unicode white space removed at both ends.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

// What a project needs of its Java runtime.
struct JavaRuntimeRequirement {
  std::uint32_t feature_version = 0;
  bool jetbrains_runtime = false;

  // "JetBrains Runtime {}" or "Java {}" with the feature version.
  std::string display_name() const;
  bool operator==(const JavaRuntimeRequirement&) const = default;
};

// One item of IntelliJ build evidence of a project (in memory only). Every stored hint has
// at least one of exact, since and until; `until` may be a branch pattern such as "223.*".
struct IntellijCompatibilityHint {
  std::string source;
  std::string reason;
  std::optional<std::string> exact;
  std::optional<std::string> since;
  std::optional<std::string> until;
  bool operator==(const IntellijCompatibilityHint&) const = default;
};

// --- Java versions and references ---

// The first maximal run of ASCII digits whose value fits 32 bits, is below 100 and is not 1:
// "1.8.0_292" -> 8, "17.0.9" -> 17, "openjdk-2023-11" -> 11; nothing without such a run.
std::optional<std::uint32_t> infer_java_feature_version(std::string_view text);

// The feature version a JDK path or JDK table name implies: from its final component, else
// from the bundle directory of a ".../X/Contents/Home" path, else (only when the reference is
// not a path) from the whole reference.
std::optional<std::uint32_t> infer_java_feature_version_from_runtime_reference(std::string_view reference);

// True when the trimmed text is absolute, starts with "~/", "~\" or "$PROJECT_DIR$", or
// contains "/" or "\"; a JDK table name such as "corretto-17" is not a path.
bool is_intellij_runtime_path_reference(std::string_view text);

// The first non-empty literal value of `key` assigned on a line of Gradle text (comments
// "//" skipped, trailing commas and one pair of quotes removed). A line naming the key
// without "=" ends the search with nothing. No expansion, no evaluation.
std::optional<std::string> parse_gradle_string_property(std::string_view text, std::string_view key);

// --- Build numbers and product codes ---

// A build number in normal form (digit groups joined by ".", leading zeros kept) taken from a
// build file's text; a product code prefix ("IU-") is dropped; "223.*" gives nothing.
std::optional<std::string> normalize_intellij_build_number(std::string_view text);

// An installed build "[CODE-]N.N.N..." (at least three digit groups). The code is not checked.
struct InstallationBuildParts {
  std::optional<std::string> product_code;
  std::string build;
  bool operator==(const InstallationBuildParts&) const = default;
};
std::optional<InstallationBuildParts> strict_intellij_installation_build_parts(std::string_view text);

// True when `product_code` is a known IntelliJ product code allowed for the product family
// that the application's bundle name shows.
bool installation_product_code_is_supported(const std::filesystem::path& app_path, std::string_view product_code);

// The build of an application's product-info.json "buildNumber", given the "productCode" it
// declared; nothing when the two disagree or the code does not fit the application.
std::optional<std::string> normalize_intellij_product_info_build_number(std::string_view text,
                                                                        const std::optional<std::string>& product_code,
                                                                        const std::filesystem::path& app_path);

// The build (and the product code it carries, if any) of an application's build.txt text.
struct BuildTxtNumber {
  std::string build;
  std::optional<std::string> product_code;
  bool operator==(const BuildTxtNumber&) const = default;
};
std::optional<BuildTxtNumber> normalize_intellij_build_txt_number(std::string_view text,
                                                                  const std::optional<std::string>& product_code,
                                                                  const std::filesystem::path& app_path);

// The numeric groups of a normalised build; nothing when a group does not fit 32 bits.
std::optional<std::vector<std::uint32_t>> parse_intellij_build_segments(std::string_view text);

// Compares two builds group by group, the shorter padded with zeros ("223" == "223.0.0");
// nothing when either does not parse.
std::optional<std::strong_ordering> compare_intellij_build_numbers(std::string_view a, std::string_view b);

// --- IntelliJ branches, compatibility hints and IDEA_HOME ---

// The Java requirement of an IntelliJ branch ("241" -> Java 21, "223" -> 11, "129" and
// "123" -> 7); nothing for any other branch.
std::optional<JavaRuntimeRequirement> java_requirement_for_intellij_branch(std::string_view branch);

// Whether an installation build number satisfies every hint: it must normalise to a build;
// an empty list is then satisfied. A comparison that cannot be made never excludes.
bool build_matches_intellij_compatibility(const std::optional<std::string>& build_number,
                                          std::span<const IntellijCompatibilityHint> hints);

// The same for an installation's build_number.
bool ide_matches_intellij_compatibility(const IdeInstallation& installation,
                                        std::span<const IntellijCompatibilityHint> hints);

// "exact=..,since=..,until=.. from {reason}" per hint, joined with "; ".
std::string intellij_compatibility_summary(std::span<const IntellijCompatibilityHint> hints);

// The application bundle an IDEA_HOME value names: the parent of a final "Contents"
// component (nothing when there is none), else the value itself. Lexical only.
std::optional<std::filesystem::path> idea_app_path_from_idea_home(const std::filesystem::path& idea_home);

}  // namespace velmora::ide_runtime
