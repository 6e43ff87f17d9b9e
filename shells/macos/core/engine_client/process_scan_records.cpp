/*
 * Turns the engine's process scan JSON into snapshot values and back, and works out labels and
 * identity checks from them. Text enters through the string form of ProcessScanSnapshot::decode,
 * passes through the snapshot table, and reaches the entry and evidence tables for the list of
 * processes; encode walks the same structure the other way. The derived methods keep no state:
 * they look at an entry's kind and its evidence markers when asked. The word tables for
 * confidence, strength and action serve both directions, so reading and writing use the same
 * spellings.
 */
#include "engine_client/process_scan_records.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine_client/ide_discovery_disk_usage.hpp"
#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

// Read by closedEnum when decoding and by textOf when encoding. A new enumerator needs a row here
// and a larger array count; without the row, encode would write an empty string for it.
constexpr std::array<std::pair<std::string_view, ProcessScanConfidence>, 3> kConfidences{
    {{"high", ProcessScanConfidence::high},
     {"medium", ProcessScanConfidence::medium},
     {"low", ProcessScanConfidence::low}}};
constexpr std::array<std::pair<std::string_view, ProcessEvidenceStrength>, 3> kStrengths{
    {{"strong", ProcessEvidenceStrength::strong},
     {"medium", ProcessEvidenceStrength::medium},
     {"weak", ProcessEvidenceStrength::weak}}};
constexpr std::array<std::pair<std::string_view, ProcessScanAction>, 2> kActions{
    {{"observe_only", ProcessScanAction::observeOnly}, {"manual_review", ProcessScanAction::manualReview}}};

// Finds the wire word by a linear search for the enumerator. The view points at a string literal
// from the table, so it stays valid after the call.
template <class E, std::size_t N>
std::string_view textOf(E e, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [text, c] : cases) {
    if (c == e) return text;
  }
  // Reached when the enumerator has no row in the table; the caller then gets an empty view and no
  // error.
  return {};
}

Decoded<ProcessScanEvidence> decodeEvidence(const Value& value) {
  using R = ProcessScanEvidence;
  // Built on the first call and reused afterwards. The language makes this initialization safe
  // when several threads decode at once.
  static const auto kTable = decoding::table<R>(
      "ProcessScanEvidence", decoding::required("marker", &R::marker, string),
      decoding::required("strength", &R::strength, [](const Value& v) { return closedEnum(v, kStrengths); }),
      decoding::required("source", &R::source, string));
  return kTable.decode(value);
}

// Looks at the first evidence item with this marker and treats a blank source as absent. Since
// evidenceSource stops at the first match, a blank first item hides a filled second one with the
// same marker.
std::optional<std::string> trimmedSource(const ProcessScanEntry& entry, std::string_view marker) {
  const auto source = entry.evidenceSource(marker);
  if (!source) return std::nullopt;
  const auto trimmed = text::trim(*source);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Matches the exact, case-sensitive wire word and does not fail: other text becomes the unknown
// case.
ProcessScanKind ProcessScanKind::fromWireName(std::string text) {
  ProcessScanKind kind;
  if (text == "zedorizid_studio") {
    kind.case_ = Case::zedorizidStudio;
  } else if (text == "ide_build_helper") {
    kind.case_ = Case::ideBuildHelper;
  } else if (text == "zedorizid_server") {
    kind.case_ = Case::zedorizidServer;
  } else if (text == "server_helper") {
    kind.case_ = Case::serverHelper;
  } else {
    // Keeps the unrecognized word so that wireName can give it back. For example "proxy" decodes
    // to unknown, and encode writes "proxy" again.
    kind.unknownText_ = std::move(text);
  }
  return kind;
}

// Builds a kind without wire text. Passing Case::unknown leaves the stored text empty, so wireName
// then returns an empty string.
ProcessScanKind ProcessScanKind::of(Case c) {
  ProcessScanKind kind;
  kind.case_ = c;
  return kind;
}

// The inverse of fromWireName. The words here must match the ones compared there, or a decoded
// snapshot would change when encoded.
std::string ProcessScanKind::wireName() const {
  switch (case_) {
    case Case::zedorizidStudio:
      return "zedorizid_studio";
    case Case::ideBuildHelper:
      return "ide_build_helper";
    case Case::zedorizidServer:
      return "zedorizid_server";
    case Case::serverHelper:
      return "server_helper";
    // Leaves the switch for the shared return of the kept text. With no default label, a compiler
    // that warns about switches can point out a newly added case.
    case Case::unknown:
      break;
  }
  return unknownText_;
}

// A short label from the kind alone. runtimeRoleLabel uses evidence as well and words some cases
// differently: a serverHelper is "Helper" here and "Child" there, an unknown kind "Unknown" here
// and "Runtime" there.
std::string ProcessScanKind::title() const {
  switch (case_) {
    case Case::zedorizidStudio:
      return "Studio";
    case Case::ideBuildHelper:
      return "Build";
    case Case::zedorizidServer:
      return "Server";
    case Case::serverHelper:
      return "Helper";
    case Case::unknown:
      break;
  }
  return "Unknown";
}

// Works like the kind's parser: four exact words are recognized, and other text is stored for
// wireName to return unchanged.
ServerProcessStatus ServerProcessStatus::fromWireName(std::string text) {
  ServerProcessStatus status;
  if (text == "starting") {
    status.case_ = Case::starting;
  } else if (text == "running") {
    status.case_ = Case::running;
  } else if (text == "ready") {
    status.case_ = Case::ready;
  } else if (text == "failed") {
    status.case_ = Case::failed;
  } else {
    status.unknownText_ = std::move(text);
  }
  return status;
}

// Must use the same words as fromWireName, since encode writes this value and decode reads it
// back.
std::string ServerProcessStatus::wireName() const {
  switch (case_) {
    case Case::starting:
      return "starting";
    case Case::running:
      return "running";
    case Case::ready:
      return "ready";
    case Case::failed:
      return "failed";
    case Case::unknown:
      break;
  }
  return unknownText_;
}

// Tests for the marker's presence; strength and source are ignored, so a weak item with an empty
// source still counts. Callers needing more, such as processInstanceID, check those fields
// themselves.
bool ProcessScanEntry::hasEvidence(std::string_view marker) const {
  return std::any_of(evidence.begin(), evidence.end(), [&](const auto& e) { return e.marker == marker; });
}

// Returns the source of the first matching item, which may be an empty string. Nothing is returned
// when no item carries the marker.
std::optional<std::string> ProcessScanEntry::evidenceSource(std::string_view marker) const {
  for (const auto& e : evidence) {
    if (e.marker == marker) return e.source;
  }
  return std::nullopt;
}

std::optional<std::string> ProcessScanEntry::ideAppPath() const { return trimmedSource(*this, "ide_app_path"); }
std::optional<std::string> ProcessScanEntry::applicationName() const {
  return trimmedSource(*this, "application_name");
}

// Yields an identifier only when the evidence is unambiguous: exactly one process_instance_id
// item, of strong strength, with a source that is not empty and has no surrounding whitespace. The
// source is returned as it stands instead of being trimmed, because it is later compared byte for
// byte.
std::optional<std::string> ProcessScanEntry::processInstanceID() const {
  const ProcessScanEvidence* only = nullptr;
  for (const auto& e : evidence) {
    if (e.marker != "process_instance_id") continue;
    // A second item makes the identity ambiguous, even when both carry the same source.
    if (only != nullptr) return std::nullopt;
    only = &e;
  }
  // The null test has to come first, because the tests after it read through the pointer.
  if (only == nullptr || only->strength != ProcessEvidenceStrength::strong || only->source.empty() ||
      text::trim(only->source) != only->source) {
    return std::nullopt;
  }
  return only->source;
}

bool ProcessScanEntry::ownsUIPort() const { return hasEvidence("ui_port_owner"); }
// Together with requiresAccountReadiness this splits the servers in two: for a zedorizid server
// exactly one of them is true, depending on the ide_launch_owner marker. For other kinds, server
// helpers included, both are false.
bool ProcessScanEntry::isIDELaunchedServer() const { return kind.isServer() && hasEvidence("ide_launch_owner"); }
bool ProcessScanEntry::requiresAccountReadiness() const { return kind.isServer() && !hasEvidence("ide_launch_owner"); }

// Demands two agreeing proofs: the strong, unique instance ID, and a single strong
// server_action_identity_verified item whose source equals that ID. With sources "a1" and "a1" the
// result is true; with "a1" and "a2" it is false. The terminationAllowed flag is not consulted
// here, so a caller that cares about it must test it separately.
bool ProcessScanEntry::hasVerifiedServerActionIdentity() const {
  // Rejects cheap cases before the evidence is searched. PID 0 is also the value of an entry that
  // was never filled in.
  if (pid == 0 || !kind.isServer() || confidence != ProcessScanConfidence::high) return false;
  const auto instance = processInstanceID();
  if (!instance) return false;
  const ProcessScanEvidence* verified = nullptr;
  for (const auto& e : evidence) {
    if (e.marker != "server_action_identity_verified") continue;
    // As with the instance ID, a repeated marker voids the proof, whatever the two items say.
    if (verified != nullptr) return false;
    verified = &e;
  }
  return verified != nullptr && verified->strength == ProcessEvidenceStrength::strong && verified->source == *instance;
}

// Decided by kind and the gradle_daemon marker. The CPU and memory figures play no part.
bool ProcessScanEntry::isIdleGradleDaemon() const {
  return kind.kind() == ProcessScanKind::Case::ideBuildHelper && hasEvidence("gradle_daemon");
}
bool ProcessScanEntry::isGradleDaemonHelper() const { return isIdleGradleDaemon(); }

bool ProcessScanEntry::isActiveBuildHelper() const {
  // The daemon marker wins over the others: a build helper with both gradle_daemon and
  // gradle_worker is not counted as active.
  if (kind.kind() != ProcessScanKind::Case::ideBuildHelper || hasEvidence("gradle_daemon")) return false;
  // One of these markers is enough, whatever its strength.
  return hasEvidence("gradle_worker") || hasEvidence("gradle_wrapper") || hasEvidence("gosu_compiler") ||
         hasEvidence("jps_build_active");
}
bool ProcessScanEntry::isDisplayBuildHelper() const { return isActiveBuildHelper(); }

// Refines the build helper kind by evidence, testing for the daemon first, then for an active
// build, and falling back to "Helper".
std::string ProcessScanEntry::runtimeRoleLabel() const {
  switch (kind.kind()) {
    case ProcessScanKind::Case::zedorizidStudio:
      return "Studio";
    case ProcessScanKind::Case::ideBuildHelper:
      if (hasEvidence("gradle_daemon")) return "Daemon";
      return isActiveBuildHelper() ? "Build" : "Helper";
    case ProcessScanKind::Case::zedorizidServer:
      return "Server";
    case ProcessScanKind::Case::serverHelper:
      return "Child";
    case ProcessScanKind::Case::unknown:
      break;
  }
  return "Runtime";
}

// With fewer than two matched servers there is nothing to tell apart, so no label is given. The
// count comes from the caller, as an entry knows nothing of its neighbours.
std::optional<std::string> ProcessScanEntry::serverProcessRoleLabel(std::int64_t totalMatchedServers) const {
  if (!kind.isServer() || totalMatchedServers < 2) return std::nullopt;
  return ownsUIPort() ? "UI Server" : "Secondary Server";
}

// Uses integer division and remainder, so no floating-point rounding can creep in. For 5 the parts
// are 0 and 5, giving "0.5%"; for 1000 they are 100 and 0, giving "100%".
std::string percentLabel(std::uint64_t tenths) {
  const std::string whole = std::to_string(tenths / 10);
  if (tenths % 10 == 0) return whole + "%";
  return whole + "." + std::to_string(tenths % 10) + "%";
}

// An absent figure gives no label, while a reported zero gives "0%".
std::optional<std::string> ProcessScanEntry::cpuPercentLabel() const {
  if (!cpuTenthsPercent) return std::nullopt;
  return percentLabel(*cpuTenthsPercent);
}

std::optional<std::string> ProcessScanEntry::memoryPercentLabel() const {
  if (!memoryTenthsPercent) return std::nullopt;
  return percentLabel(*memoryTenthsPercent);
}

std::optional<std::string> ProcessScanEntry::memorySizeLabel() const {
  if (!memoryBytes) return std::nullopt;
  return IdeDiscoveryDiskUsage::storageSizeLabel(*memoryBytes);
}

// Leaves out the CPU and memory figures, so two scans that differ only in load compare equal.
// Unlike the defaulted operator==, this list is kept by hand: a new field is ignored here until it
// is added.
bool ProcessScanEntry::hasSameOperationalState(const ProcessScanEntry& o) const {
  return pid == o.pid && kind == o.kind && confidence == o.confidence && displayName == o.displayName &&
         executable == o.executable && commandRedacted == o.commandRedacted && projectHint == o.projectHint &&
         evidence == o.evidence && terminationAllowed == o.terminationAllowed &&
         recommendedAction == o.recommendedAction && serverStatus == o.serverStatus && serverPort == o.serverPort &&
         serverURL == o.serverURL;
}

Decoded<ProcessScanEntry> ProcessScanEntry::decode(const Value& value) {
  using R = ProcessScanEntry;
  // Ties each JSON key to a member. Keys marked optional fill std::optional members, so a missing
  // port or memory figure stays distinguishable from zero.
  static const auto kTable = decoding::table<R>(
      "ProcessScanEntry", decoding::required("pid", &R::pid, integer<std::uint32_t>),
      decoding::required(
          "kind", &R::kind,
          [](const Value& v) -> Decoded<ProcessScanKind> { return ProcessScanKind::fromWireName(TRY(string(v))); }),
      decoding::required("confidence", &R::confidence, [](const Value& v) { return closedEnum(v, kConfidences); }),
      decoding::required("display_name", &R::displayName, string),
      decoding::required("executable", &R::executable, string),
      decoding::required("command_redacted", &R::commandRedacted, string),
      decoding::optional("project_hint", &R::projectHint, string),
      decoding::required("evidence", &R::evidence, decoding::listOf(decodeEvidence)),
      decoding::required("termination_allowed", &R::terminationAllowed, boolean),
      decoding::required("recommended_action", &R::recommendedAction,
                         [](const Value& v) { return closedEnum(v, kActions); }),
      decoding::optional("server_status", &R::serverStatus,
                         [](const Value& v) -> Decoded<ServerProcessStatus> {
                           // TRY passes on the error when the value is not a string. Once there is
                           // a string, the conversion cannot fail, so a status word the app does
                           // not know leaves the entry decodable.
                           return ServerProcessStatus::fromWireName(TRY(string(v)));
                         }),
      decoding::optional("server_port", &R::serverPort, integer<std::uint16_t>),
      decoding::optional("server_url", &R::serverURL, string),
      decoding::optional("cpu_tenths_percent", &R::cpuTenthsPercent, integer<std::uint32_t>),
      decoding::optional("memory_bytes", &R::memoryBytes, integer<std::uint64_t>),
      decoding::optional("memory_tenths_percent", &R::memoryTenthsPercent, integer<std::uint32_t>));
  return kTable.decode(value);
}

// Copies the matching entries in scan order, so the result does not depend on the snapshot's
// lifetime. Server helpers are not included, because isServer accepts just the server kind.
std::vector<ProcessScanEntry> ProcessScanSnapshot::servers() const {
  std::vector<ProcessScanEntry> out;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(out),
               [](const auto& e) { return e.kind.isServer(); });
  return out;
}

std::vector<ProcessScanEntry> ProcessScanSnapshot::ides() const {
  std::vector<ProcessScanEntry> out;
  std::copy_if(processes.begin(), processes.end(), std::back_inserter(out),
               [](const auto& e) { return e.kind.isIDE(); });
  return out;
}

// Skips the observation time and the summary. Entries are compared in full, so a change in CPU or
// memory counts as visible here.
bool ProcessScanSnapshot::hasSameVisibleState(const ProcessScanSnapshot& o) const {
  return schemaVersion == o.schemaVersion && mode == o.mode && platform == o.platform && safety == o.safety &&
         processes == o.processes && scanWarnings == o.scanWarnings;
}

// The looser comparison: besides the time and summary it ignores the load figures of the entries.
// Entries are paired by position, so the same processes in another order count as a difference.
bool ProcessScanSnapshot::hasSameOperationalState(const ProcessScanSnapshot& o) const {
  // The sizes must be compared before the loop, which indexes both lists with the same counter.
  if (schemaVersion != o.schemaVersion || mode != o.mode || platform != o.platform || !(safety == o.safety) ||
      scanWarnings != o.scanWarnings || processes.size() != o.processes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (!processes[i].hasSameOperationalState(o.processes[i])) return false;
  }
  return true;
}

Decoded<ProcessScanSnapshot> ProcessScanSnapshot::decode(const Value& value) {
  using R = ProcessScanSnapshot;
  static const auto kTable = decoding::table<R>(
      "ProcessScanSnapshot", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("observed_at_unix_ms", &R::observedAtUnixMs, integer<std::uint64_t>),
      decoding::required("mode", &R::mode, string), decoding::required("platform", &R::platform, string),
      decoding::required("safety", &R::safety,
                         [](const Value& v) {
                           using R = ProcessScanSafety;
                           // A nested object gets its own table inside the converter. The inner R
                           // hides the outer one, so these member pointers refer to
                           // ProcessScanSafety.
                           static const auto kTable = decoding::table<R>(
                               "ProcessScanSafety", decoding::required("read_only", &R::readOnly, boolean),
                               decoding::required("signals_sent", &R::signalsSent, integer<std::int64_t>),
                               decoding::required("termination_allowed", &R::terminationAllowed, boolean),
                               decoding::required("command_lines_redacted", &R::commandLinesRedacted, boolean));
                           return kTable.decode(v);
                         }),
      decoding::required("summary", &R::summary,
                         [](const Value& v) {
                           using R = ProcessScanSummary;
                           static const auto kTable = decoding::table<R>(
                               "ProcessScanSummary",
                               decoding::required("total_seen", &R::totalSeen, integer<std::int64_t>),
                               decoding::required("matched", &R::matched, integer<std::int64_t>),
                               decoding::required("ides", &R::ides, integer<std::int64_t>),
                               decoding::required("servers", &R::servers, integer<std::int64_t>),
                               decoding::required("high_confidence", &R::highConfidence, integer<std::int64_t>),
                               decoding::required("medium_confidence", &R::mediumConfidence, integer<std::int64_t>),
                               decoding::required("low_confidence", &R::lowConfidence, integer<std::int64_t>));
                           return kTable.decode(v);
                         }),
      decoding::required("processes", &R::processes, decoding::listOf(ProcessScanEntry::decode)),
      decoding::required("scan_warnings", &R::scanWarnings, stringList));
  return kTable.decode(value);
}

Decoded<ProcessScanSnapshot> ProcessScanSnapshot::decode(std::string_view text) {
  // The lambda selects the overload that takes a parsed value; the bare name decode would be
  // ambiguous as an argument.
  return decodeDocument(text, [](const Value& v) { return ProcessScanSnapshot::decode(v); });
}

std::string ProcessScanSnapshot::encode() const {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the order of the assignments below is the order
  // in the output.
  ordered_json out;
  out["schema_version"] = schemaVersion;
  out["observed_at_unix_ms"] = observedAtUnixMs;
  out["mode"] = mode;
  out["platform"] = platform;
  out["safety"] = {{"read_only", safety.readOnly},
                   {"signals_sent", safety.signalsSent},
                   {"termination_allowed", safety.terminationAllowed},
                   {"command_lines_redacted", safety.commandLinesRedacted}};
  out["summary"] = {{"total_seen", summary.totalSeen},
                    {"matched", summary.matched},
                    {"ides", summary.ides},
                    {"servers", summary.servers},
                    {"high_confidence", summary.highConfidence},
                    {"medium_confidence", summary.mediumConfidence},
                    {"low_confidence", summary.lowConfidence}};
  // Set to an array explicitly: without this, a snapshot with no processes would be written as
  // null, which is not a list.
  out["processes"] = ordered_json::array();
  for (const auto& p : processes) {
    ordered_json e;
    e["pid"] = p.pid;
    e["kind"] = p.kind.wireName();
    e["confidence"] = textOf(p.confidence, kConfidences);
    e["display_name"] = p.displayName;
    e["executable"] = p.executable;
    e["command_redacted"] = p.commandRedacted;
    // Optional members are written only when set, in line with decode, which accepts their
    // absence.
    if (p.projectHint) e["project_hint"] = *p.projectHint;
    e["evidence"] = ordered_json::array();
    for (const auto& ev : p.evidence) {
      // Naming ordered_json makes the braces build one complete object, which is then appended as
      // a single element.
      e["evidence"].push_back(
          ordered_json{{"marker", ev.marker}, {"strength", textOf(ev.strength, kStrengths)}, {"source", ev.source}});
    }
    e["termination_allowed"] = p.terminationAllowed;
    e["recommended_action"] = textOf(p.recommendedAction, kActions);
    if (p.serverStatus) e["server_status"] = p.serverStatus->wireName();
    if (p.serverPort) e["server_port"] = *p.serverPort;
    if (p.serverURL) e["server_url"] = *p.serverURL;
    if (p.cpuTenthsPercent) e["cpu_tenths_percent"] = *p.cpuTenthsPercent;
    if (p.memoryBytes) e["memory_bytes"] = *p.memoryBytes;
    if (p.memoryTenthsPercent) e["memory_tenths_percent"] = *p.memoryTenthsPercent;
    out["processes"].push_back(std::move(e));
  }
  out["scan_warnings"] = scanWarnings;
  // Produces compact JSON on one line. With its default settings dump throws when a string is not
  // valid UTF-8, so the strings must hold valid text.
  return out.dump();
}

}  // namespace velmora::mac
