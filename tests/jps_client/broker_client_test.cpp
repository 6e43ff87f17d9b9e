/*
 * Runs the foreground and inner Build entry points against a fake broker process working on a
 * temporary project and home. ClientFixture plugs one ClientSelection into the services both as
 * launch model and as broker checks, so its counters tell how far a Build got, while the fake's
 * request record tells what was sent to it. A test that expects a live broker starts it before the
 * Build call; otherwise the client may spawn the fake_broker helper, which here exits before
 * READY. Foreground results hold either an outcome or a closed admission, and two helpers unpack
 * them.
 */
#include "jps_client/broker_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "build_accelerator/locks.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_state/broker_paths.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = HeadlessJpsBuildOutcome::Kind;

// The test's own launch model and broker checks: Application "App" of the project, with a Make
// policy the test sets; a READY broker for "App" serves the fast path unless `refuse_fast` is set.
class ClientSelection final : public LaunchModel, public BrokerSelectionChecks {
 public:
  // Resetting this to nullopt leaves the Make policy unresolved, which ends a Build as
  // Unavailable.
  std::optional<SelectedMakePolicy> policy = SelectedMakePolicy{HeadlessJpsBuildScope::Application, false};
  bool refuse_fast = false;
  // Counts launch discoveries. Zero shows that a Build ended before it looked at the project's
  // launch.
  int discovered = 0;
  int fast_checks = 0;
  std::vector<std::string> scopes;  // "{application} {scope} {flag}" of each scope resolution

  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path& root, const std::optional<fs::path>&,
                                                        const std::optional<std::string>&) override {
    ++discovered;
    LaunchStatusInputs launch;
    launch.project_root = TRY(canonical_directory(root, "project root"));
    return launch;
  }
  std::optional<SelectedMakePolicy> make_policy(const LaunchStatusInputs&) override { return policy; }
  Result<SelectedScopeIdentity> resolve_request_scope(const LaunchStatusInputs&, std::string_view application,
                                                      HeadlessJpsBuildScope scope, bool no_error_check) override {
    // Recorded in call order, so a rebuild is seen to resolve twice: "App application false" for
    // the Make policy, then "App project_rebuild false" for itself.
    scopes.push_back(fmt::format("{} {} {}", application, scope_name(scope), no_error_check));
    // The identity is the same for each scope, so tests tell scopes apart by `scopes` and by the
    // request sent, never by this value.
    return SelectedScopeIdentity{"application_make", std::string(64, 'a')};
  }
  Status validate_selected_application_and_ownership(const LaunchStatusInputs&, std::string_view,
                                                     std::optional<std::uint32_t>) override {
    return ok();
  }
  Result<fs::path> resolve_ide_contents(const fs::path& ide) override { return ide / "Contents"; }
  HeadlessJpsBuildOutcome dry_run(const HeadlessJpsBuildRequest&) override {
    HeadlessJpsBuildOutcome outcome;
    outcome.kind = Kind::Completed;
    // A text found nowhere else in the services, so a test that sees it knows that the outcome
    // came from here.
    outcome.stdout_text = "Dry run: test";
    return outcome;
  }
  Status validate_fast_ready_broker_selection(const HeadlessJpsStatus& status, const fs::path&, std::string_view,
                                              const fs::path&) override {
    // Counted before the decision, so a refused fast path counts as well: with `refuse_fast` set,
    // a Build that tries it still leaves 1.
    ++fast_checks;
    // A status that is not Ready is refused even with `refuse_fast` unset, so a preloading broker
    // cannot take the fast path.
    if (refuse_fast || status.phase != HeadlessJpsPhase::Ready) return VelmoraError::message("not taken");
    return ok();
  }
  Status validate_live_or_durable_selection(const BrokerPaths&, const LaunchStatusInputs&, std::string_view,
                                            const SelectedScopeIdentity&, const HeadlessJpsStatus&) override {
    return ok();
  }
  Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status) override {
    // A status without an identity is no error here; it yields an empty builder pid.
    return status.identity ? status.identity->builder_pid : std::nullopt;
  }
};

// Member order matters: `dir` comes first because the paths are built from it, and it is destroyed
// last. `services` holds plain pointers to `selection` and a lambda that captures `this`, so a
// fixture must stay where it was constructed. Tests declare their FakeBrokerProcess after the
// fixture, so the process object goes away while the directories still exist.
struct ClientFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  // Made canonical so that the request, the lease and the fake broker start from one spelling of
  // the path, even where the temporary directory is reached through a symlink.
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path record = dir / "requests";
  ClientSelection selection;
  HeadlessJpsBuildServices services{ExactStopContext{headless_jps::exact_stale_recovery_services(), home}};
  HeadlessJpsBuildRequest request;
  // Gets one entry per reclaimer request, so its size also tells how many Builds asked for one.
  std::vector<rt::Clock::time_point> reclaimer_deadlines;
  ClientFixture() {
    // The home must exist even in tests without a broker: the dry-run test asks whether it is
    // empty, and fs::is_empty throws on a missing path.
    fs::create_directories(home);
    fs::create_directories(dir / "IDE.app/Contents");
    services.launch_model = &selection;
    services.checks = &selection;
    // What a Build spawns when no live broker serves it. Started this way the helper exits with
    // status 0 before READY, and tests recognise a spawn by that reason.
    services.broker_executable = testing::helper_path("fake_broker");
    // Notes the deadline and then refuses, so a Build that needs a reclaimer ends with the text
    // below as its reason.
    services.reclaimer_for_launch =
        [this](const LaunchStatusInputs&, const std::optional<fs::path>&,
               const build_accelerator::BuildAcceleratorOperationLease&,
               rt::Clock::time_point deadline) -> std::expected<std::unique_ptr<BrokerMemoryReclamation>, std::string> {
      reclaimer_deadlines.push_back(deadline);
      return std::unexpected("test reclaimer refused");
    };
    request.project_root = root;
    request.application_name = "App";
    request.ide_app_path = dir / "IDE.app";
    // Names the marker without creating it. A Build is cancelled once a file exists here, and an
    // empty one is enough.
    request.cancel_file = dir / "cancel";
    request.block_build_on_low_memory = false;  // as the fake's fence records it
  }
  // Takes the lease in the test's home and moves it out to the caller. The result has two layers:
  // an error carries its own text, while a success around an empty optional means that the wait
  // was cancelled.
  build_accelerator::BuildAcceleratorOperationLease lease(const fs::path& project) const {
    auto lease = build_accelerator::acquire_build_accelerator_operation_lease(project, std::nullopt, home);
    EXPECT_TRUE(lease && *lease) << (lease ? "cancelled" : lease.error().text());
    return std::move(**lease);
  }
  // Takes a lease of `root` for this one Build and passes it on. The inner entry point instead
  // gets a pointer to a lease, or null for none, which is why some tests call it directly.
  ForegroundHeadlessJpsBuildResult foreground(rt::Clock::time_point deadline) {
    return run_foreground_headless_jps_build(request, lease(root), deadline, services);
  }
  // A missing record reads as an empty string, so a test can compare against "" to show that the
  // broker was sent nothing.
  std::string requests() const { return fs::exists(record) ? testing::read_file(record) : std::string(); }
  // Finds the first recorded Build request, skipping others such as a Status before it. The record
  // has one request per line; without a Build the result is empty, and a check that looks for text
  // in it then fails.
  std::string build_line() const {
    std::istringstream lines(requests());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("command":"build")") != std::string::npos) return line;
    }
    return {};
  }
};

// On the wrong alternative this records a failure and returns a default outcome, where std::get
// alone would throw and hide the test's remaining checks.
HeadlessJpsBuildOutcome foreground_outcome(const ForegroundHeadlessJpsBuildResult& result) {
  EXPECT_TRUE(std::holds_alternative<HeadlessJpsBuildOutcome>(result));
  return std::holds_alternative<HeadlessJpsBuildOutcome>(result) ? std::get<HeadlessJpsBuildOutcome>(result)
                                                                 : HeadlessJpsBuildOutcome{};
}

// Same approach for a closed admission, with an empty reason standing in on failure.
std::string closed_reason(const ForegroundHeadlessJpsBuildResult& result) {
  EXPECT_TRUE(std::holds_alternative<AdmissionClosed>(result));
  return std::holds_alternative<AdmissionClosed>(result) ? std::get<AdmissionClosed>(result).reason : std::string();
}

// Without a closure the outcome passes through unchanged. CancelledUnsettled replaces it by a
// Cancelled outcome built around the closure's message. The other three kinds discard it, "stage"
// included, and return closed admission with the bare message.
TEST(HeadlessJpsBrokerClient, TheWrapperFoldsTheRecordedClosure) {
  using Closure = ForegroundJpsAdmissionClosure;
  const auto outcome = HeadlessJpsBuildOutcome::unavailable("stage");
  EXPECT_EQ(foreground_outcome(complete_foreground_headless_jps_build_result(outcome, std::nullopt)), outcome);
  const auto unsettled = foreground_outcome(
      complete_foreground_headless_jps_build_result(outcome, Closure{Closure::Kind::CancelledUnsettled, "no proof"}));
  EXPECT_EQ(unsettled.kind, Kind::Cancelled);
  // Still false although fallback is withheld: the kind and the text carry that, not the delivery
  // flag.
  EXPECT_FALSE(unsettled.request_delivered);
  EXPECT_EQ(unsettled.stdout_text,
            "Build was cancelled before JPS request delivery; fallback authority was withheld because exact broker "
            "settlement was not proved: no proof");
  for (const auto kind :
       {Closure::Kind::OwnershipClosed, Closure::Kind::DeadlineExpired, Closure::Kind::BoundaryFailed}) {
    EXPECT_EQ(closed_reason(complete_foreground_headless_jps_build_result(outcome, Closure{kind, "m"})), "m");
  }
}

TEST(HeadlessJpsBrokerClient, ApplicationNamesAreTrimmedAndBounded) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit lies between 256 and 257. Blanks around a name are tolerated, but a name of
  // blanks alone is empty. Control characters inside are refused, among them tab, DEL and U+0085,
  // and so is the byte 0xff, which cannot occur in UTF-8. U+00A0 is a space and no control
  // character, so it may stand inside a name.
  const Case cases[] = {
      {" Policy ", true},   {std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {"", false},
      {" \t ", false},      {"Pol\ticy", false},           {"Pol\u0085icy", false},        {"Pol\x7ficy", false},
      {"Polic\xff", false}, {"Pol\u00a0icy", true}};
  for (const Case& c : cases) EXPECT_EQ(valid_broker_application_name(c.name), c.valid) << c.name;
}

TEST(HeadlessJpsBrokerClient, APassedDeadlineClosesAdmissionBeforeAnythingIsTouched) {
  ClientFixture f;
  // A READY broker is there to be contacted, so the empty record below shows that the client held
  // back; with no broker it would prove nothing.
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  const std::string reason = closed_reason(f.foreground(rt::Clock::now() - 1s));
  EXPECT_NE(reason.find("deadline expired before standalone JPS fast-path inspection"), std::string::npos) << reason;
  // Not even a Status was sent.
  EXPECT_EQ(f.requests(), "");
  EXPECT_EQ(f.selection.discovered, 0);
  EXPECT_FALSE(broker.exited());
}

TEST(HeadlessJpsBrokerClient, ACancelMarkerAtTheFirstCheckpointStopsTheBrokerExactly) {
  ClientFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  // The marker is written before the Build starts, so the very first checkpoint finds it.
  testing::write_file(*f.request.cancel_file, "");
  const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
  EXPECT_EQ(outcome.kind, Kind::Cancelled) << outcome.reason;
  EXPECT_EQ(outcome.stdout_text, "Build was cancelled before standalone JPS fast-path inspection.");
  EXPECT_FALSE(outcome.request_delivered);
  // Cancelling also ends the live broker, and with status 0, which sets a requested stop apart
  // from a kill by signal.
  EXPECT_EQ(broker.wait_exit_status(), 0);
  EXPECT_EQ(f.requests().find(R"("command":"build")"), std::string::npos);
  EXPECT_EQ(f.selection.discovered, 0);
}

TEST(HeadlessJpsBrokerClient, WithoutALiveBrokerTheSpawnDecidesOverAStaleFence) {
  ClientFixture f;
  {
    // SIGKILL gives the process no chance to remove its fence. Waiting for its exit makes sure
    // that it is dead before the client looks, so the client meets a stale fence and not a live
    // broker.
    testing::FakeBrokerProcess crashed(f.root, f.home, f.record);
    ::kill(crashed.pid(), SIGKILL);
    (void)crashed.wait_exit_status();
  }
  const BrokerPaths paths = *broker_paths(f.root, f.home);
  // Guards the last check of this test: had the crash left no fence, its absence at the end would
  // say nothing about the client.
  ASSERT_TRUE(fs::exists(paths.fence_path));
  const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
  EXPECT_EQ(outcome.kind, Kind::Unavailable) << outcome.reason;
  // The reason comes from the newly spawned helper and quotes its command line, so the stale fence
  // did not end the Build by itself.
  EXPECT_TRUE(
      outcome.reason.starts_with("persistent JPS broker exited before READY (exit status: 0): argv: "
                                 "headless-jps-broker"))
      << outcome.reason;
  EXPECT_FALSE(fs::exists(paths.fence_path));
}

TEST(HeadlessJpsBrokerClient, TheDeadlineIsCutTo210SecondsAndOnlyABlockingLeasedBuildReclaims) {
  ClientFixture f;
  f.request.block_build_on_low_memory = true;
  const auto lease = f.lease(f.root);
  // Taken before the call, so that the client's own clock reading falls between this one and the
  // one made after the call. That brackets the cut deadline without knowing its exact value.
  const auto before = rt::Clock::now();
  const auto far = run_headless_jps_build_inner(f.request, before + 15min, &lease, nullptr, f.services);
  EXPECT_EQ(far.kind, Kind::Unavailable) << far.reason;
  EXPECT_EQ(far.reason, "test reclaimer refused");  // the project never had a broker: the stop is proved
  const auto near_deadline = rt::Clock::now() + 30s;
  (void)run_headless_jps_build_inner(f.request, near_deadline, &lease, nullptr, f.services);
  ASSERT_EQ(f.reclaimer_deadlines.size(), 2u);
  // The requested 15 minutes are 900 seconds and exceed the limit, so the reclaimer gets the start
  // of the Build plus 210 seconds. The second request, 30 seconds away, is below the limit and
  // arrives unchanged.
  EXPECT_GE(f.reclaimer_deadlines[0], before + 210s);
  EXPECT_LE(f.reclaimer_deadlines[0], rt::Clock::now() + 210s);
  EXPECT_EQ(f.reclaimer_deadlines[1], near_deadline);

  // Without a deadline a leased reclaiming Build cannot start.
  EXPECT_EQ(run_headless_jps_build_inner(f.request, std::nullopt, &lease, nullptr, f.services).reason,
            "foreground JPS reclamation lost its absolute operation deadline");
  // Without the blocking policy, or without the lease, there is no reclaimer: the broker is spawned.
  f.request.block_build_on_low_memory = false;
  const auto spawned = run_headless_jps_build_inner(f.request, rt::Clock::now() + 20s, &lease, nullptr, f.services);
  EXPECT_TRUE(
      spawned.reason.starts_with("persistent JPS broker exited before READY (exit status: 0): argv: "
                                 "headless-jps-broker"))
      << spawned.reason;
  // Still two entries: neither the Build without a deadline nor the one without the blocking
  // policy asked for a reclaimer.
  EXPECT_EQ(f.reclaimer_deadlines.size(), 2u);
}

TEST(HeadlessJpsBrokerClient, ADryRunTouchesNoBroker) {
  ClientFixture f;
  f.request.dry_run = true;
  // A single blank trims to nothing. The name is checked ahead of the dry run, so this is refused
  // although no broker would be involved.
  f.request.application_name = " ";
  const auto refused = run_headless_jps_build(f.request, f.services);
  EXPECT_EQ(refused.kind, Kind::Unavailable);
  EXPECT_EQ(refused.reason, "application_name is empty or invalid");
  EXPECT_FALSE(refused.request_delivered);
  f.request.application_name = " App ";
  // Checkpoint A is not asked in a dry run, even with a passed deadline.
  const auto dry = run_headless_jps_build_inner(f.request, rt::Clock::now() - 1s, nullptr, nullptr, f.services);
  EXPECT_EQ(dry.kind, Kind::Completed);
  EXPECT_EQ(dry.stdout_text, "Dry run: test");
  // Neither broker state nor a lock file was written to the home.
  EXPECT_TRUE(fs::is_empty(f.home));
  EXPECT_EQ(f.selection.discovered, 0);
}

TEST(HeadlessJpsBrokerClient, AnInvalidNameStopsTheBrokerExactlyBeforeReportingUnavailable) {
  ClientFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  // One character over the limit of 256.
  f.request.application_name = std::string(257, 'a');
  const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
  EXPECT_EQ(outcome.kind, Kind::Unavailable);
  EXPECT_EQ(outcome.reason, "application_name is empty or invalid");
  // A name that is refused outright still costs the live broker a Stop, so Unavailable is not
  // reported while that broker could go on running.
  EXPECT_NE(f.requests().find(R"("command":"stop")"), std::string::npos);
  EXPECT_EQ(broker.wait_exit_status(), 0);
}

TEST(HeadlessJpsBrokerClient, TheRequestIsSentWithTheMakePolicyOrAsARebuild) {
  {  // an Application request that the fast path does not take is sent with the Make policy
    ClientFixture f;
    testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
    f.selection.refuse_fast = true;
    // Both values differ from what the fixture's request asks for, so finding them in the recorded
    // request shows that they came from the policy.
    f.selection.policy = SelectedMakePolicy{HeadlessJpsBuildScope::ApplicationIncludingOsgi, true};
    f.request.application_name = " App ";
    const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
    EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
    EXPECT_EQ(f.selection.fast_checks, 1);
    // One resolution suffices here, made with the policy's scope and flag and with the blanks
    // around the name removed.
    EXPECT_EQ(f.selection.scopes, std::vector<std::string>{"App application_including_osgi true"});
    const std::string line = f.build_line();
    EXPECT_NE(line.find(R"("scope":"application_including_osgi")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("ignore_gosu_fail_on_error":true)"), std::string::npos) << line;
    // A completed Build leaves the broker running.
    EXPECT_FALSE(broker.exited());
  }
  {  // a rebuild never takes the fast path, keeps its scope and loses the no-error-check flag
    ClientFixture f;
    testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
    f.request.scope = HeadlessJpsBuildScope::ProjectRebuild;
    // Set so that the test can see it dropped: neither the resolved scope nor the recorded request
    // may carry it as true.
    f.request.ignore_gosu_fail_on_error = true;
    const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
    EXPECT_EQ(outcome.kind, Kind::Completed) << outcome.reason;
    EXPECT_EQ(f.selection.fast_checks, 0);
    EXPECT_EQ(f.selection.scopes, (std::vector<std::string>{"App application false", "App project_rebuild false"}));
    const std::string line = f.build_line();
    EXPECT_NE(line.find(R"("scope":"project_rebuild")"), std::string::npos) << line;
    // An empty line would pass this check too; the scope check above rules that out.
    EXPECT_EQ(line.find(R"("ignore_gosu_fail_on_error":true)"), std::string::npos) << line;
  }
  {  // no Make policy: unavailable after the exact stop
    ClientFixture f;
    f.selection.policy.reset();
    const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
    EXPECT_EQ(outcome.kind, Kind::Unavailable);
    EXPECT_EQ(outcome.reason, "selected Application Make policy was not resolved");
  }
}

TEST(HeadlessJpsBrokerClient, AnotherMemoryPolicyReplacesOnlyAnIdleBrokerUnderTheLease) {
  {  // idle broker, lease: stopped exactly (keeping its checkpoint) and a new broker spawned
    ClientFixture f;
    testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
    f.request.block_build_on_low_memory = true;
    f.services.reclaimer_for_launch = {};  // the engine's own, which releases nothing
    const auto outcome = foreground_outcome(f.foreground(rt::Clock::now() + 20s));
    EXPECT_EQ(broker.wait_exit_status(), 0);
    // Replacing a broker keeps its checkpoint, whereas a plain release asks for "invalidate".
    EXPECT_NE(f.requests().find(R"("checkpoint_disposition":"preserve_after_clean_release")"), std::string::npos)
        << f.requests();
    // The replacement is the helper that exits before READY, so the Build cannot complete. Its
    // logged command line holds the changed policy, which proves that a new broker was started
    // with it.
    EXPECT_EQ(outcome.kind, Kind::Unavailable);
    EXPECT_NE(outcome.reason.find("--block-build-on-low-memory true"), std::string::npos) << outcome.reason;
  }
  {  // a broker that attempted a request write: admission closes, the broker stays
    ClientFixture f;
    testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1", "FAKE_BROKER_ATTEMPTED=1"});
    f.request.block_build_on_low_memory = true;
    f.services.reclaimer_for_launch = {};
    EXPECT_EQ(closed_reason(f.foreground(rt::Clock::now() + 20s)),
              "JPS broker memory policy cannot change while a Build is active or settling");
    EXPECT_FALSE(broker.exited());
    // Without the lease (and without a slot) the closure claims delivery, so nothing falls back.
    const auto unleased = run_headless_jps_build_inner(f.request, rt::Clock::now() + 20s, nullptr, nullptr, f.services);
    EXPECT_EQ(unleased.kind, Kind::Failed);
    EXPECT_EQ(unleased.reason, "changing the JPS broker memory policy requires the foreground Build operation lease");
    EXPECT_TRUE(unleased.request_delivered);
    EXPECT_FALSE(broker.exited());
  }
}

TEST(HeadlessJpsBrokerClient, ALeaseOfAnotherProjectEndsTheBuildAtOnce) {
  ClientFixture f;
  // A second real project under the same home, so its lease is valid in itself and wrong just for
  // this request.
  const fs::path other = fs::canonical(testing::write_build_project(f.dir / "other"));
  const auto outcome = foreground_outcome(
      run_foreground_headless_jps_build(f.request, f.lease(other), rt::Clock::now() + 20s, f.services));
  EXPECT_EQ(outcome.kind, Kind::Unavailable);
  EXPECT_EQ(outcome.reason, "Build Accelerator foreground operation lease does not belong to the requested project");
  // The lease is compared with the project before launch discovery.
  EXPECT_EQ(f.selection.discovered, 0);
}

}  // namespace
}  // namespace velmora::headless_jps
