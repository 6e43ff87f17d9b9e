/*
 * Exercises the engine's launch model from discovery to status: a project and an IDE are resolved
 * into launch inputs, and those inputs are then handed back to the model for scopes, validation,
 * dry runs and selection status. The inputs carry a pointer to the validated launch, and the model
 * answers from it, so discovery has to come first. The fixture supplies the ownership proof and
 * the server check as lambdas over its own fields, which lets a test count proofs or switch the
 * server on between calls.
 */
#include "jps_client/launch_model.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_launch/validated_launch.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/launch_project.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// The engine's model on the launch project, its capability frozen so that no JVM runs; the
// process scan's services are played by the fixture.
class EngineLaunchModelTest : public ::testing::Test {
 protected:
  // Lays out the project and the home directory before building the model. The lambdas capture
  // this and read the fixture's fields when they are called, so a test can change the answers
  // after construction.
  EngineLaunchModelTest() {
    // Every discovery below offers this frozen capability, which spares the tests from starting a
    // JVM to compute one.
    frozen_ = launch_status_inputs(std::make_shared<const ValidatedBuildMainLaunch>(project_.frozen_capability()));

    server("Make");
    fs::create_directories(project_.root / "modules/configuration/src/a");
    testing::write_file(project_.root / "modules/configuration/src/a/Main.java", "class Main {}");
    fs::create_directories(home_);

    LaunchModelServices services;
    // The proof always succeeds and only records its arguments, so tests can tell whether the
    // ownership scan ran and which own pid it was given.
    services.prove_ownership = [this](const fs::path& root, std::optional<std::uint32_t> own) -> Status {
      proofs_.emplace_back(root, own);
      return ok();
    };
    services.server_activity = [this](const fs::path&) { return Result<bool>(server_running_); };
    // Points the model at the temporary home, so broker state lands there and not in the real
    // account's home.
    services.account_home = home_;
    model_ = make_engine_launch_model(std::move(services));
  }
  void server(std::string_view make) const { project_.server_application(make); }
  // Passes the IDE's parent directory, not its contents directory; the model resolves the contents
  // itself. The model is a parameter so that the one without services can be driven the same way.
  Result<LaunchStatusInputs> discover(LaunchModel& model) {
    return model.discover_build_main_launch_with_frozen_capability(project_.root, project_.ide.parent_path(), "Server",
                                                                   frozen_);
  }
  // A stopping fence of the launch's generation for Application `Server`.
  static DurableBrokerFence fence_of(const fs::path& root, const LaunchStatusInputs& launch) {
    // The fields copied below are the identities a fence is matched on. Leaving one at the
    // fixture's default could make the fence look like another generation's.
    DurableBrokerFence fence = testing::stopping_broker_fence(root);
    fence.application_name = "Server";
    fence.product_build = launch.product_build;
    fence.jdk_version = launch.jdk_version;
    fence.generation_fingerprint = launch.generation_fingerprint;
    fence.ide_home = launch.ide_home;
    fence.java_executable = launch.java_executable;
    fence.compile_server.path = launch.compile_server_root;
    return fence;
  }
  HeadlessJpsBuildRequest request() const {
    HeadlessJpsBuildRequest request;
    request.project_root = project_.root;
    // The blanks around the name are deliberate: the dry run still completes for Application
    // `Server`, so surrounding space must not matter.
    request.application_name = " Server ";
    request.ide_app_path = project_.ide.parent_path();
    request.dry_run = true;
    return request;
  }

  // Declared first because home_ is derived from it and the constructor body writes into it.
  testing::LaunchProject project_;
  fs::path home_ = project_.copy.dir / "home";
  LaunchStatusInputs frozen_;
  std::vector<std::pair<fs::path, std::optional<std::uint32_t>>> proofs_;
  bool server_running_ = false;
  // Declared last and therefore destroyed first, while the fields its lambdas refer to still
  // exist.
  std::unique_ptr<LaunchModel> model_;
};

TEST_F(EngineLaunchModelTest, AResolvedLaunchIsAnsweredFromTheRecordKeptBesideIt) {
  const auto launch = discover(*model_);
  ASSERT_TRUE(launch) << launch.error().text();
  // This pointer is the record that the later calls answer from; without it they refuse the
  // launch.
  ASSERT_TRUE(launch->validated);
  EXPECT_EQ(launch->project_root, project_.root);
  EXPECT_EQ(launch->ide_home, project_.ide);
  EXPECT_EQ(launch->generation_fingerprint, launch->validated->generation_fingerprint);
  EXPECT_EQ(launch->java_executable, project_.jdk / "bin/java");
  // The policy comes from the `Make` task written by the fixture: Application scope, with the
  // error check left on.
  EXPECT_EQ(model_->make_policy(*launch), (SelectedMakePolicy{HeadlessJpsBuildScope::Application, false}));

  const auto make = model_->resolve_build_scope(*launch, "Server");
  ASSERT_TRUE(make) << make.error().text();
  EXPECT_EQ(make->kind, "application_make");
  EXPECT_EQ(make->parameter_fingerprint.size(), 64u);
  // Allowed at this point because the server check still answers false; the same call is refused
  // once the flag flips.
  const auto rebuild = model_->resolve_request_scope(*launch, "Server", HeadlessJpsBuildScope::ProjectRebuild, false);
  ASSERT_TRUE(rebuild) << rebuild.error().text();
  EXPECT_EQ(rebuild->kind, "project_rebuild");
  // The lambda reads the flag on each call, so the existing model sees the change without being
  // rebuilt.
  server_running_ = true;
  EXPECT_EQ(
      model_->resolve_request_scope(*launch, "Server", HeadlessJpsBuildScope::ProjectRebuild, false).error().text(),
      "full-build memory assessment requires the target server stopped; no server will be stopped automatically");
  // The server still counts as running here, but an Application scope is refused for its
  // NoErrorCheck flag instead.
  EXPECT_EQ(model_->resolve_request_scope(*launch, "Server", HeadlessJpsBuildScope::Application, true).error().text(),
            "NoErrorCheck is supported only by MakeIncludingOSGi");

  EXPECT_TRUE(model_->validate_selected_application(*launch, "Server"));
  EXPECT_TRUE(model_->validate_selected_application_and_ownership(*launch, "Server", 42u));
  // Two validations ran, yet there is one proof: only the variant that names ownership triggers
  // the scan, and it hands the caller's pid 42 through unchanged.
  ASSERT_EQ(proofs_.size(), 1u);
  EXPECT_EQ(proofs_[0].first, project_.root);
  EXPECT_EQ(proofs_[0].second, 42u);
  EXPECT_TRUE(model_->validate_inspection_application(project_.root, "Server"));
  // Inspection validates the name without a resolved launch, and a name of 257 characters is
  // refused.
  EXPECT_FALSE(model_->validate_inspection_application(project_.root, std::string(257, 'a')));

  // Offered itself as the frozen launch, the generation is the same one.
  const auto again = model_->discover_build_main_launch_with_frozen_capability(
      project_.root, project_.ide.parent_path(), "Server", *launch);
  // Feeding a resolved launch back as the frozen input must be stable; a changed fingerprint would
  // make the same setup look like a new generation.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->generation_fingerprint, launch->generation_fingerprint);
  EXPECT_EQ(again->validated->capability_fingerprint, launch->validated->capability_fingerprint);

  // Without a stopping rebuild's fence a release keeps the selected scope.
  const auto release = model_->resolve_release_scope(std::nullopt, std::nullopt, *launch, "Server", *make);
  ASSERT_TRUE(release) << release.error().text();
  // With neither fence nor second record, the caller's own Make scope comes back with the same
  // kind and parameters.
  EXPECT_EQ(release->kind, make->kind);
  EXPECT_EQ(release->parameter_fingerprint, make->parameter_fingerprint);
  // A stopping rebuild's fence keeps the rebuild's scope, checked against the fence.
  DurableBrokerFence stopping = fence_of(project_.root, *launch);
  const ResolvedBuildScope full = resolve_project_build_scope_with_rebuild(true, true);
  // Request kind and parameter fingerprint are taken from the same resolved rebuild, so the fence
  // is consistent with itself and can pass the check.
  stopping.request_kind = full.request_kind;
  stopping.scope_parameter_fingerprint = full.scope_parameter_fingerprint;
  stopping.request_fingerprint = std::string(64, 'c');
  const auto kept = model_->resolve_release_scope(stopping, std::nullopt, *launch, "Server", *make);
  ASSERT_TRUE(kept) << kept.error().text();
  // The caller passed the Make scope, but the fence wins: a rebuild that is already stopping is
  // released as a rebuild.
  EXPECT_EQ(kept->kind, "project_rebuild");
  EXPECT_EQ(kept->parameter_fingerprint, full.scope_parameter_fingerprint);
  // Only the Application name changes, which is enough to turn the accepted fence into a refusal.
  stopping.application_name = "Other";
  EXPECT_EQ(model_->resolve_release_scope(stopping, std::nullopt, *launch, "Server", *make).error().text(),
            "durable JPS broker ownership does not match the selected Application/IDE generation");
  EXPECT_EQ(*model_->resolve_ide_contents(project_.ide.parent_path()), project_.ide);
}

TEST_F(EngineLaunchModelTest, WhatCannotBeProvedIsRefusedWithItsReason) {
  // The model without the process scan's services: no ownership proof, no server check.
  LaunchModel& bare = engine_launch_model();
  // Discovery needs neither service, so it succeeds here; the missing services matter only to the
  // calls that depend on them.
  const auto launch = discover(bare);
  ASSERT_TRUE(launch) << launch.error().text();
  // A missing proof service is an error, not a pass, so ownership is never assumed by default.
  EXPECT_EQ(bare.validate_selected_application_and_ownership(*launch, "Server", std::nullopt).error().text(),
            "cannot prove standalone JPS ownership: no ownership proof was given");
  EXPECT_EQ(bare.resolve_request_scope(*launch, "Server", HeadlessJpsBuildScope::ProjectRebuild, false).error().text(),
            "cannot prove full-build diagnostic server exclusion: no server activity check was given");

  // A launch another model resolved has no record to answer from.
  LaunchStatusInputs foreign = *launch;
  // Only the pointer is dropped from the copy. Every plain field still matches, which shows that
  // the model does not trust those fields alone.
  foreign.validated.reset();
  const std::string foreign_text = "standalone JPS launch was not resolved by the engine's launch model";
  EXPECT_EQ(model_->validate_selected_application(foreign, "Server").error().text(), foreign_text);
  EXPECT_EQ(model_->resolve_build_scope(foreign, "Server").error().text(), foreign_text);
  EXPECT_EQ(model_->inspect_selection_for_launch(foreign, "Server").error().text(), foreign_text);
  // make_policy has no error channel, so a foreign launch and a launch without an Application both
  // yield an empty value.
  EXPECT_EQ(model_->make_policy(foreign), std::nullopt);

  // Without an Application there is no Make policy, and its scope says so.
  const auto unmade = model_->discover_build_main_launch_with_frozen_capability(
      project_.root, project_.ide.parent_path(), std::nullopt, frozen_);
  // The launch itself is valid without an Application; the refusal is put off until something asks
  // for its Make scope.
  ASSERT_TRUE(unmade) << unmade.error().text();
  EXPECT_EQ(model_->make_policy(*unmade), std::nullopt);
  EXPECT_EQ(model_->resolve_build_scope(*unmade, "Server").error().text(),
            "selected Application Make policy was not resolved");
  EXPECT_EQ(model_->inspect_selection_for_launch(*unmade, "Server").error().text(),
            "selected Application Make policy was not resolved");
  // A Make the builder cannot reproduce refuses the launch itself.
  server("BuildArtifacts");
  // The run configuration was rewritten on disk after an earlier discovery had succeeded, so
  // discovery must read it again rather than reuse the old answer.
  EXPECT_EQ(discover(*model_).error().text(),
            "selected Application `Server` has no enabled supported Make before-launch task");
}

TEST_F(EngineLaunchModelTest, TheDryRunIsCompletedWithItsTextOrUnavailableWithTheRefusal) {
  // A dry run takes the raw request and performs its own discovery, so no launch has to be
  // resolved beforehand.
  const HeadlessJpsBuildOutcome done = model_->dry_run(request());
  EXPECT_EQ(done.kind, HeadlessJpsBuildOutcome::Kind::Completed);
  EXPECT_TRUE(done.stdout_text.starts_with("Dry run: selected Application Make using IC-")) << done.stdout_text;
  // Completed here means that the description was produced: nothing was delivered to a broker, and
  // the duration stays at zero.
  EXPECT_FALSE(done.request_delivered);
  EXPECT_EQ(done.duration_ms, 0u);
  EXPECT_TRUE(done.reason.empty());

  HeadlessJpsBuildRequest rebuild = request();
  rebuild.scope = HeadlessJpsBuildScope::ProjectRebuild;
  EXPECT_TRUE(model_->dry_run(rebuild).stdout_text.starts_with("Dry run: forced all-target rebuild using IC-"));
  server_running_ = true;
  // The whole outcome is compared, so the refusal must arrive as the plain unavailable form with
  // no extra text or flags.
  EXPECT_EQ(model_->dry_run(rebuild),
            HeadlessJpsBuildOutcome::unavailable("full-build memory assessment requires the target server stopped; "
                                                 "no server will be stopped automatically"));
  HeadlessJpsBuildRequest other = request();
  other.application_name = "Other";
  // The project has no configuration named `Other`. The exact reason is left open, but it must not
  // be empty.
  const HeadlessJpsBuildOutcome refused = model_->dry_run(other);
  EXPECT_EQ(refused.kind, HeadlessJpsBuildOutcome::Kind::Unavailable);
  EXPECT_FALSE(refused.reason.empty());
  EXPECT_FALSE(refused.request_delivered);
  // Nothing of the broker's state was created.
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(EngineLaunchModelTest, TheSelectionStatusIsColdUntilADurableRecordSpeaks) {
  const auto launch = discover(*model_);
  ASSERT_TRUE(launch) << launch.error().text();
  const auto cold = model_->inspect_selection_for_launch(*launch, "Server");
  ASSERT_TRUE(cold) << cold.error().text();
  EXPECT_EQ(cold->phase, HeadlessJpsPhase::Cold);
  // The warning names the product build, so a user can see which runtime was derived even though
  // no broker is running.
  EXPECT_EQ(cold->warnings, std::vector<std::string>{fmt::format("compatible app-owned JPS runtime {} was derived for "
                                                                 "Application `Server`, but its broker is not "
                                                                 "preloaded yet",
                                                                 launch->product_build)});
  ASSERT_TRUE(cold->identity);
  EXPECT_EQ(cold->identity->application_name, "Server");
  EXPECT_EQ(cold->identity->request_kind, "application_make");
  EXPECT_EQ(cold->identity->generation_fingerprint, launch->generation_fingerprint);
  // Without a broker there is no session and no builder process, so both stay empty while the
  // launch's own identity is filled in.
  EXPECT_EQ(cold->identity->session_id, std::nullopt);
  EXPECT_EQ(cold->identity->builder_pid, std::nullopt);
  // The cold answer relies on one ownership scan, made with no own pid because no broker is known.
  ASSERT_EQ(proofs_.size(), 1u);
  EXPECT_EQ(proofs_[0].second, std::nullopt);
  // The one write: the broker's private state directory.
  const auto paths = broker_paths_without_state_directory_creation(project_.root, home_);
  ASSERT_TRUE(paths) << paths.error().text();
  struct stat state {};
  ASSERT_EQ(::stat(paths->state_directory.c_str(), &state), 0);
  // Exactly 0700, including the special bits: only the owner may enter the directory.
  EXPECT_EQ(state.st_mode & 07777, 0700u);

  // A stale fence of this generation: recovery pending, without the ownership scan.
  DurableBrokerFence fence = fence_of(project_.root, *launch);
  ASSERT_TRUE(persist_durable_broker_fence(paths->fence_path, fence, std::nullopt));
  const auto pending = model_->inspect_selection_for_launch(*launch, "Server");
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(pending->warnings,
            std::vector<std::string>{
                "recovery_pending: durable broker ownership exists but authenticated IPC health is unavailable"});
  EXPECT_NE(pending->phase, HeadlessJpsPhase::Cold);
  // The count is still one from the cold inspection, so the fence settled the answer before a
  // second scan was needed.
  EXPECT_EQ(proofs_.size(), 1u);

  // A fence of another Application is refused by the durable selection check.
  fs::remove(paths->fence_path);
  // The generation fields stay as they were in the fence that was reported as pending, so the
  // Application name alone causes the refusal.
  fence.application_name = "Other";
  ASSERT_TRUE(persist_durable_broker_fence(paths->fence_path, fence, std::nullopt));
  EXPECT_EQ(model_->inspect_selection_for_launch(*launch, "Server").error().text(),
            "durable JPS broker ownership does not match the selected Application/IDE generation");
}

// A broker that answers is judged by the live selection proof, not by the durable records.
TEST_F(EngineLaunchModelTest, ABrokerThatAnswersIsJudgedByTheLiveSelectionProof) {
  const auto launch = discover(*model_);
  ASSERT_TRUE(launch) << launch.error().text();
  // Started after discovery and on the same root and home, so the inspection finds its endpoint.
  testing::FakeBrokerProcess broker(project_.root, home_, project_.copy.dir / "requests");
  const auto live = model_->inspect_selection_for_launch(*launch, "Server");
  // The fake broker's status carries no launch identity, so it is refused outright instead of
  // falling back to the cold answer.
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), "live JPS broker status has no launch identity");
  // The live path ended before the ownership scan, so not a single proof was recorded.
  EXPECT_TRUE(proofs_.empty());
}

}  // namespace
}  // namespace velmora::headless_jps
