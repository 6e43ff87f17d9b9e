/*
 * Turns the scan records into JSON text and counts the entries for the summary. Each record has a
 * builder that makes an ordered JSON object, and the snapshot's builder nests the others, so the
 * whole tree exists before it is written out as text. Enum values pass through the to_text
 * functions, whose words are therefore part of the output format. The summary is written as stored
 * and not recounted, so whoever fills a snapshot must set it from the same entries.
 */
#include "process_scan/scan_record.hpp"

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace velmora::process_scan {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of the assignments in these builders is the key
// order of the output; moving a line changes the document. Inner records are defined before the
// outer ones that call them.
Json to_json(const ProcessScanEvidence& evidence) {
  Json out = Json::object();
  out["marker"] = evidence.marker;
  out["strength"] = to_text(evidence.strength);
  out["source"] = evidence.source;
  return out;
}

Json to_json(const ProcessScanEntry& entry) {
  Json out = Json::object();
  out["pid"] = entry.pid;
  out["kind"] = to_text(entry.kind);
  out["confidence"] = to_text(entry.confidence);
  out["display_name"] = entry.display_name;
  out["executable"] = entry.executable;
  out["command_redacted"] = entry.command_redacted;
  // Both branches are wrapped in Json because the conditional operator needs one common type for
  // the text and the null.
  out["project_hint"] = entry.project_hint ? Json(*entry.project_hint) : Json(nullptr);
  // Starting from an explicit array makes an entry without evidence write [] where a default Json
  // value would write null.
  Json evidence = Json::array();
  for (const auto& item : entry.evidence) evidence.push_back(to_json(item));
  out["evidence"] = std::move(evidence);
  out["termination_allowed"] = entry.termination_allowed;
  out["recommended_action"] = to_text(entry.recommended_action);
  if (entry.server_status) out["server_status"] = to_text(*entry.server_status);
  if (entry.server_port) out["server_port"] = *entry.server_port;
  if (entry.server_url) out["server_url"] = *entry.server_url;
  // Presence is tested, not the value: a measured 0 is written as 0, while a missing key means
  // that no figure was obtained.
  if (entry.cpu_tenths_percent) out["cpu_tenths_percent"] = *entry.cpu_tenths_percent;
  if (entry.memory_bytes) out["memory_bytes"] = *entry.memory_bytes;
  if (entry.memory_tenths_percent) out["memory_tenths_percent"] = *entry.memory_tenths_percent;
  return out;
}

Json to_json(const ProcessScanSafety& safety) {
  Json out = Json::object();
  out["read_only"] = safety.read_only;
  // The library writes this 8-bit unsigned value as a number, not as a character.
  out["signals_sent"] = safety.signals_sent;
  out["termination_allowed"] = safety.termination_allowed;
  out["command_lines_redacted"] = safety.command_lines_redacted;
  return out;
}

Json to_json(const ProcessScanSummary& summary) {
  Json out = Json::object();
  out["total_seen"] = summary.total_seen;
  out["matched"] = summary.matched;
  out["ides"] = summary.ides;
  out["servers"] = summary.servers;
  out["high_confidence"] = summary.high_confidence;
  out["medium_confidence"] = summary.medium_confidence;
  out["low_confidence"] = summary.low_confidence;
  return out;
}

Json to_json(const ProcessScanSnapshot& snapshot) {
  Json out = Json::object();
  out["schema_version"] = snapshot.schema_version;
  out["observed_at_unix_ms"] = snapshot.observed_at_unix_ms;
  out["mode"] = snapshot.mode;
  out["platform"] = snapshot.platform;
  out["safety"] = to_json(snapshot.safety);
  out["summary"] = to_json(snapshot.summary);
  Json processes = Json::array();
  for (const auto& entry : snapshot.processes) processes.push_back(to_json(entry));
  out["processes"] = std::move(processes);
  // Written even when empty, as [], so a reader finds the key in every snapshot.
  Json warnings = Json::array();
  for (const auto& warning : snapshot.scan_warnings) warnings.push_back(warning);
  out["scan_warnings"] = std::move(warnings);
  return out;
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator lacks a text. The
// return after it is reached only by a value outside the enumerators. The views refer to string
// literals and so stay valid for the whole run.
std::string_view to_text(ProcessScanKind value) noexcept {
  switch (value) {
    case ProcessScanKind::zedorizid_studio:
      return "zedorizid_studio";
    case ProcessScanKind::ide_build_helper:
      return "ide_build_helper";
    case ProcessScanKind::zedorizid_server:
      return "zedorizid_server";
    case ProcessScanKind::server_helper:
      return "server_helper";
  }
  return "zedorizid_studio";
}

std::string_view to_text(ProcessScanConfidence value) noexcept {
  switch (value) {
    case ProcessScanConfidence::high:
      return "high";
    case ProcessScanConfidence::medium:
      return "medium";
    case ProcessScanConfidence::low:
      return "low";
  }
  // A value outside the enumerators is reported as the weakest confidence, so it never overstates
  // a match.
  return "low";
}

std::string_view to_text(ProcessScanAction value) noexcept {
  switch (value) {
    case ProcessScanAction::observe_only:
      return "observe_only";
    case ProcessScanAction::manual_review:
      return "manual_review";
  }
  // The fallback asks for a person's judgement instead of passing an unknown value off as mere
  // observation.
  return "manual_review";
}

std::string_view to_text(ServerProcessStatus value) noexcept {
  switch (value) {
    case ServerProcessStatus::running:
      return "running";
    case ServerProcessStatus::ready:
      return "ready";
    case ServerProcessStatus::failed:
      return "failed";
  }
  return "running";
}

std::string_view to_text(ProcessEvidenceStrength value) noexcept {
  switch (value) {
    case ProcessEvidenceStrength::strong:
      return "strong";
    case ProcessEvidenceStrength::medium:
      return "medium";
    case ProcessEvidenceStrength::weak:
      return "weak";
  }
  return "weak";
}

// Differs from to_text only in the capital letter. The JSON builders use to_text, so changing
// these words leaves the format alone.
std::string_view diagnostic_text(ProcessScanConfidence value) noexcept {
  switch (value) {
    case ProcessScanConfidence::high:
      return "High";
    case ProcessScanConfidence::medium:
      return "Medium";
    case ProcessScanConfidence::low:
      return "Low";
  }
  return "Low";
}

// The row total has to be passed in because `entries` holds only the matches. For 400 rows giving
// a high Studio, a high server and a medium build helper, the result is total_seen 400, matched 3,
// ides 1, servers 1, high 2, medium 1, low 0. Helpers count in neither ides nor servers, so those
// two may add up to less than matched, while the three confidence counts add up to it.
ProcessScanSummary summarize_process_scan(std::uint64_t total_seen, const std::vector<ProcessScanEntry>& entries) {
  ProcessScanSummary summary;
  summary.total_seen = total_seen;
  summary.matched = entries.size();
  for (const auto& entry : entries) {
    if (entry.kind == ProcessScanKind::zedorizid_studio) ++summary.ides;
    if (entry.kind == ProcessScanKind::zedorizid_server) ++summary.servers;
    switch (entry.confidence) {
      case ProcessScanConfidence::high:
        ++summary.high_confidence;
        break;
      case ProcessScanConfidence::medium:
        ++summary.medium_confidence;
        break;
      case ProcessScanConfidence::low:
        ++summary.low_confidence;
        break;
    }
  }
  return summary;
}

// Texts taken from the process table need not be UTF-8; json::dump writes U+FFFD in place of
// their invalid bytes instead of failing the whole document.
std::string to_json_text(const ProcessScanSnapshot& snapshot, bool pretty) {
  return json::dump(to_json(snapshot), pretty);
}
// Uses the same builder as the snapshot, so an entry written alone has the same keys and values as
// it has inside `processes`.
std::string to_json_text(const ProcessScanEntry& entry, bool pretty) { return json::dump(to_json(entry), pretty); }
std::string to_json_text(const ProcessScanEvidence& evidence, bool pretty) {
  return json::dump(to_json(evidence), pretty);
}
std::string to_json_text(const ProcessScanSafety& safety, bool pretty) { return json::dump(to_json(safety), pretty); }
std::string to_json_text(const ProcessScanSummary& summary, bool pretty) {
  return json::dump(to_json(summary), pretty);
}

}  // namespace velmora::process_scan
