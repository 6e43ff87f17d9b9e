/*
 * Checks that the heap a BuildMain launch was bound to still agrees with the memory plan computed
 * from the project's current settings, and that a broker is rotated for a changed memory policy
 * only when idle enough. The plan tests share a temporary project with its own tuning store and a
 * fake host size, so no real machine state enters the results. They change one input at a time,
 * such as the -Xmx text, the compiler settings or a learned floor, and compare the refusal text.
 * The remaining tests pin the fingerprint bytes and the fixed heap arguments of the controller
 * processes.
 */
#include "jps_memory/build_memory_plan.hpp"

#include <gtest/gtest.h>

#include "build_memory_policy/project_fixture.hpp"
#include "build_memory_tuning/heap_floors.hpp"
#include "digest/sha256_hasher.hpp"
#include "jps_state/broker_fence.hpp"
#include "process/command_spec.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using build_memory_policy::PlanSeams;
using build_memory_tuning::BuildMemoryFailureKind;
using build_memory_tuning::BuildMemoryProfileKey;
using build_memory_tuning::BuildMemoryTuningRepository;

// Turns success into "ok" so that accepted and refused cases can be compared in the same way.
std::string text_of(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// A project whose compiler settings ask for `heap` MiB, a private tuning store and a 16 GiB host.
struct Project {
  velmora::testing::TempDir tmp;
  fs::path root;
  BuildMemoryProfileKey key;
  PlanSeams seams;

  // Members are initialized in declaration order, so `tmp` must stay declared before `root`:
  // make_project writes below the temp directory.
  explicit Project(std::string_view heap = "2048") : root(build_memory_policy::testing::make_project(tmp / "p", heap)) {
    key = {root.string(), "Server", "i", "r"};
    seams.repository = BuildMemoryTuningRepository(tmp / "state" / "build-memory-tuning.json");
    // The seam reports bytes: 16384 shifted left by 20 is 16384 MiB.
    seams.read_physical_memory = []() -> Result<std::uint64_t> { return std::uint64_t{16384} << 20; };
  }

  // The bound heap and the -Xmx text are separate parameters so that a test can make them
  // disagree. The extra arguments around -Xmx make the code pick the right one out of several.
  BuildMainHeapLaunch launch(std::uint64_t bound, std::string xmx, bool with_profile = true) const {
    return {root, {"-Xms64m", std::move(xmx), "-Dx=y"}, with_profile ? std::optional(key) : std::nullopt, bound};
  }
};

TEST(BuildMemoryPlan, ResolvesTheClaimOfTheBoundHeap) {
  Project p;
  const auto plan = resolve_headless_build_memory_plan(p.launch(2048, "-Xmx2048m"), true, p.seams);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->build_process_heap_mebibytes, 2048u);
  // The heap comes from the project's compiler settings, which ask for 2048 MiB, and matches the
  // bound value.
  EXPECT_EQ(plan->claim.compiler_heap_mebibytes, std::optional<std::uint64_t>{2048});
  EXPECT_EQ(plan->claim.predicted_peak_mebibytes, 3328u);  // 2048 + 256 + 512 + 512
  EXPECT_EQ(plan->profile, p.key);
  EXPECT_EQ(plan->profile_digest, p.key.digest());
  EXPECT_EQ(plan->host_physical_mebibytes, 16384u);
  EXPECT_GT(plan->structural_heap_limit_mebibytes, 0u);

  // Without enforcement the host is not part of the plan.
  const auto relaxed = resolve_headless_build_memory_plan(p.launch(2048, "-Xmx2048m"), false, p.seams);
  ASSERT_TRUE(relaxed) << relaxed.error().text();
  EXPECT_EQ(relaxed->host_physical_mebibytes, 0u);
  EXPECT_EQ(relaxed->structural_heap_limit_mebibytes, 0u);
}

TEST(BuildMemoryPlan, RefusesALaunchThePlanNoLongerDescribes) {
  Project p;
  EXPECT_EQ(resolve_headless_build_memory_plan(p.launch(2048, "-Xmx2048m", false), true, p.seams).error().text(),
            "standalone JPS broker has no exact build-memory profile");
  // This launch agrees with itself at 1024 MiB, but the project still asks for 2048, so the
  // recomputed plan differs.
  EXPECT_EQ(resolve_headless_build_memory_plan(p.launch(1024, "-Xmx1024m"), true, p.seams).error().text(),
            "standalone JPS build-memory plan changed before broker admission");
  // A learned floor raises the plan above the heap the launch was bound to.
  ASSERT_TRUE(p.seams.repository->record_heap_oom(p.key, 2048, 131072, BuildMemoryFailureKind::HeapSpace));
  // The same launch was accepted in the previous test. The recorded heap failure at 2048 MiB is
  // the one difference.
  EXPECT_EQ(resolve_headless_build_memory_plan(p.launch(2048, "-Xmx2048m"), true, p.seams).error().text(),
            "standalone JPS build-memory plan changed before broker admission");
}

TEST(BuildMemoryPlan, BoundHeapValidation) {
  Project p;
  // Sizes are compared after unit conversion: 2g is 2 * 1024 = 2048 MiB.
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(2048, "-Xmx2g"), p.seams)), "ok");
  // A launch without a profile is checked against the profile-free plan.
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(2048, "-Xmx2048m", false), p.seams)), "ok");
  // Here the argument list contradicts the bound value, which is reported as a changed maximum
  // heap and not as a changed plan.
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(2048, "-Xmx1024m"), p.seams)),
            "validated BuildMain maximum heap changed from 2048 MiB to 1024 MiB");
  // -Xms2g takes the place of the -Xmx argument, so the launch has no maximum heap at all; an
  // initial heap size does not stand in for it.
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(2048, "-Xms2g"), p.seams)),
            "BuildMain maximum heap is empty");

  // The project now asks for 3072 MiB.
  build_memory_policy::testing::put(p.root / ".idea" / "compiler.xml",
                                    build_memory_policy::testing::compiler_xml("3072"));
  // Bound value and argument still agree at 2048 MiB, so this refusal shows that the settings are
  // read anew on each validation.
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(2048, "-Xmx2048m"), p.seams)),
            "build-memory plan changed after BuildMain launch validation: the launch is bound to 2048 MiB but the "
            "current project plan requires 3072 MiB");
}

TEST(BuildMemoryPlan, BoundHeapValidationNeverEnforcesHostCapacity) {
  Project p("8192");
  // A 1 GiB host cannot hold the 8192 MiB heap. Validation still passes because it compares just
  // the launch with the project plan, while resolving with enforcement refuses the same launch.
  p.seams.read_physical_memory = []() -> Result<std::uint64_t> { return std::uint64_t{1024} << 20; };
  EXPECT_EQ(text_of(validate_bound_build_process_heap(p.launch(8192, "-Xmx8g"), p.seams)), "ok");
  EXPECT_FALSE(resolve_headless_build_memory_plan(p.launch(8192, "-Xmx8g"), true, p.seams));
}

TEST(BuildMemoryPlan, FingerprintFeedsTheLabelAndTheHeap) {
  Project p;
  digest::Sha256Hasher hasher;
  fingerprint_build_process_heap_binding(hasher, p.launch(2048, "-Xmx2048m"));
  using namespace std::string_literals;
  digest::Sha256Hasher expected;
  // Each field is hashed as an 8-byte big-endian length followed by its bytes: 0x1c is 28, the
  // length of the label, and 4 is the length of "2048". The s suffix keeps the embedded zero
  // bytes, which would end a plain C string. The literals are split after \x1c because the hex
  // escape would otherwise swallow the b of "build".
  expected.update(
      "\0\0\0\0\0\0\0\x1c"s
      "build-process-heap-mebibytes"s
      "\0\0\0\0\0\0\0\x04"s
      "2048"s);
  EXPECT_EQ(digest::to_hex(hasher.finish()), digest::to_hex(expected.finish()));
}

TEST(BuildMemoryPlan, ControllerHeapsArePinned) {
  process::CommandSpec controller("java");
  controller.arg("-cp");
  apply_jps_controller_memory_bounds(controller);
  // The bounds are appended after the arguments already present, which stay untouched.
  EXPECT_EQ(controller.args, (std::vector<std::string>{"-cp", "-Xms32m", "-Xmx256m"}));
  process::CommandSpec javac("javac");
  apply_controller_javac_memory_bounds(javac);
  // javac hands options prefixed with -J to the JVM it runs in, so the bounds need that prefix
  // here.
  EXPECT_EQ(javac.args, (std::vector<std::string>{"-J-Xms32m", "-J-Xmx256m"}));
}

TEST(BuildMemoryPlan, RotationDecision) {
  using Phase = DurableBrokerPhase;
  using Write = JpsRequestWriteState;
  const std::string lease = "changing the JPS broker memory policy requires the foreground Build operation lease";
  const std::string active = "JPS broker memory policy cannot change while a Build is active or settling";
  struct Case {
    bool fence_setting;
    bool requested;
    bool lease;
    Phase phase;
    Write write;
    std::string expected;  // "rotate", "keep" or the refusal
  };
  // The first two rows ask for the setting the fence already has, so the answer is "keep" whatever
  // the lease, phase or write state. A real change needs the lease, a request write that was not
  // attempted, and one of the phases Ready, Preloading or ReplacementPreloading; the other rows
  // break one of these conditions each.
  const Case cases[] = {
      {true, true, false, Phase::Building, Write::ConfirmedDelivered, "keep"},
      {false, false, true, Phase::RecoveryPending, Write::AttemptedUncertain, "keep"},
      {true, false, false, Phase::Ready, Write::NotAttempted, lease},
      {false, true, true, Phase::Ready, Write::NotAttempted, "rotate"},
      {false, true, true, Phase::Preloading, Write::NotAttempted, "rotate"},
      {false, true, true, Phase::ReplacementPreloading, Write::NotAttempted, "rotate"},
      {false, true, true, Phase::Ready, Write::AttemptedUncertain, active},
      {false, true, true, Phase::Ready, Write::ConfirmedDelivered, active},
      {false, true, true, Phase::Building, Write::NotAttempted, active},
      {false, true, true, Phase::Stopping, Write::NotAttempted, active},
      {false, true, true, Phase::RecoveryPending, Write::NotAttempted, active},
  };
  for (const Case& c : cases) {
    DurableBrokerFence fence;
    fence.block_build_on_low_memory = c.fence_setting;
    fence.phase = c.phase;
    fence.request_write_state = c.write;
    const auto result = broker_memory_policy_requires_rotation(fence, c.requested, c.lease);
    // The inner value may be read only on success, so the refusal text is taken in the outer
    // branch.
    const std::string got = result ? (*result ? "rotate" : "keep") : result.error().text();
    EXPECT_EQ(got, c.expected) << wire_name(c.phase);
  }
}

}  // namespace
}  // namespace velmora::headless_jps
