/*
 * Checks when the status of a live broker may be accepted for a selected project, IDE and
 * Application. LiveFixture builds a launch that fits the fake broker's fence and passes a status,
 * the broker's endpoint and the checks to inspect_live_selection. A passive preload takes one
 * route: it is proved against the fence before and after the ownership callback, then given the
 * Application name and sealed. A status that already names a request takes another, where its
 * Application and scope must fit the selection and it comes back unsealed. The last two tests call
 * the scope and fence rules directly, without a broker.
 */
#include "jps_client/status_observation/live_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_handle.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::status_observation {
namespace {

namespace fs = std::filesystem;
using Phase = HeadlessJpsPhase;

// The test's own Application and scope checks: "App" only, and a live identity whose request
// kind is its scope's.
class LiveChecks final : public LaunchModel, public BrokerSelectionChecks {
 public:
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path&, const std::optional<fs::path>&,
                                                        const std::optional<std::string>&) override {
    // The launch is handed in ready-made by the fixture, so nothing here should need to discover
    // one.
    return VelmoraError::message("not needed here");
  }
  Status validate_selected_application(const LaunchStatusInputs&, std::string_view application) override {
    if (application != "App") return VelmoraError::message("no such Application");
    return ok();
  }
  Status validate_selected_application_and_ownership(const LaunchStatusInputs& launch, std::string_view application,
                                                     std::optional<std::uint32_t>) override {
    // Leaves the builder out of account and applies the plain name rule, so both entry points
    // refuse the same names.
    return validate_selected_application(launch, application);
  }
  Status validate_live_scope_identity(const HeadlessJpsIdentity& identity, const ResolvedBuildScope& scope) override {
    if (identity.request_kind != scope.request_kind) return VelmoraError::message("another scope");
    return ok();
  }
};

// A launch that matches the fake broker's fence, and statuses of it.
struct LiveFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  LaunchStatusInputs launch;
  ResolvedBuildScope scope;
  LiveChecks checks;
  // The builder argument of each call to the ownership callback. An empty vector shows that the
  // callback was not used at all.
  std::vector<std::optional<std::uint32_t>> ownership;
  // Runs inside the ownership callback, so a test can change the fence between the two proofs.
  // When it is not set, nothing extra happens.
  std::function<void()> during_ownership;
  LiveFixture() {
    fs::create_directories(home);
    // The launch takes its values from this fence instead of repeating them, so the two cannot
    // drift apart when the shared fixture changes.
    const DurableBrokerFence fence = testing::stopping_broker_fence(root);
    launch.project_root = root;
    launch.product_build = fence.product_build;
    launch.jdk_version = fence.jdk_version;
    launch.generation_fingerprint = fence.generation_fingerprint;
    launch.ide_home = fence.ide_home;
    launch.java_executable = fence.java_executable;
    launch.compile_server_root = fence.compile_server.path;
    scope.request_kind = "application_make";
    scope.scope_parameter_fingerprint = std::string(64, 'b');
  }
  // A preload as a broker would report it: the identity describes the launch but is given no
  // Application name or request kind, and the status is not marked healthy. Tests start from this
  // and change the one part they are about.
  HeadlessJpsStatus preload() const {
    HeadlessJpsStatus status = HeadlessJpsStatus::unavailable(root, "preloading");
    status.warnings.clear();
    status.phase = Phase::Preloading;
    HeadlessJpsIdentity identity;
    identity.product_build = launch.product_build;
    identity.capability_id = "zedorizid-jps-terminal-abi-v1";
    identity.jdk_version = launch.jdk_version;
    identity.generation_fingerprint = launch.generation_fingerprint;
    identity.ide_home = launch.ide_home;
    identity.java_executable = launch.java_executable;
    identity.compile_server_root = launch.compile_server_root;
    status.identity = identity;
    return status;
  }
  BrokerPaths paths() const { return *broker_paths(root, home); }
  // Needs a running fake broker, because the expected endpoint is read from that broker's files.
  // The status is paired with this endpoint as if the broker had just answered with it.
  Result<HeadlessJpsStatus> inspect(HeadlessJpsStatus status, std::string_view application = "App",
                                    std::uint64_t inode_change = 0) {
    auto endpoint = expected_broker_endpoint(paths(), root);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    // Zero leaves the endpoint as it is. With 1 the inode no longer fits the real socket, which
    // looks like a replaced broker without touching the running one.
    endpoint->socket_inode += inode_change;
    LiveSelectionServices services{checks, checks,
                                   [this](const fs::path&, std::optional<std::uint32_t> builder) -> Status {
                                     ownership.push_back(builder);
                                     if (during_ownership) during_ownership();
                                     return ok();
                                   }};
    return inspect_live_selection({std::move(status), *endpoint}, paths(),
                                  LiveSelection{launch, application, scope, false}, services);
  }
};

// Turns success into the word `accepted`, so a status that wrongly passes shows up as a plain text
// mismatch.
std::string error_of(const Result<HeadlessJpsStatus>& result) { return result ? "accepted" : result.error().text(); }

TEST(HeadlessJpsLiveSelection, APassivePreloadIsProvedNamedAndSealed) {
  LiveFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.dir / "requests");
  const auto accepted = f.inspect(f.preload());
  ASSERT_TRUE(accepted) << accepted.error().text();
  // The status went in without a name; the inspection fills it in from the selection.
  EXPECT_EQ(accepted->identity->application_name, "App");
  EXPECT_TRUE(has_verified_passive_preload_presentation(*accepted));
  // One call, with no builder given, is what a passive preload is expected to cause.
  EXPECT_EQ(f.ownership, std::vector<std::optional<std::uint32_t>>{std::nullopt});

  struct Case {
    const char* what;
    std::function<void(HeadlessJpsStatus&)> change;
    std::string_view application;
    std::uint64_t inode_change;
    std::string expected;
  };
  // Each row spoils one thing about a preload that would otherwise be accepted, so its error text
  // identifies the check that refused it.
  const Case cases[] = {
      {"healthy preload", [](HeadlessJpsStatus& s) { s.healthy = true; }, "App", 0,
       "passive observation is not coherent broker preparation"},
      {"another Application", [](HeadlessJpsStatus& s) { s.identity->application_name = "Admin"; }, "App", 0,
       "passive JPS preparation lost its exact broker/generation boundary"},
      {"another selection", [](HeadlessJpsStatus&) {}, "Admin", 0,
       "durable JPS broker ownership does not match the selected Application/IDE generation"},
      {"replaced broker", [](HeadlessJpsStatus&) {}, "App", 1,
       "observed JPS broker endpoint changed during inspection"},
      {"no identity", [](HeadlessJpsStatus& s) { s.identity.reset(); }, "App", 0,
       "live JPS broker status has no launch identity"},
  };
  for (const Case& c : cases) {
    // A new status for each row keeps the changes from adding up. The broker can be shared, since
    // the rows alter just the status, the selected name or a copy of the endpoint.
    HeadlessJpsStatus status = f.preload();
    c.change(status);
    EXPECT_EQ(error_of(f.inspect(status, c.application, c.inode_change)), c.expected) << c.what;
  }
  EXPECT_FALSE(broker.exited());
}

TEST(HeadlessJpsLiveSelection, AGenerationThatAdvancesBetweenTheTwoProofsIsRefused) {
  LiveFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.dir / "requests");
  // Rewrites the broker's real fence file while the inspection is under way, so the second proof
  // reads something other than the first did.
  f.during_ownership = [&] {
    auto loaded = read_durable_broker_fence_snapshot(f.paths().fence_path, f.root);
    // Two conditions: the read succeeded, and it found a fence. A failed assertion here leaves
    // only the lambda, not the test.
    ASSERT_TRUE(loaded && *loaded);
    auto handle = DurableBrokerFenceHandle::from_loaded(f.paths().fence_path, std::move(**loaded));
    ASSERT_TRUE(handle->update([](DurableBrokerFence& fence) -> Status {
      // The ordinal goes up by one and the other fields are left alone, so broker, phase and
      // launch still fit. The advance alone has to cause the refusal.
      ++fence.fs_event_ordinal;
      return ok();
    }));
  };
  EXPECT_EQ(error_of(f.inspect(f.preload())), "JPS compiler generation advanced during passive inspection");
}

TEST(HeadlessJpsLiveSelection, AnyOtherStatusMustNameTheSelectionAndItsScope) {
  LiveFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.dir / "requests");
  HeadlessJpsStatus ready = f.preload();
  ready.phase = Phase::Ready;
  ready.ready = true;
  // Healthy is right for this phase, while the same flag on a passive preload is refused in the
  // test above.
  ready.healthy = true;
  ready.identity->application_name = "App";
  ready.identity->request_kind = "application_make";
  const auto accepted = f.inspect(ready);
  ASSERT_TRUE(accepted) << accepted.error().text();
  // Comparing the encoded forms shows that the accepted status comes back as it went in, with
  // nothing added to it.
  EXPECT_EQ(*encode_status(*accepted), *encode_status(ready));
  EXPECT_FALSE(has_verified_passive_preload_presentation(*accepted));
  EXPECT_TRUE(f.ownership.empty());  // the launch model's own ownership check ran instead

  HeadlessJpsStatus other = ready;
  other.identity->application_name = "Admin";
  EXPECT_EQ(error_of(f.inspect(other)), "live JPS broker belongs to another selected Application");
  HeadlessJpsStatus rebuild = ready;
  // The identity still names `App`, so it passes the Application rule and is refused for its
  // request kind.
  rebuild.identity->request_kind = "project_rebuild";
  EXPECT_EQ(error_of(f.inspect(rebuild)),
            "observed JPS request is not the selected Make or an allowed active fixed Build scope");
  // The endpoint rule holds for a ready status too, not just for a preload.
  EXPECT_EQ(error_of(f.inspect(ready, "App", 1)), "observed JPS broker endpoint changed during inspection");
}

TEST(HeadlessJpsLiveSelection, ObservedScopes) {
  ResolvedBuildScope selected;
  selected.request_kind = "application_make";
  // With no request kind observed there is nothing to contradict the selection, so the selected
  // scope stands.
  EXPECT_EQ(*observed_scope(std::nullopt, Phase::Ready, selected, false), selected);
  EXPECT_EQ(*observed_scope("application_make", Phase::Building, selected, false), selected);
  // A rebuild is refused in Ready but accepted while Building a few lines below, with the same
  // last argument: the phase makes the difference.
  EXPECT_FALSE(observed_scope("project_rebuild", Phase::Ready, selected, false));
  // Passing true as the last argument does not help in Preloading, while the same kind is accepted
  // in Stopping below.
  EXPECT_FALSE(observed_scope("project_make", Phase::Preloading, selected, true));
  const auto rebuild = observed_scope("project_rebuild", Phase::Building, selected, false);
  ASSERT_TRUE(rebuild);
  EXPECT_EQ(rebuild->request_kind, "project_rebuild");
  // The scope handed back is the rebuild's own and covers tests; it is not a copy of the selected
  // one.
  EXPECT_TRUE(rebuild->include_tests);
  const auto make = observed_scope("project_make", Phase::Stopping, selected, true);
  ASSERT_TRUE(make);
  EXPECT_EQ(make->request_kind, "project_make");
  EXPECT_TRUE(make->include_tests);
}

TEST(HeadlessJpsLiveSelection, ThePreloadFenceMustBeIdleReadyOrTheStatusPhase) {
  LiveFixture f;
  DurableBrokerFence fence = testing::stopping_broker_fence(f.root);
  // The shared fence describes a stopping broker, so its request state is reset here and its phase
  // is set row by row below.
  fence.request_write_state = JpsRequestWriteState::NotAttempted;
  // The two numbers have to agree with what the fence records; the last check changes 2 to 3 and
  // is refused.
  const ExpectedBrokerEndpoint endpoint{fence.broker, 1, 2};
  HeadlessJpsStatus preloading = f.preload();
  HeadlessJpsStatus replacement = f.preload();
  replacement.phase = Phase::ReplacementPreloading;
  // Unlike the plain preload, a replacement is accepted with the healthy and delivered flags set.
  replacement.healthy = true;
  replacement.request_delivered = true;
  const LiveSelection selection{f.launch, "App", f.scope, false};
  struct Case {
    DurableBrokerPhase fence_phase;
    const HeadlessJpsStatus* status;
    bool accepted;
  };
  // A Ready fence accepts either preload. A fence that is itself preloading accepts just the
  // status of its own phase, so Preloading refuses the replacement, and a Building fence refuses
  // the plain preload.
  const Case cases[] = {{DurableBrokerPhase::Ready, &preloading, true},
                        {DurableBrokerPhase::Ready, &replacement, true},
                        {DurableBrokerPhase::Preloading, &preloading, true},
                        {DurableBrokerPhase::Preloading, &replacement, false},
                        {DurableBrokerPhase::ReplacementPreloading, &replacement, true},
                        {DurableBrokerPhase::Building, &preloading, false}};
  for (const Case& c : cases) {
    fence.phase = c.fence_phase;
    const Status checked = validate_passive_preload_fence(*c.status, fence, selection, endpoint);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << diagnostic_name(c.fence_phase);
    if (!c.accepted) {
      EXPECT_EQ(checked.error().text(), "passive JPS preparation lost its exact broker/generation boundary");
    }
  }
  // The last row left the fence in Building, which would be refused by itself. Going back to Ready
  // makes the write state the one thing wrong in the next check.
  fence.phase = DurableBrokerPhase::Ready;
  fence.request_write_state = JpsRequestWriteState::AttemptedUncertain;
  EXPECT_FALSE(validate_passive_preload_fence(preloading, fence, selection, endpoint));
  // Restored so that the changed endpoint is the sole reason for the refusal that follows.
  fence.request_write_state = JpsRequestWriteState::NotAttempted;
  EXPECT_FALSE(
      validate_passive_preload_fence(preloading, fence, selection, ExpectedBrokerEndpoint{fence.broker, 1, 3}));
}

}  // namespace
}  // namespace velmora::headless_jps::status_observation
