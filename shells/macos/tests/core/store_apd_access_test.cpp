// APD access refreshes: only APD projects, behind the switch where the access-key URL is a manual
// step, one refresh per project and Application at a time, a failure said in one line.

#include <gtest/gtest.h>

#include <algorithm>

#include "server_ops/apd_access.hpp"
#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

IdeDiscoveryEntry apdEntry(const IdeDiscoveryEntry& discovered, bool manual, std::string root = "") {
  auto fields = discovered.fields();
  fields.apd = IdeDiscoveryAPDMetadata{};
  fields.apd->isAPD = true;
  fields.apd->manualAccessKeyURLRequired = manual;
  if (!root.empty()) fields.projectRoot = std::move(root);
  return IdeDiscoveryEntry(fields);
}

TEST(StoreAPDAccess, TheSwitchGatesManualProjectsAndOneRefreshRunsPerKey) {
  StoreHarness h;
  ASSERT_TRUE(h.makePollingProject("/w/p", testing::discoveryEntryJSON("p", "/w/p")));
  auto& store = *h.store;
  const auto manual = apdEntry(store.ideDiscoveryEntries().front(), true);
  h.script("sync-apd", {"sleep:300", "exit:0"});
  store.apdAccess().scheduleAPDAccessRefresh(manual, false);
  h.settle();
  EXPECT_EQ(h.calls("sync-apd"), 0);
  store.apdAccess().setAPDAccessEnabled(true, manual);
  EXPECT_TRUE(store.apdAccess().apdAccessEnabledIDEIDs().contains("p"));
  store.apdAccess().scheduleAPDAccessRefresh(manual, true);  // the first still runs
  ASSERT_TRUE(h.runUntil([&] { return h.calls("sync-apd") == 1; }));
  h.settle();
  EXPECT_EQ(h.calls("sync-apd"), 1);
  const auto arguments = h.arguments("sync-apd", 1);
  EXPECT_EQ(std::ranges::count(arguments, "--force"), 1);
  // Off again: persisted without the id, and the forced request stops at the switch.
  store.apdAccess().setAPDAccessEnabled(false, manual);
  EXPECT_EQ(h.defaults->object(APDAccessPreference::enabledIDEIDsUserDefaultsKey),
            UserDefaults::Value(std::vector<std::string>{}));
  h.settle();
  EXPECT_EQ(h.calls("sync-apd"), 1);

  // No manual step: refreshed whatever the switch says; a failure says so in one line.
  h.fail("sync-apd", "portal unreachable");
  store.apdAccess().scheduleAPDAccessRefresh(apdEntry(store.ideDiscoveryEntries().front(), false), false);
  ASSERT_TRUE(h.runUntil([&] { return store.statusText() == "APD refresh skipped"; }));
  EXPECT_EQ(store.output(), "APD access refresh could not be planned for p.");
  // Not APD, or a relative root: never.
  store.apdAccess().scheduleAPDAccessRefresh(store.ideDiscoveryEntries().front(), true);
  store.apdAccess().scheduleAPDAccessRefresh(apdEntry(store.ideDiscoveryEntries().front(), false, "w/p"), true);
  h.settle();
  EXPECT_EQ(h.calls("sync-apd"), 2);
}

}  // namespace
}  // namespace velmora::mac
