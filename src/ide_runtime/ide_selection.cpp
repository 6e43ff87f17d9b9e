/*
 * Picks the one IDE application that a project should use and names the evidence for it. With
 * compatibility hints, select_with_hints weighs the explicit path, the profile's IDEA_HOME
 * applications and finally the installed ones; without hints only an explicit path or IDEA_HOME
 * counts and no installation is searched for. What is returned has passed validate_ide_app, and
 * more than one possible answer is an error instead of a choice. Diagnostics are appended to the
 * caller's vector as the work goes on, so some may be there even when an error is returned.
 */
#include "ide_runtime/ide_selection.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "ide_runtime/text_lines.hpp"
#include "ide_runtime/toolchain_discovery.hpp"
#include "ide_runtime/version_rules.hpp"
#include "paths/display.hpp"

namespace velmora::ide_runtime {
namespace {

// These three texts are the second half of the returned pair and tell the caller which evidence
// decided.
constexpr std::string_view kExplicit = "explicit_ide_app_path";
constexpr std::string_view kProfileIdeaHome = "project_profile_idea_home";
constexpr std::string_view kCompatibility = "project_compatibility_metadata";

// `source` says where the path came from and is only passed on to diagnostics.
struct Candidate {
  std::filesystem::path app;
  std::optional<std::string> source;
};

bool matches_hints(const IdeInstallation& installation, const StudioProfileDefaults& defaults) {
  return ide_matches_intellij_compatibility(installation, defaults.intellij_compatibility_hints);
}

// The IDEA_HOME applications of the profile, first the one the scan selected, then one per
// accepted literal IDEA_HOME assignment, without repeats under the path key.
std::vector<Candidate> idea_home_candidates(const StudioProfileDefaults& defaults) {
  // `keys` runs parallel to `candidates`. The first entry for a key wins, so an assignment that
  // repeats the scan's own choice is dropped along with its source.
  std::vector<Candidate> candidates;
  std::vector<std::string> keys;
  const auto add = [&](std::filesystem::path app, std::optional<std::string> source) {
    auto key = path_key(app);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(std::move(key));
    candidates.push_back(Candidate{std::move(app), std::move(source)});
  };
  if (defaults.idea_home_app_path) add(*defaults.idea_home_app_path, defaults.idea_home_source);
  for (const auto& hint : defaults.profile.accepted_hints) {
    if (hint.key != "IDEA_HOME" || hint.reason != "literal_profile_env") continue;
    // A value that yields no application path is passed over without a diagnostic.
    if (auto app = idea_app_path_from_idea_home(hint.value)) add(std::move(*app), hint.source);
  }
  return candidates;
}

void diagnose(std::vector<OpenIdeDiagnostic>& diagnostics, std::string_view severity, std::string_view code,
              std::string message, std::optional<std::string> source) {
  diagnostics.push_back(
      OpenIdeDiagnostic{std::string(severity), std::string(code), std::move(message), std::move(source)});
}

// Called only with at least one compatibility hint. The candidate loop can end the search in two
// ways: with a match when no explicit app is given, or with an error when a match contradicts the
// explicit app. Otherwise the explicit app is judged, and installed applications are searched only
// without one.
Result<std::pair<IdeInstallation, std::string>> select_with_hints(
    const StudioProfileDefaults& defaults, const std::optional<std::filesystem::path>& explicit_app,
    std::vector<OpenIdeDiagnostic>& diagnostics) {
  const auto summary = intellij_compatibility_summary(defaults.intellij_compatibility_hints);
  std::optional<IdeInstallation> chosen;
  // An explicit app that does not validate fails at once, before any candidate is examined.
  // Whether it matches the hints is decided only after the loop.
  if (explicit_app) chosen = TRY(validate_ide_app(*explicit_app));

  for (const auto& candidate : idea_home_candidates(defaults)) {
    auto validated = validate_ide_app(candidate.app);
    // A bad IDEA_HOME is a warning, not an error, because a later candidate or another source may
    // still decide.
    if (!validated) {
      diagnose(diagnostics, "warning", "profile_idea_home_unusable",
               fmt::format("Project IDEA_HOME was not usable: {}", validated.error().text()), candidate.source);
      continue;
    }
    if (!matches_hints(*validated, defaults)) {
      diagnose(diagnostics, "warning", "profile_idea_home_conflicts_with_compatibility",
               fmt::format("Project IDEA_HOME resolved to `{}` but its IDE build does not match the project Studio "
                           "compatibility metadata",
                           validated->app_path),
               candidate.source);
      continue;
    }
    // Without an explicit app the first match wins: later candidates are not examined and no
    // discovery runs.
    if (!chosen) {
      diagnose(diagnostics, "info", "profile_idea_home_verified_by_compatibility",
               "Project IDEA_HOME matches the project Studio compatibility metadata", candidate.source);
      return std::pair{std::move(*validated), std::string(kProfileIdeaHome)};
    }
    // Only candidates that match the hints get here. With explicit app A, a matching IDEA_HOME B
    // is therefore an error, while a B that does not match has only caused a warning above.
    if (validated->app_path != chosen->app_path) {
      return VelmoraError::message(fmt::format(
          "refusing to replace explicit IDE app `{}` with project IDEA_HOME `{}`; select the intended IDE explicitly "
          "or update the project Studio launcher",
          chosen->app_path, validated->app_path));
    }
    // Agreement does not end the loop, since a later candidate may still contradict the explicit
    // app.
    diagnose(diagnostics, "info", "profile_idea_home_matches_explicit_ide",
             "Project IDEA_HOME matches the explicit selected IntelliJ app and Studio compatibility metadata",
             candidate.source);
  }

  if (explicit_app) {
    // Validated again: the bundle may have changed while the candidates were examined.
    auto installation = TRY(validate_ide_app(*explicit_app));
    if (matches_hints(installation, defaults)) return std::pair{std::move(installation), std::string(kExplicit)};
    return VelmoraError::message(fmt::format(
        "refusing to replace explicit IDE app `{}` with another IntelliJ installation: the selected app does not "
        "match project Studio compatibility metadata ({})",
        installation.app_path, summary));
  }

  // Reached only without an explicit app and when no IDEA_HOME candidate was usable and matching.
  const auto snapshot = TRY(discover_toolchains(ToolchainDiscoveryRequest{}));
  std::vector<IdeInstallation> kept;
  std::vector<std::string> kept_keys;
  for (const auto& listed : snapshot.ide_installations) {
    auto validated = validate_ide_app(listed.app_path);
    // Listed applications that fail validation or do not match are left out without a diagnostic.
    if (!validated || !matches_hints(*validated, defaults)) continue;
    auto key = path_key(validated->app_path);
    // An application listed twice must count once; otherwise a single match would have size 2 and
    // be refused as ambiguous.
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    kept_keys.push_back(std::move(key));
    kept.push_back(std::move(*validated));
  }
  if (kept.size() == 1) {
    // Has to come before the return, which moves kept[0] away while its app_path is still needed
    // here.
    diagnose(diagnostics, "info", "ide_selected_from_project_compatibility",
             "Selected the only installed IntelliJ app compatible with the project Studio profile", kept[0].app_path);
    return std::pair{std::move(kept[0]), std::string(kCompatibility)};
  }
  if (kept.empty()) {
    return VelmoraError::message(fmt::format(
        "no verified installed IntelliJ IDEA matches the project Studio compatibility metadata ({})", summary));
  }
  return VelmoraError::message(fmt::format(
      "project Studio compatibility metadata matches {} installed IntelliJ IDEA applications; select the intended IDE "
      "explicitly ({})",
      kept.size(), summary));
}

}  // namespace

Status validate_zedorizid_project_root(const std::filesystem::path& project_root) {
  // lstat does not follow a final link, so a project root that is a symbolic link fails the
  // directory test below.
  struct stat st {};
  if (::lstat(project_root.c_str(), &st) != 0) return IoError::last();
  const auto shown = paths::display(project_root);
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::message(fmt::format("project root `{}` must be a real directory", shown));
  }
  const auto properties = project_root / "modules" / "configuration" / "product.properties";
  // stat follows links, so product.properties may be a link to a regular file. st_mode is read
  // only when the call succeeded, because `st` still holds the root's data otherwise.
  if (::stat(properties.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return VelmoraError::message(fmt::format("project root `{}` is not a Zedorizid project", shown));
  }
  return {};
}

// Gives nothing for a product code other than "IC", a missing build number, one that the strict
// parser refuses, or one that carries a product code of its own.
std::optional<std::string> verified_zedorizid_studio_build_number(const IdeInstallation& installation) {
  if (installation.product_code != "IC" || !installation.build_number) return std::nullopt;
  auto parts = strict_intellij_installation_build_parts(*installation.build_number);
  if (!parts || parts->product_code) return std::nullopt;
  return std::move(parts->build);
}

// A validation failure is passed on as it is; only an application that validates without a usable
// build number gets the message below.
Result<std::string> verified_zedorizid_studio_build_for_app_path(const std::filesystem::path& app_path) {
  const auto installation = TRY(validate_ide_app(app_path));
  if (auto build = verified_zedorizid_studio_build_number(installation)) return std::move(*build);
  return VelmoraError::message(fmt::format(
      "selected IDE app `{}` does not provide an exact supported Studio build number", installation.app_path));
}

Result<std::pair<IdeInstallation, std::string>> resolve_exact_ide_installation(
    const StudioProfileDefaults& defaults, const std::optional<std::filesystem::path>& explicit_app,
    std::vector<OpenIdeDiagnostic>& diagnostics) {
  // From here on there are no hints, so nothing could confirm a guess and only named applications
  // are considered.
  if (!defaults.intellij_compatibility_hints.empty()) return select_with_hints(defaults, explicit_app, diagnostics);

  if (explicit_app) {
    // IDEA_HOME is neither validated nor compared with the explicit app here, so a different or
    // broken one cannot cause an error.
    if (defaults.idea_home_app_path) {
      diagnose(diagnostics, "info", "profile_idea_home_ignored_without_compatibility",
               "Project IDEA_HOME was treated as a hint because no Studio compatibility metadata was found; using the "
               "explicit verified IDE candidate",
               defaults.idea_home_source);
    }
    auto installation = TRY(validate_ide_app(*explicit_app));
    return std::pair{std::move(installation), std::string(kExplicit)};
  }
  if (defaults.idea_home_app_path) {
    // With no other evidence left, an unusable IDEA_HOME is an error here, not the warning it is
    // in select_with_hints. Only the scan's own choice is tried, not the other accepted
    // assignments.
    auto installation = TRY(validate_ide_app(*defaults.idea_home_app_path));
    return std::pair{std::move(installation), std::string(kProfileIdeaHome)};
  }
  // Even a single installed IDE is not picked, because nothing ties it to the project.
  return VelmoraError::message(
      "refusing to resolve an exact IDE without --ide-app-path or project IDEA_HOME/Studio compatibility evidence; "
      "selected IntelliJ app evidence is required so a sibling IntelliJ IDEA is not touched");
}

Result<std::filesystem::path> resolve_exact_project_ide_app_path(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& explicit_app) {
  // Must see the path as given: canonical() resolves links, after which a linked root could no
  // longer be told from a real directory.
  TRY(validate_zedorizid_project_root(project_root));
  std::error_code error;
  const auto canonical = std::filesystem::canonical(project_root, error);
  if (error) return IoError::from_errno(error.value());
  const auto defaults = resolve_studio_profile_defaults(canonical);
  // This caller wants only the path, so the warnings and notes are dropped; errors still reach it
  // through TRY.
  std::vector<OpenIdeDiagnostic> discarded;
  auto selected = TRY(resolve_exact_ide_installation(defaults, explicit_app, discarded));
  return std::filesystem::path(std::move(selected.first.app_path));
}

}  // namespace velmora::ide_runtime
