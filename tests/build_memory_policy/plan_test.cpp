/*
 * Checks how a project's compiler settings, Gradle properties and an optional learned profile
 * combine into a build memory plan, and how such a plan becomes a memory claim. Resolution reads
 * the files, settles the effective heap, optionally compares it with the host, and finally checks
 * that nothing it read has changed. PlanSeams lets a test replace the host reading and the tuning
 * repository, or act just before that last check. Whether the Gradle arguments were resolved is
 * recorded in the plan, and a supervised build claim depends on it.
 */
#include "build_memory_policy/plan.hpp"

#include <gtest/gtest.h>

#include "build_memory_calculator/calculator.hpp"
#include "build_memory_policy/heap_settings.hpp"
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

constexpr std::uint64_t kMib = 1024 * 1024;

// The optional flag shows whether the host was consulted at all. The callable keeps the bare
// pointer, so the bool has to outlive the seams.
PlanSeams host_of(std::uint64_t mebibytes, bool* read = nullptr) {
  PlanSeams seams;
  seams.read_physical_memory = [=]() -> Result<std::uint64_t> {
    if (read != nullptr) *read = true;
    return mebibytes * kMib;
  };
  return seams;
}

TEST(WorkloadClaims, WorkedValues) {
  // The overhead values fit a floor of 512 MiB and, above that, an eighth of the heap rounded up:
  // 256 gives 512, and 4097 / 8 = 512.125 gives 513, for a peak of 4097 + 513 = 4610.
  const auto native_256 = *calculate_native_compiler_claim(256);
  EXPECT_EQ(native_256.native_overhead_mebibytes, 512u);
  EXPECT_EQ(native_256.predicted_peak_mebibytes, 768u);
  EXPECT_EQ(native_256.compiler_heap_mebibytes, std::optional<std::uint64_t>{256});
  EXPECT_FALSE(native_256.controller_heap_mebibytes);
  const auto native_4097 = *calculate_native_compiler_claim(4097);
  EXPECT_EQ(native_4097.native_overhead_mebibytes, 513u);
  EXPECT_EQ(native_4097.predicted_peak_mebibytes, 4610u);

  // Two JVMs count here: 2048 compiler + 256 controller + 2 * 512 overhead = 3328.
  const auto jps = *calculate_standalone_jps_claim(2048);
  EXPECT_EQ(jps.native_overhead_mebibytes, 1024u);
  EXPECT_EQ(jps.largest_heap_mebibytes, 2048u);
  EXPECT_EQ(jps.predicted_peak_mebibytes, 3328u);
  EXPECT_EQ(jps.controller_heap_mebibytes, std::optional<std::uint64_t>{256});
  EXPECT_EQ(jps.workload_kind, BuildMemoryWorkloadKind::StandaloneJps);
  for (const std::uint64_t heap : {256u, 1000u, 4096u}) {
    // Up to a heap of 4096 both overheads stay at 512, so the peak is a fixed 256 + 1024 = 1280
    // above the heap.
    EXPECT_EQ(calculate_standalone_jps_claim(heap)->predicted_peak_mebibytes, heap + 1280) << heap;
    EXPECT_GE(calculate_standalone_jps_claim(heap)->largest_heap_mebibytes, 256u);
  }

  // Three JVMs count: compiler, Gradle daemon and a 1024 MiB client. In the second row 6144 / 8 =
  // 768 exceeds the floor, so overhead is 768 + 512 + 512 = 1792 and the peak is 6144 + 2048 +
  // 1024 + 1792 = 11008.
  const struct {
    std::uint64_t compiler, gradle, overhead, largest, peak;
  } supervised[] = {{2048, 512, 1536, 2048, 5120}, {6144, 2048, 1792, 6144, 11008}};
  for (const auto& c : supervised) {
    BuildMemoryPlan plan;
    plan.effective_heap_mebibytes = c.compiler;
    plan.gradle_heap_mebibytes = c.gradle;
    // Without this flag the claim is refused, however sensible the heaps are.
    plan.gradle_jvm_args_resolved = true;
    const auto claim = *plan.supervised_gradle_build_claim();
    EXPECT_EQ(claim.native_overhead_mebibytes, c.overhead);
    EXPECT_EQ(claim.largest_heap_mebibytes, c.largest);
    EXPECT_EQ(claim.predicted_peak_mebibytes, c.peak);
    EXPECT_EQ(claim.gradle_client_heap_mebibytes, std::optional<std::uint64_t>{1024});
  }

  EXPECT_EQ(calculate_native_compiler_claim(255).error().text(),
            "native compiler JVM maximum heap must be between 256 and 131072 MiB");
  EXPECT_EQ(calculate_standalone_jps_claim(131073).error().text(),
            "standalone JPS BuildMain JVM maximum heap must be between 256 and 131072 MiB");
  BuildMemoryPlan unresolved;
  // A heap of 100 is out of range too, but the missing Gradle resolution is reported first.
  unresolved.effective_heap_mebibytes = 100;
  EXPECT_EQ(unresolved.supervised_gradle_build_claim().error().text(),
            "supervised Gradle Build requires a plan that resolved the project Gradle JVM arguments");
  unresolved.gradle_jvm_args_resolved = true;
  // Now both heaps are out of range, and the compiler heap is the one named.
  unresolved.gradle_heap_mebibytes = 100;
  EXPECT_EQ(unresolved.supervised_gradle_build_claim().error().text(),
            "supervised Build compiler JVM maximum heap must be between 256 and 131072 MiB");
  EXPECT_EQ(debug_name(BuildMemoryWorkloadKind::FocusedRAvuz), "FocusedRAvuz");
}

TEST(BuildMemoryPlanResolution, HeapsFromTheProjectAndTheProfile) {
  TempDir tmp;
  const fs::path root = make_project(tmp / "p", "2048",
                                     "custDistStudioBuildProcessHeapSize=3072\n"
                                     "org.gradle.jvmargs=-Xmx1g -Dfile.encoding=UTF-8\n");
  // Neither boolean is set: Gradle arguments are not resolved and capacity is not enforced. The
  // plan therefore carries the default arguments and 512 MiB although the project says -Xmx1g, and
  // the host figures stay 0.
  const auto plain = resolve_build_memory_plan_with_capacity_policy(root, std::nullopt, false, false);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->compiler_settings_heap_mebibytes, 2048u);
  EXPECT_EQ(plain->zedorizid_build_process_heap_mebibytes, std::optional<std::uint64_t>{3072});
  // The settings say 2048 and the property says 3072; the larger property value becomes the
  // configured heap.
  EXPECT_EQ(plain->configured_heap_mebibytes, 3072u);
  EXPECT_EQ(plain->effective_heap_mebibytes, 3072u);
  EXPECT_EQ(plain->gradle_jvm_args, kGradleDefaultJvmArguments);
  EXPECT_EQ(plain->gradle_heap_mebibytes, 512u);
  EXPECT_FALSE(plain->gradle_jvm_args_resolved);
  EXPECT_EQ(plain->supervised_gradle_jvm_args().error().text(),
            "supervised Gradle Build requires a plan that resolved the project Gradle JVM arguments");
  EXPECT_EQ(plain->physical_memory_mebibytes, 0u);
  EXPECT_EQ(plain->safe_host_ceiling_mebibytes, 0u);

  const auto raised =
      resolve_build_memory_plan_with_capacity_policy(root, BuildMemoryPlanProfile{"digest", 4096}, true, false);
  ASSERT_TRUE(raised) << raised.error().text();
  // The profile raises only the effective heap. The configured one keeps what the project asked
  // for, so the two can be told apart later.
  EXPECT_EQ(raised->configured_heap_mebibytes, 3072u);
  EXPECT_EQ(raised->effective_heap_mebibytes, 4096u);
  EXPECT_EQ(raised->profile_digest, std::optional<std::string>{"digest"});
  EXPECT_EQ(*raised->supervised_gradle_jvm_args(), "-Xmx1g -Dfile.encoding=UTF-8");
  EXPECT_EQ(raised->gradle_heap_mebibytes, 1024u);
  // Compiler, daemon and client heaps come first, then an overhead of 512 for each: 4096 / 8 is
  // exactly the floor. The total is 7680.
  EXPECT_EQ(raised->supervised_gradle_build_claim()->predicted_peak_mebibytes, 4096u + 1024 + 1024 + 512 + 512 + 512);

  // A profile below the configured heap does not lower it: 1024 against 3072 leaves 3072.
  EXPECT_EQ(resolve_build_memory_plan_with_capacity_policy(root, BuildMemoryPlanProfile{"d", 1024}, false, false)
                ->effective_heap_mebibytes,
            3072u);
  bool host_read = false;
  // The host is made huge so that capacity can't be the cause. The range check fires first, and
  // the untouched flag proves that the host was never read.
  EXPECT_EQ(resolve_build_memory_plan_with_capacity_policy(root, BuildMemoryPlanProfile{"d", 131073}, false, true,
                                                           host_of(1 << 20, &host_read))
                .error()
                .text(),
            "effective IntelliJ build-process heap must be between 256 and 131072 MiB");
  EXPECT_FALSE(host_read);
}

TEST(BuildMemoryPlanResolution, GradlePropertiesAbsentOrUnreadForAProfile) {
  TempDir tmp;
  const fs::path root = make_project(tmp / "p", "2048");
  const auto plan = resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(root, false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_FALSE(plan->zedorizid_build_process_heap_mebibytes);
  EXPECT_EQ(plan->gradle_jvm_args, kGradleDefaultJvmArguments);
  // Resolved means that the property was looked up, not that it was set: without gradle.properties
  // the defaults are kept and the flag is still true.
  EXPECT_TRUE(plan->gradle_jvm_args_resolved);

  // A profile plan never reads org.gradle.jvmargs, even an unusable one.
  const fs::path other = make_project(tmp / "q", "2048", "org.gradle.jvmargs=-Xmx2g -Xmx3g\n");
  const BuildMemoryProfileKey key{other.string(), "Server", "i", "r"};
  PlanSeams seams;
  // The learned state lives in the temporary tree, so the test starts with an empty history and
  // leaves other state alone.
  seams.repository = BuildMemoryTuningRepository(tmp / "state" / "build-memory-tuning.json");
  const auto profile_plan = resolve_build_memory_plan_for_profile_with_capacity_enforcement(other, key, false, seams);
  ASSERT_TRUE(profile_plan) << profile_plan.error().text();
  EXPECT_EQ(profile_plan->gradle_jvm_args, kGradleDefaultJvmArguments);
  EXPECT_EQ(profile_plan->profile_digest, std::optional<std::string>{key.digest()});
  EXPECT_FALSE(profile_plan->learned_floor_mebibytes);
  // The supervised variant for the same profile does read the property, and so it meets the
  // repeated -Xmx that the profile plan passed over.
  EXPECT_EQ(resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(other, key, false, seams)
                .error()
                .text(),
            "org.gradle.jvmargs in `" + (other / "gradle.properties").string() + "` defines -Xmx more than once");

  // A floor learned for the profile raises the next plan.
  ASSERT_TRUE(seams.repository->record_heap_oom(key, 2048, 131072, BuildMemoryFailureKind::HeapSpace));
  // Running out of heap at 2048 leaves a floor of 3072 for this key. The project files are
  // unchanged, so the rise from 2048 comes from the repository alone.
  const auto learned = resolve_build_memory_plan_for_profile_with_capacity_enforcement(other, key, false, seams);
  EXPECT_EQ(learned->learned_floor_mebibytes, std::optional<std::uint64_t>{3072});
  EXPECT_EQ(learned->effective_heap_mebibytes, 3072u);

  // compiler.xml is required even when the Gradle property supplies a heap of its own, so the 4096
  // written next does not replace it.
  fs::remove(root / ".idea" / "compiler.xml");
  velmora::testing::write_file(root / "gradle.properties", "custDistStudioBuildProcessHeapSize=4096\n");
  EXPECT_EQ(resolve_build_memory_plan_with_capacity_policy(root, std::nullopt, false, false).error().text(),
            "required compiler settings `" + (root / ".idea" / "compiler.xml").string() + "` does not exist");
}

TEST(BuildMemoryPlanResolution, CapacityAgainstTheSafeHostCeiling) {
  TempDir tmp;
  // 8192 MiB of physical memory keep 2048 MiB back: a ceiling of 6144 MiB.
  ASSERT_EQ(build_memory_calculator::structural_memory_limits(8192).hard_heap_ceiling_mebibytes, 6144u);
  // The ceiling is inclusive: 6144 passes and 6145 is refused. Projects a and b are created by
  // these calls and used again below, so their order matters.
  const auto at_ceiling = resolve_build_memory_plan_with_capacity_policy(make_project(tmp / "a", "6144"), std::nullopt,
                                                                         false, true, host_of(8192));
  ASSERT_TRUE(at_ceiling) << at_ceiling.error().text();
  EXPECT_EQ(at_ceiling->physical_memory_mebibytes, 8192u);
  EXPECT_EQ(at_ceiling->safe_host_ceiling_mebibytes, 6144u);
  EXPECT_EQ(resolve_build_memory_plan_with_capacity_policy(make_project(tmp / "b", "6145"), std::nullopt, false, true,
                                                           host_of(8192))
                .error()
                .text(),
            "the effective IntelliJ build-process heap of 6145 MiB exceeds the safe host ceiling of 6144 MiB derived "
            "from 8192 MiB of physical memory");
  // The same 6145 MiB project resolves when capacity is not enforced.
  EXPECT_TRUE(resolve_build_memory_plan_with_capacity_policy(tmp / "b", std::nullopt, false, false));

  PlanSeams tiny;
  // One byte less than a MiB would come out as 0 whole MiB, which is refused as a faulty reading
  // instead of being used as a host size.
  tiny.read_physical_memory = []() -> Result<std::uint64_t> { return kMib - 1; };
  EXPECT_EQ(resolve_build_memory_plan_with_capacity_policy(tmp / "a", std::nullopt, false, true, tiny).error().text(),
            "physical memory detection returned less than one MiB");

  // This host, through the platform's one host-total reading.
  const auto here = resolve_build_memory_plan_with_capacity_policy(tmp / "a", std::nullopt, false, true);
  // The machine running the test may be too small for a 6144 MiB heap, so that one refusal is
  // accepted too. error() is read only if the plan failed.
  ASSERT_TRUE(here || here.error().text().find("exceeds the safe host ceiling") != std::string::npos);
  const std::uint64_t physical = *read_physical_memory_bytes() / kMib;
  if (here) {
    EXPECT_EQ(here->physical_memory_mebibytes, physical);
    EXPECT_EQ(here->safe_host_ceiling_mebibytes,
              std::min<std::uint64_t>(
                  build_memory_calculator::structural_memory_limits(physical).hard_heap_ceiling_mebibytes, 131072));
  }
}

TEST(BuildMemoryPlanResolution, ChangesWhileResolvingRefuseThePlan) {
  const struct {
    std::string_view name;
    // Runs between reading and checking again, and alters the project the plan was built from.
    std::function<void(const fs::path&)> change;
    // Takes the root because the paths differ with each temporary directory.
    std::function<std::string(const fs::path&)> message;
  } cases[] = {
      {"compiler.xml edited",
       [](const fs::path& root) {
         velmora::testing::write_file(root / ".idea/compiler.xml", testing::compiler_xml("4096"));
       },
       [](const fs::path& root) {
         return "compiler settings `" + (root / ".idea/compiler.xml").string() +
                "` changed during build-memory resolution";
       }},
      {"gradle.properties created",
       [](const fs::path& root) { velmora::testing::write_file(root / "gradle.properties", ""); },
       [](const fs::path& root) {
         return "project root `" + root.string() + "` changed during build-memory resolution";
       }},
      {"root directory replaced",
       [](const fs::path& root) {
         // The new directory has the old path but is a different one, so the path component is
         // named rather than a file.
         fs::rename(root, root.string() + "-old");
         make_project(root);
       },
       [](const fs::path&) {
         return std::string("project-root path component `p` changed during build-memory resolution");
       }},
  };
  for (const auto& c : cases) {
    // A new project for each case, since every change leaves it altered.
    TempDir tmp;
    const fs::path root = make_project(tmp / "p");
    PlanSeams seams;
    // The hook refers to c and root by reference; both outlive the resolve call of this round.
    seams.before_revalidate = [&] { c.change(root); };
    const auto plan = resolve_build_memory_plan_with_capacity_policy(root, std::nullopt, true, false, seams);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().text(), c.message(root)) << c.name;
  }
}

}  // namespace
}  // namespace velmora::build_memory_policy
