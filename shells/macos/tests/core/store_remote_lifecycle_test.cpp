// Remote lifecycle actions from another device, end to end: a signed-in store over the fake account
// service, with the real engine discovering a launchable project and starting and stopping its fake
// server. The store's own device-action poll hands the queued action to the remote lifecycle
// handler: an "ide.start" starts the server exactly once and the service receives its progress in
// order, ending in a terminal event; the same action handed out again runs nothing; an "ide.stop"
// stops that server (each run by the store's own server actions through the handler's executor);
// and actions for another client, another Application, an unpublished instance
// or one not offered are refused with their texts and run nothing.

#include <gtest/gtest.h>

#include "support/remote_lifecycle_fixture.hpp"

namespace velmora::mac {
namespace {

using nlohmann::json;
using testing::RemoteLifecycleFixture;

TEST(StoreRemoteLifecycle, AQueuedStartRunsOnceReportsInOrderAndAStopEndsThatServer) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);

  f.queue({f.action("act-start-1", AccountDeviceActionID::ideStart, 2)});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-start-1", "succeeded"); }))
      << f.progress("act-start-1").size() << " events; " << f.s.store->statusText() << " / " << f.s.store->output()
      << " / " << testing::readFile(f.engineCalls);
  ASSERT_TRUE(f.runUntil([&] { return f.serverRunning(); }));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  // Requested first, each event once, strictly increasing sequences, one terminal at the end.
  const auto events = f.progress("act-start-1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["phase"], "requested");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["device_id"], f.s.signer->deviceID());
    EXPECT_EQ(events[i]["progress_protocol"], RemoteLifecycleProgressProtocol::version);
    EXPECT_EQ(events[i]["sequence"].get<std::uint64_t>(), i + 1);
    EXPECT_TRUE(ids.insert(events[i]["event_id"].get<std::string>()).second);
    EXPECT_EQ(events[i]["phase"] == "terminal", i + 1 == events.size());
  }

  // The same action handed out again is answered from its record: nothing runs, nothing new is sent.
  f.s.h.settle();
  ASSERT_TRUE(f.runUntil([&] { return f.offers(AccountDeviceActionID::ideStop); }));
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
  EXPECT_EQ(f.progress("act-start-1").size(), events.size());

  f.queue({f.action("act-start-1", AccountDeviceActionID::ideStart, 2),
           f.action("act-stop-1", AccountDeviceActionID::ideStop)});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-stop-1", "succeeded"); }))
      << f.progress("act-stop-1").size() << " events; " << f.s.store->statusText();
  ASSERT_TRUE(f.runUntil([&] { return !f.serverRunning(); }));
  EXPECT_EQ(f.engineRuns("dispatch stop-server"), 1);
  EXPECT_EQ(f.engineRuns("dispatch start-server"), 1);
}

TEST(StoreRemoteLifecycle, ActionsNotMeantForThisServerAreRefusedAndRunNothing) {
  RemoteLifecycleFixture f;
  ASSERT_TRUE(f.start()) << testing::readFile(f.engineCalls);
  namespace Refusals = TelegramRemoteActionRefusal;
  auto otherClient = f.pending("r-client", TelegramRemoteServerAction::start);
  otherClient.clientID = "another-client";
  auto otherApplication = f.pending("r-application", TelegramRemoteServerAction::start);
  otherApplication.applicationName = "Other";
  auto unpublished = f.pending("r-unpublished", TelegramRemoteServerAction::start);
  unpublished.ideID = "not-published";
  // Nothing runs, so a Stop is not offered.
  const auto notOffered = f.pending("r-stop", TelegramRemoteServerAction::stop);
  const std::vector<std::pair<TelegramRemotePendingAction, std::string>> cases = {
      {otherClient, Refusals::differentClient},
      {otherApplication, Refusals::applicationChanged},
      {unpublished, Refusals::ideUnavailable},
      {notOffered, Refusals::actionNotAvailable},
  };
  for (const auto& [action, text] : cases) {
    const auto answer = f.handle(action);
    EXPECT_EQ(answer.status, TelegramRemoteActionCompletionStatus::failed) << action.actionID;
    EXPECT_EQ(answer.message, text) << action.actionID;
    EXPECT_EQ(answer.clientID, action.clientID);
    // Answered again from the journal, unchanged.
    EXPECT_EQ(f.handle(action), answer) << action.actionID;
  }

  // Over the device road the sender hears only the rejected step.
  json stop = f.action("act-stop-refused", AccountDeviceActionID::ideStop);
  f.queue({stop});
  ASSERT_TRUE(f.runUntil([&] { return f.endedWith("act-stop-refused", "rejected"); }));
  EXPECT_EQ(f.progress("act-stop-refused").back()["message"], "Stop rejected by Velmora.");
  EXPECT_EQ(f.engineRuns("dispatch "), 0);
}

}  // namespace
}  // namespace velmora::mac
