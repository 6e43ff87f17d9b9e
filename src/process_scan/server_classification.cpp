/*
 * Decides whether a process row is the server of a configured project Application, and answers two
 * narrower questions with the same rule. A row first passes the exclusions, then is tried against
 * each given target until one fits; only a request without a project goes on to infer targets from
 * the command line itself. Matching one target is a chain of refusals on launcher, main class,
 * root, environment and port, and evidence is written only after the last of them. The exact
 * lookup then reads that evidence back to confirm the Application, so the marker names are part of
 * the contract between the two. The liveness test adds looser checks for processes the strict
 * match refuses.
 */
#include "process_scan/server_classification.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "paths/display.hpp"
#include "process_scan/ide_classification.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/project_root.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/server_jvm_arguments.hpp"
#include "project/vm_parameters.hpp"
#include "project/zedorizid_environment.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

// Only fills max_results in the requests built by the lookups below; matching a row against
// targets does not read it.
constexpr std::size_t kLookupMaxResults = 256;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The first run of characters that are not Unicode white space.
std::string_view first_token(std::string_view text) {
  const auto tokens = text::split_white_space(text);
  return tokens.empty() ? std::string_view() : tokens.front();
}

std::string join(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) {
    // The separator depends on the text so far, not on the position, so leading empty names leave
    // no stray separator: "A" and "B" give "A, B", while "" and "B" give "B".
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Key and value must both be present; code that has passed this test may dereference either one.
bool has_environment(const ServerRuntimeTarget& target) {
  return target.environment_key.has_value() && target.environment_value.has_value();
}

// Picks the most specific name available: the target's Application, then the requested one, then a
// product word in the command line, then a generic name.
std::string server_display_name(const ServerRuntimeTarget& target, const ProcessScanRequest& request,
                                std::string_view lower_command_line) {
  const std::string_view name = text::trim(target.application_name);
  if (!name.empty()) {
    // Avoids doubling the word in any letter case: "Billing" becomes "Billing Server", while "Test
    // server" stays as it is.
    if (contains(text::unicode_lower(name), "server")) return std::string(name);
    return std::string(name) + " Server";
  }
  if (request.application_name) {
    const std::string_view requested = text::trim(*request.application_name);
    if (!requested.empty()) return std::string(requested) + " Server";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProducts = {{
      {"policycenter", "PolicyCenter Server"},
      {"claimcenter", "ClaimCenter Server"},
      {"billingcenter", "BillingCenter Server"},
      {"contactmanager", "ContactManager Server"},
  }};
  // The needles are lower case because the text is. If several occur in it, the earliest in the
  // table wins.
  for (const auto& [needle, display] : kProducts) {
    if (contains(lower_command_line, needle)) return std::string(display);
  }
  return "Zedorizid Server";
}

// The key under which a machine-wide scan counts a target once: its canonical root, Application,
// main class and port.
std::string fallback_target_key(const ServerRuntimeTarget& target) {
  const std::string root = target.project_root ? canonical_path_key(*target.project_root) : std::string();
  std::string key = root;
  // The NUL between fields keeps neighbours from running together: "ab" with "c" and "a" with "bc"
  // would otherwise give the same key.
  key += '\0';
  key += target.application_name;
  key += '\0';
  // The main class is folded because matching ignores its case; the Application name keeps its
  // case, so names differing only in case remain separate targets.
  key += text::unicode_lower(target.main_class);
  key += '\0';
  key += target.configured_port;
  return key;
}

std::optional<ServerClassification> first_match(std::string_view command_line, const ProcessScanRequest& request,
                                                const std::vector<ServerRuntimeTarget>& targets,
                                                std::string_view lower_executable,
                                                std::string_view lower_command_line) {
  // Target order matters: a later target is not considered once an earlier one fits, even if it
  // would have given stronger evidence.
  for (const ServerRuntimeTarget& target : targets) {
    if (auto classified =
            classify_configured_server_row(command_line, request, target, lower_executable, lower_command_line)) {
      return classified;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ServerClassification> classify_server_row(const ProcessRow& row, const ProcessScanRequest& request,
                                                        const std::vector<ServerRuntimeTarget>& targets) {
  const std::string lower_command_line = text::unicode_lower(row.command);
  const std::string lower_executable = text::unicode_lower(row.executable);
  // The IDE itself, a JPS build process, the engine's own build controller, or anything run
  // from a Studio installation is never a server, whatever properties it carries.
  for (const std::string_view excluded :
       {"com.intellij.", "org.jetbrains.jps.cmdline.buildmain", "velmorajpscontroller$buildmainlauncher"}) {
    // These needles must stay in lower case, since they are compared with the lowered command
    // line.
    if (contains(lower_command_line, excluded)) return std::nullopt;
  }
  // Tests the whole executable text, directories included, so a Java launcher at
  // /opt/studio/jbr/bin/java is refused as well.
  if (contains(lower_executable, "studio")) return std::nullopt;

  if (auto classified = first_match(row.command, request, targets, lower_executable, lower_command_line)) {
    return classified;
  }
  // A request bound to a project must not match a server of some other project, so target
  // inference is left to machine-wide requests.
  if (request.project_root) return std::nullopt;

  std::vector<ServerRuntimeTarget> inferred;
  std::set<std::string> seen;
  for (const fs::path& root : infer_project_roots_from_command_line(row.command)) {
    // Passing no Application name asks for the targets of the whole project; the request's own
    // name does not narrow this search.
    for (ServerRuntimeTarget& target : server_runtime_targets_for_project(root, std::nullopt)) {
      // The key is built before the target is moved from. Two spellings of one root share a
      // canonical key, so their targets are tried once.
      if (seen.insert(fallback_target_key(target)).second) inferred.push_back(std::move(target));
    }
  }
  return first_match(row.command, request, inferred, lower_executable, lower_command_line);
}

std::optional<ServerClassification> classify_configured_server_row(std::string_view command_line,
                                                                   const ProcessScanRequest& request,
                                                                   const ServerRuntimeTarget& target,
                                                                   std::string_view lower_executable,
                                                                   std::string_view lower_command_line) {
  // The command line's first token stands in only when the executable text is blank; a known
  // executable that is not Java is final.
  if (!is_java_executable(lower_executable) &&
      !(text::trim(lower_executable).empty() && is_java_executable(first_token(lower_command_line)))) {
    return std::nullopt;
  }
  // An empty main class sets no condition here, leaving root and port to decide.
  if (!target.main_class.empty() && !contains(lower_command_line, text::unicode_lower(target.main_class))) {
    return std::nullopt;
  }
  if (target.project_root && !command_line_contains_project_root(command_line, *target.project_root)) {
    return std::nullopt;
  }

  // An environment shared by several Applications cannot tell them apart, so it proves the
  // Application only when exactly one uses it.
  const bool one_environment_application = target.environment_application_names.size() == 1;
  const bool environment_matches =
      has_environment(target) && target_exact_environment_matches_process(command_line, target);
  const bool exact_environment_match = environment_matches && one_environment_application;
  // A sibling Application that differs only by its environment runs a server that is not ours.
  if (!target.ambiguous_application_names.empty() && has_environment(target) && one_environment_application &&
      project::extract_zedorizid_environment_assignment(command_line) && !exact_environment_match) {
    return std::nullopt;
  }

  // The port is required even when everything else fits; a missing or blank value ends the match.
  const auto live_port_text = project::extract_vm_property(command_line, "gw.port");
  if (!live_port_text) return std::nullopt;
  const std::string_view live_port = text::trim(*live_port_text);
  if (live_port.empty()) return std::nullopt;

  // Compared as text, not as numbers: "08080" differs from "8080" and has to pass the stricter
  // proof below.
  if (live_port != target.configured_port) {
    // Another port pair of this Application: only with proof that the process serves this project.
    if (!target.project_root) return std::nullopt;
    const auto devroot = project::extract_vm_property(command_line, "gw.devroot.dir");
    // Both sides go through the same canonical key, so different spellings of one directory still
    // compare equal.
    if (!devroot || canonical_path_key(fs::path(*devroot)) != canonical_path_key(*target.project_root)) {
      return std::nullopt;
    }
    // The right project is not yet the right Application. If the target is configured for 8180 and
    // the process runs on 8280, it also needs the exact environment or a stop port matching the
    // configured one, unless no Application names are recorded for the main class.
    if (!exact_environment_match && !process_stop_port_matches_configured_port(command_line, target.configured_port) &&
        !target.main_class_application_names.empty()) {
      return std::nullopt;
    }
  }

  ServerClassification classification;
  using Strength = ProcessEvidenceStrength;
  // From here on nothing is refused, so each marker records a check that has already passed.
  auto& evidence = classification.evidence;
  if (target.project_root) evidence.push_back({"project_root", Strength::strong, "argv"});
  evidence.push_back({"run_configuration_main_class", Strength::strong, target.main_class});
  evidence.push_back({"gw_port", Strength::strong, std::string(live_port)});
  // Keeps both ports visible after a drift: gw_port holds the live one, this marker the configured
  // one.
  if (live_port != target.configured_port) {
    evidence.push_back({"configured_gw_port", Strength::medium, target.configured_port});
  }
  // Uses the plain match, not the exact one: the environment is true evidence even when several
  // Applications share it.
  if (environment_matches) {
    evidence.push_back({"gw_env", Strength::strong, *target.environment_key + "=" + *target.environment_value});
  }
  // The exact lookup accepts a row only by the application_name marker. Adding it for an
  // unresolved ambiguity would let the wrong Application pass as exact.
  if (target.ambiguous_application_names.empty() || exact_environment_match) {
    evidence.push_back({"application_name", Strength::medium, target.application_name});
  } else {
    evidence.push_back(
        {"ambiguous_application_names", Strength::medium, join(target.ambiguous_application_names, ", ")});
  }

  // Text that does not parse as a 16-bit number leaves both port and status unset; the
  // classification itself still stands.
  classification.server_port = text::parse_decimal<std::uint16_t>(live_port, text::PlusSign::accepted);
  if (classification.server_port) classification.server_status = ServerProcessStatus::running;
  // Built from the live port, so after a drift the address follows the running process and not the
  // configuration.
  classification.server_url = configured_server_url(target, live_port);
  if (target.project_root) classification.project_hint = paths::display(*target.project_root);
  classification.display_name = server_display_name(target, request, lower_command_line);
  classification.confidence = ProcessScanConfidence::high;
  classification.kind = ProcessScanKind::zedorizid_server;
  return classification;
}

Result<std::optional<ConfiguredServerRuntimeProcess>> find_exact_configured_server_runtime_process(
    const fs::path& project_root, std::string_view application_name, std::uint32_t pid) {
  const auto [observation, identities] = TRY(collect_process_rows_with_stable_start_identities());
  // Stays empty when the pid has no stable start identity. The process can still be found then,
  // but comes back without an instance id.
  std::optional<std::string> start_identity;
  if (const auto found = identities.find(pid); found != identities.end()) start_identity = found->second;
  return select_exact_configured_server_runtime_process_from_rows(project_root, application_name, pid, observation.rows,
                                                                  start_identity);
}

std::optional<ConfiguredServerRuntimeProcess> select_exact_configured_server_runtime_process_from_rows(
    const fs::path& project_root, std::string_view application_name, std::uint32_t pid,
    const std::vector<ProcessRow>& rows, const std::optional<std::string>& start_identity) {
  for (const ProcessRow& row : rows) {
    if (row.pid == pid) {
      // Returns whatever this row yields, including nothing; later rows are not searched for the
      // same pid.
      return select_exact_configured_server_runtime_process_from_row(project_root, application_name, row,
                                                                     start_identity);
    }
  }
  return std::nullopt;
}

// Runs the ordinary classification for one project and Application, then accepts the result only
// if kind, confidence, root and Application name all agree with the question.
std::optional<ConfiguredServerRuntimeProcess> select_exact_configured_server_runtime_process_from_row(
    const fs::path& project_root, std::string_view application_name, const ProcessRow& row,
    const std::optional<std::string>& start_identity) {
  const std::string root_key = canonical_path_key(project_root);
  std::vector<ServerRuntimeTarget> targets;
  // An empty root loads no targets, and because the request below still carries a project root,
  // none are inferred either; the lookup then finds nothing.
  if (!project_root.empty()) targets = server_runtime_targets_for_project(project_root, application_name);
  ProcessScanRequest request;
  request.max_results = kLookupMaxResults;
  request.project_root = paths::display(project_root);
  request.application_name = std::string(application_name);

  const auto classification = classify_server_row(row, request, targets);
  // The hint is a display path, so it is turned back into a canonical key before it is compared
  // with the root.
  if (!classification || classification->kind != ProcessScanKind::zedorizid_server ||
      classification->confidence != ProcessScanConfidence::high || !classification->project_hint ||
      canonical_path_key(fs::path(*classification->project_hint)) != root_key) {
    return std::nullopt;
  }
  const auto named = std::find_if(classification->evidence.begin(), classification->evidence.end(),
                                  [](const ProcessScanEvidence& e) { return e.marker == "application_name"; });
  // An ambiguous target carries another marker and so ends here. The evidence is trimmed but
  // `application_name` is not, so a caller's name with surrounding white space does not match.
  if (named == classification->evidence.end() || text::trim(named->source) != application_name) return std::nullopt;

  ConfiguredServerRuntimeProcess process;
  process.pid = row.pid;
  process.start_time = row.start_time_ms;
  process.command_line = row.command;
  // Ties the id to the start identity as well as the pid, because a pid alone may be reused by a
  // later process.
  if (start_identity) process.process_instance_id = opaque_process_instance_id(row.pid, *start_identity);
  return process;
}

// Tries three tests on each row, from the strict server match to a mere mention of main class and
// root, and stops at the first that holds. An observation error is returned as such, never as
// "nothing alive".
Result<bool> has_live_project_server_activity(const fs::path& project_root) {
  const ProcessObservation observation = TRY(collect_process_observation());
  ProcessScanRequest request;
  request.max_results = kLookupMaxResults;
  request.project_root = paths::display(project_root);
  std::vector<ServerRuntimeTarget> targets;
  if (!project_root.empty()) targets = server_runtime_targets_for_project(project_root, std::nullopt);
  // The built-in main class keeps the last test usable for a project that yields no targets.
  std::vector<std::string> main_classes = {"gwserverjettyservermain"};
  // Folded with the same ASCII rule as the command line in the loop; mixing it with Unicode
  // folding could make equal names differ.
  for (const ServerRuntimeTarget& target : targets) main_classes.push_back(text::ascii_lower(target.main_class));
  const std::string root_text = paths::display(project_root);

  for (const ProcessRow& row : observation.rows) {
    if (classify_server_row(row, request, targets)) return true;
    // Catches launch helpers, which are not servers themselves; other kinds of related runtime do
    // not count as server activity.
    if (could_be_related_runtime_row(row)) {
      const auto helper = classify_related_runtime_without_resource_usage(row, root_text);
      if (helper && helper->kind == ProcessScanKind::server_helper) return true;
    }
    const std::string lower = text::ascii_lower(row.command);
    const bool names_server_main = std::any_of(main_classes.begin(), main_classes.end(),
                                               [&](const std::string& main) { return contains(lower, main); });
    // Neither gw.port nor an environment is asked for here, so a server process that the first
    // test refuses for lack of a port still counts. The root is required because the main class
    // alone could belong to another project.
    if (names_server_main && could_be_java_runtime_row(row) &&
        command_line_contains_project_root(row.command, project_root)) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::process_scan
