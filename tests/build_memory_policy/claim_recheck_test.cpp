/*
 * Tests the last check before a build is forwarded: the memory claim prepared at admission must
 * still match what the project would get now. Each test resolves a plan, keeps its claim, ceiling
 * and Gradle arguments, changes something, and calls the recheck, which resolves the plan again
 * from the same inputs. Claims and ceiling are compared as numbers and the Gradle arguments as
 * text, so an edit that leaves all of them equal passes. The kind stored in the claim selects the
 * route, and a claim sent down the wrong route is refused before the project is looked at.
 */
#include "build_memory_policy/claim_recheck.hpp"

#include <gtest/gtest.h>

#include "build_memory_policy/focused_ravuz.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_policy {
namespace {

namespace fs = std::filesystem;
using build_memory_tuning::BuildMemoryFailureKind;
using build_memory_tuning::BuildMemoryProfileKey;
using build_memory_tuning::BuildMemoryTuningRepository;
using testing::make_project;
using velmora::testing::TempDir;

// Gives `ok` for success, so tests can compare, or match the start or end of, one string in either
// case.
std::string error_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Replaces the machine-dependent inputs, so plans do not vary with the host running the tests.
// With 16384 MiB the safe ceiling is 16384 - 2048 = 14336, the figure seen in the messages below.
PlanSeams seams_with(const fs::path& store, std::uint64_t host_mebibytes = 16384) {
  PlanSeams seams;
  seams.repository = BuildMemoryTuningRepository(store);
  // The reader reports bytes while the plans count MiB, hence the multiplication. Capturing by
  // copy lets the function outlive this call.
  seams.read_physical_memory = [=]() -> Result<std::uint64_t> { return host_mebibytes * 1024 * 1024; };
  return seams;
}

// Member order matters: root is built from tmp, key from root, and seams from tmp, and C++
// initialises members in the order they are declared. Moving tmp down would make the others use it
// before it exists.
struct ProfileProject {
  TempDir tmp;
  // Sets a compiler heap of 2048 MiB, a Gradle heap of 1 GiB and a focused suite heap of 1 GiB.
  // These are the starting points for the figures in the drift messages.
  fs::path root = make_project(tmp / "p", "2048", "org.gradle.jvmargs=-Xmx1g\ncustDistRunSuiteMaxHeapSize=1g\n");
  BuildMemoryProfileKey key{root.string(), "Server", "i", "r"};
  PlanSeams seams = seams_with(tmp / "state" / "build-memory-tuning.json");
};

// Covers the combinations that must pass: native and standalone JPS claims with a profile,
// supervised Gradle with and without one, and the focused suite without one.
TEST(ClaimRecheck, UnchangedInputsPassEveryRecheck) {
  ProfileProject p;
  const BuildMemoryPlan profile_plan =
      *resolve_build_memory_plan_for_profile_with_capacity_enforcement(p.root, p.key, true, p.seams);
  const BuildMemoryPlan supervised =
      *resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(p.root, p.key, true, p.seams);
  const BuildMemoryPlan plain =
      *resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(p.root, true, p.seams);
  const FocusedRavuzMemoryPlan ravuz =
      *resolve_focused_ravuz_memory_plan_with_capacity_enforcement(p.root, true, p.seams);
  const auto native = *profile_plan.native_compiler_claim();
  // This claim is not taken from the plan but calculated from its effective heap, so it stays
  // valid for as long as that heap resolves to the same size.
  const auto jps = *calculate_standalone_jps_claim(profile_plan.effective_heap_mebibytes);
  const std::uint64_t ceiling = profile_plan.safe_host_ceiling_mebibytes;
  // The second round shows that a recheck leaves nothing behind that would make the next one fail.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
        p.root, p.key, native, ceiling, true, p.seams));
    EXPECT_TRUE(require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
        p.root, p.key, jps, ceiling, true, p.seams));
    EXPECT_TRUE(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
        p.root, p.key, *supervised.supervised_gradle_build_claim(), ceiling, supervised.gradle_jvm_args, true,
        p.seams));
    EXPECT_TRUE(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
        p.root, std::nullopt, *plain.supervised_gradle_build_claim(), ceiling, plain.gradle_jvm_args, true, p.seams));
    // The focused suite goes through the same function as supervised Gradle; the kind inside its
    // claim makes the function resolve the other plan.
    EXPECT_TRUE(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
        p.root, std::nullopt, ravuz.workload_claim, ravuz.safe_host_ceiling_mebibytes, ravuz.gradle_jvm_args, true,
        p.seams));
  }
}

// An out-of-memory record written after admission raises the heap for this profile, so the
// prepared claim is too small and must not be forwarded.
TEST(ClaimRecheck, ALearnedFloorAfterAdmissionIsADrift) {
  ProfileProject p;
  const BuildMemoryPlan plan =
      *resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(p.root, p.key, true, p.seams);
  const auto native = *plan.native_compiler_claim();
  const auto supervised = *plan.supervised_gradle_build_claim();
  // Records a heap failure at 2048 MiB through the same repository that the recheck reads. The
  // next plan asks for 3072, and both peaks rise by the same 1024: native from 2560 to 3584,
  // supervised from 5632 to 6656.
  ASSERT_TRUE(p.seams.repository->record_heap_oom(p.key, 2048, 8192, BuildMemoryFailureKind::HeapSpace));
  EXPECT_EQ(error_of(require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
                p.root, p.key, native, plan.safe_host_ceiling_mebibytes, true, p.seams)),
            "NativeCompiler memory claim drifted immediately before forwarding: prepared largest JVM heap 2048 MiB and "
            "predicted peak 2560 MiB with safe host ceiling 14336 MiB, but the current plan requires largest JVM heap "
            "3072 MiB and predicted peak 3584 MiB with safe host ceiling 14336 MiB");
  EXPECT_EQ(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
                p.root, p.key, supervised, plan.safe_host_ceiling_mebibytes, plan.gradle_jvm_args, true, p.seams)),
            "SupervisedGradleBuild memory claim drifted immediately before forwarding: prepared largest JVM heap 2048 "
            "MiB and predicted peak 5632 MiB with safe host ceiling 14336 MiB, but the current plan requires largest "
            "JVM heap 3072 MiB and predicted peak 6656 MiB with safe host ceiling 14336 MiB");
}

// Heap and peak can match while something else has moved. The ceiling, the profile digest and the
// argument text are each varied in turn.
TEST(ClaimRecheck, GradleArgumentsCeilingAndDigestDrifts) {
  ProfileProject p;
  const BuildMemoryPlan plan =
      *resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(p.root, true, p.seams);
  const auto supervised = *plan.supervised_gradle_build_claim();
  const FocusedRavuzMemoryPlan ravuz =
      *resolve_focused_ravuz_memory_plan_with_capacity_enforcement(p.root, true, p.seams);

  // Another host: same heaps, another ceiling.
  EXPECT_TRUE(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
                           p.root, std::nullopt, supervised, plan.safe_host_ceiling_mebibytes, plan.gradle_jvm_args,
                           true, seams_with(p.tmp / "state" / "s.json", 32768)))
                  .ends_with("with safe host ceiling 14336 MiB, but the current plan requires largest JVM heap 2048 "
                             "MiB and predicted peak 5632 MiB with safe host ceiling 30146 MiB"));
  // Enforcement turned off: a ceiling of 0.
  EXPECT_TRUE(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
                           p.root, std::nullopt, supervised, plan.safe_host_ceiling_mebibytes, plan.gradle_jvm_args,
                           false, p.seams))
                  .ends_with("with safe host ceiling 0 MiB"));

  // Through interface 1: a profile digest where none was prepared, and the reverse.
  const BuildMemoryPlan profile_plan =
      *resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(p.root, p.key, true, p.seams);
  EXPECT_TRUE(error_of(require_observed_workload_claim_unchanged(profile_plan, supervised,
                                                                 plan.safe_host_ceiling_mebibytes, std::nullopt))
                  .starts_with("SupervisedGradleBuild memory claim drifted immediately before forwarding"));
  // The reverse case: the observed plan has no profile while the caller expects one. The message
  // has the same opening as a size drift, so the test checks just the start.
  EXPECT_TRUE(error_of(require_observed_workload_claim_unchanged(plan, supervised, plan.safe_host_ceiling_mebibytes,
                                                                 p.key.digest()))
                  .starts_with("SupervisedGradleBuild memory claim drifted"));

  // An unrelated option changes: the claims stay equal, the arguments do not.
  testing::put(p.root / "gradle.properties",
               "org.gradle.jvmargs=-Xmx1g -Dfile.encoding=UTF-8\ncustDistRunSuiteMaxHeapSize=1g\n");
  EXPECT_EQ(
      error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
          p.root, std::nullopt, supervised, plan.safe_host_ceiling_mebibytes, plan.gradle_jvm_args, true, p.seams)),
      "supervised Build Gradle JVM arguments drifted immediately before forwarding");
  EXPECT_EQ(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
                p.root, std::nullopt, ravuz.workload_claim, ravuz.safe_host_ceiling_mebibytes, ravuz.gradle_jvm_args,
                true, p.seams)),
            "focused RAvuz Gradle JVM arguments drifted immediately before forwarding");
}

// The recheck compares resolved values and not file contents. Rewriting gradle.properties is
// therefore no drift in itself, in contrast to the configuration epoch, which fails on any rewrite
// after binding.
TEST(ClaimRecheck, FocusedRavuzPropertyMovesAndValueChanges) {
  ProfileProject p;
  const FocusedRavuzMemoryPlan ravuz =
      *resolve_focused_ravuz_memory_plan_with_capacity_enforcement(p.root, true, p.seams);
  // Keeps passing the claim prepared at the start, so each edit below is measured against that
  // plan and not against the previous edit.
  const auto recheck = [&] {
    return error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
        p.root, std::nullopt, ravuz.workload_claim, ravuz.safe_host_ceiling_mebibytes, ravuz.gradle_jvm_args, true,
        p.seams));
  };
  // Another property now supplies the heap, and 1024m equals the former 1g, so the claim is
  // unchanged.
  testing::put(p.root / "gradle.properties", "org.gradle.jvmargs=-Xmx1g\ncustDistJavaExecMaxHeapSize=1024m\n");
  EXPECT_EQ(recheck(), "ok");
  // Doubling the heap moves the peak by the same amount: 1024 to 2048, and 4608 to 5632.
  testing::put(p.root / "gradle.properties", "org.gradle.jvmargs=-Xmx1g\ncustDistJavaExecMaxHeapSize=2g\n");
  EXPECT_EQ(recheck(),
            "focused RAvuz memory claim drifted immediately before forwarding: prepared largest JVM heap 1024 MiB and "
            "predicted peak 4608 MiB with safe host ceiling 14336 MiB, but the current plan requires largest JVM heap "
            "2048 MiB and predicted peak 5632 MiB with safe host ceiling 14336 MiB");
  // Without the file there is no plan to compare with. The resolver's own error is passed on
  // behind a prefix, so this reads as a failure to resolve and not as a drift.
  fs::remove(p.root / "gradle.properties");
  EXPECT_TRUE(recheck().starts_with(
      "cannot re-resolve the focused RAvuz memory claim immediately before forwarding: focused RAvuz requires"));
}

// The project path does not exist, so touching it would give a `cannot inspect` error. Getting the
// routing message instead proves that the claim's kind is checked first.
TEST(ClaimRecheck, RoutingRefusalsComeBeforeAnyFileIsRead) {
  const fs::path nowhere = "/nonexistent/project";
  const BuildMemoryProfileKey key{"/nonexistent/project", "S", "i", "r"};
  // Only the kind is set on these claims; the refusals depend on it alone, so no sizes are needed.
  BuildMemoryWorkloadClaim ravuz;
  ravuz.workload_kind = BuildMemoryWorkloadKind::FocusedRAvuz;
  BuildMemoryWorkloadClaim native;
  native.workload_kind = BuildMemoryWorkloadKind::NativeCompiler;
  // A focused suite claim combined with a profile key is refused at both entry points, because
  // compiler tuning profiles do not apply to it.
  EXPECT_EQ(error_of(require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
                nowhere, key, ravuz, 0, false)),
            "focused RAvuz memory revalidation must not use a compiler-memory tuning profile");
  EXPECT_EQ(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(nowhere, key, ravuz,
                                                                                                   0, "", false)),
            "focused RAvuz memory revalidation must not use a compiler-memory tuning profile");
  // A native compiler claim has no place on the supervised Gradle route, and the message names the
  // kind that strayed there.
  EXPECT_EQ(error_of(require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
                nowhere, std::nullopt, native, 0, "", false)),
            "NativeCompiler reached the supervised Gradle memory revalidation path");
  // An empty plan is enough, as the refusal comes before plan and claim are compared.
  EXPECT_EQ(error_of(require_observed_workload_claim_unchanged(BuildMemoryPlan{}, ravuz, 0, std::nullopt)),
            "focused RAvuz claim reached the compiler-memory revalidation path");
  // The counterpart: kind and key fit this route, so the call goes on to resolve the plan and
  // fails at the missing project root.
  EXPECT_TRUE(error_of(require_build_memory_workload_claim_for_profile_unchanged_with_capacity_enforcement(
                           nowhere, key, native, 0, false, seams_with("/nonexistent/state/s.json")))
                  .starts_with("cannot re-resolve the workload memory claim immediately before forwarding: cannot "
                               "inspect project root `/nonexistent/project`"));
}

}  // namespace
}  // namespace velmora::build_memory_policy
