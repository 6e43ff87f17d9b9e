#include "apd/strategy.hpp"

#include <nlohmann/json.hpp>

namespace velmora::apd::strategy {
namespace {

constexpr std::string_view kSummary = "No operator-supplied APD token source is configured.";
constexpr std::string_view kMarkerBlocker =
    "No PolicyCenter policylinepatterns XML with an apdManaged marker was detected.";
constexpr std::string_view kProbePrerequisite =
    "Resolve a running server probe target from a selected IntelliJ Application.";

ApdInspection inspection(bool apd, bool source, bool probe) {
  ApdInspection i;
  i.is_apd = apd;
  i.apd_marker_missing = !apd;
  i.config.policy_line_pattern_files = {{"/p/a.xml", "n"}, {"/p/b.xml", "n"}};
  i.evidence.resize(3);
  i.access_refresh.summary = std::string(kSummary);
  i.access_refresh.manual_access_key_url_required = !source;
  if (source) i.access_refresh.access_key_url = "<redacted>";
  if (probe)
    i.access_refresh.running_server_probe =
        ApdRunningServerProbe{"Server", "http://127.0.0.1:8180/pc/PolicyCenter.do", "/p/Server.xml", 8180};
  return i;
}

std::vector<std::string> labels(const ApdAccessRefreshStrategyReport& report) {
  std::vector<std::string> out;
  for (const auto& step : report.steps) out.push_back(step.label + (step.blocked ? "!" : ""));
  return out;
}

TEST(ApdStrategy, KindsNamesAndPlans) {
  for (auto kind :
       {ApdSyncStrategyKind::direct_rest, ApdSyncStrategyKind::local_metadata, ApdSyncStrategyKind::manual}) {
    EXPECT_EQ(strategy_for_kind(kind)->kind(), kind);
  }
  EXPECT_EQ(strategy_for_kind(ApdSyncStrategyKind::direct_rest)->name(), "direct-rest");
  const project::ZedorizidProject project{"/p"};

  struct Case {
    ApdSyncStrategyKind kind;
    bool apd, source, probe;
    std::vector<std::string> steps;
    std::vector<std::string> blockers;
    std::size_t prerequisites;
  };
  const std::vector<Case> cases = {
      {ApdSyncStrategyKind::manual,
       false,
       false,
       false,
       {"manual-key-url-required!", "manual-refresh-only!"},
       {std::string(kMarkerBlocker), std::string(kSummary)},
       2},
      {ApdSyncStrategyKind::local_metadata,
       true,
       true,
       true,
       {"inspect-policylinepatterns", "report-server-probe-target", "require-apd-key-url", "guard-browser-refresh"},
       {},
       1},
      {ApdSyncStrategyKind::local_metadata,
       true,
       false,
       false,
       {"inspect-policylinepatterns", "missing-server-probe-target!", "require-apd-key-url!", "guard-browser-refresh!"},
       {std::string(kSummary)},
       2},
      {ApdSyncStrategyKind::direct_rest,
       false,
       true,
       true,
       {"confirm-apd-project!", "use-explicit-key-url", "probe-running-server-inputs", "guarded-refresh-contract!"},
       {std::string(kMarkerBlocker)},
       1},
      {ApdSyncStrategyKind::direct_rest,
       true,
       false,
       false,
       {"confirm-apd-project", "require-manual-key-url!", "resolve-running-server-inputs!",
        "guarded-refresh-contract!"},
       {std::string(kSummary)},
       2},
  };
  for (const auto& c : cases) {
    const auto report = strategy_for_kind(c.kind)->plan(project, inspection(c.apd, c.source, c.probe));
    const auto name = std::string(to_string(c.kind)) + (c.apd ? " apd" : "") + (c.source ? " source" : "");
    EXPECT_EQ(report.execution_mode, ApdExecutionMode::dry_run_planning_only) << name;
    EXPECT_EQ(labels(report), c.steps) << name;
    EXPECT_EQ(report.blockers, c.blockers) << name;
    ASSERT_EQ(report.prerequisites.size(), c.prerequisites) << name;
    EXPECT_EQ(report.prerequisites.front() == kProbePrerequisite, c.prerequisites == 2) << name;
    EXPECT_EQ(strategy_for_kind(c.kind)->sync(project, inspection(c.apd, c.source, c.probe)).value(), report);
  }

  const auto local =
      strategy_for_kind(ApdSyncStrategyKind::local_metadata)->plan(project, inspection(true, true, true));
  EXPECT_EQ(local.steps[0].detail,
            "Report policylinepatterns XML files with an apdManaged attribute; found 2 marker(s).");
  EXPECT_EQ(
      local.steps[1].detail,
      "Running server probe target input is `http://127.0.0.1:8180/pc/PolicyCenter.do` for Application `Server`.");
  const auto direct = strategy_for_kind(ApdSyncStrategyKind::direct_rest)->plan(project, inspection(true, true, true));
  EXPECT_EQ(direct.steps[0].detail,
            "Use 3 PolicyCenter policylinepatterns evidence marker(s) before attempting access refresh.");
  EXPECT_EQ(direct.steps[2].detail,
            "If refresh selectors are later supplied, use running server `Server` at "
            "`http://127.0.0.1:8180/pc/PolicyCenter.do` on port 8180.");
}

TEST(ApdStrategy, ExecutableReports) {
  auto i = inspection(true, true, true);
  i.access_refresh.browser_execution_allowed = i.access_refresh.network_execution_allowed = true;
  process_scan::ConfiguredServerReadinessBinding server;
  server.pid = 4242;
  server.server_url = "http://127.0.0.1:8180/pc/PolicyCenter.do";
  server.port = 8180;

  const auto completed = completed_report(i, server, {server.server_url, "textarea[id$=\"x\"]", 2, true});
  nlohmann::ordered_json json = completed;
  EXPECT_EQ(
      json.dump(),
      R"({"strategy_kind":"local_metadata","strategy_name":"guarded-browser-refresh",)"
      R"("execution_mode":"guarded_browser_refresh","browser_execution_allowed":true,)"
      R"("network_execution_allowed":true,"summary":"APD access refresh completed for the selected running )"
      R"(server.","steps":[{"label":"open-selected-server","detail":"Used live configured server PID 4242 at )"
      R"(http://127.0.0.1:8180/pc/PolicyCenter.do on port 8180.","blocked":false},{"label":"insert-token",)"
      R"("detail":"Inserted token through `textarea[id$=\"x\"]` after checking 2 APD entry candidate(s).",)"
      R"("blocked":false}],"prerequisites":["APD evidence detected for the selected project.","Operator-supplied )"
      R"(APD Portal URL or compatibility endpoint configured without serializing the raw URL.","Selected )"
      R"(IntelliJ Application resolved.","Live configured server resolved before network or browser )"
      R"(execution."],"blockers":[]})");

  EXPECT_EQ(browser_failed_report(i, server).steps[0].detail,
            "Use live configured server PID 4242 at http://127.0.0.1:8180/pc/PolicyCenter.do on port 8180.");
  EXPECT_TRUE(browser_failed_report(i, server).steps[1].blocked);
  i.access_refresh.browser_execution_allowed = i.access_refresh.network_execution_allowed = false;
  const auto disabled = browser_disabled_report(i);
  EXPECT_EQ(disabled.prerequisites.size(), 5U);
  EXPECT_FALSE(disabled.browser_execution_allowed);
  EXPECT_EQ(labels(disabled), std::vector<std::string>{"browser-execution-disabled!"});
  for (const auto& report : {access_key_fetch_failed_report(i), portal_token_acquisition_failed_report(i)}) {
    EXPECT_EQ(report.prerequisites.size(), 4U);
    EXPECT_TRUE(report.blockers.empty());
    ASSERT_EQ(report.steps.size(), 1U);
    EXPECT_TRUE(report.steps[0].blocked);
  }
  EXPECT_EQ(access_key_fetch_failed_report(i).steps[0].label, "fetch-access-key");
  EXPECT_EQ(portal_token_acquisition_failed_report(i).steps[0].label, "acquire-portal-token");
}

}  // namespace
}  // namespace velmora::apd::strategy
