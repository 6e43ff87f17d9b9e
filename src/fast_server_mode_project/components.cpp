/*
 * Judges recipe components from their project files and plans the edits that would activate them.
 * Each analyzer reads its file and ends in one of a few shapes: already active, inactive with a
 * mutation holding the old and new contents, or a warning with no mutation. The XML analyzers
 * share `read_xml` and `with_edits`, and refuse a file whose structure is not the expected one
 * instead of editing part of it. The Gradle analyzer also weighs the IDE module's exclusions and
 * the recorded state, because changing the build script alone does not activate its component.
 * Nothing is written here; the planned contents are only returned.
 */
#include "fast_server_mode_project/components.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "fast_server_mode_project/confined_access.hpp"
#include "fast_server_mode_project/gradle_block.hpp"
#include "fast_server_mode_project/provenance.hpp"
#include "fast_server_mode_project/xml_edits.hpp"
#include "text/text.hpp"

namespace velmora::fast_server_mode_project {

namespace {

constexpr std::string_view kAsyncWarmupRegistry =
    "modules/configuration/config/plugin/registry/AsyncRateBookWarmupPlugin.gwp";

// The fixed text and the single path of a component that depends on one file. The path serves as
// read location, mutation target and reported path alike.
struct Component {
  std::string_view id;
  std::string_view title;
  std::string_view path;
  std::string_view effect;
};

constexpr Component kConfigCommon{
    "config_common", "Startup and memory parameters", kConfigXmlPath,
    "Disables clustering and common startup preloads, shortens inactive sessions, and avoids loading search, "
    "rate-book, REST, rules, and system-table caches during local startup."};
constexpr Component kRootLog{
    "root_daily_file_log", "Console-only root logging", "modules/configuration/config/logging/log4j2.xml",
    "Stops the Root logger from writing the DailyFileLog appender while preserving the appender definition and "
    "custom loggers."};
constexpr Component kScheduler{
    "scheduler_workflow_only", "Workflow-only scheduler", "modules/configuration/config/scheduler/scheduler-config.xml",
    "Removes non-Workflow ProcessSchedule elements while preserving the project's existing Workflow schedule and "
    "cron."};
constexpr Component kPreload{"preload_empty", "Empty preload list", "modules/configuration/config/startup/preload.txt",
                             "Prevents preload.txt from eagerly loading its class and type list during server "
                             "startup."};

ComponentAnalysis refused(const Component& c, std::string warning) {
  return invalid_component(c.id, c.title, c.effect, c.path, std::move(warning));
}
ComponentAnalysis active(const Component& c) {
  return active_component(c.id, c.title, c.effect, {std::string(c.path)});
}
// `before` holds the exact bytes the plan was made from, or nothing when the file does not exist
// and the plan creates it.
ComponentAnalysis planned(const Component& c, std::optional<std::string> before, std::string after) {
  return inactive_component(c.id, c.title, c.effect, {std::string(c.path), std::move(before), std::move(after)});
}

std::string unavailable(const Component& c, std::string_view error) {
  return fmt::format("`{}` is unavailable; this optimization was not activated: {}", c.path, error);
}

// The read rule for a required XML file: its parsed document, which keeps its bytes, or the refusal.
struct XmlFile {
  xml_metadata::Document document;
  // A view into the document's own storage, valid only while this object lives; `with_edits`
  // copies it into the plan.
  std::string_view bytes() const noexcept { return document.source(); }
};
// An unreadable file, a missing one, invalid UTF-8 and malformed XML each give a refusal with its
// own text. The bytes are moved into the document, so the node offsets and `bytes()` refer to the
// same buffer.
std::variant<XmlFile, ComponentAnalysis> read_xml(const std::filesystem::path& root, const Component& c) {
  auto bytes = read_optional_project_file(root, c.path);
  if (!bytes) return refused(c, unavailable(c, bytes.error().text()));
  if (!*bytes) return refused(c, unavailable(c, fmt::format("required file `{}` does not exist", c.path)));
  if (!text::is_valid_utf8(**bytes)) return refused(c, fmt::format("`{}` is not valid UTF-8", c.path));
  auto document = parse_owned_recipe_xml(std::move(**bytes));
  if (!document) return refused(c, fmt::format("`{}` is malformed XML: {}", c.path, document.error().text()));
  return XmlFile{std::move(*document)};
}

// No edits means that the file already has the wanted form, so callers must turn structural
// problems into a refusal before they get here. The edit ranges are offsets into `bytes`, which
// has to be the parsed source itself.
ComponentAnalysis with_edits(const Component& c, std::string_view bytes, std::vector<XmlEdit> edits) {
  if (edits.empty()) return active(c);
  auto edited = apply_xml_edits(bytes, std::move(edits));
  if (!edited) return refused(c, edited.error().text());
  return planned(c, std::string(bytes), std::move(*edited));
}

// Cuts only the node's own range; the text around it, such as indentation, stays as it was.
XmlEdit removal(const xml_metadata::Node& node) { return {node.range().start, node.range().end, ""}; }

constexpr std::string_view kBuildGradleTitle = "Rating resources excluded from IDEA/JPS";
constexpr std::string_view kBuildGradleEffect =
    "Excludes applicable rating-resource directories from the IntelliJ IDEA module so IDEA/JPS skips indexing and "
    "copying their XML files into IDE build output; Gradle-produced artifacts are unchanged.";

// Lists the module file beside the build script although only the script is ever planned for
// change. `managed` starts false, since ownership is settled later from the recorded state.
ComponentAnalysis build_gradle_component(std::string status, bool active, std::optional<std::string> warning,
                                         std::optional<FileMutation> mutation,
                                         std::optional<RatingLayoutEvidence> evidence) {
  ComponentAnalysis analysis;
  analysis.rating_layout = std::move(evidence);
  analysis.report = {"build_gradle",
                     std::string(kBuildGradleTitle),
                     std::string(kBuildGradleEffect),
                     "project",
                     std::move(status),
                     active,
                     false,
                     std::move(warning),
                     {std::string(kBuildGradlePath), std::string(kConfigurationIml)}};
  if (mutation) analysis.mutations.push_back(std::move(*mutation));
  return analysis;
}

// True for an empty list, so the caller has to deal with the case of no rating directories first.
bool all_covered(const std::vector<std::string>& directories, const std::vector<std::string>& by) {
  return std::all_of(directories.begin(), directories.end(),
                     [&](const std::string& d) { return rating_directory_is_covered(d, by); });
}

}  // namespace

ComponentAnalysis active_component(std::string_view id, std::string_view title, std::string_view effect,
                                   std::vector<std::string> relative_paths) {
  ComponentAnalysis analysis;
  analysis.report = {std::string(id), std::string(title), std::string(effect),      "project", "active", true,
                     false,           std::nullopt,       std::move(relative_paths)};
  return analysis;
}

// The path is copied into the report before the mutation is moved into the list; in the other
// order it would be read from a moved-from object.
ComponentAnalysis inactive_component(std::string_view id, std::string_view title, std::string_view effect,
                                     FileMutation mutation) {
  ComponentAnalysis analysis;
  analysis.report = {std::string(id), std::string(title), std::string(effect), "project", "inactive", false,
                     false,           std::nullopt,       {mutation.path}};
  analysis.mutations.push_back(std::move(mutation));
  return analysis;
}

// Carries no mutation, so there is nothing to apply, but still lists the path so that recorded
// state for the file can be matched to this component.
ComponentAnalysis invalid_component(std::string_view id, std::string_view title, std::string_view effect,
                                    std::string_view relative_path, std::string warning) {
  ComponentAnalysis analysis;
  analysis.report = {std::string(id), std::string(title), std::string(effect),         "project", "warning", false,
                     false,           std::move(warning), {std::string(relative_path)}};
  return analysis;
}

// Attaches the warm-up registry path with its expected content, leaving the report and the
// mutations as they were.
ComponentAnalysis guarded_component(ComponentAnalysis analysis, std::optional<std::string> expected) {
  analysis.guards.push_back({std::string(kAsyncWarmupRegistry), std::move(expected)});
  return analysis;
}

// All parameters are examined before the decision, so one warning names every problem. With one
// wrong value and one duplicated parameter the result is a refusal, and the edit for the wrong
// value is discarded.
ComponentAnalysis analyze_config_common(const std::filesystem::path& root) {
  auto read = read_xml(root, kConfigCommon);
  if (auto* refusal = std::get_if<ComponentAnalysis>(&read)) return std::move(*refusal);
  const auto& file = std::get<XmlFile>(read);
  std::vector<std::string> problems;
  std::vector<XmlEdit> edits;
  const ManagedParams all = managed_unscoped_params(file.document);
  // `all` runs parallel to `kManagedConfigParameters`: index i holds the params found for
  // parameter i.
  for (std::size_t i = 0; i < kManagedConfigParameters.size(); ++i) {
    const auto& parameter = kManagedConfigParameters[i];
    const auto& params = all[i];
    if (params.empty() && parameter.may_be_absent) continue;
    // Zero gets here only for a parameter that must be present. Two or more are refused even for
    // an optional one, because it is unclear which would take effect.
    if (params.size() != 1) {
      problems.push_back(fmt::format("`{}` expected one unscoped param, found {}", parameter.name, params.size()));
      continue;
    }
    const xml_metadata::Attribute* value = nullptr;
    for (const auto& attribute : params.front().attributes()) {
      if (attribute.local_name() == "value") {
        value = &attribute;
        break;
      }
    }
    if (value == nullptr) {
      problems.push_back(fmt::format("`{}` has no value attribute", parameter.name));
    } else if (value->value != parameter.managed_value) {
      // Replaces only the characters of the attribute value, so quotes, comments and layout stay
      // unchanged.
      edits.push_back({value->value_range.start, value->value_range.end, std::string(parameter.managed_value)});
    }
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
    return refused(kConfigCommon, fmt::format("Fast Server Mode did not change `{}`: {}.", kConfigXmlPath, joined));
  }
  return with_edits(kConfigCommon, file.bytes(), std::move(edits));
}

ComponentAnalysis analyze_root_daily_file_log(const std::filesystem::path& root) {
  auto read = read_xml(root, kRootLog);
  if (auto* refusal = std::get_if<ComponentAnalysis>(&read)) return std::move(*refusal);
  const auto& file = std::get<XmlFile>(read);
  std::vector<xml_metadata::Node> roots;
  // Searches the whole document for `Root`, wherever it is nested, and demands exactly one so that
  // the wrong logger is not edited.
  for (const auto node : file.document.root().descendants()) {
    if (node.has_local_name("Root")) roots.push_back(node);
  }
  if (roots.size() != 1) {
    return refused(kRootLog, fmt::format("Fast Server Mode expected one Root logger in `{}`, found {}.", kRootLog.path,
                                         roots.size()));
  }
  std::vector<XmlEdit> edits;
  // Looks only below the Root logger, which leaves references in custom loggers alone. No match
  // gives no edits, and the component is then active.
  for (const auto node : roots.front().descendants()) {
    if (node.has_local_name("AppenderRef") && plain_attribute(node, "ref") == "DailyFileLog") {
      edits.push_back(removal(node));
    }
  }
  if (edits.size() > 1) {
    return refused(kRootLog, fmt::format("Fast Server Mode expected at most one Root DailyFileLog reference, found {}.",
                                         edits.size()));
  }
  return with_edits(kRootLog, file.bytes(), std::move(edits));
}

// Removes the schedules that are not for Workflow. With Workflow, A and B in the file, the count
// is 1 and two removals are planned; with Workflow alone there are no edits and the component is
// active.
ComponentAnalysis analyze_scheduler_workflow_only(const std::filesystem::path& root) {
  auto read = read_xml(root, kScheduler);
  if (auto* refusal = std::get_if<ComponentAnalysis>(&read)) return std::move(*refusal);
  const auto& file = std::get<XmlFile>(read);
  std::size_t workflows = 0;
  std::vector<XmlEdit> edits;
  for (const auto node : file.document.root_element().descendants()) {
    if (!node.has_local_name("ProcessSchedule")) continue;
    if (plain_attribute(node, "process") == "Workflow") {
      ++workflows;
    } else {
      edits.push_back(removal(node));
    }
  }
  // Without this check a file lacking a Workflow entry would lose its whole schedule. Two entries
  // are refused as well, since both would survive the removals.
  if (workflows != 1) {
    return refused(kScheduler,
                   fmt::format("Fast Server Mode expected exactly one Workflow ProcessSchedule, found {}.", workflows));
  }
  return with_edits(kScheduler, file.bytes(), std::move(edits));
}

// Only zero bytes count as empty, so a file holding a single newline is still planned for
// replacement. The old text is never interpreted, hence no UTF-8 check.
ComponentAnalysis analyze_preload_empty(const std::filesystem::path& root) {
  auto bytes = read_optional_project_file(root, kPreload.path);
  if (!bytes) return refused(kPreload, unavailable(kPreload, bytes.error().text()));
  if (*bytes && (*bytes)->empty()) return active(kPreload);
  // Also taken when the file is missing: the plan then has no old contents and creates an empty
  // file.
  return planned(kPreload, std::move(*bytes), "");
}

}  // namespace velmora::fast_server_mode_project

namespace velmora::fast_server_mode_project {

// Works down a ladder: no directories, exclusions already in the module file, a readable script,
// intact markers, a script that is configured but not yet imported, and last a planned edit. Only
// that last step carries a mutation.
ComponentAnalysis analyze_build_gradle(const std::filesystem::path& root, const std::optional<ProjectState>& state) {
  auto evidence = inspect_rating_layout(root);
  if (!evidence) return build_gradle_component("warning", false, evidence.error().text(), std::nullopt, std::nullopt);
  const auto directories = evidence->directories;
  const auto result = [&](std::string status, bool active, std::optional<std::string> warning,
                          std::optional<FileMutation> mutation = std::nullopt) {
    return build_gradle_component(std::move(status), active, std::move(warning), std::move(mutation), *evidence);
  };
  // Reported as active because there is nothing to exclude. Reconciliation with the recorded state
  // skips this status.
  if (directories.empty()) return result("not_applicable", true, std::nullopt);
  std::optional<std::string> detail;
  bool covered = false;
  // An unusable module file does not end the analysis. It counts as not covered, and its text is
  // added to later warnings as detail.
  if (const auto* problem = std::get_if<ImlProblem>(&evidence->iml_exclusions)) {
    detail = problem->text;
  } else {
    covered = all_covered(directories, std::get<ImlExclusions>(evidence->iml_exclusions).paths);
  }
  // Once the module file proves the exclusions, a missing or unreadable build script does not
  // matter and the component stays active; otherwise the script's problem becomes the warning.
  const auto active_or = [&](bool activate, std::string warning) {
    return activate ? result("active", true, std::nullopt) : result("warning", false, std::move(warning));
  };
  auto read = read_optional_project_file(root, kBuildGradlePath);
  if (!read) return active_or(covered, read.error().text());
  if (!*read) return active_or(covered, fmt::format("required file `{}` does not exist", kBuildGradlePath));
  const std::string& bytes = **read;
  // Searched in the raw bytes because the next two checks handle files that cannot be lexed.
  // Marker text in such a file prevents an active result, since the state of the managed block
  // cannot be established.
  const bool marker_text = contains_managed_marker_text(bytes);
  if (!text::is_valid_utf8(bytes)) {
    return active_or(covered && !marker_text, fmt::format("`{}` is not valid UTF-8", kBuildGradlePath));
  }
  auto lexed = lex_gradle_for_fast_server_mode(bytes);
  if (const auto* error = std::get_if<std::string>(&lexed)) {
    return active_or(covered && !marker_text,
                     fmt::format("Fast Server Mode preserved `{}` because it could not be structurally inspected: {}.",
                                 kBuildGradlePath, *error));
  }
  const auto& inspection = std::get<GradleInspection>(lexed);
  const auto exact = exact_managed_build_gradle_block_info(bytes, inspection);
  // Comes before the `covered` result, so damaged markers are reported even when the module file
  // already has the exclusions.
  if (!exact && (!inspection.begin_marker_offsets.empty() || !inspection.end_marker_offsets.empty())) {
    return result("warning", false,
                  fmt::format("Fast Server Mode preserved `{}` because its managed BEGIN/END markers are partial, "
                              "duplicated, mixed-version, edited, or nested.",
                              kBuildGradlePath));
  }
  if (covered) return result("active", true, std::nullopt);
  const std::string suffix = detail ? " Inspection detail: " + *detail : "";
  const auto configured = configured_rating_directories(
      inspection, exact ? std::optional(exact->directories) : std::optional<std::vector<std::string>>{});
  // The script already says enough, so no mutation is planned; what remains is the regeneration of
  // the module file.
  if (all_covered(directories, configured)) {
    return result("configured_pending_regeneration", false,
                  fmt::format("`{}` is configured to exclude the discovered rating resources, but `{}` does not yet "
                              "prove every applicable exact or ancestor exclusion. Regenerate or reload the IntelliJ "
                              "project to activate this optimization.{}",
                              kBuildGradlePath, kConfigurationIml, suffix));
  }
  Result<std::string> planned = std::string();
  if (!exact) {
    planned = append_managed_build_gradle_block(bytes, directories);
  } else {
    const FileProvenance* provenance = nullptr;
    if (state) {
      const auto found = state->files.find(std::string(kBuildGradlePath));
      if (found != state->files.end()) provenance = &found->second;
    }
    // An existing block is rewritten only when the whole file equals a recorded snapshot. Suppose
    // the block lists directory A, and B has since appeared without being configured elsewhere:
    // the block is replaced with A and B if the bytes are recognized, otherwise the file is left
    // alone.
    if (provenance == nullptr || !provenance_recognizes_exact_snapshot(bytes, *provenance)) {
      return result("warning", false,
                    fmt::format("The exact app marker in `{}` does not cover the current discovered rating-directory "
                                "set, and trusted restoration provenance is unavailable. The file was preserved.{}",
                                kBuildGradlePath, suffix));
    }
    // `start` and `end` were found in these same `bytes`, so the script must not be altered
    // between the inspection and this call.
    planned = replace_managed_build_gradle_block(bytes, exact->start, exact->end, directories);
  }
  if (!planned) return result("warning", false, planned.error().text());
  // Has a warning and a mutation at once: applying the edit only configures the script, and the
  // component turns active when a later analysis finds the exclusions in the module file.
  return result("inactive", false,
                fmt::format("IDEA rating-resource exclusions can be configured, but the optimization will remain "
                            "pending until `{}` is regenerated or reloaded.{}",
                            kConfigurationIml, suffix),
                FileMutation{std::string(kBuildGradlePath), bytes, std::move(*planned)});
}

}  // namespace velmora::fast_server_mode_project
