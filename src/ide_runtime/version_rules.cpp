/*
 * Reads versions and build numbers out of loosely written text and decides from them which Java
 * and which IDE installation fit a project. Build text takes one of two paths: a lenient one that
 * picks a number out of surrounding words, used for comparisons and hints, and a strict one for
 * installed applications that also checks the product code against the bundle's name. Comparisons
 * run on numeric groups, which come from the lenient path. The hint checks sit on top and let a
 * build pass when a bound cannot be compared. The only shared data are the constant tables of
 * product codes.
 */
#include "ide_runtime/version_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ide_runtime/text_lines.hpp"
#include "paths/paths.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

using detail::is_dotted_digit_groups;
using detail::split_on;
using detail::strip_one_quote_pair;
using detail::trim_end_matches;
using detail::trim_matches;

constexpr std::array<std::string_view, 15> kKnownProductCodes = {"AI", "CL", "DB", "GO", "IC", "IU", "OC", "PC",
                                                                 "PS", "PY", "QA", "RD", "RM", "RR", "WS"};

// `word` has to be lower case, since it is searched for in a lower-cased name. `codes` does not
// own its elements; it refers to the constant arrays below, which live as long as the program.
struct ProductFamily {
  std::string_view word;
  std::span<const std::string_view> codes;
};

constexpr std::array<std::string_view, 1> kStudioCodes = {"IC"};
constexpr std::array<std::string_view, 1> kRustRoverCodes = {"RR"};
constexpr std::array<std::string_view, 2> kIdeaCodes = {"IC", "IU"};
constexpr std::array<std::string_view, 2> kPyCharmCodes = {"PC", "PY"};
constexpr std::array<std::string_view, 1> kWebStormCodes = {"WS"};
constexpr std::array<std::string_view, 1> kGoLandCodes = {"GO"};
constexpr std::array<std::string_view, 1> kCLionCodes = {"CL"};
constexpr std::array<std::string_view, 1> kDataGripCodes = {"DB"};
constexpr std::array<std::string_view, 1> kRiderCodes = {"RD"};
constexpr std::array<std::string_view, 1> kRubyMineCodes = {"RM"};
constexpr std::array<std::string_view, 1> kPhpStormCodes = {"PS"};
constexpr std::array<std::string_view, 1> kAppCodeCodes = {"OC"};
constexpr std::array<std::string_view, 1> kAquaCodes = {"QA"};

// The first row whose word the lower-cased bundle name contains decides.
const std::array<ProductFamily, 13> kProductFamilies = {{
    {"zedorizid studio", kStudioCodes},
    {"rustrover", kRustRoverCodes},
    {"intellij idea", kIdeaCodes},
    {"pycharm", kPyCharmCodes},
    {"webstorm", kWebStormCodes},
    {"goland", kGoLandCodes},
    {"clion", kCLionCodes},
    {"datagrip", kDataGripCodes},
    {"rider", kRiderCodes},
    {"rubymine", kRubyMineCodes},
    {"phpstorm", kPhpStormCodes},
    {"appcode", kAppCodeCodes},
    {"aqua", kAquaCodes},
}};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

// The bundle's file stem, lower-cased in ASCII; nothing when it is not UTF-8.
std::optional<std::string> lower_bundle_stem(const std::filesystem::path& app_path) {
  const auto name = paths::file_name(app_path.native());
  if (!name || !text::is_valid_utf8(*name)) return std::nullopt;
  const std::filesystem::path name_path{std::string(*name)};
  // The stem drops the last extension, so "Name 2023.1.app" is matched as "name 2023.1".
  return text::ascii_lower(name_path.stem().native());
}

bool is_known_product_code(std::string_view code) {
  return std::find(kKnownProductCodes.begin(), kKnownProductCodes.end(), code) != kKnownProductCodes.end();
}

bool build_satisfies(std::string_view build, const IntellijCompatibilityHint& hint) {
  // Exact is a comparison of text, without zero padding: "223.1" does not satisfy an exact
  // "223.1.0".
  if (hint.exact && build != *hint.exact) return false;
  if (hint.since) {
    const auto order = compare_intellij_build_numbers(build, *hint.since);
    // An absent order, from a bound that does not parse, falls through and does not exclude the
    // build.
    if (order && *order == std::strong_ordering::less) return false;
  }
  if (hint.until) {
    std::string_view until = *hint.until;
    // A pattern has to be handled here, because the comparison below cannot parse "*" and would
    // let every build pass.
    if (until.ends_with(".*")) {
      const auto prefix = until.substr(0, until.size() - 2);
      // The character after the prefix must be a dot: for "223.*" both "223" and "223.8836.35" are
      // on the branch, "2231.5" is not.
      const bool on_branch =
          build == prefix || (build.starts_with(prefix) && build.size() > prefix.size() && build[prefix.size()] == '.');
      if (!on_branch) return false;
    } else {
      // A plain upper bound is padded with zeros, so "223" admits "223.0" but not "223.8836".
      const auto order = compare_intellij_build_numbers(build, until);
      if (order && *order == std::strong_ordering::greater) return false;
    }
  }
  return true;
}

}  // namespace

std::string JavaRuntimeRequirement::display_name() const {
  return jetbrains_runtime ? fmt::format("JetBrains Runtime {}", feature_version)
                           : fmt::format("Java {}", feature_version);
}

std::optional<std::uint32_t> infer_java_feature_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const auto start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const auto value = text::parse_decimal<std::uint32_t>(text.substr(start, i - start));
    // The run was consumed whole, so "2023" is rejected as one number and not read as 20 and 23.
    // The 1 is skipped for the old "1.8" form, where the feature version comes second.
    if (value && *value < 100 && *value != 1) return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> infer_java_feature_version_from_runtime_reference(std::string_view reference) {
  const auto trimmed = text::trim(reference);
  if (trimmed.empty()) return std::nullopt;
  // The final component is the closest evidence and goes first. For "/x/jdk-17.jdk/Contents/Home"
  // it is "Home", which has no digits, so the bundle directory below supplies 17.
  if (const auto name = paths::file_name(trimmed); name && text::is_valid_utf8(*name)) {
    if (auto version = infer_java_feature_version(*name)) return version;
  }
  const auto parts = paths::components(trimmed);
  // The three-component minimum guards the indexes below, which count back from the end.
  if (parts.size() >= 3) {
    const auto& home = parts[parts.size() - 1];
    const auto& contents = parts[parts.size() - 2];
    const auto& bundle = parts[parts.size() - 3];
    if (home.kind == paths::ComponentKind::normal && contents.kind == paths::ComponentKind::normal &&
        text::ascii_iequals(home.bytes, "Home") && text::ascii_iequals(contents.bytes, "Contents") &&
        bundle.kind == paths::ComponentKind::normal && text::is_valid_utf8(bundle.bytes)) {
      if (auto version = infer_java_feature_version(bundle.bytes)) return version;
    }
  }
  // Digits in some other directory of a path say nothing reliable about Java: "/opt/disk2/jdk"
  // gives nothing here, where a search of the whole text would give 2.
  if (is_intellij_runtime_path_reference(trimmed)) return std::nullopt;
  return infer_java_feature_version(trimmed);
}

bool is_intellij_runtime_path_reference(std::string_view text_value) {
  const auto t = text::trim(text_value);
  if (t.empty()) return false;
  // A slash or backslash anywhere already decides, so of the prefix tests only "$PROJECT_DIR$"
  // adds a case: that text standing alone.
  return t.starts_with('/') || t.starts_with("~/") || t.starts_with("~\\") || t.starts_with("$PROJECT_DIR$") ||
         contains(t, "/") || contains(t, "\\");
}

std::optional<std::string> parse_gradle_string_property(std::string_view text_value, std::string_view key) {
  for (auto raw : detail::split_lines(text_value)) {
    const auto line = text::trim(raw);
    if (line.starts_with("//") || !contains(line, key)) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto value = text::trim(line.substr(eq + 1));
    // The comma stands outside the quotes, so it goes first: "'223'," becomes "'223'" and then
    // "223". In the other order the quotes would not form a pair.
    value = text::trim(trim_end_matches(value, ','));
    value = text::trim(strip_one_quote_pair(value));
    // An empty value does not end the search; a later line may still supply one.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> normalize_intellij_build_number(std::string_view text_value) {
  std::string_view candidate = text_value;
  for (auto word : detail::white_space_words(text_value)) {
    // Takes the first word that has both a dot and a digit, so "Build IU-223.8836.35 final" yields
    // "IU-223.8836.35". When no word qualifies the whole text stays the candidate, which lets a
    // bare "223" through.
    if (contains(word, ".") && std::any_of(word.begin(), word.end(), is_digit)) {
      candidate = word;
      break;
    }
  }
  auto value = text::trim(candidate);
  value = trim_matches(value, '"');
  value = trim_matches(value, '\'');
  value = trim_end_matches(value, ',');
  value = text::trim(value);
  // The last dash counts, so whatever stands before it is dropped unchecked: "IU-223.8836" becomes
  // "223.8836".
  if (const auto dash = value.rfind('-'); dash != std::string_view::npos) {
    value = text::trim(value.substr(dash + 1));
  }
  if (value.empty() || contains(value, "*") || !is_dotted_digit_groups(value)) return std::nullopt;
  return std::string(value);
}

std::optional<InstallationBuildParts> strict_intellij_installation_build_parts(std::string_view text_value) {
  const auto t = text::trim(text_value);
  InstallationBuildParts parts;
  std::string_view build = t;
  // The first dash splits here, unlike in the lenient reader, so a second dash stays in the build
  // and fails the digit test: "IU-223.1.2-3" gives nothing. Without a dash the whole text is the
  // build and the code stays absent.
  if (const auto dash = t.find('-'); dash != std::string_view::npos) {
    const auto code = t.substr(0, dash);
    build = t.substr(dash + 1);
    if (code.empty()) return std::nullopt;
    parts.product_code = std::string(code);
  }
  if (build.empty() || !is_dotted_digit_groups(build)) return std::nullopt;
  // Two dots make three groups: "223.8836" is refused, "223.8836.35" is accepted.
  if (std::count(build.begin(), build.end(), '.') < 2) return std::nullopt;
  parts.build = std::string(build);
  return parts;
}

bool installation_product_code_is_supported(const std::filesystem::path& app_path, std::string_view product_code) {
  if (product_code.size() != 2 || !is_known_product_code(product_code)) return false;
  const auto stem = lower_bundle_stem(app_path);
  // A bundle name that cannot be read contradicts nothing, so the known code is enough.
  if (!stem) return true;
  for (const auto& family : kProductFamilies) {
    if (contains(*stem, family.word)) {
      // The first family found in the name settles the answer; later rows are not tried, so the
      // order of the table matters when a name contains two words.
      return std::find(family.codes.begin(), family.codes.end(), product_code) != family.codes.end();
    }
  }
  return true;
}

std::optional<std::string> normalize_intellij_product_info_build_number(std::string_view text_value,
                                                                        const std::optional<std::string>& product_code,
                                                                        const std::filesystem::path& app_path) {
  auto parts = strict_intellij_installation_build_parts(text_value);
  if (!parts) return std::nullopt;
  // With no code in the build text, a declared code only has to fit the application, and a missing
  // one is no obstacle.
  if (!parts->product_code) {
    if (!product_code || installation_product_code_is_supported(app_path, *product_code)) return parts->build;
    return std::nullopt;
  }
  // A code in the build text needs an equal declared code. "IU-223.8836.35" with no declared code
  // gives nothing here, while the build.txt reader accepts it if the code fits the bundle.
  if (product_code && *product_code == *parts->product_code &&
      installation_product_code_is_supported(app_path, *product_code)) {
    return parts->build;
  }
  return std::nullopt;
}

std::optional<BuildTxtNumber> normalize_intellij_build_txt_number(std::string_view text_value,
                                                                  const std::optional<std::string>& product_code,
                                                                  const std::filesystem::path& app_path) {
  auto parts = strict_intellij_installation_build_parts(text_value);
  if (!parts) return std::nullopt;
  if (parts->product_code) {
    // The code in the text is checked against the bundle by itself; a declared code is optional,
    // but must agree when present.
    if (installation_product_code_is_supported(app_path, *parts->product_code) &&
        (!product_code || *product_code == *parts->product_code)) {
      return BuildTxtNumber{std::move(parts->build), std::move(parts->product_code)};
    }
    return std::nullopt;
  }
  if (!product_code || installation_product_code_is_supported(app_path, *product_code)) {
    // The declared code served only as a check and is not passed on: the result's code is absent
    // unless the text itself carried one.
    return BuildTxtNumber{std::move(parts->build), std::nullopt};
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> parse_intellij_build_segments(std::string_view text_value) {
  // Normalising first means a product prefix is accepted: "IU-223.8836.35" gives 223, 8836 and 35.
  const auto build = normalize_intellij_build_number(text_value);
  if (!build) return std::nullopt;
  std::vector<std::uint32_t> segments;
  for (auto group : split_on(*build, '.')) {
    const auto value = text::parse_decimal<std::uint32_t>(group);
    // One group too large for 32 bits, such as 4294967296, voids the whole build, so no shortened
    // list is returned.
    if (!value) return std::nullopt;
    segments.push_back(*value);
  }
  return segments;
}

std::optional<std::strong_ordering> compare_intellij_build_numbers(std::string_view a, std::string_view b) {
  const auto left = parse_intellij_build_segments(a);
  const auto right = parse_intellij_build_segments(b);
  if (!left || !right) return std::nullopt;
  const auto n = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Groups compare as numbers, so "223.9" is less than "223.10". A missing group reads as 0, so
    // "223.8836" is less than "223.8836.35".
    const std::uint32_t x = i < left->size() ? (*left)[i] : 0;
    const std::uint32_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::optional<JavaRuntimeRequirement> java_requirement_for_intellij_branch(std::string_view branch) {
  // The branch must be the bare first group; a full build such as "241.100.1" finds no entry. None
  // of the entries asks for the JetBrains runtime.
  if (branch == "241") return JavaRuntimeRequirement{21, false};
  if (branch == "223") return JavaRuntimeRequirement{11, false};
  if (branch == "129" || branch == "123") return JavaRuntimeRequirement{7, false};
  return std::nullopt;
}

bool build_matches_intellij_compatibility(const std::optional<std::string>& build_number,
                                          std::span<const IntellijCompatibilityHint> hints) {
  // An unknown build matches nothing, not even an empty list of hints.
  if (!build_number) return false;
  const auto build = normalize_intellij_build_number(*build_number);
  if (!build) return false;
  // The build is normalised once for all hints, so a product prefix is gone before the exact test.
  // Hints are combined with "and": one that fails excludes the build.
  return std::all_of(hints.begin(), hints.end(),
                     [&](const IntellijCompatibilityHint& hint) { return build_satisfies(*build, hint); });
}

bool ide_matches_intellij_compatibility(const IdeInstallation& installation,
                                        std::span<const IntellijCompatibilityHint> hints) {
  return build_matches_intellij_compatibility(installation.build_number, hints);
}

std::string intellij_compatibility_summary(std::span<const IntellijCompatibilityHint> hints) {
  std::string out;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const auto& hint = hints[i];
    // Collected first so that commas stand only between the parts present: since "223" and until
    // "231.*" give "since=223,until=231.*", followed by the reason.
    std::vector<std::string> members;
    if (hint.exact) members.push_back(fmt::format("exact={}", *hint.exact));
    if (hint.since) members.push_back(fmt::format("since={}", *hint.since));
    if (hint.until) members.push_back(fmt::format("until={}", *hint.until));
    if (i > 0) out += "; ";
    out += fmt::format("{} from {}", fmt::join(members, ","), hint.reason);
  }
  return out;
}

std::optional<std::filesystem::path> idea_app_path_from_idea_home(const std::filesystem::path& idea_home) {
  const auto parts = paths::components(idea_home.native());
  // The comparison is case-sensitive, unlike the one for Java homes above: "/x/Y.app/Contents"
  // gives "/x/Y.app", while a path ending in "contents" comes back unchanged.
  if (!parts.empty() && parts.back().kind == paths::ComponentKind::normal && parts.back().bytes == "Contents") {
    auto parent = paths::parent(idea_home.native());
    if (!parent) return std::nullopt;
    return std::filesystem::path(std::move(*parent));
  }
  return idea_home;
}

}  // namespace velmora::ide_runtime
