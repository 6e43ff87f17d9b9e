// What a project's Fast Server Mode switches show: the requested state while a change is
// pending, else what discovery reports for the preferred Application; nothing outside PolicyCenter.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::string_literals;
using testing::StoreHarness;

TEST(StoreFastServerMode, SwitchesShowThePendingRequestElseTheDiscoveredMode) {
  StoreHarness h;
  auto& store = h.make();
  auto fields = testing::ide("p", "/w/p/", "Server", {"Server", "Other"}).fields();
  IdeDiscoveryFastServerMode server;
  server.projectRecipeEnabled = true;
  server.boostPropertyEnabled = true;  // properties need both
  IdeDiscoveryFastServerMode other;
  other.fullyOptimized = true;
  other.boostPropertyEnabled = true;
  other.skipValidationPropertyEnabled = true;
  fields.applicationFastServerModes = {{"Server", server}, {"Other", other}};
  const IdeDiscoveryEntry entry(fields);
  fields.productName = "BillingCenter";
  const IdeDiscoveryEntry billing(fields);

  EXPECT_TRUE(store.isFastServerModeEnabled(entry));
  EXPECT_FALSE(store.isFastServerModeApplicationPropertiesEnabled(entry));
  EXPECT_FALSE(store.isFastServerModeEnabled(billing));
  EXPECT_FALSE(store.isFastServerModeApplicationPropertiesEnabled(billing));
  EXPECT_FALSE(store.isFastServerModeUpdating(entry));
  EXPECT_FALSE(store.isFastServerModeApplicationPropertiesUpdating(entry));

  // The preferred Application decides whose discovered mode counts.
  store.selectedIDEApplications.set({{"p", "Other"}});
  EXPECT_TRUE(store.isFastServerModeApplicationPropertiesEnabled(entry));

  // A pending request of the same target wins over discovery; another Application's does not.
  const auto otherKey = "/w/p\0Other"s;
  store.fastServerModePendingValues.set({{otherKey, false}, {"/w/p\0Server"s, true}});
  store.fastServerModeApplicationPropertiesPendingValues.set({{otherKey, false}});
  EXPECT_FALSE(store.isFastServerModeEnabled(entry));
  EXPECT_FALSE(store.isFastServerModeApplicationPropertiesEnabled(entry));
  store.fastServerModeUpdatingIDs.set({otherKey});
  EXPECT_TRUE(store.isFastServerModeUpdating(entry));
  EXPECT_FALSE(store.isFastServerModeApplicationPropertiesUpdating(entry));
  store.fastServerModeApplicationPropertiesUpdatingIDs.set({otherKey});
  EXPECT_TRUE(store.isFastServerModeApplicationPropertiesUpdating(entry));
  store.selectedIDEApplications.set({});
  EXPECT_FALSE(store.isFastServerModeUpdating(entry));
  EXPECT_TRUE(store.isFastServerModeEnabled(entry));
}

}  // namespace
}  // namespace velmora::mac
