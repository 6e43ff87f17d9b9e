/*
 * Exercises the checks that decide whether a running broker may serve the selected Application and
 * IDE. A shared fixture builds a fence on disk, two live child processes, a launch description and
 * a status that agree with one another. The tests then change a small part and compare the error
 * text, which shows which check refused. Status changes are made on copies, while fence changes
 * are written back to disk and accumulate within a test. The fast path also looks at the recorded
 * processes, so the fixture's children must stay alive until a test ends one on purpose.
 */
#include "jps_client/broker_selection_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/wait.h>

#include "jps_state/fence_file.hpp"
#include "jps_capability/product_identity.hpp"
#include "support/fake_ide.hpp"
#include "support/owned_children.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// Success becomes the plain text "ok", so accepted and refused cases can share one table column
// and one EXPECT_EQ.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }
template <class T>
std::string error_of(const Result<T>& result) {
  // The value of a successful result is dropped here; tests that care about it dereference the
  // result themselves.
  return result ? std::string("ok") : result.error().text();
}

// The session table below uses a UUID that differs from this one in its first digit, so it is
// still well formed and is refused by the comparison with the fence rather than by the format
// check.
constexpr std::string_view kSession = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A live READY broker of one selection: the fence on disk names this test process as the broker
// and two real shell children as the controller and BuildMain; the status says the same.
struct ReadySelection {
  testing::FakeIdeCopy ide;
  testing::PairFence pair;
  // The exec replaces the shell, so the spawned pid is the sleeping process itself and killing it
  // leaves no grandchild behind. The sleep must outlast the test, because an ended child makes the
  // fast path refuse.
  platform::SpawnedChild controller = testing::spawn_shell_child("exec sleep 60");
  platform::SpawnedChild builder = testing::spawn_shell_child("exec sleep 60");
  LaunchStatusInputs launch;
  SelectedScopeIdentity scope;
  HeadlessJpsStatus status;

  ReadySelection() {
    pair.make_ready();
    // The request has to be frozen before the scope is taken below, since that code dereferences
    // the fence's request kind and scope fingerprint without testing them.
    pair.freeze_request();
    pair.fence.ide_home = ide.ide;
    pair.fence.product_build = dynamic_capability::read_product_identity(ide.ide)->product_build;
    pair.fence.session_id = std::string(kSession);
    pair.fence.fs_needs_rescan = false;
    pair.fence.fs_event_ordinal = 41;
    // The children's identities go into the fence here; the status built below reads their pids
    // back from it, so the two sides cannot disagree.
    pair.create(testing::exact_identity_of(controller), testing::exact_identity_of(builder));

    const DurableBrokerFence& fence = pair.fence;
    // Deriving the launch from the fence makes the generation match by construction, so a mismatch
    // in a test comes from that test's own change.
    launch = testing::launch_of_fence_generation<LaunchStatusInputs>(fence);
    scope = {*fence.request_kind, *fence.scope_parameter_fingerprint};

    HeadlessJpsIdentity identity = launch_identity(launch);
    identity.request_kind = fence.request_kind;
    identity.scope_parameter_fingerprint = fence.scope_parameter_fingerprint;
    identity.request_fingerprint = fence.request_fingerprint;
    identity.application_name = fence.application_name;
    identity.controller_pid = fence.controller->pid;
    identity.builder_pid = fence.builder->pid;
    identity.session_id = fence.session_id;
    status.project_root = pair.root;
    status.phase = HeadlessJpsPhase::Ready;
    status.ready = true;
    status.healthy = true;
    status.fs_needs_rescan = false;
    // These two values must stay consecutive, and the first must equal the fence's ordinal: 41 is
    // the last event and 42 the next.
    status.fs_event_ordinal = 41;
    status.next_fs_event_ordinal = 42;
    status.identity = identity;
  }
  ~ReadySelection() {
    // SIGKILL followed by waitpid also works for a child that a test has already killed but not
    // reaped, because a zombie keeps its pid until it is waited for.
    for (auto* child : {&controller, &builder}) {
      ::kill(child->pid, SIGKILL);
      ::waitpid(child->pid, nullptr, 0);
    }
  }

  // Fixes the paths, root, Application and IDE to the fixture's values, leaving the live status
  // and the fence on disk as the two things that vary.
  std::string fast(const HeadlessJpsStatus& live) const {
    return error_of(validate_fast_ready_broker_selection(live, pair.paths, pair.root, "App", ide.ide));
  }
  // Starts from the fence now on disk, so successive calls build on one another, and hands over
  // the file it read as the one being replaced. A failed ASSERT leaves just this function: the
  // failure is recorded, but the calling test carries on with the old fence.
  void rewrite_fence(const std::function<void(DurableBrokerFence&)>& change) {
    const auto read = *read_durable_broker_fence_snapshot(pair.paths.fence_path, pair.root);
    DurableBrokerFence fence = read->fence;
    change(fence);
    ASSERT_TRUE(persist_durable_broker_fence(pair.paths.fence_path, fence, read->file));
  }
};

// An absent field gives the "no exact frozen" text, while a present but wrong one gives the "does
// not match" text. The scope has no request fingerprint to compare with, so that field is judged
// by its form: 64 hex digits in either case, with 63, 65 or a "g" refused. The scope fingerprint
// is compared exactly, so 64 "B"s do not match 64 "b"s.
TEST(BrokerSelectionChecksTest, LiveScopeIdentityNeedsTheFrozenScopeAndAWellFormedRequestFingerprint) {
  const SelectedScopeIdentity scope{"project_make", std::string(64, 'b')};
  const std::string missing = "live JPS broker has no exact frozen Application scope identity; recovery is required";
  const std::string differs =
      "live JPS broker frozen Application scope does not match the selected configuration; recovery is required";
  struct Case {
    const char* name;
    std::function<void(HeadlessJpsIdentity&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"lowercase fingerprint", [](HeadlessJpsIdentity&) {}, "ok"},
      {"uppercase fingerprint", [](HeadlessJpsIdentity& i) { i.request_fingerprint = std::string(64, 'F'); }, "ok"},
      {"no kind", [](HeadlessJpsIdentity& i) { i.request_kind.reset(); }, missing},
      {"no scope fingerprint", [](HeadlessJpsIdentity& i) { i.scope_parameter_fingerprint.reset(); }, missing},
      {"no request fingerprint", [](HeadlessJpsIdentity& i) { i.request_fingerprint.reset(); }, missing},
      {"63 digits", [](HeadlessJpsIdentity& i) { i.request_fingerprint = std::string(63, 'c'); }, differs},
      {"65 digits", [](HeadlessJpsIdentity& i) { i.request_fingerprint = std::string(65, 'c'); }, differs},
      {"one non-hex digit", [](HeadlessJpsIdentity& i) { i.request_fingerprint = std::string(63, 'c') + "g"; },
       differs},
      {"other kind", [](HeadlessJpsIdentity& i) { i.request_kind = "project_rebuild"; }, differs},
      {"other scope", [](HeadlessJpsIdentity& i) { i.scope_parameter_fingerprint = std::string(64, 'B'); }, differs},
  };
  // The identity is built anew in each round, so one case's reset or altered field cannot leak
  // into the next.
  for (const Case& c : cases) {
    HeadlessJpsIdentity identity;
    identity.request_kind = "project_make";
    identity.scope_parameter_fingerprint = std::string(64, 'b');
    identity.request_fingerprint = std::string(64, 'c');
    c.change(identity);
    EXPECT_EQ(error_of(validate_live_scope_identity(identity, scope)), c.expected) << c.name;
  }
}

// A successful check yields the builder's pid, which is compared with the fence's. The refusals
// that follow each alter a single input, so the text identifies the check that noticed it.
TEST(BrokerSelectionChecksTest, ReadySelectionChecksGenerationThenApplicationThenScope) {
  ReadySelection ready;
  EXPECT_EQ(*validate_ready_selection_identity(ready.status, ready.launch, "App", ready.scope),
            ready.pair.fence.builder->pid);

  LaunchStatusInputs other_generation = ready.launch;
  other_generation.generation_fingerprint = std::string(64, 'd');
  EXPECT_EQ(error_of(validate_ready_selection_identity(ready.status, other_generation, "App", ready.scope)),
            "live JPS broker identity does not match the selected IDE generation");
  EXPECT_EQ(error_of(validate_ready_selection_identity(ready.status, ready.launch, "Other", ready.scope)),
            "live JPS broker belongs to a different selected Application");
  // The parameter fingerprint is kept and the kind alone differs, which shows that a matching
  // fingerprint is not enough.
  EXPECT_EQ(error_of(validate_ready_selection_identity(ready.status, ready.launch, "App",
                                                       {"project_rebuild", ready.scope.parameter_fingerprint})),
            "live JPS broker frozen Application scope does not match the selected configuration; recovery is required");
  HeadlessJpsStatus no_identity = ready.status;
  no_identity.identity.reset();
  EXPECT_EQ(error_of(validate_ready_selection_identity(no_identity, ready.launch, "App", ready.scope)),
            "live JPS broker status has no launch identity");
}

// The status decides when it names the requested Application; otherwise the fence on disk does.
// The missing request kind shows the difference: it is harmless while the Application name is
// missing too, but refused once the status names "App".
TEST(BrokerSelectionChecksTest, AStatusWithoutTheApplicationLeavesTheDecisionToTheFence) {
  ReadySelection ready;
  HeadlessJpsStatus preloading = ready.status;
  preloading.identity->application_name.reset();
  preloading.identity->request_kind.reset();  // the live status alone would be refused
  const auto check = [&](const HeadlessJpsStatus& status, std::string_view application) {
    return validate_live_or_durable_selection(status, ready.pair.paths, ready.launch, application, ready.scope);
  };
  EXPECT_EQ(*check(preloading, "App"), ready.pair.fence.builder->pid);

  // A status naming another Application is not refused by itself either: the fence names "App".
  HeadlessJpsStatus other = ready.status;
  other.identity->application_name = "Other";
  EXPECT_EQ(*check(other, "App"), ready.pair.fence.builder->pid);
  // Here neither side helps: the status says "Other", the fence says "App" and the caller asks for
  // "Third", so the refusal comes from the fence comparison.
  EXPECT_EQ(error_of(check(other, "Third")),
            "durable JPS broker ownership does not match the selected Application/IDE generation");

  // Under its own Application the status decides, and its scope is checked.
  HeadlessJpsStatus unscoped = ready.status;
  // The fence would still accept this selection, yet it is not used as a second chance once the
  // status has claimed the Application.
  unscoped.identity->request_kind.reset();
  EXPECT_EQ(error_of(check(unscoped, "App")),
            "live JPS broker has no exact frozen Application scope identity; recovery is required");

  // With the file gone, a status that names no Application has nothing to fall back on, so the
  // same input that passed above is refused.
  fs::remove(ready.pair.paths.fence_path);
  EXPECT_EQ(error_of(check(preloading, "App")), "live JPS broker has no durable exact-selection fence");
}

// The four kinds of text mark the stages of the check: the status by itself, its ordinals, its
// identity against the selection, and finally its agreement with the fence. Each case starts from
// a status that passes, so its change is the cause of the refusal.
TEST(BrokerSelectionChecksTest, FastPathAcceptsOnlyACoherentSnapshotWithItsFence) {
  ReadySelection ready;
  EXPECT_EQ(ready.fast(ready.status), "ok");

  const std::string incoherent = "ready broker status is not a coherent fast-path snapshot";
  const std::string ordinal = "ready broker filesystem ordinal is incoherent";
  const std::string identity = "ready broker identity does not match the selected fast path";
  struct Case {
    const char* name;
    std::function<void(HeadlessJpsStatus&)> change;
    std::string expected;
  };
  // A rescan flag and an ordinal exclude each other: setting the flag while 41 remains is refused,
  // and so is removing 41 while the flag is clear. With an ordinal of 41, a next value of 43 or
  // none at all breaks the sequence.
  const Case cases[] = {
      {"rescan with an ordinal", [](HeadlessJpsStatus& s) { s.fs_needs_rescan = true; }, incoherent},
      {"no rescan without an ordinal", [](HeadlessJpsStatus& s) { s.fs_event_ordinal.reset(); }, incoherent},
      {"old schema", [](HeadlessJpsStatus& s) { s.schema_version = "headless_jps_status.v1"; }, incoherent},
      {"other project", [](HeadlessJpsStatus& s) { s.project_root = "/elsewhere"; }, incoherent},
      {"preloading", [](HeadlessJpsStatus& s) { s.phase = HeadlessJpsPhase::Preloading; }, incoherent},
      {"unhealthy", [](HeadlessJpsStatus& s) { s.healthy = false; }, incoherent},
      {"fallback", [](HeadlessJpsStatus& s) { s.fallback = true; }, incoherent},
      {"delivered", [](HeadlessJpsStatus& s) { s.request_delivered = true; }, incoherent},
      {"gap in the ordinals", [](HeadlessJpsStatus& s) { s.next_fs_event_ordinal = 43; }, ordinal},
      {"no next ordinal", [](HeadlessJpsStatus& s) { s.next_fs_event_ordinal.reset(); }, ordinal},
      {"last ordinal with a next one",
       [](HeadlessJpsStatus& s) {
         // Adding one to the largest unsigned value wraps to 0, so a plain "last + 1 == next"
         // comparison would accept this pair. It must be refused.
         s.fs_event_ordinal = std::numeric_limits<std::uint64_t>::max();
         s.next_fs_event_ordinal = 0;
       },
       ordinal},
      {"no identity", [](HeadlessJpsStatus& s) { s.identity.reset(); }, "ready broker status has no exact identity"},
      {"other product", [](HeadlessJpsStatus& s) { s.identity->product_build = "IC-1"; }, identity},
      {"other capability", [](HeadlessJpsStatus& s) { s.identity->capability_id = "v0"; }, identity},
      {"other Application", [](HeadlessJpsStatus& s) { s.identity->application_name = "Other"; }, identity},
      {"other IDE home", [](HeadlessJpsStatus& s) { s.identity->ide_home = "/ide"; }, identity},
      {"no controller", [](HeadlessJpsStatus& s) { s.identity->controller_pid.reset(); }, identity},
      {"malformed session", [](HeadlessJpsStatus& s) { s.identity->session_id = "not-a-uuid"; }, identity},
      {"other session", [](HeadlessJpsStatus& s) { s.identity->session_id = "1f0e0d0c-0b0a-4908-8706-050403020100"; },
       "ready broker durable identity changed before fast-path delivery"},
      {"other ordinal",
       [](HeadlessJpsStatus& s) {
         // 7 and 8 are consecutive, so the status is coherent by itself; the 41 recorded in the
         // fence is what exposes it.
         s.fs_event_ordinal = 7;
         s.next_fs_event_ordinal = 8;
       },
       "ready broker durable identity changed before fast-path delivery"},
  };
  for (const Case& c : cases) {
    HeadlessJpsStatus status = ready.status;
    c.change(status);
    EXPECT_EQ(ready.fast(status), c.expected) << c.name;
  }
}

// The largest ordinal is the exception to the rule that a next one must be present, as no
// successor can be represented. The fence is rewritten to the same value first, or the durable
// comparison would refuse the status.
TEST(BrokerSelectionChecksTest, FastPathAcceptsTheLastOrdinalWithoutASuccessor) {
  ReadySelection ready;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ready.rewrite_fence([&](DurableBrokerFence& fence) { fence.fs_event_ordinal = kMax; });
  HeadlessJpsStatus status = ready.status;
  status.fs_event_ordinal = kMax;
  status.next_fs_event_ordinal.reset();
  EXPECT_EQ(ready.fast(status), "ok");
}

// The steps depend on their order, since each rewrite keeps the effects of the one before, and the
// fence is removed last because rewriting needs it to exist.
TEST(BrokerSelectionChecksTest, FastPathRefusesAFenceThatChangedOrProcessesThatEnded) {
  ReadySelection ready;
  const std::string changed = "ready broker durable identity changed before fast-path delivery";
  ready.rewrite_fence([](DurableBrokerFence& fence) {
    fence.phase = DurableBrokerPhase::Building;
    fence.request_write_state = JpsRequestWriteState::AttemptedUncertain;
  });
  EXPECT_EQ(ready.fast(ready.status), changed);
  // Phase and write state are put back while the rescan flag is set, so this refusal is due to the
  // flag alone.
  ready.rewrite_fence([](DurableBrokerFence& fence) {
    fence.phase = DurableBrokerPhase::Ready;
    fence.request_write_state = JpsRequestWriteState::NotAttempted;
    fence.fs_needs_rescan = true;
  });
  EXPECT_EQ(ready.fast(ready.status), changed);
  // Acceptance after three rewrites shows that the earlier refusals came from the fence's contents
  // and not from the file having been replaced.
  ready.rewrite_fence([](DurableBrokerFence& fence) { fence.fs_needs_rescan = false; });
  EXPECT_EQ(ready.fast(ready.status), "ok");

  // The controller has exited: its recorded instance is gone although the pid was reaped by nobody.
  ::kill(ready.controller.pid, SIGKILL);
  // The child is left as a zombie, so its pid still exists and a check that merely asked whether
  // the pid is in use would pass. The fixture's destructor reaps it.
  testing::await_exit_unreaped(ready.controller);
  EXPECT_EQ(ready.fast(ready.status), "ready broker process identity is no longer current");

  // The controller is still dead here, yet the missing fence is what gets reported, so the fence
  // is looked up before the processes are judged.
  fs::remove(ready.pair.paths.fence_path);
  EXPECT_EQ(ready.fast(ready.status), "ready broker has no durable ownership fence");
}

TEST(BrokerSelectionChecksTest, FastPathRefusesOutputRootsThatNoLongerHaveTheirIdentity) {
  ReadySelection ready;
  fs::create_directories(ready.pair.root / "out");
  // The directory must exist before its ownership is captured, and the captured identity has to be
  // in the fence before the directory is swapped.
  ready.rewrite_fence([&](DurableBrokerFence& fence) {
    fence.output_roots = *capture_durable_output_ownership(ready.pair.root, {ready.pair.root / "out"});
  });
  // Establishes that the recorded root is accepted while untouched; without this the refusal at
  // the end could have another cause.
  ASSERT_EQ(ready.fast(ready.status), "ok");
  // Moved aside, not removed: a removed directory's inode could be given to its replacement.
  fs::rename(ready.pair.root / "out", ready.pair.root / "out-old");
  fs::create_directories(ready.pair.root / "out");
  EXPECT_NE(ready.fast(ready.status), "ok");
}

TEST(BrokerSelectionChecksTest, EngineChecksUseTheirAccountsPaths) {
  ReadySelection ready;
  // The paths are not passed to the fast check here, so they have to come from this home
  // directory, which must be the one the fixture's fence was created under.
  BrokerSelectionChecks checks(ready.pair.dir / "home");
  EXPECT_TRUE(checks.validate_fast_ready_broker_selection(ready.status, ready.pair.root, "App", ready.ide.ide));
  EXPECT_TRUE(
      checks.validate_live_or_durable_selection(ready.pair.paths, ready.launch, "App", ready.scope, ready.status));
  ResolvedBuildScope scope;
  scope.request_kind = ready.scope.kind;
  scope.scope_parameter_fingerprint = ready.scope.parameter_fingerprint;
  EXPECT_TRUE(checks.validate_live_scope_identity(*ready.status.identity, scope));
  EXPECT_EQ(*checks.validate_ready_selection_identity(ready.status), ready.pair.fence.builder->pid);
}

// The leading number must be exactly 11, followed by the end of the text or by ".", "+" or "-" in
// the accepted samples. "110" shows that a bare prefix match is not enough, and " 11" that blanks
// are not trimmed.
TEST(BrokerSelectionChecksTest, CleanMaintenanceNeedsJava11) {
  for (const char* version : {"11", "11.0.22", "11+28", "11-ea"}) {
    EXPECT_TRUE(validate_clean_maintenance_runtime(version)) << version;
  }
  for (const char* version : {"", "1.8.0_402", "17.0.9", "110", "1", "+11", " 11"}) {
    EXPECT_EQ(error_of(validate_clean_maintenance_runtime(version)),
              "clean-maintenance preservation requires the validated JDK 11 runtime")
        << version;
  }
}

}  // namespace
}  // namespace velmora::headless_jps
