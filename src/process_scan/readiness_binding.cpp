/*
 * Turns the evidence of a scanned server entry into the facts a login readiness stamp is compared
 * with, and works out where a configured server can be probed. Two extractors read the same
 * instance and environment markers: one takes the Application name from its caller and needs a
 * URL, the other takes the name and project root from the entry and rejects blank values.
 * Verification builds on the second and hands its result on as a binding. A missing fact ends a
 * path early with an absent or false result, and no state is kept between calls.
 */
#include "process_scan/readiness_binding.hpp"

#include <algorithm>

#include "process_scan/live_server_ports.hpp"
#include "process_scan/server_targets.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

// The first item of a marker decides; later ones are never consulted.
const ProcessScanEvidence* first_evidence(const ProcessScanEntry& entry, std::string_view marker) {
  const auto found = std::find_if(entry.evidence.begin(), entry.evidence.end(),
                                  [&](const ProcessScanEvidence& item) { return item.marker == marker; });
  return found == entry.evidence.end() ? nullptr : &*found;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Only a classified server of high confidence names a server instance.
bool is_high_confidence_server(const ProcessScanEntry& entry) {
  return entry.kind == ProcessScanKind::zedorizid_server && entry.confidence == ProcessScanConfidence::high;
}

bool owns_ui_port(const ProcessScanEntry& entry) {
  // The port is tested first because the call dereferences it. A true result therefore also tells
  // the callers that entry.server_port holds a value.
  return entry.server_port && process_entry_has_exact_ui_port_owner(entry.evidence, *entry.server_port);
}

}  // namespace

std::optional<ConfiguredServerReadinessBinding> readiness_binding_from_entry(const ProcessScanEntry& entry,
                                                                             std::string_view application_name) {
  // Port and URL are checked up front because both are dereferenced when the binding is built.
  if (!is_high_confidence_server(entry) || !entry.server_port || !entry.server_url) return std::nullopt;
  const ProcessScanEvidence* instance = first_evidence(entry, "process_instance_id");
  if (instance == nullptr || instance->source.empty()) return std::nullopt;
  const ProcessScanEvidence* environment = first_evidence(entry, "gw_env");
  if (environment == nullptr) return std::nullopt;
  const std::string_view assignment = environment->source;
  // The split is at the first '=', so the value may contain more of them: "A=b=c" gives property
  // "A" and value "b=c".
  const std::size_t equals = assignment.find('=');
  // Both sides must be non-empty: "=x" is refused because '=' is at 0, and "A=" because 1 + 1
  // equals its size of 2.
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == assignment.size()) return std::nullopt;
  if (!owns_ui_port(entry)) return std::nullopt;
  return ConfiguredServerReadinessBinding{
      .server_url = *entry.server_url,
      .application_name = std::string(application_name),
      .process_instance_id = instance->source,
      .environment_property = std::string(assignment.substr(0, equals)),
      .environment_value = std::string(assignment.substr(equals + 1)),
      .pid = entry.pid,
      .port = *entry.server_port,
  };
}

std::optional<ServerEntryReadinessEvidence> server_entry_readiness_evidence(const ProcessScanEntry& entry) {
  // The ownership test also proves that server_port is set, which the dereference at the end
  // relies on.
  if (!is_high_confidence_server(entry) || !owns_ui_port(entry)) return std::nullopt;
  if (!entry.project_hint || is_blank(*entry.project_hint)) return std::nullopt;
  const ProcessScanEvidence* application = first_evidence(entry, "application_name");
  if (application == nullptr || is_blank(application->source)) return std::nullopt;
  const ProcessScanEvidence* instance = first_evidence(entry, "process_instance_id");
  if (instance == nullptr || is_blank(instance->source)) return std::nullopt;
  const ProcessScanEvidence* environment = first_evidence(entry, "gw_env");
  if (environment == nullptr) return std::nullopt;
  const std::string_view assignment = environment->source;
  const std::size_t equals = assignment.find('=');
  // An empty side needs no test here. For "A=" the second substr starts exactly at the end, which
  // is allowed and gives an empty view, and the blank check below refuses it.
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view property = assignment.substr(0, equals);
  const std::string_view value = assignment.substr(equals + 1);
  if (is_blank(property) || is_blank(value)) return std::nullopt;
  // Trimming differs by field: " shop " becomes "shop" as Application name, while the instance id,
  // property and value keep their outer white space, since is_blank looks at a trimmed view and
  // changes nothing.
  return ServerEntryReadinessEvidence{
      .project_root = std::string(text::trim(*entry.project_hint)),
      .application_name = std::string(text::trim(application->source)),
      .process_instance_id = instance->source,
      .environment_property = std::string(property),
      .environment_value = std::string(value),
      .port = *entry.server_port,
  };
}

bool server_entry_login_readiness_verified(const std::optional<std::filesystem::path>& state_dir,
                                           const ProcessScanEntry& entry) {
  const auto evidence = server_entry_readiness_evidence(entry);
  if (!evidence) return false;
  // The stamp must hold exactly this pid, instance, port and environment of the evidence's
  // project and Application, under the Application's current epoch; the URL is not stamped.
  const ConfiguredServerReadinessBinding binding{
      .server_url = {},
      .application_name = evidence->application_name,
      .process_instance_id = evidence->process_instance_id,
      .environment_property = evidence->environment_property,
      .environment_value = evidence->environment_value,
      .pid = entry.pid,
      .port = evidence->port,
  };
  const auto recorded = configured_server_login_readiness_is_recorded(state_dir, evidence->project_root, binding);
  // Two questions are asked: whether the lookup gave an answer, and whether that answer is yes. A
  // lookup without an answer counts as not verified.
  return recorded && *recorded;
}

std::optional<ConfiguredServerLoginProbeTarget> configured_server_login_probe_target(
    const std::filesystem::path& project_root, std::string_view application_name) {
  const auto targets = server_runtime_targets_for_project(project_root, application_name);
  // The name is compared exactly, without trimming or case folding, and the first match in list
  // order wins.
  const auto target = std::find_if(targets.begin(), targets.end(), [&](const ServerRuntimeTarget& candidate) {
    return candidate.application_name == application_name;
  });
  if (target == targets.end()) return std::nullopt;
  // White space around the port and a leading plus are tolerated, so " +8080 " gives 8080.
  const auto port = text::parse_decimal<std::uint16_t>(text::trim(target->configured_port), text::PlusSign::accepted);
  if (!port) return std::nullopt;
  auto url = configured_server_url(*target, target->configured_port);
  if (!url) return std::nullopt;
  return ConfiguredServerLoginProbeTarget{
      .server_url = std::move(*url),
      .application_name = target->application_name,
      .port = *port,
  };
}

}  // namespace velmora::process_scan
