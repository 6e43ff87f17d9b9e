/*
 * Value types that nest by ownership: a snapshot holds its entries, and an entry holds its
 * evidence. The derived facts are computed on request by const methods and are not cached, so they
 * follow the fields if these change. Snapshots compare at three levels: operator== covers the
 * whole value, hasSameVisibleState drops time and summary, and hasSameOperationalState also drops
 * CPU and memory figures.
 */
#pragma once
// One observation of the machine's processes: the engine's "process_scan.v1" report decoded into
// plain values, with the derived facts every view and action reads (server identity, UI port
// ownership, build helper roles, CPU and memory labels).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

// An open enumeration: an unknown kind keeps its text.
class ProcessScanKind {
 public:
  enum class Case { zedorizidStudio, ideBuildHelper, zedorizidServer, serverHelper, unknown };
  static ProcessScanKind fromWireName(std::string text);
  static ProcessScanKind of(Case c);
  Case kind() const { return case_; }
  std::string wireName() const;
  std::string title() const;
  // Server helpers are a separate case and do not count as servers, which also keeps them out of
  // the server checks on an entry.
  bool isServer() const { return case_ == Case::zedorizidServer; }
  bool isIDE() const { return case_ == Case::zedorizidStudio; }
  bool operator==(const ProcessScanKind&) const = default;

 private:
  Case case_ = Case::unknown;
  // Stays empty for the recognized cases. The defaulted operator== includes it, so two unknown
  // kinds with different text are unequal.
  std::string unknownText_;
};

// These three enumerations are closed: they have no unknown case and keep no original text, unlike
// the kind and the server status.
enum class ProcessScanConfidence { high, medium, low };
enum class ProcessEvidenceStrength { strong, medium, weak };
enum class ProcessScanAction { observeOnly, manualReview };

// An open enumeration like ProcessScanKind: an unrecognized status keeps its text and can be
// written back unchanged.
class ServerProcessStatus {
 public:
  enum class Case { starting, running, ready, failed, unknown };
  static ServerProcessStatus fromWireName(std::string text);
  Case kind() const { return case_; }
  std::string wireName() const;
  bool operator==(const ServerProcessStatus&) const = default;

 private:
  Case case_ = Case::unknown;
  std::string unknownText_;
};

struct ProcessScanEvidence {
  std::string marker;
  // Starts at the lowest strength, so an item that was not filled in cannot pass a check for
  // strong evidence.
  ProcessEvidenceStrength strength = ProcessEvidenceStrength::weak;
  std::string source;
  bool operator==(const ProcessScanEvidence&) const = default;
};

struct ProcessScanSafety {
  bool readOnly = false;
  std::int64_t signalsSent = 0;
  bool terminationAllowed = false;
  bool commandLinesRedacted = false;
  bool operator==(const ProcessScanSafety&) const = default;
};

// Counts as the engine reported them. They are decoded and encoded as they stand and are not
// recomputed from the process list, so code that needs the entries should call servers() or
// ides().
struct ProcessScanSummary {
  std::int64_t totalSeen = 0, matched = 0, ides = 0, servers = 0, highConfidence = 0, mediumConfidence = 0,
               lowConfidence = 0;
  bool operator==(const ProcessScanSummary&) const = default;
};

// The defaults are the cautious end of each scale: PID 0, low confidence, termination not allowed
// and observe only.
struct ProcessScanEntry {
  std::uint32_t pid = 0;
  ProcessScanKind kind;
  ProcessScanConfidence confidence = ProcessScanConfidence::low;
  std::string displayName;
  std::string executable;
  std::string commandRedacted;
  std::optional<std::string> projectHint;
  std::vector<ProcessScanEvidence> evidence;
  bool terminationAllowed = false;
  ProcessScanAction recommendedAction = ProcessScanAction::observeOnly;
  std::optional<ServerProcessStatus> serverStatus;
  std::optional<std::uint16_t> serverPort;
  std::optional<std::string> serverURL;
  // Tenths of a percent, so 125 means 12.5%. An empty value means the figure was not reported,
  // which differs from zero.
  std::optional<std::uint32_t> cpuTenthsPercent;
  std::optional<std::uint64_t> memoryBytes;
  std::optional<std::uint32_t> memoryTenthsPercent;

  bool operator==(const ProcessScanEntry&) const = default;
  // Distinguishes entries within one scan. The system reuses PIDs, so matching a process across
  // scans needs processInstanceID as well.
  std::uint32_t id() const { return pid; }
  bool hasEvidence(std::string_view marker) const;
  std::optional<std::string> evidenceSource(std::string_view marker) const;
  std::optional<std::string> ideAppPath() const;
  std::optional<std::string> applicationName() const;
  std::optional<std::string> processInstanceID() const;
  bool ownsUIPort() const;
  bool isIDELaunchedServer() const;
  bool requiresAccountReadiness() const;
  bool hasVerifiedServerActionIdentity() const;
  bool isIdleGradleDaemon() const;
  bool isGradleDaemonHelper() const;
  bool isActiveBuildHelper() const;
  bool isDisplayBuildHelper() const;
  std::string runtimeRoleLabel() const;
  // Needs the number of servers in the whole scan, because the label depends on whether there is
  // more than one.
  std::optional<std::string> serverProcessRoleLabel(std::int64_t totalMatchedServers) const;
  std::optional<std::string> cpuPercentLabel() const;
  std::optional<std::string> memorySizeLabel() const;
  std::optional<std::string> memoryPercentLabel() const;
  bool hasSameOperationalState(const ProcessScanEntry& other) const;

  static Decoded<ProcessScanEntry> decode(const json::Value& value);
};

struct ProcessScanSnapshot {
  std::string schemaVersion;
  std::uint64_t observedAtUnixMs = 0;
  std::string mode;
  std::string platform;
  ProcessScanSafety safety;
  ProcessScanSummary summary;
  std::vector<ProcessScanEntry> processes;
  std::vector<std::string> scanWarnings;

  bool operator==(const ProcessScanSnapshot&) const = default;
  // Seconds since 1970, fractions kept.
  double observedAt() const { return static_cast<double>(observedAtUnixMs) / 1000.0; }
  std::vector<ProcessScanEntry> servers() const;
  std::vector<ProcessScanEntry> ides() const;
  bool hasSameVisibleState(const ProcessScanSnapshot& other) const;
  bool hasSameOperationalState(const ProcessScanSnapshot& other) const;

  static Decoded<ProcessScanSnapshot> decode(const json::Value& value);
  // Takes the raw JSON document, parses it and hands the parsed value to the other overload.
  static Decoded<ProcessScanSnapshot> decode(std::string_view text);
  // The same keys in field order; an absent optional entry field is left out.
  std::string encode() const;
};

// A tenths-of-a-percent figure as the process lists show it: 125 is "12.5%", 120 is "12%".
std::string percentLabel(std::uint64_t tenths);

}  // namespace velmora::mac
