// The progress reporter over a real journal on the manual actor, with a recording sender: steps go
// out in order and are acknowledged, a terminal step waits for its release (and so do later ones),
// retries wait 0.25 s, 0.75 s and 1.5 s within one pass, concurrent drains send what was recorded
// between them, and a missing or unreadable journal decides the confirmation.

#include <gtest/gtest.h>

#include <chrono>

#include "remote_control/remote_lifecycle_progress_reporter.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Progress = RemoteLifecycleActionProgress;
using Outcome = RemoteLifecycleTerminalOutcome;
using Event = RemoteLifecycleProgressEvent;

struct Sender {
  ManualMainActor* actor;
  int failuresLeft = 0;
  std::chrono::nanoseconds delay{0};
  std::vector<Event> sent = {};
  std::vector<std::chrono::nanoseconds> attempts = {};
};

Async<bool> send(TaskHandle task, Sender* sender, Event event) {
  sender->attempts.push_back(sender->actor->now());
  if (sender->delay > std::chrono::nanoseconds(0)) {
    auto slept = sleepFor(task, sender->delay);
    (void)co_await slept;
  }
  if (sender->failuresLeft > 0) {
    --sender->failuresLeft;
    co_return false;
  }
  sender->sent.push_back(std::move(event));
  co_return true;
}

struct ReporterFixture {
  testing::TempDir home;
  fs::path root = home.path() / "Notifications";
  ManualMainActor actor;
  Sender sender{&actor};
  std::shared_ptr<TelegramRemoteActionJournal> journal = std::make_shared<TelegramRemoteActionJournal>(root.string());
  TelegramRemotePendingAction pending{.actionID = "act-1",
                                      .clientID = "client-1",
                                      .ideID = "ide-0123456789abcdef",
                                      .applicationName = "Application",
                                      .action = TelegramRemoteServerAction::restart,
                                      .createdAtUnixMs = TelegramRemoteActionJournal::systemNowUnixMs(),
                                      .progressProtocol = RemoteLifecycleProgressProtocol::version};
  std::unique_ptr<RemoteLifecycleProgressReporter> reporter = make();

  std::unique_ptr<RemoteLifecycleProgressReporter> make() {
    return std::make_unique<RemoteLifecycleProgressReporter>(
        actor, journal, pending, "Restart",
        [this](TaskHandle task, Event event) { return send(std::move(task), &sender, std::move(event)); });
  }
  std::vector<std::string> sentMessages() const {
    std::vector<std::string> out;
    for (const auto& e : sender.sent) out.push_back(e.message.value_or(""));
    return out;
  }
  // Runs drainAndConfirm(event) to its end.
  bool confirm(const Event& event) {
    std::optional<bool> answer;
    startTask(actor, [&](TaskHandle task) { return confirmInto(task, reporter.get(), event, &answer); });
    for (int i = 0; i < 100 && !answer; ++i) {
      actor.runUntilIdle();
      if (!answer) actor.advance(250ms);
    }
    return answer.value_or(false);
  }
  static Async<void> confirmInto(TaskHandle task, RemoteLifecycleProgressReporter* reporter, Event event,
                                 std::optional<bool>* answer) {
    *answer = co_await reporter->drainAndConfirm(task, event);
  }
};

TEST(RemoteLifecycleProgressReporter, StepsGoOutInOrderAndTheTerminalOneWaitsForItsRelease) {
  ReporterFixture f;
  ASSERT_TRUE(f.reporter->claim("owner-1"));
  ASSERT_TRUE(f.reporter->record(Progress::dispatchStarted(), std::nullopt, true));
  f.actor.runUntilIdle();
  EXPECT_EQ(f.sentMessages(), (std::vector<std::string>{"Restart requested.", "Restarting."}));

  const auto ended = f.reporter->record(Progress::terminal(Outcome::succeeded), std::nullopt, false);
  ASSERT_TRUE(ended);
  f.actor.runUntilIdle();
  EXPECT_EQ(f.sender.sent.size(), 2u);
  EXPECT_FALSE(f.confirm(f.sender.sent[1]));  // not terminal: nothing released
  EXPECT_EQ(f.sender.sent.size(), 2u);

  EXPECT_TRUE(f.confirm(ended->event));
  EXPECT_EQ(f.sentMessages().back(), "Restarted.");
  EXPECT_TRUE(f.journal->undeliveredProgress(f.pending)->empty());
}

TEST(RemoteLifecycleProgressReporter, EventsRecordedBeforeARestartGoOutWithTheNextReporter) {
  ReporterFixture f;
  f.sender.failuresLeft = 100;
  ASSERT_TRUE(f.reporter->claim("owner-1"));
  ASSERT_TRUE(f.reporter->record(Progress::queued(RemoteLifecycleQueuedReason::safetyVerification), std::nullopt, true));
  f.actor.runUntilIdle();
  f.actor.advance(3s);
  f.actor.runUntilIdle();
  // One pass: the first attempt and three retries, after 0.25 s, 0.75 s and 1.5 s.
  EXPECT_EQ(f.sender.attempts, (std::vector<std::chrono::nanoseconds>{0ms, 250ms, 1000ms, 2500ms}));
  EXPECT_EQ(f.journal->undeliveredProgress(f.pending)->size(), 2u);

  // The app restarted: a new reporter of another owner ends the stream and sends it all in order.
  f.sender.failuresLeft = 3;
  f.reporter = f.make();
  const auto claim = f.reporter->claim("owner-2");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->ownership, RemoteLifecycleProgressJournalOwnership::interruptedPreviousOwner);
  EXPECT_TRUE(f.confirm(claim->latestEvent));
  EXPECT_EQ(f.sentMessages(),
            (std::vector<std::string>{"Restart requested.", "Restart queued \u2014 verifying the exact server process.",
                                      "Restart cancelled \u2014 Velmora restarted before completion."}));
}

Async<void> drainInto(TaskHandle task, RemoteLifecycleProgressReporter* reporter, int* done) {
  co_await reporter->drain(task);
  ++*done;
}

TEST(RemoteLifecycleProgressReporter, ADrainAskedForMeanwhileSendsWhatWasRecordedBetween) {
  ReporterFixture f;
  f.sender.delay = 1s;
  ASSERT_TRUE(f.reporter->claim("owner-1"));
  int done = 0;
  startTask(f.actor, [&](TaskHandle task) { return drainInto(task, f.reporter.get(), &done); });
  f.actor.runUntilIdle();  // the first drain is sending the requested event
  ASSERT_TRUE(f.journal->appendProgress(f.pending, Progress::dispatchStarted(), "Restart"));
  startTask(f.actor, [&](TaskHandle task) { return drainInto(task, f.reporter.get(), &done); });
  f.actor.runUntilIdle();
  f.actor.advance(1s);
  f.actor.runUntilIdle();
  EXPECT_EQ(done, 0);
  f.actor.advance(1s);
  f.actor.runUntilIdle();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(f.sentMessages(), (std::vector<std::string>{"Restart requested.", "Restarting."}));
}

TEST(RemoteLifecycleProgressReporter, TheJournalDecidesTheConfirmation) {
  ReporterFixture f;
  const auto terminal = *Event::make("0d8b2a52-4b8f-4c3a-9d59-1e7a8f3c2b02", 2, Progress::terminal(Outcome::failed));
  // No directory: nothing undelivered.
  EXPECT_TRUE(f.confirm(terminal));
  EXPECT_FALSE(fs::exists(f.root));

  // An append that fails leaves delivery unblocked.
  EXPECT_FALSE(f.reporter->record(Progress::terminal(Outcome::failed), std::nullopt, false));
  ASSERT_TRUE(f.reporter->claim("owner-1"));
  ASSERT_TRUE(f.reporter->record(Progress::dispatchStarted(), std::nullopt, true));
  f.actor.runUntilIdle();
  EXPECT_EQ(f.sender.sent.size(), 2u);

  // An unreadable journal confirms nothing.
  const auto ended = f.reporter->record(Progress::terminal(Outcome::failed), std::nullopt, false);
  ASSERT_TRUE(ended);
  testing::writeFile(f.root / TelegramRemoteActionJournal::fileName, "{");
  EXPECT_FALSE(f.confirm(ended->event));
}

}  // namespace
}  // namespace velmora::mac
