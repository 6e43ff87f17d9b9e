// The command lines the app builds for engine commands whose feature is not wired yet: the built
// engine parses each of them (a usage error would exit with status 2) and refuses it with status
// 1, its not-wired text or its branch's own refusal. Wired ones that the fixture project lets
// succeed answer with their report.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "server_ops/database_restore.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;

class ArgumentLists : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};

  // Runs the built engine with `arguments`; expects a refusal with status 1.
  void expectParsedAndRefused(const Args& arguments) {
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = testing::engineBinary();
    request.arguments = arguments;
    request.timeoutSeconds = 60;
    request.stderrCaptureLimit = 262144;
    const auto result = runner.run(request);
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    ASSERT_FALSE(result) << shown;
    const auto* error = std::get_if<EngineCommandError>(&result.error());
    ASSERT_NE(error, nullptr) << shown;
    const auto* exit = error->as<EngineCommandError::NonZeroExit>();
    ASSERT_NE(exit, nullptr) << shown;
    EXPECT_EQ(exit->status, 1) << shown << "\n" << exit->stderr;
  }

  // Runs the built engine with `arguments`; expects status 0 and a report of `schema`.
  void expectParsedAndAnswered(const Args& arguments, const std::string& schema) {
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = testing::engineBinary();
    request.arguments = arguments;
    request.timeoutSeconds = 60;
    request.stderrCaptureLimit = 262144;
    const auto result = runner.run(request);
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    ASSERT_TRUE(result) << shown;
    EXPECT_NE(result->stdout.find("\"schema_version\": \"" + schema + "\""), std::string::npos) << shown << "\n"
                                                                                                << result->stdout;
  }
};

TEST_F(ArgumentLists, ProjectBuildTasks) {
  const std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  ProjectBuildTaskCommand build;
  build.projectRoot = root;
  build.applicationName = "Server";
  build.ideAppPath = "/Applications/Studio.app";
  build.buildAccelerator = true;
  build.blockBuildOnLowMemory = true;
  build.cancelFile = (dir.path() / "cancel/marker").string();
  build.lifecycleAuthority =
      NativeAppProjectBuildLifecycleAuthority::make(IDEProjectBuildTask::build, false, true, "P", "Server",
                                                    build.cancelFile, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", 1);
  ASSERT_TRUE(build.lifecycleAuthority);
  expectParsedAndRefused(ProcessScannerClient::runProjectBuildTaskArguments(build));
  build.dryRun = true;
  expectParsedAndRefused(ProcessScannerClient::runProjectBuildTaskArguments(build));
  build.task = IDEProjectBuildTask::fullClean;
  expectParsedAndRefused(ProcessScannerClient::runProjectBuildTaskArguments(build));
}

TEST_F(ArgumentLists, LifecycleNotifications) {
  const auto config = dir.path() / "config.toml";
  testing::writeFile(config, "");
  expectParsedAndRefused(ProcessScannerClient::drainLifecycleNotificationsArguments(config.string()));
  expectParsedAndRefused(ProcessScannerClient::listNativeMacOSLifecycleNotificationsArguments());
  const std::string id = "lifecycle-" + std::string(64, 'a');
  expectParsedAndRefused(ProcessScannerClient::acknowledgeNativeMacOSLifecycleNotificationArguments(
      id, NativeMacOSLifecycleNotificationAcknowledgement::delivered()));
  expectParsedAndRefused(ProcessScannerClient::acknowledgeNativeMacOSLifecycleNotificationArguments(
      id, NativeMacOSLifecycleNotificationAcknowledgement::suppressed(
              NativeMacOSLifecycleNotificationSuppressionReason::authorizationNotDetermined)));
}

TEST_F(ArgumentLists, BuildAcceleratorPreload) {
  const std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  const std::string ide = (dir.path() / "Studio.app").string();
  expectParsedAndRefused(ProcessScannerClient::prepareBuildAcceleratorArguments(root, "Server", ide));
  expectParsedAndRefused(ProcessScannerClient::releaseBuildAcceleratorArguments(root, "Server", ide));
}

TEST_F(ArgumentLists, ProjectSwitchesAndAPD) {
  const std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  for (const bool enabled : {true, false}) {
    // The project has no runtime JAR: turning Fast Server Mode on is refused, a dry run of off answers.
    if (enabled) {
      expectParsedAndRefused(ProcessScannerClient::setFastServerModeArguments(root, "Server", true, false));
    } else {
      expectParsedAndAnswered(ProcessScannerClient::setFastServerModeArguments(root, "Server", false, true),
                              "fast_server_mode_update.v1");
    }
    expectParsedAndAnswered(
        ProcessScannerClient::setFastServerModeApplicationPropertiesArguments(root, "Server", enabled, !enabled),
        "fast_server_mode_properties_update.v1");
    // Not an APD project: the refresh answers "not_apd" without a browser.
    expectParsedAndAnswered(ProcessScannerClient::syncAPDArguments(root, "Server", enabled, true),
                            "apd_access_refresh.v1");
  }
  // The project has no runtime JAR: turning the skip on is refused, a dry run of off answers.
  expectParsedAndRefused(ProcessScannerClient::setProductModelVerificationSkipArguments(root, "Server", true, false));
  expectParsedAndAnswered(ProcessScannerClient::setProductModelVerificationSkipArguments(root, "Server", false, true),
                          "productmodel_verification_skip_update.v1");
}

TEST_F(ArgumentLists, DatabaseRestore) {
  const std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  const std::string backup = (dir.path() / "backup.zip").string();
  testing::writeFile(backup, "zip");
  DatabaseRestoreRequest request{root, "Server", "local", backup, DatabaseRestoreRequest::DryRun{}};
  expectParsedAndRefused(request.arguments());
  request.mode = DatabaseRestoreRequest::Execute{std::string(64, 'a')};
  expectParsedAndRefused(request.arguments());
}

}  // namespace
}  // namespace velmora::mac
