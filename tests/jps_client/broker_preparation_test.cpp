/*
 * Checks how a broker is prepared for later Builds and how it is released, without sending a
 * Build. ReleaseFixture passes one TestSelection as both launch model and checks, and its recorded
 * calls show when a selection was examined. Prepare reuses a READY broker, waits for one that is
 * still preloading, or starts the helper when there is none; release sends a live broker of the
 * selection one Stop. The request record shows which commands a broker received.
 */
#include "jps_client/broker_preparation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// The test's own launch model and broker checks: one Application "App" with an Application Make
// scope; a live status is accepted unless `refuse` says why not.
class TestSelection final : public LaunchModel, public BrokerSelectionChecks {
 public:
  // Holds "{application} {scope kind}" per check, noted before `refuse` is looked at, so a refused
  // check appears too.
  std::vector<std::string> live_checks;
  std::optional<std::string> refuse;
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path& root, const std::optional<fs::path>&,
                                                        const std::optional<std::string>&) override {
    LaunchStatusInputs launch;
    launch.project_root = TRY(canonical_directory(root, "project root"));
    launch.fs_state_path = launch.project_root / "fs_state";
    return launch;
  }
  // The builder pid passed with each check; nullopt means that no builder was known as the
  // broker's own.
  std::vector<std::optional<std::uint32_t>> ownership_checks;
  Status validate_selected_application_and_ownership(const LaunchStatusInputs& launch, std::string_view application,
                                                     std::optional<std::uint32_t> own_builder) override {
    ownership_checks.push_back(own_builder);
    return validate_selected_application(launch, application);
  }
  Result<std::optional<std::uint32_t>> validate_ready_selection_identity(const HeadlessJpsStatus& status) override {
    return status.identity ? status.identity->builder_pid : std::nullopt;
  }
  Status validate_selected_application(const LaunchStatusInputs&, std::string_view application) override {
    // "Admin" is accepted so that a request for it gets past this check and can be compared with a
    // broker that serves "App".
    if (application != "App" && application != "Admin")
      return VelmoraError::message("no Application `" + std::string(application) + "`");
    return ok();
  }
  Result<SelectedScopeIdentity> resolve_build_scope(const LaunchStatusInputs&, std::string_view) override {
    // Both Applications get the same scope identity, so a mismatch between them can come from the
    // name alone.
    return SelectedScopeIdentity{"application_make", std::string(64, 'a')};
  }
  Result<SelectedScopeIdentity> resolve_release_scope(const std::optional<DurableBrokerFence>&,
                                                      std::optional<HeadlessJpsPhase>, const LaunchStatusInputs&,
                                                      std::string_view,
                                                      const SelectedScopeIdentity& selected) override {
    // Release keeps the selected scope whatever the fence or the phase says.
    return selected;
  }
  Status validate_live_or_durable_selection(const BrokerPaths&, const LaunchStatusInputs&, std::string_view application,
                                            const SelectedScopeIdentity& scope, const HeadlessJpsStatus&) override {
    live_checks.push_back(std::string(application) + " " + scope.kind);
    if (refuse) return VelmoraError::message(*refuse);
    return ok();
  }
};

struct ReleaseFixture {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path record = dir / "requests";
  TestSelection selection;
  ExactStopContext context{headless_jps::exact_stale_recovery_services(), home};
  HeadlessJpsBrokerRequest request;
  ReleaseFixture() {
    fs::create_directories(home);
    request.project_root = root;
    // Padded on purpose: the recorded check "App application_make" shows that the name is trimmed
    // before it reaches the selection.
    request.application_name = "\tApp ";
    // This directory is not created. TestSelection does not look at it, but the engine's own model
    // does and fails on it.
    request.ide_app_path = dir / "IDE.app";
  }
  // `wait` limits how long a broker may take to become READY. The helper is what gets started when
  // no broker exists.
  Result<HeadlessJpsStatus> prepare(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return prepare_headless_jps_broker(request, context, selection, selection, wait,
                                       testing::helper_path("fake_broker"));
  }
  Result<HeadlessJpsStatus> release() { return release_headless_jps_broker(request, context, selection, selection); }
  // Counts line ends, one per recorded request; a record that was not written yet counts as 0.
  std::size_t lines() const {
    if (!fs::exists(record)) return 0;
    const std::string text = testing::read_file(record);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST(HeadlessJpsBrokerRelease, AProjectWithoutABrokerIsStillStoppedExactly) {
  ReleaseFixture f;
  const auto released = f.release();
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(released->project_root, f.root);
  // With no broker there is no live status to compare with the selection, yet the release
  // succeeds.
  EXPECT_TRUE(f.selection.live_checks.empty());

  // The engine's model resolves the selection itself, and an IDE that is not there ends it.
  const auto refused = release_headless_jps_broker(f.request, f.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot resolve explicit IDE Contents `" + (f.dir / "IDE.app/Contents").string() +
                                        "`: No such file or directory (os error 2)");
  f.request.application_name = "Other";
  EXPECT_EQ(f.release().error().text(), "no Application `Other`");
}

TEST(HeadlessJpsBrokerRelease, ALiveBrokerOfTheSelectionGetsOneStopAndARefusedOneNone) {
  {
    ReleaseFixture f;
    testing::FakeBrokerProcess broker(f.root, f.home, f.record);
    // Makes the check of the live status fail, which has to happen before a Stop is sent.
    f.selection.refuse = "live JPS broker belongs to another selected Application";
    const auto refused = f.release();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "live JPS broker belongs to another selected Application");
    EXPECT_EQ(f.lines(), 1u);  // its Status only
    EXPECT_FALSE(broker.exited());
  }
  ReleaseFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record);
  const auto released = f.release();
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(f.selection.live_checks, std::vector<std::string>{"App application_make"});
  const std::string received = testing::read_file(f.record);
  // Two requests: the Status that the selection was checked against, then the Stop. It is an
  // assertion with the record printed, since the checks below search that text.
  ASSERT_EQ(f.lines(), 2u) << received;
  EXPECT_NE(received.find(R"("command":"stop")"), std::string::npos) << received;
  // A preparing broker's checkpoint does not survive its release.
  EXPECT_NE(received.find(R"("checkpoint_disposition":"invalidate")"), std::string::npos) << received;
  EXPECT_EQ(broker.wait_exit_status(), 0);
}

TEST(HeadlessJpsBrokerPrepare, AReadyBrokerOfTheSelectionIsReusedAndNothingIsStarted) {
  ReleaseFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  const auto prepared = f.prepare();
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->phase, HeadlessJpsPhase::Ready);
  // Accepting a broker for later use sends no Build.
  EXPECT_FALSE(prepared->request_delivered);
  EXPECT_EQ(f.selection.live_checks.size(), 2u);       // when found and again in the pass that accepts it
  EXPECT_EQ(f.selection.ownership_checks.size(), 1u);  // with the READY identity's builder, never before
  EXPECT_FALSE(broker.exited());

  // `refuse` is unset, so the selection would accept the live status. The refusal comes from
  // prepare comparing the requested Application with the one that the broker serves.
  f.request.application_name = "Admin";
  EXPECT_EQ(f.prepare().error().text(), "existing JPS broker belongs to another selected Application");
}

TEST(HeadlessJpsBrokerPrepare, AnExistingBrokerIsLeftAloneWhenItMissesTheWait) {
  ReleaseFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record);  // preloading for good
  const auto started = rt::Clock::now();
  const auto prepared = f.prepare(std::chrono::milliseconds(600));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "existing persistent JPS broker did not become READY before timeout");
  // The broker got its full wait and was not given up early.
  EXPECT_GE(rt::Clock::now() - started, std::chrono::milliseconds(600));
  EXPECT_FALSE(broker.exited());
  // Prepare did not start this broker, so running out of time gives it no right to send a Stop.
  EXPECT_EQ(testing::read_file(f.record).find(R"("command":"stop")"), std::string::npos);
}

TEST(HeadlessJpsBrokerPrepare, AStartedBrokerThatExitsBeforeReadyIsReportedWithItsLog) {
  ReleaseFixture f;
  // No FakeBrokerProcess runs here, so prepare has to start the helper, which exits with status 0
  // instead of becoming READY.
  const auto prepared = f.prepare();
  ASSERT_FALSE(prepared);
  const std::string text = prepared.error().text();
  EXPECT_TRUE(text.starts_with("persistent JPS broker exited before READY (exit status: 0): ")) << text;
  EXPECT_NE(text.find("headless-jps-broker"), std::string::npos) << text;  // what the fake logged of its start
  // One ownership check, made without a builder pid because no READY broker has reported one.
  // Compare the reuse test, where the single check follows a READY identity.
  EXPECT_EQ(f.selection.ownership_checks, std::vector<std::optional<std::uint32_t>>{std::nullopt});
}

}  // namespace
}  // namespace velmora::headless_jps
