// The Studio profile scan and its first phase: the project's own Studio launchers. A launcher
// line is taken only when it assigns an allowed variable a literal value; the few references
// it may use are to literals of the same launcher, never to the engine's own environment.

#include "ide_runtime/launch_profile.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/profile_scan.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "ide_runtime/text_lines.hpp"
#include "paths/display.hpp"
#include "project/bounded_read.hpp"
#include "text/text.hpp"

namespace velmora::ide_runtime {
namespace {

// Launchers are scanned in this order, and it matters: the first usable IDEA_HOME and the first
// Java requirement found are kept over later ones.
constexpr std::array<std::string_view, 3> kLaunchers = {"start.sh", "StartStudio.command", "studio.sh"};
constexpr std::array<std::string_view, 4> kPatchMarkers = {"prepare_gosu_runtime", "prepare_gosu_lambda_runtime",
                                                           "prepare_studio_runtime", "prepare_java_decompiler_runtime"};
constexpr std::string_view kPatchHint = "project_wrapper_contains_studio_patch_steps";
constexpr std::string_view kRedacted = "<redacted>";

using LiteralMap = std::map<std::string, std::string, std::less<>>;

bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

// Only upper-case letters, digits and underscores pass, so a line of shell code that merely
// contains an equals sign is usually dropped here without a hint.
bool is_env_key_text(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A literal of this launcher for an allowed key, if it holds one.
const std::string* allowed_literal(const LiteralMap& literals, std::string_view key) {
  if (!is_allowed_studio_profile_env_key(key)) return nullptr;
  const auto found = literals.find(key);
  return found == literals.end() ? nullptr : &found->second;
}

// A backtick starts a command substitution in the shell, so such text is no literal. The test runs
// on the raw value and again on the result, because expansion can bring in new text.
bool has_unsafe_characters(std::string_view value) {
  return value.find('`') != std::string_view::npos || value.find('\0') != std::string_view::npos ||
         value.find('\n') != std::string_view::npos;
}

// The value of one assignment after normalisation and at most one expansion, or nothing when
// it has to be refused.
std::optional<std::string> literal_value(std::string_view raw, const LiteralMap& literals,
                                         const std::filesystem::path& project_root) {
  auto value = text::trim(raw);
  // The order of these steps matters: the semicolon has to go before the quotes can be seen as a
  // pair. The text "/opt/jdk" in double quotes followed by a semicolon ends up as /opt/jdk.
  value = text::trim(detail::trim_end_matches(value, ';'));
  value = text::trim(detail::strip_one_quote_pair(value));
  if (value.starts_with("$(") || has_unsafe_characters(value)) return std::nullopt;

  std::string expanded(value);
  // Handles the form with a default. For ${JAVA_HOME:-/opt/jdk} the inner text is
  // JAVA_HOME:-/opt/jdk and the split is at 9; an earlier JAVA_HOME literal of this launcher wins,
  // else /opt/jdk is used.
  if (value.starts_with("${") && value.ends_with("}") && value.size() >= 3 &&
      contains(value.substr(2, value.size() - 3), ":-")) {
    const auto inner = value.substr(2, value.size() - 3);
    const auto split = inner.find(":-");
    const auto name = inner.substr(0, split);
    const auto found = literals.find(name);
    expanded = found != literals.end() ? found->second : std::string(text::trim(inner.substr(split + 2)));
  } else if (value.starts_with('$') && !value.starts_with("${")) {
    if (const auto* literal = allowed_literal(literals, value.substr(1))) expanded = *literal;
  } else if (value.starts_with("${")) {
    if (const auto close = value.find('}'); close != std::string_view::npos) {
      if (const auto* literal = allowed_literal(literals, value.substr(2, close - 2))) {
        // Text behind the closing brace is kept: with JAVA_HOME set to /opt/jdk, ${JAVA_HOME}/jre
        // gives /opt/jdk/jre.
        expanded = *literal + std::string(value.substr(close + 1));
      }
    }
  }

  std::string_view normalized = text::trim(expanded);
  // Quotes are stripped a second time because a default inside the braces can carry its own pair.
  normalized = detail::strip_one_quote_pair(normalized);
  std::string result(normalized);

  const auto root = paths::display(project_root);
  // SCRIPT_DIR is read as the project root, which is where the scanned launchers lie. With the
  // root /p, $SCRIPT_DIR/jdk becomes /p/jdk.
  for (std::string_view prefix : {std::string_view("$SCRIPT_DIR/"), std::string_view("${SCRIPT_DIR}/")}) {
    if (normalized.starts_with(prefix)) {
      result = paths::display(project_root / std::string(normalized.substr(prefix.size())));
      break;
    }
  }
  if (normalized == "$SCRIPT_DIR" || normalized == "${SCRIPT_DIR}") result = root;

  // A dollar sign still present means a reference that was not resolved, and the other patterns
  // would need the shell to expand them. Such values are refused, not kept half expanded.
  if (result.empty() || contains(result, "$") || contains(result, "*") || contains(result, "?") ||
      result.starts_with("~/") || has_unsafe_characters(result)) {
    return std::nullopt;
  }
  return result;
}

// The Java feature version a Java-home assignment implies: from its key, from the home's
// reported version, else from the path.
std::optional<std::uint32_t> assignment_feature_version(std::string_view key, const std::filesystem::path& home) {
  if (auto version = infer_java_feature_version_from_runtime_reference(key)) return version;
  if (auto reported = read_java_version(home)) {
    if (auto version = infer_java_feature_version(*reported)) return version;
  }
  return infer_java_feature_version_from_runtime_reference(paths::display(home));
}

// The first IDEA_HOME that leads to an app bundle is kept across all launchers. A later one for
// the same path changes nothing, and one for a different path is recorded as a conflict without
// replacing it.
void accept_idea_home(StudioProfileDefaults& defaults, const std::string& value, const std::string& source) {
  const auto app = idea_app_path_from_idea_home(value);
  if (!app) return;
  if (!is_app_bundle(*app)) {
    push_rejected_profile_hint(defaults.profile, "IDEA_HOME", value, source,
                               "idea_home_does_not_resolve_to_app_bundle");
    return;
  }
  if (defaults.idea_home_app_path) {
    if (!same_path(*defaults.idea_home_app_path, *app)) {
      push_rejected_profile_hint(defaults.profile, "IDEA_HOME", value, source, "conflicting_profile_idea_home");
    }
    return;
  }
  defaults.idea_home_app_path = *app;
  defaults.idea_home_source = source;
}

void accept_java_home(StudioProfileDefaults& defaults, const std::string& key, const std::string& value) {
  const std::filesystem::path home(value);
  // A repeated key overwrites its home, so the last assignment wins here, while the requirement
  // below stays with the first assignment that yields a feature version.
  defaults.java_homes[key] = home;
  if (defaults.java_runtime_requirement) return;
  if (auto feature = assignment_feature_version(key, home)) {
    const bool jbr = infer_runtime_kind(paths::display(home)) == RuntimeCandidateKind::Jbr;
    defaults.java_runtime_requirement = JavaRuntimeRequirement{*feature, jbr};
  }
}

void scan_line(StudioProfileDefaults& defaults, LiteralMap& literals, std::string_view raw_line,
               const std::string& launcher, std::size_t number, const std::filesystem::path& project_root) {
  auto line = text::trim(raw_line);
  if (line.empty() || line.starts_with('#')) return;
  if (line.starts_with("export ")) line = text::trim(line.substr(7));
  // Splitting at the first equals sign leaves any further ones in the value.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const std::string key(text::trim(line.substr(0, eq)));
  if (!is_env_key_text(key) || !is_allowed_studio_profile_env_key(key)) return;
  auto source = fmt::format("{}:{}", launcher, number);

  auto value = literal_value(line.substr(eq + 1), literals, project_root);
  if (!value) {
    push_rejected_profile_hint(defaults.profile, key, std::string(kRedacted), std::move(source),
                               "dynamic_or_unsupported_value");
    return;
  }
  // Stored only after the value was accepted, so a line can refer to assignments above it but not
  // to itself, to later lines or to refused values.
  literals[key] = *value;
  push_accepted_profile_hint(defaults.profile, key, *value, source, "literal_profile_env");
  if (key == "IDEA_HOME") {
    accept_idea_home(defaults, *value, source);
  } else {
    // Every allowed key other than IDEA_HOME is treated as a Java home. Allowing another sort of
    // variable needs its own branch here.
    accept_java_home(defaults, key, *value);
  }
}

bool names_gradle_studio(std::string_view text_value) {
  if (!contains(text_value, "org.gradle.wrapper.GradleWrapperMain")) return false;
  const auto words = detail::white_space_words(text_value);
  // The task name must stand as a word of its own between white space; "studio.sh" does not count.
  return std::find(words.begin(), words.end(), "studio") != words.end();
}

void scan_launcher(StudioProfileDefaults& defaults, const std::filesystem::path& project_root, std::string_view name) {
  const auto path = project_root / std::string(name);
  struct stat st {};
  // stat follows links while the lstat below does not. A dangling link counts as absent, but a
  // link to an existing file is listed as scanned and then rejected as not a plain file.
  if (::stat(path.c_str(), &st) != 0) return;
  defaults.legacy_launchers_present = true;
  const auto shown = paths::display(path);
  defaults.profile.scanned_files.push_back(shown);
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    push_rejected_profile_hint(defaults.profile, "profile_file", shown, shown, "not_a_plain_file");
    return;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxProfileLauncherBytes) {
    push_rejected_profile_hint(defaults.profile, "profile_file", shown, shown, "oversized_profile_file");
    return;
  }
  // The read carries the same bound as the size check, since the file can grow between the two.
  auto content = project::read_bounded_project_text(path, kMaxProfileLauncherBytes);
  if (!content) {
    push_rejected_profile_hint(defaults.profile, "profile_file", shown, shown, "unreadable_profile_file");
    return;
  }
  const std::string_view text_value = *content;
  if (std::any_of(kPatchMarkers.begin(), kPatchMarkers.end(),
                  [&](std::string_view marker) { return contains(text_value, marker); })) {
    auto& hints = defaults.profile.patch_hints;
    // The hint is added once, however many launchers contain a marker.
    if (std::find(hints.begin(), hints.end(), kPatchHint) == hints.end()) hints.emplace_back(kPatchHint);
  }
  if (names_gradle_studio(text_value)) {
    const auto jar = project_root / "gradle" / "wrapper" / "gradle-wrapper.jar";
    if (::lstat(jar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) defaults.modeled_gradle_studio = true;
  }
  // A new map for each launcher keeps references from reaching values assigned in another one.
  LiteralMap literals;
  std::size_t number = 0;
  for (auto line : detail::split_lines(text_value)) {
    // The number is raised before use, so sources count lines from 1, as in "/p/start.sh:1".
    scan_line(defaults, literals, line, shown, ++number, project_root);
  }
}

}  // namespace

StudioProfileDefaults resolve_studio_profile_defaults(const std::filesystem::path& project_root) {
  StudioProfileDefaults defaults;
  // The launchers go first, so what they establish is already in defaults when the later scans
  // receive it.
  for (auto launcher : kLaunchers) scan_launcher(defaults, project_root, launcher);
  detail::scan_gw_build_gradle(project_root, defaults);
  collect_plugin_studio_profile_hints(project_root, defaults);
  detail::scan_legacy_build_numbers(project_root, defaults);
  // Fills the displayed requirement only when the scans above left it empty; a value already there
  // is kept.
  if (!defaults.profile.java_requirement && defaults.java_runtime_requirement) {
    defaults.profile.java_requirement = defaults.java_runtime_requirement->display_name();
  }
  defaults.profile.modeled_gradle_studio = defaults.modeled_gradle_studio;
  return defaults;
}

}  // namespace velmora::ide_runtime
