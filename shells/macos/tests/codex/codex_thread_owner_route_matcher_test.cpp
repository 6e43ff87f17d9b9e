// Owner route matching: identifier forms, route categories, thread matches, the absence
// assessment and its revalidation, rebounds and the displaced-window recovery.

#include "codex_routing/codex_thread_owner_route_matcher.hpp"

#include <gtest/gtest.h>

#include "codex_fixtures.hpp"
#include "text/text.hpp"

namespace velmora::mac {
namespace {

namespace M = CodexThreadOwnerRouteMatcher;
using Category = CodexOwnerRouteCategory;
using Assessment = CodexTargetAbsenceAssessment;
using Sync = CodexLogWindowSnapshot::OwnerSync;
using Rebound = CodexLogWindowSnapshot::CapturedSessionRouteRebound;
using namespace testing::codex;

// Oldest moment at which an owner sync still counts. A sync stamped exactly here is accepted, and
// one stamped a millisecond earlier is judged stale, so the cases below sit on either side of this
// edge.
const CodexDate kMinimum = at("2026-03-04T10:00:00.000Z");
constexpr auto ms = [](int n) { return std::chrono::milliseconds(n); };

// Builds a sync whose two window fields agree, both taken from `window`. A case that needs a
// disagreement therefore has to file the sync under a different map key. Without a `when` it sits
// exactly on the minimum, which still passes.
Sync sync(std::int64_t window, std::string conversation, std::string route, CodexDate when = kMinimum) {
  return {window, std::move(conversation), window, std::move(route), when, 0};
}

// Runs a table through `ownerRouteCategory`, then checks the conversion between categories and
// their names. The conversation matters as much as the route: "/index.html" falls into four
// categories depending on who owns it, and "/" into three.
TEST(CodexOwnerRoutes, CategoriesOfRoutesAndConversations) {
  // Paired with a route holding `kThread` as written, this shows that a local route and its
  // conversation are compared without regard to letter case.
  const auto lower = text::ascii_lower(kThread);
  const auto local = "/local/" + kThread;
  // Path comparison is exact. "/Index.html" is merely another absolute path, "index.html" without
  // its slash is unknown, and a single space after the thread makes a local route malformed.
  struct Case {
    std::string conversation;
    std::string route;
    Category category;
  } cases[] = {
      {kThread, "/index.html", Category::indexCanonicalUUID},
      {kProvisional, "/index.html", Category::indexCanonicalClientNewThread},
      {"client-new-thread:nope", "/index.html", Category::indexNoncanonicalClientNewThread},
      {"something", "/index.html", Category::unknown},
      {kProvisional, "/", Category::rootCanonicalClientNewThread},
      {"client-new-thread:{" + kThread + "}", "/", Category::rootNoncanonicalClientNewThread},
      {kThread, "/", Category::unknown},
      {lower, local, Category::localCanonical},
      {kProvisional, local, Category::localCanonical},
      {kOtherThread, local, Category::localConversationMismatch},
      {kThread, "/local/", Category::localMalformed},
      {kThread, "/local/" + kThread + " ", Category::localMalformed},
      {kThread, "/settings", Category::otherAbsolute},
      {kThread, "/Index.html", Category::otherAbsolute},
      {kThread, "index.html", Category::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::ownerRouteCategory(c.conversation, c.route), c.category) << c.conversation << " " << c.route;
  // Each listed category must survive the trip to its name and back. A category left out of
  // `allCodexOwnerRouteCategories` would not be exercised here.
  for (const auto category : allCodexOwnerRouteCategories)
    EXPECT_EQ(codexOwnerRouteCategory(rawValue(category)), category);
  // Parsing is case-sensitive, and a name that fails gives no value at all instead of falling back
  // to `Category::unknown`.
  EXPECT_EQ(codexOwnerRouteCategory("Unknown"), std::nullopt);
  EXPECT_EQ(rawValue(Assessment::noncanonicalOrUnknownRoute), "noncanonicalOrUnknownRoute");
  EXPECT_EQ(codexTargetAbsenceAssessment("proven"), Assessment::proven);
}

// A match needs a route that can show a thread and a conversation that does not contradict it.
// Letter case is ignored on both sides, but a target in braces, with a trailing space or without
// hyphens is refused.
TEST(CodexOwnerRoutes, MatchesAndNewSessionOwners) {
  const auto lower = text::ascii_lower(kThread);
  // The root route does not match even when its conversation equals the target. On a local route
  // the thread in the path decides, provided the conversation is that thread or a provisional one;
  // a different real thread there spoils the match.
  struct Case {
    std::string conversation;
    std::string route;
    std::string target;
    bool matches;
  } cases[] = {
      {lower, "/index.html", kThread, true},
      {kThread, "/index.html", lower, true},
      {kThread, "/index.html", "{" + kThread + "}", false},
      {kThread, "/index.html", kThread + " ", false},
      {kThread, "/index.html", "0F1E2D3C4B5A49688776A5B4C3D2E1F0", false},
      {kThread, "/", kThread, false},
      {kThread, "/local/" + kThread, kThread, true},
      {kProvisional, "/local/" + kThread, kThread, true},
      {kThread, "/local/" + kOtherThread, kThread, false},
      {kOtherThread, "/local/" + kThread, kThread, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::matches(c.conversation, c.route, c.target), c.matches) << c.conversation << " " << c.route;
  // The UUID part may be in lower case, while the prefix must be written exactly, as the capital C
  // in the next check shows.
  EXPECT_TRUE(M::isValidNewSessionProvisionalConversationID("client-new-thread:" + text::ascii_lower(kThread)));
  EXPECT_FALSE(M::isValidNewSessionProvisionalConversationID("Client-new-thread:" + kThread));
  EXPECT_TRUE(M::isCanonicalNewSessionOwner(kProvisional, "/"));
  EXPECT_TRUE(M::isCanonicalNewSessionOwner(kProvisional, "/index.html"));
  // This same pair matches `kThread` in the table above: once the route names a thread, the window
  // no longer counts as a new session, even though its conversation is still provisional.
  EXPECT_FALSE(M::isCanonicalNewSessionOwner(kProvisional, "/local/" + kThread));
  EXPECT_FALSE(M::isCanonicalNewSessionOwner(kThread, "/"));
}

// Several rows break more than one condition, so they pin the order of the checks as well as their
// results. Reordering the checks changes the reported reason.
TEST(CodexOwnerRoutes, AbsenceAssessmentTakesTheFirstFailingReason) {
  // Two windows that both pass every check and neither of which shows `kThread`, so a row using
  // them fails only through its target, count or live set.
  const M::OwnerSyncs others = {{3, sync(3, kOtherThread, "/index.html")}, {5, sync(5, kProvisional, "/")}};
  // With one native window and no live ones the counts differ too, yet the empty set is reported.
  // With live windows 3, 5 and 7 against a count of 2, window 7 also lacks an owner, yet the count
  // mismatch comes first.
  struct Case {
    std::string target;
    std::int64_t nativeWindows;
    std::set<std::int64_t> live;
    M::OwnerSyncs syncs;
    Assessment expected;
  } cases[] = {
      {"nope", 2, {3, 5}, others, Assessment::invalidTarget},
      {kThread, 0, {3, 5}, others, Assessment::emptyWindowSet},
      {kThread, 1, {}, others, Assessment::emptyWindowSet},
      {kThread, 2, {3, 5, 7}, others, Assessment::countMismatch},
      {kThread, 2, {3, 5}, others, Assessment::proven},
      // Window 3 has no owner sync and window 5 shows the thread: the lower window decides.
      {kThread, 2, {3, 5}, {{5, sync(5, kThread, "/index.html")}}, Assessment::missingOwner},
      {kThread, 1, {3}, {{3, sync(4, kOtherThread, "/index.html")}}, Assessment::ownerWindowIDMismatch},
      {kThread, 1, {3}, {{3, sync(3, kOtherThread, "/index.html", kMinimum - ms(1))}}, Assessment::staleOwner},
      {kThread, 1, {3}, {{3, sync(3, kOtherThread, "/settings")}}, Assessment::noncanonicalOrUnknownRoute},
      {kThread, 1, {3}, {{3, sync(3, kThread, "/local/" + kThread)}}, Assessment::targetPresent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::assessTargetAbsence(c.target, c.nativeWindows, c.live, c.syncs, kMinimum), c.expected)
        << rawValue(c.expected);
  // Window 7 is live but has no owner sync, so it adds to no category: three live windows give a
  // total of two.
  EXPECT_EQ(M::liveOwnerRouteCategoryCounts({3, 5, 7}, others),
            (std::map<Category, std::int64_t>{{Category::indexCanonicalUUID, 1},
                                              {Category::rootCanonicalClientNewThread, 1}}));

  // No assessments against a required count of zero is still a refusal; an empty list must not
  // pass as "all proven".
  EXPECT_FALSE(M::canReturnTargetAbsentAfterRevalidation({}, 0, true));
  // Each refusal here spoils one condition: two assessments where three are required, then the
  // flag turned off, then one assessment that is not proven. Only the last call meets all of them.
  EXPECT_FALSE(M::canReturnTargetAbsentAfterRevalidation({Assessment::proven, Assessment::proven}, 3, true));
  EXPECT_FALSE(M::canReturnTargetAbsentAfterRevalidation({Assessment::proven, Assessment::proven}, 2, false));
  EXPECT_FALSE(M::canReturnTargetAbsentAfterRevalidation({Assessment::proven, Assessment::staleOwner}, 2, true));
  EXPECT_TRUE(M::canReturnTargetAbsentAfterRevalidation({Assessment::proven, Assessment::proven}, 2, true));
}

TEST(CodexOwnerRoutes, AbsenceSurvivesOnlyConsistentNewerLines) {
  const std::set<std::int64_t> live = {3, 5};
  // Window 3 starts two seconds past the minimum. That leaves room for a sync that is recent
  // enough for the minimum but older than what the window already has, which is the
  // one-millisecond row below.
  const M::OwnerSyncs initial = {{3, sync(3, kOtherThread, "/index.html", kMinimum + std::chrono::seconds(2))},
                                 {5, sync(5, kProvisional, "/")}};
  const auto later = kMinimum + std::chrono::seconds(5);
  // Each row lays its visibility changes and syncs over the same proven start. Changes may confirm
  // a live window or give it another harmless owner; hiding a window, showing a new one or a
  // negative number ends the proof.
  struct Case {
    std::string name;
    std::map<std::int64_t, bool> visibility;
    M::OwnerSyncs syncs;
    bool proven;
  } cases[] = {
      {"nothing newer", {}, {}, true},
      {"a live window repeated as visible", {{3, true}}, {}, true},
      {"a live window hidden", {{3, false}}, {}, false},
      {"a new window shown", {{9, true}}, {}, false},
      {"a negative window", {{-1, false}}, {}, false},
      {"a newer sync of another conversation", {}, {{3, sync(3, kProvisional, "/index.html", later)}}, true},
      {"a newer sync moves a window to the thread", {}, {{5, sync(5, kThread, "/index.html", later)}}, false},
      {"a sync older than the window's first", {}, {{3, sync(3, kOtherThread, "/index.html", kMinimum + ms(1))}}, false},
      {"a sync before the minimum", {}, {{5, sync(5, kOtherThread, "/index.html", kMinimum - ms(1))}}, false},
      {"a sync under another key", {}, {{5, sync(3, kOtherThread, "/index.html", later)}}, false},
      {"a sync of an unknown route", {}, {{3, sync(3, kOtherThread, "/settings", later)}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(M::provesTargetAbsentAfterApplyingChanges(kThread, 2, live, initial, c.visibility, c.syncs, kMinimum),
              c.proven)
        << c.name;
  // Even with no changes, three native windows against two live ones prove nothing.
  EXPECT_FALSE(M::provesTargetAbsentAfterApplyingChanges(kThread, 3, live, initial, {}, {}, kMinimum));
}

TEST(CodexOwnerRoutes, ReboundsAtOrAfterAMoment) {
  // The map key is deliberately not the thread: the rebound is found through the conversation it
  // holds, ignoring letter case.
  const M::Rebounds rebounds = {{"k", {text::ascii_lower(kThread), 5, 3, 3, 5, kMinimum, 0}}};
  // The moment itself counts as "at or after"; asking from one millisecond later no longer finds
  // this rebound.
  EXPECT_TRUE(M::hasTargetRebound(kThread, kMinimum, rebounds));
  EXPECT_FALSE(M::hasTargetRebound(kThread, kMinimum + ms(1), rebounds));
  EXPECT_FALSE(M::hasTargetRebound(kOtherThread, kMinimum, rebounds));
  // A target that is not a thread answers true, although the only rebound is an hour older than
  // the moment asked about. False therefore means a valid thread without a recent rebound.
  EXPECT_TRUE(M::hasTargetRebound("not a thread", kMinimum + std::chrono::hours(1), rebounds));
}

TEST(CodexOwnerRoutes, ADisplacedWindowIsRecoveredOnlyOnExactEvidence) {
  // Ten seconds past the minimum, so syncs a second before the rebound are still recent enough and
  // only their distance from the rebound is tested.
  const auto reboundAt = kMinimum + std::chrono::seconds(10);
  const Rebound rebound{kThread, 5, 3, 3, 5, reboundAt, 0};
  const std::set<std::int64_t> live = {3};
  // The sync of window 5, which is not in `live`, showing the thread at a chosen offset from the
  // rebound.
  const auto closedSync = [&](std::chrono::milliseconds after) {
    return M::OwnerSyncs{{5, sync(5, kThread, "/local/" + kThread, reboundAt + after)}};
  };
  // The closed window's sync may lie up to 1000 ms from the rebound on either side, both ends
  // included. At 1001 ms the evidence is too far away and nothing is recovered.
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, closedSync(ms(1000)), {{kThread, rebound}}, kMinimum), 3);
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, closedSync(ms(-1000)), {{kThread, rebound}}, kMinimum), 3);
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, closedSync(ms(1001)), {{kThread, rebound}}, kMinimum),
            std::nullopt);
  // Two rebounds of the thread (keys in different letter case): none.
  auto twice = M::Rebounds{{kThread, rebound}, {text::ascii_lower(kThread), rebound}};
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, closedSync(ms(0)), twice, kMinimum), std::nullopt);
  // The window it moved into is still live, or the one it left is not.
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, {3, 5}, closedSync(ms(0)), {{kThread, rebound}}, kMinimum),
            std::nullopt);
  // Window 5 is gone as required, but window 3, the one to be recovered, is not live either.
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, {7}, closedSync(ms(0)), {{kThread, rebound}}, kMinimum),
            std::nullopt);
  // The window it left shows another thread since the rebound.
  auto syncs = closedSync(ms(0));
  syncs.emplace(3, sync(3, kOtherThread, "/index.html", reboundAt + ms(1)));
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, syncs, {{kThread, rebound}}, kMinimum), std::nullopt);
  // `insert_or_assign` is needed because `emplace` would leave the entry for the other thread in
  // place. With window 3 showing the thread itself after the rebound, recovery works again.
  syncs.insert_or_assign(3, sync(3, kThread, "/index.html", reboundAt + ms(1)));
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, syncs, {{kThread, rebound}}, kMinimum), 3);
  // Web contents that are not the windows themselves.
  auto foreign = rebound;
  // Changes one field only: 6 is neither window 5 nor window 3, while the original rebound uses
  // the window numbers themselves.
  foreign.ownerWebContentsID = 6;
  EXPECT_EQ(M::recoverableDisplacedRendererWindowID(kThread, live, closedSync(ms(0)), {{kThread, foreign}}, kMinimum),
            std::nullopt);
}

}  // namespace
}  // namespace velmora::mac
