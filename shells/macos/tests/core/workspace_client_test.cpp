// The engine client's project-workspace commands against the fake engine: each command line as
// the engine reads it, the report handed back (or refused by its tag), the frame's output ceiling,
// and the shielded deletion with its progress lines arriving split across chunks.

#include <gtest/gtest.h>

#include <thread>

#include "engine_client/process_scanner_client.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;
using testing::JSONFields;

// The tests steer the fake engine through the environment: FAKE_ENGINE_ACTIONS says what it
// prints, waits for or exits with, and FAKE_ENGINE_ARGV_FILE names the file for its arguments.
// GoogleTest builds a new fixture for each test, so folders and markers are not shared between
// them.
class WorkspaceClient : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ProcessScannerClient client{std::make_shared<EngineCommandRunner>()};
  std::string engine = testing::fakeEngine();

  // The arguments the fake engine was started with, one a line.
  Args recordedArguments() {
    // Works only after a test has pointed FAKE_ENGINE_ARGV_FILE at "argv" in this folder. An
    // argument that held a line break would come back as two.
    Args out;
    std::istringstream lines(testing::readFile(dir.path() / "argv"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
};

// The field values are raw JSON, which is why strings bring their own quotes. The root goes in
// unescaped, so it must not hold a quote or a backslash.
std::string lightweightJSON(const std::string& root) {
  const std::string profile = root + "/.idea/config";
  return testing::jsonObject({{"schema_version", R"("lightweight_ide.v1")"},
                              {"project_root", "\"" + root + "\""},
                              {"profile_config_path", "\"" + profile + "\""},
                              {"settings_path", "\"" + profile + "/options/ui.lnf.xml\""},
                              {"state_path", "\"" + profile + "/.velmora-lightweight-ide.json\""},
                              {"requested_enabled", "true"},
                              {"effective_enabled", "true"},
                              {"managed", "true"},
                              {"current_state", R"("explicit_value")"},
                              {"current_tab_limit", "0"},
                              {"original_state", R"({"kind":"file_absent"})"},
                              {"status", R"("managed_enabled")"},
                              {"changed", "true"},
                              {"dry_run", "false"},
                              {"message", R"("Lightweight IDE is on.")"}});
}

// The requested state is passed as JSON text, so a test can give "null", a report that names no
// request, as well as "true" or "false".
std::string themeJSON(const std::string& root, const std::string& requested) {
  return testing::jsonObject({{"schema_version", R"("minimal_ui_theme.v1")"},
                              {"project_root", "\"" + root + "\""},
                              {"stylesheet_path", R"("/p/s.css")"},
                              {"supports_configuration", "true"},
                              {"inspection_available", "true"},
                              {"managed_block_present", "true"},
                              {"effective_enabled", "true"},
                              {"web_resources_pending", "false"},
                              {"requested_enabled", requested},
                              {"changed", "false"},
                              {"web_resources_ran", "false"},
                              {"dry_run", "false"},
                              {"message", R"("ok")"}});
}

// The tag can be replaced to get a catalog that decodes in full and still has to be refused for
// its version.
std::string catalogJSON(const std::string& tag = "application_agents_guidance_catalog.v1") {
  return testing::jsonObject({{"schema_version", "\"" + tag + "\""},
                              {"dry_run", "false"},
                              {"changed", "true"},
                              {"project_root", R"("/p")"},
                              {"application_name", R"("Server")"},
                              {"agents_path", R"("/p/AGENTS.md")"},
                              {"file_exists", "true"},
                              {"items", "[]"},
                              {"message", R"("ok")"}});
}

// The builders are static and start no engine, so their exact output, order included, can be
// compared directly.
TEST_F(WorkspaceClient, CommandLines) {
  using C = ProcessScannerClient;
  EXPECT_EQ(C::inspectLightweightIDEArguments("/Users/a/proj", "/Applications/Studio.app"),
            (Args{"inspect-lightweight-ide", "--pretty", "--project-root", "/Users/a/proj", "--ide-app-path",
                  "/Applications/Studio.app"}));
  // Root and path pass untrimmed; a blank one is left out.
  EXPECT_EQ(C::setLightweightIDEArguments(" /r", " \n", false, true),
            (Args{"set-lightweight-ide", "--pretty", "--project-root", " /r", "--enabled", "off", "--dry-run"}));
  EXPECT_EQ(C::setLightweightIDEArguments("/r", "/S.app", true, false),
            (Args{"set-lightweight-ide", "--pretty", "--project-root", "/r", "--ide-app-path", "/S.app", "--enabled",
                  "on"}));
  // Unlike the lightweight commands above, this one trims the root: " /p \n" becomes "/p".
  EXPECT_EQ(C::setMinimalUIThemeArguments(" /p \n", true, false),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/p", "--enabled", "on"}));
  // A blank root drops the option together with its value, so the engine never gets an empty
  // argument.
  EXPECT_EQ(C::inspectMinimalUIThemeArguments(" \n"), (Args{"inspect-minimal-ui-theme", "--pretty"}));
  EXPECT_EQ(C::setMinimalUIThemeArguments("/p", false, true),
            (Args{"set-minimal-ui-theme", "--pretty", "--project-root", "/p", "--enabled", "off", "--dry-run"}));
  // Every text is trimmed here. The item's own state and the accelerator default are separate
  // switches: off and on in the same command.
  EXPECT_EQ(C::setApplicationAgentsGuidanceArguments(" /p", "Server ", "/S.app\n", " build-accelerator ", false, true,
                                                     true),
            (Args{"set-application-agents-guidance", "--pretty", "--project-root", "/p", "--application-name",
                  "Server", "--ide-app-path", "/S.app", "--item", "build-accelerator", "--enabled", "off",
                  "--build-accelerator-default-enabled", "on", "--dry-run"}));
  // With no value for the accelerator default the option is left out, which is not the same as the
  // explicit "off" of the next command.
  EXPECT_EQ(C::inspectApplicationAgentsGuidanceArguments("", "Server", "/S.app", std::nullopt),
            (Args{"inspect-application-agents-guidance", "--pretty", "--application-name", "Server",
                  "--ide-app-path", "/S.app"}));
  EXPECT_EQ(C::syncApplicationAgentsGuidanceArguments("/p", "Server", "/S.app", false, false),
            (Args{"sync-application-agents-guidance", "--pretty", "--project-root", "/p", "--application-name",
                  "Server", "--ide-app-path", "/S.app", "--build-accelerator-default-enabled", "off"}));
  // The config option goes before the subcommand. The trimmed root appears twice, once as the
  // target and once as the confirmation of the deletion.
  EXPECT_EQ(C::deleteProjectArguments(" /p ", " Server ", " /c.json ", false, " /m/x "),
            (Args{"--config", "/c.json", "dispatch", "delete-project", "--project-root", "/p", "--application-name",
                  "Server", "--confirm-project-delete", "/p", "--progress-json", "--cancel-file", "/m/x",
                  "--result-json"}));
  // A dry run without a root: neither the root nor its confirmation is passed, and the blank
  // config leaves out --config, while the marker and the progress option stay.
  EXPECT_EQ(C::deleteProjectArguments("", "Server", "", true, "/m/x"),
            (Args{"dispatch", "delete-project", "--application-name", "Server", "--progress-json", "--cancel-file",
                  "/m/x", "--result-json", "--dry-run"}));
}

TEST_F(WorkspaceClient, ReportsComeBackDecodedAndUnjudged) {
  testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
  {
    // A report about another project is the caller's to refuse.
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + lightweightJSON("/other"));
    // The engine is asked about "/p" but answers about "/other"; the client passes that on as a
    // success.
    const auto r = client.setLightweightIDE(engine, "/p", "/S.app", true, false, 12);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(r->projectRoot, "/other");
    // The report itself offers the check: compared with the request for "/p", the foreign root
    // makes the update rejected.
    EXPECT_EQ(r->updateDisposition(true, false, "/p"), LightweightIDEUpdateDisposition::rejected);
    EXPECT_EQ(recordedArguments(), (Args{"set-lightweight-ide", "--pretty", "--project-root", "/p", "--ide-app-path",
                                         "/S.app", "--enabled", "on"}));
  }
  {
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + themeJSON("/q", "null"));
    const auto r = client.setMinimalUITheme(engine, "/p", true, false, 1800);
    ASSERT_TRUE(r);
    // Both the root "/q" and the null request differ from what was asked, yet the report was
    // decoded and returned above.
    EXPECT_FALSE(r->matchesRequest(true, false, "/p"));
  }
  {
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + catalogJSON());
    const auto r = client.inspectApplicationAgentsGuidance(engine, "/p", "Server", "/S.app", true, 8);
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(r->agentsPath, "/p/AGENTS.md");
  }
  {
    // Sync hands back whatever ran, even output that is no report.
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:synced, not JSON");
    const auto r = client.syncApplicationAgentsGuidance(engine, "/p", "Server", "/S.app", false, true, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout, "synced, not JSON");
  }
}

TEST_F(WorkspaceClient, Shortfalls) {
  // Turns an unexpected success into a plain word, so a comparison fails with readable text and
  // never reaches for an error that is not there.
  const auto failure = [](const auto& result) { return result ? std::string("accepted") : describe(result.error()); };
  {
    // This has a wrong tag and also lacks all other fields. The decoding error wins, so the
    // message about an unsupported report needs a complete record, as in the next case.
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", R"(out:{"schema_version":"lightweight_ide.v2"})");
    auto r = client.inspectLightweightIDE(engine, "/p", "/S.app", 8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<DecodingError>(r.error()));  // the record decodes first
  }
  {
    std::string wrongTag = lightweightJSON("/p");
    // The tag is 18 characters long and is replaced by one of the same length, so everything else
    // in the report stays valid.
    wrongTag.replace(wrongTag.find("lightweight_ide.v1"), 18, "lightweight_ide.v9");
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + wrongTag);
    EXPECT_EQ(failure(client.inspectLightweightIDE(engine, "/p", "/S.app", 8)),
              "Engine returned an unsupported Lightweight IDE report.");
  }
  {
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + catalogJSON("v0"));
    EXPECT_EQ(failure(client.setApplicationAgentsGuidance(engine, "/p", "Server", "/S.app", "x", true, false, true, 8)),
              "Engine returned an unsupported application AGENTS guidance catalog.");
  }
  {
    // A report on standard output of a failed run is not read.
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + lightweightJSON("/p") + "\nerr:refused\nexit:1");
    const auto r = client.setLightweightIDE(engine, "/p", "/S.app", true, false, 12);
    ASSERT_FALSE(r);
    const auto* exit = std::get<EngineCommandError>(r.error()).as<EngineCommandError::NonZeroExit>();
    // Checked before use, since the pointer is null when the error is of another kind.
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 1);
    // The diagnostic puts standard error first and standard output after it, so the unread report
    // is still there for someone to look at.
    EXPECT_EQ(LightweightIDEWarningPresentation::diagnostic(r.error()),
              "refused\n" + lightweightJSON("/p"));
  }
  {
    testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
    // In the first row both texts are blank and the message is about the application, so that
    // check comes first. The second row names an application and gets as far as the IDE.
    for (const auto& [application, ide, message] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {" ", " ", "Build Accelerator requires a selected IntelliJ Application."},
             {"Server", "\n", "Build Accelerator requires a selected IntelliJ IDE application."}}) {
      EXPECT_EQ(failure(client.inspectApplicationAgentsGuidance(engine, "/p", application, ide, true, 8)), message);
      EXPECT_EQ(failure(client.syncApplicationAgentsGuidance(engine, "/p", application, ide, false, true, 8)), message);
      EXPECT_EQ(failure(client.setApplicationAgentsGuidance(engine, "/p", application, ide, "x", true, false,
                                                            std::nullopt, 8)),
                message);
    }
    // The engine records its arguments when it runs, so the missing file shows that all six calls
    // were refused before it was started.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "argv"));
  }
}

TEST_F(WorkspaceClient, AnUnboundedReportHasACeiling) {
  // The theme's report is kept whole: a report near the ceiling still decodes...
  const std::string padding(WorkspaceCommandRun::outputCeilingBytes - 4096, ' ');
  // Goes through a file because text of this size is too long for an environment variable of a new
  // process.
  testing::writeFile(dir.path() / "big", themeJSON("/p", "true") + padding);
  {
    testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out-file:" + (dir.path() / "big").string());
    const auto r = client.inspectMinimalUITheme(engine, "/p", 60);
    ASSERT_TRUE(r) << describe(r.error());
  }
  // ...and output past it fails the run with a clear error, the app's memory staying bounded.
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS",
                         "out-bytes:" + std::to_string(WorkspaceCommandRun::outputCeilingBytes + 1) + ":1048576");
  // One byte past the ceiling is enough to fail the run; the engine's own exit is not what refuses
  // it.
  const auto r = client.setMinimalUITheme(engine, "/p", true, false, 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "Engine output of set-minimal-ui-theme exceeded 16 MiB; the run was refused.");
}

// One progress record. Callers add the line break themselves, because the tests decide where lines
// end and how they are split.
std::string deleteProgress(const std::string& phase, int percent) {
  return testing::jsonObject({{"schema_version", R"("project_delete_progress.v1")"},
                              {"phase", "\"" + phase + "\""},
                              {"message", R"("Deleting project")"},
                              {"cancellable", "true"},
                              {"percent", std::to_string(percent)}});
}

// The three flags vary independently, so a test can describe any outcome: true, true, false is a
// deletion cancelled after the project was removed, with cleanup unfinished.
std::string deleteResult(bool cancelled, bool removed, bool cleanup, const std::string& tag = "project_delete_result.v1") {
  return testing::jsonObject({{"schema_version", "\"" + tag + "\""},
                              {"dry_run", "false"},
                              {"cancelled", cancelled ? "true" : "false"},
                              {"project_removed", removed ? "true" : "false"},
                              {"cleanup_complete", cleanup ? "true" : "false"},
                              {"server_stop_attempted", "false"},
                              {"project_root", R"("/p")"},
                              {"message", R"("done")"}});
}

TEST_F(WorkspaceClient, ClonesReportProgressAndTakeAMarkerOnlyForARealRun) {
  using C = ProcessScannerClient;
  // A real run that reports progress: the marker is trimmed and --dry-run is absent.
  EXPECT_EQ(C::cloneProjectArguments(" /p \n", false, true, " /m/c "),
            (Args{"clone-project", "--pretty", "--project-root", "/p", "--progress-json", "--cancel-file", "/m/c"}));
  // The opposite switches: --progress-json goes and --dry-run comes. The builder still passes on
  // the marker it is given, dry run or not.
  EXPECT_EQ(C::cloneProjectArguments(" ", true, false, "/m/c"),
            (Args{"clone-project", "--pretty", "--cancel-file", "/m/c", "--dry-run"}));
  const auto line = [](const std::string& phase) {
    return testing::jsonObject({{"schema_version", R"("clone_project_progress.v1")"},
                                {"phase", "\"" + phase + "\""},
                                {"message", R"("m")"}});
  };
  const std::string report =
      R"({"schema_version":"clone_project.v1","dry_run":false,"cancelled":true,"source_project_root":"/p",)"
      R"("target_project_root":"/p-2","copied":false,"message":"Clone cancelled"})";
  // The store stops a clone by writing the marker itself; the run then ends as the engine reports.
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "err:" + line("copying") + "\\n\nawait-cancel\nerr:" +
                                                    line("cancelled") + "\\n\nout:" + report);
  // A path in a folder that does not exist yet; the fake engine waits for this file after its
  // first progress line.
  const std::string marker = (dir.path() / "markers/clone").string();
  std::vector<ProjectCloneProgressPhase> phases;
  const auto r = client.cloneProject(engine, "/p", false, 3600, true, marker, [&](const ProjectCloneProgressEvent& e) {
    phases.push_back(e.phase);
    // Writing the marker from the callback works only if progress is delivered while the engine
    // runs. Held back until the end, the event would never come and the engine would go on
    // waiting.
    if (e.phase == ProjectCloneProgressPhase::copying) testing::writeFile(marker, "cancel\n");
  });
  // A clone cancelled through its marker is still a successful call; that it was cancelled is
  // found in the report, which the caller decodes from the captured output.
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(phases, (std::vector{ProjectCloneProgressPhase::copying, ProjectCloneProgressPhase::cancelled}));
  const auto decoded = decodeProjectCloneReport(r->stdout);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->cancelled);
  EXPECT_NE(r->stderr.find("clone_project_progress.v1"), std::string::npos);  // progress stays in the capture

  // A cancelled task stops a clone without a marker by SIGTERM and fails with the cancellation.
  testing::ScopedEnv slow("FAKE_ENGINE_ACTIONS", "sleep:5000\nout:" + report);
  std::stop_source stop;
  // The call below blocks this thread, so the stop has to come from another one. It comes after
  // 100 ms, well within the 5 seconds the engine sleeps.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // A marker of nothing but white space counts as none, so the engine cannot be asked to stop
  // through a file.
  const auto cancelled = client.cloneProject(engine, "/p", false, 3600, true, " \n", {}, {}, stop.get_token());
  // Joined before the assertion, because a failed ASSERT leaves the test at once and destroying a
  // thread that was not joined ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled.error()));
}

TEST_F(WorkspaceClient, AnImportRunsWithItsMarkerAndHandsBackTheReport) {
  EXPECT_EQ(ProcessScannerClient::importProjectArguments("/src/app.zip", " /m/i.cancel\n"),
            (Args{"import-project", "--source-path", "/src/app.zip", "--cancel-file", "/m/i.cancel", "--pretty"}));
  // Without a source or a marker both options disappear, and the bare command is left.
  EXPECT_EQ(ProcessScannerClient::importProjectArguments("", " "), (Args{"import-project", "--pretty"}));
  const std::string report =
      R"({"schema_version":"project_import.v1","source_path":"/src/app.zip","source_kind":"zip",)"
      R"("target_project_root":"/x/imports/app","extraction_root":"/x/imports","extracted":true,)"
      R"("warnings":["w"],"message":"Imported"})";
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "out:" + report);
  const auto r = client.importProject(engine, "/src/app.zip", (dir.path() / "import/1.cancel").string(),
                                      ProcessScannerClient::projectImportTimeoutSeconds);
  ASSERT_TRUE(r) << describe(r.error());
  // The validator compares the report with the path that was asked for and gives back the target
  // root, here a folder directly under the extraction root.
  EXPECT_EQ(ProjectImportReportValidator::validatedTargetProjectRoot(*r, "/src/app.zip"), "/x/imports/app");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "import"));  // the marker's folder, made private

  // A cancelled caller stops the engine at its marker and gets the cancellation.
  testing::ScopedEnv waiting("FAKE_ENGINE_ACTIONS", "wait-cancel:0");
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  // Uses a marker name of its own, so the run starts without a file left by the import before it.
  const auto cancelled = client.importProject(engine, "/src/app.zip", (dir.path() / "import/2.cancel").string(), 60,
                                              stop.get_token());
  canceller.join();
  ASSERT_FALSE(cancelled);
  // An import cancelled by its caller fails with the cancellation, unlike Web Resources and the
  // deletion below, where the engine's report is still the result.
  EXPECT_TRUE(std::holds_alternative<CancellationError>(cancelled.error()));
  // The file shows that the stop went through the marker.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "import/2.cancel"));
}

TEST_F(WorkspaceClient, ALogoIsNormalizedWithItsTextsAsGiven) {
  testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS",
                         R"(out:{"schema_version":"logo_normalization.v0","source_logo_path":"/p/logos/a.svg",)"
                         R"("display_logo_path":"/c/logo-v2-0123456789abcdef.png",)"
                         R"("normalized_logo_path":"/c/logo-v2-0123456789abcdef.png","changed":true,)"
                         R"("reason":"normalized"})");
  // The root " /p" reaches the engine with its blank, as the recorded arguments show, and the
  // report's "v0" tag is not refused.
  const auto r = client.normalizeLogo(engine, " /p", "/p/logos/a.svg", "/c");
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->reason, "normalized");  // any tag is taken
  EXPECT_EQ(recordedArguments(),
            (Args{"normalize-logo", "--project-root", " /p", "--logo-path", "/p/logos/a.svg", "--output-dir", "/c"}));
  // The tag may be anything, but the record must be complete: the display path, the normalized
  // path and the reason are missing here, and decoding fails.
  testing::ScopedEnv missing("FAKE_ENGINE_ACTIONS", R"(out:{"schema_version":"x","source_logo_path":"/a","changed":false})");
  const auto bad = client.normalizeLogo(engine, "/p", "/a", "/c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<DecodingError>(bad.error()));
}

// The last argument holds fields that differ from the defaults, such as an unsettled process
// family, so each case below spells out just what makes it special.
std::string webResourcesJSON(const std::string& status, const std::string& root, const JSONFields& changes = {}) {
  return testing::jsonObject({{"status", "\"" + status + "\""},
                              {"project_root", "\"" + root + "\""},
                              {"process_family_settled", "true"},
                              {"stdout", R"("built")"},
                              {"stderr", R"("")"}},
                             changes);
}

TEST_F(WorkspaceClient, WebResourcesRunShieldedAndTheirReportIsCheckedByContent) {
  // Resolves symbolic links in the temporary path first, so that the root has one spelling in the
  // requests and the reports.
  const auto root = fs::canonical(dir.path()).string();
  const auto args = ProcessScannerClient::runProjectWebResourcesArguments(root, "/m/w", false);
  // Five arguments are compared by value and the sixth by name. The seventh, the value of
  // --native-parent-pid, can differ with each run and is only counted.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ((Args(args.begin(), args.begin() + 5)),
            (Args{"run-project-web-resources", "--project-root", root, "--cancel-file", "/m/w"}));
  EXPECT_EQ(args[5], "--native-parent-pid");
  // With a blank marker and a dry run, both the marker and the parent process option are gone.
  EXPECT_EQ(ProcessScannerClient::runProjectWebResourcesArguments(root, "", true),
            (Args{"run-project-web-resources", "--project-root", root, "--dry-run"}));
  // The marker is fine here, so it is the relative root that gets the call refused.
  const auto refused = client.runProjectWebResources(engine, "relative", "/m/w", false, 1800);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "Web Resources requires a project and private cancellation marker.");

  // A trailing slash on the root is accepted. "dry_run" and "completed" must each fit the kind of
  // run that was asked for, and the root must be the expected one. An unsettled process family or
  // a standard output of 65537 bytes, one more than 64 KiB, is refused whatever the status says.
  const struct {
    std::string report;
    bool dryRun, accepted;
  } cases[] = {
      {webResourcesJSON("completed", root + "/"), false, true},
      {webResourcesJSON("dry_run", root), true, true},
      {webResourcesJSON("dry_run", root), false, false},
      {webResourcesJSON("completed", root), true, false},
      {webResourcesJSON("failed", "given-root"), false, false},
      {webResourcesJSON("completed", "/elsewhere"), false, false},
      {webResourcesJSON("completed", root, {{"process_family_settled", "false"}}), false, false},
      {webResourcesJSON("completed", root, {{"stdout", "\"" + std::string(65537, 'x') + "\""}}), false, false},
  };
  for (const auto& c : cases) {
    const auto r = decodeProjectWebResourcesReport(c.report, root, c.dryRun);
    // The report is cut to 120 characters for the failure message, since one case carries more
    // than 65000.
    EXPECT_EQ(r.has_value(), c.accepted) << c.report.substr(0, 120);
    // The error is read only when there is one and it was expected; a wrong outcome has already
    // been reported by the line above.
    if (!r && !c.accepted) {
      EXPECT_EQ(describe(r.error()), "Web Resources did not return a valid settled result for this project.");
    }
  }
  // The same failed report that was refused above passes when the expected root is the same text,
  // even though that is no absolute path.
  EXPECT_TRUE(decodeProjectWebResourcesReport(webResourcesJSON("failed", "given-root"), "given-root", false));

  // The caller's cancellation only creates the marker; the engine's report of a cancelled run is the result.
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "await-cancel\nout:" + webResourcesJSON("cancelled", root));
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto marker = (dir.path() / "markers/web").string();
  // The order matters: the stop creates the marker, the waiting engine sees it and prints its
  // report, and the call returns that report.
  const auto cancelled = client.runProjectWebResources(engine, root, marker, false, 1800, stop.get_token());
  canceller.join();
  // A cancelled run comes back as a value with the status cancelled, so callers must look at the
  // status and not just at success.
  ASSERT_TRUE(cancelled) << describe(cancelled.error());
  EXPECT_EQ(cancelled->status, ProjectWebResourcesStatus::cancelled);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // An engine that never starts is reported as such.
  const auto missing = client.runProjectWebResources((dir.path() / "no-engine").string(), root, marker + "2", false, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ProjectWebResourcesClientError>(missing.error()));
}

TEST_F(WorkspaceClient, DeletionProgressArrivesInLineOrderAcrossChunks) {
  // A line that is not a progress record stands between two that are; it must neither end the run
  // nor reach the callback.
  const std::string stderrBytes = deleteProgress("quarantining", 10) + "\n" + "noise\n" +
                                  deleteProgress("committing", 50) + "\n" + deleteProgress("deleting", 90) + "\n";
  // Chunks that split the lines anywhere, the first inside its first line.
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS",
                         testing::recordedRun(dir.path() / "run", deleteResult(false, true, true), stderrBytes,
                                              {7, 120, 3, 90}));
  // Filled by the callback during the call and read after it has returned.
  std::vector<std::string> phases;
  const auto r = client.deleteProject(engine, "/p", "Server", "", false, (dir.path() / "m/cancel").string(),
                                      ProcessScannerClient::projectDeleteTimeoutSeconds,
                                      [&](const ProjectDeleteProgressEvent& e) { phases.push_back(e.phase); });
  ASSERT_TRUE(r) << describe(r.error());
  // The flags have to fit together too: not cancelled, the project removed and the cleanup
  // complete.
  EXPECT_TRUE(r->hasConsistentOutcome());
  // All three events, each once and in the order of their lines, although the chunks end in the
  // middle of records.
  EXPECT_EQ(phases, (std::vector<std::string>{"quarantining", "committing", "deleting"}));
}

TEST_F(WorkspaceClient, AShieldedDeletionCancelledMidwayEndsWithTheEnginesReport) {
  testing::ScopedEnv out("FAKE_ENGINE_ACTIONS", "err:" + deleteProgress("deleting", 40) +
                                                    "\\n\nawait-cancel\nout:" + deleteResult(true, true, false));
  // No second thread is needed here, because the stop is requested from inside the progress
  // callback while the call is running.
  std::stop_source stop;
  std::vector<ProjectDeleteProgressState> states;
  const std::string marker = (dir.path() / "markers/delete").string();
  const auto r = client.deleteProject(
      engine, "/p", "Server", "", false, marker, 60,
      [&](const ProjectDeleteProgressEvent& e) {
        // The state is stored before the stop is requested, so the checks below see the deletion
        // as it was when the user cancelled.
        states.push_back(ProjectDeleteProgressState::fromEvent(e));
        stop.request_stop();  // the user cancels once the engine is under way
      },
      stop.get_token());
  // The cancellation does not turn into an error: the engine may already have removed the project,
  // and only its report says how far it got.
  ASSERT_TRUE(r) << describe(r.error());
  // Cancelled, project removed and cleanup unfinished together mean that the stop came after the
  // point of no return.
  EXPECT_TRUE(r->isPostCommitCancellation());
  EXPECT_TRUE(std::filesystem::exists(marker));
  ASSERT_EQ(states.size(), 1u);
  // The message shown while stopping is made from the last known state; at the phase "deleting" it
  // speaks of the cleanup.
  EXPECT_EQ(states[0].requestingCancellation().message, "Stopping project cleanup");

  testing::ScopedEnv blank("FAKE_ENGINE_ACTIONS", "out:" + deleteResult(false, true, true));
  // The engine is set to report a complete deletion, so the refusal comes from the blank marker
  // alone: a deletion that could not be cancelled is not begun.
  const auto refused = client.deleteProject(engine, "/p", "Server", "", false, " \n", 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "Project deletion requires a cooperative cancellation marker.");
  testing::ScopedEnv tagged("FAKE_ENGINE_ACTIONS", "out:" + deleteResult(false, true, true, "project_delete.v0"));
  // Takes a new marker, as the one from the cancelled deletion is still on disk. The result is
  // complete and differs only in its tag, which is enough for a refusal.
  const auto wrong = client.deleteProject(engine, "/p", "Server", "", false, marker + "2", 60);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(describe(wrong.error()), "Engine returned an unsupported project deletion result.");
}

}  // namespace
}  // namespace velmora::mac
