/*
 * Reduces the window server's list to one process's normal windows and pairs them with
 * accessibility windows, either by frame or by title order. The result of snapshots feeds both
 * pairing functions, which return nothing instead of a guess when the evidence is ambiguous.
 * sameNativeWindowOrder compares two such lists, so a pairing can be checked against a later read.
 * List position stands for front-to-back stacking throughout, so the lists must not be sorted on
 * the way. loggedRoute stands apart and only classifies the path text of an owner sync.
 */
#include "codex_routing/codex_native_window_pairs.hpp"

#include <algorithm>
#include <cmath>

#include "codex_routing/codex_thread_owner_route_matcher.hpp"

namespace velmora::mac {

namespace P = CodexNativeWindowPairs;

namespace {

// Filtering, grouping and revalidation in this file share this one tolerance through agree.
constexpr double kTolerance = 1;

bool agree(const CodexRect& a, const CodexRect& b) { return CodexWindowFrames::match(a, b, kTolerance); }

}  // namespace

std::optional<std::vector<CodexNativeWindowSnapshot>> P::snapshots(std::int32_t processID,
                                                                   const std::vector<CodexWindowServerEntry>& list) {
  std::vector<CodexNativeWindowSnapshot> out;
  for (const auto& entry : list) {
    if (!entry.ownerPID || *entry.ownerPID != processID) continue;
    // An entry without a layer might be a normal window; skipping it could leave a gap in the
    // stacking order, so the whole list is given up.
    if (!entry.layer) return std::nullopt;
    if (*entry.layer != 0) continue;
    // The test is made on the narrowed 32-bit value, so 4294967296, which narrows to 0, is refused
    // just like 0.
    if (!entry.windowID || static_cast<std::uint32_t>(*entry.windowID) == 0) return std::nullopt;
    if (!entry.bounds || !CodexWindowFrames::isUsable(*entry.bounds, true)) return std::nullopt;
    // A missing on-screen flag counts as off screen, which makes the proof for identical frames
    // fail rather than pass on an assumption.
    out.push_back({static_cast<std::uint32_t>(*entry.windowID), *entry.bounds, entry.isOnscreen.value_or(false),
                   entry.name});
  }
  return out;
}

std::optional<std::vector<CodexAccessibilityNativeWindowPair>> P::frameOrderedPairs(
    const std::vector<CodexRect>& accessibilityFrames, std::int64_t focusedAccessibilityIndex,
    const std::vector<CodexNativeWindowSnapshot>& nativeWindows) {
  // Native windows that agree with no accessibility frame are left out before matching; the rest
  // keep their front-to-back order.
  std::vector<CodexNativeWindowSnapshot> kept;
  for (const auto& window : nativeWindows)
    if (std::any_of(accessibilityFrames.begin(), accessibilityFrames.end(),
                    [&](const CodexRect& frame) { return agree(frame, window.frame); }))
      kept.push_back(window);
  std::vector<CodexNativeWindowFrameCandidate> candidates;
  for (const auto& window : kept) candidates.push_back({window.windowID, window.frame});
  const auto pairs = CodexWindowFrameOrderMatcher::match(accessibilityFrames, candidates);
  if (!pairs) return std::nullopt;
  // The kept native windows each accessibility frame agrees with.
  std::vector<std::vector<std::uint32_t>> agreeing;
  // Each list of ids inherits the order of `kept`, so its first id is the frontmost window of that
  // frame.
  for (const auto& frame : accessibilityFrames) {
    std::vector<std::uint32_t> ids;
    for (const auto& window : kept)
      if (agree(frame, window.frame)) ids.push_back(window.windowID);
    agreeing.push_back(std::move(ids));
  }
  for (std::size_t index = 0; index < agreeing.size(); ++index) {
    if (agreeing[index].size() < 2) continue;
    // Windows of one frame: only the focused window, first of its group, paired with the front one
    // of them, and all of them on screen, prove the stacking order.
    std::vector<std::size_t> group;
    // Two frames form a group only if they agree with the same ids. The group holds at least
    // `index` itself, so front() is valid.
    for (std::size_t other = 0; other < agreeing.size(); ++other)
      if (agreeing[other] == agreeing[index]) group.push_back(other);
    // With frames 0 and 2 in one group, focus on 0 passes and focus on 2 does not. A second group
    // with different ids fails here too, because the focused index can lead only one group.
    if (static_cast<std::int64_t>(group.front()) != focusedAccessibilityIndex) return std::nullopt;
    for (const auto id : agreeing[index]) {
      // The search cannot miss, since the ids were collected from `kept`.
      const auto window = std::find_if(kept.begin(), kept.end(), [&](const auto& w) { return w.windowID == id; });
      if (!window->isOnscreen) return std::nullopt;
    }
    const auto focusedPair = std::find_if(pairs->begin(), pairs->end(), [&](const auto& pair) {
      return pair.accessibilityWindowIndex == focusedAccessibilityIndex;
    });
    if (focusedPair == pairs->end() || focusedPair->nativeWindowID != agreeing[index].front()) return std::nullopt;
  }
  return pairs;
}

std::optional<std::vector<CodexAccessibilityNativeWindowPair>> P::namedOrderPairs(
    const std::vector<CodexRect>& accessibilityFrames, const std::vector<std::optional<std::string>>& accessibilityTitles,
    std::int64_t focusedAccessibilityIndex, const std::vector<CodexNativeWindowSnapshot>& nativeWindows) {
  const std::string expected = CodexWindowNameOrderMatcher::defaultExpectedTitle;
  // These frames only decide whether the title fallback may be used; the matcher below still
  // receives every native window, whatever its name.
  std::vector<CodexRect> namedFrames;
  for (const auto& window : nativeWindows)
    if (window.name == expected) namedFrames.push_back(window.frame);
  if (accessibilityTitles.size() != accessibilityFrames.size() ||
      std::any_of(accessibilityTitles.begin(), accessibilityTitles.end(), [](const auto& t) { return !t; }))
    return std::nullopt;
  if (!CodexWindowNameOrderMatcher::canUseFallback(accessibilityFrames, namedFrames)) return std::nullopt;
  std::vector<std::string> titles;
  for (const auto& title : accessibilityTitles) titles.push_back(*title);
  std::vector<CodexNativeWindowNameCandidate> candidates;
  for (const auto& window : nativeWindows) candidates.push_back({window.windowID, window.name, window.isOnscreen});
  return CodexWindowNameOrderMatcher::match(titles, focusedAccessibilityIndex, candidates, expected);
}

bool P::sameNativeWindowOrder(const std::vector<CodexNativeWindowSnapshot>& before,
                              const std::vector<CodexNativeWindowSnapshot>& after,
                              const std::set<std::uint32_t>& pairedWindowIDs) {
  const auto paired = [&](const std::vector<CodexNativeWindowSnapshot>& list) {
    std::vector<CodexNativeWindowSnapshot> out;
    for (const auto& window : list)
      if (pairedWindowIDs.contains(window.windowID)) out.push_back(window);
    return out;
  };
  const auto a = paired(before), b = paired(after);
  // Windows outside the pairing may come and go between the reads. Equal sizes also keep the index
  // loop inside both lists.
  if (a.size() != pairedWindowIDs.size() || b.size() != pairedWindowIDs.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].windowID != b[i].windowID || a[i].isOnscreen != b[i].isOnscreen || a[i].name != b[i].name ||
        !agree(a[i].frame, b[i].frame))
      return false;
  return true;
}

CodexLoggedRoute P::loggedRoute(const CodexLogWindowSnapshot::OwnerSync& entry) {
  const std::string_view path = entry.ownerRoutePath;
  // The 7 is the length of "/local/". A path such as "/local/abc" stays unrecognized and does not
  // fall through to nonThread, while "/settings" is nonThread.
  if (path.starts_with("/local/")) {
    const auto rest = path.substr(7);
    if (CodexThreadOwnerRouteMatcher::canonicalUUID(rest))
      return {CodexLoggedRoute::Kind::thread, std::string(rest)};
    return {};
  }
  if (path.starts_with("/")) return {CodexLoggedRoute::Kind::nonThread, {}};
  return {};
}

}  // namespace velmora::mac
