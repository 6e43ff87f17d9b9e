// The automatic Fast Server Mode on the fake engine and the virtual clock: eligible targets are
// queued once, applied one at a time past a blocked one, never retried after a failure until the
// switch is turned on again; requested values go once discovery reports them.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::StoreHarness;

// A PolicyCenter project whose Application supports Fast Server Mode, not yet enabled.
IdeDiscoveryEntry eligibleEntry(const std::string& id, const std::string& root) {
  auto fields = testing::ide(id, root, "Server", {"Server"}).fields();
  IdeDiscoveryFastServerMode mode;
  mode.supported = true;
  fields.applicationFastServerModes = {{"Server", mode}};
  return IdeDiscoveryEntry(fields);
}

AutomaticFastServerModeTarget target(const std::string& root) {
  return *AutomaticFastServerModeTarget::make(root, "Server");
}

TEST(AutomaticFastServerMode, AppliesPastABlockedTargetAndNeverRetriesAFailure) {
  StoreHarness h;
  auto& store = h.make();
  const auto a = eligibleEntry("a", "/w/a");
  const auto b = eligibleEntry("b", "/w/b");
  store.setIdeDiscoveryEntries({a, b});
  // "/w/a" is being opened: "/w/b" goes first, "/w/a" waits at the head of the queue.
  store.ideSessions().closingIDEKeys.set({"/w/a"});
  h.script("set-fast-server-mode", {"exit:0"}, 1);
  h.script("set-fast-server-mode", {"err:cannot", "exit:2"}, 2);
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a, b}, true);
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a, b}, true);  // queued once
  EXPECT_EQ(store.fastServerMode().automaticFastServerModeQueue(), (std::vector{target("/w/a"), target("/w/b")}));
  ASSERT_TRUE(
      h.runUntilAdvancing([&] { return h.calls("set-fast-server-mode") == 1 && !store.foreground().isRunning(); }));
  EXPECT_EQ(h.arguments("set-fast-server-mode", 1)[3], "/w/b");
  EXPECT_EQ(store.statusText(), "Fast Server Mode enabled automatically");
  EXPECT_EQ(store.fastServerMode().automaticFastServerModeQueue(), std::vector{target("/w/a")});
  // While every queued target is blocked the runner only polls.
  h.advance(1s);
  h.settle();
  EXPECT_EQ(h.calls("set-fast-server-mode"), 1);

  store.ideSessions().closingIDEKeys.set({});
  ASSERT_TRUE(
      h.runUntilAdvancing([&] { return h.calls("set-fast-server-mode") == 2 && !store.foreground().isRunning(); }));
  EXPECT_EQ(store.statusText(), "Automatic Fast Server Mode failed");
  ASSERT_TRUE(store.serverActionSafetyAlert());
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Fast Server Mode failed");
  EXPECT_FALSE(store.fastServerMode().fastServerModePendingValues().contains(target("/w/a").id()));
  ASSERT_TRUE(h.runUntilAdvancing([&] { return !store.fastServerMode().hasAutomaticFastServerModeTask(); }));
  EXPECT_FALSE(store.fastServerMode().isAutomaticallyApplyingFastServerMode() ||
               store.fastServerMode().fastServerModeLifecycleExecution());

  // Attempted targets stay out until the switch goes off and on.
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a}, true);
  EXPECT_TRUE(store.fastServerMode().automaticFastServerModeQueue().empty());
  store.fastServerMode().setAutomaticallyAppliesFastServerMode(false);
  store.fastServerMode().setAutomaticallyAppliesFastServerMode(true);
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a}, true);
  EXPECT_EQ(store.fastServerMode().automaticFastServerModeQueue(), std::vector{target("/w/a")});
}

TEST(AutomaticFastServerMode, NothingIsQueuedThatIsExcludedOptedOutOrStale) {
  StoreHarness h;
  auto dependencies = h.dependencies();
  dependencies.environment["VELMORA_AUTOMATIC_PROJECT_MUTATION_EXCLUDED_ROOTS"] = "/w/x";
  auto& store = h.make(std::move(dependencies));
  const auto a = eligibleEntry("a", "/w/a");
  const auto x = eligibleEntry("x", "/w/x");
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a, x}, false);  // no fresh authority
  EXPECT_TRUE(store.fastServerMode().automaticFastServerModeQueue().empty());
  store.fastServerMode().updateAutomaticFastServerModeManualOptOut(target("/w/a"), false);
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({a, x}, true);
  EXPECT_TRUE(store.fastServerMode().automaticFastServerModeQueue().empty());

  // A target whose row chose another Application after queueing is dropped when its turn comes.
  store.fastServerMode().updateAutomaticFastServerModeManualOptOut(target("/w/a"), true);
  auto fields = a.fields();
  fields.availableApplications = {"Server", "Other"};
  const IdeDiscoveryEntry both(fields);
  store.setIdeDiscoveryEntries({both});
  store.fastServerMode().scheduleAutomaticFastServerModeApplications({both}, true);
  ASSERT_EQ(store.fastServerMode().automaticFastServerModeQueue().size(), 1u);
  store.idePreferences().selectedIDEApplications.set({{"a", "Other"}});
  ASSERT_TRUE(h.runUntilAdvancing([&] { return !store.fastServerMode().hasAutomaticFastServerModeTask(); }));
  EXPECT_EQ(h.calls("set-fast-server-mode"), 0);
}

TEST(AutomaticFastServerMode, RequestedValuesGoOnceDiscoveryReportsThem) {
  StoreHarness h;
  auto& store = h.make();
  auto fields = eligibleEntry("a", "/w/a").fields();
  const auto id = target("/w/a").id();
  store.fastServerMode().fastServerModePendingValues.set({{id, true}});
  store.fastServerMode().fastServerModeApplicationPropertiesPendingValues.set({{id, false}});
  fields.applicationFastServerModes.at("Server").projectRecipeEnabled = true;  // not fully optimized
  fields.applicationFastServerModes.at("Server").boostPropertyEnabled = true;  // one of two properties
  store.fastServerMode().reconcileFastServerModePendingValues({IdeDiscoveryEntry(fields)});
  store.fastServerMode().reconcileFastServerModeApplicationPropertiesPendingValues({IdeDiscoveryEntry(fields)});
  EXPECT_TRUE(store.fastServerMode().fastServerModePendingValues().empty());
  EXPECT_TRUE(store.fastServerMode().fastServerModeApplicationPropertiesPendingValues().empty());

  // A requested switch-off needs both reported off; without a reported state it stays.
  store.fastServerMode().fastServerModePendingValues.set({{id, false}});
  store.fastServerMode().reconcileFastServerModePendingValues({IdeDiscoveryEntry(fields)});
  EXPECT_EQ(store.fastServerMode().fastServerModePendingValues().size(), 1u);
  fields.applicationFastServerModes.clear();
  store.fastServerMode().reconcileFastServerModePendingValues({IdeDiscoveryEntry(fields)});
  EXPECT_EQ(store.fastServerMode().fastServerModePendingValues().size(), 1u);
}

}  // namespace
}  // namespace velmora::mac
