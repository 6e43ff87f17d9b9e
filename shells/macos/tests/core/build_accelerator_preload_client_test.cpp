// The Build Accelerator's broker prepare and release: their command lines and selection checks, the
// report proofs they rest on (identity, lifecycle coherence, an exact active broker, the released
// shape), the warning texts, and the preload executor's time-outs, against the fake engine.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "server_ops/build_accelerator_preload.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
// The changes replace fields of a report that is otherwise acceptable for project "/p". Values are
// raw JSON text, so a string must bring its own quotes, as in R"("ready")", while null and true
// stand bare.
std::string activeJSON(const testing::JSONFields& changes = {}) {
  return testing::buildAcceleratorActiveReportJSON("/p", changes);
}
// The counterpart for a finished release, with the same rules for changes.
std::string releasedJSON(const testing::JSONFields& changes = {}) {
  return testing::buildAcceleratorReleasedReportJSON("/p", changes);
}

// A failed decode is recorded but does not stop the test: ASSERT macros cannot be used in a
// function that returns a value, so an empty report is returned instead.
BuildAcceleratorReport decodedPreload(const std::string& json) {
  auto report = decodeBuildAcceleratorReport(json);
  EXPECT_TRUE(report) << json;
  return report ? *report : BuildAcceleratorReport{};
}

TEST(BuildAcceleratorPreloadClient, CommandLines) {
  // Every value is trimmed before it becomes an argument, including the newline after the IDE
  // path.
  EXPECT_EQ(ProcessScannerClient::prepareBuildAcceleratorArguments(" /p ", "Server ", " /opt/idea.app\n"),
            (Args{"prepare-build-accelerator", "--pretty", "--project-root", "/p", "--application-name", "Server",
                  "--ide-app-path", "/opt/idea.app"}));
  // A blank Application drops the flag together with its value, so the engine never receives an
  // empty name.
  EXPECT_EQ(ProcessScannerClient::releaseBuildAcceleratorArguments("/p", " ", "/opt/idea.app"),
            (Args{"release-build-accelerator", "--pretty", "--project-root", "/p", "--ide-app-path", "/opt/idea.app"}));
}

TEST(BuildAcceleratorPreloadClient, TheSelectionIsCheckedBeforeTheEngineRuns) {
  testing::TempDir dir;
  // The fake engine records its arguments in this file, so the file's absence at the end shows
  // that no process was started.
  testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  // The third row breaks two inputs at once, a blank Application and a relative IDE path, and
  // expects the Application message: that check comes first. The last two rows separate a blank
  // IDE path, which counts as not selected, from a relative one, which counts as not exact.
  const struct {
    std::string root, application, ide, message;
  } cases[] = {
      {"p", "Server", "/idea", "Build Accelerator preload requires an exact project root."},
      {"  ", "Server", "/idea", "Build Accelerator preload requires an exact project root."},
      {"/p", "  ", "relative", "Build Accelerator requires a selected IntelliJ Application."},
      {"/p", "Server", " ", "Build Accelerator requires a selected IntelliJ IDE application."},
      {"/p", "Server", "idea.app", "Build Accelerator preload requires an exact IntelliJ IDE application."},
  };
  for (const auto& c : cases) {
    // Prepare and release share the checks and their texts, so each row must give the same message
    // from both.
    for (const bool prepare : {true, false}) {
      const auto result =
          prepare ? client.prepareBuildAccelerator(testing::fakeEngine(), c.root, c.application, c.ide, 600)
                  : client.releaseBuildAccelerator(testing::fakeEngine(), c.root, c.application, c.ide, 120);
      ASSERT_FALSE(result) << c.root << "|" << c.application << "|" << c.ide;
      EXPECT_EQ(describe(result.error()), c.message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "argv"));
}

TEST(BuildAcceleratorPreloadClient, PrepareAndReleaseAcceptOnlyAProvenState) {
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  // The variable is set inside the lambda, so each call feeds the engine its own report and leaves
  // nothing behind for the next one.
  const auto run = [&](bool prepare, const std::string& root, const std::string& report) {
    testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "out:" + report);
    return prepare ? client.prepareBuildAccelerator(testing::fakeEngine(), root, "Server", "/idea.app", 600)
                   : client.releaseBuildAccelerator(testing::fakeEngine(), root, "Server", "/idea.app", 120);
  };
  // A requested "/p/" matches the report's "/p".
  EXPECT_TRUE(run(true, "/p/", activeJSON()));
  EXPECT_TRUE(run(false, "/p", releasedJSON()));
  // The three profile paths may be null together. A single null among them is refused further
  // down, as a half-filled set proves nothing.
  EXPECT_TRUE(run(false, "/p",
                  releasedJSON({{"profile_config_path", "null"}, {"settings_path", "null"}, {"state_path", "null"}})));

  // Turns success into the word "accepted", so one comparison covers both outcomes and a wrongly
  // accepted report shows up by name.
  const auto refusal = [&](bool prepare, const std::string& report, const std::string& root = "/p") {
    const auto result = run(prepare, root, report);
    return result ? std::string("accepted") : describe(result.error());
  };
  // The text is built from two parts: a base chosen by the phase and the report's own message,
  // here "warming", joined by a space.
  EXPECT_EQ(refusal(true, activeJSON({{"phase", R"("preloading")"}, {"ready", "false"}, {"message", R"("warming")"}})),
            "Build Accelerator is preloading its JPS/Gosu worker. warming");
  // The broker is gone, yet the report still says that compiler preload is managed and disabled.
  // Release therefore counts as incomplete, although the report's message reads "Broker released".
  EXPECT_EQ(refusal(false, releasedJSON({{"compiler_preload_managed", "true"}, {"compiler_preload_disabled", "true"}})),
            "Build Accelerator could not fully stop the broker and restore Studio compiler preload. Broker released");
  // The schema is judged before the state, so another version gives a plain format error without
  // the warning text or the report's message.
  EXPECT_EQ(refusal(true, activeJSON({{"schema_version", R"("build_accelerator.v1")"}})),
            "Engine returned an unsupported Build Accelerator report.");
  // A report that does not prove the state: every one of these is refused with the warning text.
  for (const auto& change : testing::JSONFields{
           {"project_root", R"("/p/")"},                 // not in normalized form
           {"project_root", R"("/other")"},              // another project
           {"profile_config_path", R"("/px/profile")"},  // a sibling merely sharing the prefix
           {"settings_path", "null"},                    // only some profile paths
           {"requested_enabled", "true"},                // a set report, not a lifecycle one
           {"changed", "true"},
           {"dry_run", "true"},
           {"ide_build", "\"" + std::string(513, 'x') + "\""},  // longer than 512 bytes
           {"jdk_version", R"(" 21")"},                         // not trimmed
           {"protocol_capability_id", R"("jps\\tv3")"},         // a tab (the fake engine unescapes once)
           {"generation_fingerprint", "\"" + std::string(63, 'a') + "\""},
           {"scope_parameter_fingerprint", "\"" + std::string(63, 'a') + "g\""},
           {"request_kind", R"("application_build")"},
           {"current_value", R"("FALSE")"},  // disabled, yet not "false"
           {"fs_last_ordinal", "null"},      // no ordinal without a rescan
           {"strategy", R"("lazy")"},
       }) {
    // One field is changed at a time on an otherwise valid report. The phase stays as it was, so
    // the general base text appears, followed by the message that the active report carries.
    EXPECT_EQ(refusal(true, activeJSON({change})), "Build Accelerator is not fully active. Broker ready")
        << change.first << "=" << change.second;
  }
  // The unchanged report passes, which shows that each refusal above was caused by its one changed
  // field.
  EXPECT_EQ(refusal(true, activeJSON(), "/p"), "accepted");
  // The limit is inclusive: 512 bytes pass, and the 513 in the table above fail.
  EXPECT_EQ(refusal(true, activeJSON({{"ide_build", "\"" + std::string(512, 'x') + "\""}})), "accepted");
  // The profile path may equal the project root, with the settings and state files beneath it.
  EXPECT_EQ(refusal(true, activeJSON({{"profile_config_path", R"("/p")"},
                                      {"settings_path", R"("/p/options/ide.general.xml")"},
                                      {"state_path", R"("/p/.velmora-build-accelerator.json")"}})),
            "accepted");
  // A failed run is the runner's error, unchanged.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "err:not wired\nexit:1");
  // The engine exits with 1 before giving a report, so there is nothing to prove. The caller must
  // still be able to tell this failure from a refused report.
  const auto failed = client.prepareBuildAccelerator(testing::fakeEngine(), "/p", "Server", "/idea.app", 600);
  ASSERT_FALSE(failed);
  const auto* command = std::get_if<EngineCommandError>(&failed.error());
  // get_if gives null when the error holds another alternative, so the pointer is tested before it
  // is used.
  ASSERT_TRUE(command && command->as<EngineCommandError::NonZeroExit>());
}

TEST(BuildAcceleratorPreloadClient, WarningTexts) {
  using BuildAcceleratorWarningPresentation::message;
  // The base text depends on more than the phase. "building" appears twice: with healthy false it
  // names the unverified health, and with the report's usual health it falls back to the general
  // text.
  const struct {
    testing::JSONFields changes;
    std::string base;
  } cases[] = {
      {{{"fallback_active", "true"}, {"phase", R"("gradle_fallback")"}},
       "Build Accelerator is using the slower Gradle fallback; JPS/Gosu acceleration is not active."},
      {{{"phase", R"("stopped")"}}, "Build Accelerator is enabled but its JPS/Gosu broker is stopped."},
      {{{"phase", R"("ready")"}, {"healthy", "false"}}, "Build Accelerator broker readiness has not been verified."},
      {{{"phase", R"("building")"}, {"healthy", "false"}},
       "Build Accelerator broker health has not been verified during the build."},
      {{{"phase", R"("building")"}}, "Build Accelerator is not fully active."},
      {{{"phase", R"("replacement_preloading")"}}, "Build Accelerator is preparing its replacement JPS/Gosu worker."},
      {{{"phase", R"("recovery_pending")"}}, "Build Accelerator recovery is pending."},
  };
  for (const auto& c : cases) {
    auto changes = c.changes;
    // A message of spaces only counts as no message, so the result must be the base text alone,
    // with no trailing space.
    changes.emplace_back("message", R"("  ")");
    EXPECT_EQ(message(decodedPreload(activeJSON(changes)), true), c.base);
  }
  // A diagnostic that already begins with the base text leaves the base text alone.
  EXPECT_EQ(message(true, "Build Accelerator is not fully active. twice"), "Build Accelerator is not fully active.");
  // The false argument selects the release wording. The diagnostic is trimmed first, so " gone "
  // adds just one space and the word.
  EXPECT_EQ(message(false, " gone "),
            "Build Accelerator could not fully stop the broker and restore Studio compiler preload. gone");
}

TEST(BuildAcceleratorPreloadClient, TheExecutorLocatesTheEngineAndNamesOnlyTheSelection) {
  testing::TempDir dir;
  testing::ScopedEnv scripts("FAKE_ENGINE_SCRIPT_DIR", dir.path().string());
  // The fake engine picks its script by subcommand name and leaves a numbered argument file per
  // run, which the checks below count.
  testing::writeFile(dir.path() / "prepare-build-accelerator", "out:" + activeJSON() + "\n");
  testing::writeFile(dir.path() / "release-build-accelerator", "out:" + releasedJSON() + "\n");
  // The identifier "id-1" serves the app alone: the exact argument list expected below has no
  // place for it.
  const BuildAcceleratorPreloadTarget target{"id-1", "/p", "Server", "/idea.app"};
  const auto client = std::make_shared<ProcessScannerClient>(std::make_shared<EngineCommandRunner>());
  // The executor gets a way to find the engine rather than a path. Here the environment entry
  // names the fake engine.
  ProcessScannerBuildAcceleratorPreloadExecutor executor(
      client, EngineLocation{{{"VELMORA_CLI_PATH", testing::fakeEngine()}}, AppBundle::main(), "/"});
  EXPECT_TRUE(executor.prepareBuildAccelerator(target, {}));
  EXPECT_TRUE(executor.releaseBuildAccelerator(target, {}));
  // The release at application termination runs the same subcommand as the ordinary one, so it
  // becomes that command's second run.
  EXPECT_TRUE(executor.releaseBuildAcceleratorForApplicationTermination(target, {}));
  // Arguments are stored one per line and compared as a whole, so any extra flag would fail the
  // test.
  EXPECT_EQ(testing::readFile(dir.path() / "prepare-build-accelerator.argv.1"),
            "prepare-build-accelerator\n--pretty\n--project-root\n/p\n--application-name\nServer\n--ide-app-path\n"
            "/idea.app\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "release-build-accelerator.argv.2"));
  // No engine: the locator's error, and nothing runs.
  ProcessScannerBuildAcceleratorPreloadExecutor missing(
      client, EngineLocation{{{"VELMORA_CLI_PATH", "/nonexistent/Velmora"}}, AppBundle::main(), "/"});
  const auto failed = missing.prepareBuildAccelerator(target, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<EngineCommandError>(failed.error()));
  // The first executor prepared once. A second argument file would mean that the failed lookup had
  // still started a process.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "prepare-build-accelerator.argv.2"));
}

}  // namespace
}  // namespace velmora::mac
