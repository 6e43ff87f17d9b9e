// The remote-control session a bound Telegram chat sees and the actions it sends, as the store
// runs them against the fake relay: the session document published after each change with a
// strictly newer observation time, a burst of changes during one publication folded into one
// more, the exact projections' answers for each binding, and the relay's pending actions polled on
// their cadence, with one fresh relay token after a refusal and one completion for an action that
// does not report progress.

#include <gtest/gtest.h>

#include <fstream>

#include "support/telegram_store.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using Phase = TelegramNotificationBindingPhase;
using Result = AppOwnedBuildControlProjectionPublicationResult;
using testing::TelegramStore;

std::vector<JSON> lines(const TelegramStore& t, const std::string& leaf) {
  std::vector<JSON> out;
  std::ifstream in(t.s.service.stateDirectory() / leaf);
  for (std::string line; std::getline(in, line);) out.push_back(JSON::parse(line));
  return out;
}
std::vector<JSON> sessions(const TelegramStore& t) { return lines(t, "telegram-sessions.jsonl"); }

std::size_t requestsTo(const TelegramStore& t, const std::string& path) {
  std::size_t count = 0;
  for (const auto& r : t.s.service.requests())
    if (r["path"] == path) ++count;
  return count;
}

// Every document the relay received was accepted, each later than the one before.
void expectStrictlyNewer(const std::vector<JSON>& received) {
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_TRUE(received[i]["accepted"].get<bool>()) << i;
    if (i > 0) {
      EXPECT_GT(received[i]["body"]["observed_at_unix_ms"].get<std::int64_t>(),
                received[i - 1]["body"]["observed_at_unix_ms"].get<std::int64_t>());
    }
  }
}

Async<void> runProjection(std::function<Async<Result>(TaskHandle)> projection, TaskHandle task,
                          std::optional<Result>* out) {
  auto running = projection(std::move(task));
  *out = co_await running;
}

struct Projections {
  TelegramStore& t;
  std::optional<Result> run(std::function<Async<Result>(TaskHandle)> projection) {
    std::optional<Result> out;
    TaskGroup group(t.s.store->actor());
    group.start([&](TaskHandle task) { return runProjection(projection, std::move(task), &out); });
    EXPECT_TRUE(t.s.h.runUntilAdvancing([&] { return out.has_value(); }, std::chrono::milliseconds(10), 1000));
    return out;
  }
  std::optional<Result> exact(std::string root, std::string application) {
    return run([&](TaskHandle task) {
      return t.n().publishExactTelegramBuildStopProjectionBeforeLaunch(std::move(task), root, application);
    });
  }
  std::optional<Result> postTerminal(std::string serverURL, TelegramRemoteControlSessionPayload payload) {
    return run([&](TaskHandle task) {
      return t.n().publishPostTerminalTelegramSnapshot(std::move(task), serverURL, payload);
    });
  }
  std::optional<Result> both(const std::string& serverURL, const TelegramRemoteControlSessionPayload& payload) {
    const auto first = exact("/w/p", "Server");
    EXPECT_EQ(postTerminal(serverURL, payload), first);
    return first;
  }
};

TEST(StoreTelegramRemoteControl, ConnectingPublishesTheSessionAndABurstOfChangesFoldsIntoOneMore) {
  TelegramStore t;
  auto& store = t.start();
  ASSERT_TRUE(t.connectAndWait(Phase::connected)) << store.output();
  ASSERT_TRUE(t.s.h.runUntil([&] { return !sessions(t).empty() && !t.n().isTelegramRemoteControlBusy(); }));
  t.s.h.settle();
  const auto first = sessions(t);
  const auto& document = first.back()["body"];
  EXPECT_EQ(document["schema_version"], "telegram_control_session.v1");
  EXPECT_EQ(document["client_id"], t.s.signer->deviceID());
  EXPECT_EQ(document["display_name"], "Ann's MacBook Pro");
  EXPECT_EQ(document["ides"], JSON::array());
  EXPECT_EQ(document["standalone_servers"], JSON::array());
  EXPECT_EQ(t.n().telegramRemoteControlObservationState().latestConfirmedUnixMs,
            document["observed_at_unix_ms"].get<std::int64_t>());
  // Later than every time handed out, within the same millisecond too.
  const auto next = t.n().nextTelegramRemoteControlObservedAtUnixMs();
  EXPECT_GT(next, document["observed_at_unix_ms"].get<std::int64_t>());
  EXPECT_GT(t.n().nextTelegramRemoteControlObservedAtUnixMs(), next);

  // Ten changes while one publication is in flight: exactly one more follows it.
  for (int i = 0; i < 10; ++i) t.n().scheduleTelegramRemoteControlSync(i % 2 == 0);
  ASSERT_TRUE(t.s.h.runUntil([&] { return sessions(t).size() == first.size() + 2 && !t.n().isTelegramRemoteControlBusy(); }));
  t.s.h.settle();
  EXPECT_EQ(sessions(t).size(), first.size() + 2);
  expectStrictlyNewer(sessions(t));
  EXPECT_FALSE(store.remoteLifecycle().remoteLifecyclePostTerminalProjectionBarrierID());

  // A relay failure (an HTML error page) is silent: the binding and the status stay as they were.
  auto script = testing::DevicesStore::script(
      JSON::array({{{"path", "/v1/telegram/sessions"}, {"status", 500}, {"html", true}}}));
  script["device_keys"] = t.s.signer->deviceKeys();
  t.s.service.setScript(script);
  store.statusText.set("Quiet");
  const auto binding = t.binding();
  const auto confirmed = t.n().telegramRemoteControlObservationState().latestConfirmedUnixMs;
  const auto before = requestsTo(t, "/v1/telegram/sessions");
  t.n().scheduleTelegramRemoteControlSync(false);
  ASSERT_TRUE(t.s.h.runUntil([&] { return requestsTo(t, "/v1/telegram/sessions") == before + 1 && !t.n().isTelegramRemoteControlBusy(); }));
  EXPECT_EQ(t.binding(), binding);
  EXPECT_EQ(store.statusText(), "Quiet");
  EXPECT_EQ(t.n().telegramRemoteControlObservationState().latestConfirmedUnixMs, confirmed);
}

TEST(StoreTelegramRemoteControl, TheExactProjectionsAnswerForEachBindingAndSendOnlyWhatIsAskedFor) {
  TelegramStore t(JSON{{"poll_statuses", {"pending", "connected"}}});
  auto& store = t.start();
  Projections p{t};
  const std::string origin = t.s.service.origin();
  // Disconnected: unavailable at once; pending: worth another try.
  EXPECT_EQ(p.both(origin, {}), Result::unavailable);
  t.n().connectTelegramNotifications();
  ASSERT_TRUE(t.s.h.runUntil([&] { return t.binding().phase == Phase::pending; })) << store.output();
  EXPECT_EQ(p.both(origin, {}), Result::retryableFailure);
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return t.binding().phase == Phase::connected; }));
  ASSERT_TRUE(t.s.h.runUntil([&] { return !sessions(t).empty() && !t.n().isTelegramRemoteControlBusy(); }));
  t.s.h.settle();
  const auto sent = requestsTo(t, "/v1/telegram/sessions");

  // No such IDE to show stop-only: nothing is sent.
  EXPECT_EQ(p.exact("/w/p", "Server"), Result::retryableFailure);
  // A capture the relay already holds, an older one, and one for another client.
  const auto confirmed = *t.n().telegramRemoteControlObservationState().latestConfirmedUnixMs;
  auto capture = t.n().makeTelegramRemoteControlSessionPayload(true, std::nullopt, true, confirmed);
  EXPECT_EQ(p.postTerminal(t.binding().serverURL, capture), Result::confirmed);
  capture.observedAtUnixMs = confirmed - 1;
  EXPECT_EQ(p.postTerminal(t.binding().serverURL, capture), Result::retryableFailure);
  auto other = t.n().makeTelegramRemoteControlSessionPayload(true, std::nullopt, true);
  other.clientID = "another-client";
  EXPECT_EQ(p.postTerminal(t.binding().serverURL, other), Result::unavailable);
  EXPECT_EQ(requestsTo(t, "/v1/telegram/sessions"), sent);
  // A fresh capture goes out unchanged and is confirmed.
  const auto fresh = t.n().makeTelegramRemoteControlSessionPayload(true, std::nullopt, true);
  EXPECT_EQ(p.postTerminal(t.binding().serverURL, fresh), Result::confirmed);
  EXPECT_EQ(sessions(t).back()["body"]["observed_at_unix_ms"], fresh.observedAtUnixMs);
  // While an ordinary publication is in flight the capture waits for it, then goes out after it.
  // Counted before the publication starts: the relay may record it before the store is idle again.
  const auto count = sessions(t).size();
  t.n().scheduleTelegramRemoteControlSync(false);
  ASSERT_TRUE(t.s.h.runUntilSeen([&] { return t.n().isTelegramRemoteControlBusy(); }));
  const auto waiting = t.n().makeTelegramRemoteControlSessionPayload(true, std::nullopt, true);
  EXPECT_EQ(p.postTerminal(t.binding().serverURL, waiting), Result::confirmed);
  ASSERT_EQ(sessions(t).size(), count + 2);
  EXPECT_EQ(sessions(t).back()["body"]["observed_at_unix_ms"], waiting.observedAtUnixMs);
  expectStrictlyNewer(sessions(t));

  // Connected with Telegram's lifecycle messages off: neither applies.
  t.n().setTelegramServerLifecycleNotificationsEnabled(false);
  ASSERT_FALSE(t.binding().enabled);
  EXPECT_EQ(p.both(origin, fresh), Result::unavailable);
}

TEST(StoreTelegramRemoteControl, ActionPollingCadenceRecoveryAndACompletionForAnActionWithoutProgress) {
  TelegramStore t;
  auto& store = t.start();
  const auto polls = [&] { return requestsTo(t, "/v1/telegram/actions/next"); };
  EXPECT_FALSE(t.n().hasTelegramRemoteActionPollTask());
  ASSERT_TRUE(t.connectAndWait(Phase::connected)) << store.output();
  EXPECT_TRUE(t.n().hasTelegramRemoteActionPollTask());
  ASSERT_TRUE(t.s.h.runUntil([&] { return polls() >= 1; }));
  t.s.h.settle();
  // Nothing pending: the next poll 0.75 s later.
  auto count = polls();
  t.s.h.advance(749ms);
  t.s.h.settle();
  EXPECT_EQ(polls(), count);
  t.s.h.advance(1ms);
  ASSERT_TRUE(t.s.h.runUntil([&] { return polls() == count + 1; }));

  // Refused twice: one fresh relay token between the two fetches, then 2 s.
  auto script = testing::DevicesStore::script(
      JSON::array({{{"path", "/v1/telegram/actions/next"}, {"status", 403}, {"times", 2}}}));
  script["device_keys"] = t.s.signer->deviceKeys();
  t.s.service.setScript(script);
  const auto recoveries = [&] {
    return requestsTo(t, "/v1/telegram/bindings/" + t.binding().bindingID + "/relay-token");
  };
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return polls() >= count + 3; }, 250ms, 20));
  t.s.h.settle();
  EXPECT_EQ(recoveries(), 1u);
  count = polls();
  t.s.h.advance(1999ms);
  t.s.h.settle();
  EXPECT_EQ(polls(), count);
  t.s.h.advance(1ms);
  ASSERT_TRUE(t.s.h.runUntil([&] { return polls() == count + 1; }));

  // An action without the progress protocol (for an IDE this Mac does not publish) is refused and
  // completed exactly once, though the relay hands it out twice.
  script = testing::DevicesStore::script();
  script["device_keys"] = t.s.signer->deviceKeys();
  script["telegram"] = {{"actions",
                         {{{"action_id", "tg-1"}, {"ide_id", "not-published"}, {"application_name", "Server"},
                           {"action", "start"}, {"created_at_unix_ms", 1}, {"hand_out", 2}}}}};
  t.s.service.setScript(script);
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return !lines(t, "telegram-action-completions.jsonl").empty(); }, 250ms, 20));
  ASSERT_TRUE(t.s.h.runUntilAdvancing([&] { return polls() >= count + 5; }, 250ms, 20));
  t.s.h.settle();
  const auto completions = lines(t, "telegram-action-completions.jsonl");
  ASSERT_EQ(completions.size(), 2u);  // the journal answers the second delivery the same
  for (const auto& completion : completions) {
    EXPECT_EQ(completion["action_id"], "tg-1");
    EXPECT_EQ(completion["body"], (JSON{{"client_id", t.s.signer->deviceID()},
                                        {"status", "failed"},
                                        {"message", TelegramRemoteActionRefusal::ideUnavailable}}));
  }
  EXPECT_TRUE(lines(t, "telegram-action-progress.jsonl").empty());

  // Stopped and started again: only the new loop polls, every 0.75 s.
  const auto connected = t.binding();
  auto disconnected = connected;
  disconnected.phase = Phase::disconnected;
  const auto generation = t.n().telegramRemoteActionPollGeneration();
  store.telegramBinding.set(disconnected);
  t.n().reconcileTelegramRemoteActionPolling();
  EXPECT_FALSE(t.n().hasTelegramRemoteActionPollTask());
  store.telegramBinding.set(connected);
  t.n().reconcileTelegramRemoteActionPolling();
  EXPECT_TRUE(t.n().hasTelegramRemoteActionPollTask());
  EXPECT_NE(t.n().telegramRemoteActionPollGeneration(), generation);
  t.s.h.settle();
  count = polls();
  for (int i = 0; i < 4; ++i) {
    t.s.h.advance(750ms);
    t.s.h.settle();
  }
  EXPECT_EQ(polls(), count + 4);

  // Removing Telegram stops the polling.
  t.n().removeTelegramNotifications();
  EXPECT_FALSE(t.n().hasTelegramRemoteActionPollTask());
  t.s.h.settle();
  count = polls();
  t.s.h.advance(3s);
  t.s.h.settle();
  EXPECT_EQ(polls(), count);
}

}  // namespace
}  // namespace velmora::mac
