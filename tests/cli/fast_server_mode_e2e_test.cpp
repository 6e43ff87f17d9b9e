// The Fast Server Mode subcommands of the built engine on a copy of the fixture project.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "support/fast_server_mode_project.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::testing::EngineRun;
using velmora::testing::FastServerModeProject;
using velmora::testing::read_file;
using velmora::testing::run_engine;

constexpr std::string_view kServerVm = "-Xmx4g -Dgw.port=8180 -Dgw.pc.env=dev";

EngineRun run_on(const FastServerModeProject& project, const std::string& command, const std::string& enabled,
                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {command,     "--project-root", project.root.string(), "--application-name", "Server",
                                   "--enabled", enabled};
  args.insert(args.end(), extra.begin(), extra.end());
  velmora::testing::EngineOptions options;
  options.env["HOME"] = (project.tmp / "home").string();
  return run_engine(args, options);
}

nlohmann::json json_of(const EngineRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return nlohmann::json::parse(run.out, nullptr, false);
}

TEST(FastServerModeEngine, PropertiesAreSetRepeatedAndTurnedOff) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);

  auto dry = json_of(run_on(project, "set-fast-server-mode-properties", "on", {"--dry-run"}));
  EXPECT_EQ(dry["application_vm_parameters_changed"], true);
  EXPECT_EQ(read_file(project.server_xml), original);

  auto on = json_of(run_on(project, "set-fast-server-mode-properties", "on"));
  EXPECT_EQ(on["schema_version"], "fast_server_mode_properties_update.v1");
  EXPECT_EQ(on["message"],
            "Overview Fast Server Mode properties were set to true; no project recipe or runtime JAR was changed.");
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(
                original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=true -Dgw.pm.boost=true"));

  const std::string enabled = read_file(project.server_xml);
  auto again = json_of(run_on(project, "set-fast-server-mode-properties", "on", {"--pretty"}));
  EXPECT_EQ(again["application_vm_parameters_changed"], false);
  EXPECT_EQ(again["message"],
            "Overview Fast Server Mode properties already matched the requested state; Application XML was preserved "
            "byte-for-byte.");
  EXPECT_EQ(read_file(project.server_xml), enabled);

  json_of(run_on(project, "set-fast-server-mode-properties", "off"));
  EXPECT_EQ(read_file(project.server_xml),
            FastServerModeProject::server_xml_with_vm(
                original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=false -Dgw.pm.boost=false"));

  const auto missing = run_engine({"set-fast-server-mode-properties", "--project-root", project.root.string(),
                                   "--application-name", "Nope", "--enabled", "on"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "selected Application `Nope` was not found\n");
  EXPECT_EQ(missing.out, "");
}

TEST(FastServerModeEngine, RetiredGradleFastModeChangesNothing) {
  const auto run = run_engine(
      {"apply-gradle-fast-mode", "--project-root", "/no/such/project", "--enabled", "on", "--active-build-count", "0"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"schema_version":"gradle_fast_mode_disabled.v1","dry_run":false,"project_root":"/no/such/project",)"
            R"("enabled":true,"active_build_count":1,"changed":false,"restored":false,"gwb_changed":false,)"
            R"("gwb_restored":false,"agents_md_changed":false,"agents_md_restored":false,"message":"Fast Server )"
            R"(Mode is disabled and no project files were changed."})"
            "\n");
  const auto seven = run_engine({"apply-gradle-fast-mode", "--project-root", "p", "--enabled", "off",
                                 "--active-build-count", "7", "--state-dir", "/s", "--dry-run"});
  const auto report = nlohmann::json::parse(seven.out);
  EXPECT_EQ(report["active_build_count"], 7);
  EXPECT_EQ(report["state_dir"], "/s");
  EXPECT_EQ(report["dry_run"], true);
}

TEST(FastServerModeEngine, VerificationSkipWithoutARuntimeJar) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);
  const auto on = run_on(project, "set-productmodel-verification-skip", "on");
  EXPECT_EQ(on.exit_status, 1);
  EXPECT_EQ(on.err,
            "cannot enable the legacy ProductModel verification switch without a property-gated Fast Server Mode "
            "capability: No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is unavailable.\n");
  EXPECT_EQ(read_file(project.server_xml), original);

  auto off = json_of(run_on(project, "set-productmodel-verification-skip", "off"));
  EXPECT_EQ(off["schema_version"], "productmodel_verification_skip_update.v1");
  EXPECT_EQ(off["jar"]["status"], "unchanged_no_jar");
  EXPECT_EQ(read_file(project.server_xml), FastServerModeProject::server_xml_with_vm(
                                               original, std::string(kServerVm) + " -Dgw.pm.skipvalidation=false"));
}

TEST(FastServerModeEngine, VerificationSkipInstallsTheRuntimeJarCapability) {
  const FastServerModeProject project;
  project.add_runtime_jar();
  const std::string jar = read_file(project.jar);
  auto on = json_of(run_on(project, "set-productmodel-verification-skip", "on"));
  EXPECT_EQ(on["jar"]["status"], "property_gated_capability_installed");
  EXPECT_EQ(on["jar"]["jar_path"], project.jar.string());
  EXPECT_NE(read_file(project.jar), jar);
  EXPECT_NE(read_file(project.server_xml).find("-Dgw.pm.skipvalidation=true"), std::string::npos);
  auto again = json_of(run_on(project, "set-productmodel-verification-skip", "on"));
  EXPECT_EQ(again["jar"]["status"], "active_by_application_property");
  EXPECT_EQ(again["application_vm_parameters_changed"], false);
}

TEST(FastServerModeEngine, SetFastServerModeWithoutARuntimeJar) {
  const FastServerModeProject project;
  const std::string original = read_file(project.server_xml);
  const auto on = run_on(project, "set-fast-server-mode", "on");
  EXPECT_EQ(on.exit_status, 1);
  EXPECT_EQ(on.err, "Fast Server Mode is unsupported for `" + project.root.string() +
                        "`: No canonical PolicyCenter runtime pc-*.jar was found; Fast Server Mode is unavailable.\n");
  EXPECT_EQ(on.out, "");
  EXPECT_EQ(read_file(project.server_xml), original);

  auto off = json_of(run_on(project, "set-fast-server-mode", "off"));
  EXPECT_EQ(off["schema_version"], "fast_server_mode_update.v1");
  EXPECT_EQ(off["state"]["boost_property_enabled"], false);
  EXPECT_EQ(off["state"]["skip_validation_property_enabled"], false);
  EXPECT_EQ(off["project"]["schema_version"], "fast_server_mode_project.v1");
  EXPECT_EQ(off["project"]["components"].size(), 7U);
}

// The engine as the app runs it: the recipe's state under the private default directory of HOME.
TEST(FastServerModeEngine, SetFastServerModeRuntimeJarOnAndOffForBothApplications) {
  const FastServerModeProject project;
  project.add_runtime_jar();
  const fs::path modules = project.root / "modules";
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(modules)) {
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
  };
  const auto original = snapshot();
  const fs::path states = project.tmp / "home/Library/Application Support/Velmora/fast-server-mode";

  auto on = json_of(run_on(project, "set-fast-server-mode", "on", {"--pretty"}));
  EXPECT_EQ(on["message"], "Fast Server Mode enabled: Product Model Verification skip and dynamic bulk loading are active.");
  EXPECT_EQ(on["effective_enabled"], true);
  EXPECT_EQ(on["project"]["changed"], true);
  EXPECT_NE(snapshot(), original);
  EXPECT_EQ(std::distance(fs::directory_iterator(states), {}), 2);  // the state and its lock

  json_of(run_on(project, "set-fast-server-mode", "off"));
  EXPECT_NE(snapshot(), original);  // "Batch Server" still asks for it
  const std::vector<std::string> batch = {"set-fast-server-mode", "--project-root",  project.root.string(),
                                          "--application-name",   "Batch Server", "--enabled",
                                          "off"};
  velmora::testing::EngineOptions options;
  options.env["HOME"] = (project.tmp / "home").string();
  auto last = json_of(run_engine(batch, options));
  EXPECT_EQ(last["project"]["restored"], true);
  EXPECT_EQ(snapshot(), original);
  for (const auto& entry : fs::directory_iterator(states)) EXPECT_EQ(entry.path().extension(), ".lock");
}

}  // namespace
