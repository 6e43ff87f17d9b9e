// The executable locator on temporary bundle and source trees, and the build monitor cohort on the
// manual main actor with a scripted run operation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "engine_client/idea_build_monitor.hpp"
#include "platform/app_bundle.hpp"
#include "platform/logger.hpp"
#include "runner/engine_binary_locator.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;

// Exercises two unrelated parts. The locator half builds a bundle and a source tree on disk and
// removes one candidate after another, so that a lookup falls to the next in rank; its calls
// therefore depend on their order. The cohort half sends requests through a manually pumped actor
// to run operations that the test controls, and checks that a replacement waits for the running
// one to end and that a request overtaken by a newer one is skipped.
void makeExecutable(const fs::path& path, bool executable = true) {
  testing::writeFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Null means success or an error of some other case. The pointer leads into the error of the
// result, so the result has to outlive its use; a temporary lasts to the end of its full
// expression.
template <class Case>
const Case* errorAs(const std::expected<std::string, EngineCommandError>& r) {
  return r ? nullptr : r.error().as<Case>();
}

TEST(EngineBinaryLocator, PrefersOverrideThenHelperThenAuxiliaryThenDevelopmentBuild) {
  testing::TempDir dir;
  const fs::path app = dir.path() / "VelmoraMac.app";
  makeExecutable(app / "Contents/MacOS/VelmoraMac");
  const fs::path helper = app / "Contents/Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  makeExecutable(helper);
  const AppBundle bundle = AppBundle::forExecutable((app / "Contents/MacOS/VelmoraMac").string());
  const std::string cwd = dir.path().string();
  namespace L = EngineBinaryLocator;

  EXPECT_EQ(*L::resolve({{"VELMORA_CLI_PATH", "  \n"}}, bundle, cwd), helper.string());
  makeExecutable(dir.path() / "plain", false);
  // The override is binding: a file that is not executable is reported, with no fallback to the
  // helper that is still in place.
  EXPECT_EQ(errorAs<EngineCommandError::BinaryNotExecutable>(
                L::resolve({{"VELMORA_CLI_PATH", (dir.path() / "plain").string()}}, bundle, cwd))
                ->path,
            (dir.path() / "plain").string());
  // A leading blank keeps the value relative: it names " /x" below the current directory.
  EXPECT_NE(
      errorAs<EngineCommandError::BinaryNotExecutable>(L::resolve({{"VELMORA_CLI_PATH", " /bin/sh"}}, bundle, cwd)),
      nullptr);
  makeExecutable(dir.path() / "plain2");
  // No folder x exists, so the path has to be simplified as text; looking it up on disk as it
  // stands would fail.
  EXPECT_EQ(*L::resolve({{"VELMORA_CLI_PATH", dir.path().string() + "/./x/../plain2"}}, bundle, cwd),
            (dir.path() / "plain2").string());

  fs::remove(helper);
  // The same holds for this lower rank: the file stops the search with an error until it is
  // removed.
  makeExecutable(app / "Contents/MacOS/Velmora", false);
  EXPECT_EQ(errorAs<EngineCommandError::BinaryNotExecutable>(L::resolve({}, bundle, cwd))->path,
            (app / "Contents/MacOS/Velmora").string());
  fs::remove(app / "Contents/MacOS/Velmora");

  // A development build is found from seven levels below the source root, not from eight.
  const fs::path source = dir.path() / "src-tree";
  testing::writeFile(source / "CMakeLists.txt", "");
  makeExecutable(source / "build/src/main/Velmora");
  fs::path seven = source, eight;
  // seven ends up as d0 to d6 below the source root and eight as one folder more, so the search
  // has to climb 7 levels in the first lookup and 8 in the second.
  for (int i = 0; i < 7; ++i) seven /= "d" + std::to_string(i);
  eight = seven / "d7";
  fs::create_directories(eight);
  EXPECT_EQ(*L::resolve({}, bundle, seven.string()), (source / "build/src/main/Velmora").string());
  const auto missing = L::resolve({}, bundle, eight.string());
  ASSERT_NE(errorAs<EngineCommandError::BinaryNotFound>(missing), nullptr);
  EXPECT_EQ(errorAs<EngineCommandError::BinaryNotFound>(missing)->message,
            "Set VELMORA_CLI_PATH or run through script/build_and_run.sh.");
  EXPECT_NE(errorAs<EngineCommandError::BinaryNotFound>(L::resolve({}, AppBundle::forExecutable("/x/y"), "/")),
            nullptr);
}

TEST(IdeaBuildMonitorCohort, RestartsOnlyForTheNewestRequestAndWaitsForTheEnd) {
  ManualMainActor actor;
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<int> running{0};
  // The run stays busy until it is asked to stop. It records its config before the counter rises,
  // so whoever sees running at 1 also finds the entry.
  IdeaBuildMonitorCohort cohort(
      actor, [&](const IdeaBuildMonitorCohortRequest& r, std::stop_token token) -> EngineResult<void> {
        {
          std::lock_guard lock(mutex);
          started.push_back(r.configPath());
        }
        ++running;
        while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        return {};
      });
  auto request = [](std::string config) {
    return IdeaBuildMonitorCohortRequest({{"/p", "Server", std::nullopt}}, std::move(config));
  };
  cohort.reconcile(request("a"));
  ASSERT_TRUE(actor.runUntil([&] { return running == 1; }, std::chrono::seconds(5)));
  cohort.reconcile(request("a"));  // the same request: no restart
  // The actor is not pumped between these calls, so c replaces b while the end of a is still
  // pending, and b does not start.
  cohort.reconcile(request("b"));
  cohort.reconcile(request("c"));
  ASSERT_TRUE(actor.runUntil(
      [&] {
        std::lock_guard lock(mutex);
        // Both conditions are needed: running is also 1 while a alone is active.
        return started.size() == 2 && running == 1;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "c"}));
  cohort.reconcile(IdeaBuildMonitorCohortRequest({}, "d"));  // no targets: stop
  bool stopped = false;
  cohort.stopAndWait([&] { stopped = true; });
  ASSERT_TRUE(actor.runUntil([&] { return stopped; }, std::chrono::seconds(5)));
  EXPECT_EQ(running, 0);
  EXPECT_FALSE(cohort.isRunning());

  // A run that fails ends the task and is not restarted until the next reconcile; its failure
  // leaves one log line per distinct text.
  std::vector<std::string> logged;
  // The sink refers to a local vector, so it has to be cleared before the test ends.
  Logger::setSink([&](const std::string& line) { logged.push_back(line); });
  int runs = 0;
  IdeaBuildMonitorCohort failing(
      actor, [&](const IdeaBuildMonitorCohortRequest&, std::stop_token) -> EngineResult<void> {
        ++runs;
        return std::unexpected(EngineCommandError{EngineCommandError::BinaryNotFound{"no engine"}});
      });
  failing.reconcile(request("x"));
  ASSERT_TRUE(actor.runUntil([&] { return runs == 1 && !failing.isRunning(); }, std::chrono::seconds(5)));
  // The same request starts a new run here, unlike the repeated a above, because the failed task
  // is over.
  failing.reconcile(request("x"));
  ASSERT_TRUE(actor.runUntil([&] { return runs == 2 && !failing.isRunning(); }, std::chrono::seconds(5)));
  Logger::setSink(nullptr);
  EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace velmora::mac
