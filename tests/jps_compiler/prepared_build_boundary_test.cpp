/*
 * Exercises the checks a READY controller and BuildMain pair must pass before, during and after
 * its request is staged, comparing each refusal by its exact text. A test makes a ReadyPair, hands
 * prepare two shell commands that play the controller and the builder, then disturbs one thing: a
 * child's life, the scope held in memory, or the durable fence. That scope and the fence describe
 * the same request, so several tests change one side and leave the other as it was. Order matters:
 * the request is frozen before prepare, staging ends the request-free state, and the staged-only
 * authority is given up only after settlement is recorded in the fence.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jps_compiler/prepared_jps_build.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using testing::PairFence;

// The exec replaces the shell with sleep, so a signal sent to the child's pid reaches the sleeping
// process itself. It outlives the checks without writing any output.
constexpr const char* kBoundaryChild = "exec sleep 30";

// Maps success to a text of its own, so a comparison with an expected error fails readably instead
// of asking a successful Status for its error.
std::string boundary_error(const Status& status) { return status ? std::string("<ok>") : status.error().text(); }

// Waits until the child has ended (it stays unreaped) and a tail holds what it wrote.
void await_end_with_tail(const platform::SpawnedChild& child, const TailCapture& tail, std::string_view text) {
  // The exit and the captured output arrive separately, so both are awaited. A check made after
  // the exit alone could see a tail that is still short.
  testing::await_exit_unreaped(child);
  testing::await_tail_text(tail, text);
}

// A READY pair whose fence records the frozen request and this process as its broker.
struct ReadyPair : PairFence {
  // Runs before the test calls prepare, which leaves a gap where a test can still edit the fence
  // member, as the dead-broker test does.
  ReadyPair() {
    make_ready();
    freeze_request();
  }
};

// What the pre-write health check asked, answered by the test itself.
struct RecordingProbes {
  // Empty means the generation is accepted; anything else becomes the text of the refusal.
  std::string generation_refusal;
  // Has three answers: no server, a live server, or an error when that cannot be found out.
  Result<bool> server_live = false;
  // One entry per ownership call, so its size also shows whether a health check got as far as that
  // probe.
  std::vector<std::uint32_t> ownership_pids;
  bool server_asked = false;

  // The callbacks hold a pointer to this object, so it must outlive the probes it returns. They
  // read the answers when called, not when built.
  RequestBoundaryProbes probes() {
    RequestBoundaryProbes p;
    p.rediscover_generation = [this](const ValidatedBuildMainLaunch&, const std::string& application) -> Status {
      EXPECT_EQ(application, "App");
      if (!generation_refusal.empty()) return VelmoraError::message(generation_refusal);
      return ok();
    };
    p.live_server_activity = [this](const fs::path&) {
      // Set before the answer is given, so a probe that answers with an error still counts as
      // asked. Nothing resets it.
      server_asked = true;
      return server_live;
    };
    p.ensure_ownership = [this](const fs::path&, std::uint32_t pid) -> Status {
      ownership_pids.push_back(pid);
      return ok();
    };
    return p;
  }
};

TEST(HeadlessJpsRequestBoundary, AnExitedChildIsNamedWithItsStatusAndTails) {
  {
    // The block destroys the first pair and its build before the second pair is made.
    ReadyPair f;
    // Both children exit, with different statuses, so the text of the refusal shows which of them
    // was examined first.
    PreparedJpsBuild build = f.prepare("echo controller trouble >&2; exit 3", "printf out; printf err >&2; exit 4");
    await_end_with_tail(build.controller(), build.controller_stderr(), "controller trouble\n");
    await_end_with_tail(build.builder(), build.builder_stderr(), "err");
    // The controller is looked at first; BuildMain is not reached.
    EXPECT_EQ(boundary_error(build.validate_children_alive()),
              "JPS controller exited while marked READY (exit status: 3): controller trouble\n");
    // Still unreaped: the settlement finds the status.
    const ChildSettlement settlement = build.settle_children_inner(false);
    // The settlement carries the raw wait status, from which WEXITSTATUS takes the exit code: on
    // Linux, exit 3 is stored as 768.
    ASSERT_TRUE(settlement.controller_exit);
    EXPECT_EQ(WEXITSTATUS(*settlement.controller_exit), 3);
  }
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, "printf out; printf err >&2; exit 4");
  await_end_with_tail(build.builder(), build.builder_stderr(), "err");
  // Its standard output has a reader thread of its own.
  testing::await_tail_text(build.builder_stdout(), "out");
  // The standard output tail comes first and the standard error tail follows with nothing between
  // them, so "out" and "err" read as "outerr".
  EXPECT_EQ(boundary_error(build.validate_children_alive()),
            "BuildMain exited while marked READY (exit status: 4): outerr");
  // The wider READY check includes the liveness check and passes its text on unchanged.
  EXPECT_EQ(boundary_error(build.validate_request_free_ready_boundary()),
            "BuildMain exited while marked READY (exit status: 4): outerr");
}

TEST(HeadlessJpsRequestBoundary, TheFrozenRequestIdentityMustBeWellFormedRecomputedAndFenced) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  EXPECT_TRUE(build.validate_frozen_request_identity());
  EXPECT_TRUE(build.validate_request_free_ready_boundary());
  const std::string frozen = build.scope().request_fingerprint;
  std::string upper = frozen;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fingerprint made only of digits would have no upper-case form, and the first case below
  // would then test nothing.
  ASSERT_NE(upper, frozen);
  const struct {
    std::string fingerprint;
    std::string_view error;
  } cases[] = {
      {upper, "prepared JPS request fingerprint does not match its frozen payload"},
      {frozen.substr(0, 63), "prepared JPS request fingerprint is malformed"},
      {frozen.substr(0, 63) + "g", "prepared JPS request fingerprint is malformed"},
  };
  // Capitals pass the shape check and fail only the comparison, while 63 characters, or 64 with a
  // "g" at the end, are refused as malformed before any comparison.
  for (const auto& c : cases) {
    build.scope().request_fingerprint = c.fingerprint;
    EXPECT_EQ(boundary_error(build.validate_frozen_request_identity()), c.error) << c.fingerprint;
  }
  // The good fingerprint goes back first, so the next refusal can come only from the changed
  // payload.
  build.scope().request_fingerprint = frozen;

  // A payload that no longer gives the fingerprint, then a fence that names another request.
  build.scope().parameters["scope"] = "module";
  EXPECT_EQ(boundary_error(build.validate_frozen_request_identity()),
            "prepared JPS request fingerprint does not match its frozen payload");
  build.scope().parameters = f.request_parameters;
  // Only the kind changes in the fence; its fingerprints stay correct, so the kind must be
  // compared in its own right.
  ASSERT_TRUE(build.fence()->update([](DurableBrokerFence& copy) -> Status {
    copy.request_kind = "project_rebuild";
    return ok();
  }));
  EXPECT_EQ(boundary_error(build.validate_frozen_request_identity()),
            "durable JPS fence does not match the frozen one-shot request identity");
  EXPECT_EQ(boundary_error(build.validate_request_free_ready_boundary()),
            "durable JPS fence does not match the frozen one-shot request identity");
}

TEST(HeadlessJpsRequestBoundary, OnlyAFullProjectRebuildIsBoundToTheRequestFreeReadyCompiler) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  const ResolvedBuildScope frozen = build.scope();
  const ResolvedBuildScope rebuild = resolve_project_build_scope_with_rebuild(false, true);
  // Anything short of the whole project with its tests and Gosu errors counted is refused, the
  // fence untouched.
  ResolvedBuildScope make = resolve_project_build_scope_with_rebuild(false, false);
  // Each copy departs from the acceptable rebuild in one field, while make departs by not being a
  // rebuild at all.
  ResolvedBuildScope without_tests = rebuild;
  without_tests.include_tests = false;
  ResolvedBuildScope lenient = rebuild;
  lenient.no_error_check = true;
  ResolvedBuildScope one_module = rebuild;
  one_module.modules = {"Server"};
  for (const ResolvedBuildScope& refused : {make, without_tests, lenient, one_module}) {
    EXPECT_EQ(boundary_error(build.bind_full_rebuild_scope(refused)), "invalid full-build diagnostic rebind");
  }
  EXPECT_EQ(build.scope(), frozen);
  EXPECT_EQ(f.on_disk().request_kind, "project_make");

  // Another writer replaced the fence file: the READY boundary's own read of the fence finds it
  // first, and the build keeps its old scope.
  {
    DurableBrokerFence replaced = f.on_disk();
    replaced.fs_event_ordinal += 1;
    // Renaming a finished file over the fence swaps it in one step, so the path never shows a
    // half-written record.
    const fs::path beside = f.paths.fence_path.string() + ".new";
    ASSERT_TRUE(persist_durable_broker_fence(beside, replaced, std::nullopt));
    fs::rename(beside, f.paths.fence_path);
    // The scope offered here is the valid one, so the refusal is due to the replaced file alone.
    EXPECT_EQ(boundary_error(build.bind_full_rebuild_scope(rebuild)),
              "durable broker fence content or identity changed before validation");
    EXPECT_EQ(build.scope(), frozen);
  }
}

TEST(HeadlessJpsRequestBoundary, AFullRebuildRebindRecordsTheNewRequestInTheFenceFirst) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  const ResolvedBuildScope rebuild = resolve_project_build_scope_with_rebuild(false, true);
  ASSERT_EQ(boundary_error(build.bind_full_rebuild_scope(rebuild)), "<ok>");
  EXPECT_EQ(build.scope(), rebuild);
  // Read back from disk, because agreement in memory would not show that the new request was made
  // durable.
  const DurableBrokerFence on_disk = f.on_disk();
  EXPECT_EQ(on_disk.request_kind, "project_rebuild");
  EXPECT_EQ(on_disk.scope_parameter_fingerprint, rebuild.scope_parameter_fingerprint);
  EXPECT_EQ(on_disk.request_fingerprint, rebuild.request_fingerprint);
  // Rebinding changes which request is recorded but does not move the pair out of READY.
  EXPECT_EQ(on_disk.phase, DurableBrokerPhase::Ready);
  EXPECT_TRUE(build.validate_request_free_ready_boundary());

  // A compiler that has staged a request is no longer request-free.
  ASSERT_TRUE(testing::record_staged_request(build));
  // The same scope was accepted above; the staged request is the only difference.
  EXPECT_EQ(boundary_error(build.bind_full_rebuild_scope(rebuild)),
            "standalone JPS broker lost its exact request-free READY boundary");
}

TEST(HeadlessJpsRequestBoundary, PrewriteHealthAsksForServerExclusionOnlyForAProjectRebuild) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  RecordingProbes recorded;
  // A live server is reported on purpose: the check below still passes, because the frozen request
  // is a project make and the probe is not consulted.
  recorded.server_live = true;
  EXPECT_TRUE(build.validate_prewrite_health(recorded.probes()));
  EXPECT_FALSE(recorded.server_asked);
  // The pid handed over is the builder's, not the controller's.
  EXPECT_EQ(recorded.ownership_pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(build.builder().pid)});

  build.scope().request_kind = "project_rebuild";
  EXPECT_EQ(boundary_error(build.validate_prewrite_health(recorded.probes())),
            "a target server appeared before the full-build diagnostic; no request delivered");
  // Not knowing whether a server runs is refused just like finding one.
  recorded.server_live = VelmoraError::message("process table unreadable");
  EXPECT_EQ(boundary_error(build.validate_prewrite_health(recorded.probes())),
            "cannot revalidate full-build server exclusion: process table unreadable");
  // The server probe still answers with an error, so getting this text instead shows that the
  // generation is asked about first.
  recorded.generation_refusal = "generation changed";
  EXPECT_EQ(boundary_error(build.validate_prewrite_health(recorded.probes())), "generation changed");
  // Still the single entry from the passing call: the three refusals all returned before the
  // ownership probe.
  EXPECT_EQ(recorded.ownership_pids.size(), 1U);
}

TEST(HeadlessJpsRequestBoundary, ThePrecommitFenceOnDiskMustRecordExactlyTheStagedRequest) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  // Before the STAGE write the fence is not even read.
  fs::rename(f.paths.fence_path, f.dir / "moved-away");
  EXPECT_EQ(boundary_error(build.validate_durable_precommit_fence(7, false)),
            "in-memory JPS request stage is not pending commit");
  // Renaming back returns the very same inode, which the identity check needs; a fresh copy would
  // be refused, as the end of this test shows.
  fs::rename(f.dir / "moved-away", f.paths.fence_path);

  ASSERT_TRUE(testing::record_staged_request(build, 7, false));
  EXPECT_TRUE(build.validate_durable_precommit_fence(7, false));
  // The fence holds 7 and false. This call differs only in the number and the next only in the
  // flag, so each is shown to be compared.
  EXPECT_EQ(boundary_error(build.validate_durable_precommit_fence(8, false)),
            "durable broker fence changed staged-request identity before commit");
  EXPECT_EQ(boundary_error(build.validate_durable_precommit_fence(7, true)),
            "durable broker fence changed staged-request identity before commit");
  // The READY boundary no longer holds once a request was staged.
  EXPECT_EQ(boundary_error(build.validate_request_free_ready_boundary()),
            "standalone JPS broker lost its exact request-free READY boundary");

  // The same bytes under a new inode are another file. The copy is written beside the fence and
  // renamed over it: removed first, its inode number could come back for the copy.
  const std::string bytes = testing::read_file(f.paths.fence_path);
  const fs::path copy = f.paths.fence_path.string() + ".copy";
  testing::write_file(copy, bytes, 0600);
  fs::rename(copy, f.paths.fence_path);
  EXPECT_EQ(boundary_error(build.validate_durable_precommit_fence(7, false)),
            "durable broker fence content or identity changed before validation");
}

TEST(HeadlessJpsRequestBoundary, ThePrecommitFenceNeedsItsRecordedProcessesAlive) {
  ReadyPair f;
  // Set before prepare so the build starts from this record. Linux pids cannot exceed 4194304, so
  // this one can belong to no running process.
  f.fence.broker = {999'999'999, "gone"};
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  // Staged with the same number and flag that the check is given, leaving the dead broker as the
  // only mismatch.
  ASSERT_TRUE(testing::record_staged_request(build, 1, true));
  EXPECT_EQ(boundary_error(build.validate_durable_precommit_fence(1, true)),
            "durable broker fence process identity changed before request commit");
}

TEST(HeadlessJpsRequestBoundary, TheStagedOnlyAuthorityIsTakenOnceAndOnlyForAProvedSettledRequest) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, kBoundaryChild);
  ASSERT_TRUE(testing::record_staged_request(build, 1, false));
  ::kill(build.controller().pid, SIGKILL);
  ::kill(build.builder().pid, SIGKILL);
  const ChildSettlement settled = build.settle_children_inner(false);
  ASSERT_TRUE(settled.children_settled);
  // Called only once the assertion above has established that both children are settled.
  build.mark_children_settled();

  // Still says the children are settled, but an error recorded along the way is enough to spoil
  // the proof.
  ChildSettlement with_error = settled;
  with_error.push_error("fence write failed");
  EXPECT_EQ(boundary_error(build.validate_staged_only_retry_safety(with_error)),
            "staged-only JPS fallback is forbidden because exact child settlement was not durably proved");
  // The pair is still recorded as building.
  EXPECT_EQ(boundary_error(build.validate_staged_only_retry_safety(settled)),
            "staged-only JPS fallback is forbidden because the durable fence does not prove a settled non-executable "
            "request");
  // Neither refusal used the authority up, so a caller can still succeed after the fence is
  // brought up to date.
  EXPECT_TRUE(build.holds_staged_only_authority());

  const SettledPairFenceRecord pair = build.settled_pair_record();
  ASSERT_TRUE(build.fence()->update(
      [&](DurableBrokerFence& copy) { return apply_settled_children_fence_change(copy, pair, true); }));
  // Success consumes the authority, so the identical call two lines on is refused.
  EXPECT_TRUE(build.validate_staged_only_retry_safety(settled));
  EXPECT_FALSE(build.holds_staged_only_authority());
  EXPECT_EQ(boundary_error(build.validate_staged_only_retry_safety(settled)),
            "staged-only JPS fallback is forbidden because COMMIT authority was already consumed");
}

TEST(HeadlessJpsRequestBoundary, APrecommitFailureOffersAFallbackOnlyWhenRetrySafetyWasProved) {
  ReadyPair f;
  PreparedJpsBuild build = f.prepare(kBoundaryChild, "printf 'builder said'; exec sleep 30");
  // Without this wait the outcome could be built before the builder's text was captured.
  testing::await_tail_text(build.builder_stdout(), "builder said");

  // Cancellation is flagged here too, yet the outcome is Failed: an unproved settlement outweighs
  // it, the two reasons are joined, and the request counts as delivered.
  const HeadlessJpsBuildOutcome refused = precommit_failure_outcome(build, VelmoraError::message("settlement unproved"),
                                                                    "STAGE acknowledgement timed out", true);
  EXPECT_EQ(refused.kind, HeadlessJpsBuildOutcome::Kind::Failed);
  EXPECT_EQ(refused.reason, "STAGE acknowledgement timed out; settlement unproved");
  EXPECT_TRUE(refused.request_delivered);
  EXPECT_NE(refused.stdout_text.find("builder said"), std::string::npos);

  const HeadlessJpsBuildOutcome cancelled = precommit_failure_outcome(build, ok(), "cancelled before commit", true);
  EXPECT_EQ(cancelled.kind, HeadlessJpsBuildOutcome::Kind::Cancelled);
  EXPECT_FALSE(cancelled.request_delivered);
  EXPECT_TRUE(cancelled.stdout_text.starts_with("cancelled before commit\n")) << cancelled.stdout_text;

  // With retry safety proved and no cancellation, the outcome is unavailable, which is the case
  // that leaves a fallback open.
  EXPECT_EQ(precommit_failure_outcome(build, ok(), "boundary moved", false),
            HeadlessJpsBuildOutcome::unavailable("boundary moved"));
}

}  // namespace
}  // namespace velmora::headless_jps
