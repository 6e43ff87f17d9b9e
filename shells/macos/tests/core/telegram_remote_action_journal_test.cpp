// The remote action journal over real files: an action runs once across journal instances (as
// across restarts), conflicting identities and invalid ids are refused, the completion follows the
// recorded progress, a restarted owner's stream ends cancelled once, acknowledgements move one step
// at a time, the 7-day retention, the 1,024-entry and 1 MiB caps (full stays full: fail closed), a
// torn or foreign file left untouched, and two writers at once.

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "remote_control/telegram_remote_action_journal.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using JournalError = TelegramRemoteActionJournalError;
using Progress = RemoteLifecycleActionProgress;
using Outcome = RemoteLifecycleTerminalOutcome;
using Ownership = RemoteLifecycleProgressJournalOwnership;
using Completion = TelegramRemoteActionCompletionPayload;
using Status = TelegramRemoteActionCompletionStatus;

// Near the system clock, which the operations without a time argument read.
const std::int64_t kNow = TelegramRemoteActionJournal::systemNowUnixMs();
// One day in milliseconds: 24 * 60 * 60 * 1,000.
constexpr std::int64_t kDay = 86'400'000;

// Builds a valid action whose fields depend only on the id and kind. The creation time comes from
// the fixed kNow, so two calls with the same id give the same identity; reading the clock here
// would turn each repeat into a conflict.
TelegramRemotePendingAction action(std::string id, TelegramRemoteServerAction kind = TelegramRemoteServerAction::start) {
  return {.actionID = std::move(id),
          .clientID = "client-1",
          .ideID = "ide-0123456789abcdef",
          .applicationName = "Application",
          .action = kind,
          .createdAtUnixMs = kNow - 1000,
          .progressProtocol = RemoteLifecycleProgressProtocol::version};
}

// The completion recorded before an operation runs. If the process ends in between, this is the
// answer a later run finds.
const Completion kFallback{"client-1", Status::failed, "Action dispatch was not confirmed."};
// The wording equals what the journal itself derives from a dispatched start, so the progress test
// can compare against it too.
const Completion kAccepted{"client-1", Status::accepted, "Start accepted by Velmora."};

// Picks the journal's own error out of the result's variant. It is empty for success and also for
// a file-level PrivateLocalStateError, so an empty value alone does not prove success; tests of
// file-level errors read the variant directly.
template <class T>
std::optional<JournalError> journalError(const TelegramRemoteActionJournalResult<T>& result) {
  if (result) return std::nullopt;
  if (const auto* e = std::get_if<JournalError>(&result.error())) return *e;
  return std::nullopt;
}

// One private directory per test. Constructing the journal creates nothing on disk, which lets a
// test write the file first or check that reading leaves no trace.
struct JournalFixture {
  testing::TempDir home;
  fs::path root = home.path() / "Notifications";
  fs::path file = root / TelegramRemoteActionJournal::fileName;
  TelegramRemoteActionJournal journal{root.string()};

  // Gives 0 for a missing file. Comparing two values shows whether the file was replaced in
  // between, even when the bytes are the same.
  ino_t inode() const {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // A journal file of `count` entries without progress, recorded at `recordedAt`.
  void writeEntries(std::size_t count, std::int64_t recordedAt) const {
    // The text is put together by hand, without going through claim, so a test can build states
    // that claim would refuse, such as one entry too many.
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "filler-" + std::to_string(i);
      entries += (i ? "," : "") + ("\"" + id + "\":{\"completion\":{\"client_id\":\"client-1\",\"status\":\"accepted\"}," +
                                   "\"identity\":{\"action\":\"start\",\"action_id\":\"" + id +
                                   "\",\"client_id\":\"client-1\",\"created_at_unix_ms\":5,\"ide_id\":\"ide-1\"}," +
                                   "\"recorded_at_unix_ms\":" + std::to_string(recordedAt) + "}");
    }
    write("{\"entries\":{" + entries + "},\"schema_version\":\"telegram_remote_action_journal.v1\"}");
  }
  // Sets 0700 on the directory and 0600 on the file, the modes the journal itself leaves behind,
  // so a test fails for its text and not for permissions that came from the umask.
  void write(const std::string& text) const {
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all);
    testing::writeFile(file, text);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST(TelegramRemoteActionJournal, AnActionRunsOnceAndAnswersItsCompletionAgain) {
  JournalFixture f;
  int runs = 0;
  // The operation's return value replaces the fallback as the stored completion and is also what
  // the caller gets.
  const auto first = f.journal.performOnceResolving(action("a-1"), kFallback, [&] {
    ++runs;
    return kAccepted;
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, kAccepted);
  // A new journal on the same directory is the app after a restart.
  const TelegramRemoteActionJournal restarted(f.root.string());
  // This operation would return a different completion, so a second run would show both in the
  // counter and in the answer.
  const auto again = restarted.performOnceResolving(action("a-1"), kFallback, [&] {
    ++runs;
    return kFallback;
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kAccepted);
  // The variant whose operation returns nothing shares the same entries, so it too answers from
  // the record.
  const auto rejected = restarted.performOnce(action("a-1"), kFallback, [&] { ++runs; });
  EXPECT_EQ(*rejected, kAccepted);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fs::status(f.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(f.root).permissions() & fs::perms::all, fs::perms::owner_all);

  // A stored completion changed while the operation ran wins over the operation's own result.
  const auto raced = f.journal.performOnceResolving(action("a-2"), kFallback, [&] {
    // The fallback is already on disk while the operation runs, so its message can be found here
    // and replaced. The operation then returns kAccepted, which must not overwrite the changed
    // text.
    std::string text = testing::readFile(f.file);
    const auto at = text.find("Action dispatch was not confirmed.");
    text.replace(at, std::string("Action dispatch was not confirmed.").size(), "Decided elsewhere.");
    f.write(text);
    return kAccepted;
  });
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->message, "Decided elsewhere.");
}

TEST(TelegramRemoteActionJournal, RefusesConflictingAndInvalidIdentities) {
  JournalFixture f;
  // The stored identity that each row below departs from in one field.
  ASSERT_TRUE(f.journal.claim(action("a-1"), kFallback, kNow));
  // An id stands for one exact request. If any of these fields differs under a known id, the claim
  // is refused and not answered with the stored completion, which belongs to another request.
  const std::vector<std::pair<const char*, std::function<void(TelegramRemotePendingAction&)>>> conflicts{
      {"client", [](auto& a) { a.clientID = "client-2"; }},
      {"ide", [](auto& a) { a.ideID = "ide-fedcba9876543210"; }},
      {"application", [](auto& a) { a.applicationName = "Other"; }},
      {"action", [](auto& a) { a.action = TelegramRemoteServerAction::restart; }},
      {"created", [](auto& a) { a.createdAtUnixMs += 1; }},
      {"intent time", [](auto& a) { a.intentObservedAtUnixMs = kNow - 500; }},
  };
  for (const auto& [name, change] : conflicts) {
    // A new copy for each row, so that changes do not pile up and the named field is the only
    // cause.
    auto changed = action("a-1");
    change(changed);
    EXPECT_EQ(journalError(f.journal.claim(changed, kFallback, kNow)), JournalError::conflictingAction) << name;
  }
  // These use an id that was never stored, so no conflict can arise and the refusal comes from
  // validation alone.
  const std::vector<std::pair<std::string, std::function<void(TelegramRemotePendingAction&)>>> invalid{
      {"slash", [](auto& a) { a.actionID = "a/1"; }},
      {"blank", [](auto& a) { a.actionID = "a 1"; }},
      {"129 bytes", [](auto& a) { a.actionID = std::string(129, 'a'); }},
      {"no creation time", [](auto& a) { a.createdAtUnixMs = 0; }},
      {"stop intent on a start", [](auto& a) {
         // The intent, its time and its source ids are complete; only the action's kind, a start,
         // makes them invalid. The same set is accepted on a stop further down.
         a.stopIntent = RemoteLifecycleStopIntent::stopServer;
         a.intentObservedAtUnixMs = kNow;
         a.sourceAvailableActionIDs = std::vector<std::string>{"ide.stop"};
       }},
      {"source ids without intent time", [](auto& a) { a.sourceAvailableActionIDs = std::vector<std::string>{"ide.start"}; }},
      {"duplicate source ids", [](auto& a) {
         // The time is given so that the repeated id is the one thing wrong.
         a.intentObservedAtUnixMs = kNow;
         a.sourceAvailableActionIDs = std::vector<std::string>{"ide.start", "ide.start"};
       }},
  };
  for (const auto& [name, change] : invalid) {
    auto changed = action("b-1");
    change(changed);
    EXPECT_EQ(journalError(f.journal.claim(changed, kFallback, kNow)), JournalError::invalidAction) << name;
  }
  // 128 bytes is the longest id allowed; the row above with 129 marks the other side of the limit.
  EXPECT_TRUE(f.journal.claim(action(std::string(128, 'a')), kFallback, kNow));
  auto stop = action("c-1", TelegramRemoteServerAction::stop);
  stop.stopIntent = RemoteLifecycleStopIntent::cancelAppOwnedBuild;
  stop.intentObservedAtUnixMs = kNow;
  stop.sourceAvailableActionIDs = std::vector<std::string>{"ide.stop"};
  EXPECT_TRUE(f.journal.claim(stop, kFallback, kNow));
}

TEST(TelegramRemoteActionJournal, ProgressStreamsRecordDeliverAndSurviveARestart) {
  JournalFixture f;
  const auto pending = action("p-1");
  // The claim itself records event 1, the request, so a stream is never empty. The label "Start"
  // is the word the event messages are built from.
  const auto fresh = f.journal.claimProgress(pending, "owner-1", "Start", kNow);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->shouldExecute());
  EXPECT_EQ(fresh->latestEvent.message, "Start requested.");
  EXPECT_EQ(fresh->undeliveredEvents.size(), 1u);
  // The same owner asking again finds its own unfinished stream; the stream is not treated as
  // interrupted, and no event is added.
  EXPECT_EQ(f.journal.claimProgress(pending, "owner-1", "Start", kNow)->ownership, Ownership::sameOwner);

  // Needs the claim above: appending to an action without an entry is an invalid state.
  const auto dispatched = f.journal.appendProgress(pending, Progress::dispatchStarted(), "Start");
  ASSERT_TRUE(dispatched);
  EXPECT_TRUE(dispatched->isNew);
  EXPECT_EQ(dispatched->event.message, "Starting.");
  // Repeating the latest step adds no event, so a retried call cannot send the user the same
  // message twice. That is why just two events are found below.
  EXPECT_FALSE(f.journal.appendProgress(pending, Progress::dispatchStarted(), "Start")->isNew);
  // Dispatched proves acceptance, no more.
  EXPECT_EQ(**f.journal.completion(pending, kNow), kAccepted);

  // Acknowledgements move one event at a time; the same one twice is no change.
  const auto events = *f.journal.undeliveredProgress(pending);
  ASSERT_EQ(events.size(), 2u);
  // Event 2 cannot be acknowledged while event 1 is open, since that would silently drop event 1
  // from delivery.
  EXPECT_EQ(journalError(f.journal.acknowledgeProgress(pending, events[1])), JournalError::invalidState);
  ASSERT_TRUE(f.journal.acknowledgeProgress(pending, events[0]));
  ASSERT_TRUE(f.journal.acknowledgeProgress(pending, events[1]));
  // Taken before the repeated acknowledgement, to show that a call without a change does not
  // replace the file either.
  const ino_t written = f.inode();
  ASSERT_TRUE(f.journal.acknowledgeProgress(pending, events[1]));
  EXPECT_EQ(f.inode(), written);
  EXPECT_TRUE(f.journal.undeliveredProgress(pending)->empty());

  // Another owner finds the stream unfinished: the app restarted mid-action. It ends cancelled once.
  const auto interrupted = f.journal.claimProgress(pending, "owner-2", "Start", kNow);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->ownership, Ownership::interruptedPreviousOwner);
  // Work already dispatched by the earlier owner may have taken effect, so the new owner gets the
  // ending to report but no leave to run the action.
  EXPECT_FALSE(interrupted->shouldExecute());
  // Event 1 was the request, event 2 the dispatch, and the cancellation added by this claim is
  // event 3.
  EXPECT_EQ(interrupted->latestEvent.sequence, 3u);
  EXPECT_EQ(interrupted->latestEvent.message, "Start cancelled \u2014 Velmora restarted before completion.");
  // Events 1 and 2 were acknowledged before the change of owner, so only the new one is left to
  // deliver.
  EXPECT_EQ(interrupted->undeliveredEvents, std::vector<RemoteLifecycleProgressEvent>{interrupted->latestEvent});
  // The stream has ended, so a third owner reads the same last event and no event 4 is written.
  const auto replay = f.journal.claimProgress(pending, "owner-3", "Start", kNow);
  EXPECT_EQ(replay->ownership, Ownership::terminalReplay);
  EXPECT_EQ(replay->latestEvent, interrupted->latestEvent);
  // The completion is derived from the latest progress: the accepted answer seen after dispatch
  // has now become a failure.
  EXPECT_EQ(**f.journal.completion(pending, kNow), (Completion{"client-1", Status::failed, "Start cancelled."}));
  // An action claimed for progress is not run again through the plain claim either.
  EXPECT_FALSE(f.journal.claim(pending, kFallback, kNow)->shouldExecute);
}

TEST(TelegramRemoteActionJournal, TheLastEventPlaceIsKeptForTheTerminalStep) {
  JournalFixture f;
  const auto pending = action("p-2");
  // This is event 1 of the 16 a stream can hold.
  ASSERT_TRUE(f.journal.claimProgress(pending, "owner-1", "Start", kNow));
  using Reason = RemoteLifecycleQueuedReason;
  // Alternating reasons: each queued step is new. 14 events after this loop.
  const auto reason = [](int i) { return i % 2 ? Reason::velmoraOperation : Reason::safetyVerification; };
  // Neighbouring steps must differ, because a repeat of the latest step would not count as a new
  // event. i runs from 0 to 12, which adds 13 events to the first.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(f.journal.appendProgress(pending, Progress::queued(reason(i)), "Start")) << i;
  ASSERT_TRUE(f.journal.appendProgress(pending, Progress::queued(reason(13)), "Start"));  // the 15th
  // With 15 events stored one place is free, but a step that does not end the stream may not take
  // it. Otherwise a long wait could leave no room to record how the action ended.
  EXPECT_EQ(journalError(f.journal.appendProgress(pending, Progress::queued(reason(14)), "Start")),
            JournalError::capacityExceeded);
  const auto ended = f.journal.appendProgress(pending, Progress::terminal(Outcome::succeeded), "Start");  // the 16th
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->event.sequence, 16u);
  // Nothing was acknowledged, so the whole stream is still waiting and no older event was dropped
  // to make room.
  EXPECT_EQ(f.journal.undeliveredProgress(pending)->size(), 16u);
  EXPECT_EQ((**f.journal.completion(pending, kNow)).message, "Started.");
}

TEST(TelegramRemoteActionJournal, EntriesLiveSevenDaysAfterTheyWereLastRecorded) {
  JournalFixture f;
  // Age is measured from the recorded time passed to claim, not from the action's creation time,
  // which lies only a second before kNow.
  const std::int64_t recorded = kNow - 7 * kDay;
  ASSERT_TRUE(f.journal.claim(action("old"), kAccepted, recorded));
  // This claim does not renew the recorded time: if it did, the entry would be 1 ms old in the
  // next step and still be kept.
  EXPECT_FALSE(f.journal.claim(action("old"), kFallback, kNow)->shouldExecute);  // exactly 7 days: kept
  // One millisecond past 604,800,000 ms the entry is gone, and the same id counts as new and may
  // run again.
  const auto dropped = f.journal.claim(action("old"), kFallback, kNow + 1);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->shouldExecute);
  // An entry recorded in the future stays.
  ASSERT_TRUE(f.journal.claim(action("future"), kAccepted, kNow + kDay));
  // Its age is negative, so a clock that was set back does not make a known action run twice.
  EXPECT_FALSE(f.journal.claim(action("future"), kFallback, kNow + 1)->shouldExecute);
}

TEST(TelegramRemoteActionJournal, AFullJournalRefusesEveryNewActionUntilEntriesAgeOut) {
  JournalFixture f;
  // 1,024 entries, all recorded at kNow, so none is old enough to be dropped to make room.
  f.writeEntries(TelegramRemoteActionJournal::maximumEntries, kNow);
  const std::string before = testing::readFile(f.file);
  const auto full = f.journal.claim(action("new"), kFallback, kNow);
  EXPECT_EQ(journalError(full), JournalError::capacityExceeded);
  EXPECT_EQ(description(full.error()), "Telegram action safety state is full.");
  // Six days later the entries are still within their seven days, and a progress claim meets the
  // same cap as a plain one.
  EXPECT_EQ(journalError(f.journal.claimProgress(action("new"), "owner", "Start", kNow + 6 * kDay)),
            JournalError::capacityExceeded);
  // A refused claim leaves the bytes as they were; no known action is pushed out for the new one,
  // since a forgotten action could run again.
  EXPECT_EQ(testing::readFile(f.file), before);
  // Known actions still answer.
  auto known = action("filler-7");
  // The claim must match the identity written for "filler-7" in each field, absent ones included,
  // or it would be refused as a conflict before the cap came into question.
  known.ideID = "ide-1";
  known.applicationName.reset();
  known.createdAtUnixMs = 5;
  known.progressProtocol.reset();
  EXPECT_FALSE(f.journal.claim(known, kFallback, kNow)->shouldExecute);
  // All entries are now 1 ms past their seven days, so they are dropped before the cap is checked
  // and the new action fits.
  EXPECT_TRUE(f.journal.claim(action("new"), kFallback, kNow + 7 * kDay + 1)->shouldExecute);

  // More entries than the cap is a broken file, not a full one.
  JournalFixture over;
  // 1,025 entries: the journal never writes this many, so the file is refused when it is read,
  // with a different error from a full one.
  over.writeEntries(TelegramRemoteActionJournal::maximumEntries + 1, kNow);
  EXPECT_EQ(journalError(over.journal.claim(action("new"), kFallback, kNow)), JournalError::invalidState);
}

TEST(TelegramRemoteActionJournal, TheEncodedJournalStaysWithinOneMebibyte) {
  JournalFixture f;
  // Entries of about 1.9 kB each, in the journal's own form, up to just under 1 MiB.
  const std::string client(256, 'c'), ide(256, 'i'), application(512, 'p'), message(512, 'm');
  std::string entries;
  // The loop stops once less than 2,500 bytes remain under the cap. The last entry plus the outer
  // braces and schema still fit, and the room then left is smaller than one more entry of this
  // size.
  for (int i = 0; entries.size() < TelegramRemoteActionJournal::maximumBytes - 2'500; ++i) {
    const std::string id = "big-" + std::to_string(i);
    entries += (i ? "," : "") + ("\"" + id + "\":{\"completion\":{\"client_id\":\"" + client + "\",\"message\":\"" +
                                 message + "\",\"status\":\"accepted\"},\"identity\":{\"action\":\"start\",\"action_id\":\"" +
                                 id + "\",\"application_name\":\"" + application + "\",\"client_id\":\"" + client +
                                 "\",\"created_at_unix_ms\":5,\"ide_id\":\"" + ide + "\"},\"recorded_at_unix_ms\":" +
                                 std::to_string(kNow) + "}");
  }
  f.write("{\"entries\":{" + entries + "},\"schema_version\":\"telegram_remote_action_journal.v1\"}");
  const std::string before = testing::readFile(f.file);
  // Uses the same long fields as the stored entries, so that its own entry needs about as many
  // bytes as one of them.
  auto big = action("big-new");
  big.clientID = client;
  big.ideID = ide;
  big.applicationName = application;
  EXPECT_EQ(journalError(f.journal.claim(big, Completion{client, Status::accepted, message}, kNow)),
            JournalError::capacityExceeded);
  // The size is checked on the encoded text before anything is written, so the refused entry
  // leaves no part behind.
  EXPECT_EQ(testing::readFile(f.file), before);
  // A small entry still fits: the cap is on bytes, not on a count.
  EXPECT_TRUE(f.journal.claim(action("small"), kFallback, kNow)->shouldExecute);
  // Adding the small entry rewrites the whole file, and that result must itself stay readable: one
  // byte over the cap and the next read would refuse it.
  EXPECT_LE(fs::file_size(f.file), TelegramRemoteActionJournal::maximumBytes);

  // A file over the cap is not read at all.
  f.write(std::string(TelegramRemoteActionJournal::maximumBytes + 1, ' '));
  const auto oversized = f.journal.claim(action("x"), kFallback, kNow);
  // Stops the test here on success, because reading the error of a successful result is undefined.
  ASSERT_FALSE(oversized);
  // The refusal comes from the file layer, before any parsing, so journalError would be empty and
  // the variant is read directly.
  EXPECT_EQ(std::get<PrivateLocalStateError>(oversized.error()).kind(), PrivateLocalStateError::Kind::invalidData);
}

TEST(TelegramRemoteActionJournal, ABrokenOrForeignFileIsLeftAsItIs) {
  JournalFixture f;
  // Produces a valid file in the journal's own form, from which the broken texts below are cut.
  ASSERT_TRUE(f.journal.claim(action("a-1"), kAccepted, kNow));
  const std::string good = testing::readFile(f.file);
  struct Case {
    const char* name;
    std::string text;
    // Empty where no journal error is expected. The file is then not compared, because a claim
    // that goes through rewrites it.
    std::optional<JournalError> expected;
  };
  // In the third case the search includes the colon, so it hits the entry's key and not the
  // "action_id" value inside it; the two then disagree. The last case puts its extra key just
  // before the closing brace.
  const std::vector<Case> cases{
      {"torn", good.substr(0, good.size() / 2), JournalError::invalidState},
      {"other schema", "{\"entries\":{},\"schema_version\":\"telegram_remote_action_journal.v2\"}", JournalError::invalidState},
      {"key not its action", std::string(good).replace(good.find("\"a-1\":"), 6, "\"a-2\":"), JournalError::invalidState},
      {"extra top-level key", good.substr(0, good.size() - 1) + ",\"note\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Writes the text anew for each case, since an accepted claim in one case would otherwise leak
    // into the next.
    f.write(c.text);
    EXPECT_EQ(journalError(f.journal.claim(action("b-1"), kFallback, kNow)), c.expected) << c.name;
    if (c.expected) {
      EXPECT_EQ(testing::readFile(f.file), c.text) << c.name;
      // Reading a completion reports the broken file as well; an empty answer would look as if the
      // action were unknown and free to run.
      EXPECT_EQ(journalError(f.journal.completion(action("a-1"), kNow)), c.expected) << c.name;
    }
  }
  // A file of another user is not the journal's to read.
  f.write(good);
  // Giving a file to another user needs root, so the test stops here when run without it. Root
  // could still read the file, so the refusal must come from comparing the owner, not from a
  // failed open.
  ASSERT_EQ(::chown(f.file.c_str(), 65534, 65534), 0);
  const auto foreign = f.journal.claim(action("b-2"), kFallback, kNow);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(std::get<PrivateLocalStateError>(foreign.error()).kind(), PrivateLocalStateError::Kind::unsafePath);
  EXPECT_EQ(testing::readFile(f.file), good);
  // Without a directory there is nothing to answer, and nothing is created by reading.
  JournalFixture empty;
  // The outer result is a success and the inner optional is empty: no record, as opposed to a
  // record that cannot be read.
  EXPECT_FALSE(*empty.journal.completion(action("a-1"), kNow));
  EXPECT_TRUE(empty.journal.undeliveredProgress(action("a-1"))->empty());
  // A stream starts only with claimProgress, so an append without one is refused and does not
  // create the directory.
  EXPECT_EQ(journalError(empty.journal.appendProgress(action("a-1"), Progress::dispatchStarted(), "Start")),
            JournalError::invalidState);
  EXPECT_FALSE(fs::exists(empty.root));
}

TEST(TelegramRemoteActionJournal, TwoWritersLoseNothingAndRunAnActionOnce) {
  JournalFixture f;
  constexpr int kPerWriter = 40;
  std::atomic<int> executions{0};
  std::atomic<int> failures{0};
  // Each thread has its own journal object on the same directory, as two processes would, so the
  // writers can be coordinated only through the files and not through a shared object's state.
  const auto writer = [&](int which) {
    const TelegramRemoteActionJournal own(f.root.string());
    for (int i = 0; i < kPerWriter; ++i) {
      // These ids belong to one writer alone. A writer that saved over the other's newer file
      // would lose some of them, which the last loop detects.
      if (!own.claim(action("w" + std::to_string(which) + "-" + std::to_string(i)), kFallback)) ++failures;
      // Both writers race for the same id: one runs the operation, and the other must get the
      // stored completion, not an error.
      const auto shared = own.performOnce(action("shared-" + std::to_string(i)), kFallback, [&] { ++executions; });
      if (!shared) ++failures;
    }
  };
  std::thread first(writer, 1);
  std::thread second(writer, 2);
  // Both threads must have ended before the counters are read and the local objects they refer to
  // go out of scope.
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // 80 calls for 40 shared ids: each id ran once, by whichever writer claimed it first.
  EXPECT_EQ(executions.load(), kPerWriter);
  // Each of the 80 ids claimed by one writer must still be known; a lost entry would be claimed as
  // new here and report that it should run. With the 40 shared ids the file holds 120 entries, far
  // below the cap.
  for (int which : {1, 2})
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_FALSE(f.journal.claim(action("w" + std::to_string(which) + "-" + std::to_string(i)), kFallback)->shouldExecute);
}

}  // namespace
}  // namespace velmora::mac
