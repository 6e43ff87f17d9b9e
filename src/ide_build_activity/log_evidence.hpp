#pragma once
// What Studio's own logs in a project say about its builds: the newest build lifecycle marker of
// the IDE log ("idea") and of the JPS build log ("jps"), rotated copies included, and the JPS
// helper-ready lines newer than it. Timestamps are local wall-clock times turned into UTC with
// the one offset in force when the inspection starts; each marker line's bracketed elapsed time
// gives an estimate of when the logging process started. Nothing is guessed: two markers of
// different kinds at one instant, a marker without a valid timestamp, or logs that changed while
// they were read (twice) end the inspection with an error text.
//
// Synchronous, reads files only (the tail of each log, in 65,536-byte chunks from the end, never
// more than 4,259,840 bytes of one line in memory), keeps nothing between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::ide_build_activity {

enum class BuildLogStream : std::uint8_t { Idea, Jps };
enum class BuildEventKind : std::uint8_t { Started, Finished, HelperReady };
enum class IdeBuildActivityKind : std::uint8_t { Active = 0, Idle = 1, Indeterminate = 2 };

// "idea" or "jps".
std::string_view stream_label(BuildLogStream stream) noexcept;

struct BuildEvent {
  std::optional<std::uint64_t> process_start_estimate_ms;  // the line's time less its elapsed time, floored at 0
  std::filesystem::path source_path;
  std::uint64_t timestamp_ms = 0;  // UTC, ms since the Unix epoch
  BuildLogStream stream = BuildLogStream::Idea;
  BuildEventKind kind = BuildEventKind::Started;
  bool operator==(const BuildEvent&) const = default;
};

// "{stream}:{path}:{timestamp ms}".
std::string event_source(const BuildEvent& event);

struct StreamEvidence {
  std::optional<BuildEvent> latest;  // the newest started or finished event
  std::vector<BuildEvent> ready;     // helper-ready events newer than it, newest first
};

struct LogFileFingerprint {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> modified;       // seconds and nanoseconds since the epoch
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity;  // device, inode
  bool operator==(const LogFileFingerprint&) const = default;
};

struct LogInputSnapshot {
  std::vector<std::filesystem::path> idea_paths;
  std::vector<std::filesystem::path> jps_paths;
  std::vector<LogFileFingerprint> fingerprints;  // ordered by path
  bool operator==(const LogInputSnapshot&) const = default;
};

// The evidence of one inspection.
struct IdeBuildActivityEvidence {
  std::optional<BuildEvent> marker;  // the decisive lifecycle event
  std::optional<BuildEvent> idea;
  std::optional<BuildEvent> jps;
  std::string detail;                      // the marker's event source, or why there is none
  std::vector<BuildEvent> idle_baselines;  // newest first
  IdeBuildActivityKind state = IdeBuildActivityKind::Indeterminate;
};

using ActivityInspection = std::expected<IdeBuildActivityEvidence, std::string>;

// root/.idea/settings/system/log ("idea" stream) and its "build-log" subdirectory ("build").
std::filesystem::path ide_log_directory(const std::filesystem::path& project_root);
std::filesystem::path jps_log_directory(const std::filesystem::path& project_root);

// "{stem}.log" (position 0) and "{stem}.{n}.log" for n = 1..64 (read as an unsigned 16-bit
// number), ordered by position, then path. A missing directory gives no paths.
std::expected<std::vector<std::filesystem::path>, std::string> canonical_rotated_logs(
    const std::filesystem::path& directory, std::string_view stem);
std::expected<LogInputSnapshot, std::string> capture_log_input_snapshot(const std::filesystem::path& project_root);
// The newest lifecycle event of the stream's files (newest first) with `utc_offset_seconds`.
std::expected<StreamEvidence, std::string> latest_stream_evidence(const std::vector<std::filesystem::path>& paths,
                                                                  BuildLogStream stream,
                                                                  std::int32_t utc_offset_seconds);
// The two streams combined into the activity, or "conflicting build lifecycle markers have the
// same timestamp".
ActivityInspection combine_stream_evidence(StreamEvidence idea, StreamEvidence jps);

// The whole inspection of `project_root` (canonical), with the local UTC offset of now.
ActivityInspection resolve_project_ide_build_activity(const std::filesystem::path& project_root);
// The same with a given offset (which must lie within +-93,599 seconds).
ActivityInspection resolve_project_ide_build_activity_with_offset(const std::filesystem::path& project_root,
                                                                  std::int32_t utc_offset_seconds);

// Start estimates of the JPS stream's latest event and of every idle baseline, ascending, unique.
std::vector<std::uint64_t> jps_generation_evidence(const IdeBuildActivityEvidence& evidence);

}  // namespace velmora::ide_build_activity
