// A port change: refused while a server of the entry runs or the editor's value is stale, written
// once, and confirmed only by an exact rediscovery that reports the written port.

#include <gtest/gtest.h>

#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using testing::StoreHarness;

// Copies the fields of a stock entry, changes only the port of its one Application and wraps them
// in a new entry. The copy is what the port editor holds, so a save is judged against the port
// inside it, here 8080.
IdeDiscoveryEntry portEntry(std::uint16_t port) {
  auto fields = testing::ide("p", "/w/p", "Server", {"Server"}).fields();
  fields.applicationServerPorts = {{"Server", port}};
  return IdeDiscoveryEntry(fields);
}

// Builds what a discovery pass prints. The port member is spliced in at index 1, just after the
// opening brace, and ends with a comma, so the stock entry must have at least one other member for
// the JSON to stay valid.
std::string rediscovery(std::uint16_t port, bool complete = true) {
  auto entry = testing::discoveryEntryJSON("p", "/w/p");
  entry.insert(1, R"("application_server_ports":{"Server":)" + std::to_string(port) + "},");
  return testing::discoverySnapshotJSON({entry}, complete);
}

TEST(StoreApplicationPort, AConfirmedSavePublishesTheRediscoveredEntry) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = portEntry(8080);
  store.setIdeDiscoveryEntries({entry});
  // The sleep keeps the engine run alive long enough for the pending state, the status text and
  // the gate to be checked before the port is confirmed.
  h.script("set-application-port", {"sleep:200", "out:port written", "exit:0"});
  h.answer("discover-ides", rediscovery(8181));
  store.ideEngineSettings().setApplicationPort(8080, entry, "");  // the port it has: nothing
  store.ideEngineSettings().setApplicationPort(8181, entry, "");
  EXPECT_EQ(store.statusText(), "Saving port");
  // The gate does two things at once: it returns true to stop the caller, and it raises the alert
  // read on the next line.
  EXPECT_TRUE(store.ideEngineSettings().blockPendingApplicationPortSave(entry));
  EXPECT_EQ(store.serverActionSafetyAlert()->title, "Port save in progress");
  ASSERT_TRUE(h.runUntil([&] { return !store.ideEngineSettings().isApplicationPortSavePending(entry); }));
  EXPECT_EQ(h.calls("set-application-port"), 1);
  EXPECT_EQ(h.arguments("set-application-port", 1),
            (std::vector<std::string>{"set-application-port", "--project-root", "/w/p", "--application-name", "Server",
                                      "--port", "8181"}));
  EXPECT_EQ(store.statusText(), "Port saved");
  EXPECT_EQ(store.output(), "port written");
  ASSERT_EQ(store.ideDiscoveryEntries().size(), 1u);
  EXPECT_EQ(store.ideDiscoveryEntries().front().fields().applicationServerPorts.at("Server"), 8181);
  // The editor's entry is stale now: a change from it is dropped.
  store.ideEngineSettings().setApplicationPort(8282, entry, "");
  // Lets any work that was wrongly queued reach the fake engine, so the unchanged count below
  // means the change was dropped and not merely still waiting.
  h.settle();
  EXPECT_EQ(h.calls("set-application-port"), 1);
}

TEST(StoreApplicationPort, ARediscoveryThatNeverConfirmsLeavesTheRefreshPending) {
  // Both ways of not confirming end alike: a full pass reporting 8080 instead of 8181, and a pass
  // reporting 8181 that is marked incomplete.
  for (const bool complete : {true, false}) {
    StoreHarness h;
    auto& store = h.make();
    const auto entry = portEntry(8080);
    store.setIdeDiscoveryEntries({entry});
    h.script("set-application-port", {"exit:0"});
    // Another port three times, or the written port in a truncated pass.
    h.answer("discover-ides", rediscovery(complete ? 8080 : 8181, complete));
    store.ideEngineSettings().setApplicationPort(8181, entry, "");
    ASSERT_TRUE(h.runUntilAdvancing([&] { return !store.ideEngineSettings().isApplicationPortSavePending(entry); },
                                    std::chrono::milliseconds(250), 20));
    // The rediscovery is tried three times and then given up, while the write itself is not
    // repeated or undone.
    EXPECT_EQ(h.calls("discover-ides"), 3);
    EXPECT_EQ(store.statusText(), "Port saved; refresh pending");
    EXPECT_EQ(store.serverActionSafetyAlert()->title, "Port saved");
    // The listed entry keeps 8080 in both cases. In the truncated one even the matching 8181 is
    // not taken over, because an incomplete pass is no proof.
    EXPECT_EQ(store.ideDiscoveryEntries().front().fields().applicationServerPorts.at("Server"), 8080);
  }
}

TEST(StoreApplicationPort, ARunningServerOrAnotherSaveRefusesTheChange) {
  StoreHarness h;
  auto& store = h.make();
  const auto entry = portEntry(8080);
  store.setIdeDiscoveryEntries({entry});
  // The process matches the entry by project root and Application name, which is enough to count
  // as its running server.
  store.processPresentation.set(
      OverviewProcessPresentation(testing::snapshot({testing::server(7, "/w/p", std::string("Server"))})));
  store.ideEngineSettings().setApplicationPort(8181, entry, "");
  EXPECT_EQ(store.statusText(), "Stop the selected server before changing its port");
  // Removes the running process, so the refusal that follows rests on the starting key alone: a
  // server that is still launching has no process to show yet.
  store.processPresentation.set(OverviewProcessPresentation());
  store.serverLifecycle().overviewStartingServerKeys.set({OverviewProcessGrouping::lifecycleKey("/w/p", "Server")});
  store.ideEngineSettings().setApplicationPort(8181, entry, "");
  EXPECT_EQ(store.statusText(), "Stop the selected server before changing its port");
  h.settle();
  EXPECT_EQ(h.calls("set-application-port"), 0);
}

}  // namespace
}  // namespace velmora::mac
