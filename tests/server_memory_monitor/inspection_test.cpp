/*
 * Checks how a recommendation, a custom heap limit and a running server are merged into one
 * inspection report, and how a stored profile is reset. The first tests call the pure report
 * functions with made-up values. The fixture tests go the whole way: they write a project, resolve
 * its Application, environment and JDK into a profile key, read the store and look for a matching
 * live process. The project's VM arguments are rewritten between inspections, so these tests also
 * rely on each inspection reading the project afresh.
 */
#include "server_memory_monitor/inspection.hpp"

#include <gtest/gtest.h>

#include "ide_runtime/java_selection.hpp"
#include "project/zedorizid_project.hpp"
#include "server_memory_monitor/live_jvm.hpp"
#include "server_memory_tuning/store.hpp"
#include "support/fake_java.hpp"
#include "support/outcome_text.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_env.hpp"

namespace velmora::server_memory_monitor {
namespace {

namespace fs = std::filesystem;
using server_memory_tuning::RecommendationConfidence;
using server_memory_tuning::ServerMemoryRecommendation;
using testing::outcome_text;

// The launch counts are chosen around the threshold: with 1 qualifying launch the report says 2
// remain, and with 4 it says 0, so the remainder must stop at zero instead of wrapping around.
ServerMemoryRecommendation recommendation(bool actionable, std::optional<std::uint64_t> effective) {
  ServerMemoryRecommendation r;
  r.key = {"/p", "Server", "dev", "jdk:/j:x"};
  r.actionable = actionable;
  r.effective_recommended_xmx_bytes = effective;
  r.qualifying_launch_count = actionable ? 4 : 1;
  r.reason = "why.";
  r.headroom_bytes = 1 << 30;
  return r;
}

// The zero is the configured Xms, the value a report carries when the command line sets none.
CurrentLiveServerMemoryLaunch live_with_xmx(std::uint64_t xmx) { return {42, "inst", 0, xmx}; }

TEST(TargetInspectionReport, EffectiveValueAndPendingNextLaunch) {
  // Not actionable, no limit: never pending.
  auto report = target_inspection_report(7, recommendation(false, 3ULL << 30), live_with_xmx(1ULL << 30)).value();
  EXPECT_FALSE(report.pending_next_launch);
  EXPECT_EQ(report.remaining_qualifying_launch_count, 2U);
  EXPECT_EQ(report.observed_at_unix_ms, 7U);
  // Actionable: the value as a launch gets it (whole MiB up), pending unless the live Xmx is that.
  report = target_inspection_report(7, recommendation(true, (3ULL << 30) + 1), live_with_xmx(3ULL << 30)).value();
  // One byte over 3 GiB, 3221225473, is rounded up to the next whole MiB, 3222274048.
  EXPECT_EQ(report.effective_recommended_xmx_bytes, (3ULL << 30) + (1 << 20));
  // The live Xmx of 3 GiB is now 1 MiB short of the rounded value. The next case drops the extra
  // byte, the two become equal and nothing is pending.
  EXPECT_TRUE(report.pending_next_launch);
  EXPECT_EQ(report.remaining_qualifying_launch_count, 0U);
  report = target_inspection_report(7, recommendation(true, 3ULL << 30), live_with_xmx(3ULL << 30)).value();
  EXPECT_FALSE(report.pending_next_launch);
  // With no server running, an actionable value is still waiting for the next launch. Without an
  // actionable value there is nothing to wait for.
  EXPECT_TRUE(target_inspection_report(7, recommendation(true, 3ULL << 30), std::nullopt).value().pending_next_launch);
  EXPECT_FALSE(target_inspection_report(7, recommendation(false, std::nullopt), std::nullopt)->pending_next_launch);
}

TEST(TargetInspectionReport, ACustomLimitCapsAndDecides) {
  auto report = target_inspection_report(7, recommendation(true, 6ULL << 30), live_with_xmx(4ULL << 30)).value();
  // The report is changed in place. The 6 GiB recommendation was pending against a live 4 GiB;
  // capped at 4 GiB it equals the live Xmx, so the pending flag has to be worked out again and
  // turns false.
  apply_server_memory_limit_to_inspection(report, 4ULL << 30);
  EXPECT_EQ(report.server_max_heap_bytes, 4ULL << 30);
  EXPECT_EQ(report.effective_recommended_xmx_bytes, 4ULL << 30);
  EXPECT_FALSE(report.pending_next_launch);
  // The notice is added after the existing reason, separated by a space, so the original
  // explanation is kept.
  EXPECT_EQ(report.reason, "why. A custom server heap limit applies; Adaptive Memory cannot exceed it.");
  // Not actionable: the limit itself, compared with the live Xmx.
  report = target_inspection_report(7, recommendation(false, 2ULL << 30), live_with_xmx(1ULL << 30)).value();
  // Here the limit replaces the 2 GiB value even though it is larger. Taking the smaller of the
  // two would give 2 GiB and fail the next check.
  apply_server_memory_limit_to_inspection(report, 5ULL << 30);
  EXPECT_EQ(report.effective_recommended_xmx_bytes, 5ULL << 30);
  EXPECT_TRUE(report.pending_next_launch);
  report = target_inspection_report(7, recommendation(false, std::nullopt), std::nullopt).value();
  // A limit is enough to make a report pending, even with no recommended value and no live server.
  apply_server_memory_limit_to_inspection(report, 5ULL << 30);
  EXPECT_TRUE(report.pending_next_launch);
  report = target_inspection_report(7, recommendation(false, std::nullopt), std::nullopt).value();
  // An empty limit must leave the reason without the notice.
  apply_server_memory_limit_to_inspection(report, std::nullopt);
  EXPECT_EQ(report.reason, "why.");
}

// A project whose Application "Server" runs on a fake JDK (the fake_process helper as its java).
class InspectedTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_real_server_project(root_, jdk_home_, vm_);
    std::filesystem::create_directories(jdk_home_);
  }
  // Replaces the VM arguments of the same project; the next inspect() then works from the new
  // ones.
  void write_vm(const std::string& vm) { testing::write_real_server_project(root_, jdk_home_, vm); }
  ServerMemoryResetRequest request(std::string environment = "dev") const {
    return {root_, "Server", std::move(environment)};
  }
  // The store path is passed in directly, so these inspections don't depend on the environment
  // variable that the reset test has to set.
  Result<ServerMemoryTargetInspectionReport> inspect(std::string environment = "dev") const {
    return inspect_server_memory_target_with_probe(request(std::move(environment)), store_, nullptr);
  }

  testing::FakeJdk jdk_;
  // java() is the path of bin/java inside the JDK, so going up two parents gives the JDK home.
  fs::path jdk_home_ = jdk_.java().parent_path().parent_path();
  fs::path root_ = jdk_.base() / "project";
  fs::path store_ = jdk_.base() / "store/server-memory-tuning.json";
  std::string vm_ = "-Xms1g -Xmx4g -Dgw.port=8123 -DSTOP.PORT=8124 -Dgw.pc.env=dev";
};

// Each request fails while the target is being resolved, and the last check shows that no store
// file was created on the way.
TEST_F(InspectedTarget, BindingFailuresComeBeforeAnyReport) {
  EXPECT_EQ(outcome_text(inspect_server_memory_target_with_probe({root_, " Server", "dev"}, store_, nullptr)),
            "server-memory Application must be non-empty exact text");
  EXPECT_EQ(outcome_text(inspect_server_memory_target_with_probe({root_ / "none", "Server", "dev"}, store_, nullptr)),
            "failed to canonicalize server-memory project root `" + (root_ / "none").string() +
                "`: No such file or directory (os error 2)");
  testing::write_file(jdk_.base() / "file", "");
  EXPECT_EQ(
      outcome_text(inspect_server_memory_target_with_probe({jdk_.base() / "file", "Server", "dev"}, store_, nullptr)),
      "server-memory project root `" + (jdk_.base() / "file").string() + "` is not a directory");
  // The project says `dev`, so asking for `test` is refused instead of reporting on a different
  // environment's profile.
  EXPECT_EQ(outcome_text(inspect("test")),
            "server-memory Application `Server` environment changed (expected `test`, resolved `dev`)");
  // Without -Dgw.pc.env there is nothing to compare the requested environment with, which is an
  // error of its own and not a mismatch.
  write_vm("-Xms1g -Dgw.port=8123");
  EXPECT_EQ(outcome_text(inspect()),
            "server-memory Application `Server` has no confirmed structured Zedorizid environment");
  // The limit of 1073741824 bytes is 1 GiB, below the 2 GiB Xms, and a JVM can't start with a
  // maximum heap smaller than its initial heap.
  write_vm("-Xms2g -Dvelmora.server.maxHeapBytes=1073741824 -Dgw.pc.env=dev");
  EXPECT_EQ(outcome_text(inspect()),
            "Server memory limit is below the Application's Xms. Increase the limit or edit Xms in VM args.");
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(InspectedTarget, ReportsTheRecommendationTheLimitAndTheLiveLaunch) {
  // The store doesn't exist yet, and that still gives a full report: the floor comes from -Xms1g
  // in the project, and the confidence is insufficient.
  auto empty = inspect();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->xms_floor_bytes, 1ULL << 30);
  EXPECT_EQ(empty->key.runtime_regime, runtime_regime(jdk_home_).value());
  EXPECT_EQ(empty->key.project_root, root_.string());
  EXPECT_FALSE(empty->current_live_launch);
  EXPECT_FALSE(empty->pending_next_launch);
  EXPECT_EQ(empty->confidence, RecommendationConfidence::insufficient);

  // The limit of 4294967296 bytes is 4 GiB. With nothing learned yet it becomes the effective
  // value, and since the server below runs with 2 GiB, the change is pending.
  write_vm("-Xms1g -Dvelmora.server.maxHeapBytes=4294967296 -Dgw.port=8123 -Dgw.pc.env=dev");
  // Port, environment and devroot agree with the project, which lets the process be recognised as
  // the target's server. It has no -Xms, hence the configured Xms of 0 below.
  testing::ReportingChild server(testing::java_argv(jdk_, {"-Xmx2g", "-Dgw.port=8123", "-Dgw.pc.env=dev",
                                                           "-Dgw.devroot.dir=" + root_.string(), testing::kServerMain}),
                                 {});
  // A new process may not show its final command line at once, so the inspection is repeated. A
  // failed inspection counts as not yet, the same as a missing live launch.
  ASSERT_TRUE(testing::eventually([&] {
    auto report = inspect();
    return report && report->current_live_launch;
  }));
  const auto report = inspect().value();
  EXPECT_EQ(report.current_live_launch->pid, static_cast<std::uint32_t>(server.pid()));
  EXPECT_EQ(report.current_live_launch->configured_xms_bytes, 0U);
  EXPECT_EQ(report.current_live_launch->configured_xmx_bytes, 2ULL << 30);
  EXPECT_EQ(report.server_max_heap_bytes, 4ULL << 30);
  EXPECT_EQ(report.effective_recommended_xmx_bytes, 4ULL << 30);
  EXPECT_TRUE(report.pending_next_launch);

  // Another environment on the live command line: no live launch, but still a report.
  server.end();
  // Everything but the environment matches the project. The first server has to be ended before
  // this, or it would still be found as the live launch.
  testing::ReportingChild other(testing::java_argv(jdk_, {"-Xmx2g", "-Dgw.port=8123", "-Dgw.pc.env=test",
                                                          "-Dgw.devroot.dir=" + root_.string(), testing::kServerMain}),
                                {});
  auto without = inspect();
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->current_live_launch);
}

TEST_F(InspectedTarget, ResetRemovesOnlyTheTargetsProfile) {
  // reset_server_memory_profile takes no store path, so the variable has to lead it to the same
  // file that the repository below writes.
  testing::ScopedEnv store("VELMORA_SERVER_MEMORY_TUNING_PATH", store_.c_str());
  // The key is derived from the project and its JDK, because reset finds the profile by its full
  // key, runtime regime included. A made-up regime would match nothing.
  const auto key =
      profile_key_for_runtime(root_, "Server", "dev", ide_runtime::IntellijJavaRuntime{jdk_home_, std::nullopt, {}})
          .value();
  server_memory_tuning::CompletedServerMemoryLaunch launch;
  launch.key = key;
  launch.launch_id = "l1";
  launch.process = {5, "i"};
  launch.finished_at_unix_ms = 10;
  launch.configured_xmx_bytes = 1 << 30;
  launch.outcome = server_memory_tuning::LaunchOutcome::cancelled;
  server_memory_tuning::ServerMemoryProfileRepository repository(store_);
  ASSERT_TRUE(repository.record_launch(launch));
  // Differs from the first launch in environment and launch id, so it lands in a second profile
  // that the reset must leave alone.
  auto other = launch;
  other.key.environment = "test";
  other.launch_id = "l2";
  ASSERT_TRUE(repository.record_launch(other));
  // One profile with one launch is removed and one profile remains, which the next line identifies
  // as `test`.
  EXPECT_EQ(reset_server_memory_profile(request()).value(), (server_memory_tuning::ServerMemoryResetReport{1, 1, 1}));
  EXPECT_EQ(inspect_server_memory_profiles().value().profiles.at(0).key.environment, "test");
  // A runtime without a JDK home can't give a runtime regime, so no key is made from it.
  EXPECT_EQ(outcome_text(profile_key_for_runtime(root_, "Server", "dev", ide_runtime::IntellijJavaRuntime{})),
            "adaptive server-memory learning requires a resolved Application JDK");
}

}  // namespace
}  // namespace velmora::server_memory_monitor
