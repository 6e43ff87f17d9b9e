// Failure marks, operation ownership, dispatch results and the busy and starting rules of server
// slots.

#include <gtest/gtest.h>

#include "overview/overview_lifecycle_bookkeeping.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;

TEST(OverviewBookkeeping, FailureMarks) {
  OverviewServerFailureState state;
  state.setFailed(true, "");
  EXPECT_TRUE(state.failedLifecycleKeys.empty());
  state.setFailed(true, "/w/p\0A"s);
  state.setFailed(true, "/w/p\0B"s);
  state.setFailed(true, "/w/px\0A"s);
  EXPECT_TRUE(state.isFailed("/w/p\0A"s));
  state.removeFailures("/w/p/");
  EXPECT_EQ(state.failedLifecycleKeys, std::set<std::string>{"/w/px\0A"s});
  state.removeFailures("  ");
  state.clearFailures({"/w/px\0A"s});
  state.setFailed(true, "k");
  state.setFailed(false, "k");
  EXPECT_EQ(state, OverviewServerFailureState());
}

TEST(OverviewBookkeeping, OperationOwnership) {
  OverviewServerLifecycleOperationOwnership ownership;
  EXPECT_FALSE(ownership.begin(" ", "x"));
  EXPECT_FALSE(ownership.contains(" "));
  EXPECT_EQ(ownership.begin("/p", "a"), "a");
  ownership.begin("/p/", "b");
  ownership.finish("/p", "never");
  ownership.finish("/p", "a");
  EXPECT_TRUE(ownership.contains("/p"));
  ownership.finish("/p", "b");
  EXPECT_FALSE(ownership.contains("/p"));
  EXPECT_EQ(ownership, OverviewServerLifecycleOperationOwnership());
}

TEST(OverviewBookkeeping, DispatchBusyAndStarting) {
  EXPECT_TRUE(OverviewServerActionDispatchResult::completedBeforeCancellation().isAccepted());
  EXPECT_FALSE(OverviewServerActionDispatchResult::rejected("No.").isAccepted());
  EXPECT_EQ(OverviewServerActionDispatchResult::rejected("No.").message(), "No.");

  using OverviewServerLifecycleBusyPolicy::isBusy;
  EXPECT_TRUE(isBusy("k", {}, true, false, false));
  EXPECT_FALSE(isBusy("k", {}, true, true, false));
  EXPECT_TRUE(isBusy("k", {"k"}, true, true, false));
  EXPECT_FALSE(isBusy("k", {"other"}, false, false, false));

  using OverviewServerStartingPhasePolicy::shouldRetainStarting;
  EXPECT_TRUE(shouldRetainStarting(false, false, ServerActionSafetyAvailability::allowed()));
  EXPECT_FALSE(shouldRetainStarting(true, true, ServerActionSafetyAvailability::allowed()));
  EXPECT_TRUE(shouldRetainStarting(true, true, ServerActionSafetyAvailability::checking()));
  EXPECT_FALSE(shouldRetainStarting(true, false, ServerActionSafetyAvailability::checking()));
}

}  // namespace
}  // namespace velmora::mac
