// The Build Accelerator's command lines and reports against the built engine, on a fixture project
// with a Studio bundle of its own: every list the app builds is parsed (a usage error would be
// status 2), refused with the not-wired text while its subcommand is on the engine's not-wired
// list; once wired, the reports decode and prove their selection, and the shared observer pool
// hears the engine's batch watch.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_client/process_scanner_client.hpp"
#include "main/cli/not_wired.hpp"
#include "support/mac_test_support.hpp"
#include "workspace_client/build_accelerator_observation.hpp"
#include "workspace_client/build_accelerator_observer_pool.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

class BuildAcceleratorContract : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  std::string root;
  std::string studio;

  void SetUp() override {
    const fs::path base = fs::canonical(dir.path());
    root = testing::makeProject(base / "p", "-Dgw.port=8180").string();
    fs::create_directories(fs::path(root) / ".idea/settings/config");
    fs::create_directories(fs::path(root) / ".idea/settings/system");
    studio = (base / "Studio.app").string();
    testing::writeFile(fs::path(studio) / "Contents/MacOS/idea", "#!/bin/sh\n");
    testing::writeFile(fs::path(studio) / "Contents/Resources/product-info.json",
                       R"({"name": "Zedorizid Studio", "productCode": "IC", "buildNumber": "243.1", "launch": []})");
  }
  static bool wired(const std::string& subcommand) { return !cli::is_not_wired(subcommand); }
};

TEST_F(BuildAcceleratorContract, EveryCommandLineIsParsed) {
  using C = ProcessScannerClient;
  const BuildAcceleratorObservationTarget target{"t1", root, "Server", studio};
  // The watches name a parent that is not the engine's, so they are refused at once once wired.
  const std::vector<Args> lists = {
      C::inspectBuildAcceleratorArguments(root, "Server", studio),
      C::setBuildAcceleratorArguments(root, "Server", studio, true, false),
      C::setBuildAcceleratorArguments(root, "Server", studio, false, true),
      C::prepareBuildAcceleratorArguments(root, "Server", studio),
      C::releaseBuildAcceleratorArguments(root, "Server", studio),
      BuildAcceleratorObserverClient::arguments(root, "Server", studio, 1),
      BuildAcceleratorObserverPool::batchArguments({target}, 1),
  };
  for (const auto& arguments : lists) {
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = testing::engineBinary();
    request.arguments = arguments;
    request.timeoutSeconds = 60;
    request.stderrCaptureLimit = 262144;
    const auto result = runner.run(request);
    if (result) continue;  // a wired command that did its work
    const auto* engine = std::get_if<EngineCommandError>(&result.error());
    const auto* exit = engine ? engine->as<EngineCommandError::NonZeroExit>() : nullptr;
    ASSERT_NE(exit, nullptr) << arguments.front() << ": " << describe(result.error());
    EXPECT_EQ(exit->status, 1) << arguments.front() << "\n" << exit->stderr;
    if (!wired(arguments.front())) {
      EXPECT_NE(exit->stderr.find("is not wired"), std::string::npos) << exit->stderr;
    }
  }
}

TEST_F(BuildAcceleratorContract, ReportsDecodeAndProveTheirSelection) {
  if (!wired("inspect-build-accelerator") || !wired("set-build-accelerator"))
    GTEST_SKIP() << "the Build Accelerator's commands are not wired yet";
  const auto inspected = client.inspectBuildAccelerator(testing::engineBinary(), root, "Server", studio, 30);
  ASSERT_TRUE(inspected) << describe(inspected.error());
  EXPECT_TRUE(inspected->hasExpectedIdentity(root)) << inspected->projectRoot;
  EXPECT_TRUE(inspected->hasCoherentLifecycle()) << inspected->message;
  // No broker can run for this fixture: the wish for on is not confirmed, and says why.
  EXPECT_FALSE(inspected->confirmsInspection(true, root));
  EXPECT_TRUE(inspected->lifecycleWarningMessage(true).has_value());
  for (const bool enabled : {true, false}) {
    const auto planned = client.setBuildAccelerator(testing::engineBinary(), root, "Server", studio, enabled, true, 30);
    ASSERT_TRUE(planned) << describe(planned.error());
    EXPECT_TRUE(planned->confirmsUpdate(enabled, true, root)) << planned->message;
  }
  // A dry run wrote nothing into the profile.
  EXPECT_FALSE(fs::exists(fs::path(root) / ".idea/settings/config/.velmora-build-accelerator.json"));
}

TEST_F(BuildAcceleratorContract, TheSharedPoolHearsTheEnginesBatchWatch) {
  if (!wired("watch-build-accelerator-batch")) GTEST_SKIP() << "watch-build-accelerator-batch is not wired yet";
  std::mutex mutex;
  std::vector<BuildAcceleratorWatchResult> heard;
  std::stop_source stop;
  std::optional<BuildAcceleratorWatchError> ended;
  std::thread watch([&] {
    ended = BuildAcceleratorObserverClient::watchShared(
        testing::engineBinary(), root, "Server", studio, static_cast<std::int32_t>(::getpid()),
        [&](const BuildAcceleratorWatchResult& result) {
          std::lock_guard lock(mutex);
          heard.push_back(result);
        },
        stop.get_token());
  });
  const auto until = std::chrono::steady_clock::now() + 30s;
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return heard.size();
  };
  while (count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  watch.join();
  ASSERT_GT(count(), 0u);
  ASSERT_TRUE(heard.front()) << describe(heard.front().error());
  EXPECT_EQ(heard.front()->projectRoot, root);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isCancellation(*ended)) << describe(*ended);
}

}  // namespace
}  // namespace velmora::mac
