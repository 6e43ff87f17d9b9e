#include "ide_runtime/open_ide_report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::ide_runtime {
namespace {

std::vector<std::string> keys(const nlohmann::ordered_json& json) {
  std::vector<std::string> out;
  for (auto it = json.begin(); it != json.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(OpenIdeReportJson, KeysInOrderAndAbsentOnesLeftOut) {
  OpenIdeReport report;
  report.project_root = "/p";
  report.ide_app_path = "/A.app";
  report.message = "IDE launch dry-run prepared";
  report.dry_run = true;
  nlohmann::ordered_json json = report;
  EXPECT_EQ(keys(json), (std::vector<std::string>{"schema_version", "dry_run", "launched", "project_root",
                                                  "ide_app_path", "command", "message"}));
  EXPECT_EQ(json["schema_version"], "open_ide.v1");

  report.message = "x";
  report.diagnostics.push_back({"info", "c", "m", std::nullopt});
  report.bundled_runtime_id = "jbr";
  report.profile_resolution = OpenIdeProfileResolution{};
  report.runtime_requested_name = "jdk17";
  report.runtime_source = "project_sdk_jdk_table";
  report.java_home = "/jdk";
  report.ide_selection_source = "explicit_ide_app_path";
  report.launch_kind = "project_gwb_studio";
  report.environment = {{"JAVA_HOME", "/jdk"}, {"IDEA_HOME", "/A.app/Contents"}};
  report.command = {"/p/gwb", "--no-daemon", "studio"};
  report.power_save_mode = false;
  report.application_name = "Server";
  json = report;
  EXPECT_EQ(keys(json),
            (std::vector<std::string>{"schema_version", "dry_run", "launched", "project_root", "application_name",
                                      "ide_app_path", "power_save_mode", "command", "environment", "launch_kind",
                                      "ide_selection_source", "java_home", "runtime_source", "runtime_requested_name",
                                      "bundled_runtime_id", "profile_resolution", "diagnostics", "message"}));
  EXPECT_EQ(json["power_save_mode"], false);
  EXPECT_EQ(keys(json["environment"]), (std::vector<std::string>{"IDEA_HOME", "JAVA_HOME"}));
  EXPECT_EQ(json["diagnostics"][0].dump(), R"({"severity":"info","code":"c","message":"m"})");
}

TEST(OpenIdeReportJson, TheUnavailableReport) {
  OpenIdeRequest request;
  request.power_save_mode = true;
  IdeInstallation installation;
  installation.app_path = "/A.app";
  const auto report =
      existing_ide_unavailable_report(request, "/p", installation, "explicit_ide_app_path", {}, nullptr, {},
                                      "existing_ide_became_unavailable", "gone", "Existing IDE exited");
  nlohmann::ordered_json json = report;
  EXPECT_EQ(json["launched"], false);
  EXPECT_EQ(json["launch_kind"], "existing_ide_unavailable");
  EXPECT_EQ(json["command"], nlohmann::ordered_json::array());
  EXPECT_FALSE(json.contains("environment"));
  EXPECT_EQ(json["power_save_mode"], true);
  ASSERT_EQ(json["diagnostics"].size(), 2u);
  EXPECT_EQ(json["diagnostics"][0]["code"], "existing_ide_unavailable");
  EXPECT_EQ(json["diagnostics"][1]["code"], "existing_ide_became_unavailable");
  EXPECT_EQ(json["diagnostics"][1]["source"], "/p");
  EXPECT_EQ(json["message"], "Existing IDE exited");
}

}  // namespace
}  // namespace velmora::ide_runtime
