// The APD sync strategies and the refresh reports.

#include "apd/strategy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velmora::apd::strategy {

namespace {

// Builds the reports that describe an APD access refresh, as fixed sentences filled in with values
// from the inspection. Planning reports start from base_report, which sets the dry-run mode, the
// permission flags, the prerequisites and the blockers; a strategy then adds its summary and
// ordered steps. Executable reports start from executable_report_base instead, and one function
// per outcome adds the rest. strategy_for_kind hands out the strategies, and the to_json overloads
// turn a finished report into ordered JSON. Nothing here keeps state between calls, so a report
// depends on its arguments alone.
ApdAccessRefreshStrategyReport base_report(ApdSyncStrategyKind kind, std::string_view name,
                                           const ApdInspection& inspection) {
  const auto& access = inspection.access_refresh;
  ApdAccessRefreshStrategyReport report;
  report.strategy_kind = kind;
  report.strategy_name = std::string(name);
  report.execution_mode = ApdExecutionMode::dry_run_planning_only;
  // Copied, not decided here: plan_and_sync_with_services raises both flags in the inspection
  // before it asks for a plan, so a dry-run report can show them as true.
  report.browser_execution_allowed = access.browser_execution_allowed;
  report.network_execution_allowed = access.network_execution_allowed;
  if (!access.running_server_probe) {
    report.prerequisites.emplace_back("Resolve a running server probe target from a selected IntelliJ Application.");
  }
  // Added on every call, even when these gates already hold. A planning report therefore has at
  // least one prerequisite, and two when no running server probe was found.
  report.prerequisites.emplace_back(
      "Execute APD access refresh only after PolicyCenter policylinepatterns/apdManaged evidence, an operator-supplied "
      "token source, selected Application, and live configured server gates pass.");
  if (inspection.apd_marker_missing) {
    report.blockers.emplace_back("No PolicyCenter policylinepatterns XML with an apdManaged marker was detected.");
  }
  // The summary doubles as the reason for the block, because apply_explicit_token_source writes
  // into it why no token source was accepted. With the marker missing as well, the report has two
  // blockers, the marker first.
  if (access.manual_access_key_url_required) report.blockers.push_back(access.summary);
  return report;
}

// The plan build_plan picks for a project that is not an APD project. Its last step is blocked
// whatever the inspection says, so the report never reads as ready to run.
class ManualApdSyncStrategy final : public ApdSyncStrategy {
 public:
  ApdSyncStrategyKind kind() const override { return ApdSyncStrategyKind::manual; }
  std::string_view name() const override { return "manual"; }
  ApdAccessRefreshStrategyReport plan(const project::ZedorizidProject& /*project*/,
                                      const ApdInspection& inspection) const override {
    auto report = base_report(kind(), name(), inspection);
    const auto& access = inspection.access_refresh;
    report.summary = "Documents the manual APD access refresh path when local automation inputs are incomplete.";
    report.steps.push_back({"manual-key-url-required", access.summary, access.manual_access_key_url_required});
    report.steps.push_back({"manual-refresh-only",
                            "Operator must configure an APD access key URL before Engine can fetch and insert a token.",
                            true});
    return report;
  }
};

// The plan build_plan picks for an APD project, used when a sync stops for lack of a token source,
// for lack of a live server or because the next run is not due. For example, with the marker found
// but neither a server probe nor a token source, the first of its four steps is open and the other
// three are blocked.
class LocalMetadataApdSyncStrategy final : public ApdSyncStrategy {
 public:
  ApdSyncStrategyKind kind() const override { return ApdSyncStrategyKind::local_metadata; }
  std::string_view name() const override { return "local-metadata"; }
  ApdAccessRefreshStrategyReport plan(const project::ZedorizidProject& /*project*/,
                                      const ApdInspection& inspection) const override {
    auto report = base_report(kind(), name(), inspection);
    const auto& access = inspection.access_refresh;
    report.summary =
        "Plans an APD access refresh from APD-managed PolicyCenter policy line patterns; execution is owned by "
        "guarded sync gates.";
    // The count in the text is the number of listed pattern files, while the blocked flag is read
    // from a separate field of the inspection.
    report.steps.push_back(
        {"inspect-policylinepatterns",
         fmt::format("Report policylinepatterns XML files with an apdManaged attribute; found {} marker(s).",
                     inspection.config.policy_line_pattern_files.size()),
         inspection.apd_marker_missing});
    // Exactly one of the two probe steps is added, so the plan keeps four steps and the later ones
    // keep their positions.
    if (const auto& probe = access.running_server_probe) {
      report.steps.push_back({"report-server-probe-target",
                              fmt::format("Running server probe target input is `{}` for Application `{}`.",
                                          probe->server_url, probe->application_name),
                              false});
    } else {
      report.steps.push_back({"missing-server-probe-target",
                              "No running server probe target input is available from the Server Application.", true});
    }
    report.steps.push_back({"require-apd-key-url", access.summary, access.manual_access_key_url_required});
    // Blocked only by a missing token source. A missing server shows in the probe step above and
    // leaves this one open.
    report.steps.push_back({"guard-browser-refresh",
                            "Actual hourly access refresh runs only from sync-apd after operator-supplied token "
                            "source, live server, and browser execution gates pass.",
                            access.manual_access_key_url_required});
    return report;
  }
};

// Differs from the local metadata plan in that it counts evidence entries instead of pattern
// files, names the port of the probed server, and ends in a step that stays blocked.
class DirectRestApdSyncStrategy final : public ApdSyncStrategy {
 public:
  ApdSyncStrategyKind kind() const override { return ApdSyncStrategyKind::direct_rest; }
  std::string_view name() const override { return "direct-rest"; }
  ApdAccessRefreshStrategyReport plan(const project::ZedorizidProject& /*project*/,
                                      const ApdInspection& inspection) const override {
    auto report = base_report(kind(), name(), inspection);
    const auto& access = inspection.access_refresh;
    report.summary =
        "Plans an APD access refresh through an operator-supplied Portal URL or compatibility token endpoint.";
    report.steps.push_back(
        {"confirm-apd-project",
         fmt::format("Use {} PolicyCenter policylinepatterns evidence marker(s) before attempting access refresh.",
                     inspection.evidence.size()),
         inspection.apd_marker_missing});
    // Only the presence of the address is tested and its value is not written into the step, so
    // the report does not carry the operator's URL.
    if (access.access_key_url) {
      report.steps.push_back({"use-explicit-key-url",
                              "Use the configured operator-supplied APD token source as the refresh input.", false});
    } else {
      report.steps.push_back({"require-manual-key-url", access.summary, true});
    }
    if (const auto& probe = access.running_server_probe) {
      report.steps.push_back(
          {"probe-running-server-inputs",
           fmt::format("If refresh selectors are later supplied, use running server `{}` at `{}` on port {}.",
                       probe->application_name, probe->server_url, probe->port),
           false});
    } else {
      report.steps.push_back({"resolve-running-server-inputs",
                              "Resolve selected Application, server port, and local URL before any browser automation.",
                              true});
    }
    // Blocked in every plan: the runtime gates are proved by the sync command, and planning alone
    // cannot open this step.
    report.steps.push_back({"guarded-refresh-contract",
                            "Acquire an APD token and insert it through browser automation only after the sync "
                            "command proves all runtime gates.",
                            true});
    return report;
  }
};

// Takes the permissions from the inspection, so the flags must be raised there before a report is
// made. Each outcome function below starts here.
ApdAccessRefreshStrategyReport executable_report(const ApdInspection& inspection) {
  return executable_report_base(inspection.access_refresh.browser_execution_allowed,
                                inspection.access_refresh.network_execution_allowed);
}

}  // namespace

// The spelling uses underscores, unlike the hyphens of name(), and both reach the JSON as
// strategy_kind and strategy_name. Manual leaves the switch to share the final return with a value
// outside the enumeration; without a default label, a compiler can still warn about a new
// enumerator.
std::string_view to_string(ApdSyncStrategyKind kind) noexcept {
  switch (kind) {
    case ApdSyncStrategyKind::direct_rest:
      return "direct_rest";
    case ApdSyncStrategyKind::local_metadata:
      return "local_metadata";
    case ApdSyncStrategyKind::manual:
      break;
  }
  return "manual";
}

// Only the one guarded value reads as a browser refresh; anything else falls back to the dry-run
// text.
std::string_view to_string(ApdExecutionMode mode) noexcept {
  return mode == ApdExecutionMode::guarded_browser_refresh ? "guarded_browser_refresh" : "dry_run_planning_only";
}

// The JSON library finds this overload by argument lookup when a report's steps vector is
// converted, once for each step. Its namespace and signature must stay as they are for that to
// work.
void to_json(nlohmann::ordered_json& out, const ApdAutomationStep& step) {
  out = nlohmann::ordered_json::object();
  out["label"] = step.label;
  out["detail"] = step.detail;
  out["blocked"] = step.blocked;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. Empty lists are written as empty arrays, not left out.
void to_json(nlohmann::ordered_json& out, const ApdAccessRefreshStrategyReport& report) {
  out = nlohmann::ordered_json::object();
  out["strategy_kind"] = to_string(report.strategy_kind);
  out["strategy_name"] = report.strategy_name;
  out["execution_mode"] = to_string(report.execution_mode);
  out["browser_execution_allowed"] = report.browser_execution_allowed;
  out["network_execution_allowed"] = report.network_execution_allowed;
  out["summary"] = report.summary;
  out["steps"] = report.steps;
  out["prerequisites"] = report.prerequisites;
  out["blockers"] = report.blockers;
}

// Returns a new object that the caller owns. As in to_string, an unknown kind ends up as the
// manual strategy, so the result is never null.
std::unique_ptr<ApdSyncStrategy> strategy_for_kind(ApdSyncStrategyKind kind) {
  switch (kind) {
    case ApdSyncStrategyKind::direct_rest:
      return std::make_unique<DirectRestApdSyncStrategy>();
    case ApdSyncStrategyKind::local_metadata:
      return std::make_unique<LocalMetadataApdSyncStrategy>();
    case ApdSyncStrategyKind::manual:
      break;
  }
  return std::make_unique<ManualApdSyncStrategy>();
}

// Leaves summary, steps and blockers empty. The outcome functions fill the first two but add no
// blockers, so a failed attempt is recognised by a step with blocked set to true.
ApdAccessRefreshStrategyReport executable_report_base(bool browser_allowed, bool network_allowed) {
  ApdAccessRefreshStrategyReport report;
  report.strategy_kind = ApdSyncStrategyKind::local_metadata;
  // Not the name() of a strategy: the kind stays local_metadata, so the name and the execution
  // mode are what tell an attempt from a plan.
  report.strategy_name = "guarded-browser-refresh";
  report.execution_mode = ApdExecutionMode::guarded_browser_refresh;
  report.browser_execution_allowed = browser_allowed;
  report.network_execution_allowed = network_allowed;
  report.prerequisites = {
      "APD evidence detected for the selected project.",
      "Operator-supplied APD Portal URL or compatibility endpoint configured without serializing the raw URL.",
      "Selected IntelliJ Application resolved.",
      "Live configured server resolved before network or browser execution.",
  };
  return report;
}

// Does not look at result.confirmed, so the caller must have checked it. With the selector
// "#token" and 3 candidates, the last step reads "Inserted token through `#token` after checking 3
// APD entry candidate(s)."
ApdAccessRefreshStrategyReport completed_report(const ApdInspection& inspection,
                                                const process_scan::ConfiguredServerReadinessBinding& server,
                                                const ApdBrowserRefreshResult& result) {
  auto report = executable_report(inspection);
  report.summary = "APD access refresh completed for the selected running server.";
  report.steps.push_back(
      {"open-selected-server",
       fmt::format("Used live configured server PID {} at {} on port {}.", server.pid, server.server_url, server.port),
       false});
  report.steps.push_back({"insert-token",
                          fmt::format("Inserted token through `{}` after checking {} APD entry candidate(s).",
                                      result.token_selector, result.entry_candidates_checked),
                          false});
  return report;
}

// Serves both an inserter error and an unconfirmed insertion. The server step stays open because
// the server had been resolved, and only the insertion step is blocked.
ApdAccessRefreshStrategyReport browser_failed_report(const ApdInspection& inspection,
                                                     const process_scan::ConfiguredServerReadinessBinding& server) {
  auto report = executable_report(inspection);
  report.summary =
      "APD access refresh acquired a token, but could not confirm token insertion in the selected server UI.";
  report.steps.push_back(
      {"open-selected-server",
       fmt::format("Use live configured server PID {} at {} on port {}.", server.pid, server.server_url, server.port),
       false});
  report.steps.push_back(
      {"insert-token", "APD token controls or commit controls were not confirmed in the browser session.", true});
  return report;
}

// Returned before a token is requested, which is what allows the step to say that nothing was
// acquired or launched.
ApdAccessRefreshStrategyReport browser_disabled_report(const ApdInspection& inspection) {
  auto report = executable_report(inspection);
  report.summary = "APD access refresh is ready to run, but browser execution is disabled for this invocation.";
  report.steps.push_back(
      {"browser-execution-disabled", "No APD token acquisition or browser launch was performed.", true});
  // Appended to the four common prerequisites, so this report has five.
  report.prerequisites.emplace_back(
      "Enable APD browser execution from the local macOS shell or CLI before token insertion.");
  return report;
}

ApdAccessRefreshStrategyReport access_key_fetch_failed_report(const ApdInspection& inspection) {
  auto report = executable_report(inspection);
  report.summary = "APD access refresh could not fetch an access token from the configured key URL.";
  report.steps.push_back(
      {"fetch-access-key", "The APD key URL was requested, but no supported token payload was returned.", true});
  return report;
}

// One sentence covers each way the Portal steps can fail; the error itself is not passed in, so
// the report cannot tell them apart.
ApdAccessRefreshStrategyReport portal_token_acquisition_failed_report(const ApdInspection& inspection) {
  auto report = executable_report(inspection);
  report.summary = "APD access refresh could not acquire a development token through the configured Portal.";
  report.steps.push_back({"acquire-portal-token",
                          "The dedicated browser did not confirm SSO, the products page, or the Authentication Token "
                          "dialog.",
                          true});
  return report;
}

}  // namespace velmora::apd::strategy
