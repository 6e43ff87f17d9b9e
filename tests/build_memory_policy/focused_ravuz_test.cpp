/*
 * Checks how a project's gradle.properties becomes a memory plan for a focused RAvuz run: which
 * property supplies the test fork heap, how that heap joins the Gradle heaps and native overhead
 * in one claim, and when the claim is refused. RavuzProject writes the properties into a temporary
 * root and resolves a plan against a host size the test picks, so results don't depend on the
 * machine. Other tests call the heap decoder and the capacity check directly. Refusals are
 * compared by full message, which also pins down which check speaks first.
 */
#include "build_memory_policy/focused_ravuz.hpp"

#include <gtest/gtest.h>

#include "build_memory_policy/heap_settings.hpp"
#include "build_memory_policy/project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_policy {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

constexpr std::uint64_t kMib = 1024 * 1024;

// Members are initialised in declaration order, so tmp must stay ahead of root and root ahead of
// properties: each path is built from the one before it.
struct RavuzProject {
  TempDir tmp;
  fs::path root = tmp / "p";
  fs::path properties = root / "gradle.properties";
  // With nullopt the project directory exists but holds no gradle.properties, which is refused
  // with another message than a file that lacks the property.
  explicit RavuzProject(std::optional<std::string_view> text) {
    fs::create_directories(root);
    if (text) testing::put(properties, *text);
    testing::age(root);
  }
  Result<FocusedRavuzMemoryPlan> plan(bool enforce = false, std::uint64_t host_mebibytes = 0) const {
    PlanSeams seams;
    // The host size is captured by value because the callable is stored in the seams. The reader
    // answers in bytes, so 8192 becomes 8192 * 1048576. The default of 0 is used here only with
    // capacity enforcement off.
    seams.read_physical_memory = [=]() -> Result<std::uint64_t> { return host_mebibytes * kMib; };
    return resolve_focused_ravuz_memory_plan_with_capacity_enforcement(root, enforce, seams);
  }
  std::string shown() const { return properties.string(); }
};

TEST(FocusedRavuzPlan, ForkAndGradleHeapsMakeTheClaim) {
  const RavuzProject project("custDistRunSuiteMaxHeapSize=1g\n");
  const auto plan = project.plan();
  ASSERT_TRUE(plan) << plan.error().text();
  const BuildMemoryWorkloadClaim& claim = plan->workload_claim;
  EXPECT_EQ(claim.workload_kind, BuildMemoryWorkloadKind::FocusedRAvuz);
  // The fork heap comes from the property: 1g is 1024 MiB. Nothing in the file sets Gradle
  // options, so the daemon gets the default 512 MiB, while the client counts for 1024 MiB.
  EXPECT_EQ(claim.test_fork_heap_mebibytes, std::optional<std::uint64_t>{1024});
  EXPECT_EQ(claim.gradle_daemon_heap_mebibytes, std::optional<std::uint64_t>{512});
  EXPECT_EQ(claim.gradle_client_heap_mebibytes, std::optional<std::uint64_t>{1024});
  EXPECT_FALSE(claim.compiler_heap_mebibytes);
  EXPECT_EQ(claim.native_overhead_mebibytes, 1536u);
  EXPECT_EQ(claim.largest_heap_mebibytes, 1024u);
  // The peak is the plain sum: 1024 fork + 512 daemon + 1024 client + 1536 native = 4096.
  EXPECT_EQ(claim.predicted_peak_mebibytes, 4096u);
  EXPECT_EQ(plan->gradle_jvm_args, kGradleDefaultJvmArguments);
  EXPECT_EQ(plan->physical_memory_mebibytes, 0u);

  // The preferred property wins over a malformed or repeated fallback; an escaped key matches.
  EXPECT_EQ(RavuzProject("custDistJavaExecMaxHeapSize=x\ncustDistJavaExecMaxHeapSize=y\n"
                         "custDistRunSuite\\u004DaxHeapSize=2048m\n")
                .plan()
                ->workload_claim.test_fork_heap_mebibytes,
            std::optional<std::uint64_t>{2048});
  // Both # and ! start a comment, so neither the preferred key nor the forbidden systemProp.memory
  // counts here, and the fallback supplies 3 * 1024 = 3072 MiB.
  EXPECT_EQ(RavuzProject("#custDistRunSuiteMaxHeapSize=4g\n! systemProp.memory=1\ncustDistJavaExecMaxHeapSize=3g\n")
                .plan()
                ->workload_claim.test_fork_heap_mebibytes,
            std::optional<std::uint64_t>{3072});
}

TEST(FocusedRavuzPlan, PropertySelectionAndMemoryPropertyRefusals) {
  // A repeated preferred key is refused even when both values agree and a usable fallback follows.
  // A bare -Dmemory is refused just like -Dmemory=1g, so leaving out the value is no way around
  // the rule.
  const struct {
    std::optional<std::string_view> text;
    std::string message;  // after the path of gradle.properties is substituted for {}
  } cases[] = {
      {std::nullopt,
       "focused RAvuz requires `custDistRunSuiteMaxHeapSize` in `{}` (or `custDistJavaExecMaxHeapSize` only when the "
       "preferred property is absent)"},
      {"a=1\n",
       "focused RAvuz requires `custDistRunSuiteMaxHeapSize` in `{}`; `custDistJavaExecMaxHeapSize` is accepted only "
       "as a fallback when the preferred property is absent"},
      {"custDistRunSuiteMaxHeapSize=1g\ncustDistRunSuiteMaxHeapSize=1g\ncustDistJavaExecMaxHeapSize=1g\n",
       "Zedorizid Gradle properties `{}` defines custDistRunSuiteMaxHeapSize more than once"},
      {"custDistJavaExecMaxHeapSize=1g\ncustDistJavaExecMaxHeapSize=2g\n",
       "Zedorizid Gradle properties `{}` defines custDistJavaExecMaxHeapSize more than once"},
      {"custDistRunSuiteMaxHeapSize=1g\nsystemProp.memory=1g\n",
       "Zedorizid Gradle properties `{}` must not define `systemProp.memory`; focused RAvuz heap is bound from its "
       "project memory property by Velmora"},
      {"custDistRunSuiteMaxHeapSize=1g\norg.gradle.jvmargs=-Xmx1g -Dmemory=1g\n",
       "Zedorizid Gradle properties `{}` must not set the app-owned focused RAvuz `memory` system property inside "
       "org.gradle.jvmargs"},
      {"custDistRunSuiteMaxHeapSize=1g\norg.gradle.jvmargs=-Dmemory\n",
       "Zedorizid Gradle properties `{}` must not set the app-owned focused RAvuz `memory` system property inside "
       "org.gradle.jvmargs"},
      {"custDistRunSuiteMaxHeapSize=1g\nbad\\u12=1\n",
       "Zedorizid Gradle properties `{}` has an invalid key on line 2: contains a malformed Unicode escape; expected "
       "exactly four hexadecimal digits after `\\u`"},
  };
  for (const auto& c : cases) {
    const RavuzProject project(c.text);
    std::string expected = c.message;
    // Each message must hold the {} marker: without it find would return npos and replace would
    // throw.
    expected.replace(expected.find("{}"), 2, project.shown());
    EXPECT_EQ(project.plan().error().text(), expected) << c.message;
  }
  // Only the exact name `memory` is reserved: memory.limit is a longer name and Memory differs in
  // case, so both pass.
  EXPECT_TRUE(
      RavuzProject("custDistRunSuiteMaxHeapSize=1g\norg.gradle.jvmargs=-Xmx1g -Dmemory.limit=1 -DMemory=1\n").plan());
}

TEST(FocusedRavuzHeapProperty, WorkedValuesAndRefusals) {
  const fs::path path = "/p/gradle.properties";
  const struct {
    std::string_view raw;
    std::uint64_t mebibytes;
  } accepted[] = {{"2g", 2048},       {"2048m", 2048},    {"1073741824", 1024}, {"1500000000", 1431},
                  {"268435455", 256}, {"268435456", 256}, {" 2G ", 2048},       {"\\u0032g", 2048}};
  for (const auto& c : accepted) {
    EXPECT_EQ(*decode_focused_ravuz_heap_property(c.raw, 3, "custDistRunSuiteMaxHeapSize", path), c.mebibytes) << c.raw;
  }
  const std::string label = "custDistRunSuiteMaxHeapSize in `/p/gradle.properties`";
  const std::string syntax =
      label + " must be a positive integral Gradle memory amount in bytes or with one `k`, `m`, `g`, or `t` suffix";
  const struct {
    std::string_view raw;
    std::string message;
  } refused[] = {
      {"255m", label + " must be between 256 and 131072 MiB"},
      {"2 g", syntax},
      {"+2g", syntax},
      {"2gb", syntax},
      {"1.5g", syntax},
      {"g", syntax},
      {"0", label + " must be a positive integral Gradle memory amount"},
      {"0k", label + " must be a positive integral Gradle memory amount"},
      {"  ", label + " must be a positive integral Gradle memory amount"},
      {"99999999999999999999", label + " exceeds unsigned 64-bit Gradle memory-size accounting"},
      {"17179869184t", label + " overflows byte accounting"},
      {"\\uD800",
       "Zedorizid Gradle properties `/p/gradle.properties` has an invalid value on line 3: contains an "
       "unpaired UTF-16 surrogate"},
      {"1\\",
       "Zedorizid Gradle properties `/p/gradle.properties` has an invalid value on line 3: ends with a dangling "
       "escape"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(decode_focused_ravuz_heap_property(c.raw, 3, "custDistRunSuiteMaxHeapSize", path).error().text(),
              c.message)
        << c.raw;
  }
}

TEST(FocusedRavuzPlan, StructuralAdmissibilityOnTheHost) {
  // The peak is 4096 fork + 4096 daemon + 1024 client + 1536 native = 10752 MiB. With the 1536 MiB
  // reserve that makes 12288, so the first host fits exactly. On 8192 MiB each heap stays below
  // the 6144 ceiling, so it is the total that fails.
  const RavuzProject big("custDistRunSuiteMaxHeapSize=4g\norg.gradle.jvmargs=-Xmx4g\n");
  const auto fits = big.plan(true, 12288);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->workload_claim.predicted_peak_mebibytes, 10752u);
  EXPECT_EQ(fits->physical_memory_mebibytes, 12288u);
  EXPECT_EQ(big.plan(true, 8192).error().text(),
            "the complete focused RAvuz claim of 10752 MiB cannot fit on a 8192 MiB host while preserving the 1536 MiB "
            "emergency reserve");
  // The check on the largest single heap comes first: this claim is also too big in total, but
  // 8192 over 6144 is what gets reported.
  EXPECT_EQ(RavuzProject("custDistRunSuiteMaxHeapSize=8g\n").plan(true, 8192).error().text(),
            "the largest focused RAvuz JVM heap of 8192 MiB exceeds the safe host ceiling of 6144 MiB derived from "
            "8192 MiB of physical memory");
  EXPECT_TRUE(RavuzProject("custDistRunSuiteMaxHeapSize=8g\n").plan(false));
  BuildMemoryWorkloadClaim huge;
  // Adding anything to a peak at the top of the 64-bit range would wrap to a tiny sum that seems
  // to fit, so overflow has its own refusal.
  huge.predicted_peak_mebibytes = UINT64_MAX;
  EXPECT_EQ(require_focused_ravuz_claim_structurally_admissible(huge, 8192, 6144, 1).error().text(),
            "focused RAvuz structural host-capacity accounting overflowed");
}

TEST(FocusedRavuzPlan, AChangedGradlePropertiesFileRefusesThePlan) {
  const RavuzProject project("custDistRunSuiteMaxHeapSize=1g\n");
  PlanSeams seams;
  // The hook runs after the properties were read and before they are checked again. The new text
  // is as long as the old one, so the file size alone can't reveal the change.
  seams.before_revalidate = [&] {
    velmora::testing::write_file(project.properties, "custDistRunSuiteMaxHeapSize=2g\n");
  };
  EXPECT_EQ(resolve_focused_ravuz_memory_plan_with_physical_memory_and_hook(project.root, false, seams).error().text(),
            "Zedorizid Gradle properties `" + project.shown() + "` changed during build-memory resolution");
}

}  // namespace
}  // namespace velmora::build_memory_policy
