// The small operations of the Studio profile scan that other features share: hint records,
// the environment-key allow-list, idea.properties values, compatibility hints, the Java
// requirement of an IntelliJ build, path macros and the profile's Java home.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ide_runtime/java_selection.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/text_lines.hpp"
#include "paths/display.hpp"
#include "platform/unique_fd.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

// "JAVA{digits}{suffix}" with at least one digit.
bool is_numbered_java_key(std::string_view key, std::string_view suffix) {
  if (!key.starts_with("JAVA") || !key.ends_with(suffix) || key.size() <= 4 + suffix.size()) return false;
  const auto digits = key.substr(4, key.size() - 4 - suffix.size());
  return text::is_ascii_digits(digits);
}

std::optional<std::string> normalize_until(std::string_view raw) {
  auto value = text::trim(raw);
  value = detail::trim_matches(value, '"');
  value = detail::trim_matches(value, '\'');
  value = detail::trim_end_matches(value, ',');
  value = text::trim(value);
  if (const auto dash = value.rfind('-'); dash != std::string_view::npos) value = value.substr(dash + 1);
  if (value.ends_with(".*") && detail::is_dotted_digit_groups(value.substr(0, value.size() - 2))) {
    return std::string(value);
  }
  return normalize_intellij_build_number(value);
}

void push_hint(std::vector<OpenIdeProfileHint>& list, std::string_view key, std::string value, std::string source,
               std::string_view status, std::string_view reason) {
  list.push_back(OpenIdeProfileHint{std::string(key), std::move(value), std::move(source), std::string(status),
                                    std::string(reason)});
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const OpenIdeProfileHint& hint) {
  out = nlohmann::ordered_json::object();
  out["key"] = hint.key;
  out["value"] = hint.value;
  out["source"] = hint.source;
  out["status"] = hint.status;
  out["reason"] = hint.reason;
}

void to_json(nlohmann::ordered_json& out, const OpenIdeProfileResolution& resolution) {
  out = nlohmann::ordered_json::object();
  if (!resolution.scanned_files.empty()) out["scanned_files"] = resolution.scanned_files;
  if (!resolution.accepted_hints.empty()) out["accepted_hints"] = resolution.accepted_hints;
  if (!resolution.rejected_hints.empty()) out["rejected_hints"] = resolution.rejected_hints;
  if (!resolution.patch_hints.empty()) out["patch_hints"] = resolution.patch_hints;
  if (resolution.selected_ide_app_path) out["selected_ide_app_path"] = *resolution.selected_ide_app_path;
  if (resolution.selected_ide_source) out["selected_ide_source"] = *resolution.selected_ide_source;
  if (resolution.java_requirement) out["java_requirement"] = *resolution.java_requirement;
  out["modeled_gradle_studio"] = resolution.modeled_gradle_studio;
}

void push_accepted_profile_hint(OpenIdeProfileResolution& resolution, std::string_view key, std::string value,
                                std::string source, std::string_view reason) {
  push_hint(resolution.accepted_hints, key, std::move(value), std::move(source), "accepted", reason);
}

void push_rejected_profile_hint(OpenIdeProfileResolution& resolution, std::string_view key, std::string value,
                                std::string source, std::string_view reason) {
  push_hint(resolution.rejected_hints, key, std::move(value), std::move(source), "rejected", reason);
}

bool is_allowed_studio_profile_env_key(std::string_view key) {
  if (key == "PROJECT_JAVA_HOME" || key == "IDEA_HOME" || key == "JAVA_HOME") return true;
  return is_numbered_java_key(key, "_HOME") || is_numbered_java_key(key, "_AMD64_HOME");
}

Result<std::optional<std::string>> read_idea_properties_value(const std::filesystem::path& file, std::string_view key) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<std::string>{};
  // No-follow and non-blocking, so a name swapped for a link or a FIFO after the check is
  // refused rather than followed or waited on.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return IoError::last();
  std::string bytes;
  std::array<char, 65'536> buffer{};
  while (true) {
    const auto got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (!text::is_valid_utf8(bytes)) {
    return IoError::custom(IoKind::invalid_data, "stream did not contain valid UTF-8");
  }
  return read_idea_properties_value_from_raw(bytes, key, file);
}

Result<std::optional<std::string>> read_idea_properties_value_from_raw(std::string_view raw, std::string_view key,
                                                                       const std::filesystem::path& file) {
  std::optional<std::string> found;
  for (auto part : detail::split_on(raw, '\n')) {
    const auto line = text::trim(part);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != key) continue;
    if (found) {
      return VelmoraError::message(
          fmt::format("Studio idea.properties file `{}` contains multiple `{}` entries", paths::display(file), key));
    }
    found = std::string(text::trim(line.substr(eq + 1)));
  }
  return found;
}

void push_intellij_compatibility_hint(StudioProfileDefaults& defaults, const std::optional<std::string>& exact,
                                      const std::optional<std::string>& since, const std::optional<std::string>& until,
                                      std::string_view source, std::string_view reason) {
  IntellijCompatibilityHint hint;
  hint.source = std::string(source);
  hint.reason = std::string(reason);
  if (exact) hint.exact = normalize_intellij_build_number(*exact);
  if (since) hint.since = normalize_intellij_build_number(*since);
  if (until) hint.until = normalize_until(*until);
  if (!hint.exact && !hint.since && !hint.until) return;
  auto& hints = defaults.intellij_compatibility_hints;
  if (std::find(hints.begin(), hints.end(), hint) != hints.end()) return;
  hints.push_back(std::move(hint));
}

void apply_java_requirement_from_intellij_build(StudioProfileDefaults& defaults, std::string_view build) {
  if (defaults.java_runtime_requirement) return;
  const auto normalized = normalize_intellij_build_number(build);
  if (!normalized) return;
  const auto branch = std::string_view(*normalized).substr(0, normalized->find('.'));
  if (auto requirement = java_requirement_for_intellij_branch(branch)) defaults.java_runtime_requirement = requirement;
}

std::filesystem::path expand_intellij_path(std::string_view raw, const std::filesystem::path& project_root) {
  return java_selection::expand_path(raw, project_root, LiveInputs::home_from_environment());
}

std::optional<std::pair<std::filesystem::path, std::string>> resolve_profile_java_runtime(
    const StudioProfileDefaults& defaults) {
  if (defaults.java_homes.empty()) return std::nullopt;
  const std::filesystem::path no_project;
  const auto& requirement = defaults.java_runtime_requirement;
  const std::uint32_t feature = requirement ? requirement->feature_version : 0;
  std::optional<RuntimeCandidateKind> kind;
  if (requirement) kind = requirement->jetbrains_runtime ? RuntimeCandidateKind::Jbr : RuntimeCandidateKind::Jdk;

  const auto fits = [&](const std::filesystem::path& home) {
    LiveInputs inputs = LiveInputs::create(no_project);
    auto matches = java_selection::home_matches(inputs, home, feature, kind);
    return matches && *matches;
  };
  static constexpr std::array<std::string_view, 10> kPreferredKeys = {
      "PROJECT_JAVA_HOME", "JAVA_HOME",   "JAVA21_HOME",       "JAVA21_AMD64_HOME", "JAVA17_HOME",
      "JAVA17_AMD64_HOME", "JAVA11_HOME", "JAVA11_AMD64_HOME", "JAVA8_HOME",        "JAVA8_AMD64_HOME"};
  for (auto key : kPreferredKeys) {
    const auto found = defaults.java_homes.find(std::string(key));
    if (found != defaults.java_homes.end() && fits(found->second)) return std::pair{found->second, found->first};
  }
  for (const auto& [key, home] : defaults.java_homes) {
    if (fits(home)) return std::pair{home, key};
  }
  return std::nullopt;
}

}  // namespace velmora::ide_runtime
