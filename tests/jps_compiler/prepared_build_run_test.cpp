// One request run on a compiler prepared as the broker prepares it (the real controller compile,
// then a scripted controller and a BuildMain that speaks the attestation channel), over a real
// source snapshot's delivery guard and the real fence file. Only the process scanner's answers
// are the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "jps_compiler/prepared_build_supervision.hpp"
#include "jps_ownership/request_run_services.hpp"
#include "jps_watch/source_journal.hpp"
#include "support/attested_builder.hpp"
#include "support/owned_children.hpp"
#include "support/preparation_project.hpp"
#include "support/prepared_pair_fence.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace build_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HeadlessJpsBuildOutcome::Kind;

constexpr std::uint64_t kBound = 41;

// Polls up to 3000 times 5 ms, about 15 s, and then returns without a word. A helper thread whose
// file does not come thus ends by itself, and the test fails at its own checks instead of hanging
// at the join.
void await_file(const fs::path& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
}

// The broker's samples, each the same: a request peak of 4 MiB.
class SteadySampler final : public RequestPeakSampler {
 public:
  std::optional<ProcessPeakSample> exact_process(const DurableProcessIdentity&) override { return sample(); }
  std::optional<ProcessPeakSample> process_group(const DurableProcessIdentity&) override { return sample(); }

 private:
  // `4U << 20` is 4,194,304 bytes, or 4 MiB, which the peak slot is expected to report as 4. The
  // samples are all equal, so the figure cannot come from a difference between two of them.
  static ProcessPeakSample sample() { return {4U << 20, 1U << 20, true}; }
};

// Holds the scripts of both children, the services of a run and the source batch, so a test states
// just what differs. Files under `files_` are the signals between the parties: `go_` releases the
// builder, `done_` tells that its rendezvous is over, and `ended_` marks the controller's end and
// lets the builder exit.
class HeadlessJpsBuildRun : public ::testing::Test, protected preparation_fixture::PreparationProject {
 protected:
  HeadlessJpsBuildRun() {
    // The helpers create their signal files here, so the directory has to exist before a child
    // starts. The builder script set next is a default that a test may replace before `prepare`
    // runs.
    fs::create_directories(files_);
    attested_builder();
  }

  // BuildMain announces its bound once the controller let it go (and `extra` says), publishes FINAL
  // once acknowledged and ends with the controller.
  void attested_builder(const std::string& extra = "") {
    // `exec` keeps the launched pid, so the identity recorded for BuildMain is that of the helper
    // itself, and `"$@"` hands on the launch arguments unchanged. `extra` is appended outside the
    // quotes, so a caller must quote its own paths.
    builder("exec '" + testing::helper_path("fake_attested_builder").string() +
            "' \"$@\" --velmora-test-bound=" + std::to_string(kBound) + " '--velmora-test-go=" + go_.string() +
            "' '--velmora-test-done=" + done_.string() + "' '--velmora-test-exit-when=" + ended_.string() + "' " +
            extra);
  }

  // The controller publishes its port and READY, then runs `steps` (tests/helpers/fake_controller);
  // it logs what it reads and, when it ends, lets BuildMain end.
  void controller_steps(const std::vector<std::string>& steps) {
    // The C++ literal leaves a backslash and a t, and the shell's single quotes keep them, so the
    // helper receives two characters and has to write the tab itself. A step must therefore not
    // contain a single quote.
    std::string script = "exec '" + testing::helper_path("fake_controller").string() +
                         "' 'VLJPS\\tPORT\\t4711' 'VLJPS\\tREADY' 'log=" + input_log_.string() +
                         "' 'atexit=" + ended_.string() + "'";
    for (const std::string& step : steps) script += " '" + step + "'";
    controller(script);
  }
  // STAGED, DELIVERED, the builder's rendezvous, then RESULT with `completion`.
  std::vector<std::string> delivered_steps(const std::string& completion,
                                           const std::vector<std::string>& before_result = {}) const {
    // The order matters. `go_` is touched after DELIVERED, which lets the builder announce its
    // bound, and the wait for `done_` holds RESULT back until that bound was acknowledged. A
    // RESULT sent earlier is a failure, as the case `result before the bound` shows.
    std::vector<std::string> steps = {"await=STAGE",       "VLJPS\\tSTAGED",        "await=COMMIT",
                                      "VLJPS\\tDELIVERED", "touch=" + go_.string(), "waitfile=" + done_.string()};
    steps.insert(steps.end(), before_result.begin(), before_result.end());
    steps.push_back("VLJPS\\tRESULT\\t" + completion);
    return steps;
  }

  PreparedJpsBuild prepared() {
    auto build = prepare();
    if (!build) throw std::runtime_error(build.error());
    return std::move(*build);
  }

  // The answers are favourable unless a test changes `scan_`. The lambdas capture `this` and read
  // the members when they are called, so a change made before the run counts.
  PreparedJpsBuild::RunServices services() {
    PreparedJpsBuild::RunServices s;
    s.probes.rediscover_generation = [](const ValidatedBuildMainLaunch&, const std::string&) { return ok(); };
    s.probes.live_server_activity = [](const fs::path&) -> Result<bool> { return false; };
    s.probes.ensure_ownership = [](const fs::path&, std::uint32_t) { return ok(); };
    // Each call is logged with the pid allowed to own the project, an empty value meaning nobody,
    // so a test can check the sequence of proofs afterwards.
    s.prove_ownership = [this](const fs::path&, std::optional<std::uint32_t> own) -> Status {
      proofs_.push_back(own);
      return ok();
    };
    s.scan_ownership = [this](const fs::path&,
                              const DurableProcessIdentity& expected) -> Result<PreparedJpsBuild::OwnershipScan> {
      scanned_for_ = expected;
      return scan_;
    };
    s.sampler = std::make_shared<SteadySampler>();
    return s;
  }

  // The batch a frozen source snapshot hands over (every batch is a rescan here), or an
  // incremental one of `changed` paths.
  FsDelta rescan_batch() {
    // A batch the previous round left frozen goes back first, as the broker restores it.
    if (Status restored = snapshot_.discard_build_batch(); !restored) throw std::runtime_error(restored.error().text());
    auto delta = snapshot_.delta_before_build();
    if (!delta) throw std::runtime_error(delta.error().text());
    return std::move(*delta);
  }
  FsDelta incremental_batch(std::vector<fs::path> changed) {
    // Starts from a batch the snapshot really froze, so the delivery guard still belongs to it,
    // then overwrites the fields that make it a rescan. The diagnostic goes too, because it would
    // explain a rescan that no longer happens.
    FsDelta delta = rescan_batch();
    delta.rescan = false;
    delta.rescan_diagnostic.reset();
    delta.changed = std::move(changed);
    return delta;
  }

  // The build is taken by value and consumed, so a test must read its identity or descriptor
  // beforehand. The batch is an argument too and thus frozen before the body asks the same
  // snapshot for its delivery guard.
  HeadlessJpsBuildOutcome run(PreparedJpsBuild build, FsDelta delta, bool rescan) {
    return PreparedJpsBuild::run(std::move(build), std::move(delta), rescan, cancel_marker_, cancel_,
                                 snapshot_.generation_delivery_guard(), slots_, services());
  }

  // A fresh round on the same project: the preloading fence, no files of the last round.
  void next_round() {
    // A `go` or `done` left from the last round would satisfy a wait at once and break the order
    // the scripts depend on.
    for (const fs::path& file : fs::directory_iterator(files_)) fs::remove(file);
    cancel_->store(false);
    // The last round may have left the record at a confirmed or uncertain request. Phase and write
    // state go back to the start together, so the next `prepare` finds a fence with no attempted
    // request.
    const Status reset = fence_->update([](DurableBrokerFence& copy) -> Status {
      copy.phase = DurableBrokerPhase::Preloading;
      copy.request_write_state = JpsRequestWriteState::NotAttempted;
      return ok();
    });
    ASSERT_TRUE(reset) << reset.error().text();
  }
  // Another request frozen in the record and the fence: a full rebuild, or the Application's
  // Make under the no-error-check policy.
  void bind_scope(PreparedJpsBuild& build, bool rebuild, bool no_error_check) {
    // Rebuild takes precedence if both flags are set, and with neither the request frozen by the
    // preparation stays.
    if (rebuild) {
      build.scope() = resolve_project_build_scope_with_rebuild(false, true);
    } else if (no_error_check) {
      BuildScopeSelection selection;
      selection.application_module = "configuration";
      selection.project_root = launch_.project_root;
      selection.include_tests = false;
      auto scope =
          resolve_build_scope_for_selection(selection, "Server", HeadlessJpsBuildScope::ApplicationIncludingOsgi, true);
      ASSERT_TRUE(scope) << scope.error().text();
      build.scope() = std::move(*scope);
    } else {
      return;
    }
    // The fence holds a copy of the request's kind and fingerprints. All three are rewritten from
    // the new scope in one update, so that handle and file go on naming the same request.
    ASSERT_TRUE(build.fence()->update([&](DurableBrokerFence& copy) -> Status {
      copy.request_kind = build.scope().request_kind;
      copy.scope_parameter_fingerprint = build.scope().scope_parameter_fingerprint;
      copy.request_fingerprint = build.scope().request_fingerprint;
      return ok();
    }));
  }

  std::string controller_input() const {
    // A log that was not created reads as an empty string, which would also satisfy a check that
    // some text is absent; the outcome has to be checked beside it.
    std::ifstream in(input_log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Both children are gone and the fence no longer names them.
  void expect_children_settled(const DurableBrokerFence& fence) const {
    EXPECT_FALSE(fence.controller || fence.builder || fence.session_id);
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended
    // unreaped. A result of -1 means that this process has no child at all, so both a live and a
    // zombie leftover are caught.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
  }

  // Members are initialised in the order declared: the paths below are built from `files_`, and
  // `cancel_marker_` copies `marker_`, so neither may move above its source.
  fs::path files_ = project_.root / "run-files";
  fs::path input_log_ = files_ / "controller-input";
  fs::path go_ = files_ / "go";
  fs::path done_ = files_ / "done";
  fs::path ended_ = files_ / "ended";
  fs::path marker_ = files_ / "cancel";
  std::optional<fs::path> cancel_marker_ = marker_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  PreparedJpsBuild::RunSlots slots_;
  SourceSnapshot snapshot_;
  std::vector<std::optional<std::uint32_t>> proofs_;
  // No owners found, and the scan complete. The true matters, since an incomplete scan is refused
  // even when it found no foreign owner.
  PreparedJpsBuild::OwnershipScan scan_{{}, true};
  std::optional<DurableProcessIdentity> scanned_for_;
};

TEST_F(HeadlessJpsBuildRun, ACompletedRequestPersistsItsOrdinalAndFillsTheSlots) {
  controller_steps(delivered_steps("SUCCESS"));
  PreparedJpsBuild build = prepared();
  const DurableProcessIdentity builder_identity = build.builder_identity();
  const fs::path source = launch_.project_root / "modules/configuration/src/A.gs";
  // BuildMain writes the next ordinal while it compiles.
  std::jthread writer([&] {
    await_file(go_);
    // The request asked for ordinal 1, and finding 1 in the file afterwards ties the completed
    // build to it. `go_` appears after DELIVERED, so the write cannot be taken for a change
    // between preload and commit.
    testing::write_fs_state_ordinal(launch_.fs_state_path, 1);
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), incremental_batch({source}), false);
  EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
  EXPECT_TRUE(outcome.request_delivered);
  EXPECT_TRUE(outcome.clean_success);
  EXPECT_EQ(outcome.fs_event_ordinal, 1U);
  EXPECT_TRUE(outcome.stdout_text.starts_with(
      "Velmora JPS delta: rescan=false, changed=1, deleted=0, suppressed_mirrored_writebacks=0.\n"))
      << outcome.stdout_text;
  EXPECT_EQ(outcome.stdout_text.find("rescan diagnostic"), std::string::npos);

  // The controller was given STAGE with the next ordinal, then COMMIT, and nothing more.
  const std::string input = controller_input();
  // The first 1 is the ordinal after the preloaded 0, the second counts the single changed path,
  // and the 0 the deleted ones.
  EXPECT_TRUE(input.starts_with("STAGE\t1\t1\t0\t")) << input;
  EXPECT_TRUE(input.ends_with("\nCOMMIT\n")) << input;
  const DurableBrokerFence fence = on_disk();
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
  EXPECT_EQ(fence.fs_event_ordinal, 1U);
  EXPECT_FALSE(fence.fs_needs_rescan);
  expect_children_settled(fence);

  std::optional<std::chrono::system_clock::time_point> delivered;
  (void)slots_.delivery_time->with([&](auto& slot) { delivered = slot; });
  std::optional<WallInstant> settled;
  (void)slots_.settlement_time->with([&](auto& slot) { settled = slot; });
  std::optional<std::uint64_t> peak;
  (void)slots_.request_peak_mebibytes->with([&](auto& slot) { peak = slot; });
  ASSERT_TRUE(delivered && settled);
  EXPECT_LE(*delivered, *settled);
  EXPECT_EQ(peak, 4U);
  // While it compiled the builder was the one owner allowed; after settlement nobody.
  ASSERT_FALSE(proofs_.empty());
  EXPECT_EQ(proofs_.back(), std::nullopt);
  // The list is known not to be empty here, and the bound leaves the last proof out: with three
  // proofs, indexes 0 and 1 must name the builder, and index 2, checked above, nobody.
  for (std::size_t i = 0; i + 1 < proofs_.size(); ++i) EXPECT_EQ(proofs_[i], builder_identity.pid);
}

TEST_F(HeadlessJpsBuildRun, ACancelAtTheStartOrBetweenStagedAndCommitNeverWritesCommit) {
  {
    // Already set when the run starts: no request byte at all, only the settlement's CANCEL.
    controller_steps({"await=STAGE"});
    PreparedJpsBuild build = prepared();
    // Set after the preparation and before the run, so both children exist and have to be settled
    // although no request is sent.
    cancel_->store(true);
    const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
    EXPECT_EQ(outcome.kind, Kind::Cancelled);
    EXPECT_FALSE(outcome.request_delivered);
    EXPECT_EQ(outcome.stdout_text, "");
    EXPECT_EQ(controller_input(), "CANCEL\n");
    const DurableBrokerFence fence = on_disk();
    EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
    expect_children_settled(fence);
  }
  // The client's marker appears once the controller has the STAGE.
  next_round();
  // The marker is touched before STAGED is sent, so it surely exists when the run reads the
  // acknowledgement and reaches the commit boundary; the other order would leave the result to
  // timing.
  controller_steps({"await=STAGE", "touch=" + marker_.string(), "VLJPS\\tSTAGED", "await=COMMIT"});
  const HeadlessJpsBuildOutcome outcome = run(prepared(), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_FALSE(outcome.request_delivered);
  EXPECT_TRUE(outcome.stdout_text.starts_with("standalone JPS build was cancelled after staging and before commit\n"))
      << outcome.stdout_text;
  const std::string input = controller_input();
  EXPECT_TRUE(input.starts_with("STAGE\tRESCAN\t")) << input;
  EXPECT_TRUE(input.ends_with("\nCANCEL\n")) << input;
  EXPECT_EQ(input.find("COMMIT"), std::string::npos);
  // Given back as never executed: the pair removed, the request reset.
  const DurableBrokerFence fence = on_disk();
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
  expect_children_settled(fence);
}

TEST_F(HeadlessJpsBuildRun, TheStageCarriesTheNextOrdinalOrRescanAndOnlyStagedAcknowledgesIt) {
  constexpr std::uint64_t kJavaLong = 9'223'372'036'854'775'807ULL;
  const std::string not_staged =
      "non-executable JPS request stage was not acknowledged: unexpected JPS controller line before stage "
      "acknowledgement `VLJPS\tREADY`";
  // Each row has a file value for READY and one for the run. After kJavaLong - 1 the next ordinal
  // is kJavaLong, the largest a Java long can hold. In the RESCAN header the count is 0 although
  // the batch still lists one path, since a rescan is staged without its paths.
  const struct {
    std::uint64_t preload;  // read at READY
    std::uint64_t now;      // in the file when the request runs
    bool rescan;
    std::string stage_header;  // empty: refused before any write, with `reason`
    std::string reason;
  } cases[] = {
      {kJavaLong - 1, kJavaLong - 1, false, "STAGE\t" + std::to_string(kJavaLong) + "\t1\t0\t", not_staged},
      {kJavaLong - 1, kJavaLong - 1, true, "STAGE\tRESCAN\t0\t0\t", not_staged},
      // The fs_state reader refuses the largest Java long itself, rescan or not.
      {1, kJavaLong, false, "", "JPS fs_state ordinal is outside the supported range"},
      {1, kJavaLong, true, "", "JPS fs_state ordinal is outside the supported range"},
      {5, 6, true, "", "JPS fs_state changed after preload; ownership was lost before request delivery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage_header + c.reason);
    next_round();
    // A READY where STAGED belongs.
    controller_steps({"await=STAGE", "VLJPS\\tREADY", "await=COMMIT"});
    // The first write is what the preparation preloads, the second what the run finds. Only the
    // preparation lies between them, so 5 followed by 6 looks like another process changing the
    // file after preload.
    testing::write_fs_state_ordinal(launch_.fs_state_path, c.preload);
    PreparedJpsBuild build = prepared();
    testing::write_fs_state_ordinal(launch_.fs_state_path, c.now);
    const HeadlessJpsBuildOutcome outcome =
        run(std::move(build), incremental_batch({launch_.project_root / "modules/configuration/src/A.gs"}), c.rescan);
    EXPECT_EQ(outcome, HeadlessJpsBuildOutcome::unavailable(c.reason)) << outcome.reason;
    const std::string input = controller_input();
    if (c.stage_header.empty()) {
      EXPECT_EQ(input.find("STAGE"), std::string::npos) << input;
    } else {
      EXPECT_TRUE(input.starts_with(c.stage_header)) << input;
      EXPECT_TRUE(input.ends_with("\nCANCEL\n")) << input;
    }
    const DurableBrokerFence fence = on_disk();
    EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
    expect_children_settled(fence);
  }
}

TEST_F(HeadlessJpsBuildRun, AnFsStateRewrittenBetweenStageAndCommitGivesTheRequestBack) {
  // Two files make the order certain. The controller reports the STAGE, then holds STAGED back
  // until the writer has changed the ordinal, so the change falls between stage and commit.
  const fs::path staged = files_ / "staged", rewritten = files_ / "rewritten";
  controller_steps(
      {"await=STAGE", "touch=" + staged.string(), "waitfile=" + rewritten.string(), "VLJPS\\tSTAGED", "await=COMMIT"});
  PreparedJpsBuild build = prepared();
  std::jthread writer([&] {
    await_file(staged);
    testing::write_fs_state_ordinal(launch_.fs_state_path, 7);
    testing::write_file(rewritten, "");
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_EQ(outcome,
            HeadlessJpsBuildOutcome::unavailable("JPS fs_state changed after request staging and before commit"));
  EXPECT_EQ(controller_input().find("COMMIT"), std::string::npos);
  const DurableBrokerFence fence = on_disk();
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::NotAttempted);
  expect_children_settled(fence);
}

TEST_F(HeadlessJpsBuildRun, AfterCommitAnUnprovedDeliveryIsADeliveredFailure) {
  {
    // DELIVERED 4 s after COMMIT, twice the wait: the build may run, so nothing may run it again.
    controller_steps({"await=STAGE", "VLJPS\\tSTAGED", "await=COMMIT", "sleep=4000", "VLJPS\\tDELIVERED", "await=END"});
    // COMMIT was written, so silence no longer proves that nothing runs. The outcome is a
    // delivered failure, and the DELIVERED that comes after the wait has run out does not change
    // it.
    const HeadlessJpsBuildOutcome outcome = run(prepared(), rescan_batch(), true);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.request_delivered);
    EXPECT_TRUE(
        outcome.reason.starts_with("JPS request write completed but its exact controller delivery remained "
                                   "unproved: JPS controller did not acknowledge request delivery"))
        << outcome.reason;
    EXPECT_TRUE(controller_input().ends_with("\nCOMMIT\nCANCEL\n")) << controller_input();
    const DurableBrokerFence fence = on_disk();
    EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::AttemptedUncertain);
    expect_children_settled(fence);
  }
  // Another process replaced the fence file after the request was recorded.
  next_round();
  // The same kind of handshake as for the rewritten ordinal: the controller pauses after COMMIT
  // until the fence was swapped, so DELIVERED is read in time but its confirmation meets another
  // file.
  const fs::path committed = files_ / "committed", replaced = files_ / "replaced";
  controller_steps({"await=STAGE", "VLJPS\\tSTAGED", "await=COMMIT", "touch=" + committed.string(),
                    "waitfile=" + replaced.string(), "VLJPS\\tDELIVERED", "await=END"});
  PreparedJpsBuild build = prepared();
  std::jthread replacer([&] {
    await_file(committed);
    const fs::path copy = paths_.fence_path.string() + ".copy";
    // The copy lies beside the fence, so the rename stays on one file system and replaces the path
    // in one step. The bytes are equal and the inode is new, which is enough to refuse the update.
    fs::copy_file(paths_.fence_path, copy);
    fs::rename(copy, paths_.fence_path);
    testing::write_file(replaced, "");
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(outcome.request_delivered);
  EXPECT_TRUE(
      outcome.reason.starts_with("JPS request delivery could not be committed to the durable fence: durable "
                                 "broker fence content or identity changed before update"))
      << outcome.reason;
  // The replaced fence is left as it is, still naming the uncertain request.
  EXPECT_EQ(on_disk().request_write_state, JpsRequestWriteState::AttemptedUncertain);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
}

TEST_F(HeadlessJpsBuildRun, TheCompletionAndTheReportLinesDecideTheOutcome) {
  const std::string oom = "VLJPS\\tDIAGNOSTIC\\tERROR\\t-1\\t-1\\t\\t" +
                          text::base64url_encode(std::string_view("java.lang.OutOfMemoryError: Java heap space"));
  const std::string no_bound =
      "cannot complete the JPS terminal-bound proof before child settlement: JPS terminal "
      "result arrived without an acknowledged terminal-bound rendezvous";
  // The scope changes what a completion means: ERRORS fails a plain build and completes under
  // no-error-check, while an out-of-memory diagnostic fails the build even with SUCCESS.
  // UP_TO_DATE fails a rebuild, because nothing was compiled whose memory could be assessed.
  const struct {
    std::string name;
    std::vector<std::string> steps;
    bool no_error_check;
    bool rebuild;
    Kind kind;
    std::string reason;  // the reason begins with it
    std::optional<build_memory_tuning::BuildMemoryFailureKind> memory;
    std::string in_stdout;
  } cases[] = {
      {"errors", delivered_steps("ERRORS"), false, false, Kind::Failed, "JPS compilation completed with errors",
       std::nullopt, ""},
      {"errors accepted", delivered_steps("ERRORS"), true, false, Kind::Completed, "", std::nullopt,
       "JPS reported compiler errors; MakeIncludingOSGiNoErrorCheck allows server launch to continue.\n"},
      {"out of memory", delivered_steps("SUCCESS", {oom}), true, false, Kind::Failed,
       "JPS compilation exhausted build-process memory (HeapSpace); no-error-check cannot accept an out-of-memory "
       "terminal",
       build_memory_tuning::BuildMemoryFailureKind::HeapSpace, "ERROR: java.lang.OutOfMemoryError: Java heap space"},
      {"rebuild up to date", delivered_steps("UP_TO_DATE"), false, true, Kind::Failed,
       "full-build memory assessment requires an executed rebuild, not UP_TO_DATE", std::nullopt, ""},
      {"canceled", delivered_steps("CANCELED"), false, false, Kind::Cancelled, "", std::nullopt, ""},
      {"unsupported", delivered_steps("PARTIAL"), false, false, Kind::Failed,
       "JPS returned unsupported completion status `PARTIAL`", std::nullopt, ""},
      {"delivered twice",
       {"await=STAGE", "VLJPS\\tSTAGED", "await=COMMIT", "VLJPS\\tDELIVERED", "VLJPS\\tDELIVERED"},
       false,
       false,
       Kind::Failed,
       "unexpected JPS controller line `VLJPS\tDELIVERED`",
       std::nullopt,
       ""},
      // The settlement's own failures come first; the missing proof is among them.
      {"result before the bound",
       {"await=STAGE", "VLJPS\\tSTAGED", "await=COMMIT", "VLJPS\\tDELIVERED", "VLJPS\\tRESULT\\tSUCCESS"},
       false,
       false,
       Kind::Failed,
       "",
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_round();
    controller_steps(c.steps);
    PreparedJpsBuild build = prepared();
    bind_scope(build, c.rebuild, c.no_error_check);
    const auto started = std::chrono::steady_clock::now();
    const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
    // No child is left to its settlement's 15 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
    EXPECT_TRUE(outcome.request_delivered);
    EXPECT_TRUE(outcome.reason.starts_with(c.reason)) << outcome.reason;
    // The settlement's failures stand at the front of the reason, so the missing proof is searched
    // for in the whole text instead of being compared at the start.
    if (c.name == "result before the bound") {
      EXPECT_NE(outcome.reason.find(no_bound), std::string::npos) << outcome.reason;
    }
    EXPECT_EQ(outcome.memory_failure_kind, c.memory);
    EXPECT_NE(outcome.stdout_text.find(c.in_stdout), std::string::npos) << outcome.stdout_text;
    // The single completed row is the one with accepted errors, which lets the server launch but
    // does not count as a clean success.
    if (c.kind == Kind::Completed) {
      EXPECT_FALSE(outcome.clean_success);
    }
    expect_children_settled(on_disk());
  }
}

// The controller's input ends with its terminal line: a controller that exits only at the end of
// its input (as the real one's input loop ends) is settled at once, after a RESULT or a FAILURE.
TEST_F(HeadlessJpsBuildRun, TheTerminalLineEndsTheControllersInput) {
  const std::string failure = "VLJPS\\tFAILURE\\t" + text::base64url_encode(std::string_view("builder went away"));
  const struct {
    std::string name;
    std::vector<std::string> steps;
    Kind kind;
    std::string reason;
  } cases[] = {
      {"result", delivered_steps("SUCCESS", {}), Kind::Completed, ""},
      {"failure",
       {"await=STAGE", "VLJPS\\tSTAGED", "await=COMMIT", "VLJPS\\tDELIVERED", failure},
       Kind::Failed,
       "builder went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_round();
    std::vector<std::string> steps = c.steps;
    // `drain` reads on until the end of input, so this controller exits when the run closes the
    // pipe. If the run kept it open, settlement would wait for its 15 s deadline and break the 10
    // s limit.
    steps.push_back("drain");
    controller_steps(steps);
    PreparedJpsBuild build = prepared();
    const auto started = std::chrono::steady_clock::now();
    const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
    // Well inside the settlement's 15 s deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(outcome.kind, c.kind) << outcome.reason;
    EXPECT_TRUE(outcome.reason.starts_with(c.reason)) << outcome.reason;
    EXPECT_TRUE(controller_input().ends_with("\nCOMMIT\n")) << controller_input();
    expect_children_settled(on_disk());
  }
}

// The builder's bound is acknowledged as soon as it is recorded, not when the wait for a controller
// line runs out: a controller silent after DELIVERED does not hold the acknowledgement back. The
// bound comes 40 ms into that 200 ms wait; the median of three rounds is the figure.
TEST_F(HeadlessJpsBuildRun, TheBuildersBoundIsAcknowledgedWithoutWaitingForAControllerLine) {
  const fs::path waited = files_ / "ack-time";
  attested_builder("--velmora-test-bound-delay-ms=40 '--velmora-test-ack-time=" + waited.string() + "'");
  std::vector<long> microseconds;
  for (int round = 0; round < 3; ++round) {
    next_round();
    controller_steps(delivered_steps("SUCCESS"));
    const HeadlessJpsBuildOutcome outcome = run(prepared(), rescan_batch(), true);
    EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
    ASSERT_TRUE(fs::exists(waited));
    microseconds.push_back(std::stol(testing::read_file(waited)));
  }
  std::sort(microseconds.begin(), microseconds.end());
  RecordProperty("bound_to_ack_us", fmt::format("{} {} {}", microseconds[0], microseconds[1], microseconds[2]));
  // A bound that had to wait for the receive to run out would take the remaining 160 ms; 100 ms
  // lies clearly between that and a prompt answer. With rounds of 2, 3 and 150 ms the median is 3
  // ms, so a single slow round does not fail the test.
  EXPECT_LT(microseconds[1], 100'000) << microseconds[0] << " " << microseconds[1] << " " << microseconds[2];
}

TEST_F(HeadlessJpsBuildRun, ARescanWhoseFsStateIsUnreadableAfterwardsKeepsTheOrdinalReadBefore) {
  const fs::path corrupted = files_ / "corrupted";
  // RESULT waits for `corrupted`, so the file is already unreadable when the run looks for the
  // ordinal after completion.
  controller_steps(delivered_steps("SUCCESS", {"waitfile=" + corrupted.string()}));
  testing::write_fs_state_ordinal(launch_.fs_state_path, 3);
  PreparedJpsBuild build = prepared();
  std::jthread corrupter([&] {
    await_file(go_);
    testing::write_file(launch_.fs_state_path, "xx");
    testing::write_file(corrupted, "");
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
  EXPECT_TRUE(outcome.clean_success);
  EXPECT_EQ(outcome.fs_event_ordinal, 3U);
  EXPECT_TRUE(
      outcome.stdout_text.starts_with("Velmora JPS delta: rescan=true, changed=0, deleted=0, "
                                      "suppressed_mirrored_writebacks=0.\nVelmora JPS rescan diagnostic: "
                                      "reason="))
      << outcome.stdout_text;
  EXPECT_TRUE(controller_input().starts_with("STAGE\tRESCAN\t")) << controller_input();
  // The ordinal is carried over rather than read back, so the fence still asks for a rescan. The
  // completed incremental request in the first test, whose ordinal was found in the file, leaves
  // this flag false.
  EXPECT_TRUE(on_disk().fs_needs_rescan);
}

TEST_F(HeadlessJpsBuildRun, AClientCancelAfterDeliveryReachesTheControllerOnceAndEndsCancelled) {
  // The builder has finished its rendezvous; the controller answers CANCEL with CANCELED.
  std::vector<std::string> steps = delivered_steps("CANCELED");
  // Takes the RESULT off the shared script so that an answer to CANCEL can stand in its place.
  // Without a cancel this controller would not finish, so the outcome depends on CANCEL arriving.
  steps.pop_back();
  steps.insert(steps.end(), {"on-cancel=VLJPS\\tRESULT\\tCANCELED", "await=END"});
  controller_steps(steps);
  PreparedJpsBuild build = prepared();
  std::jthread client([&] {
    await_file(done_);
    cancel_->store(true);
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_TRUE(outcome.request_delivered);
  EXPECT_TRUE(outcome.stdout_text.starts_with("Velmora JPS delta: rescan=true")) << outcome.stdout_text;
  // One CANCEL follows COMMIT although the flag stays set for the rest of the run, so the loop has
  // to remember that it sent it.
  EXPECT_TRUE(controller_input().ends_with("\nCOMMIT\nCANCEL\n")) << controller_input();
  expect_children_settled(on_disk());
}

TEST_F(HeadlessJpsBuildRun, AMarkerCreatedAfterASuccessfulResultButBeforeSettlementCancels) {
  // The controller creates the client's marker just after its RESULT and ends a little later.
  std::vector<std::string> steps = delivered_steps("SUCCESS");
  // The first 300 ms let the run read RESULT before the marker appears; the second keep the
  // controller alive, so its settlement is still under way when the marker is there to be seen.
  steps.insert(steps.end(), {"sleep=300", "touch=" + marker_.string(), "sleep=300"});
  controller_steps(steps);
  const HeadlessJpsBuildOutcome outcome = run(prepared(), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_TRUE(outcome.request_delivered);
  expect_children_settled(on_disk());
}

TEST_F(HeadlessJpsBuildRun, ACancelThatCannotBeWrittenWithoutBlockingFailsTheCancelledBuild) {
  // After its rendezvous the controller stops reading; its input pipe is then full.
  const fs::path finish = files_ / "finish";
  controller_steps(delivered_steps("CANCELED", {"waitfile=" + finish.string()}));
  PreparedJpsBuild build = prepared();
  // The number is copied because `build` is moved away. It stays usable while the controller waits
  // for `finish`, which the client thread writes last.
  const int input = build.controller_stdin();
  std::jthread client([&] {
    await_file(done_);
    // Non-blocking mode makes the filling loop end when a chunk no longer fits, where a blocking
    // write would hang. The old flags come back before the cancel, since the mode belongs to the
    // open pipe end and the run would see it as well.
    const int flags = ::fcntl(input, F_GETFL);
    ::fcntl(input, F_SETFL, flags | O_NONBLOCK);
    const std::string junk(4096, 'j');
    while (::write(input, junk.data(), junk.size()) > 0) {
    }
    ::fcntl(input, F_SETFL, flags);
    cancel_->store(true);
    // Several turns of the loop, each of which could write CANCEL.
    std::this_thread::sleep_for(1s);
    testing::write_file(finish, "");
  });
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(outcome.request_delivered);
  // A cancel that the controller did not get is not reported as cancelled, even though CANCELED
  // was its answer: the reason keeps both the undelivered CANCEL and the error of the write.
  EXPECT_TRUE(outcome.reason.starts_with(
      "standalone JPS cooperative cancellation was requested but its CANCEL was not delivered; post-COMMIT CANCEL "
      "delivery failed: cannot cancel JPS build without blocking: "))
      << outcome.reason;
  expect_children_settled(on_disk());
}

TEST_F(HeadlessJpsBuildRun, AStudioOwningTheProjectAfterTheBoundCancelsTheBuild) {
  // The controller answers the CANCEL with a successful RESULT all the same.
  std::vector<std::string> steps = delivered_steps("SUCCESS");
  // With RESULT removed, the controller finishes only on a CANCEL, which nothing but the ownership
  // check asks for here.
  steps.pop_back();
  steps.insert(steps.end(), {"on-cancel=VLJPS\\tRESULT\\tSUCCESS", "await=END"});
  controller_steps(steps);
  PreparedJpsBuild build = prepared();
  const DurableProcessIdentity builder_identity = build.builder_identity();
  // The builder itself heads the list and is accepted because pid and process instance are its
  // own. The Studio entry after it is what causes the refusal.
  scan_.processes = {
      {PreparedJpsBuild::OwnershipScanProcess::Kind::BuildMain, PreparedJpsBuild::OwnershipScanProcess::Relation::Owns,
       builder_identity.pid, builder_identity.process_instance_id, "unspecified"},
      {PreparedJpsBuild::OwnershipScanProcess::Kind::Studio, PreparedJpsBuild::OwnershipScanProcess::Relation::Owns,
       4242, "studio-instance", "unspecified"}};
  const auto started = std::chrono::steady_clock::now();
  const HeadlessJpsBuildOutcome outcome = run(std::move(build), rescan_batch(), true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(outcome.request_delivered);
  EXPECT_EQ(outcome.reason, fmt::format("standalone JPS ownership was lost before completion: Studio PID 4242 already "
                                        "owns this project's JPS state (reason=unspecified, "
                                        "process_instance=studio-instance, expected_builder={})",
                                        builder_identity.pid));
  EXPECT_EQ(scanned_for_, builder_identity);
  EXPECT_TRUE(controller_input().ends_with("\nCOMMIT\nCANCEL\n")) << controller_input();
  expect_children_settled(on_disk());
}

// The scan after the bound as the process scanner reports it, judged against a real child as the
// broker's BuildMain.
TEST(HeadlessJpsStandaloneOwnership, OnlyTheExactBuilderMayOwnTheProjectAfterItsBound) {
  using Owner = headless_jps::StandaloneJpsOwner;
  // A real child is needed because the check also compares the recorded identity with the process
  // itself, not just with the scan.
  platform::SpawnedChild builder = testing::spawn_shell_child("exec sleep 30");
  const DurableProcessIdentity identity = testing::exact_identity_of(builder);
  const Owner own{identity.process_instance_id, identity.pid, Owner::Role::BuildMain,
                  process_scan::TargetOwnership::exact_target, Owner::AmbiguityReason::unspecified};
  // This owner is accepted beside the own builder, so the row with 256 of them fails for the count
  // alone and not for what an entry says.
  const Owner sibling{"s", 70, Owner::Role::BuildMain, process_scan::TargetOwnership::proved_sibling,
                      Owner::AmbiguityReason::unspecified};
  const auto scan_of = [](std::vector<Owner> owners, bool complete = true) {
    // Passing the raw list through `run_ownership_scan` tests the translation from scanner terms,
    // such as exact_target, together with the judgement made on them.
    return Result<PreparedJpsBuild::OwnershipScan>(headless_jps::run_ownership_scan({std::move(owners), complete}));
  };
  const struct {
    std::string name;
    Result<PreparedJpsBuild::OwnershipScan> scan;
    std::string expected;  // empty: proved
  } cases[] = {
      {"own and a sibling", scan_of({own, sibling}), ""},
      {"none at all", scan_of({}), ""},
      {"a Studio owns it",
       scan_of({own,
                {"studio-1", 71, Owner::Role::Studio, process_scan::TargetOwnership::exact_target,
                 Owner::AmbiguityReason::unspecified}}),
       fmt::format("Studio PID 71 already owns this project's JPS state (reason=unspecified, "
                   "process_instance=studio-1, expected_builder={})",
                   identity.pid)},
      {"an ambiguous builder",
       scan_of({{std::nullopt, 72, Owner::Role::BuildMain, process_scan::TargetOwnership::ambiguous,
                 Owner::AmbiguityReason::project_root_or_ancestry_absent}}),
       fmt::format("BuildMain PID 72 has ambiguous project ownership (reason=project_root_or_ancestry_absent, "
                   "process_instance=unavailable, expected_builder={})",
                   identity.pid)},
      {"the own pid reused",
       scan_of({{"another", identity.pid, Owner::Role::BuildMain, process_scan::TargetOwnership::exact_target,
                 Owner::AmbiguityReason::unspecified}}),
       fmt::format("own BuildMain pid {} changed process identity during the ownership scan", identity.pid)},
      {"incomplete", scan_of({own}, false), "standalone JPS ownership scan could not inspect every relevant process"},
      {"too many", scan_of(std::vector<Owner>(256, sibling)),
       "standalone JPS ownership scan reached its 256-process safety bound"},
      {"scan failed", Result<PreparedJpsBuild::OwnershipScan>(VelmoraError::message("ps failed")),
       "cannot prove standalone JPS process ownership: ps failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedJpsBuild::RunServices services;
    services.scan_ownership = [&](const fs::path&, const DurableProcessIdentity& expected) {
      EXPECT_EQ(expected, identity);
      return c.scan;
    };
    const Status proved = validate_standalone_ownership_after_terminal_bound(services, "/p", identity, builder);
    EXPECT_EQ(proved ? "" : proved.error().text(), c.expected);
  }
  // A record naming another pid than the child's is refused before any scan.
  PreparedJpsBuild::RunServices unused;
  EXPECT_EQ(
      validate_standalone_ownership_after_terminal_bound(unused, "/p", {identity.pid + 1, "x"}, builder).error().text(),
      "exact BuildMain child no longer matches its durable identity");
  // An exited builder is proved still unreaped, for its settlement.
  ::kill(builder.pid, SIGKILL);
  // Waiting this way leaves the exited child a zombie. Its pid cannot be reused in that state, so
  // the identity still means the same process when it is checked.
  testing::await_exit_unreaped(builder);
  PreparedJpsBuild::RunServices empty_scan;
  empty_scan.scan_ownership = [&](const fs::path&, const DurableProcessIdentity&) { return scan_of({}); };
  EXPECT_TRUE(validate_standalone_ownership_after_terminal_bound(empty_scan, "/p", identity, builder));
  // This second wait shows that the check left the child unreaped; the waitpid after it then does
  // the reaping.
  testing::await_exit_unreaped(builder);
  ::waitpid(builder.pid, nullptr, 0);
}

// The real controller compiled by the preparation and the fake IDE's BuildMain on the host JDK,
// with its real attestation: one rescan Build compiles the project's source.
class HeadlessJpsBuildRunRealJvm : public ::testing::Test, protected preparation_fixture::PreparationProject {
 protected:
  void SetUp() override {
    if (!testing::jdk_present(testing::kJdk17Home)) GTEST_SKIP() << "no JDK 17";
    if (const char* why = testing::capture_library_unloadable_in_a_jvm()) GTEST_SKIP() << why;
    // The project's JDK gets a launcher that replaces itself with the host's java and passes its
    // arguments on, so the pid recorded for a child is the JVM's. Mode 0755 makes it executable.
    testing::write_file(project_.jdk / "bin/java",
                        "#!/bin/sh\nexec '" + (testing::kJdk17Home / "bin/java").string() + "' \"$@\"\n", 0755);
  }
};

TEST_F(HeadlessJpsBuildRunRealJvm, ARescanBuildCompletesThroughTheRealControllerAndBuilder) {
  const fs::path source = launch_.project_root / "modules/configuration/src/a/Main.java";
  fs::create_directories(source.parent_path());
  // The directory `a` matches the package, and the class file is looked for under the same name
  // below.
  testing::write_file(source, "package a;\npublic class Main {\n  public static void main(String[] args) {}\n}\n");
  auto build = prepare();
  ASSERT_TRUE(build) << build.error();
  SourceSnapshot snapshot;
  auto delta = snapshot.delta_before_build();
  ASSERT_TRUE(delta) << delta.error().text();
  PreparedJpsBuild::RunServices services;
  services.probes.rediscover_generation = [](const ValidatedBuildMainLaunch&, const std::string&) { return ok(); };
  services.probes.live_server_activity = [](const fs::path&) -> Result<bool> { return false; };
  services.probes.ensure_ownership = [](const fs::path&, std::uint32_t) { return ok(); };
  services.prove_ownership = [](const fs::path&, std::optional<std::uint32_t>) { return ok(); };
  services.scan_ownership = [](const fs::path&, const DurableProcessIdentity&) {
    return Result<PreparedJpsBuild::OwnershipScan>(PreparedJpsBuild::OwnershipScan{{}, true});
  };
  // A rescan without a cancel marker, with a flag nobody sets and with empty slots: a build
  // completes without these optional parts.
  const HeadlessJpsBuildOutcome outcome = PreparedJpsBuild::run(
      std::move(*build), std::move(*delta), true, std::nullopt, std::make_shared<std::atomic<bool>>(false),
      snapshot.generation_delivery_guard(), {}, services);
  EXPECT_EQ(outcome.kind, HeadlessJpsBuildOutcome::Kind::Completed) << outcome.reason << "\n" << outcome.stdout_text;
  EXPECT_TRUE(outcome.clean_success) << outcome.stdout_text;
  // The class file shows that the compiler really ran; a SUCCESS line alone would not.
  EXPECT_TRUE(fs::exists(launch_.project_root / "modules/configuration/out/a/Main.class"));
  const DurableBrokerFence fence = on_disk();
  EXPECT_EQ(fence.request_write_state, JpsRequestWriteState::ConfirmedDelivered);
  EXPECT_FALSE(fence.controller || fence.builder);
}

}  // namespace
}  // namespace build_run
}  // namespace velmora::headless_jps
