// What a remote Stop means for the app-owned Builds of its server: resolution by time against the
// intent windows (contained, near a boundary, old, early, a Build running unseen) and by the Stop
// intent and the actions its sender saw offered.

#include <gtest/gtest.h>

#include "remote_control/app_owned_build_remote_intent.hpp"

namespace velmora::mac {
namespace {

using Intent = RemoteAppOwnedBuildCancellationIntent;
using Window = AppOwnedBuildRemoteIntentWindow;
namespace R = AppOwnedBuildRemoteIntentResolution;

// Two tables drive the resolution functions. The first hands byTime an observed time, the known
// Build windows, a clock and whether a Build runs now, and compares the resulting intent. The
// second hands forStop a remote stop action and a callback that answers for the lookup by time,
// then checks both the intent and the time the callback was asked about. In both tables doubt
// yields ambiguous, and none is kept for a Stop that plainly concerns no Build.
constexpr std::int64_t kNow = 10'000'000;
// The second value is when the store began: one hour before now, so the times below stay clear of
// its first seconds unless a case brings its own clock.
const R::Clock kClock{kNow, kNow - 3'600'000};

TEST(AppOwnedBuildRemoteIntent, ResolvedByTheTimeTheSenderObservedItsScreen) {
  // A window without an end is still open. The other one spans 120 s to 60 s before now, and the
  // boundary cases count from those two edges.
  const Window running{"owner-a", kNow - 60'000, std::nullopt, std::nullopt};
  const Window ended{"owner-a", kNow - 120'000, kNow - 60'000, AppOwnedBuildExecutionPhase::completed};
  struct Case {
    const char* name;
    // Unix milliseconds; 0 counts as no time and gives ambiguous even with one Build running.
    std::int64_t t;
    std::vector<Window> windows;
    R::Clock clock;
    // Given apart from the windows, so a Build that runs without a window can still turn none into
    // ambiguous.
    bool buildRunning;
    Intent expected;
  };
  // The margin around an edge lies between the tested 4 s and 6 s: kNow - 57'000 is 3 s after the
  // end at kNow - 60'000 and ambiguous, kNow - 54'000 is 6 s after it and none. The store's first
  // seconds work alike: with a start at kNow - 5'500, the time kNow - 1'000 is only 4.5 s in.
  const std::vector<Case> cases{
      {"inside the one running Build", kNow - 1'000, {running}, kClock, true, Intent::exact("owner-a")},
      {"3 s after its end", kNow - 57'000, {ended}, kClock, false, Intent::ambiguous()},
      {"6 s after its end", kNow - 54'000, {ended}, kClock, false, Intent::none()},
      {"4 s before its start", kNow - 124'000, {ended}, kClock, false, Intent::ambiguous()},
      {"6 s before its start", kNow - 126'000, {ended}, kClock, false, Intent::none()},
      {"exactly at the start", kNow - 120'000, {ended}, kClock, false, Intent::ambiguous()},
      {"exactly at the end", kNow - 60'000, {ended}, kClock, false, Intent::ambiguous()},
      {"two Builds overlap", kNow - 1'000, {running, Window{"owner-b", kNow - 30'000, std::nullopt, std::nullopt}}, kClock,
       true, Intent::ambiguous()},
      {"more than 30 minutes ago", kNow - 1'800'001, {}, kClock, false, Intent::ambiguous()},
      {"in the store's first 5 s", kNow - 1'000, {}, {kNow, kNow - 5'500}, false, Intent::ambiguous()},
      {"a Build runs that no window shows", kNow - 1'000, {}, kClock, true, Intent::ambiguous()},
      {"nothing concerned", kNow - 1'000, {}, kClock, false, Intent::none()},
      {"no time", 0, {running}, kClock, true, Intent::ambiguous()},
  };
  for (const auto& c : cases) EXPECT_EQ(R::byTime(c.t, c.windows, c.clock, c.buildRunning), c.expected) << c.name;
}

TEST(AppOwnedBuildRemoteIntent, AStopIsReadFromWhatItsSenderSawOffered) {
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<RemoteLifecycleStopIntent> intent;
    std::optional<std::int64_t> observed;
    Ids ids;
    // What the callback returns, so each row fixes the lookup's answer without building windows.
    Intent byTime;
    Intent expected;
    // The time the callback must be asked about, or nullopt when the action has to be settled
    // without asking.
    std::optional<std::int64_t> askedAt;
  };
  const auto exact = Intent::exact("owner-a");
  const Ids stopOnly = std::vector<std::string>{"ide.stop"};
  const Ids stopRestart = std::vector<std::string>{"ide.restart", "ide.stop"};
  // The creation time is 100 and an observed time 500, so askedAt tells which one was used. A
  // lookup that finds none stays none for an old sender, but becomes ambiguous when the sender
  // expressly asked to cancel a Build.
  const std::vector<Case> cases{
      {"server stop, even while a Build runs", RemoteLifecycleStopIntent::stopServer, 500, stopRestart, exact, Intent::none(),
       std::nullopt},
      {"Build cancel", RemoteLifecycleStopIntent::cancelAppOwnedBuild, 500, stopOnly, exact, exact, 500},
      {"Build cancel, no Build then", RemoteLifecycleStopIntent::cancelAppOwnedBuild, 500, stopOnly, Intent::none(),
       Intent::ambiguous(), 500},
      {"intent without its ids", RemoteLifecycleStopIntent::stopServer, 500, std::nullopt, exact, Intent::ambiguous(),
       std::nullopt},
      {"intent that does not fit its ids", RemoteLifecycleStopIntent::cancelAppOwnedBuild, 500, stopRestart, exact,
       Intent::ambiguous(), std::nullopt},
      {"old sender: creation time", std::nullopt, std::nullopt, std::nullopt, Intent::none(), Intent::none(), 100},
      {"observed without ids", std::nullopt, 500, std::nullopt, exact, Intent::ambiguous(), std::nullopt},
      {"ids without a time", std::nullopt, std::nullopt, stopOnly, exact, Intent::ambiguous(), std::nullopt},
      {"stop and restart offered", std::nullopt, 500, stopRestart, exact, Intent::none(), std::nullopt},
      {"only stop offered", std::nullopt, 500, stopOnly, exact, exact, 500},
      {"stop offered twice", std::nullopt, 500, std::vector<std::string>{"ide.stop", "ide.stop"}, exact, Intent::ambiguous(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    TelegramRemotePendingAction action{.actionID = "a", .clientID = "c", .ideID = "ide-1",
                                       .action = TelegramRemoteServerAction::stop, .createdAtUnixMs = 100,
                                       .intentObservedAtUnixMs = c.observed, .sourceAvailableActionIDs = c.ids,
                                       .stopIntent = c.intent};
    // Fresh for each row; it stays empty unless forStop calls back.
    std::optional<std::int64_t> askedAt;
    const auto result = R::forStop(action, [&](std::int64_t t) {
      askedAt = t;
      return c.byTime;
    });
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(askedAt, c.askedAt) << c.name;
  }
}

}  // namespace
}  // namespace velmora::mac
