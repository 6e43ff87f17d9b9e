// The `sync-apd` flow and its report.

#include "apd/sync.hpp"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "apd/discovery.hpp"
#include "apd/local_server.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::apd::sync {

namespace {

// Runs one pass of the token refresh for a project and application and records how it ended. The
// pass picks the application, inspects the project, folds the operator's token source into the
// inspection and loads the saved state. A chain of gates follows, and the first one that fails
// ends the pass; only beyond them is a token acquired and handed to the browser inserter. From the
// gates on, the endings share one helper that sets phase and next run time, saves the state and
// builds the outcome. sync_report then turns that outcome into JSON without running anything.
constexpr std::string_view kNoSourceMessage = "No operator-supplied APD token source is configured";

// Treats a blank value like a missing one. A Portal URL of only spaces next to a real endpoint
// therefore does not count as configuring both.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// now + delta, or none when the sum does not fit.
std::optional<std::uint64_t> after(std::uint64_t now, std::uint64_t delta) {
  // Compares against the maximum less delta because now + delta could wrap round to a small
  // number. With now 10 below the maximum and a delta of 60,000 the result is none, which as a
  // next run time means due at once.
  if (now > std::numeric_limits<std::uint64_t>::max() - delta) return std::nullopt;
  return now + delta;
}

nlohmann::ordered_json source_file_json(const ApdSourceFile& file) {
  // A path that is not UTF-8 cannot be written as JSON text.
  if (!text::is_valid_utf8(file.path.native())) {
    // The same error number the JSON library uses for invalid UTF-8 when it writes text. Raised
    // here, it can name the path, and it leaves sync_report as an exception, not as a Result.
    throw nlohmann::json::type_error::create(316, "path is not valid UTF-8: " + paths::display(file.path), nullptr);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = file.path.native();
  out["note"] = file.note;
  return out;
}

nlohmann::ordered_json targets_json(const ApdScreenAutomationTargets& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entry_point"] = t.entry_point;
  out["product_management_page"] = t.product_management_page;
  out["auth_button_id"] = t.auth_button_id;
  out["token_popup_id"] = t.token_popup_id;
  out["token_textarea_id"] = t.token_textarea_id;
  out["token_textarea_selector"] = t.token_textarea_selector;
  out["token_commit_action"] = t.token_commit_action;
  out["cloud_import_button_id"] = t.cloud_import_button_id;
  out["cloud_import_popup_id"] = t.cloud_import_popup_id;
  out["cloud_import_code_input_id"] = t.cloud_import_code_input_id;
  out["cloud_import_code_input_selector"] = t.cloud_import_code_input_selector;
  return out;
}

}  // namespace

// Wall-clock time, since the values are saved and compared in later runs. Setting the clock back
// therefore delays the next due run.
std::uint64_t current_unix_ms() {
  // Signed 64-bit milliseconds always fit the unsigned result; only a clock before 1970 is clamped.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Tries, in order, the given name, the project's selected configuration, one called "server", the
// first one listed, and last the literal "Server". With the names "Batch" and "server" and a
// selection that is not listed, the result is "server". A given name is trimmed but not checked
// against the project.
Result<std::string> resolve_application_name(const project::ZedorizidProject& project,
                                             const std::optional<std::string>& name) {
  if (auto given = present(name)) return *given;
  const auto names = TRY(project.find_application_run_configuration_names());
  const auto selected = TRY(project.find_selected_application_run_configuration_name());
  if (selected) {
    for (const auto& candidate : names) {
      // Returns the listed spelling, not the selected one, because the two may differ in case and
      // the name is later used to find the saved state.
      if (text::ascii_iequals(candidate, *selected)) return candidate;
    }
  }
  for (const auto& candidate : names) {
    if (text::ascii_iequals(candidate, "server")) return candidate;
  }
  if (!names.empty()) return names.front();
  return std::string("Server");
}

// Writes the choice of token source into the inspection and returns the normalized source. Setting
// both inputs is an error, while none or an unusable one is a normal result: no source, the manual
// flag set and a summary that says why. A rejected Portal URL is not replaced by another input.
Result<std::optional<ApdTokenSource>> apply_explicit_token_source(ApdInspection& inspection,
                                                                  const std::optional<std::string>& portal_url,
                                                                  const std::optional<std::string>& access_key_url) {
  const auto portal = present(portal_url);
  const auto endpoint = present(access_key_url);
  auto& access = inspection.access_refresh;
  if (portal && endpoint) {
    return VelmoraError::message("Configure either APD Portal URL or the compatibility token endpoint, not both.");
  }
  std::optional<ApdTokenSource> source;
  if (!portal && !endpoint) {
    access.summary = "Configure an APD Portal URL or the compatibility token endpoint.";
  } else if (portal) {
    if (auto normalized = portal::normalize_explicit_portal_url(*portal)) {
      source = ApdTokenSource{ApdTokenSource::Kind::Portal, std::move(*normalized)};
    } else {
      access.summary = "Configured APD Portal URL must use the exact " + portal::PortalHosts::configured().portal +
                       " products page without credentials, query, fragment, or a custom port.";
    }
  } else if (auto normalized = access_key::normalize_explicit_key_url(*endpoint)) {
    source = ApdTokenSource{ApdTokenSource::Kind::AccessKeyUrl, std::move(*normalized)};
  } else {
    access.summary =
        "Configured APD compatibility token endpoint must use certificate-validating HTTPS or literal loopback "
        "HTTP(S), without credentials, query, or fragment.";
  }
  if (source) {
    access.summary = "Operator-supplied APD token source is configured.";
    access.manual_access_key_url_required = false;
    // A marker takes the place of the real address, which is held only in the returned source, so
    // the inspection can go into reports without it.
    access.access_key_url = "<redacted>";
    // The inspection may already hold a message that no source is configured. It would contradict
    // the accepted source and show up among the report's unknowns.
    std::erase_if(inspection.messages,
                  [](const std::string& message) { return message.find(kNoSourceMessage) != std::string::npos; });
  } else {
    // Overrides whatever the inspection had found, so the manual flag is clear exactly when a
    // source is returned.
    access.manual_access_key_url_required = true;
    access.access_key_url.reset();
  }
  return source;
}

// Reads the permission flags and the manual flag, so it must run after both have been settled in
// the inspection. A configured source without browser permission, for example, still gives
// dry_run_only true.
ApdSyncPlan build_plan(const ApdInspection& inspection) {
  const auto& access = inspection.access_refresh;
  ApdSyncPlan plan;
  plan.cadence = inspection.is_apd ? ApdRefreshCadence::hourly : ApdRefreshCadence::disabled;
  plan.manual_access_key_url_required = access.manual_access_key_url_required;
  plan.dry_run_only =
      access.manual_access_key_url_required || !access.browser_execution_allowed || !access.network_execution_allowed;
  plan.strategy_kind =
      inspection.is_apd ? strategy::ApdSyncStrategyKind::local_metadata : strategy::ApdSyncStrategyKind::manual;
  return plan;
}

Result<ApdSyncOutcome> plan_and_sync(const ApdSyncRequest& request) { return plan_and_sync_with_services(request, {}); }

Result<ApdSyncOutcome> plan_and_sync_with_services(const ApdSyncRequest& request, ApdSyncServices services) {
  if (!services.resolver) services.resolver = std::make_shared<ProcessScanApdLiveServerResolver>();
  if (!services.fetcher) services.fetcher = std::make_shared<access_key::HttpApdAccessKeyFetcher>();
  if (!services.acquirer) services.acquirer = std::make_shared<portal::SeleniumApdPortalTokenAcquirer>();
  // Must come after the resolver is filled in, because the default inserter shares that same
  // resolver, including one supplied by the caller.
  if (!services.inserter) services.inserter = std::make_shared<browser::SeleniumApdTokenInserter>(services.resolver);

  const project::ZedorizidProject project(request.project_root);
  const auto application = TRY(resolve_application_name(project, request.application_name));
  auto inspection = TRY(discovery::inspect_project_for_application(project, application));
  const auto source = TRY(apply_explicit_token_source(inspection, request.portal_url, request.access_key_url));
  auto& access = inspection.access_refresh;
  if (request.browser_execution_allowed && source && !access.manual_access_key_url_required) {
    access.browser_execution_allowed = true;
    access.network_execution_allowed = true;
  }
  auto loaded = TRY(load_state(request.state_dir, request.project_root, application));
  ApdSyncState state = loaded ? std::move(*loaded) : empty_state(request.project_root, application);
  const auto plan = build_plan(inspection);
  const std::uint64_t now = current_unix_ms();
  // A state without a next run time counts as due, which covers the first run and a cleared
  // schedule.
  const bool due = request.force || !state.next_run_unix_ms || now >= *state.next_run_unix_ms;
  const auto strategy = strategy::strategy_for_kind(plan.strategy_kind);

  strategy::ApdAccessRefreshStrategyReport report;
  // The outer optional tells whether to touch the schedule, the inner one what to store: a bare
  // nullopt keeps the saved time, an empty inner value clears it, and a number replaces it.
  // Inspection and report are moved out, so this can be called only once per pass. The message is
  // taken by value and so is copied from them before the move. If saving fails, that error is
  // returned in place of the outcome.
  const auto finish = [&](ApdSyncPhase phase, std::string message,
                          std::optional<std::optional<std::uint64_t>> next_run) -> Result<ApdSyncOutcome> {
    state.phase = phase;
    state.message = std::move(message);
    if (next_run) state.next_run_unix_ms = *next_run;
    TRY(save_state(request.state_dir, request.project_root, application, state));
    return ApdSyncOutcome{state, std::move(inspection), std::move(report), plan};
  };

  if (!inspection.is_apd) {
    report = TRY(strategy->sync(project, inspection));
    return finish(ApdSyncPhase::not_apd, "APD markers were not detected.", std::optional<std::uint64_t>{});
  }
  if (access.manual_access_key_url_required) {
    report = strategy->plan(project, inspection);
    return finish(ApdSyncPhase::manual_key_url_required, access.summary, std::optional<std::uint64_t>{});
  }
  // Looked up before the due check, so a stopped server is reported even between two runs, and the
  // saved time is then replaced by one a minute from now.
  const auto server = TRY(services.resolver->resolve(request.project_root, application));
  if (!server) {
    report = strategy->plan(project, inspection);
    return finish(ApdSyncPhase::waiting_for_server,
                  "APD project detected, but the selected configured server is not running.", after(now, 60'000));
  }
  // Keeps the saved time; storing a new one here would push the refresh further away with each
  // early call.
  if (!due) {
    report = strategy->plan(project, inspection);
    return finish(ApdSyncPhase::skipped_until_next_run, report.summary, std::nullopt);
  }
  if (!request.browser_execution_allowed) {
    report = strategy::browser_disabled_report(inspection);
    return finish(ApdSyncPhase::browser_execution_disabled, report.summary, after(now, 60'000));
  }

  // Set only once the gates are passed, so it marks real attempts to get a token and not skipped
  // passes.
  state.last_attempt_unix_ms = now;
  const auto chromedriver_directory =
      request.webdriver ? request.webdriver->chromedriver_directory : std::optional<std::filesystem::path>{};
  // A placeholder that one of the two branches below always overwrites.
  Result<access_key::ApdAccessKey> token = VelmoraError::message("no token source");
  // The source is present here: apply_explicit_token_source clears the manual flag only together
  // with a source, and a set flag has already ended the pass.
  if (source->kind == ApdTokenSource::Kind::AccessKeyUrl) {
    token = services.fetcher->fetch(source->url);
    if (!token) {
      report = strategy::access_key_fetch_failed_report(inspection);
      // The cause of the failure is dropped and the fixed summary is saved instead. A retry is due
      // after five minutes: a pass begun at 1,000,000 stores 1,300,000.
      return finish(ApdSyncPhase::access_key_fetch_failed, report.summary, after(now, 300'000));
    }
  } else {
    token = services.acquirer->acquire_token({source->url, request.project_root, chromedriver_directory});
    if (!token) {
      report = strategy::portal_token_acquisition_failed_report(inspection);
      return finish(ApdSyncPhase::portal_token_acquisition_failed, report.summary, after(now, 300'000));
    }
  }
  browser::ApdBrowserRefreshRequest insertion;
  insertion.project_root = request.project_root.native();
  insertion.server = *server;
  insertion.targets = inspection.screen_targets;
  // The token is moved into the request and does not enter the state, the report or the outcome.
  insertion.token = std::move(token->value);
  insertion.chromedriver_directory = chromedriver_directory;
  insertion.headless = false;
  insertion.browser = local_server::browser_kind_from_config(request.webdriver ? request.webdriver->browser_override
                                                                               : std::optional<std::string>{});
  auto inserted = services.inserter->insert_token(std::move(insertion));
  // An error and an unconfirmed insertion end alike. The last success time keeps its old value,
  // and a later retry acquires a new token.
  if (!inserted || !inserted->confirmed) {
    report = strategy::browser_failed_report(inspection, *server);
    return finish(ApdSyncPhase::browser_refresh_failed, report.summary, after(now, 300'000));
  }
  report = strategy::completed_report(inspection, *server, *inserted);
  // Both this and the next run use the time read at the start of the pass, so the hour includes
  // any time spent on sign-in and insertion.
  state.last_success_unix_ms = now;
  return finish(ApdSyncPhase::completed, report.summary, after(now, 3'600'000));
}

// The keys appear in the order they are assigned. Throws if an evidence path is not valid UTF-8.
nlohmann::ordered_json sync_report(const ApdSyncOutcome& outcome) {
  const auto& inspection = outcome.inspection;
  const auto& access = inspection.access_refresh;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = kApdRefreshSchema;
  out["project_root"] = paths::display(inspection.project_root);
  out["application_name"] = outcome.state.application_name;
  out["is_apd"] = inspection.is_apd;
  out["is_policycenter"] = inspection.config.is_policycenter;
  out["cadence"] = outcome.plan.cadence == ApdRefreshCadence::hourly ? "hourly" : "disabled";
  out["dry_run_only"] = outcome.plan.dry_run_only;
  out["manual_access_key_url_required"] = outcome.plan.manual_access_key_url_required;
  // Tells only whether an address is set, not what it is.
  out["access_key_url_configured"] = access.access_key_url.has_value();
  out["browser_execution_allowed"] = access.browser_execution_allowed;
  out["network_execution_allowed"] = access.network_execution_allowed;
  out["state"] = outcome.state;
  out["screen_targets"] = targets_json(inspection.screen_targets);
  out["evidence_count"] = inspection.evidence.size();
  nlohmann::ordered_json evidence = nlohmann::ordered_json::array();
  for (const auto& item : inspection.evidence) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["kind"] = to_string(item.kind);
    entry["source"] = source_file_json(item.source);
    evidence.push_back(std::move(entry));
  }
  out["evidence"] = std::move(evidence);
  out["unknowns"] = inspection.messages;
  out["strategy_report"] = outcome.strategy_report;
  return out;
}

}  // namespace velmora::apd::sync
