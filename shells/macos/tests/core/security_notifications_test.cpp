// The security notification feed on this Mac: the cursor store over the app's real user-defaults
// file, and the page processor that checks a page whole before it delivers anything.

#include <gtest/gtest.h>

#include "account/security_notification_cursor_store.hpp"
#include "account_client/security_notification_page_processor.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Drives the two halves of the feed separately; what they share is the cursor, a number that marks
// how far the events have been handled. The store is written, read, tampered with and reopened
// over a preferences file in a temporary directory. The processor gets hand-built pages and a
// starting cursor: event() makes the input, process() runs the coroutine on a manual actor and
// collects what its callbacks receive in a Run, and the tests compare that Run. Cursors from the
// processor go to a callback here and not to the store.
TEST(AccountSecurityNotificationCursorStore, NeverMovesBackAndKeepsIdentitiesApart) {
  TempDir dir;
  const auto defaults = std::make_shared<UserDefaults>(dir.path() / "prefs.json");
  const AccountSecurityNotificationCursorStore store(defaults);
  // The literal pins how the key is derived. Cursors are filed under this key in the preferences,
  // so another derivation would no longer find the ones already stored.
  EXPECT_EQ(AccountSecurityNotificationCursorStore::identityKey("a", "b"),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  // Joined without a boundary, both pairs would read "abc" and two accounts would share one
  // cursor.
  EXPECT_NE(AccountSecurityNotificationCursorStore::identityKey("ab", "c"),
            AccountSecurityNotificationCursorStore::identityKey("a", "bc"));

  EXPECT_EQ(store.cursor("https://a.example", "u1"), std::nullopt);
  // Zero is a real cursor and must stay distinct from the missing entry read just before.
  store.persist(0, "https://a.example", "u1");
  EXPECT_EQ(store.cursor("https://a.example", "u1"), 0);
  store.persist(9, "https://a.example", "u1");
  // With 9 stored, neither 7 nor -1 may replace it. A lower cursor would make events that were
  // already handled count as new.
  store.persist(7, "https://a.example", "u1");
  store.persist(-1, "https://a.example", "u1");
  EXPECT_EQ(store.cursor("https://a.example", "u1"), 9);
  // Here 3 and 4 are accepted although 9 is stored, because the comparison is made within one pair
  // of server and user. Each pair differs from the first in one part, so both parts must enter the
  // key.
  store.persist(3, "https://a.example", "u2");
  store.persist(4, "https://b.example", "u1");
  EXPECT_EQ(store.cursor("https://a.example", "u2"), 3);
  EXPECT_EQ(store.cursor("https://b.example", "u1"), 4);
  EXPECT_EQ(store.cursor("https://a.example", "u1"), 9);

  // A negative or foreign value reads as none and gives way to the next cursor; other entries stay.
  auto dictionary = std::get<UserDefaults::Dictionary>(*defaults->object(std::string(AccountSecurityNotificationCursorStore::defaultsKey)));
  // Written into the defaults directly, past persist: one entry has the right type but a negative
  // value, the other is text where a number belongs.
  dictionary[AccountSecurityNotificationCursorStore::identityKey("https://a.example", "u1")] = std::int64_t{-5};
  dictionary[AccountSecurityNotificationCursorStore::identityKey("https://a.example", "u2")] = std::string("x");
  dictionary["unrelated"] = std::string("kept");
  defaults->set(std::string(AccountSecurityNotificationCursorStore::defaultsKey), dictionary);
  EXPECT_EQ(store.cursor("https://a.example", "u1"), std::nullopt);
  EXPECT_EQ(store.cursor("https://a.example", "u2"), std::nullopt);
  // 1 is below the 9 stored earlier and is still accepted: the unusable entry left no lower bound
  // to compare with.
  store.persist(1, "https://a.example", "u1");
  store.persist(2, "https://a.example", "u2");

  // What a restart reads back from the file, once this run's writes have landed.
  ASSERT_TRUE(defaults->synchronize());
  const AccountSecurityNotificationCursorStore reopened(std::make_shared<UserDefaults>(dir.path() / "prefs.json"));
  EXPECT_EQ(reopened.cursor("https://a.example", "u1"), 1);
  EXPECT_EQ(reopened.cursor("https://a.example", "u2"), 2);
  EXPECT_EQ(reopened.cursor("https://b.example", "u1"), 4);
  const auto stored = std::get<UserDefaults::Dictionary>(
      *UserDefaults(dir.path() / "prefs.json").object(std::string(AccountSecurityNotificationCursorStore::defaultsKey)));
  // persist has to merge its cursor into the dictionary it finds. Writing a fresh dictionary would
  // lose this entry and the cursors of other accounts.
  EXPECT_EQ(stored.at("unrelated"), UserDefaults::PlainValue(std::string("kept")));
}

// An empty id asks for the default, a valid lower-case UUID made from the last digit of the
// cursor: 5 and 15 both give 00000005-…. Ids therefore repeat within a long page, and a test that
// needs an event with an empty id must set the field afterwards.
AccountSecurityNotificationEvent event(std::int64_t cursor, std::string id = "",
                                       std::string title = "New sign-in", std::string body = "A Mac signed in.") {
  if (id.empty()) id = "0000000" + std::to_string(cursor % 10) + "-0000-4000-8000-000000000000";
  return {cursor, id, "login", std::move(title), std::move(body), "2026-01-01T00:00:00Z"};
}

TEST(AccountSecurityNotificationPageProcessor, MessageOfAnEvent) {
  using AccountSecurityNotificationPageProcessor::message;
  const auto plain = message(event(1)).value();
  EXPECT_EQ(plain, (SystemNotificationMessage{"00000001-0000-4000-8000-000000000000", "New sign-in", "A Mac signed in.",
                                              SystemNotificationInterruptionLevel::active}));
  // On its own, message() replaces a blank title with the app's name. The page check further down
  // is stricter and refuses such an event before it gets this far.
  EXPECT_EQ(message(event(1, "", " \n ")).value().title, "Velmora");
  // Trimming comes before the cut to 120. The other order would spend two of the 120 places on the
  // leading spaces and leave 118 letters.
  EXPECT_EQ(message(event(1, "", "  " + std::string(130, 'T') + " ")).value().title, std::string(120, 'T'));
  // The limit counts characters and not bytes: the accented word and its space take 8 places,
  // which leaves 112. The accented letters need more than one byte each in UTF-8, so a byte limit
  // would cut earlier.
  EXPECT_EQ(message(event(1, "", "Ünïcödé " + std::string(115, 'x'))).value().title, "Ünïcödé " + std::string(112, 'x'));
  EXPECT_EQ(message(event(1, "", "t", " body kept as sent \n")).value().body, " body kept as sent \n");
  // An id must be a UUID in lower case. The first entry differs from a valid one just by its final
  // capital A, and that is enough to yield no message.
  for (const char* id : {"00000001-0000-4000-8000-00000000000A", "not-a-uuid", "", "lifecycle-00"}) {
    auto e = event(1);
    e.id = id;
    EXPECT_EQ(message(e), std::nullopt) << id;
  }
}

// Both lists keep the order of the calls. The result stays empty until the coroutine has ended, so
// it also serves as the sign of completion.
struct Run {
  std::vector<SystemNotificationMessage> delivered;
  std::vector<std::int64_t> persisted;
  std::optional<std::expected<std::int64_t, AccountSecurityNotificationPageFailure>> result;
};

// failDeliveryAt counts deliveries from 1, and 0 lets them all succeed. The defaults describe a
// poll that stays current to the end.
Run process(AccountSecurityNotificationEventListResponse page, std::int64_t after, int failDeliveryAt = 0,
            std::function<bool()> isCurrent = [] { return true; }) {
  ManualMainActor actor;
  // Held by a shared pointer so that the coroutine, its callbacks and the wait below all work on
  // one object.
  auto run = std::make_shared<Run>();
  startTask(actor, [=](TaskHandle task) -> Async<void> {
    AccountSecurityNotificationPageProcessor::Deliver deliver =
        [run, failDeliveryAt](SystemNotificationMessage m) -> Async<std::expected<void, SystemNotificationDeliveryFailure>> {
      // The list holds successful deliveries, so its size plus one is the number of this attempt.
      // With failDeliveryAt 2, the first attempt computes 1 and passes; the second computes 2 and
      // fails before the message is recorded.
      if (static_cast<int>(run->delivered.size()) + 1 == failDeliveryAt) {
        co_return std::unexpected(SystemNotificationDeliveryFailure(SystemNotificationDeliveryError::unavailable));
      }
      run->delivered.push_back(std::move(m));
      co_return std::expected<void, SystemNotificationDeliveryFailure>{};
    };
    auto step = AccountSecurityNotificationPageProcessor::process(page, after, task, isCurrent, deliver,
                                                                  [run](std::int64_t c) { run->persisted.push_back(c); });
    run->result = co_await step;
  });
  // Runs the queued work on this thread until the result is there, with ten seconds as the limit
  // against a coroutine that never ends.
  actor.runUntil([&] { return run->result.has_value(); }, 10s);
  return *run;
}

// The result has two layers: the optional says whether the run ended, the expected whether it
// succeeded. Both are tested before error() is read, and a failure of another kind, such as a
// failed delivery, does not count.
bool isInvalidResponse(const Run& run) {
  if (!run.result || *run.result) return false;
  const auto* error = std::get_if<AccountClientError>(&run.result->error());
  return error && error->kind() == AccountClientError::Kind::invalidServerResponse;
}

TEST(AccountSecurityNotificationPageProcessor, AnInvalidPageDeliversAndStoresNothing) {
  std::vector<AccountSecurityNotificationEvent> full;
  for (int i = 1; i <= 101; ++i) full.push_back(event(i));
  // The pages are run after cursor 4, which puts next cursor 3 and an event at 4 out of range. In
  // the rows for a blank body and an upper-case id, a sound event 5 precedes the bad event 6.
  // Checking events one at a time while delivering would already have shown 5.
  const std::vector<std::pair<const char*, AccountSecurityNotificationEventListResponse>> pages{
      {"101 events", {full, 101}},
      {"next cursor behind the request", {{}, 3}},
      {"repeated cursor", {{event(5), event(5)}, 9}},
      {"cursor not after the request", {{event(4)}, 9}},
      {"cursor beyond next", {{event(5), event(10)}, 9}},
      {"blank body", {{event(5), event(6, "", "Title", " \n")}, 9}},
      {"blank title", {{event(5, "", "  ")}, 9}},
      {"upper-case id", {{event(5), event(6, "00000006-0000-4000-8000-00000000000A")}, 9}},
  };
  for (const auto& [name, page] : pages) {
    const auto run = process(page, 4);
    EXPECT_TRUE(isInvalidResponse(run)) << name;
    EXPECT_TRUE(run.delivered.empty()) << name;
    EXPECT_TRUE(run.persisted.empty()) << name;
  }
}

TEST(AccountSecurityNotificationPageProcessor, DeliversInOrderAndStoresEachCursor) {
  std::vector<AccountSecurityNotificationEvent> hundred;
  // The cursors run from 5 to 104 while the page's next cursor is 120. After the last event the
  // processor must store 120 as well, or the next request would start at 104.
  for (int i = 1; i <= 100; ++i) hundred.push_back(event(4 + i));
  const auto full = process({hundred, 120}, 4);
  EXPECT_EQ(full.result, (std::expected<std::int64_t, AccountSecurityNotificationPageFailure>(120)));
  EXPECT_EQ(full.delivered.size(), 100u);
  EXPECT_EQ(full.persisted.back(), 120);

  // A page without events still moves the cursor from 4 to 9.
  const auto empty = process({{}, 9}, 4);
  EXPECT_EQ(empty.result, (std::expected<std::int64_t, AccountSecurityNotificationPageFailure>(9)));
  EXPECT_EQ(empty.persisted, std::vector<std::int64_t>{9});

  // The second of three fails: the first's cursor is stored, nothing more is shown.
  const auto failed = process({{event(5), event(6), event(7)}, 9}, 4, 2);
  ASSERT_TRUE(failed.result && !*failed.result);
  EXPECT_TRUE(std::holds_alternative<SystemNotificationDeliveryFailure>(failed.result->error()));
  EXPECT_EQ(failed.delivered.size(), 1u);
  // Each cursor is stored after its own delivery succeeds. Event 6 failed, so neither 6 nor the
  // page's 9 may be stored; otherwise events 6 and 7 would be passed over for good.
  EXPECT_EQ(failed.persisted, std::vector<std::int64_t>{5});

  // A poll that stops being current delivers no further event.
  int checks = 0;
  // The counter is captured by reference, so copies of this callback keep one count. The first
  // answer is yes (1 < 2) and the second no, and the lists below hold just the event that the
  // first answer let through.
  const auto superseded = process({{event(5), event(6)}, 9}, 4, 0, [&] { return ++checks < 2; });
  ASSERT_TRUE(superseded.result && !*superseded.result);
  EXPECT_TRUE(std::holds_alternative<AccountSecurityNotificationPollCancelled>(superseded.result->error()));
  EXPECT_EQ(superseded.delivered.size(), 1u);
  EXPECT_EQ(superseded.persisted, std::vector<std::int64_t>{5});
}

}  // namespace
}  // namespace velmora::mac
