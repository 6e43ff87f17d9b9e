/*
 * Pairs windows listed by different sources through creation order, frames or names, and judges
 * whether two looks at the windows agree. Each pairing function first rejects malformed lists,
 * then builds candidates, and returns pairs only if the counts fit exactly; one doubtful window
 * voids the whole result rather than leaving a partial one. The frame and text helpers at the top
 * supply the shared notions of a match, a usable frame and a blank name. The routing policy at the
 * end combines two scans with two stability flags. Nothing is stored between calls.
 */
#include "codex_routing/codex_window_order_matchers.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "text/text.hpp"

namespace velmora::mac {

namespace F = CodexWindowFrames;

// The limit is inclusive, and any NaN difference compares false, so such frames never match.
// Matching is not transitive: with tolerance 1, x = 0 matches 1 and 1 matches 2, but 0 does not
// match 2.
bool F::match(const CodexRect& a, const CodexRect& b, double tolerance) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance &&
         std::fabs(a.width - b.width) <= tolerance && std::fabs(a.height - b.height) <= tolerance;
}

bool F::isUsable(const CodexRect& frame, bool positiveSize) {
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
      !std::isfinite(frame.height))
    return false;
  return positiveSize ? frame.width > 0 && frame.height > 0 : frame.width >= 0 && frame.height >= 0;
}

bool F::isBlank(const std::string& text) { return text::trim(text).empty(); }

bool F::isTrimmedNonEmpty(const std::string& text) { return !text.empty() && text::trim(text) == text; }

// Sorts copies of both lists and pairs them by position. Renderers {3, 1} and natives {40, 25}
// with anchor (3, 40) give (1, 25) and (3, 40), since the anchor sits at index 1 in both.
std::optional<std::vector<CodexWindowCreationOrderPair>> CodexWindowCreationOrderMatcher::match(
    const std::vector<std::int64_t>& rendererWindowIDs, const std::vector<std::uint32_t>& nativeWindowIDs,
    const CodexWindowCreationOrderPair& anchor) {
  if (rendererWindowIDs.empty() || rendererWindowIDs.size() != nativeWindowIDs.size() || anchor.rendererWindowID < 0 ||
      std::any_of(rendererWindowIDs.begin(), rendererWindowIDs.end(), [](std::int64_t id) { return id < 0; }))
    return std::nullopt;
  auto renderers = rendererWindowIDs;
  auto natives = nativeWindowIDs;
  std::sort(renderers.begin(), renderers.end());
  std::sort(natives.begin(), natives.end());
  // Repeats are neighbours after sorting, so this check must follow the sorts.
  if (std::adjacent_find(renderers.begin(), renderers.end()) != renderers.end() ||
      std::adjacent_find(natives.begin(), natives.end()) != natives.end())
    return std::nullopt;
  // An anchor at different positions shows that one list holds a window the other lacks, even
  // though the lengths agree, so no pair can be relied on.
  const auto renderer = std::find(renderers.begin(), renderers.end(), anchor.rendererWindowID);
  const auto native = std::find(natives.begin(), natives.end(), anchor.nativeWindowID);
  if (renderer == renderers.end() || native == natives.end() ||
      renderer - renderers.begin() != native - natives.begin())
    return std::nullopt;
  std::vector<CodexWindowCreationOrderPair> pairs;
  for (std::size_t i = 0; i < renderers.size(); ++i) pairs.push_back({renderers[i], natives[i]});
  return pairs;
}

// Groups Accessibility windows by the set of native windows their frames match, then pairs each
// group in stacking order. If windows 0 and 1 both match native positions {0, 2} and window 2
// matches {1}, the result is 0 to position 0, 1 to position 2 and 2 to position 1.
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> CodexWindowFrameOrderMatcher::match(
    const std::vector<CodexRect>& accessibilityFrames,
    const std::vector<CodexNativeWindowFrameCandidate>& nativeWindowsFrontToBack) {
  const auto& natives = nativeWindowsFrontToBack;
  if (accessibilityFrames.empty() || accessibilityFrames.size() != natives.size()) return std::nullopt;
  std::set<std::uint32_t> numbers;
  for (const auto& native : natives)
    if (!numbers.insert(native.windowID).second || !F::isUsable(native.frame, false)) return std::nullopt;
  // Candidates of each Accessibility window: native positions, front to back.
  std::vector<std::vector<std::size_t>> candidates;
  for (const auto& frame : accessibilityFrames) {
    if (!F::isUsable(frame, false)) return std::nullopt;
    auto& list = candidates.emplace_back();
    for (std::size_t n = 0; n < natives.size(); ++n)
      if (F::match(frame, natives[n].frame, frameTolerance)) list.push_back(n);
    if (list.empty()) return std::nullopt;
  }
  // Candidate lists must be identical or disjoint. Natives at x = 0 and x = 2 give a frame at 1
  // the list {0, 1} but a frame at 0 the list {0}; this partial overlap leaves the choice open, so
  // there is no answer.
  for (std::size_t a = 0; a < candidates.size(); ++a)
    for (std::size_t b = a + 1; b < candidates.size(); ++b) {
      if (candidates[a] == candidates[b]) continue;
      const bool overlap = std::any_of(candidates[a].begin(), candidates[a].end(), [&](std::size_t n) {
        return std::find(candidates[b].begin(), candidates[b].end(), n) != candidates[b].end();
      });
      if (overlap) return std::nullopt;
    }
  std::map<std::vector<std::size_t>, std::vector<std::size_t>> groups;  // candidates -> windows, ascending
  for (std::size_t a = 0; a < candidates.size(); ++a) groups[candidates[a]].push_back(a);
  std::vector<CodexAccessibilityNativeWindowPair> pairs(accessibilityFrames.size());
  std::set<std::size_t> used;
  for (const auto& [list, windows] : groups) {
    // Two windows sharing a single candidate, or one window with two, cannot be paired one to one.
    if (windows.size() != list.size()) return std::nullopt;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!used.insert(list[i]).second) return std::nullopt;
      // The map visits groups in order of their candidate lists, so results are written by window
      // index to keep the output ascending.
      pairs[windows[i]] = {static_cast<std::int64_t>(windows[i]), natives[list[i]].windowID};
    }
  }
  if (used.size() != natives.size()) return std::nullopt;
  return pairs;
}

// Pairs the windows by position alone, since equal titles cannot tell them apart. Every title must
// therefore equal the expected one, and the focused window must be at index 0.
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> CodexWindowNameOrderMatcher::match(
    const std::vector<std::string>& accessibilityTitles, std::int64_t focusedAccessibilityIndex,
    const std::vector<CodexNativeWindowNameCandidate>& nativeWindowsFrontToBack, const std::string& expectedTitle) {
  if (accessibilityTitles.empty() || focusedAccessibilityIndex != 0 || !F::isTrimmedNonEmpty(expectedTitle))
    return std::nullopt;
  if (std::any_of(accessibilityTitles.begin(), accessibilityTitles.end(),
                  [&](const std::string& title) { return title != expectedTitle; }))
    return std::nullopt;
  std::set<std::uint32_t> numbers;
  std::vector<const CodexNativeWindowNameCandidate*> named;
  for (const auto& native : nativeWindowsFrontToBack) {
    // Numbers are checked before names, so a zero or repeated number on a nameless window also
    // voids the result.
    if (native.windowID == 0 || !numbers.insert(native.windowID).second) return std::nullopt;
    // Windows with no name or a blank one are skipped, but any other name refuses the pairing.
    if (!native.name) continue;
    if (*native.name == expectedTitle)
      named.push_back(&native);
    else if (!F::isBlank(*native.name))
      return std::nullopt;
  }
  // The size comparison has to come first: the titles are not empty, so equal sizes guarantee that
  // front() has an element.
  if (named.size() != accessibilityTitles.size() || !named.front()->isOnscreen) return std::nullopt;
  std::vector<CodexAccessibilityNativeWindowPair> pairs;
  // Skipped windows leave no gap: natives 12 (named), 15 (nameless) and 9 (named) give index 0 to
  // 12 and index 1 to 9.
  for (std::size_t i = 0; i < named.size(); ++i) pairs.push_back({static_cast<std::int64_t>(i), named[i]->windowID});
  return pairs;
}

bool CodexWindowNameOrderMatcher::canUseFallback(const std::vector<CodexRect>& accessibilityFrames,
                                                 const std::vector<CodexRect>& nativeNamedFrames) {
  if (accessibilityFrames.empty() || accessibilityFrames.size() != nativeNamedFrames.size()) return false;
  // Unusable frames must be refused before comparing, because a NaN coordinate matches nothing and
  // would pass for proof that frame order cannot work.
  const auto usable = [](const CodexRect& frame) { return F::isUsable(frame, true); };
  if (!std::all_of(accessibilityFrames.begin(), accessibilityFrames.end(), usable) ||
      !std::all_of(nativeNamedFrames.begin(), nativeNamedFrames.end(), usable))
    return false;
  // Compares every frame with every other side's frame, whatever their positions; a single match
  // is enough to rule the fallback out.
  for (const auto& a : accessibilityFrames)
    for (const auto& n : nativeNamedFrames)
      if (F::match(a, n, frameMatchTolerance)) return false;
  return true;
}

bool CodexWindowNameSequenceStability::isStable(const std::vector<CodexNativeWindowSequenceCandidate>& before,
                                                const std::vector<CodexNativeWindowSequenceCandidate>& after,
                                                const std::string& expectedName) {
  if (!F::isTrimmedNonEmpty(expectedName)) return false;
  // Extracts the named windows of one snapshot in order. No value means the snapshot is unfit,
  // while an empty list means no window has the name; both make the result false. The pointers
  // refer to the caller's snapshots, which outlive the comparison.
  const auto named = [&](const std::vector<CodexNativeWindowSequenceCandidate>& snapshot)
      -> std::optional<std::vector<const CodexNativeWindowSequenceCandidate*>> {
    std::set<std::uint32_t> numbers;
    std::vector<const CodexNativeWindowSequenceCandidate*> out;
    for (const auto& window : snapshot) {
      if (window.windowID == 0 || !numbers.insert(window.windowID).second) return std::nullopt;
      if (!window.name) continue;
      if (*window.name == expectedName) {
        if (!F::isUsable(window.frame, true)) return std::nullopt;
        out.push_back(&window);
      } else if (!F::isBlank(*window.name)) {
        return std::nullopt;
      }
    }
    return out;
  };
  const auto first = named(before), second = named(after);
  if (!first || !second || first->empty() || first->size() != second->size()) return false;
  // Order counts as well as content: named windows 4, 8 before and 8, 4 after are not stable, even
  // if nothing else changed.
  for (std::size_t i = 0; i < first->size(); ++i) {
    const auto& a = *(*first)[i];
    const auto& b = *(*second)[i];
    if (a.windowID != b.windowID || a.name != b.name || a.isOnscreen != b.isOnscreen ||
        !F::match(a.frame, b.frame, frameTolerance))
      return false;
  }
  return true;
}

CodexWindowPresentationRoutingDecision CodexWindowPresentationRoutingPolicy::decision(
    const CodexWindowPresentationScan& initial, const CodexWindowPresentationScan& revalidated,
    bool nativeWindowIdentityIsStable, bool processGenerationIsStable) {
  using Kind = CodexWindowPresentationScan::Kind;
  using Decision = CodexWindowPresentationRoutingDecision;
  // Either flag being false overrides the scans, even two that agree.
  if (!nativeWindowIdentityIsStable || !processGenerationIsStable) return Decision::failClosed;
  // Comparing whole scans means the process id and the window index must both repeat. Two equal
  // incomplete scans fall through to fail closed, because a scan that did not finish cannot show
  // absence.
  if (initial.kind == Kind::uniqueMatch && initial == revalidated) return Decision::focusExistingWindow;
  if (initial.kind == Kind::noMatch && revalidated.kind == Kind::noMatch) return Decision::targetAbsent;
  return Decision::failClosed;
}

}  // namespace velmora::mac
