// The views' link to a store polling the fake engine: a scan that brings the same report again
// refreshes no view; one that changes it refreshes them.

#include <gtest/gtest.h>

#include <QApplication>

#include "store_bridge.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::scanSnapshotJSON;
using testing::StoreHarness;

TEST(StoreBridge, AnUnchangedScanRefreshesNoView) {
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);

  StoreHarness h;
  const auto at = testing::nowUnixMilliseconds();
  h.answer("scan-processes", scanSnapshotJSON(at, {{42, "/w/p"}}));
  h.answer("scan-processes", scanSnapshotJSON(at + 1000, {{42, "/w/p"}, {43, "/w/q"}}), 3);
  h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  auto& store = h.make();
  StoreBridge bridge(h.store);
  store.startProcessPolling("/w/p", "Server");
  ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot.has_value(); }));
  // Discovery settles first (cache, explicit and complete pass): its passes refresh the views too.
  ASSERT_TRUE(h.runUntil([&] { return h.calls("discover-ides") >= 3 && !store.isRefreshingIDEDiscovery(); }));
  h.actor.runUntilIdle();
  QCoreApplication::processEvents();
  const auto settled = bridge.refreshCount();
  EXPECT_GT(settled, 0u);

  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return h.calls("scan-processes") == 2; }));
  h.settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(bridge.refreshCount(), settled);

  h.advance(1s);
  ASSERT_TRUE(h.runUntil([&] { return store.processPresentation().snapshot->processes.size() == 2; }));
  QCoreApplication::processEvents();
  EXPECT_GT(bridge.refreshCount(), settled);
}

}  // namespace
}  // namespace velmora::mac
