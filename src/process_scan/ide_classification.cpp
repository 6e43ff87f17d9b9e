/*
 * Turns a process row into a scan entry for a Studio, a JPS build helper or a Java helper of a
 * project, or into nothing. On the IDE path the JPS inspection decides how a marker snapshot is
 * built; snapshot, inspection and any native Studio proof then settle kind, project hint,
 * confidence and evidence. The entry points of that path share this step and differ in whether the
 * inspection is given, made anew or cached by pid. The related-runtime path reads the command line
 * alone and has a catch-all role, so its callers must pass rows already known to be such helpers.
 * No entry built here allows termination.
 */
#include "process_scan/ide_classification.hpp"

#include <vector>

#include "ide/command_line_paths.hpp"
#include "paths/display.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/project_root.hpp"
#include "process_scan/row_filters.hpp"
#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using ide::IdeProcessMarker;
using ide::IdeProcessSnapshot;
using Kind = JpsProcessInspection::Kind;

constexpr std::string_view kAmbiguousOwnershipSource = "conflicting or unresolved intrinsic JPS project identities";

bool has(const IdeProcessSnapshot& snapshot, IdeProcessMarker marker) { return snapshot.markers.contains(marker); }

// The markers that can raise an entry to high confidence. intellij_main is left out: it admits a
// row as a Studio, but builders carry it too, so alone it gives only medium.
bool has_studio_role(const IdeProcessSnapshot& snapshot) {
  return has(snapshot, IdeProcessMarker::apple_awt_application_name) ||
         has(snapshot, IdeProcessMarker::idea_platform_prefix) ||
         has(snapshot, IdeProcessMarker::zedorizid_studio_name) ||
         has(snapshot, IdeProcessMarker::native_studio_profile);
}

struct RoleEvidence {
  std::string_view marker;
  ProcessEvidenceStrength strength;
};

RoleEvidence role_evidence(IdeProcessMarker marker) {
  using S = ProcessEvidenceStrength;
  switch (marker) {
    case IdeProcessMarker::project_path:
      return {"project_path", S::strong};
    case IdeProcessMarker::apple_awt_application_name:
      return {"apple_awt_application_name", S::strong};
    case IdeProcessMarker::idea_platform_prefix:
      return {"idea_platform_prefix", S::strong};
    case IdeProcessMarker::idea_properties_file:
      return {"idea_properties_file", S::medium};
    case IdeProcessMarker::intellij_main:
      return {"intellij_main", S::strong};
    case IdeProcessMarker::jps_build_main:
      return {"jps_build_main", S::medium};
    case IdeProcessMarker::zedorizid_studio_name:
      return {"zedorizid_studio_name", S::strong};
    case IdeProcessMarker::native_studio_profile:
      return {"native_studio_profile", S::strong};
  }
  // Reached only by a value without a case above. A new marker must get its own case, or it would
  // be reported as strong project_path evidence.
  return {"project_path", S::strong};
}

// The previous character (a whole UTF-8 sequence) before byte `at` is Unicode white space.
bool white_space_before(std::string_view s, std::size_t at) {
  // Needs `at` to be at least 1, since zero would wrap around; the caller deals with index 0
  // before asking.
  std::size_t start = at - 1;
  while (start > 0 && !text::is_char_boundary(s, start)) --start;
  char32_t c = 0;
  // A sequence that does not decode to exactly the bytes up to `at` counts as no white space.
  if (text::decode_one(s.substr(start, at - start), &c) != at - start) return false;
  return text::is_unicode_white_space(c);
}

// Strips every copy at either end, paired or not, and returns a view into the caller's text.
std::string_view trim_both(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

struct RelatedRuntimeRole {
  std::string_view display_name;
  std::string_view marker;
  ProcessScanKind kind;
};

// The first match wins, so the order is part of the result: a Gradle daemon whose command line
// also has " runserver" is a server helper, not a daemon. The text is lowered first, so each
// needle must be written in lower case. Anything unmatched becomes the wrapper.
RelatedRuntimeRole related_runtime_role(std::string_view command_line) {
  const std::string lowered = text::unicode_lower(command_line);
  const auto contains = [&](std::string_view needle) { return lowered.find(needle) != std::string::npos; };
  if (contains("modules:configuration:runserver") || contains(" runserver")) {
    return {"Server Launch Helper", "gwb_run_server", ProcessScanKind::server_helper};
  }
  if (contains("gw.lang.gosuc.cli.commandlinecompiler")) {
    return {"Gosu Compiler", "gosu_compiler", ProcessScanKind::ide_build_helper};
  }
  if (contains("worker.org.gradle.process.internal.worker.gradleworkermain")) {
    return {"Gradle Worker", "gradle_worker", ProcessScanKind::ide_build_helper};
  }
  if (contains("org.gradle.launcher.daemon.bootstrap.gradledaemon")) {
    return {"Gradle Daemon", "gradle_daemon", ProcessScanKind::ide_build_helper};
  }
  return {"Gradle Wrapper", "gradle_wrapper", ProcessScanKind::ide_build_helper};
}

void apply_usage(ProcessScanEntry& entry, const ProcessResourceUsagePolicy& usage) {
  // When the policy has no figures for the pid, the entry's counters keep their initial values.
  if (const auto resolved = usage.resolve(entry.pid)) {
    entry.cpu_tenths_percent = resolved->cpu_tenths_percent;
    entry.memory_bytes = resolved->memory_bytes;
    entry.memory_tenths_percent = resolved->memory_tenths_percent;
  }
}

bool is_intellij_main_class(const std::optional<std::string>& main_class) {
  return main_class == "com.intellij.idea.Main" || main_class == "com.intellij.idea.MainImpl";
}

}  // namespace

std::optional<IdeProcessSnapshot> classify_ide_snapshot(const ProcessRow& row, const ide::IdeProcessQuery& context,
                                                        const JpsProcessInspection& inspection,
                                                        const ide::native_studio::Probe& probe) {
  switch (inspection.kind) {
    case Kind::arguments_unavailable:
    case Kind::ambiguous:
      // Neither the command text nor the probe is consulted here. The snapshot lacks the
      // project_path marker, so the entry made from it ends with low confidence and manual review.
      return IdeProcessSnapshot{row.executable,
                                row.command,
                                {IdeProcessMarker::intellij_main, IdeProcessMarker::jps_build_main},
                                std::nullopt,
                                row.pid};
    case Kind::not_candidate:
      return ide::classify_process(context, row.executable, row.pid, row.command, probe);
    case Kind::not_jps: {
      auto snapshot = ide::classify_process(context, inspection.program, row.pid, row.command, probe);
      if (!snapshot) return std::nullopt;
      // The inspection overrules the command text: a JPS marker found there is dropped, and the
      // IntelliJ one stays only if the inspected main class bears it out. A snapshot left without
      // markers is no IDE process.
      snapshot->markers.erase(IdeProcessMarker::jps_build_main);
      if (!is_intellij_main_class(inspection.main_class)) snapshot->markers.erase(IdeProcessMarker::intellij_main);
      if (snapshot->markers.empty()) return std::nullopt;
      return snapshot;
    }
    case Kind::jps_builder: {
      auto snapshot = ide::classify_process(context, inspection.program, row.pid, row.command, probe);
      // A builder is kept even when the classifier does not recognise the row; it then starts from
      // an empty marker set and gets both roles below.
      if (!snapshot) snapshot = IdeProcessSnapshot{inspection.program, row.command, {}, std::nullopt, row.pid};
      snapshot->markers.insert(IdeProcessMarker::intellij_main);
      snapshot->markers.insert(IdeProcessMarker::jps_build_main);
      return snapshot;
    }
  }
  return std::nullopt;
}

std::optional<ProcessScanEntry> classify_ide_with_resource_usage_and_jps_inspection(
    const ProcessRow& row, const ProcessScanRequest& request, const ProcessResourceUsagePolicy& usage,
    const JpsProcessInspection& inspection, const ide::native_studio::Probe& probe) {
  // Only an absent root is replaced by the placeholder. An empty one passes through, and
  // has_request_root below keeps it from counting as a project.
  const std::string context_root = request.project_root.value_or(std::string(kNoProjectRootContext));
  const ide::IdeProcessQuery context{fs::path(context_root), true};
  auto snapshot = classify_ide_snapshot(row, context, inspection, probe);
  if (!snapshot) return std::nullopt;
  const auto& proof = snapshot->native_studio;
  // A pid can be reused between the listing and the probe, so the proof must carry the row's own
  // start time. On a mismatch the whole row is dropped, not just the proof.
  if (proof && row.start_time_ms != proof->process_start_time_ms) return std::nullopt;

  const bool helper = inspection.kind == Kind::jps_builder || inspection.kind == Kind::arguments_unavailable ||
                      inspection.kind == Kind::ambiguous;
  const bool studio_role = has_studio_role(*snapshot);
  // A project path or an IDE properties file alone is not enough; otherwise an unrelated tool
  // started with the project's path could be listed as a Studio.
  if (!helper && !studio_role && !has(*snapshot, IdeProcessMarker::intellij_main)) return std::nullopt;

  const bool has_request_root = request.project_root && !request.project_root->empty();
  const bool project_path_matched = has_request_root && has(*snapshot, IdeProcessMarker::project_path);
  // Stricter than a project path match: the command line must tie a Studio path to the project, or
  // a native proof must exist. It matters only for the Studio confidence below.
  const bool bound = proof.has_value() || (has_request_root && ide::command_line_has_project_bound_studio_path(
                                                                   row.command, fs::path(*request.project_root)));
  bool root_found = false;
  bool ambiguous = false;
  std::optional<std::string> hint;
  const auto hint_from_request = [&] {
    if (project_path_matched) hint = *request.project_root;
  };
  if (inspection.kind == Kind::jps_builder) {
    switch (inspection.roots.kind) {
      case JpsProjectRootInference::Kind::one_root:
        // The root from the inspection outranks the request, so the hint can name a project other
        // than the one asked for.
        hint = paths::display(inspection.roots.roots.front());
        root_found = true;
        break;
      case JpsProjectRootInference::Kind::no_root:
        // The requested root serves as the hint if the command line matched it, but root_found
        // stays false because the inspection itself found none.
        hint_from_request();
        break;
      case JpsProjectRootInference::Kind::ambiguous:
        // No hint is given, even if the requested path matched. Such a match still lifts the
        // confidence to medium, so a reader of the entry must look at the ambiguity evidence as
        // well.
        ambiguous = true;
        break;
    }
  } else if (helper) {
    // Arguments that could not be read are treated like conflicting ones: ownership is reported as
    // ambiguous, with no hint.
    ambiguous = true;
  } else if (proof) {
    hint = paths::display(proof->project_root);
    root_found = true;
  } else if (!has_request_root) {
    // The command line is searched for a root only when none was requested. With a request, a
    // Studio that does not match it and has no proof gets no hint.
    if (const auto bound_root = ide::project_bound_studio_root_from_command_line(row.command)) {
      hint = paths::display(canonicalize_process_hint_path(*bound_root));
      root_found = true;
    }
  } else {
    hint_from_request();
  }

  ProcessScanEntry entry;
  entry.pid = snapshot->pid;
  if (helper) {
    entry.kind = ProcessScanKind::ide_build_helper;
    entry.display_name = "IDE Build Helper";
    // Helpers never reach high confidence. Low means that neither a matched path nor an inferred
    // root ties the process to a project, and it alone asks for manual review.
    entry.confidence = project_path_matched || root_found ? ProcessScanConfidence::medium : ProcessScanConfidence::low;
    entry.recommended_action = entry.confidence == ProcessScanConfidence::low ? ProcessScanAction::manual_review
                                                                              : ProcessScanAction::observe_only;
  } else {
    entry.kind = ProcessScanKind::zedorizid_studio;
    entry.display_name = "Zedorizid Studio";
    // Suppose /work/app is requested and the row has a Studio role and the project_path marker.
    // Without a bound Studio path it is medium; with one it is high. A root from a proof or from
    // the command line needs only the Studio role.
    entry.confidence = studio_role && (root_found || (project_path_matched && bound)) ? ProcessScanConfidence::high
                                                                                      : ProcessScanConfidence::medium;
    entry.recommended_action = ProcessScanAction::observe_only;
  }

  for (const IdeProcessMarker marker : snapshot->markers) {
    const RoleEvidence role = role_evidence(marker);
    // Native evidence names the proven instance as its source; the other markers come from the
    // command line.
    const std::string source = marker == IdeProcessMarker::native_studio_profile
                                   ? (proof ? proof->instance_id : std::string())
                                   : std::string("argv");
    push_process_evidence_if_missing(entry.evidence, role.marker, role.strength, source);
  }
  std::optional<std::string> app_path;
  // The bundle from the proof is preferred, and the command text is parsed only when the proof
  // gives none.
  if (proof && !proof->app_bundle.empty()) {
    app_path = paths::display(proof->app_bundle);
  } else {
    app_path = app_bundle_path_in_command_line(row.command);
  }
  if (app_path)
    push_process_evidence_if_missing(entry.evidence, "ide_app_path", ProcessEvidenceStrength::strong, *app_path);
  if (ambiguous) {
    push_process_evidence_if_missing(entry.evidence, "jps_project_ownership_ambiguous", ProcessEvidenceStrength::strong,
                                     kAmbiguousOwnershipSource);
  }

  entry.executable = basename(snapshot->executable);
  entry.project_hint = std::move(hint);
  entry.termination_allowed = false;
  apply_usage(entry, usage);
  return entry;
}

std::optional<ProcessScanEntry> classify_ide_with_resource_usage(const ProcessRow& row,
                                                                 const ProcessScanRequest& request,
                                                                 const ProcessResourceUsagePolicy& usage,
                                                                 const ide::native_studio::Probe& probe) {
  const auto inspection =
      inspect_jps_process_with_hints(row, row_has_raw_jps_marker(row), could_be_java_runtime_row(row));
  return classify_ide_with_resource_usage_and_jps_inspection(row, request, usage, inspection, probe);
}

std::optional<ProcessScanEntry> classify_ide_with_cached_jps_inspection(const ProcessRow& row,
                                                                        const ProcessScanRequest& request,
                                                                        const ProcessResourceUsagePolicy& usage,
                                                                        JpsInspectionCache& cache,
                                                                        const ide::native_studio::Probe& probe) {
  // Rows without the raw marker bypass the cache, so their inspections are not stored.
  if (!row_has_raw_jps_marker(row)) return classify_ide_with_resource_usage(row, request, usage, probe);
  // The key is the pid alone, without a start time, so a cache kept beyond one scan could answer
  // for a reused pid. Failed or ambiguous inspections are cached too and are not retried.
  auto cached = cache.find(row.pid);
  if (cached == cache.end()) {
    cached = cache.emplace(row.pid, inspect_jps_process_with_hints(row, true, could_be_java_runtime_row(row))).first;
  }
  return classify_ide_with_resource_usage_and_jps_inspection(row, request, usage, cached->second, probe);
}

std::optional<std::string> app_bundle_path_in_command_line(std::string_view command_line) {
  const std::size_t marker = command_line.find(".app/Contents");
  if (marker == std::string_view::npos) return std::nullopt;
  std::optional<std::size_t> start;
  // Walks back from the marker to the nearest separator that begins a path. In "-Dx=/Apps/My
  // Studio.app/Contents/MacOS" the marker is at 19; the slash at 9 follows a letter and is passed
  // over, and the slash at 4 follows "=" and is taken. A space inside a name does not end the
  // walk.
  for (std::size_t i = marker; i-- > 0;) {
    const char c = command_line[i];
    if (c != '/' && c != '\\') continue;
    if (i == 0) {
      start = 0;
      break;
    }
    const char before = command_line[i - 1];
    if (before == '"' || before == '\'' || before == ':' || before == ';' || before == '=' ||
        white_space_before(command_line, i)) {
      start = i;
      break;
    }
  }
  if (!start) return std::nullopt;
  // The added 4 is the length of ".app". In the example above, 19 + 4 - 4 gives 19 bytes:
  // "/Apps/My Studio.app".
  std::string_view path = command_line.substr(*start, marker + 4 - *start);
  path = trim_both(trim_both(text::trim(path), '"'), '\'');
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

std::optional<std::uint16_t> related_runtime_gw_port(std::string_view command_line) {
  // The VM property has priority; the Gradle flag is looked at only when it is absent.
  std::optional<std::string> value = project::extract_vm_property(command_line, "gw.port");
  if (!value) {
    constexpr std::string_view flag = "--systemProperty";
    constexpr std::string_view key = "gw.port=";
    const auto tokens = text::split_white_space(command_line);
    for (std::size_t i = 0; i < tokens.size() && !value; ++i) {
      std::string_view property;
      // Covers the flag and its property as two tokens; the next branch covers them joined by "=".
      // Either way `property` starts at the key, so --systemProperty=gw.port="8080" leaves "8080"
      // with its quotes, which are trimmed below.
      if (tokens[i] == flag && i + 1 < tokens.size() && tokens[i + 1].starts_with(key)) {
        property = tokens[i + 1];
      } else if (tokens[i].starts_with(flag) && tokens[i].substr(flag.size()).starts_with("=") &&
                 tokens[i].substr(flag.size() + 1).starts_with(key)) {
        property = tokens[i].substr(flag.size() + 1);
      } else {
        continue;
      }
      value = std::string(trim_both(trim_both(property.substr(key.size()), '"'), '\''));
    }
  }
  if (!value) return std::nullopt;
  // The first value found is final: if it does not parse as a 16-bit number, no later flag is
  // tried.
  return text::parse_decimal<std::uint16_t>(text::trim(*value), text::PlusSign::accepted);
}

ProcessScanEntry classify_related_runtime_for_root(const ProcessRow& row, const fs::path& root,
                                                   const ProcessResourceUsagePolicy& usage) {
  const RelatedRuntimeRole role = related_runtime_role(row.command);
  const auto port = related_runtime_gw_port(row.command);

  ProcessScanEntry entry;
  entry.pid = row.pid;
  entry.kind = role.kind;
  entry.confidence = ProcessScanConfidence::medium;
  entry.display_name = std::string(role.display_name);
  entry.executable = basename(row.executable);
  entry.project_hint = paths::display(root);
  // The root is recorded as strong evidence without a check here, so the caller must have found it
  // in this row's command line.
  entry.evidence.push_back({"project_root", ProcessEvidenceStrength::strong, "argv"});
  push_process_evidence_if_missing(entry.evidence, role.marker, ProcessEvidenceStrength::medium, "argv");
  if (port)
    push_process_evidence_if_missing(entry.evidence, "gw_port", ProcessEvidenceStrength::medium, std::to_string(*port));
  entry.termination_allowed = false;
  entry.recommended_action = ProcessScanAction::manual_review;
  entry.server_port = port;
  apply_usage(entry, usage);
  return entry;
}

std::optional<ProcessScanEntry> classify_related_runtime_without_resource_usage(const ProcessRow& row,
                                                                                std::string_view project_root) {
  // Both sides go through the same canonicalization and key, so different spellings of one
  // directory can match. Comparing raw paths would miss them.
  const auto key_of = [](const fs::path& path) { return normalized_path_key(canonicalize_process_hint_path(path)); };
  const std::string project_key = key_of(fs::path(project_root));
  for (const fs::path& root : infer_project_roots_from_command_line(row.command)) {
    if (key_of(root) == project_key) {
      // One matching root is enough, even if the command line names other projects. The hint shows
      // the root as inferred from the row, not as the caller spelled it.
      return classify_related_runtime_for_root(row, root, ProcessResourceUsagePolicy::none());
    }
  }
  return std::nullopt;
}

}  // namespace velmora::process_scan
