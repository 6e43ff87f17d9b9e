#pragma once
// The strategy reports of an APD access refresh: fixed sentences that tell how the refresh of a
// project works, what it still needs and what blocks it. Planning reports come from the three
// stateless strategies; executable reports describe an actual attempt once the sync gates have
// passed. Everything they say comes from the inspection (and, for executable reports, the live
// server binding and the insertion result). Pure; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apd/inspection.hpp"
#include "error/result.hpp"
#include "process_scan/readiness_stamp.hpp"

namespace velmora::apd {

// What a confirmed token insertion reports back.
struct ApdBrowserRefreshResult {
  std::string server_url;
  std::string token_selector;
  std::size_t entry_candidates_checked = 0;
  bool confirmed = true;
  bool operator==(const ApdBrowserRefreshResult&) const = default;
};

}  // namespace velmora::apd

namespace velmora::apd::strategy {

enum class ApdSyncStrategyKind : std::uint8_t { direct_rest = 0, local_metadata = 1, manual = 2 };
enum class ApdExecutionMode : std::uint8_t { dry_run_planning_only = 0, guarded_browser_refresh = 1 };

std::string_view to_string(ApdSyncStrategyKind kind) noexcept;
std::string_view to_string(ApdExecutionMode mode) noexcept;

struct ApdAutomationStep {
  std::string label;
  std::string detail;
  bool blocked = false;
  bool operator==(const ApdAutomationStep&) const = default;
};

struct ApdAccessRefreshStrategyReport {
  ApdSyncStrategyKind strategy_kind = ApdSyncStrategyKind::manual;
  std::string strategy_name;
  ApdExecutionMode execution_mode = ApdExecutionMode::dry_run_planning_only;
  bool browser_execution_allowed = false;
  bool network_execution_allowed = false;
  std::string summary;
  std::vector<ApdAutomationStep> steps;
  std::vector<std::string> prerequisites;
  std::vector<std::string> blockers;
  bool operator==(const ApdAccessRefreshStrategyReport&) const = default;
};

void to_json(nlohmann::ordered_json& out, const ApdAutomationStep& step);
void to_json(nlohmann::ordered_json& out, const ApdAccessRefreshStrategyReport& report);

class ApdSyncStrategy {
 public:
  virtual ~ApdSyncStrategy() = default;
  virtual ApdSyncStrategyKind kind() const = 0;
  virtual std::string_view name() const = 0;
  // The project is not read: the inspection says everything the plan needs.
  virtual ApdAccessRefreshStrategyReport plan(const project::ZedorizidProject& project,
                                              const ApdInspection& inspection) const = 0;
  // Completes at once with the plan; the error side exists for strategies that would act.
  virtual Result<ApdAccessRefreshStrategyReport> sync(const project::ZedorizidProject& project,
                                                      const ApdInspection& inspection) const {
    return plan(project, inspection);
  }
};

std::unique_ptr<ApdSyncStrategy> strategy_for_kind(ApdSyncStrategyKind kind);

// The executable reports.
ApdAccessRefreshStrategyReport executable_report_base(bool browser_allowed, bool network_allowed);
ApdAccessRefreshStrategyReport completed_report(const ApdInspection& inspection,
                                                const process_scan::ConfiguredServerReadinessBinding& server,
                                                const ApdBrowserRefreshResult& result);
ApdAccessRefreshStrategyReport browser_failed_report(const ApdInspection& inspection,
                                                     const process_scan::ConfiguredServerReadinessBinding& server);
ApdAccessRefreshStrategyReport browser_disabled_report(const ApdInspection& inspection);
ApdAccessRefreshStrategyReport access_key_fetch_failed_report(const ApdInspection& inspection);
ApdAccessRefreshStrategyReport portal_token_acquisition_failed_report(const ApdInspection& inspection);

}  // namespace velmora::apd::strategy
