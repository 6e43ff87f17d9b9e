/*
 * Checks how two readings of a process group's members combine into one memory figure, and when
 * successive readings count as settled. The aggregate tests build memberships by hand through
 * member() and pass an earlier and a later one, so no real process is involved. The settle tests
 * replace the observer with a Script that plays back fixed steps and counts how many were
 * consumed.
 */
#include "host_memory/group_membership.hpp"

namespace velmora::host_memory {
namespace {

// Call only after asserting that the result failed: the error is dereferenced as an Io error
// without a check.
std::string message(const Result<ProcessMemorySnapshot>& failed) {
  return failed.error().as<VelmoraError::Io>()->error.text();
}

// The generation is derived from the pid, so two members built with the same pid count as the same
// process. A test that needs a different process under the same pid has to overwrite it.
ProcessGroupMemberMemory member(std::int32_t pid, std::uint64_t physical, std::optional<std::uint64_t> peak) {
  ProcessGroupMemberMemory m;
  m.pid = pid;
  m.generation = "gen-" + std::to_string(pid);
  m.memory.physical_bytes = physical;
  m.memory.lifetime_peak_bytes = peak;
  return m;
}

TEST(GroupAggregate, SmallerPhysicalReadingAndLaterPeak) {
  // For one process read twice, the smaller physical value counts (90 of 100 and 90) but the later
  // peak (160).
  auto sum = aggregate_group_memberships({member(10, 100, 150)}, {member(10, 90, 160)});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->physical_bytes, 90u);
  EXPECT_EQ(sum->lifetime_peak_bytes, 160u);
  EXPECT_FALSE(sum->private_commit_bytes.has_value());

  // A lifetime peak cannot fall while pid and generation stay the same, so 160 followed by 150 is
  // an error.
  auto decreased = aggregate_group_memberships({member(10, 100, 160)}, {member(10, 90, 150)});
  ASSERT_FALSE(decreased);
  EXPECT_EQ(message(decreased), "supervised process-group lifetime peak decreased for an unchanged process generation");
}

TEST(GroupAggregate, AMemberWithoutPeakLeavesTheGroupWithout) {
  // Member 11 adds 0 to the physical sum, but its missing peak makes the group's peak unknown
  // rather than a partial 150.
  auto sum = aggregate_group_memberships({member(10, 100, 150), member(11, 0, std::nullopt)},
                                         {member(10, 120, 150), member(11, 0, std::nullopt)});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->physical_bytes, 100u);
  EXPECT_FALSE(sum->lifetime_peak_bytes.has_value());
}

TEST(GroupAggregate, OverflowAndInconsistentMetricsFail) {
  // UINT64_MAX + 1 would wrap to 0, so the sum has to fail instead of reporting a tiny group.
  auto physical = aggregate_group_memberships({member(10, UINT64_MAX, 1), member(11, 1, 1)},
                                              {member(10, UINT64_MAX, 1), member(11, 1, 1)});
  ASSERT_FALSE(physical);
  EXPECT_EQ(message(physical), "supervised process-group physical memory overflowed");

  auto peak = aggregate_group_memberships({member(10, 1, UINT64_MAX), member(11, 1, 1)},
                                          {member(10, 1, UINT64_MAX), member(11, 1, 1)});
  ASSERT_FALSE(peak);
  EXPECT_EQ(message(peak), "supervised process-group lifetime peak overflowed");

  auto with_commit = member(11, 1, 1);
  with_commit.memory.private_commit_bytes = 5;
  auto commit = aggregate_group_memberships({member(10, 1, 1), with_commit}, {member(10, 1, 1), member(11, 1, 1)});
  ASSERT_FALSE(commit);
  EXPECT_EQ(message(commit), "supervised process-group members used inconsistent private-commit metrics");
}

TEST(GroupAggregate, SameMembersComparesPidAndGenerationOnly) {
  GroupMembership a{member(10, 1, 1), member(11, 2, 2)};
  GroupMembership b{member(10, 9, 9), member(11, 8, 8)};
  EXPECT_TRUE(same_members(a, b));
  // The same pid under another generation is a different process.
  b[1].generation = "other";
  EXPECT_FALSE(same_members(a, b));
  // The remaining entry equals the first one of a, but a shorter list must not match as a prefix.
  b.pop_back();
  EXPECT_FALSE(same_members(a, b));
}

// The attempt policy, fed a scripted sequence of observations.
struct Script {
  std::vector<Result<MembershipObservation>> steps;
  std::size_t calls = 0;
  Result<std::optional<ProcessMemorySnapshot>> run() {
    // at() throws past the end of the script, so asking for more observations than listed fails
    // the test.
    return settle_group_memberships(77, [&]() -> Result<MembershipObservation> { return steps.at(calls++); });
  }
};

TEST(GroupSettle, TwoMatchingMembershipsInARow) {
  const GroupMembership a{member(77, 100, 150)};
  // Member 80 holds no physical bytes, so a and b both sum to 100 and one expectation serves every
  // settling case.
  const GroupMembership b{member(77, 100, 150), member(80, 0, 10)};
  const MembershipObservation changed = MembershipChanged{};
  struct Case {
    std::vector<MembershipObservation> steps;
    std::size_t calls;
    bool settles;
  };
  // Only neighbouring observations are compared, and the fourth is the last. In {a, b, b} the
  // first pair differs, b becomes the one to compare with, and the third call settles.
  const Case cases[] = {
      {{a, a}, 2, true},
      {{a, b, b}, 3, true},
      {{changed, changed, a, a}, 4, true},
      {{a, changed, a, b}, 4, false},  // a wasted attempt forgets the previous membership
      {{a, b, a, b}, 4, false},
  };
  for (const auto& c : cases) {
    Script script;
    for (const auto& step : c.steps) script.steps.emplace_back(step);
    auto result = script.run();
    EXPECT_EQ(script.calls, c.calls);
    if (c.settles) {
      ASSERT_TRUE(result);
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->physical_bytes, 100u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().as<VelmoraError::Io>()->error.kind, IoKind::would_block);
      EXPECT_EQ(result.error().as<VelmoraError::Io>()->error.text(),
                "supervised process group 77 changed during every bounded memory observation");
    }
  }
}

TEST(GroupSettle, LeaderGoneAndErrorsEndAtOnce) {
  // A vanished leader is a success with an empty optional, even after a usable first membership.
  Script gone{{GroupMembership{member(77, 1, 1)}, LeaderInstanceGone{}}};
  auto none = gone.run();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Script failing{{GroupMembership{member(77, 1, 1)}, IoError::from_errno(EACCES)}};
  auto failed = failing.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().as<VelmoraError::Io>()->error.os_errno, EACCES);
  EXPECT_EQ(failing.calls, 2u);
}

}  // namespace
}  // namespace velmora::host_memory
