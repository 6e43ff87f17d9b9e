// A Codex process's native windows from the window server's list, the frame and name pairings
// with its accessibility windows and their revalidation, and how logged owner routes read.

#include "codex_routing/codex_native_window_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "codex_fixtures.hpp"

namespace velmora::mac {
namespace {

namespace P = CodexNativeWindowPairs;
using namespace testing::codex;
using Pairs = std::vector<CodexAccessibilityNativeWindowPair>;

const CodexRect kA{0, 0, 800, 600}, kB{900, 0, 800, 600};

TEST(CodexNativeWindows, TheProcesssNormalWindowsOrNone) {
  const CodexWindowServerEntry window{7, 0, 11, kA, "ChatGPT", true};
  auto entry = [&](auto change) {
    auto e = window;
    change(e);
    return e;
  };
  const auto listed = P::snapshots(7, {entry([](auto& e) { e.ownerPID = 8; }),       // another process
                                       entry([](auto& e) { e.ownerPID.reset(); }),   // no owner
                                       entry([](auto& e) { e.layer = 3; }),          // floating
                                       window,
                                       entry([](auto& e) {
                                         e.windowID = 12;
                                         e.name.reset();
                                         e.isOnscreen.reset();
                                       })});
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<CodexNativeWindowSnapshot>{{11, kA, true, "ChatGPT"}, {12, kA, false, std::nullopt}}));
  EXPECT_EQ(P::snapshots(7, {}), std::vector<CodexNativeWindowSnapshot>{});
  struct Case {
    const char* what;
    CodexWindowServerEntry entry;
  } refusals[] = {
      {"window number 0", entry([](auto& e) { e.windowID = 0; })},
      {"no window number", entry([](auto& e) { e.windowID.reset(); })},
      {"no layer", entry([](auto& e) { e.layer.reset(); })},
      {"no bounds", entry([](auto& e) { e.bounds.reset(); })},
      {"zero width", entry([](auto& e) { e.bounds = CodexRect{0, 0, 0, 600}; })},
  };
  for (const auto& c : refusals) EXPECT_FALSE(P::snapshots(7, {window, c.entry})) << c.what;
}

TEST(CodexNativeWindows, FramePairsOfIdenticalFramesNeedTheFocusedFrontWindow) {
  // Two accessibility windows stacked exactly, natives front to back 20 then 10.
  const std::vector<CodexNativeWindowSnapshot> stacked = {{20, kA, true, "ChatGPT"}, {10, kA, true, "ChatGPT"}};
  EXPECT_EQ(P::frameOrderedPairs({kA, kA}, 0, stacked), (Pairs{{0, 20}, {1, 10}}));
  EXPECT_FALSE(P::frameOrderedPairs({kA, kA}, 1, stacked));  // the focused one is not first of the group
  auto hidden = stacked;
  hidden[1].isOnscreen = false;
  EXPECT_FALSE(P::frameOrderedPairs({kA, kA}, 0, hidden));
  // Distinct frames pair by frame; a native window no frame claims is left out first.
  EXPECT_EQ(P::frameOrderedPairs({kA, kB}, 1,
                                 {{30, kB, true, "ChatGPT"}, {31, {5000, 0, 10, 10}, true, "x"}, {32, kA, false, "ChatGPT"}}),
            (Pairs{{0, 32}, {1, 30}}));
}

TEST(CodexNativeWindows, NamePairsOnlyWhenNoFrameAgrees) {
  // After a display change no accessibility frame agrees with a native one.
  const std::vector<CodexRect> moved = {{0, 0, 400, 300}, {500, 0, 400, 300}};
  const std::vector<CodexNativeWindowSnapshot> natives = {{20, kA, true, "ChatGPT"}, {10, kB, true, "ChatGPT"}};
  const auto pairs = P::namedOrderPairs(moved, {"ChatGPT", "ChatGPT"}, 0, natives);
  EXPECT_EQ(pairs, CodexWindowNameOrderMatcher::match({"ChatGPT", "ChatGPT"}, 0,
                                                      {{20, "ChatGPT", true}, {10, "ChatGPT", true}}, "ChatGPT"));
  EXPECT_TRUE(pairs);
  EXPECT_FALSE(P::namedOrderPairs(moved, {"ChatGPT", std::nullopt}, 0, natives));  // a title unread
  EXPECT_FALSE(P::namedOrderPairs(moved, {"ChatGPT"}, 0, natives));
  EXPECT_FALSE(P::namedOrderPairs({kA, {500, 0, 400, 300}}, {"ChatGPT", "ChatGPT"}, 0, natives));  // a frame agrees
}

TEST(CodexNativeWindows, ThePairedWindowsKeepTheirOrder) {
  const std::vector<CodexNativeWindowSnapshot> before = {
      {20, kA, true, "ChatGPT"}, {99, kB, true, "other"}, {10, kB, true, "ChatGPT"}};
  auto after = before;
  after[0].frame.x += 1;  // within a point
  after[1].name = "changed";  // not paired
  EXPECT_TRUE(P::sameNativeWindowOrder(before, after, {10, 20}));
  std::swap(after[0], after[2]);
  EXPECT_FALSE(P::sameNativeWindowOrder(before, after, {10, 20}));
  after = before;
  after[2].isOnscreen = false;
  EXPECT_FALSE(P::sameNativeWindowOrder(before, after, {10, 20}));
  EXPECT_FALSE(P::sameNativeWindowOrder(before, {before[0]}, {10, 20}));  // a paired window gone
  EXPECT_FALSE(P::sameNativeWindowOrder(before, before, {10, 20, 30}));
}

TEST(CodexNativeWindows, LoggedRoutes) {
  using Kind = CodexLoggedRoute::Kind;
  std::string lower = kThread;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string path;
    CodexLoggedRoute route;
  } cases[] = {
      {"/local/" + kThread, {Kind::thread, kThread}},  // as written, upper case kept
      {"/local/" + lower, {Kind::thread, lower}},
      {"/local/abc", {Kind::unrecognized, {}}},
      {"/local/", {Kind::unrecognized, {}}},
      {"/", {Kind::nonThread, {}}},
      {"/index.html", {Kind::nonThread, {}}},
      {"local/" + kThread, {Kind::unrecognized, {}}},
      {"", {Kind::unrecognized, {}}},
  };
  for (const auto& c : cases) {
    CodexLogWindowSnapshot::OwnerSync entry;
    entry.ownerRoutePath = c.path;
    EXPECT_EQ(P::loggedRoute(entry), c.route) << c.path;
  }
}

}  // namespace
}  // namespace velmora::mac
