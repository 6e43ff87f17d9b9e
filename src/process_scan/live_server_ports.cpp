/*
 * Finds the ports held by live servers by taking each Java-looking row of one process observation
 * through its exact arguments, its server JVM arguments and finally its port pair. A row leaves
 * the loop early only when it is ruled out as a server or its process has gone; any remaining
 * doubt ends the query with an error and drops the ports already collected. The local helpers
 * serve rows whose arguments cannot be read, where only the row's text and the state of the pid
 * are left to judge by. The UI port check is independent and looks only at recorded evidence.
 */
#include "process_scan/live_server_ports.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "error/error.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/java_argfile.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

constexpr std::string_view kPrefix = "Zedorizid server port safety scan";

// Quotes need not pair up: the command line is split at white space, so a quoted path with a space
// in it leaves the opening quote on one token and the closing quote on another.
std::string_view strip_quotes(std::string_view token) {
  for (const char quote : {'"', '\''}) {
    while (!token.empty() && token.front() == quote) token.remove_prefix(1);
    while (!token.empty() && token.back() == quote) token.remove_suffix(1);
  }
  return token;
}

bool names_potential_server_argfile(std::string_view command_line) {
  for (const std::string_view raw : text::split_white_space(command_line)) {
    const std::string_view token = strip_quotes(raw);
    // The size test keeps a lone "@" from being looked up as an empty path.
    if (token.size() > 1 && token.front() == '@' && java_argfile_path_is_potentially_zedorizid(token.substr(1))) {
      return true;
    }
  }
  return false;
}

// Signal 0 delivers nothing and only tests whether the pid exists. Failing for lack of permission
// still means a live process, so ESRCH alone counts as gone.
bool is_gone(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Why a candidate whose arguments could not be read may not be skipped; nothing when it has gone.
std::optional<std::string_view> unreadable_candidate_state(std::uint32_t pid) {
  // The instance is read twice to notice a pid reused in between. The check for a gone process
  // comes after both reads, so that one which exits during them is skipped and not reported as
  // inaccessible.
  const auto first = current_process_instance_id(static_cast<std::int32_t>(pid));
  const auto second = current_process_instance_id(static_cast<std::int32_t>(pid));
  if (is_gone(pid)) return std::nullopt;
  if (!first || !second) return "the exact process instance is inaccessible";
  if (*first != *second) return "the numeric PID now names a different process instance";
  return "the exact process instance is still live";
}

VelmoraError refusal(std::string message) { return VelmoraError::message(std::move(message)); }

}  // namespace

bool process_entry_has_exact_ui_port_owner(const std::vector<ProcessScanEvidence>& evidence, std::uint16_t port) {
  // The whole string is compared, so evidence for port 8080 does not match a query for port 80.
  const std::string source = fmt::format("127.0.0.1:{}", port);
  return std::any_of(evidence.begin(), evidence.end(), [&](const ProcessScanEvidence& item) {
    return item.marker == "ui_port_owner" && item.source == source;
  });
}

Result<std::vector<LiveZedorizidServerPortObservation>> live_zedorizid_server_port_observations() {
  const ProcessObservation observation = TRY(collect_process_observation());
  std::vector<LiveZedorizidServerPortObservation> observations;
  for (const ProcessRow& row : observation.rows) {
    if (!could_be_java_runtime_row(row)) continue;
    const auto arguments = exact_process_arguments(static_cast<std::int32_t>(row.pid));
    if (!arguments) {
      // A server mark in the row text is enough to refuse at once. An argfile name is weaker
      // evidence, so that case below first checks whether the process is still there.
      if (java_row_text_has_zedorizid_server_safety_marker(row.command)) {
        return std::unexpected(
            refusal(fmt::format("{} could not read exact arguments for candidate pid {}", kPrefix, row.pid)));
      }
      if (!names_potential_server_argfile(row.command)) continue;
      const auto state = unreadable_candidate_state(row.pid);
      if (!state) continue;
      return std::unexpected(
          refusal(fmt::format("{} could not read exact arguments for pathname-only @argfile candidate pid {}: {}",
                              kPrefix, row.pid, *state)));
    }

    std::optional<std::uint64_t> earliest_start;
    // A pid without a start window is still examined, with an empty earliest start.
    if (const auto window = observation.start_windows.find(row.pid); window != observation.start_windows.end()) {
      earliest_start = window->second.earliest;
    }
    const ServerJvmArgumentsOutcome outcome =
        exact_zedorizid_server_jvm_arguments(row.command, *arguments, earliest_start);
    // The one outcome that rules the row out; it must not be merged with the ambiguous one below,
    // which stops the query.
    if (outcome.kind == ServerJvmArgumentsOutcome::Kind::NotServer) continue;
    // A server whose arguments cannot be read exactly may hold any port pair: allocating around
    // it on a guess could hand its ports out again.
    if (outcome.kind == ServerJvmArgumentsOutcome::Kind::Ambiguous) {
      return std::unexpected(
          refusal(fmt::format("{} could not prove candidate pid {}: {}", kPrefix, row.pid, outcome.message)));
    }
    const auto ports = exact_zedorizid_runtime_ports_allowing_concrete_stop_port_drift(outcome.jvm_arguments);
    if (!ports) {
      return std::unexpected(refusal(fmt::format("{} found invalid live pid {} port arguments: {}", kPrefix, row.pid,
                                                 ports.error().description())));
    }

    LiveZedorizidServerPortObservation found;
    found.display_name = "Zedorizid Server";
    // Classification supplies only the name, never the ports. Its name is taken only if it saw a
    // server on the same port as the exact arguments; otherwise the default set above stays.
    const auto classified = classify_server_row(row, ProcessScanRequest{}, {});
    if (classified && classified->kind == ProcessScanKind::zedorizid_server &&
        classified->server_port == ports->server_port) {
      found.display_name = classified->display_name;
    }
    found.server_port = ports->server_port;
    found.stop_port = ports->stop_port;
    found.pid = row.pid;
    observations.push_back(std::move(found));
  }
  return observations;
}

}  // namespace velmora::process_scan
