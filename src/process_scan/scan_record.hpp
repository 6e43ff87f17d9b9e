#pragma once
// The "process_scan.v1" snapshot: what a process scan reports, and the request every scan takes.
//
// The snapshot is written as one JSON object whose keys follow the field order below, in every
// nested record too. An entry's `project_hint` is written as null when absent; its six optional
// figures from `server_status` on are left out when absent. `platform` stays "macos": it is a
// constant of the format that the app's reader expects, not a description of this host.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process_scan {

inline constexpr std::string_view kProcessScanSchema = "process_scan.v1";
inline constexpr std::string_view kRedactedCommand = "<redacted>";

enum class ProcessScanKind : std::uint8_t { zedorizid_studio, ide_build_helper, zedorizid_server, server_helper };
enum class ProcessScanConfidence : std::uint8_t { high, medium, low };
enum class ProcessScanAction : std::uint8_t { observe_only, manual_review };
enum class ServerProcessStatus : std::uint8_t { running, ready, failed };
enum class ProcessEvidenceStrength : std::uint8_t { strong, medium, weak };

// The JSON text of each value ("zedorizid_studio", "high", "observe_only", ...).
std::string_view to_text(ProcessScanKind value) noexcept;
std::string_view to_text(ProcessScanConfidence value) noexcept;
std::string_view to_text(ProcessScanAction value) noexcept;
std::string_view to_text(ServerProcessStatus value) noexcept;
std::string_view to_text(ProcessEvidenceStrength value) noexcept;

// "High", "Medium" or "Low", for messages.
std::string_view diagnostic_text(ProcessScanConfidence value) noexcept;

// One fact about a process: what kind of fact (`marker`), how strongly it supports the
// classification, and where it came from or its value.
struct ProcessScanEvidence {
  std::string marker;
  ProcessEvidenceStrength strength = ProcessEvidenceStrength::strong;
  std::string source;

  bool operator==(const ProcessScanEvidence&) const = default;
};

// One classified process. The command line itself is never kept: `command_redacted` is always
// kRedactedCommand.
struct ProcessScanEntry {
  std::uint32_t pid = 0;
  ProcessScanKind kind = ProcessScanKind::zedorizid_studio;
  ProcessScanConfidence confidence = ProcessScanConfidence::low;
  std::string display_name;
  std::string executable;  // final path component of the executable, "unknown" when blank
  std::string command_redacted{kRedactedCommand};
  std::optional<std::string> project_hint;  // display path of the project root
  std::vector<ProcessScanEvidence> evidence;
  bool termination_allowed = false;
  ProcessScanAction recommended_action = ProcessScanAction::observe_only;
  std::optional<ServerProcessStatus> server_status;
  std::optional<std::uint16_t> server_port;
  std::optional<std::string> server_url;
  std::optional<std::uint32_t> cpu_tenths_percent;  // one busy processor is 1000
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint32_t> memory_tenths_percent;  // of the host's physical memory

  bool operator==(const ProcessScanEntry&) const = default;
};

// The fixed safety statement of every snapshot.
struct ProcessScanSafety {
  bool read_only = true;
  std::uint8_t signals_sent = 0;  // a counter, not a flag
  bool termination_allowed = false;
  bool command_lines_redacted = true;

  bool operator==(const ProcessScanSafety&) const = default;
};

struct ProcessScanSummary {
  std::uint64_t total_seen = 0;  // every observed row, including ones that gave no entry
  std::uint64_t matched = 0;
  std::uint64_t ides = 0;     // kind zedorizid_studio only
  std::uint64_t servers = 0;  // kind zedorizid_server only
  std::uint64_t high_confidence = 0;
  std::uint64_t medium_confidence = 0;
  std::uint64_t low_confidence = 0;

  bool operator==(const ProcessScanSummary&) const = default;
};

// The summary of `entries` taken from an observation of `total_seen` rows.
ProcessScanSummary summarize_process_scan(std::uint64_t total_seen, const std::vector<ProcessScanEntry>& entries);

struct ProcessScanSnapshot {
  std::string schema_version{kProcessScanSchema};
  std::uint64_t observed_at_unix_ms = 0;
  std::string mode{"read_only"};
  std::string platform{"macos"};
  ProcessScanSafety safety;
  ProcessScanSummary summary;
  std::vector<ProcessScanEntry> processes;
  std::vector<std::string> scan_warnings;  // always empty in this version

  bool operator==(const ProcessScanSnapshot&) const = default;
};

// What a caller asks of a scan.
struct ProcessScanRequest {
  std::optional<std::size_t> max_results;
  std::optional<std::uint64_t> started_after;      // ms since the epoch: only processes known to start no earlier
  std::optional<std::string> project_root;         // the project of interest; hides no other process
  std::optional<std::string> application_name;     // absent or blank: every Application of the project
  std::optional<std::string> readiness_state_dir;  // absent: the default readiness state directory
};

// JSON text of each record in the key order above: compact, or indented by two spaces when
// `pretty`. Both forms differ only in white space. Never fails: a byte sequence that is not UTF-8
// in a text is written as U+FFFD. No trailing line feed.
std::string to_json_text(const ProcessScanSnapshot& snapshot, bool pretty);
std::string to_json_text(const ProcessScanEntry& entry, bool pretty);
std::string to_json_text(const ProcessScanEvidence& evidence, bool pretty);
std::string to_json_text(const ProcessScanSafety& safety, bool pretty);
std::string to_json_text(const ProcessScanSummary& summary, bool pretty);

}  // namespace velmora::process_scan
