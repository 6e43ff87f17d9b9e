// The Build Accelerator's switch and inspection commands, the judgements of their reports, the
// line decoders of the single and batch watches, and the observer pool (with a run of the test's
// own where a batch process's output is scripted, and the fake engine for the real runs).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine_client/process_scanner_client.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "workspace_client/build_accelerator_observation.hpp"
#include "workspace_client/build_accelerator_observer_pool.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using testing::JSONFields;

// A decoding failure is recorded with its JSON and a default report is returned, because a helper
// with a return value cannot use the fatal assertions.
BuildAcceleratorReport decoded(const std::string& json) {
  auto report = decodeBuildAcceleratorReport(json);
  EXPECT_TRUE(report) << json;
  return report ? *report : BuildAcceleratorReport{};
}
// The changes replace fields of the sample report by name. Their values are raw JSON, so a string
// needs its own quotes, as in R"("preloading")", while true and null are written bare.
BuildAcceleratorReport active(const JSONFields& changes = {}) {
  return decoded(testing::buildAcceleratorActiveReportJSON("/p", changes));
}
BuildAcceleratorReport released(const JSONFields& changes = {}) {
  return decoded(testing::buildAcceleratorReleasedReportJSON("/p", changes));
}
BuildAcceleratorReport idle(const JSONFields& changes = {}) {
  return decoded(testing::buildAcceleratorIdleReportJSON("/p", changes));
}

TEST(BuildAcceleratorCommands, ArgumentListsAndTheSelectionCheck) {
  // The trailing space of the Application name is trimmed, and the dry-run flag comes last, only
  // when asked for.
  EXPECT_EQ(ProcessScannerClient::setBuildAcceleratorArguments("/p", "Server ", "/idea.app", false, true),
            (Args{"set-build-accelerator", "--pretty", "--project-root", "/p", "--application-name", "Server",
                  "--ide-app-path", "/idea.app", "--enabled", "off", "--dry-run"}));
  EXPECT_EQ(ProcessScannerClient::setBuildAcceleratorArguments("/p", "Server", "/idea.app", true, false),
            (Args{"set-build-accelerator", "--pretty", "--project-root", "/p", "--application-name", "Server",
                  "--ide-app-path", "/idea.app", "--enabled", "on"}));
  // A blank project root drops the whole --project-root pair; no empty argument is passed in its
  // place.
  EXPECT_EQ(ProcessScannerClient::inspectBuildAcceleratorArguments(" ", "Server", "/idea.app"),
            (Args{"inspect-build-accelerator", "--pretty", "--application-name", "Server", "--ide-app-path",
                  "/idea.app"}));

  testing::TempDir dir;
  // The fake engine records its arguments in this file, so its absence after the two refusals
  // shows that no process was started.
  testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  // The Application is looked at before the IDE path; nothing runs.
  const auto refused = client.inspectBuildAccelerator(testing::fakeEngine(), "", "  ", "", 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()), "Build Accelerator requires a selected IntelliJ Application.");
  const auto noIDE = client.setBuildAccelerator(testing::fakeEngine(), "/p", "Server", " ", true, false, 30);
  ASSERT_FALSE(noIDE);
  EXPECT_EQ(describe(noIDE.error()), "Build Accelerator requires a selected IntelliJ IDE application.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "argv"));

  // A switch report that does not confirm the request is still returned: the caller decides.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "out:" + testing::buildAcceleratorActiveReportJSON(
                                                                 "/p", {{"requested_enabled", "false"}}));
  const auto report = client.setBuildAccelerator(testing::fakeEngine(), "/p", "Server", "/idea.app", true, false, 30);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->confirmsUpdate(true, false, "/p"));
}

TEST(BuildAcceleratorReportJudgements, UpdateConfirmation) {
  // Each row states what was asked for and whether the report proves it. Turning on accepts an
  // active broker, a recorded plan or preloading, while turning off needs the fully released
  // shape. A dry run has no effect to prove, so its phase is not held against it.
  const struct {
    BuildAcceleratorReport report;
    bool requested, dryRun, confirms;
    const char* why;
  } cases[] = {
      {active({{"requested_enabled", "true"}}), true, false, true, "active broker"},
      {active(), true, false, false, "no requested value"},
      {active({{"requested_enabled", "true"}}), false, false, false, "another requested value"},
      {active({{"requested_enabled", "true"}}), true, true, false, "another dry-run flag"},
      {released({{"requested_enabled", "true"}, {"dry_run", "true"}, {"phase", R"("preloading")"}}), true, true, true,
       "a dry run in any phase"},
      {released({{"requested_enabled", "true"}}), true, false, true, "plan recorded, broker not started"},
      {released({{"requested_enabled", "true"}, {"phase", R"("preloading")"}}), true, false, true, "preloading"},
      {released({{"requested_enabled", "true"}, {"compiler_preload_managed", "true"},
                 {"compiler_preload_disabled", "true"}}),
       true, false, false, "managed but not active"},
      {released({{"requested_enabled", "false"}}), false, false, true, "released shape"},
      {released({{"requested_enabled", "false"}, {"recovery_pending", "true"}, {"phase", R"("recovery_pending")"}}),
       false, false, false, "recovery pending"},
      {released({{"requested_enabled", "false"}, {"project_root", R"("/q")"}}), false, false, false, "another root"},
  };
  // The root is passed as "/p/" while the reports hold "/p", so the comparison must ignore a
  // trailing slash. The "/q" row shows that a different root still fails.
  for (const auto& c : cases) EXPECT_EQ(c.report.confirmsUpdate(c.requested, c.dryRun, "/p/"), c.confirms) << c.why;
}

TEST(BuildAcceleratorReportJudgements, OnDemandIdleInspectionsAndWarnings) {
  EXPECT_TRUE(idle().isExpectedOnDemandIdle());
  EXPECT_TRUE(idle().confirmsExpectedOnDemandIdleInspection("/p"));
  // Idle on demand allows no warning code besides not_started; a second one makes the report
  // something to look into.
  EXPECT_FALSE(idle({{"warning_codes", R"(["not_started","other"])"}}).isExpectedOnDemandIdle());
  // An unknown guidance state is not enough: null fails like a wrong value.
  EXPECT_FALSE(idle({{"guidance_managed", "null"}}).isExpectedOnDemandIdle());
  // An inspection must not have changed anything, so a report that says it did cannot confirm one.
  EXPECT_FALSE(idle({{"changed", "true"}}).confirmsExpectedOnDemandIdleInspection("/p"));
  // A requested value belongs to a switch command's report, so an inspection that carries one is
  // not confirmed, even with an active broker.
  EXPECT_FALSE(active({{"requested_enabled", "true"}}).confirmsInspection(true, "/p"));
  // A replacement broker that is still preloading will change state by itself, which is why
  // another look is needed. The settled active report below needs none.
  EXPECT_TRUE(active({{"phase", R"("replacement_preloading")"}, {"ready", "false"}})
                  .requiresAutomaticFollowUpInspection(true, "/p"));
  EXPECT_FALSE(active().requiresAutomaticFollowUpInspection(true, "/p"));

  // No warning for the proven states; otherwise the warning for the report.
  EXPECT_EQ(active().lifecycleWarningMessage(true), std::nullopt);
  EXPECT_EQ(idle().lifecycleWarningMessage(true), std::nullopt);
  EXPECT_EQ(released().lifecycleWarningMessage(false), std::nullopt);
  // The warning is a fixed sentence for the wanted state followed by the report's own message,
  // here "Broker ready".
  EXPECT_EQ(active({{"warning_codes", R"(["slow"])"}}).lifecycleWarningMessage(true),
            "Build Accelerator is not fully active. Broker ready");
  EXPECT_EQ(released({{"warning_codes", R"(["x"])"}}).lifecycleWarningMessage(false),
            "Build Accelerator could not fully stop the broker and restore Studio compiler preload. Broker released");
  // Without a requested value the update's warning is composed as if on was asked.
  EXPECT_EQ(released().unconfirmedUpdateMessage(),
            "Build Accelerator is enabled but its JPS/Gosu broker is stopped. Broker released");

  using BuildAcceleratorWarningPresentation::messageAfterConfirmedProfileUpdate;
  // An existing message that is not blank wins over the flags. The last flag is the wanted state
  // and picks the opening sentence; the middle one tells whether the AI-agent rule is confirmed.
  EXPECT_EQ(messageAfterConfirmedProfileUpdate("kept", false, true), "kept");
  // A blank message counts as none. With the rule confirmed, only the broker's readiness is still
  // awaited.
  EXPECT_EQ(messageAfterConfirmedProfileUpdate(" ", true, true),
            "Build Accelerator is not fully active. Waiting for the JPS/Gosu broker readiness watcher.");
  EXPECT_EQ(messageAfterConfirmedProfileUpdate(std::nullopt, false, true),
            "Build Accelerator is not fully active. The AI-agent Build Accelerator rule and broker readiness have not "
            "both been confirmed.");
  EXPECT_EQ(messageAfterConfirmedProfileUpdate(std::nullopt, false, false),
            "Build Accelerator could not fully stop the broker and restore Studio compiler preload. The AI-agent Build "
            "Accelerator rule has not been confirmed.");
  // Switching off with the rule confirmed leaves nothing to warn about.
  EXPECT_EQ(messageAfterConfirmedProfileUpdate(std::nullopt, true, false), std::nullopt);
}

// ---- The line decoders --------------------------------------------------------------------------

std::string line(const std::string& json) { return json + "\n"; }

TEST(BuildAcceleratorObservationDecoder, LinesAcrossChunksAndItsLimits) {
  // A report whose message holds a two-byte character, split inside it.
  const auto text = line(testing::buildAcceleratorActiveReportJSON("/p", {{"message", R"("Brøker")"}}));
  // The letter ø is the two bytes C3 B8 in UTF-8. Cutting one past C3 puts B8 at the start of the
  // third chunk, so the decoder must join bytes before it reads them as text.
  const auto cut = text.find("\xc3") + 1;
  BuildAcceleratorObservationDecoder decoder;
  auto first = decoder.append(text.substr(0, 10));
  auto second = decoder.append(text.substr(10, cut - 10));
  auto third = decoder.append(text.substr(cut));
  ASSERT_TRUE(first && second && third);
  // A chunk without a line feed gives an empty list, which is success and not an error.
  EXPECT_TRUE(first->empty() && second->empty());
  ASSERT_EQ(third->size(), 1u);
  EXPECT_EQ((*third)[0].message, "Brøker");

  BuildAcceleratorObservationDecoder three;
  // One chunk may complete several lines, and all of them come back from the same call.
  const auto all = three.append(text + text + text);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  // 262,144 bytes pass; one more before the line feed is refused.
  BuildAcceleratorObservationDecoder bounded;
  EXPECT_TRUE(bounded.append(std::string(kBuildAcceleratorObservationLineLimit, ' ')));
  const auto over = bounded.append("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), BuildAcceleratorWatchError(BuildAcceleratorObservationError::oversizedReport));

  // An empty line is a decoding failure, not a skipped line.
  BuildAcceleratorObservationDecoder empty;
  EXPECT_FALSE(empty.append("\n"));
}

TEST(BuildAcceleratorObservationSink, OneFailureThenNothingAndAnUnfinishedLine) {
  std::vector<std::string> seen;
  BuildAcceleratorObservationSink sink([&](const BuildAcceleratorWatchResult& result) {
    seen.push_back(result ? result->message : "failure");
  });
  const auto good = line(testing::buildAcceleratorActiveReportJSON("/p"));
  sink.append(good);
  // This is well-formed JSON that lacks the report's other fields, so it fails as a report. The
  // good line after it must go unheard, because a sink that has failed stays silent.
  sink.append("{\"schema_version\":\"build_accelerator.v1\"}\n");
  sink.append(good);
  EXPECT_EQ(seen, (std::vector<std::string>{"Broker ready", "failure"}));
  EXPECT_FALSE(sink.finish());  // the failed line stays pending

  BuildAcceleratorObservationSink brace([](const BuildAcceleratorWatchResult&) {});
  // With no line feed the append has nothing to judge. Only finish can tell that the remaining
  // brace is a cut-off report.
  brace.append("{");
  const auto finished = brace.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), BuildAcceleratorWatchError(BuildAcceleratorObservationError::incompleteReport));
}

TEST(BuildAcceleratorBatchDecoder, EnvelopeRules) {
  // An envelope may only name a target from this list, and its report must carry that target's
  // root.
  const std::vector<BuildAcceleratorObservationTarget> targets{{"t1", "/p", "Server", "/idea.app"}};
  const auto report = testing::buildAcceleratorActiveReportJSON("/p");
  // Adds the schema version and the line feed, so that a row shows only the fields it is about.
  const auto envelope = [](const std::string& fields) {
    return "{\"schema_version\":\"build_accelerator_observation.v1\"," + fields + "}\n";
  };
  const BuildAcceleratorWatchError invalid = BuildAcceleratorPoolError{BuildAcceleratorPoolError::Kind::invalidEnvelope, {}};
  // Exactly one of report and error must be present, and null counts as absent: a null report
  // beside an error passes, two nulls do not. An error text holds 1 to 2,048 bytes. The root is
  // compared as exact text, so "/p/" is refused for "/p" here, unlike in confirmsUpdate.
  const struct {
    std::string line;
    bool accepted;
    bool invalidEnvelope;
    const char* why;
  } cases[] = {
      {envelope("\"target_id\":\"t1\",\"report\":" + report), true, false, "a report"},
      {envelope("\"target_id\":\"t1\",\"report\":null,\"error\":\"gone\""), true, false, "an error"},
      {envelope("\"target_id\":\"t1\",\"error\":\"" + std::string(2048, 'e') + "\""), true, false, "2,048 bytes"},
      {envelope("\"target_id\":\"t1\",\"error\":\"" + std::string(2049, 'e') + "\""), false, true, "2,049 bytes"},
      {envelope("\"target_id\":\"t1\",\"error\":\"\""), false, true, "empty error"},
      {envelope("\"target_id\":\"t1\",\"report\":" + report + ",\"error\":\"x\""), false, true, "both"},
      {envelope("\"target_id\":\"t1\",\"report\":null,\"error\":null"), false, true, "neither"},
      {envelope("\"target_id\":\"t1\",\"report\":" + report + ",\"extra\":1"), false, true, "another key"},
      {envelope("\"target_id\":\"t2\",\"error\":\"x\""), false, true, "an unknown target"},
      {envelope("\"target_id\":\"t1\",\"report\":" + testing::buildAcceleratorActiveReportJSON("/p/")), false, true,
       "another root text"},
      {"{\"schema_version\":\"other.v1\",\"target_id\":\"t1\",\"error\":\"x\"}\n", false, true, "another schema"},
      {"[]\n", false, true, "an array"},
      {"not json\n", false, false, "not JSON: the parser's error"},
  };
  for (const auto& c : cases) {
    // A new decoder for each row keeps the pending bytes of a failed line out of the next one.
    BuildAcceleratorBatchDecoder decoder(targets);
    const auto decoded = decoder.append(c.line);
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.why;
    if (!decoded) {
      // Malformed JSON is also refused, but with a different error, so the kind is checked apart
      // from the refusal.
      EXPECT_EQ(decoded.error() == invalid, c.invalidEnvelope) << c.why;
      if (!c.invalidEnvelope) {
        EXPECT_TRUE(decoder.hasPending()) << c.why;  // a line read in place stays pending
      }
    }
  }

  // The sink reports its first failure once and keeps it for its end.
  int failures = 0;
  std::vector<std::string> seen;
  BuildAcceleratorBatchSink sink(
      targets, [&](const BuildAcceleratorBatchObservation& o) { seen.push_back(o.targetID); },
      [&](const BuildAcceleratorWatchError&) { ++failures; });
  // One chunk holds three lines, and the middle one is an array. Observations are handed over only
  // once the whole chunk has decoded, so not even the first target is heard.
  sink.append(envelope("\"target_id\":\"t1\",\"error\":\"x\"") + "[]\n" + envelope("\"target_id\":\"t1\",\"error\":\"y\""));
  // Input after the failure is ignored: the count stays at 1, and finish returns the first error,
  // not one about this unfinished brace.
  sink.append("{");
  EXPECT_EQ(seen, (std::vector<std::string>{}));  // the failing chunk drops what it completed before
  EXPECT_EQ(failures, 1);
  const auto finished = sink.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), invalid);
}

// ---- The observer pool ----------------------------------------------------------------------------

// A pool whose batch processes are the test's: each run records its targets and, while it runs,
// answers every target with `script` (report or error) once.
struct ScriptedPool {
  // Guards the runs, which the pool's callback appends to while the test thread counts them.
  std::mutex mutex;
  // Holds one entry for each batch process started, in order of starting, retries included.
  std::vector<std::vector<BuildAcceleratorObservationTarget>> runs;
  // Set this before the first watch, because the callback reads it without the lock. Its return
  // stands for the end of the process.
  std::function<std::expected<void, BuildAcceleratorWatchError>(
      const std::vector<BuildAcceleratorObservationTarget>&, const BuildAcceleratorObserverPool::ObservationHandler&,
      std::stop_token)>
      script;
  // Declared last so that it is destroyed first, while the mutex, the runs and the script that its
  // callback uses still exist.
  BuildAcceleratorObserverPool pool;

  // The default pause of 30 s is longer than the 5 s that one call of eventually waits, so a retry
  // does not slip into the run counts of tests that are not about retrying.
  explicit ScriptedPool(std::chrono::nanoseconds retry = 30s)
      : pool(retry, [this](const std::string&, const std::vector<BuildAcceleratorObservationTarget>& targets,
                           std::int32_t, const BuildAcceleratorObserverPool::ObservationHandler& handler,
                           std::stop_token stop) -> std::expected<void, BuildAcceleratorWatchError> {
          {
            // The lock covers only the append. Held across the script, which may block until it is
            // stopped, it would hang runCount.
            std::lock_guard lock(mutex);
            runs.push_back(targets);
          }
          if (script) return script(targets, handler, stop);
          std::mutex m;
          // The wait that takes a stop token exists only on condition_variable_any. Its predicate
          // is always false, so nothing but a stop request ends the wait.
          std::condition_variable_any cv;
          std::unique_lock l(m);
          cv.wait(l, stop, [] { return false; });
          // A stopped run ends with a cancellation; returning success would look like a process
          // that exited by itself.
          return std::unexpected(EngineCallError(CancellationError{}));
        }) {}
  std::size_t runCount() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

// One watch on a thread of its own, ended by its stop source.
struct Watch {
  std::stop_source stop;
  std::mutex mutex;
  std::vector<std::string> seen;
  // Written as the last act of the watch's thread. Read it after end(), which has joined that
  // thread.
  std::optional<BuildAcceleratorWatchError> ended;
  std::atomic<bool> done{false};
  // Assigned in the constructor's body, when the other members already exist, since the new thread
  // uses them at once.
  std::thread thread;
  // The defaults give watches the same engine and parent process, which a pool requires of watches
  // that run together. Most tests vary only the root.
  Watch(BuildAcceleratorObserverPool& pool, const std::string& root, std::string executable = "/engine",
        std::int32_t parent = 42, std::string application = "Server", std::string ide = "/idea.app") {
    // The arguments are captured by copy because the thread outlives the constructor call. Only
    // the pool is held by reference, so it must outlive the watch.
    thread = std::thread([=, this, &pool] {
      // This call blocks for the whole life of the watch and returns the reason it ended, which is
      // why each watch needs a thread.
      auto error = pool.watch(executable, root, application, ide, parent,
                              [this](const BuildAcceleratorWatchResult& r) {
                                std::lock_guard lock(mutex);
                                // Reports are kept as their root and failures as their
                                // description, so one list shows both what arrived and for whom.
                                seen.push_back(r ? r->projectRoot : describe(r.error()));
                              },
                              stop.get_token());
      std::lock_guard lock(mutex);
      ended = std::move(error);
      done = true;
    });
  }
  // Destroying a thread that is still joinable would terminate the program, so the destructor
  // stops and joins it first.
  ~Watch() { end(); }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // May be called twice: a test can end a watch early and the destructor then finds nothing left
  // to join.
  void end() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

// Polls every 5 ms and gives up with false after the limit, so a condition that never comes true
// fails the test without hanging it. The condition is tried at least once, whatever the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(BuildAcceleratorObserverPool, GroupsByCountAndByTheSizeOfTheirList) {
  std::vector<BuildAcceleratorObservationTarget> small;
  // With at most 32 targets to a group, 33 of them give groups of 32 and 1.
  for (int i = 0; i < 33; ++i) small.push_back({"id" + std::to_string(i), "/p" + std::to_string(i), "S", "/i"});
  auto grouped = BuildAcceleratorObserverPool::groups(small);
  ASSERT_TRUE(grouped);
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ((*grouped)[0].size(), 32u);
  EXPECT_EQ((*grouped)[1].size(), 1u);

  // Three targets of ~30,000 bytes each: two groups although fewer than 32.
  std::vector<BuildAcceleratorObservationTarget> large;
  // Two such targets encode to about 60,000 bytes and fit within 65,536; a third would bring the
  // list to about 90,000 and so opens a new group.
  for (int i = 0; i < 3; ++i) large.push_back({"id", "/" + std::string(30000, 'a' + i), "S", "/i"});
  grouped = BuildAcceleratorObserverPool::groups(large);
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->size(), 2u);

  // A target whose one-element list encodes to exactly 65,536 bytes is admitted; one more is not.
  BuildAcceleratorObservationTarget exact{"id", "/", "S", "/i"};
  // The filler is the limit minus the size of the list with the root "/". Each added letter
  // encodes to one byte, so the list comes to exactly 65,536, which the next line confirms.
  exact.projectRoot += std::string(65536 - encodeBuildAcceleratorObservationTargets({exact}).size(), 'r');
  EXPECT_EQ(encodeBuildAcceleratorObservationTargets({exact}).size(), 65536u);
  EXPECT_TRUE(BuildAcceleratorObserverPool::groups({exact}));
  exact.projectRoot += "r";
  // A target too large for a group of its own fails the whole grouping; it is not left out
  // silently.
  EXPECT_FALSE(BuildAcceleratorObserverPool::groups({exact}));
}

TEST(BuildAcceleratorObserverPool, RefusalsLeaveNothingSubscribed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  ScriptedPool scripted;
  const auto invalid = BuildAcceleratorWatchError(BuildAcceleratorPoolError{BuildAcceleratorPoolError::Kind::invalidSelection, {}});
  // Tells whether the watch ended as an invalid selection. The call runs on the test's own thread
  // with an empty stop token that can never be triggered, so it relies on the refusal returning at
  // once: an admitted watch would block here.
  const auto refused = [&](const std::string& root, std::int32_t parent, const std::string& application,
                           const std::string& ide, const std::string& executable = "/engine") {
    return scripted.pool.watch(executable, root, application, ide, parent, [](const BuildAcceleratorWatchResult&) {},
                               {}) == invalid;
  };
  // Each of these five breaks one rule: a parent of zero, a relative root, a relative IDE path, a
  // blank Application and a control character in the root.
  EXPECT_TRUE(refused("/p", 0, "Server", "/idea.app"));
  EXPECT_TRUE(refused("p", 42, "Server", "/idea.app"));
  EXPECT_TRUE(refused("/p", 42, "Server", "idea.app"));
  EXPECT_TRUE(refused("/p", 42, "   ", "/idea.app"));
  EXPECT_TRUE(refused("/p\t", 42, "Server", "/idea.app"));

  Watch first(scripted.pool, (dir.path() / "real").string());
  // The watch must be subscribed before the next refusals are tried, because they depend on its
  // root, engine and parent.
  ASSERT_TRUE(eventually([&] { return scripted.runCount() == 1; }));
  // The same directory through a link, whatever the Application; another engine or parent.
  EXPECT_TRUE(refused((dir.path() / "link").string(), 42, "Other", "/idea.app"));
  // The root "/q" is not being watched, so here the parent alone causes the refusal, and in the
  // next line the engine alone.
  EXPECT_TRUE(refused("/q", 43, "Server", "/idea.app"));
  EXPECT_TRUE(refused("/q", 42, "Server", "/idea.app", "/other-engine"));
  // Ending joins the thread, so the result can be read without the lock, and the pool has let go
  // of the engine and parent by then.
  first.end();
  ASSERT_TRUE(first.ended && isCancellation(*first.ended));
  // Once the others have ended, another engine is admitted.
  Watch second(scripted.pool, "/q", "/other-engine");
  // The count runs from the start of the test: one run for the first watch and one for this, so
  // the refusals in between started no process.
  ASSERT_TRUE(eventually([&] { return scripted.runCount() == 2; }));
  EXPECT_EQ(scripted.runs.back().front().projectRoot, "/q");
}

TEST(BuildAcceleratorObserverPool, ABurstOfJoinsRestartsOnceAndEveryWatcherHearsItsOwn) {
  ScriptedPool scripted;
  scripted.script = [](const std::vector<BuildAcceleratorObservationTarget>& targets,
                       const BuildAcceleratorObserverPool::ObservationHandler& handler, std::stop_token stop)
      -> std::expected<void, BuildAcceleratorWatchError> {
    for (const auto& target : targets) {
      BuildAcceleratorBatchObservation observation{std::string(BuildAcceleratorBatchObservation::currentSchemaVersion),
                                                   target.targetID, std::nullopt, std::nullopt};
      // One target answers with an error so that both kinds of answer are seen to reach the right
      // watcher.
      if (target.projectRoot == "/b")
        observation.error = "Project is gone";
      else
        observation.report = decodeBuildAcceleratorReport(testing::buildAcceleratorActiveReportJSON(target.projectRoot)).value();
      handler(observation);
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // Staying until stopped matters: a script that returned would count as an ended process and be
    // reported to its watchers.
    cv.wait(l, stop, [] { return false; });
    return std::unexpected(EngineCallError(CancellationError{}));
  };
  {
    Watch a(scripted.pool, "/a");
    Watch b(scripted.pool, "/b");
    // Joined within the settling pause, they share one process (a generation that was still
    // settling when the second joined started none).
    ASSERT_TRUE(eventually([&] { return !b.heard().empty() && scripted.runCount() > 0 && scripted.runs.back().size() == 2; }));
    const auto before = scripted.runCount();
    EXPECT_LE(before, 2u);
    EXPECT_EQ(a.heard().back(), "/a");
    // An error for one target reaches its watcher as targetUnavailable with the engine's text,
    // while the other target's report is unaffected.
    EXPECT_EQ(b.heard().back(), "targetUnavailable(\"Project is gone\")");

    // A third stops the process and starts one over all three.
    Watch c(scripted.pool, "/c");
    ASSERT_TRUE(eventually([&] { return !c.heard().empty(); }));
    // Exactly one more run, over all three targets: the pool replaces its process and does not
    // start a second beside it.
    EXPECT_EQ(scripted.runCount(), before + 1);
    EXPECT_EQ(scripted.runs.back().size(), 3u);
    EXPECT_EQ(scripted.runs.back()[0].projectRoot, "/a");  // sorted by root
    c.end();
    // The removed watcher's call ends only after its generation did: it hears nothing later.
    const auto heard = c.heard().size();
    ASSERT_TRUE(eventually([&] { return scripted.runCount() == before + 2 && scripted.runs.back().size() == 2; }));
    // Waiting until a has heard more gives a late delivery to c time to show before the counts are
    // compared.
    ASSERT_TRUE(eventually([&] { return a.heard().size() >= before + 2; }));
    EXPECT_EQ(c.heard().size(), heard);
  }
}

TEST(BuildAcceleratorObserverPool, AnEndedProcessIsToldToEachWatcherOnceAndRetried) {
  // A pause of 200 ms lets the retry happen well within the 5 s that eventually waits.
  ScriptedPool scripted(200ms);
  // Returns success at once, as a process does that exits without being asked to.
  scripted.script = [](const std::vector<BuildAcceleratorObservationTarget>&,
                       const BuildAcceleratorObserverPool::ObservationHandler&,
                       std::stop_token) -> std::expected<void, BuildAcceleratorWatchError> { return {}; };
  Watch a(scripted.pool, "/a");
  Watch b(scripted.pool, "/b");
  ASSERT_TRUE(eventually([&] { return a.heard().size() == 1 && b.heard().size() == 1; }));
  // A success that nobody asked for is told as unexpectedExit, once for each process that ended.
  EXPECT_EQ(a.heard(), (std::vector<std::string>{"unexpectedExit"}));
  const auto runs = scripted.runCount();
  // Runs count processes and generations count changes of the set of watchers. The retry must
  // raise the first number and leave the second alone.
  const auto generations = scripted.pool.generationCount();
  ASSERT_TRUE(eventually([&] { return scripted.runCount() > runs; }));
  ASSERT_TRUE(eventually([&] { return a.heard().size() == 2 && b.heard().size() == 2; }));
  EXPECT_EQ(scripted.pool.generationCount(), generations);  // retries stay in their generation
}

TEST(BuildAcceleratorObserverPool, TheBatchProcessOfTheEngineAndALineThatStopsIt) {
  // The fake engine answers each target of its list, then stays until it is stopped.
  const auto report = testing::buildAcceleratorActiveReportJSON("@PROJECT_ROOT@");
  // The fake engine fills in the two placeholders for each target. The escaped \n becomes the line
  // feed that completes an envelope, while the real newline separates one action from the next.
  testing::ScopedEnv actions(
      "FAKE_ENGINE_ACTIONS",
      "out-each-target:{\"schema_version\":\"build_accelerator_observation.v1\",\"target_id\":\"@TARGET_ID@\","
      "\"report\":" + report + "}\\n\nsleep:60000");
  BuildAcceleratorObserverPool pool;
  {
    Watch a(pool, "/w/a", testing::fakeEngine());
    Watch b(pool, "/w/b", testing::fakeEngine());
    ASSERT_TRUE(eventually([&] { return a.heard().size() == 1 && b.heard().size() == 1; }));
    // Each watcher hears only its own root although one list held both targets, so answers are
    // routed by target ID.
    EXPECT_EQ(a.heard(), (std::vector<std::string>{"/w/a"}));
    EXPECT_EQ(b.heard(), (std::vector<std::string>{"/w/b"}));
  }
  // A line that does not decode stops the process; its watcher hears that failure.
  testing::ScopedEnv broken("FAKE_ENGINE_ACTIONS", "out:[]\\n\nsleep:60000");
  // The pool is reused after both watches have ended. The new process reads the replaced actions,
  // and its long sleep shows that the bad line, not an exit, ends the run.
  Watch c(pool, "/w/c", testing::fakeEngine());
  ASSERT_TRUE(eventually([&] { return c.heard().size() == 1; }));
  EXPECT_EQ(c.heard(), (std::vector<std::string>{"invalidEnvelope"}));
}

}  // namespace
}  // namespace velmora::mac
