#pragma once
// The snapshot builder's questions about one process row: is it a Zedorizid Studio or one of
// its JPS build processes, and is it a Java helper of a project (a Gradle wrapper, daemon or
// worker, the Gosu compiler, a server launch helper)? Each classifier is a function of the
// row, the request, the JPS inspection and the resource usage handed in; none of them signals
// or changes a process, and nothing here fails: a row that does not fit gives no entry.
//
// Blocking: exact argument reads of JPS candidates, the file system
// (path keys, project markers), the native Studio probe, and a live `ps` when the resource
// usage policy asks for one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "ide/native_studio.hpp"
#include "ide/process_classification.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/process_row.hpp"
#include "process_scan/resource_usage.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// The project context of a scan without a requested project root: it names no project.
inline constexpr std::string_view kNoProjectRootContext = "__zedorizid_process_scan_no_project_root__";

// JPS inspections of one scan by pid, so each process is inspected at most once.
using JpsInspectionCache = std::map<std::uint32_t, JpsProcessInspection>;

// The IDE snapshot of a row given its JPS inspection: a builder (or a process whose launch
// cannot be read) always carries the IntelliJ and JPS roles; a process that is not JPS keeps
// the IntelliJ role only for the IntelliJ main class itself.
std::optional<ide::IdeProcessSnapshot> classify_ide_snapshot(const ProcessRow& row, const ide::IdeProcessQuery& context,
                                                             const JpsProcessInspection& inspection,
                                                             const ide::native_studio::Probe& probe);

// A Studio ("zedorizid_studio") or JPS build helper ("ide_build_helper") entry for the row,
// or nothing. The counters come from `usage`.
std::optional<ProcessScanEntry> classify_ide_with_resource_usage_and_jps_inspection(
    const ProcessRow& row, const ProcessScanRequest& request, const ProcessResourceUsagePolicy& usage,
    const JpsProcessInspection& inspection, const ide::native_studio::Probe& probe);

// The same, inspecting the row first (rows without the raw JPS marker are inspected only when
// they could be Java).
std::optional<ProcessScanEntry> classify_ide_with_resource_usage(const ProcessRow& row,
                                                                 const ProcessScanRequest& request,
                                                                 const ProcessResourceUsagePolicy& usage,
                                                                 const ide::native_studio::Probe& probe);

// The same, with JPS candidates inspected through the scan's cache.
std::optional<ProcessScanEntry> classify_ide_with_cached_jps_inspection(const ProcessRow& row,
                                                                        const ProcessScanRequest& request,
                                                                        const ProcessResourceUsagePolicy& usage,
                                                                        JpsInspectionCache& cache,
                                                                        const ide::native_studio::Probe& probe);

// The application bundle a command line names: the path that ends in ".app" right before the
// first ".app/Contents", starting at a separator that follows white space, a quote, ":", ";",
// "=" or the start of the text. Nothing when there is none.
std::optional<std::string> app_bundle_path_in_command_line(std::string_view command_line);

// The port a helper's command line gives through "-Dgw.port" or a Gradle
// "--systemProperty gw.port=..." (also "--systemProperty=gw.port=...").
std::optional<std::uint16_t> related_runtime_gw_port(std::string_view command_line);

// The helper entry of a row of project `root`: a server launch helper, the Gosu compiler, a
// Gradle worker, daemon or (otherwise) wrapper; "medium", "manual_review".
ProcessScanEntry classify_related_runtime_for_root(const ProcessRow& row, const std::filesystem::path& root,
                                                   const ProcessResourceUsagePolicy& usage);

// The helper entry when the row's command line names `project_root` (compared by canonical
// path key); no counters. Nothing when it names other projects only.
std::optional<ProcessScanEntry> classify_related_runtime_without_resource_usage(const ProcessRow& row,
                                                                                std::string_view project_root);

}  // namespace velmora::process_scan
