// The project-workspace commands against the built engine: each command line the client builds
// is parsed by the engine (a usage error would be status 2) and, while its feature is not wired,
// refused with status 1 and the engine's own text, which the Lightweight IDE warning shows. The
// reports' contract tests turn on by themselves once the engine leaves them off its not-wired
// list. The project deletion runs for real.

#include <gtest/gtest.h>

#include <atomic>

#include "engine_client/process_scanner_client.hpp"
#include "main/cli/not_wired.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the built engine on a throwaway project, with HOME, TMPDIR and XDG_CACHE_HOME pointed into
// a temporary directory made anew for each test. The refusal test starts the engine directly with
// argument lists from the client's builders; the others call the client and check the report it
// decodes. The not-wired list decides which side covers a report command: the refusal loop skips a
// command that is wired, and that command's report test skips while it is not. The two deletion
// tests have no such gate and compare the report with what is left on disk.
class WorkspaceContract : public ::testing::Test {
 protected:
  // Declared first because the later members are initialised from its path; they are also
  // destroyed before it, so the directory outlives the environment overrides.
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::ScopedEnv tmp{"TMPDIR", dir.path().string()};
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  std::string root = testing::makeProject(dir.path() / "p", "-Dgw.port=8180").string();
  // Only a path at this point. Tests that need a Studio bundle write the files they need beneath
  // it.
  std::string studio = (dir.path() / "Studio.app").string();

  static std::string text(const EngineCallError& error) { return LightweightIDEWarningPresentation::diagnostic(error); }
  // Null when the error is not an engine error, and also when it is one of another kind than a
  // non-zero exit. The pointer refers into the error passed in, so that error must outlive it.
  static const EngineCommandError::NonZeroExit* exitOf(const EngineCallError& error) {
    const auto* engine = std::get_if<EngineCommandError>(&error);
    return engine ? engine->as<EngineCommandError::NonZeroExit>() : nullptr;
  }
};

TEST_F(WorkspaceContract, NotWiredCommandLinesAreParsedThenRefused) {
  using C = ProcessScannerClient;
  // The first element of each list is the command name, which the loop looks up in the not-wired
  // list. Commands that appear more than once differ in their flags or marker path, so both
  // settings get parsed.
  const std::vector<Args> lists = {
      C::inspectLightweightIDEArguments(root, studio),
      C::setLightweightIDEArguments(root, studio, true, false),
      C::setLightweightIDEArguments(root, studio, false, true),
      C::inspectMinimalUIThemeArguments(root),
      C::setMinimalUIThemeArguments(root, true, false),
      C::setMinimalUIThemeArguments(root, false, true),
      C::inspectApplicationAgentsGuidanceArguments(root, "Server", studio, true),
      C::setApplicationAgentsGuidanceArguments(root, "Server", studio, "build-accelerator", false, true, false),
      C::syncApplicationAgentsGuidanceArguments(root, "Server", studio, false, true),
      C::cloneProjectArguments(root, true, true, (dir.path() / "markers/clone").string()),
      C::cloneProjectArguments(root, false, true, (dir.path() / "markers/clone").string()),
      C::importProjectArguments(root, (dir.path() / "markers/import.cancel").string()),
      C::runProjectWebResourcesArguments(root, "", true),
      C::runProjectWebResourcesArguments(root, (dir.path() / "markers/web").string(), false),
      {"normalize-logo", "--project-root", root, "--logo-path", root + "/logo.png", "--output-dir",
       (dir.path() / "cache").string()},
  };
  for (const auto& arguments : lists) {
    // Once a command is wired, running it here would do real work on the project instead of being
    // refused.
    if (!cli::is_not_wired(arguments.front())) continue;
    EngineCommandRunner runner;
    EngineCommandRunRequest request;
    request.executableURL = testing::engineBinary();
    request.arguments = arguments;
    request.timeoutSeconds = 60;
    // 256 KiB (256 * 1024).
    request.stderrCaptureLimit = 262144;
    const auto result = runner.run(request);
    // A non-zero exit arrives as the error side of the result, so success here means the command
    // was not refused. The assertion also guards the error() call below.
    ASSERT_FALSE(result) << arguments.front();
    const auto* exit = exitOf(result.error());
    ASSERT_NE(exit, nullptr) << arguments.front();
    EXPECT_EQ(exit->status, 1) << arguments.front() << "\n" << exit->stderr;
    EXPECT_NE(text(result.error()).find("is not wired"), std::string::npos) << text(result.error());
  }
}

TEST_F(WorkspaceContract, LightweightIDEReportsAnswerTheirRequest) {
  if (cli::is_not_wired("set-lightweight-ide")) GTEST_SKIP() << "set-lightweight-ide is not wired yet";
  // Turning on verifies the selected Studio installation's exact build first.
  testing::writeFile(fs::path(studio) / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
  testing::writeFile(fs::path(studio) / "Contents/MacOS/idea", "#!/bin/sh\n");
  // Replaces the mode with 0700, since the launcher was written as an ordinary file and must be
  // executable.
  fs::permissions(fs::path(studio) / "Contents/MacOS/idea", fs::perms::owner_all);
  // The mode manages the project's active inspection profile, so the project needs one.
  testing::writeFile(fs::path(root) / ".idea/inspectionProfiles/Project_Default.xml",
                     "<component name=\"InspectionProjectProfileManager\">\n  <profile version=\"1.0\">\n    <option "
                     "name=\"myName\" value=\"Project Default\" />\n    <inspection_tool class=\"Other\" "
                     "enabled=\"true\" />\n  </profile>\n</component>\n");
  testing::writeFile(fs::path(studio) / "Contents/Resources/product-info.json",
                     R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
  const auto report = client.setLightweightIDE(testing::engineBinary(), root, studio, true, true, 12);
  ASSERT_TRUE(report) << describe(report.error());
  // The disposition is worked out from the same two flags and root as the request. Any outcome but
  // a rejection passes.
  EXPECT_NE(report->updateDisposition(true, true, root), LightweightIDEUpdateDisposition::rejected)
      << report->message;
}

TEST_F(WorkspaceContract, MinimalUIThemeReportsMatchTheirRequest) {
  if (cli::is_not_wired("set-minimal-ui-theme")) GTEST_SKIP() << "set-minimal-ui-theme is not wired yet";
  // The theme lives in the project's customer.scss, which the wired engine needs.
  testing::writeFile(fs::path(root) / "modules/configuration/webresources/sass/customer/customer.scss", ".mine {}\n");
  const auto report = client.setMinimalUITheme(testing::engineBinary(), root, true, true, 1800);
  ASSERT_TRUE(report) << describe(report.error());
  EXPECT_TRUE(report->matchesRequest(true, true, root)) << report->message;
}

TEST_F(WorkspaceContract, AgentGuidanceCatalogsDecode) {
  if (cli::is_not_wired("inspect-application-agents-guidance"))
    GTEST_SKIP() << "inspect-application-agents-guidance is not wired yet";
  // Every guidance block names the selected Studio bundle, which must exist.
  testing::writeFile(fs::path(studio) / "Contents/Resources/product-info.json",
                     R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
  const auto catalog =
      client.inspectApplicationAgentsGuidance(testing::engineBinary(), root, "Server", studio, true, 8);
  ASSERT_TRUE(catalog) << describe(catalog.error());
  EXPECT_EQ(fs::path(catalog->agentsPath).filename(), "AGENTS.md");
}

// Looks at the direct children of the base only, so a quarantine deeper down would not be found.
// Both deletion tests pass the directory that holds the project.
std::vector<fs::path> quarantines(const fs::path& base) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(base))
    if (entry.path().filename().string().starts_with(".velmora-delete-")) found.push_back(entry.path());
  return found;
}

TEST_F(WorkspaceContract, DeletingAProjectReportsProgressAndRemovesIt) {
  // Resolves symbolic links, so the project path given to the engine and the directory searched
  // for quarantines share one real prefix.
  const fs::path base = fs::canonical(dir.path());
  const std::string project = (base / "p").string();
  const std::string marker = (base / "markers/delete").string();
  std::vector<ProjectDeleteProgressState> states;
  // The flag after the two empty strings makes this a dry run: progress is reported, yet the
  // project must still be there.
  const auto dry = client.deleteProject(testing::engineBinary(), project, "", "", true, marker, 60,
                                        [&](const ProjectDeleteProgressEvent& e) {
                                          states.push_back(ProjectDeleteProgressState::fromEvent(e));
                                        });
  ASSERT_TRUE(dry) << describe(dry.error());
  EXPECT_TRUE(dry->hasConsistentOutcome());
  EXPECT_FALSE(dry->projectRemoved);
  EXPECT_TRUE(fs::exists(project));
  // Must stop the test on failure, as back() on an empty vector is undefined.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().displayPercent, 100);

  // Drops the dry run's states so the count at the end covers the real deletion alone.
  states.clear();
  // The suffix gives this run a marker path of its own, delete2 beside delete, so nothing left
  // from the dry run can affect it.
  const auto real = client.deleteProject(testing::engineBinary(), project, "", "", false, marker + "2", 60,
                                         [&](const ProjectDeleteProgressEvent& e) {
                                           states.push_back(ProjectDeleteProgressState::fromEvent(e));
                                         });
  ASSERT_TRUE(real) << describe(real.error());
  EXPECT_TRUE(real->hasConsistentOutcome());
  EXPECT_TRUE(real->projectRemoved && real->cleanupComplete && !real->cancelled) << real->message;
  EXPECT_FALSE(fs::exists(project));
  EXPECT_TRUE(quarantines(base).empty());
  EXPECT_GE(states.size(), 2u);
}

TEST_F(WorkspaceContract, ACancelledDeletionEndsWithTheEnginesConsistentReport) {
  const fs::path base = fs::canonical(dir.path());
  const fs::path project = base / "p";
  // Enough entries that the deletion is still at work when the first progress line arrives.
  for (int d = 0; d < 100; ++d) {
    // 100 directories of 100 one-byte files each, 10,000 files in all.
    const fs::path directory = project / "modules/configuration/gen" / std::to_string(d);
    fs::create_directories(directory);
    for (int f = 0; f < 100; ++f) testing::writeFile(directory / std::to_string(f), "x");
  }
  std::stop_source stop;
  std::atomic<int> events{0};
  const std::string marker = (base / "markers/delete").string();
  const auto result = client.deleteProject(
      testing::engineBinary(), project.string(), "", "", false, marker, 60,
      [&](const ProjectDeleteProgressEvent&) {
        ++events;
        // Every progress event asks again, but only the first request on a stop source has an
        // effect.
        stop.request_stop();
      },
      stop.get_token());
  // A cancelled deletion still comes back as a decoded report, not as an error; the cancellation
  // shows in its fields.
  ASSERT_TRUE(result) << describe(result.error());
  // The stop request takes the form of a file at the marker path, and it is still there after the
  // call returns.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(result->cancelled) << result->message;
  EXPECT_TRUE(result->hasConsistentOutcome()) << result->message;
  // Timing decides which side of the commit the stop lands on, so both outcomes are accepted and
  // each is checked against the disk.
  if (result->projectRemoved) {
    // Stopped after the commit: the rest waits in the quarantine the result names.
    EXPECT_TRUE(result->isPostCommitCancellation());
    EXPECT_FALSE(fs::exists(project));
  } else {
    // Stopped before it: nothing moved, no quarantine left.
    EXPECT_TRUE(fs::exists(project / "modules/configuration/product.properties"));
    // The loop above writes only under gen, so this file comes from the fixture project and shows
    // the original tree is still in place.
    EXPECT_TRUE(quarantines(base).empty());
  }
  // With no event the callback would never have requested the stop.
  EXPECT_GE(events.load(), 1);
}

}  // namespace
}  // namespace velmora::mac
