#pragma once
// `sync-apd`: one decision per run. The flow inspects the project, applies the operator's token
// source, passes the gates in their fixed order (APD project, token source, live configured
// server, due time, browser permission), and either stops at the first that fails or acquires a
// token (endpoint or Portal) and has it inserted through the running server's screens; it saves
// the state record and returns the outcome, which becomes the "apd_access_refresh.v1" report.
// The four outside services are interfaces awaited one after the other; their failures are
// outcomes (a failure phase), never errors, and their texts and the token reach nothing.
// Blocking; one run at a time per call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apd/access_key.hpp"
#include "apd/browser.hpp"
#include "apd/inspection.hpp"
#include "apd/live_server.hpp"
#include "apd/portal.hpp"
#include "apd/strategy.hpp"
#include "apd/sync_state.hpp"
#include "config/sections.hpp"
#include "error/result.hpp"

namespace velmora::apd::sync {

struct ApdSyncRequest {
  std::filesystem::path project_root;
  std::optional<std::string> application_name;
  std::optional<std::string> portal_url;
  std::optional<std::string> access_key_url;
  std::optional<std::filesystem::path> state_dir;
  std::optional<config::WebDriverConfig> webdriver;
  bool force = false;
  bool browser_execution_allowed = false;
};

struct ApdTokenSource {
  enum class Kind : std::uint8_t { Portal = 0, AccessKeyUrl = 1 };
  Kind kind = Kind::AccessKeyUrl;
  std::string url;  // normalized; never copied into a record
};

enum class ApdRefreshCadence : std::uint8_t { hourly, disabled };

struct ApdSyncPlan {
  ApdRefreshCadence cadence = ApdRefreshCadence::disabled;
  bool dry_run_only = true;
  bool manual_access_key_url_required = true;
  strategy::ApdSyncStrategyKind strategy_kind = strategy::ApdSyncStrategyKind::manual;
};

struct ApdSyncOutcome {
  ApdSyncState state;
  ApdInspection inspection;
  strategy::ApdAccessRefreshStrategyReport strategy_report;
  ApdSyncPlan plan;
};

// The services of one run; the defaults when a member is null.
struct ApdSyncServices {
  std::shared_ptr<const ApdLiveServerResolver> resolver;
  std::shared_ptr<access_key::ApdAccessKeyFetcher> fetcher;
  std::shared_ptr<portal::ApdPortalTokenAcquirer> acquirer;
  std::shared_ptr<browser::ApdTokenInserter> inserter;
};

Result<ApdSyncOutcome> plan_and_sync(const ApdSyncRequest& request);
Result<ApdSyncOutcome> plan_and_sync_with_services(const ApdSyncRequest& request, ApdSyncServices services);

Result<std::string> resolve_application_name(const project::ZedorizidProject& project,
                                             const std::optional<std::string>& name);

// Rewrites the inspection's access-refresh record and messages for the operator's source; both
// given is "Configure either APD Portal URL or the compatibility token endpoint, not both."
Result<std::optional<ApdTokenSource>> apply_explicit_token_source(ApdInspection& inspection,
                                                                  const std::optional<std::string>& portal_url,
                                                                  const std::optional<std::string>& access_key_url);

ApdSyncPlan build_plan(const ApdInspection& inspection);

// Milliseconds since 1970-01-01 UTC: 0 before the epoch, the largest value when they do not fit.
std::uint64_t current_unix_ms();

// The "apd_access_refresh.v1" report of an outcome.
nlohmann::ordered_json sync_report(const ApdSyncOutcome& outcome);

}  // namespace velmora::apd::sync
