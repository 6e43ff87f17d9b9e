/*
 * Writes engine reports as JSON text and fills in decoded scan and discovery records directly, so
 * policies can be fed without an engine. The report builders start from a consistent set of
 * default fields and pass through one object writer, which applies the caller's changes last. The
 * Build Accelerator reports are layered: idle is a set of changes over released, and released one
 * over active, so an edit to the active report reaches all three. Values are raw JSON and nothing
 * is escaped, so string values need their own quotes, and paths must not contain characters that
 * JSON would escape.
 */
#pragma once
// Small builders of the records the app decodes from the engine (scanned processes, discovered
// projects), for tests that feed the app's policies directly.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"

namespace velmora::mac::testing {

// A JSON object written from (key, raw JSON value) pairs in order; `changes` replace the value of
// a key already there (an empty value removes the key) or add the key at the end.
using JSONFields = std::vector<std::pair<std::string, std::string>>;
// Fields a=1, b=2 with the changes b="" and c=3 give {"a":1,"c":3}: b is found and erased, c isn't
// found and goes to the end. Changes are applied in order, so the last one for a key wins.
inline std::string jsonObject(JSONFields fields, const JSONFields& changes = {}) {
  for (const auto& [key, value] : changes) {
    // The search starts over for each change, so a key added by an earlier change can be found,
    // and no iterator is kept across an insertion or erasure.
    auto it = fields.begin();
    while (it != fields.end() && it->first != key) ++it;
    // A key that isn't there is added with its value as given, so an empty value works as a
    // removal only for a key that is present.
    if (it == fields.end()) {
      fields.emplace_back(key, value);
    } else if (value.empty()) {
      fields.erase(it);
    } else {
      it->second = value;
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // More than the opening brace means a field was written before, so the comma goes between
    // fields and an empty object stays {}.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + "}";
}

// A "lightweight_ide.v1" report of a `set-lightweight-ide` run that confirms `enabled` for `root`
// (its Studio profile in root/.idea/config).
inline std::string lightweightIDEReportJSON(const std::string& root, bool enabled, const JSONFields& changes = {}) {
  // Settings and state paths are both derived from this one, so they stay below the profile.
  // Replacing profile_config_path through `changes` doesn't move them.
  const std::string profile = root + "/.idea/config";
  JSONFields fields{{"schema_version", R"("lightweight_ide.v1")"},
                    {"project_root", "\"" + root + "\""},
                    {"profile_config_path", "\"" + profile + "\""},
                    {"settings_path", "\"" + profile + "/options/ui.lnf.xml\""},
                    {"state_path", "\"" + profile + "/.velmora-lightweight-ide.json\""},
                    {"requested_enabled", enabled ? "true" : "false"},
                    {"effective_enabled", enabled ? "true" : "false"},
                    {"managed", enabled ? "true" : "false"},
                    {"current_state", enabled ? R"("explicit_value")" : R"("option_absent")"},
                    {"status", enabled ? R"("managed_enabled")" : R"("disabled")"},
                    {"changed", "true"},
                    {"dry_run", "false"},
                    {"message", R"("Lightweight IDE profile updated.")"}};
  // Present in the enabled report only, and added before `changes` are applied, so a test can
  // replace or remove them. In a disabled report, a change for either key would add it instead.
  if (enabled) {
    fields.emplace_back("current_tab_limit", "0");
    fields.emplace_back("original_state", R"({"kind":"option_absent"})");
  }
  return jsonObject(fields, changes);
}

// A "minimal_ui_theme.v1" report of `root` confirming the requested state.
inline std::string minimalUIThemeReportJSON(const std::string& root, bool requested, bool dryRun,
                                            const JSONFields& changes = {}) {
  // Shared by the managed block, the effective state and the requested state, which therefore
  // agree. A test of a report that contradicts the request overrides one of them through
  // `changes`. `changed` and `web_resources_ran` stay true in a dry run as well, unless
  // overridden.
  const std::string on = requested ? "true" : "false";
  return jsonObject({{"schema_version", R"("minimal_ui_theme.v1")"},
                     {"project_root", "\"" + root + "\""},
                     {"stylesheet_path", "\"" + root + "/theme.css\""},
                     {"supports_configuration", "true"},
                     {"inspection_available", "true"},
                     {"managed_block_present", on},
                     {"effective_enabled", on},
                     {"web_resources_pending", "false"},
                     {"requested_enabled", on},
                     {"changed", "true"},
                     {"web_resources_ran", "true"},
                     {"dry_run", dryRun ? "true" : "false"},
                     {"message", R"("Minimal UI Theme applied.")"}},
                    changes);
}

// An "application_agents_guidance_catalog.v1" catalog of `root` whose managed Build Accelerator
// rule is in `buildAccelerator`'s state.
inline std::string agentsGuidanceCatalogJSON(const std::string& root, const std::string& application,
                                             bool buildAccelerator, const JSONFields& changes = {}) {
  // Sets both the item's `enabled` flag and, below, its `state`, which have to tell the same
  // story.
  const std::string on = buildAccelerator ? "true" : "false";
  // `changes` reach the fields of the catalog, not those of this nested item. To alter the item, a
  // test replaces the whole "items" value.
  const std::string item = jsonObject({{"id", R"("build-accelerator")"},
                                       {"title", R"("Build Accelerator")"},
                                       {"category", R"("Build")"},
                                       {"summary", R"("How agents build the project.")"},
                                       {"content", R"("Build through the Build Accelerator.")"},
                                       {"enabled", on},
                                       {"state", buildAccelerator ? R"("enabled")" : R"("disabled")"},
                                       {"can_toggle", "true"}});
  return jsonObject({{"schema_version", R"("application_agents_guidance_catalog.v1")"},
                     {"dry_run", "false"},
                     {"changed", "true"},
                     {"project_root", "\"" + root + "\""},
                     {"application_name", "\"" + application + "\""},
                     {"agents_path", "\"" + root + "/AGENTS.md\""},
                     {"file_exists", "true"},
                     {"items", "[" + item + "]"},
                     {"message", R"("Guidance synchronized.")"}},
                    changes);
}

// The engine's memory state of one target ("server_memory_target_inspection.v1"), and one line of
// a batch inspection naming the target by its index.
inline std::string serverMemoryInspectionJSON(const std::string& projectRoot, const std::string& applicationName,
                                              const std::string& environment, const JSONFields& changes = {}) {
  const auto text = [](const std::string& value) { return "\"" + value + "\""; };
  // Nested as a raw value, so a change to one part of the key has to supply the complete "key"
  // object.
  const std::string key = jsonObject({{"project_root", text(projectRoot)},
                                      {"application_name", text(applicationName)},
                                      {"environment", text(environment)},
                                      {"runtime_regime", R"("jdk17")"}});
  // The launch counts fit together: 3 required less 1 qualifying leaves 2 remaining. A test that
  // changes one of them should change the others too, unless it wants an inconsistent report.
  return jsonObject({{"schema_version", R"("server_memory_target_inspection.v1")"},
                     {"observed_at_unix_ms", "1700000000000"},
                     {"key", key},
                     {"headroom_bytes", "268435456"},
                     {"qualifying_launch_count", "1"},
                     {"required_qualifying_launch_count", "3"},
                     {"remaining_qualifying_launch_count", "2"},
                     {"retained_launch_count", "1"},
                     {"actionable", "false"},
                     {"confidence", R"("low")"},
                     {"xms_floor_bytes", "536870912"},
                     {"pending_next_launch", "false"},
                     {"reason", R"("learning")"}},
                    changes);
}

// With no report the line holds just the schema and the index, for example
// {"schema_version":"server_memory_inspection_batch_entry.v1","index":4}. The index is written as
// given, negative values included, so out-of-range entries can be made. Each line brings its own
// newline, so lines can simply be joined into one output.
inline std::string serverMemoryBatchEntryLine(std::int64_t index, const std::optional<std::string>& report,
                                              const std::string& schema = "server_memory_inspection_batch_entry.v1") {
  std::string line = R"({"schema_version":")" + schema + R"(","index":)" + std::to_string(index);
  if (report) line += R"(,"report":)" + *report;
  return line + "}\n";
}

// A Build Accelerator report proving an exactly active broker for the project root, with its
// profile below the root.
inline std::string buildAcceleratorActiveReportJSON(const std::string& root, const JSONFields& changes = {}) {
  const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  // The report is flat, so each field can be replaced by its key. The released and idle reports
  // depend on that: renaming a key here without renaming it there would leave the old value and
  // add a second field.
  return jsonObject({{"schema_version", R"("build_accelerator.v2")"},
                     {"project_root", quoted(root)},
                     {"profile_config_path", quoted(root + "/profile")},
                     {"settings_path", quoted(root + "/profile/options/ide.general.xml")},
                     {"state_path", quoted(root + "/profile/.velmora-build-accelerator.json")},
                     {"effective_enabled", "true"},
                     {"phase", R"("ready")"},
                     {"strategy", R"("jps")"},
                     {"ready", "true"},
                     {"healthy", "true"},
                     {"fallback_active", "false"},
                     {"ide_build", R"("IU-243.1")"},
                     {"protocol_capability_id", R"("jps.v3")"},
                     {"jdk_version", R"("21.0.4")"},
                     {"generation_fingerprint", quoted(std::string(64, 'a'))},
                     {"request_kind", R"("application_make")"},
                     {"scope_parameter_fingerprint", quoted(std::string(64, 'F'))},
                     {"fs_needs_rescan", "false"},
                     {"fs_last_ordinal", "3"},
                     {"fs_changed_count", "0"},
                     {"fs_deleted_count", "0"},
                     {"project_lock_owned", "true"},
                     {"broker_fence_owned", "true"},
                     {"compiler_preload_managed", "true"},
                     {"compiler_preload_disabled", "true"},
                     {"recovery_pending", "false"},
                     {"changed", "false"},
                     {"dry_run", "false"},
                     {"warning_codes", "[]"},
                     {"message", R"("Broker ready")"}},
                    changes);
}

// The same project with its broker stopped and Studio's compiler preload given back.
inline std::string buildAcceleratorReleasedReportJSON(const std::string& root, const JSONFields& changes = {}) {
  // Written as changes to the active report. The six empty values remove their keys, since a
  // stopped broker has no build, protocol, JDK or fingerprints to report; the others replace
  // values.
  JSONFields released{{"effective_enabled", "false"},
                      {"phase", R"("stopped")"},
                      {"ready", "false"},
                      {"healthy", "false"},
                      {"ide_build", ""},
                      {"protocol_capability_id", ""},
                      {"jdk_version", ""},
                      {"generation_fingerprint", ""},
                      {"request_kind", ""},
                      {"scope_parameter_fingerprint", ""},
                      {"project_lock_owned", "false"},
                      {"broker_fence_owned", "false"},
                      {"compiler_preload_managed", "false"},
                      {"compiler_preload_disabled", "false"},
                      {"message", R"("Broker released")"}};
  // The caller's changes come after the defaults and so win. A jdk_version given here is first
  // removed by the default and then added again at the end of the object.
  released.insert(released.end(), changes.begin(), changes.end());
  return buildAcceleratorActiveReportJSON(root, released);
}

// The same project with the broker that starts on demand and has not started yet.
inline std::string buildAcceleratorIdleReportJSON(const std::string& root, const JSONFields& changes = {}) {
  // `guidance_managed` isn't in the active report, so it is added at the end; the other three
  // replace values already there.
  JSONFields idle{{"strategy", R"("lazy")"}, {"guidance_managed", "true"}, {"warning_codes", R"(["not_started"])"},
                  {"message", R"("Broker starts with the first Build")"}};
  // Three layers apply in order: the message goes from "Broker ready" to "Broker released" to the
  // idle text, and a message from the caller replaces that last one.
  idle.insert(idle.end(), changes.begin(), changes.end());
  return buildAcceleratorReleasedReportJSON(root, idle);
}

// The parameters put the source before the strength, while the record takes the strength second.
// The default is strong evidence, so weaker evidence has to be asked for.
inline ProcessScanEvidence evidence(std::string marker, std::string source = "",
                                    ProcessEvidenceStrength strength = ProcessEvidenceStrength::strong) {
  return {std::move(marker), strength, std::move(source)};
}

// Confidence is always high; a test about lower confidence sets it on the returned entry. A hint
// of nullopt means that no project was recognised for the process.
inline ProcessScanEntry process(std::uint32_t pid, ProcessScanKind::Case kind, std::optional<std::string> hint,
                                std::vector<ProcessScanEvidence> items = {}) {
  ProcessScanEntry entry;
  entry.pid = pid;
  entry.kind = ProcessScanKind::of(kind);
  entry.confidence = ProcessScanConfidence::high;
  entry.projectHint = std::move(hint);
  entry.evidence = std::move(items);
  return entry;
}

// The application name travels as the source of an "application_name" evidence item, not as a
// field of the entry. Without an application the evidence list is empty, which differs from an
// item with an empty source.
inline ProcessScanEntry server(std::uint32_t pid, std::optional<std::string> hint,
                               std::optional<std::string> application = std::nullopt) {
  std::vector<ProcessScanEvidence> items;
  if (application) items.push_back(evidence("application_name", *application));
  return process(pid, ProcessScanKind::Case::zedorizidServer, std::move(hint), std::move(items));
}

// `application` is stored as given and not checked against `applications`, so a selected name
// missing from the list can be made too.
inline IdeDiscoveryEntry ide(std::string id, std::string root, std::string application,
                             std::vector<std::string> applications, std::string product = "PolicyCenter") {
  IdeDiscoveryEntry::Fields fields;
  fields.id = std::move(id);
  // Copied from the field because `id` was moved from on the line before. The display name
  // therefore equals the id.
  fields.displayName = fields.id;
  fields.productName = std::move(product);
  fields.applicationName = std::move(application);
  fields.availableApplications = std::move(applications);
  fields.projectRoot = std::move(root);
  return IdeDiscoveryEntry(std::move(fields));
}

// Keeps the processes in the order given, without sorting or removing duplicate pids, so a test
// controls both. The observation time is 0 unless passed, which matters to code that compares
// snapshots by age.
inline ProcessScanSnapshot snapshot(std::vector<ProcessScanEntry> processes, std::uint64_t observedAtUnixMs = 0) {
  ProcessScanSnapshot out;
  out.schemaVersion = "process_scan.v1";
  out.observedAtUnixMs = observedAtUnixMs;
  out.mode = "read_only";
  out.platform = "macos";
  // Filled by position, so the values depend on the order in which the record declares its fields.
  out.safety = {true, 0, false, true};
  out.processes = std::move(processes);
  return out;
}

}  // namespace velmora::mac::testing
