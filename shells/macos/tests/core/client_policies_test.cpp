// The scan records and the polling policies, the client's argument builders, the catalog and SQL
// bundles, and the failure details.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "engine_client/process_snapshot_refresh.hpp"
#include "runner/command_catalog.hpp"
#include "runner/command_failure_details.hpp"
#include "runner/sql_generation_bundles.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;

// The extra text is spliced in unchecked just before the closing brace, so it must begin with a
// comma. The evidence argument replaces the whole array and must carry its own brackets.
std::string entryJSON(std::string extra = "", std::string evidence = "[]") {
  return R"({"pid":7,"kind":"zedorizid_server","confidence":"high","display_name":"Server","executable":"java",)"
         R"("command_redacted":"<redacted>","evidence":)" +
         evidence + R"(,"termination_allowed":false,"recommended_action":"observe_only")" + extra + "}";
}

// Only the time and the process list vary. The summary always claims one matched server, whatever
// entries are passed, so tests that change an entry leave the counts alone.
std::string snapshotJSON(std::uint64_t at, std::string processes) {
  return R"({"schema_version":"process_scan.v9","observed_at_unix_ms":)" + std::to_string(at) +
         R"(,"mode":"read_only","platform":"macos","safety":{"read_only":true,"signals_sent":0,)"
         R"("termination_allowed":false,"command_lines_redacted":true},"summary":{"total_seen":1,"matched":1,"ides":0,)"
         R"("servers":1,"high_confidence":1,"medium_confidence":0,"low_confidence":0},"processes":[)" +
         processes + R"(],"scan_warnings":[]})";
}

TEST(ProcessScanRecords, DecodeOpenAndClosedValuesAndDeriveIdentity) {
  // An explicit null port has to decode like an absent one, as the empty serverPort below shows.
  const auto snapshot = ProcessScanSnapshot::decode(snapshotJSON(1500, entryJSON(R"(,"server_port":null)")));
  ASSERT_TRUE(snapshot) << snapshot.error().description;
  EXPECT_EQ(snapshot->schemaVersion, "process_scan.v9");
  // The wire time is in milliseconds and observedAt is in seconds, so 1500 becomes 1.5.
  EXPECT_DOUBLE_EQ(snapshot->observedAt(), 1.5);
  EXPECT_FALSE(snapshot->processes[0].projectHint);
  EXPECT_FALSE(snapshot->processes[0].serverPort);
  EXPECT_EQ(ProcessScanSnapshot::decode(snapshot->encode()), snapshot);

  // The position is found in a second, identical string, and both names are 16 characters long, so
  // only the kind changes. Kind is an open value: an unknown name still decodes, keeps its wire
  // text for encoding and is shown as Unknown.
  auto kind = ProcessScanSnapshot::decode(
      snapshotJSON(1, entryJSON())
          .replace(snapshotJSON(1, entryJSON()).find("zedorizid_server"), 16, "ZEDORIZID_STUDIO"));
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->processes[0].kind.wireName(), "ZEDORIZID_STUDIO");
  EXPECT_EQ(kind->processes[0].kind.title(), "Unknown");
  // Closed or ranged fields reject the whole snapshot instead: an unknown action, and a port above
  // 65535. The pid case adds a second pid key beside the valid 7, and that document must fail too.
  for (const std::string bad : {R"(,"recommended_action":"x")", R"(,"server_port":70000)", R"(,"pid":-1)"}) {
    std::string json = entryJSON();
    // The action is replaced in place, 14 characters including its quotes, whereas the other cases
    // are inserted before the closing brace.
    if (bad.find("recommended") != std::string::npos)
      json.replace(json.find("\"observe_only\""), 14, "\"x\"");
    else
      json.insert(json.size() - 1, bad);
    EXPECT_FALSE(ProcessScanSnapshot::decode(snapshotJSON(1, json))) << bad;
  }

  // Both markers carry the same 64-character source. The checks below start from this verified
  // entry and change one thing at a time to show what the identity depends on.
  const std::string id(64, 'a');
  const auto verified = ProcessScanEntry::decode(*decoding::parseDocument(entryJSON(
      "", R"([{"marker":"process_instance_id","strength":"strong","source":")" + id +
              R"("},{"marker":"server_action_identity_verified","strength":"strong","source":")" + id + R"("}])")));
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->hasVerifiedServerActionIdentity());
  // Evidence alone is not enough: the same markers at medium confidence no longer verify the
  // identity for server actions.
  auto medium = *verified;
  medium.confidence = ProcessScanConfidence::medium;
  EXPECT_FALSE(medium.hasVerifiedServerActionIdentity());
  auto twice = *verified;
  // A repeated instance marker makes the identity ambiguous, so no ID is returned even though both
  // copies agree.
  twice.evidence.push_back(twice.evidence[0]);
  EXPECT_FALSE(twice.processInstanceID());
  auto spaced = *verified;
  // The source is not trimmed; a leading space makes it 65 characters long and the ID is refused.
  spaced.evidence[0].source = " " + id;
  EXPECT_FALSE(spaced.processInstanceID());

  ProcessScanEntry helper = *verified;
  helper.kind = ProcessScanKind::of(ProcessScanKind::Case::ideBuildHelper);
  // With both build markers present but weak, the helper does not count as active, and the daemon
  // role decides its label over the worker role.
  helper.evidence = {{"gradle_daemon", ProcessEvidenceStrength::weak, ""},
                     {"gradle_worker", ProcessEvidenceStrength::weak, ""}};
  EXPECT_FALSE(helper.isActiveBuildHelper());
  EXPECT_EQ(helper.runtimeRoleLabel(), "Daemon");
  EXPECT_FALSE(verified->serverProcessRoleLabel(1));
  EXPECT_EQ(*verified->serverProcessRoleLabel(2), "Secondary Server");
}

TEST(ProcessSnapshotPolicies, PublishGateAndCoordinateAsTheLoopNeeds) {
  const auto a = *ProcessScanSnapshot::decode(snapshotJSON(10000, entryJSON(R"(,"cpu_tenths_percent":5)")));
  // Builds a snapshot dt milliseconds after the baseline. The extra fields are given afresh each
  // time, so leaving out the CPU value removes it instead of keeping the baseline's 5.
  auto later = [&](std::uint64_t dt, std::string extra) {
    return *ProcessScanSnapshot::decode(snapshotJSON(10000 + dt, entryJSON(extra)));
  };
  using D = ProcessSnapshotPublicationDecision;
  using namespace ProcessSnapshotPublicationPolicy;
  // The first argument is the snapshot published last and the second the candidate. With nothing
  // published yet, the candidate always goes out.
  EXPECT_EQ(decision(std::nullopt, a), D::operational);
  EXPECT_EQ(decision(later(1000, R"(,"cpu_tenths_percent":5)"), a), D::suppress);  // older
  // A changed port counts as operational and is published even when no time has passed between the
  // two snapshots.
  EXPECT_EQ(decision(a, later(0, R"(,"server_port":8080)")), D::operational);
  // A newer time by itself is no reason to publish: after 9 s with equal contents the candidate is
  // still suppressed.
  EXPECT_EQ(decision(a, later(9000, R"(,"cpu_tenths_percent":5)")), D::suppress);
  // A change in CPU alone is telemetry and is held back until 3000 ms have passed since the
  // published snapshot, so 2999 ms is still too early.
  EXPECT_EQ(decision(a, later(3000, R"(,"cpu_tenths_percent":9)")), D::telemetry);
  EXPECT_EQ(decision(a, later(2999, R"(,"cpu_tenths_percent":9)")), D::suppress);

  // With a threshold of 2 the first failure stays hidden and leaves actions allowed. The second
  // shows a message and makes actions fail closed. A blank message is replaced by a default text,
  // so the user never sees an empty error.
  ProcessMonitorFailureGate gate(2);
  EXPECT_FALSE(gate.recordFailure("boom"));
  EXPECT_FALSE(gate.requiresActionFailClosed());
  EXPECT_EQ(*gate.recordFailure("  "), "Process scan failed.");
  EXPECT_TRUE(gate.requiresActionFailClosed());
  EXPECT_EQ(*gate.recordFailure("third"), "third");
  // One success clears both the visible message and the failure history, so counting starts again
  // from zero.
  gate.recordSuccess();
  EXPECT_FALSE(gate.visibleErrorMessage());
  EXPECT_FALSE(gate.hasRecordedFailure());

  ProcessSnapshotRefreshCoordinator c;
  // Only one refresh may be in flight, so a second begin is refused until the first ends or is
  // invalidated.
  const auto t1 = c.begin();
  ASSERT_TRUE(t1);
  EXPECT_FALSE(c.begin());
  // Invalidating makes the running ticket stale and frees the slot, so t2 can begin while the work
  // for t1 may still be returning.
  c.invalidate();
  EXPECT_FALSE(c.finish(*t1));
  const auto t2 = c.begin();
  ASSERT_TRUE(t2);
  // The stale ticket must not end the newer refresh; if it did, the finish for t2 on the next line
  // would fail.
  EXPECT_FALSE(c.finish(*t1));
  EXPECT_TRUE(c.finish(*t2));
  // Finishing and publishing are separate steps, and a ticket can claim its publication only once,
  // which keeps one result from being published twice.
  EXPECT_TRUE(c.claimPublication(*t2));
  EXPECT_FALSE(c.claimPublication(*t2));
  c.deactivate();
  EXPECT_FALSE(c.begin());
  c.activate();
  // The generation is unsigned and wraps from its largest value to 0 instead of sticking there,
  // where later invalidations could no longer be told apart.
  c.setGenerationForTesting(std::numeric_limits<std::uint64_t>::max());
  c.invalidate();
  EXPECT_EQ(c.generation(), 0u);

  using namespace ProcessPollingCadencePolicy;
  // The third flag wins over the others and gives 500 ms. Otherwise either of the first two gives
  // 1 s, and with none set the loop slows to 3 s.
  EXPECT_EQ(intervalNanoseconds(false, false, true), 500'000'000u);
  EXPECT_EQ(intervalNanoseconds(true, true, true), 500'000'000u);
  EXPECT_EQ(intervalNanoseconds(true, false, false), 1'000'000'000u);
  EXPECT_EQ(intervalNanoseconds(false, true, false), 1'000'000'000u);
  EXPECT_EQ(intervalNanoseconds(false, false, false), 3'000'000'000u);
}

TEST(ProcessScannerClientArguments, BuildEveryVectorInItsOrder) {
  using C = ProcessScannerClient;
  // A limit of 0 is raised to 1, and an empty root or name drops its flag together with its value.
  EXPECT_EQ(C::fetchArguments("", "", 0), (Args{"scan-processes", "--max-results", "1"}));
  EXPECT_EQ(C::fetchArguments("  /p\n", " App ", 512),
            (Args{"scan-processes", "--max-results", "512", "--project-root", "/p", "--application-name", "App"}));
  EXPECT_EQ(C::terminateProcessArguments("", "", 4242, std::nullopt, false),
            (Args{"terminate-process", "--pretty", "--pid", "4242"}));
  // Optional parts follow a fixed order: scope, then expected kind, then the dry-run flag last.
  // The root and name are trimmed on the way in.
  EXPECT_EQ(C::terminateProcessArguments(" /p ", " A ", 1, "ide_build_helper", true),
            (Args{"terminate-process", "--pretty", "--pid", "1", "--project-root", "/p", "--application-name", "A",
                  "--expected-kind", "ide_build_helper", "--dry-run"}));
  // Of the six roots only /a and ~/b survive. The empty one, the relative one and the one with a
  // leading space are dropped, and the second /a is a duplicate. Roots are therefore not trimmed
  // here, unlike the project root of a scan.
  EXPECT_EQ(C::discoverIDEsArguments("/c", 256, false, false, true, true, false,
                                     {"", "rel/pc", "/a", "/a", "~/b", " /c"}, 4321),
            (Args{"discover-ides", "--max-results", "256", "--cache-path", "/c", "--macos-home-scope-only",
                  "--membership-only", "--explicit-project-root", "/a", "--explicit-project-root", "~/b",
                  "--explicit-project-roots-own-scope", "--prefer-cached-disk-usage", "--parent-pid", "4321"}));
  // A limit of -3 becomes 1, and an empty cache path is still passed as an empty argument so that
  // its flag keeps a value. Without a parent pid, that flag is absent.
  EXPECT_EQ(C::discoverIDEsArguments("", -3, true, true, false, true, true, {"/r"}, std::nullopt),
            (Args{"discover-ides", "--max-results", "1", "--cache-path", "", "--macos-home-scope-only", "--cache-only",
                  "--membership-only", "--explicit-project-root", "/r", "--explicit-project-roots-own-scope",
                  "--write-cache"}));
  // A parent pid of 1 is left out of the vector, and with no explicit roots the own-scope flag
  // disappears as well.
  EXPECT_EQ(C::discoverIDEsArguments("c", 1, false, true, false, false, false, {}, 1),
            (Args{"discover-ides", "--max-results", "1", "--cache-path", "c", "--macos-home-scope-only"}));
  // An exact lookup asks for a single result and limits the search to the one given root.
  EXPECT_EQ(C::discoverExactIDEProjectArguments("c", "/p", 99),
            (Args{"discover-ides", "--max-results", "1", "--cache-path", "c", "--macos-home-scope-only",
                  "--explicit-project-root", "/p", "--explicit-project-roots-own-scope", "--prefer-cached-disk-usage",
                  "--parent-pid", "99"}));
  // The cache path is passed exactly as given, spaces included, because a trimmed path could name
  // another file.
  EXPECT_EQ(
      C::discoverToolchainsArguments(" c ", 0, true, true),
      (Args{"discover-toolchains", "--max-results", "1", "--cache-path", " c ", "--cache-only", "--write-cache"}));
  EXPECT_EQ(C::openIDEArguments(" /p\n", "  ", "cfg", true, " ", false, true, true, true),
            (Args{"open-ide", "--pretty", "--project-root", "/p", "--power-save-mode", "off", "--lightweight-ide", "on",
                  "--build-accelerator", "on", "--focus-existing-only", "--dry-run"}));
  EXPECT_EQ(C::prepareIDEMonitoringArguments("  ", std::nullopt, false), (Args{"prepare-ide-monitoring", "--pretty"}));
  // Blank text and a parent pid of 0 all vanish, leaving the bare command.
  EXPECT_EQ(C::monitorIdeaBuildsArguments(" ", "", std::nullopt, " ", "", 0), (Args{"monitor-idea-builds"}));
  // The config option comes before the command name, as it does for the catalog's dispatch
  // commands.
  EXPECT_EQ(C::monitorIdeaBuildsArguments("/p", "A", "N", "/cfg", "c1", 7),
            (Args{"--config", "/cfg", "monitor-idea-builds", "--project-root", "/p", "--application-name", "A",
                  "--project-name", "N", "--correlation-id", "c1", "--parent-pid", "7"}));
}

TEST(IdeaBuildMonitorBatches, EncodeTheReadersKeysAndSplitBySizeAndCount) {
  // Keys are written in alphabetical order and a missing project name leaves out its key instead
  // of writing null.
  const IdeaBuildMonitorTarget t{"/p/x", "Server", std::nullopt};
  EXPECT_EQ(*t.encodedJSON(), R"({"application_name":"Server","project_root":"/p/x"})");
  // The request removes duplicates and sorts its targets: four inputs become three, /a comes
  // before /p/x, and for the same root and name the target without a project name comes first.
  const IdeaBuildMonitorCohortRequest request({t, t, {"/a", "B", "n"}, {"/a", "B", std::nullopt}}, "/cfg");
  ASSERT_EQ(request.targets().size(), 3u);
  EXPECT_EQ(request.targets()[0].projectName, std::nullopt);
  EXPECT_EQ(request.targets()[2].projectRoot, "/p/x");
  const auto argv = ProcessScannerClient::monitorIdeaBuildsBatchArguments(request, 4321);
  ASSERT_TRUE(argv);
  EXPECT_EQ((*argv)[0], "--config");
  EXPECT_EQ(
      (*argv)[4],
      R"([{"application_name":"B","project_root":"/a"},{"application_name":"B","project_name":"n","project_root":"/a"},)"
      R"({"application_name":"Server","project_root":"/p/x"}])");
  // A batch needs a usable parent pid and a config path. The single monitor command simply omits
  // them, but here either gap is an invalidRequest error.
  EXPECT_EQ(ProcessScannerClient::monitorIdeaBuildsBatchArguments(request, 0).error(),
            IdeaBuildMonitorBatchError::invalidRequest);
  EXPECT_EQ(ProcessScannerClient::monitorIdeaBuildsBatchArguments(IdeaBuildMonitorCohortRequest({t}, ""), 5).error(),
            IdeaBuildMonitorBatchError::invalidRequest);

  std::vector<IdeaBuildMonitorTarget> many;
  // Numbering from 100 keeps every root at three digits, so text order equals numeric order. A
  // batch holds at most 32 targets, so 33 split into 32 and 1.
  for (int i = 0; i < 33; ++i) many.push_back({"/p/" + std::to_string(100 + i), "S", std::nullopt});
  const auto batches = ProcessScannerClient::ideaBuildMonitorBatches(IdeaBuildMonitorCohortRequest(many, "/c"));
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].targets().size(), 32u);
  EXPECT_EQ(batches[1].targets().size(), 1u);
  // A target whose JSON alone is 65,534 bytes forms its own batch; one of 65,535 is left out.
  const std::size_t overhead = IdeaBuildMonitorTarget{"", "S", std::nullopt}.encodedJSON()->size();
  // The overhead is the encoded size with an empty root, and each added letter costs one byte
  // because it needs no escaping. A target of 65,534 bytes plus the two array brackets makes
  // 65,536, the most that still fits; one more byte is too many.
  const IdeaBuildMonitorTarget fits{std::string(65534 - overhead, 'r'), "S", std::nullopt};
  const IdeaBuildMonitorTarget tooBig{std::string(65535 - overhead, 'q'), "S", std::nullopt};
  // The oversized root starts with q and so sorts between the other two. Skipping it must not stop
  // the batching, since the target after it still has to appear.
  const auto split =
      ProcessScannerClient::ideaBuildMonitorBatches(IdeaBuildMonitorCohortRequest({t, fits, tooBig}, "/c"));
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].targets()[0].projectRoot, t.projectRoot);
  EXPECT_EQ(split[1].targets()[0].projectRoot, fits.projectRoot);
}

TEST(CommandCatalog, BuildsTemplateVectorsAndDeadlines) {
  const auto start = *CommandCatalog::templateWithID("start-server");
  // Name and config path are trimmed. The optional switches have three states: an unset one leaves
  // out its flag, while a set one is written as on or off, or as true or false, so an explicit
  // false still reaches the engine.
  EXPECT_EQ(start.buildArguments("/p", " Server ", " /cfg/app.toml ", false, ServerLaunchProfile::Case::lightweight,
                                 "/Applications/Studio.app", true, std::nullopt, false),
            (Args{"--config", "/cfg/app.toml", "dispatch", "start-server", "--project-root", "/p", "--application-name",
                  "Server", "--launch-profile", "lightweight", "--ide-app-path", "/Applications/Studio.app",
                  "--build-accelerator", "on", "--block-server-start-on-low-memory", "false"}));
  // An empty project root is still passed, whereas blank optional texts are dropped. The normal
  // profile writes no flag, and the force-close setting has no effect on this template.
  EXPECT_EQ(start.buildArguments("", " ", " \n", true, ServerLaunchProfile::Case::normal, " ", std::nullopt, true,
                                 std::nullopt),
            (Args{"dispatch", "start-server", "--project-root", "", "--dry-run"}));
  // This template bypasses dispatch and takes only the root; the name, the dry run and every
  // switch are ignored.
  EXPECT_EQ(CommandCatalog::templateWithID("backup")->buildArguments(
                "/p", "A", "", true, ServerLaunchProfile::Case::normal, std::nullopt, true, true, true),
            (Args{"backup", "--project-root", "/p"}));
  // Only the force-close option applies here, so the launch profile, app path and build
  // accelerator are left out although they are given.
  EXPECT_EQ(CommandCatalog::templateWithID("restart-ide")
                ->buildArguments("/p", "", "", false, ServerLaunchProfile::Case::lightweight, "/x", false, true,
                                 std::nullopt),
            (Args{"dispatch", "restart-ide", "--project-root", "/p", "--force-close-ide-on-timeout", "true"}));
  EXPECT_EQ(CommandCatalog::all().size(), 14u);
  EXPECT_TRUE(CommandCatalog::templateWithID("force-stop-server"));
  EXPECT_TRUE(CommandCatalog::commandsTabZedorizidTemplates().empty());
  // Unknown ids are skipped, while a repeated id yields its template again, which leaves two of
  // the three.
  EXPECT_EQ(CommandCatalog::templates(Args{"backup", "nope", "backup"}).size(), 2u);
  // The deadline depends on the template: for the same argument, restarting the server runs until
  // cancelled, while stopping it has a finite limit.
  EXPECT_EQ(CommandCatalog::templateWithID("restart-server")->executionDeadline(true),
            EngineCommandExecutionDeadline::cancellationDriven());
  EXPECT_EQ(CommandCatalog::templateWithID("stop-server")->executionDeadline(true),
            EngineCommandExecutionDeadline::finite(900));
  EXPECT_EQ(CommandCatalog::templateWithID("monitor-ide")->executionDeadline(false),
            EngineCommandExecutionDeadline::finite(120));
  EXPECT_FALSE(commandSectionFromRawValue("Zedorizid"));
  // Without a limit the command ends with the reset flag in place of a number. The value below is
  // 2 to the power of 32, so it must not pass through a 32-bit integer.
  EXPECT_EQ(EngineCommandTemplate::buildSetApplicationMemoryLimitCommand("/p", "A", "r", {}, "").back(),
            "--use-application-default");
  EXPECT_EQ(EngineCommandTemplate::buildSetApplicationMemoryLimitCommand("/p", "A", "r", {4294967296}, "").back(),
            "4294967296");
  EXPECT_EQ(EngineCommandTemplate::buildDatabaseAccessCheckCommand("/p", "A", "dev", "", " ").back(), "--pretty");
  EXPECT_EQ(EngineCommandTemplate::buildSetApplicationPortCommand("/p", "A", 8080, "").back(), "8080");
}

TEST(SQLGenerationBundles, BuildSnapshotBundleAndStepVectors) {
  const auto bundles = CommandCatalog::sqlGenerationBundles();
  ASSERT_EQ(bundles.size(), 2u);
  const auto& mini = bundles[0];
  const auto& nano = bundles[1];
  // The root is trimmed before the path is joined, and a blank root gives no directory instead of
  // one under the file system root.
  EXPECT_EQ(*mini.outputDirectory(" /p "), "/p/sql_scripts/mini_scripts");
  EXPECT_FALSE(mini.outputDirectory("  "));
  // The directory is taken from the folder that holds the snapshot, so no project root is needed.
  EXPECT_EQ(*nano.outputDirectoryBesideSnapshot("/p/schema-snapshot.json"), "/p/sql_scripts/nano_scripts");
  EXPECT_EQ(mini.buildSQLServerBundleCommand("/p", "", "/p/schema-snapshot.json"),
            (Args{"generate-sql-server-bundle", "--project-root", "/p", "--fk-snapshot", "/p/schema-snapshot.json",
                  "--bundle", "mini", "--pretty"}));
  // With a blank output path the snapshot is written into the project root under its default name.
  EXPECT_EQ(nano.buildSchemaSnapshotCommand("/p", "A", " ", ""),
            (Args{"generate-schema-snapshot", "--project-root", "/p", "--application-name", "A", "--output",
                  "/p/schema-snapshot.json"}));
  const auto steps = mini.buildCommands("/p", "", "/p/schema-snapshot.json");
  // The whole vector is compared because order matters: the step's own options come first, then
  // the root, the snapshot and the numbered output file.
  EXPECT_EQ(steps[0],
            (Args{"generate-cleanup-sql", "--root-entity", "PolicyPeriod", "--retention-months", "6",
                  "--delete-batch-size", "5000", "--root-batch-size", "1000", "--transaction-mode", "atomic",
                  "--full-policy-family-cleanup", "--project-root", "/p", "--fk-snapshot", "/p/schema-snapshot.json",
                  "--output", "/p/sql_scripts/mini_scripts/1. policyperiod_cleanup.sql"}));
  const auto nanoSteps = nano.buildCommands("/p", "/cfg", "/s.json");
  ASSERT_EQ(nanoSteps.size(), 17u);
  // The first step works without the foreign key snapshot and must not receive it, while the next
  // one gets it exactly once.
  EXPECT_EQ(std::count(nanoSteps[0].begin(), nanoSteps[0].end(), "--fk-snapshot"), 0);
  EXPECT_EQ(std::count(nanoSteps[1].begin(), nanoSteps[1].end(), "--fk-snapshot"), 1);
  // With a config path given, even the last step starts with that option; the mini bundle above
  // had none and starts with its command name.
  EXPECT_EQ(nanoSteps[16][0], "--config");
  EXPECT_EQ(nano.sqlApplyBundleID(), "nano");
  EXPECT_EQ(mini.risk, CommandRisk::reviewOnly);
}

TEST(CommandFailureDetails, SummarisesHighlightsAndCopies) {
  const auto one = CommandFailureDetails::startFailure(1, "Error: port 8080 in use");
  EXPECT_EQ(one.summary, "The start command exited with status 1: Error: port 8080 in use");
  EXPECT_EQ(one.highlights, (Args{"Error: port 8080 in use"}));

  const std::string warning = "WARNING: A restricted method in java.lang.System has been called";
  std::string nested = "boom exception";
  // Eight wrappers are the most that are peeled off to reach the inner message. With a ninth, one
  // wrapper remains and the line gives no highlight.
  for (int i = 0; i < 8; ++i) nested = "Command `x` failed with status 1: " + nested;
  EXPECT_EQ(CommandFailureDetails::commandFailure("T", "c", 1, nested).highlights[0], "boom exception");
  EXPECT_TRUE(CommandFailureDetails::commandFailure("T", "c", 1, "Command `x` failed with status 1: " + nested)
                  .highlights.empty());
  // This runtime warning is noise and not a cause of failure, so it is not highlighted.
  EXPECT_TRUE(CommandFailureDetails::commandFailure("T", "c", 1, warning).highlights.empty());
  // The line is 221 + 4 = 225 characters long and contains the word error, so it is highlighted
  // but cut to 220.
  EXPECT_EQ(CommandFailureDetails::commandFailure("T", "c", 1, std::string(221, 'e') + "rror").highlights[0].size(),
            220u);

  // The text has 3 + 9 = 12 lines. The three error lines become highlights, and the last entry
  // counts the other nine.
  std::string twelve = "error one\nerror two\nerror three";
  for (int i = 0; i < 9; ++i) twelve += "\nline";
  EXPECT_EQ(CommandFailureDetails::commandFailure("T", "c", 2, twelve).highlights.back(),
            "9 more output lines in full details.");
  // The input holds a backslash and an n, not a real line break, yet it counts as two lines. The
  // single leftover line also selects the singular wording.
  EXPECT_EQ(CommandFailureDetails::commandFailure("T", "c", 2, "error\\nplain").highlights.back(),
            "1 more output line in full details.");
  EXPECT_TRUE(
      CommandFailureDetails::commandFailure("T", "c", 3, "x case sensitivity issues\nduplicate package names detected")
          .summary.ends_with(" after reporting package casing and duplicate package names issues."));
  EXPECT_TRUE(CommandFailureDetails::commandFailure("T", "minimal-ui-theme", 3, warning)
                  .summary.ends_with("; the Web Resources step did not complete. See full details."));
  // The line that explains the block becomes the whole summary, trimmed and without the exit
  // status. It also suppresses the highlights, although the first line would qualify as one.
  const auto blocked = CommandFailureDetails::startFailure(
      1, "error a\n  Velmora blocked server start: insufficient memory for before-launch Build (need 4 GB)\n");
  EXPECT_EQ(blocked.summary, "Velmora blocked server start: insufficient memory for before-launch Build (need 4 GB)");
  EXPECT_TRUE(blocked.highlights.empty());
  const auto empty = CommandFailureDetails::commandFailure("T", "c", 4, "");
  EXPECT_EQ(empty.summary, "The c exited with status 4, but did not return readable output.");
  EXPECT_EQ(empty.copyText(),
            "T\nExit status: 4\nThe c exited with status 4, but did not return readable output.\n"
            "Retained output:\nNo command output was captured.");
  // Without an exit status the copied text leaves out that line entirely.
  EXPECT_EQ(CommandFailureDetails("T", std::nullopt, "S", {}, "o").copyText(), "T\nS\nRetained output:\no");
}

}  // namespace
}  // namespace velmora::mac
