// The window matchers (creation, frame and name order, name sequence stability, the routing
// decision), the direct binding check and the existing-session window decision.

#include <gtest/gtest.h>

#include <limits>

#include "codex_routing/codex_window_binding.hpp"
#include "codex_routing/codex_window_order_matchers.hpp"

namespace velmora::mac {
namespace {

using Pairs = std::vector<CodexAccessibilityNativeWindowPair>;
using Sequence = std::vector<CodexNativeWindowSequenceCandidate>;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Two frames of equal size set apart horizontally, so only the position tells them apart.
const CodexRect kA{0, 0, 800, 600}, kB{900, 0, 800, 600};

// Both lists are sorted and paired by rank, and the result stands only if the proven pair is among
// the pairs.
TEST(CodexWindowMatchers, CreationOrderAnchoredOnAProvenPair) {
  using Pair = CodexWindowCreationOrderPair;
  // Sorted, the lists are 5, 9, 12 and 100, 200, 300. Rank pairs 9 with 200, which agrees with the
  // anchor.
  EXPECT_EQ(CodexWindowCreationOrderMatcher::match({12, 5, 9}, {300, 100, 200}, {9, 200}),
            (std::vector<Pair>{{5, 100}, {9, 200}, {12, 300}}));
  // Rank gives 9 the number 200, so an anchor of 300 contradicts the whole order and no pair is
  // returned.
  EXPECT_FALSE(CodexWindowCreationOrderMatcher::match({12, 5, 9}, {300, 100, 200}, {9, 300}));
  EXPECT_FALSE(CodexWindowCreationOrderMatcher::match({5, 5, 9}, {300, 100, 200}, {9, 200}));
  EXPECT_FALSE(CodexWindowCreationOrderMatcher::match({-1, 5, 9}, {300, 100, 200}, {9, 200}));
  EXPECT_FALSE(CodexWindowCreationOrderMatcher::match({5, 9}, {300, 100, 200}, {9, 200}));
  // Empty lists cannot contain the anchor, so they yield no match instead of an empty one.
  EXPECT_FALSE(CodexWindowCreationOrderMatcher::match({}, {}, {0, 0}));
}

TEST(CodexWindowMatchers, FrameOrderPairsByFrameThenByStacking) {
  namespace F = CodexWindowFrameOrderMatcher;
  // Two windows of one frame (within a point) pair by order; the window of its own frame by frame.
  EXPECT_EQ(F::match({kA, kB, kA}, {{30, kB}, {20, {1, 1, 799, 601}}, {10, kA}}),
            (Pairs{{0, 20}, {1, 30}, {2, 10}}));
  // The totals agree at three each, but three Accessibility windows share a frame that only two
  // native windows have.
  EXPECT_FALSE(F::match({kA, kA, kA}, {{30, kA}, {20, kA}, {10, kB}}));
  // The tolerance is one point for each of x, y, width and height, with the end included; 1.01 is
  // already too far.
  EXPECT_TRUE(F::match({kA}, {{1, {1, 1, 801, 599}}}));
  EXPECT_FALSE(F::match({kA}, {{1, {1.01, 0, 800, 600}}}));
  // A native window no Accessibility frame claims, a repeated number, a partial overlap.
  EXPECT_FALSE(F::match({kA, kA}, {{1, kA}, {2, kB}}));
  EXPECT_FALSE(F::match({kA, kB}, {{1, kA}, {1, kB}}));
  // Native x 0.9 is within a point of both 0 and 1.5, while -0.4 is near 0 only. A one-to-one
  // pairing exists, yet the match is refused because the two groups of candidates overlap without
  // being equal.
  EXPECT_FALSE(F::match({kA, {1.5, 0, 800, 600}}, {{1, {0.9, 0, 800, 600}}, {2, {-0.4, 0, 800, 600}}}));
  // Zero sizes are allowed here, negative ones and infinite coordinates are not.
  EXPECT_TRUE(F::match({{0, 0, 0, 0}}, {{1, {0, 0, 0, 0}}}));
  // Both sides are identical here and in the next check, so the refusal comes from the value
  // itself and not from a difference.
  EXPECT_FALSE(F::match({{0, 0, -1, 600}}, {{1, {0, 0, -1, 600}}}));
  EXPECT_FALSE(F::match({{kInfinity, 0, 800, 600}}, {{1, {kInfinity, 0, 800, 600}}}));
}

TEST(CodexWindowMatchers, NameOrderAndWhenItMayBeUsed) {
  namespace N = CodexWindowNameOrderMatcher;
  const std::string title = N::defaultExpectedTitle;
  // Windows 8 and 9 have no name or a blank one and are passed over. That leaves 7 and 6, paired
  // with the titles in list order, not by number.
  const std::vector<CodexNativeWindowNameCandidate> natives = {
      {7, title, true}, {8, std::nullopt, true}, {9, "  ", false}, {6, title, false}};
  EXPECT_EQ(N::match({title, title}, 0, natives, title), (Pairs{{0, 7}, {1, 6}}));
  // Only the index differs from the successful call, so the index has to agree with the flags of
  // the native windows.
  EXPECT_FALSE(N::match({title, title}, 1, natives, title));
  EXPECT_FALSE(N::match({title, "Other"}, 0, natives, title));
  EXPECT_FALSE(N::match({title}, 0, natives, title));  // two named natives for one title
  // Unlike an unnamed window, one with a different real name blocks the match.
  EXPECT_FALSE(N::match({title, title}, 0, {{7, title, true}, {9, "Settings", true}, {6, title, false}}, title));
  EXPECT_FALSE(N::match({title, title}, 0, {{7, title, false}, {6, title, true}}, title));
  EXPECT_FALSE(N::match({title}, 0, {{0, title, true}}, title));
  // Both sides carry the same title, but an expected title with surrounding space is refused
  // outright.
  EXPECT_FALSE(N::match({"ChatGPT "}, 0, {{7, "ChatGPT ", true}}, "ChatGPT "));

  // The fallback is meant for frames that do not correspond at all. In the next check kB lies half
  // a point from a native frame, and that one correspondence rules it out.
  EXPECT_TRUE(N::canUseFallback({kA}, {{5, 5, 800, 600}}));
  EXPECT_FALSE(N::canUseFallback({kA, kB}, {{5, 5, 800, 600}, {900.5, 0, 800, 600}}));
  // A zero width is refused here, although the frame matcher above accepts zero sizes.
  EXPECT_FALSE(N::canUseFallback({kA}, {{5, 5, 0, 600}}));
  EXPECT_FALSE(N::canUseFallback({kA}, {}));
}

// Compares two readings of the window list, looking only at windows that carry the expected name:
// their numbers, order, frames and visibility must all hold.
TEST(CodexWindowMatchers, NameSequenceStability) {
  namespace S = CodexWindowNameSequenceStability;
  const std::string name = S::defaultExpectedName;
  const Sequence before = {{1, kA, true, name}, {2, kB, true, name}, {3, kA, true, std::nullopt}};
  auto moved = before;
  moved[1].frame.x += 2;
  auto hidden = before;
  hidden[1].isOnscreen = false;
  Sequence swapped = {before[1], before[0]};
  // Unnamed window 3 disappears and unnamed window 4 arrives, yet the sequence stays stable.
  Sequence unnamedGone = {before[0], before[1], {4, kB, false, ""}};
  EXPECT_TRUE(S::isStable(before, before, name));
  EXPECT_TRUE(S::isStable(before, unnamedGone, name));
  EXPECT_FALSE(S::isStable(before, moved, name));
  EXPECT_FALSE(S::isStable(before, hidden, name));
  EXPECT_FALSE(S::isStable(before, swapped, name));
  EXPECT_FALSE(S::isStable(before, {{1, kA, true, name}, {2, kB, true, "Other"}}, name));
  // Two identical readings are still not stable when no window carries the name, since there is
  // nothing to hold on to.
  EXPECT_FALSE(S::isStable({{3, kA, true, std::nullopt}}, {{3, kA, true, std::nullopt}}, name));
  EXPECT_FALSE(S::isStable(before, before, " ChatGPT"));
}

// Both scans must agree before anything is decided. A difference in either number of a unique
// match, or one incomplete scan, fails closed.
TEST(CodexWindowMatchers, RoutingDecisionFromTwoScans) {
  using Scan = CodexWindowPresentationScan;
  using D = CodexWindowPresentationRoutingDecision;
  namespace P = CodexWindowPresentationRoutingPolicy;
  EXPECT_EQ(P::decision(Scan::uniqueMatch(10, 0), Scan::uniqueMatch(10, 0), true, true), D::focusExistingWindow);
  EXPECT_EQ(P::decision(Scan::uniqueMatch(10, 0), Scan::uniqueMatch(10, 1), true, true), D::failClosed);
  EXPECT_EQ(P::decision(Scan::noMatch(), Scan::noMatch(), true, true), D::targetAbsent);
  EXPECT_EQ(P::decision(Scan::noMatch(), Scan::incomplete(), true, true), D::failClosed);
  // Each flag can veto by itself: the first withholds the focus here, the second withholds the
  // absence below.
  EXPECT_EQ(P::decision(Scan::uniqueMatch(10, 0), Scan::uniqueMatch(10, 0), false, true), D::failClosed);
  EXPECT_EQ(P::decision(Scan::noMatch(), Scan::noMatch(), true, false), D::failClosed);
}

TEST(CodexWindowBinding, DirectNumbersMustBeStableUniqueAndExactlyTheNamedWindows) {
  namespace B = CodexDirectNativeWindowBindingValidator;
  const std::string name = "ChatGPT";
  // Window 20 is usable but has another name, so the direct numbers must be exactly 12 and 15.
  const Sequence natives = {{12, kA, true, name}, {15, kB, true, name}, {20, kA, true, "Other"}};
  EXPECT_TRUE(B::isValid({12, 15}, {12, 15}, natives, natives, name));
  // The same numbers in another order count as a change between the two readings.
  EXPECT_FALSE(B::isValid({12, 15}, {15, 12}, natives, natives, name));
  EXPECT_FALSE(B::isValid({12, 12}, {12, 12}, natives, natives, name));
  EXPECT_FALSE(B::isValid({0, 15}, {0, 15}, natives, natives, name));
  EXPECT_FALSE(B::isValid({}, {}, natives, natives, name));
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, natives, "ChatGPT "));
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, natives, ""));
  auto thirdNamed = natives;
  // Renamed in the second reading only: the named windows are then 12, 15 and 20, which the two
  // direct numbers no longer cover.
  thirdNamed[2].name = name;
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, thirdNamed, name));
  // No window carries the name yet: the direct windows must be unnamed or blank.
  const Sequence unnamed = {{12, kA, true, std::nullopt}, {15, kB, true, "   "}};
  EXPECT_TRUE(B::isValid({12, 15}, {12, 15}, unnamed, unnamed, name));
  auto worded = unnamed;
  worded[0].name = "Settings";
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, worded, worded, name));
  // Any unusable window in the list, an empty list, or a direct window missing afterwards.
  auto flat = natives;
  // Window 20 is not one of the direct windows, yet its zero width invalidates the list for all of
  // them.
  flat[2].frame.width = 0;
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, flat, natives, name));
  auto infinite = natives;
  infinite[2].frame.x = kInfinity;
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, infinite, name));
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, {}, name));
  EXPECT_FALSE(B::isValid({12, 15}, {12, 15}, natives, {natives[0], natives[2]}, name));
}

TEST(CodexWindowBinding, ExistingSessionWindowDecision) {
  using D = CodexExistingSessionWindowDecision;
  namespace P = CodexExistingSessionWindowPolicy;
  const std::set<std::string> projects = {"PolicyCenter"};
  // Window "a" matches only after normalising: the leading asterisk and the spaces around the
  // project are dropped, and letter case is ignored. "b" shares the project but not the title.
  const std::vector<CodexWindowPresentationObservation> one = {
      {"a", "\u2731 fix the Rating", " policycenter "}, {"b", "Other chat", "PolicyCenter"}};
  EXPECT_EQ(P::decision("Fix the rating", projects, one), D::focus("a"));
  EXPECT_TRUE(P::revalidatesFocus("a", "Fix the rating", projects, one));
  EXPECT_FALSE(P::revalidatesFocus("b", "Fix the rating", projects, one));
  // A trailing heavy asterisk stays; a window without project never matches.
  EXPECT_EQ(P::decision("Fix the rating", projects, {{"a", "Fix the rating \u2731", "PolicyCenter"}}),
            D::openInExistingProcess());
  EXPECT_EQ(P::decision("Fix the rating", projects, {{"a", "Fix the rating", std::nullopt}}), D::openInExistingProcess());
  EXPECT_EQ(P::decision("Fix the rating", projects,
                        {{"a", "Fix the rating", "PolicyCenter"}, {"b", "fix the rating", "policycenter"}}),
            D::ambiguous());
  // Neither window matches, but the repeated identifier alone makes the answer ambiguous instead
  // of opening a session.
  EXPECT_EQ(P::decision("Fix", projects, {{"a", "x", "y"}, {"a", "z", "w"}}), D::ambiguous());
  // Nothing is left of this title once asterisks and spaces are removed, and the next check has
  // only blank projects. Both are ambiguous, not a plain absence of matches.
  EXPECT_EQ(P::decision("\u2731 \u2731 ", projects, one), D::ambiguous());
  EXPECT_EQ(P::decision("Fix the rating", {" ", ""}, one), D::ambiguous());
  EXPECT_FALSE(P::revalidatesFocus("a", "Nothing", projects, one));
}

}  // namespace
}  // namespace velmora::mac
