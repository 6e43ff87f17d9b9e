/*
 * Turns a run configuration or the project's misc.xml into one Java home with the source it came
 * from, or into an error saying why none could be chosen. An enabled Alternative JRE takes one
 * path and everything else takes the project SDK path; neither falls back to the other. Both look
 * a name up in the project's JDK tables first and in the discovered runtimes second, and check a
 * table's home for launcher, kind and version before accepting it. The LiveInputs passed along
 * supplies the project root, the home directory and the bounded reads for the whole selection.
 */
#include "ide_runtime/java_selection.hpp"

#include <fmt/format.h>

#include "ide_runtime/case_insensitive_path.hpp"
#include "ide_runtime/runtime_inventory.hpp"
#include "ide_runtime/text_lines.hpp"
#include "ide_runtime/version_rules.hpp"
#include "ide_runtime/xml_child_value.hpp"
#include "paths/display.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_runtime {
namespace {

using Source = IntellijJavaRuntimeSource;

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again and the loop ends. An empty pattern matches at every position and
// therefore returns at once.
std::string replace_all(std::string text_value, std::string_view from, std::string_view to) {
  if (from.empty()) return text_value;
  std::size_t at = 0;
  while ((at = text_value.find(from, at)) != std::string::npos) {
    text_value.replace(at, from.size(), to);
    at += to.size();
  }
  return text_value;
}

// The runtime kind a reference asks for, when it implies a feature version.
std::optional<RuntimeCandidateKind> kind_for(std::optional<std::uint32_t> feature, std::string_view reference) {
  // Kind and feature are absent together. A reference without a feature version can then match a
  // candidate only by name or path.
  if (!feature) return std::nullopt;
  return infer_runtime_kind(reference);
}

// Parses selection metadata: a bound violation is a rejection carrying the bound message, a
// malformed document the XML error.
Result<xml_metadata::Document> parse_selection_xml(std::string_view text_value) {
  auto document = xml_metadata::parse(text_value);
  if (document) return std::move(*document);
  if (document.error().kind == xml_metadata::Error::Kind::bound) {
    return VelmoraError(VelmoraError::RuntimeSelectionInputRejected{document.error().message});
  }
  return document.error().to_velmora_error();
}

// Tries the reference as a path, then as an SDK name in the project tables, then against the
// discovered runtimes. A path or table home that fails home_matches is no error by itself; it only
// moves the search to the next step.
Result<IntellijJavaRuntime> resolve_alternative_jre(LiveInputs& inputs, const project::IdeaRunConfiguration& app) {
  const auto& configured = app.alternative_jre_path;
  if (!configured || text::trim(*configured).empty()) {
    return VelmoraError::message(fmt::format(
        "IntelliJ Application `{}` enables Alternative JRE but does not define ALTERNATIVE_JRE_PATH", app.name));
  }
  const std::string& reference = *configured;
  const auto feature = infer_java_feature_version_from_runtime_reference(reference);
  const auto kind = kind_for(feature, reference);
  // Zero stands for no feature version. It is never compared, because home_matches returns before
  // the version check when kind is empty, and kind is empty exactly when feature is.
  const std::uint32_t wanted = feature.value_or(0);

  auto expanded = java_selection::expand_path(reference, inputs.project_root, inputs.home);
  if (TRY(java_selection::home_matches(inputs, expanded, wanted, kind))) {
    return IntellijJavaRuntime{std::move(expanded), std::nullopt, Source::application_alternative_jre_path};
  }
  // A reference recognised as a path ends here, so it is not looked up as an SDK name afterwards.
  if (is_intellij_runtime_path_reference(reference)) {
    return VelmoraError::message(
        fmt::format("IntelliJ Application `{}` enables Alternative JRE `{}` but it is not a usable Java home", app.name,
                    reference));
  }
  // Table problems collected here do not reach the caller; only an error returned by the lookup
  // itself ends the selection.
  std::vector<std::string> dropped;
  if (auto table_home = TRY(java_selection::project_jdk_home(inputs, reference, dropped))) {
    if (TRY(java_selection::home_matches(inputs, table_home->first, wanted, kind))) {
      return java_selection::runtime(Source::application_alternative_jre_jdk_table, std::move(table_home->first),
                                     reference);
    }
  }
  if (auto candidate = TRY(java_selection::matching_candidate(inputs, reference))) {
    return java_selection::runtime(Source::discovered_runtime_candidate, candidate->home_path, reference);
  }
  return VelmoraError::message(fmt::format(
      "IntelliJ Application `{}` enables Alternative JRE `{}` but it is not a usable Java home or project-local JDK "
      "table entry",
      app.name, reference));
}

// An empty result, with source none, means the project names no SDK: misc.xml is missing, it has
// no ProjectRootManager component, or the JDK name there is blank. Once a name is found the
// function returns either a home or an error.
Result<IntellijJavaRuntime> resolve_project_sdk(LiveInputs& inputs) {
  const auto misc = inputs.project_root / ".idea" / "misc.xml";
  auto read = TRY(inputs.bounded_text(misc));
  if (read.missing()) return IntellijJavaRuntime{};
  if (auto* unreadable = std::get_if<TextRead::Unreadable>(&read.outcome)) return VelmoraError(unreadable->error);
  const auto document = TRY(parse_selection_xml(*read.text()));

  std::optional<std::string> name;
  std::optional<std::string> type;
  for (auto node : document.root().descendants()) {
    // The first ProjectRootManager component in document order decides. If its JDK name is absent
    // or blank the function returns at once, even when a later component has one.
    if (!node.has_local_name("component") || node.attribute("name") != "ProjectRootManager") continue;
    const auto jdk_name = node.attribute("project-jdk-name");
    if (!jdk_name || text::trim(*jdk_name).empty()) return IntellijJavaRuntime{};
    name = std::string(*jdk_name);
    if (const auto jdk_type = node.attribute("project-jdk-type")) {
      const auto trimmed = text::trim(*jdk_type);
      if (!trimmed.empty()) type = std::string(trimmed);
    }
    break;
  }
  if (!name) return IntellijJavaRuntime{};

  std::vector<std::string> dropped;
  if (auto table_home = TRY(java_selection::project_jdk_home(inputs, *name, dropped))) {
    const auto feature = infer_java_feature_version_from_runtime_reference(*name);
    std::optional<RuntimeCandidateKind> kind;
    if (feature) {
      // The declared SDK type can only raise the requirement to Jbr; with any other type the name
      // decides. Without a feature version the kind stays empty, and the home then needs nothing
      // but a launcher.
      kind = type && infer_runtime_kind(*type) == RuntimeCandidateKind::Jbr ? RuntimeCandidateKind::Jbr
                                                                            : infer_runtime_kind(*name);
    }
    auto& home = table_home->first;
    if (TRY(java_selection::home_matches(inputs, home, feature.value_or(0), kind))) {
      return java_selection::runtime(Source::project_sdk_jdk_table, std::move(home), *name);
    }
    // Stricter than the Alternative JRE path: an entry that exists but points to an unsuitable
    // home is an error, and the discovered runtimes are not consulted in its place.
    return VelmoraError::message(fmt::format(
        "IntelliJ Project SDK `{}` resolves to `{}` but that Java home is incompatible with the requested runtime",
        *name, paths::display(home)));
  }
  if (auto candidate = TRY(java_selection::matching_candidate(inputs, *name))) {
    return java_selection::runtime(Source::discovered_runtime_candidate, candidate->home_path, *name);
  }
  // The selection has already failed here. The loop only picks the message: a table exists but did
  // not yield the SDK, or there is no table at all.
  for (const auto& table : project_jdk_table_paths(inputs.project_root)) {
    if (inputs.metadata_exists(table)) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Project SDK `{}` is selected but was not found in project-local jdk.table.xml; refusing to launch "
          "with ambient Java",
          *name));
    }
  }
  return VelmoraError::message(fmt::format(
      "IntelliJ Project SDK `{}` is selected in .idea/misc.xml but no project-local jdk.table.xml was found; refusing "
      "to launch with ambient Java",
      *name));
}

}  // namespace

std::string_view text_name(IntellijJavaRuntimeSource source) noexcept {
  switch (source) {
    case Source::none:
      return "none";
    case Source::application_alternative_jre_path:
      return "application_alternative_jre_path";
    case Source::application_alternative_jre_jdk_table:
      return "application_alternative_jre_jdk_table";
    case Source::project_sdk_jdk_table:
      return "project_sdk_jdk_table";
    case Source::project_profile_env:
      return "project_profile_env";
    case Source::discovered_runtime_candidate:
      return "discovered_runtime_candidate";
    case Source::portable_auto_installed:
      return "portable_auto_installed";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "none";
}

RuntimeCandidateQuery RuntimeCandidateQuery::create(std::string_view reference,
                                                    const std::filesystem::path& project_root,
                                                    const std::optional<std::filesystem::path>& home) {
  RuntimeCandidateQuery query;
  // The path is expanded once here, so matches can be run over many candidates without repeating
  // the replacement.
  query.expanded_path = paths::display(java_selection::expand_path(reference, project_root, home));
  const auto feature = infer_java_feature_version_from_runtime_reference(reference);
  query.feature = feature.value_or(0);
  query.required_kind = kind_for(feature, reference);
  query.reference = reference;
  return query;
}

// A match by name or path is accepted without looking at kind or version. Only the last rule, for
// references that imply a feature version, compares those.
bool RuntimeCandidateQuery::matches(const RuntimeCandidate& candidate) const {
  if (text::ascii_iequals(candidate.name, reference)) return true;
  // Both spellings are tried, as given and expanded. With the project at /p, "$PROJECT_DIR$/jdk"
  // equals a candidate at /p/jdk only through the expanded form.
  if (same_path(candidate.home_path, std::filesystem::path(std::string(reference))) ||
      same_path(candidate.home_path, std::filesystem::path(expanded_path))) {
    return true;
  }
  if (!required_kind) return false;
  // The kind rule works one way: a required Jbr refuses a Jdk candidate, while a required Jdk lets
  // a Jbr candidate go on to the version check.
  if (*required_kind == RuntimeCandidateKind::Jbr && candidate.kind == RuntimeCandidateKind::Jdk) return false;
  // A candidate that reports no version cannot prove the feature version, so it does not match.
  if (!candidate.version) return false;
  return infer_java_feature_version(*candidate.version) == feature;
}

Result<IntellijJavaRuntime> resolve_intellij_java_runtime(const std::filesystem::path& project_root,
                                                          const project::IdeaRunConfiguration* application) {
  LiveInputs inputs = LiveInputs::create(project_root);
  return java_selection::resolve(inputs, application);
}

std::array<std::filesystem::path, 2> project_jdk_table_paths(const std::filesystem::path& project_root) {
  return {project_root / ".idea" / "settings" / "config" / "options" / "jdk.table.xml",
          project_root / ".idea" / "options" / "jdk.table.xml"};
}

namespace java_selection {

Result<IntellijJavaRuntime> resolve(LiveInputs& inputs, const project::IdeaRunConfiguration* application) {
  // The flag alone commits to the Alternative JRE. When that cannot be resolved its error is
  // returned, and the project SDK is not tried as a substitute.
  if (application != nullptr && application->alternative_jre_path_enabled) {
    return resolve_alternative_jre(inputs, *application);
  }
  return resolve_project_sdk(inputs);
}

Result<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>> project_jdk_home(
    LiveInputs& inputs, std::string_view sdk_name, std::vector<std::string>& diagnostics) {
  using Found = std::optional<std::pair<std::filesystem::path, std::filesystem::path>>;
  // The table order is significant: the first entry with the wanted name ends the search, so an
  // entry in the second table counts only when the first table has none. A missing, unreadable or
  // malformed table is passed over.
  for (const auto& table : project_jdk_table_paths(inputs.project_root)) {
    auto read = TRY(inputs.bounded_text(table));
    if (read.missing()) continue;
    if (auto* unreadable = std::get_if<TextRead::Unreadable>(&read.outcome)) {
      diagnostics.push_back(fmt::format("failed to read IntelliJ JDK table from {}: {}", paths::display(table),
                                        unreadable->error.text()));
      continue;
    }
    auto document = xml_metadata::parse(*read.text());
    if (!document) {
      if (document.error().kind == xml_metadata::Error::Kind::bound) {
        return VelmoraError(VelmoraError::RuntimeSelectionInputRejected{document.error().message});
      }
      diagnostics.push_back(fmt::format("failed to parse IntelliJ JDK table from {}: {}", paths::display(table),
                                        document.error().to_velmora_error().text()));
      continue;
    }
    for (auto node : document->root().descendants()) {
      // The SDK name is compared exactly, unlike the name rule for discovered runtimes, which
      // ignores ASCII case.
      if (!node.has_local_name("jdk") || child_value(node, "name") != sdk_name) continue;
      const auto home_path = child_value(node, "homePath");
      if (!home_path) {
        diagnostics.push_back(fmt::format("IntelliJ JDK `{}` in {} has no homePath", sdk_name, paths::display(table)));
        // A named entry without homePath still ends the search; a later entry or table with the
        // same name is not consulted.
        return Found{};
      }
      return Found{std::pair{expand_path(*home_path, inputs.project_root, inputs.home), table}};
    }
  }
  return Found{};
}

Result<std::optional<RuntimeCandidate>> matching_candidate(LiveInputs& inputs, std::string_view reference) {
  const auto query = RuntimeCandidateQuery::create(reference, inputs.project_root, inputs.home);
  const auto roots = RuntimeDiscoveryRoots::from_home(inputs.home);
  return runtime_inventory::select(inputs, roots,
                                   [&](const RuntimeCandidate& candidate) { return query.matches(candidate); });
}

Result<bool> home_matches(LiveInputs& inputs, const std::filesystem::path& home, std::uint32_t feature,
                          std::optional<RuntimeCandidateKind> required_kind) {
  // The launcher test comes first because it applies to every home. With no required kind it is
  // also the last test, and the version is not read.
  if (!java_executable(home)) return false;
  if (!required_kind) return true;
  if (*required_kind == RuntimeCandidateKind::Jbr &&
      infer_runtime_kind(runtime_name(home)) != RuntimeCandidateKind::Jbr) {
    return false;
  }
  const auto version = TRY(java_version(inputs, home));
  // An unknown version counts as a mismatch, whereas a failure while obtaining it is passed on to
  // the caller as an error.
  if (!version) return false;
  return infer_java_feature_version(*version) == feature;
}

std::filesystem::path expand_path(std::string_view reference, const std::filesystem::path& project_root,
                                  const std::optional<std::filesystem::path>& home) {
  auto trimmed = text::trim(reference);
  if (trimmed.starts_with("file://")) trimmed.remove_prefix(7);
  auto expanded = replace_all(std::string(trimmed), "$PROJECT_DIR$", paths::display(project_root));
  // When no home is known the text "$USER_HOME$" stays in the path unchanged.
  if (home) expanded = replace_all(std::move(expanded), "$USER_HOME$", paths::display(*home));
  return std::filesystem::path(std::move(expanded));
}

IntellijJavaRuntime runtime(IntellijJavaRuntimeSource source, std::filesystem::path home,
                            std::optional<std::string> reference) {
  return IntellijJavaRuntime{std::move(home), std::move(reference), source};
}

}  // namespace java_selection
}  // namespace velmora::ide_runtime
