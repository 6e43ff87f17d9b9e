// SQL apply plans and job status, database restores with their progress lines, and portable
// runtime install progress, with recorded runs replayed by the fake engine through the runner.

#include <gtest/gtest.h>

#include <mutex>

#include "runner/engine_command_runner.hpp"
#include "server_ops/database_restore.hpp"
#include "server_ops/runtime_install_progress.hpp"
#include "server_ops/sql_apply_plan.hpp"
#include "server_ops/sql_apply_status.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

// Sixty-four lowercase hex characters, the text length of a SHA-256. The H2 binding accepts this
// form and refuses an uppercase digest, as a case below shows.
const std::string kDigest(64, 'a');

SQLApplyPlanH2File h2File(const std::string& path, std::uint32_t mode) {
  return {path, kDigest, 1000, 1, 2, 3, mode, 1};
}

// A plan that passes every H2 check, for tests to break one field at a time. Some values appear
// twice and have to agree: the database path is also the target's database, and the executor
// repeats the path, digest, size and file identity of the java record.
SQLApplyPlan h2Plan() {
  SQLApplyPlan p;
  p.version = 4;
  p.approvalDigest = kDigest;
  p.bundle = "nano";
  p.h2 = SQLApplyPlanH2{h2File("/db/app.mv.db", 0600), h2File("/jdk/bin/java", 0755), h2File("/h2.jar", 0644)};
  p.target = {"local-file", 0, "/db/app.mv.db", "h2_user_sha256:", "not_applicable", false, {}, {}};
  p.executor = {"/jdk/bin/java", kDigest, 1000, 2, 3};
  // The scripts stand in the order of their numbers, 2 before 16. Sorting them as text would put
  // 16 first, and a swapped pair is refused.
  p.scripts = {{"2. orphan_effdated_cleanup.sql", kDigest, 10},
               {"16. cleanup_index_rebuild_all_tables.sql", kDigest, 9}};
  return p;
}

// The approval digest and the script list stay empty, and the MSSQL binding is still valid, so
// that check does not depend on them.
SQLApplyPlan mssqlPlan() {
  SQLApplyPlan p;
  p.version = 3;
  p.bundle = "mini";
  p.target = {"localhost", 1433, "pc", "sql_login", "encrypt_and_verify_certificate", false, {}, {}};
  p.executor = {"/opt/sqlcmd", std::string(64, 'A'), 10, 0, 7};  // only the digest's length counts here
  return p;
}

TEST(SQLApplyPlan, DecodingAndBindings) {
  const auto plan = h2Plan();
  EXPECT_TRUE(plan.hasValidH2V4Binding());
  EXPECT_FALSE(plan.hasValidMSSQLV3Binding());
  EXPECT_EQ(SQLApplyPlan::decode(plan.encode()), plan);
  EXPECT_FALSE(SQLApplyPlan::decode(testing::jsonObject({{"version", "4"}})));
  auto badPort = plan.encode();
  // The 8 is the length of the replaced text, quotes included. The new value 65536 is one more
  // than a port number can hold, so decoding itself fails.
  badPort.replace(badPort.find("\"port\":0"), 8, "\"port\":65536");
  EXPECT_FALSE(SQLApplyPlan::decode(badPort));

  // Each edit starts from a fresh valid plan, so a refusal comes from that edit and not from an
  // earlier one.
  const auto broken = [&](auto edit) {
    auto p = h2Plan();
    edit(p);
    return p.hasValidH2V4Binding();
  };
  EXPECT_FALSE(broken([](auto& p) { p.h2.reset(); }));
  EXPECT_FALSE(broken([](auto& p) { p.version = 3; }));
  // The limit of 512 MiB is inclusive, and one byte more is refused. Both sizes change together,
  // because a java record that differs from the executor would be refused for that reason instead.
  EXPECT_TRUE(broken([](auto& p) { p.h2->java.sizeBytes = p.executor.sizeBytes = 536'870'912; }));
  EXPECT_FALSE(broken([](auto& p) { p.h2->java.sizeBytes = p.executor.sizeBytes = 536'870'913; }));
  // The java file needs its execute permission: 0755 passes and 0644 does not.
  EXPECT_FALSE(broken([](auto& p) { p.h2->java.unixMode = 0644; }));
  // A second hard link means the database file can also be reached under another name, so the
  // count has to be one.
  EXPECT_FALSE(broken([](auto& p) { p.h2->database.unixLinkCount = 2; }));
  // 0664 lets the group write to the jar, while the accepted 0644 leaves writing to the owner.
  EXPECT_FALSE(broken([](auto& p) { p.h2->jar.unixMode = 0664; }));
  EXPECT_FALSE(broken([](auto& p) { p.h2->database.modifiedNanos = 0; }));
  EXPECT_FALSE(broken([](auto& p) { p.executor.unixDeviceID = 9; }));
  EXPECT_FALSE(broken([](auto& p) { p.h2->java.sha256 = std::string(64, 'A'); }));
  EXPECT_FALSE(broken([](auto& p) { std::swap(p.scripts[0], p.scripts[1]); }));
  EXPECT_FALSE(broken([](auto& p) { p.scripts.push_back(p.scripts.back()); }));
  EXPECT_FALSE(broken([](auto& p) { p.bundle = "mini"; }));
  EXPECT_FALSE(broken([](auto& p) { p.scripts.clear(); }));
  // The tab is a control character. The path is changed in both places, so the refusal is not
  // caused by the two being different.
  EXPECT_FALSE(broken([](auto& p) { p.h2->database.canonicalPath = p.target.database = "/db/a\tb"; }));
  EXPECT_FALSE(broken([](auto& p) { p.h2->jar.canonicalPath = "relative.jar"; }));

  EXPECT_TRUE(mssqlPlan().hasValidMSSQLV3Binding());
  const auto mssql = [&](auto edit) {
    auto p = mssqlPlan();
    edit(p);
    return p.hasValidMSSQLV3Binding();
  };
  EXPECT_FALSE(mssql([](auto& p) { p.h2 = h2Plan().h2; }));
  EXPECT_FALSE(mssql([](auto& p) { p.target.localDatabaseIdentitySHA256 = kDigest; }));
  EXPECT_FALSE(mssql([](auto& p) { p.target.tlsPolicy = "none"; }));
  // This policy goes with both identity digests, the container's and the database's. With the
  // container's alone the plan is refused, and under the verifying policy a database identity is
  // refused too.
  EXPECT_TRUE(mssql([](auto& p) {
    p.target.tlsPolicy = "encrypt_and_trust_bound_local_container_certificate";
    p.target.localContainerIdentitySHA256 = p.target.localDatabaseIdentitySHA256 = kDigest;
  }));
  EXPECT_FALSE(mssql([](auto& p) {
    p.target.tlsPolicy = "encrypt_and_trust_bound_local_container_certificate";
    p.target.localContainerIdentitySHA256 = kDigest;
  }));
}

TEST(SQLApplyStatus, RecordsAndRows) {
  const testing::JSONFields fields{
      {"project_root", R"("/p")"}, {"bundle", R"("mini")"}, {"phase", R"("cancel_requested")"},
      {"current_index", "1"},      {"total_scripts", "5"},  {"updated_at_unix_ms", "10"},
      {"cancel_requested", "true"}};
  const std::string status = testing::jsonObject(fields);
  const auto decoded = decodeDocument(status, SQLApplyJobStatus::decode);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(isActive(decoded->phase));
  // Encoding gives back the very text that was decoded. The optional fields missing from it stay
  // out and do not turn into null.
  EXPECT_EQ(decoded->encode(), status);
  EXPECT_FALSE(isActive(SQLApplyJobPhase::stale));
  EXPECT_FALSE(isActive(SQLApplyJobPhase::notFound));
  for (const std::string key : {"updated_at_unix_ms", "current_index", "total_scripts", "cancel_requested"}) {
    // An empty value in the changes removes that field from the document, so this loop shows that
    // each of the four is required.
    EXPECT_FALSE(decodeDocument(testing::jsonObject(fields, {{key, ""}}), SQLApplyJobStatus::decode)) << key;
  }
  EXPECT_TRUE(decodeDocument(testing::jsonObject(fields, {{"message", "null"}, {"process_pid", "null"}}),
                             SQLApplyJobStatus::decode));
  // 4294967296 is two to the power of 32, one more than an unsigned 32-bit number can hold.
  EXPECT_FALSE(decodeDocument(testing::jsonObject(fields, {{"process_pid", "4294967296"}}), SQLApplyJobStatus::decode));

  using Phase = SQLGenerationOperationPhase;
  // With a total of zero there is no fraction at all, which avoids a division by zero.
  EXPECT_FALSE(SQLGenerationRowState(Phase::generating, "o", 5, 0, std::nullopt, "").fractionCompleted());
  // Negative counts are raised to zero: step -3 of 4 becomes step 0 with fraction 0.0. At the
  // other end, step 6 of 4 is held at 1.0.
  const SQLGenerationRowState negative(Phase::generating, "o", -3, 4, -1, "");
  EXPECT_EQ(negative.currentStep, 0);
  EXPECT_EQ(negative.fractionCompleted(), 0.0);
  EXPECT_EQ(negative.generatedScriptCount, 0);
  EXPECT_EQ(SQLGenerationRowState(Phase::succeeded, "o", 6, 4, std::nullopt, "").fractionCompleted(), 1.0);
  EXPECT_FALSE(SQLGenerationRowState(Phase::succeeded, "o", 6, 4, std::nullopt, "").isActive());
  EXPECT_EQ(SQLBundleActionAvailability(true, false, false, false, true),
            SQLBundleActionAvailability(false, 0, 0, 0, 0));
  EXPECT_TRUE(SQLBundleActionAvailability(true, false, false, false, false).canGenerateScripts);
}

// Values are raw JSON text, so strings bring their own quotes. The changes replace fields by name,
// and an empty value drops the field.
std::string restoreReport(const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("database_restore.v1")"},
                              {"phase", R"("planned")"},
                              {"dry_run", "true"},
                              {"completed", "false"},
                              {"restored", "false"},
                              {"rolled_back", "false"},
                              {"project_root", R"("/p")"},
                              {"application_name", R"("Server")"},
                              {"environment", R"("local")"},
                              {"backend", R"("h2")"},
                              {"target_label", R"("app")"},
                              {"backup_path", R"("/b/app.zip")"},
                              {"source_size_bytes", "10"},
                              {"confirmation_token", '"' + kDigest + '"'},
                              {"warnings", "[]"}},
                             changes);
}

TEST(DatabaseRestore, RequestsReportsAndIdentity) {
  DatabaseRestoreRequest request{"P", "A", "E", "B", DatabaseRestoreRequest::DryRun{}};
  EXPECT_EQ(request.arguments(),
            (std::vector<std::string>{"restore-database", "--project-root", "P", "--application-name", "A", "--env",
                                      "E", "--backup-path", "B", "--dry-run", "--pretty"}));
  request.mode = DatabaseRestoreRequest::Execute{"T"};
  // The command and its four options with their values fill positions 0 to 8 in both modes. A dry
  // run has 11 arguments, an execution 13 with the token at position 10.
  EXPECT_EQ(request.arguments().size(), 13u);
  EXPECT_EQ(request.arguments()[10], "T");

  const auto plan = DatabaseRestoreReport::decode(restoreReport());
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->isConfirmationPlan());
  // The token is blank once trimmed, so there is nothing to confirm with. The report still
  // decodes; it just does not count as a plan.
  EXPECT_FALSE(
      DatabaseRestoreReport::decode(restoreReport({{"confirmation_token", R"(" \n")"}}))->isConfirmationPlan());
  EXPECT_EQ(
      DatabaseRestoreReport::decode(restoreReport({{"confirmation_token", R"(" t ")"}}))->executionConfirmationToken(),
      "t");
  EXPECT_FALSE(DatabaseRestoreReport::decode(restoreReport({{"rolled_back", "true"}}))->isConfirmationPlan());
  EXPECT_FALSE(DatabaseRestoreReport::decode(restoreReport({{"schema_version", R"("database_restore.v2")"}}))
                   ->isConfirmationPlan());
  // An unknown backend fails the decoding, whereas an unknown schema version decodes and is turned
  // down only by the plan check.
  EXPECT_FALSE(DatabaseRestoreReport::decode(restoreReport({{"backend", R"("oracle")"}})));
  const auto done = DatabaseRestoreReport::decode(
      restoreReport({{"phase", R"("completed")"}, {"dry_run", "false"}, {"completed", "true"}, {"restored", "true"}}));
  EXPECT_TRUE(done->isSuccessfulExecution());
  // The report says completed and restored, but dry_run is still true, so it does not count as an
  // execution.
  EXPECT_FALSE(DatabaseRestoreReport::decode(
                   restoreReport({{"phase", R"("completed")"}, {"completed", "true"}, {"restored", "true"}}))
                   ->isSuccessfulExecution());
  EXPECT_EQ(displayName(DatabaseRestoreBackend::sqlServer), "MSSQL");

  // The identity follows links and lexical forms; names and environments compare exactly.
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real/p");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  auto report = *plan;
  report.projectRoot = (dir.path() / "real/p").string();
  // The folder "missing" does not exist, so the path cannot be resolved as a whole. The existing
  // part has to be followed through the link and the rest kept as text for the two backup paths to
  // match.
  report.backupPath = (dir.path() / "real/missing/b.zip").string();
  DatabaseRestoreRequest aliased{(dir.path() / "alias/p/").string(), "Server", "local",
                                 " " + (dir.path() / "alias/missing/./b.zip").string(),
                                 DatabaseRestoreRequest::DryRun{}};
  EXPECT_TRUE(aliased.matchesSelectionIdentity(report));
  aliased.applicationName = "server";
  EXPECT_FALSE(aliased.matchesSelectionIdentity(report));

  EXPECT_EQ(DatabaseRestoreRowKey(" /p/ ").normalizedProjectRoot, "/p");
  EXPECT_TRUE((DatabaseRestoreRowState{DatabaseRestoreOperationPhase::preparing, "", {}}).isActive());
  EXPECT_FALSE(isActive(DatabaseRestoreOperationPhase::succeededWithWarnings));
}

std::string progressLine(const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("database_restore_progress.v1")"},
                              {"phase", R"("copying")"},
                              {"message", R"("Copying")"},
                              {"percent", "40"}},
                             changes) +
         "\n";
}

// The decoder keeps an unfinished line between calls and gives an event only when the newline
// arrives, so a line may be cut anywhere. One decoder is used throughout, which also shows that
// bad input does not disturb the lines after it.
TEST(DatabaseRestore, ProgressLines) {
  DatabaseRestoreProgressStreamDecoder decoder;
  const std::string line = progressLine();
  EXPECT_TRUE(decoder.consume(line.substr(0, line.size() - 1)).empty());
  EXPECT_EQ(decoder.consume("\n").size(), 1u);
  EXPECT_TRUE(decoder.consume(line.substr(0, 5)).empty());
  EXPECT_TRUE(decoder.consume(line.substr(5, 20)).empty());
  EXPECT_EQ(decoder.consume(line.substr(25)).size(), 1u);
  // Of these lines only the last gives an event: an unknown phase, another schema, blank lines and
  // plain text are skipped without an error. Its percent of 150 is held at 100.
  const auto mixed =
      decoder.consume(progressLine({{"phase", R"("unpacking")"}}) + progressLine({{"schema_version", R"("other")"}}) +
                      "\n  \nplain text\n" + progressLine({{"percent", "150"}}));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].boundedPercent(), 100);
  EXPECT_EQ(mixed[0].fractionCompleted(), 1.0);
  EXPECT_EQ(DatabaseRestoreProgressEvent::decode(progressLine({{"percent", "-7"}}))->boundedPercent(), 0);

  // Text that never ends its line is cut to its last 4,096 characters past 65,536 bytes.
  EXPECT_TRUE(decoder.consume(std::string(70'000, 'x')).empty());
  // The newline ends what was kept of the long text. It is no valid record and is dropped, and the
  // next line decodes normally.
  EXPECT_TRUE(decoder.consume("\n").empty());
  EXPECT_EQ(decoder.consume(line).size(), 1u);
}

TEST(DatabaseRestore, ReplayedExecutionStreamsProgressFromTheBytes) {
  testing::TempDir dir;
  const std::string progress =
      progressLine() + "diagnostic \xe2\x82\xac\n" + progressLine({{"phase", R"("completed")"}, {"percent", "100"}});
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", testing::recordedRun(dir.path() / "restore",
                                                                         restoreReport({{"phase", R"("completed")"},
                                                                                        {"dry_run", "false"},
                                                                                        {"completed", "true"},
                                                                                        {"restored", "true"},
                                                                                        {"confirmation_token", ""}}),
                                                                         progress, {3, 50, 51}));
  std::mutex mutex;
  DatabaseRestoreProgressStreamDecoder decoder;
  std::vector<DatabaseRestoreProgressEvent> events;
  EngineCommandRunRequest request;
  request.executableURL = testing::fakeEngine();
  request.arguments =
      DatabaseRestoreRequest{"/p", "Server", "local", "/b/app.zip", DatabaseRestoreRequest::Execute{"t"}}.arguments();
  request.stderrCaptureLimit = 262144;
  // The stream arrives as raw bytes, and a read may end inside a character such as the three-byte
  // one in the diagnostic line. The lock covers the decoder and the events together, since each
  // call changes both; the test reads the events without it only after run has returned.
  request.stderrDataStreamOutput = [&](std::string_view bytes) {
    std::lock_guard guard(mutex);
    for (auto& e : decoder.consumeBytes(bytes)) events.push_back(std::move(e));
  };
  EngineCommandRunner runner;
  const auto result = runner.run(request);
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_TRUE(DatabaseRestoreReport::decode(result->stdout)->isSuccessfulExecution());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].phase, DatabaseRestoreProgressPhase::completed);
}

std::string runtimeLine(const testing::JSONFields& fields) {
  testing::JSONFields all{{"schema_version", R"("portable_runtime_progress.v1")"},
                          {"phase", R"("downloading")"},
                          {"message", R"("Downloading")"},
                          {"runtime_name", R"("Zulu 17")"}};
  // Fields are appended here, not replaced, so callers should pass only names that are not in the
  // base record.
  all.insert(all.end(), fields.begin(), fields.end());
  return PortableRuntimeInstallProgress::streamPrefix + testing::jsonObject(all) + "\n";
}

PortableRuntimeInstallProgress runtimeRecord(const testing::JSONFields& fields) {
  PortableRuntimeInstallProgressStreamDecoder decoder;
  auto records = decoder.consume(runtimeLine(fields));
  EXPECT_EQ(records.size(), 1u);
  // An empty record is returned when nothing was decoded, so the failed expectation above is
  // reported without reading past the end of an empty vector.
  return records.empty() ? PortableRuntimeInstallProgress{} : records[0];
}

TEST(RuntimeInstallProgress, RecordsAndDisplayValues) {
  // The two values have different sources: the fraction prefers the bytes, 50 of 200 or 0.25,
  // while the displayed percent prefers the reported 90.
  const auto both = runtimeRecord({{"current_bytes", "50"}, {"total_bytes", "200"}, {"percent", "90"}});
  EXPECT_EQ(both.fractionCompleted(), 0.25);
  EXPECT_EQ(both.displayPercent(), 90);
  EXPECT_EQ(both.stageTitle(), "Downloading");
  // A total of zero counts as unknown: no fraction, no percent, and a text that gives only the
  // bytes so far.
  const auto zeroTotal = runtimeRecord({{"current_bytes", "50"}, {"total_bytes", "0"}});
  EXPECT_FALSE(zeroTotal.fractionCompleted());
  EXPECT_FALSE(zeroTotal.displayPercent());
  EXPECT_EQ(zeroTotal.byteProgressText(), "50 bytes");
  EXPECT_EQ(runtimeRecord({{"percent", "150"}}).fractionCompleted(), 1.0);
  EXPECT_EQ(runtimeRecord({{"percent", "-5"}}).displayPercent(), 0);
  // Without a reported percent it is computed from the bytes and rounded to the nearest whole
  // number: 33.3 gives 33 and 66.7 gives 67.
  EXPECT_EQ(runtimeRecord({{"current_bytes", "1"}, {"total_bytes", "3"}}).displayPercent(), 33);
  EXPECT_EQ(runtimeRecord({{"current_bytes", "2"}, {"total_bytes", "3"}}).displayPercent(), 67);
  // The units are decimal, so a megabyte is 1,000,000 bytes and 187,654,321 bytes become 187.7 MB.
  EXPECT_EQ(runtimeRecord({{"current_bytes", "1500000"}, {"total_bytes", "187654321"}}).byteProgressText(),
            "1.5 MB of 187.7 MB");
  EXPECT_EQ(fileStyleByteCount(0), "Zero KB");
  // Rounded in kilobytes this would read 1,000 KB, so it moves up to the next unit.
  EXPECT_EQ(fileStyleByteCount(999'999), "1 MB");
  EXPECT_EQ(fileStyleByteCount(1'234'567'890), "1.23 GB");

  PortableRuntimeInstallProgressStreamDecoder decoder;
  // The prefix has to start the line. Two spaces before it are enough for the line to be ignored.
  EXPECT_TRUE(decoder.consume("  " + runtimeLine({})).empty());
  EXPECT_TRUE(decoder.consume(PortableRuntimeInstallProgress::streamPrefix + "not json\n").empty());
  std::string unpacking = runtimeLine({});
  // The search is case-sensitive, so it finds the phase and not the capitalised message. The
  // result is a well-formed record with an unknown phase, which is skipped like the line with a
  // foreign prefix after it.
  unpacking.replace(unpacking.find("downloading"), 11, "unpacking");
  EXPECT_TRUE(decoder.consume(unpacking + "VELMORA_BUILD_EXECUTION_JSON:{}\n").empty());
  EXPECT_EQ(decoder.consume(runtimeLine({})).size(), 1u);
  EXPECT_TRUE(decoder.consume(std::string(70'000, 'x')).empty());
  EXPECT_TRUE(decoder.consume("\n").empty());
}

}  // namespace
}  // namespace velmora::mac
