/*
 * Ties a process's accessibility windows to window-list windows and to the renderer windows named
 * in the logs, then activates one of them and proves the result. The cached path runs from cheap
 * identity checks through verifyExistingWindowReadOnly to focusVerifiedExistingCandidate, which
 * calls focus inside the exclusive mutation. Reads are separate calls that can see different
 * moments, so facts are read again after slow steps, and the launch date is compared repeatedly to
 * notice a process ID that now belongs to another process. An absent result stops a path; before
 * any activation the cached path reports it as a miss, afterwards as a failure.
 */
#include "codex_routing/codex_accessibility_window_router.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "codex_routing/codex_candidate_validation.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"

namespace velmora::mac {

namespace {

using Element = CodexAccessibilityElement;
using Clock = CodexRoutingContext::Clock;

// The bus name and object path together identify an element. coreElement is the exact inverse, so
// an element that goes to the tree and comes back still compares equal, which the window
// comparisons below depend on.
codex::AccessibleElement platformElement(const Element& element) { return {element.busName, element.objectPath}; }
Element coreElement(const codex::AccessibleElement& element) { return {element.bus, element.path}; }

CodexDate wallNow() { return std::chrono::system_clock::now(); }

// Whole milliseconds, towards the past, as the logs' timestamps are.
CodexDate truncatedToMilliseconds(CodexDate date) {
  // A focus event at 5.0018 s is logged as 5.001 s. A start time kept at 5.0015 s would then seem
  // later than the event it precedes; cut down to 5.001 s, it does not.
  return CodexDate(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()));
}

bool isFinite(CodexDate date) {
  return std::isfinite(std::chrono::duration<double>(date.time_since_epoch()).count());
}

// Callers that need an unambiguous window ask for exactly 1; a presence check accepts more than 0.
std::size_t countEqual(const std::vector<Element>& windows, const Element& window) {
  return static_cast<std::size_t>(std::count(windows.begin(), windows.end(), window));
}

std::vector<CodexNativeWindowSequenceCandidate> sequenceCandidates(const std::vector<CodexNativeWindowSnapshot>& list) {
  std::vector<CodexNativeWindowSequenceCandidate> out;
  out.reserve(list.size());
  // The order of the window list is kept, because the name route compares sequences and not just
  // sets.
  for (const auto& window : list) out.push_back({window.windowID, window.frame, window.isOnscreen, window.name});
  return out;
}

// Compares position by position, so both lists must come from reads that returned the same windows
// in the same order.
bool framesAgree(const std::vector<CodexRect>& a, const std::vector<CodexRect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!CodexWindowFrames::match(a[i], b[i], 1.0)) return false;
  return true;
}

}  // namespace

// reader_ is built from platform_.tree, so platform_ must stay declared before it: members are
// initialised in declaration order. Platform holds references, so the tree, window system,
// processes and launcher must outlive the router.
CodexAccessibilityWindowRouter::CodexAccessibilityWindowRouter(Platform platform)
    : platform_(std::move(platform)), reader_(platform_.tree) {}

void CodexAccessibilityWindowRouter::sleep(std::chrono::milliseconds duration) {
  // Pollers may pass a wait whose target time has already gone by; a zero or negative duration
  // returns at once.
  if (duration <= std::chrono::milliseconds::zero()) return;
  if (platform_.sleep)
    platform_.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// ---- Element access -------------------------------------------------------------------------------

bool CodexAccessibilityWindowRouter::isAccessibilityTrusted() { return platform_.tree.isEnabled(); }

// An empty list still counts as readable; only a failed read gives false.
bool CodexAccessibilityWindowRouter::hasWindowList() { return platform_.nativeWindows.windows().has_value(); }

std::optional<CodexApplicationElement> CodexAccessibilityWindowRouter::application(std::int32_t processID) {
  // Zero and negative values do not name a single process, so they are refused before the tree is
  // asked.
  if (processID < 1) return std::nullopt;
  const auto element = platform_.tree.application(static_cast<pid_t>(processID));
  if (!element) return std::nullopt;
  return CodexApplicationElement{processID, coreElement(*element)};
}

std::optional<std::vector<Element>> CodexAccessibilityWindowRouter::windows(const CodexApplicationElement& application) {
  // A Codex process has at most a dozen windows the router handles; a longer list is unreadable.
  constexpr std::size_t maximumTopLevelCount = 64;
  const auto children = platform_.tree.children(platformElement(application.element), maximumTopLevelCount);
  if (!children) return std::nullopt;
  std::vector<Element> out;
  for (const auto& child : *children) {
    // A window whose role cannot be read is dropped, not a failure of the list.
    const auto role = platform_.tree.role(child);
    // The filter keeps the order of the children. Window comparisons and the index-based pairing
    // in nativeWindowBindings both depend on it.
    if (role && *role == codex::role::frame) out.push_back(coreElement(child));
  }
  return out;
}

std::optional<Element> CodexAccessibilityWindowRouter::focusedWindow(const CodexApplicationElement& application) {
  const auto list = windows(application);
  if (!list) return std::nullopt;
  std::optional<Element> focused;
  for (const auto& window : *list) {
    const auto states = platform_.tree.states(platformElement(window));
    // One unreadable window makes the whole answer absent, since that window could be the active
    // one or a second active one.
    if (!states) return std::nullopt;
    if (!states->has(codex::state::active)) continue;
    if (focused) return std::nullopt;
    focused = window;
  }
  return focused;
}

std::optional<CodexRect> CodexAccessibilityWindowRouter::frame(const Element& window) {
  const auto extents = platform_.tree.extents(platformElement(window));
  if (!extents) return std::nullopt;
  const CodexRect rect{extents->x, extents->y, extents->width, extents->height};
  if (!CodexWindowFrames::isUsable(rect, true)) return std::nullopt;
  return rect;
}

// All or nothing: frame i must belong to window i, and leaving out an unreadable frame would shift
// all those after it.
std::optional<std::vector<CodexRect>> CodexAccessibilityWindowRouter::frames(const std::vector<Element>& list) {
  std::vector<CodexRect> out;
  for (const auto& window : list) {
    const auto rect = frame(window);
    if (!rect) return std::nullopt;
    out.push_back(*rect);
  }
  return out;
}

// Unlike frames, an unreadable title stays as an empty optional in its place, so positions still
// match the windows and a title that appears or vanishes between reads shows up as a difference.
std::vector<std::optional<std::string>> CodexAccessibilityWindowRouter::titles(const std::vector<Element>& list) {
  std::vector<std::optional<std::string>> out;
  for (const auto& window : list) out.push_back(platform_.tree.name(platformElement(window)));
  return out;
}

bool CodexAccessibilityWindowRouter::processLaunchDateStillMatches(std::int32_t processID, CodexDate captured) {
  // Both guards answer false, so an unusable process ID or date counts as a changed process.
  if (processID < 1 || !isFinite(captured)) return false;
  return platform_.processes.launchDateStillMatches(static_cast<pid_t>(processID), captured);
}

bool CodexAccessibilityWindowRouter::waitForApplicationAccessibility(const CodexApplicationElement& application,
                                                                     const CodexRoutingContext& routingContext,
                                                                     double timeout) {
  return CodexAccessibilityWindows::waitForApplicationAccessibility(
      [&] { return windows(application); }, routingContext, timeout, [this](auto duration) { sleep(duration); });
}

// Three answers: no active window, or one missing from the list, is a plain false, while an
// unreadable list is absent. The caller compares with true, so both refuse.
std::optional<bool> CodexAccessibilityWindowRouter::isFrontmost(const CodexApplicationElement& application) {
  const auto active = platform_.nativeWindows.activeWindow();
  if (!active) return false;
  const auto list = platform_.nativeWindows.windows();
  if (!list) return std::nullopt;
  for (const auto& window : *list)
    if (window.id == *active) return static_cast<std::int64_t>(window.ownerPID) == application.processID;
  return false;
}

std::optional<bool> CodexAccessibilityWindowRouter::isMinimized(const Element& window) {
  const auto states = platform_.tree.states(platformElement(window));
  // An unreadable state stays absent instead of becoming "not minimized";
  // isWindowPresentAndFocused accepts only an explicit false.
  if (!states) return std::nullopt;
  return states->has(codex::state::iconified);
}

// ---- Native windows -------------------------------------------------------------------------------

std::optional<std::vector<CodexNativeWindowSnapshot>> CodexAccessibilityWindowRouter::nativeWindowSnapshots(
    std::int32_t processID) {
  const auto list = platform_.nativeWindows.windows();
  if (!list) return std::nullopt;
  std::vector<CodexWindowServerEntry> entries;
  entries.reserve(list->size());
  for (const auto& window : *list)
    entries.push_back({static_cast<std::int64_t>(window.ownerPID), window.layer, static_cast<std::int64_t>(window.id),
                       CodexRect{window.frame.x, window.frame.y, window.frame.width, window.frame.height}, window.name,
                       window.isOnscreen});
  return CodexNativeWindowPairs::snapshots(processID, entries);
}

// Accessibility and window-list reads alternate: windows and frames, native list, windows and
// frames, native list, windows and frames. Each native list thus lies between two accessibility
// reads that must agree, and the pairing computed from the first list must come out identical from
// the second. Any disagreement leaves the whole set unbound; no partial binding is returned.
std::optional<std::vector<CodexNativeWindowBinding>> CodexAccessibilityWindowRouter::nativeWindowBindings(
    const CodexApplicationElement& application, const std::vector<Element>& processWindows,
    const Element& focusedWindow) {
  // No window number comes with an accessibility window here, so the direct route is unavailable
  // and windows pair by frame or by name order, each proved by a second read.
  const auto sameWindowsAndFocus = [&]() -> std::optional<std::vector<Element>> {
    auto list = windows(application);
    if (!list || !CodexAccessibilityWindows::sameWindowOrder(*list, processWindows)) return std::nullopt;
    // An absent focus also differs from a window here, so losing the focused window ends the
    // binding just as a change of focus does.
    if (this->focusedWindow(application) != focusedWindow) return std::nullopt;
    return list;
  };
  // The returned list equals processWindows in order, which lets indices into one be used for the
  // other throughout this method.
  const auto first = sameWindowsAndFocus();
  if (!first) return std::nullopt;
  const auto firstFrames = frames(processWindows);
  if (!firstFrames || firstFrames->size() != processWindows.size()) return std::nullopt;
  const auto firstNative = nativeWindowSnapshots(application.processID);
  if (!firstNative) return std::nullopt;
  const auto second = sameWindowsAndFocus();
  if (!second) return std::nullopt;
  const auto secondFrames = frames(*second);
  // Windows that move or resize between the reads are refused, because the frames are evidence for
  // the pairing.
  if (!secondFrames || !framesAgree(*firstFrames, *secondFrames)) return std::nullopt;
  const auto firstTitles = titles(*second);
  const auto focusedAt = std::find(processWindows.begin(), processWindows.end(), focusedWindow);
  if (focusedAt == processWindows.end()) return std::nullopt;
  // The pairing works on positions, not elements, so the focused window is passed as its index.
  // With windows A, B, C and B focused, the index is 1.
  const auto focusedIndex = static_cast<std::int64_t>(focusedAt - processWindows.begin());

  bool byFrame = true;
  // Frames are tried first and names only when frames give no pairs. byFrame remembers the route,
  // because the second proof must repeat the same one.
  auto pairs = CodexNativeWindowPairs::frameOrderedPairs(*secondFrames, focusedIndex, *firstNative);
  if (!pairs) {
    byFrame = false;
    pairs = CodexNativeWindowPairs::namedOrderPairs(*secondFrames, firstTitles, focusedIndex, *firstNative);
  }
  if (!pairs) return std::nullopt;

  const auto secondNative = nativeWindowSnapshots(application.processID);
  if (!secondNative) return std::nullopt;
  const auto third = sameWindowsAndFocus();
  if (!third) return std::nullopt;
  const auto thirdFrames = frames(*third);
  if (!thirdFrames || !framesAgree(*secondFrames, *thirdFrames)) return std::nullopt;
  const auto secondTitles = titles(*third);
  // Titles must be unchanged on both routes, even when the pairs came from frames alone.
  if (secondTitles != firstTitles) return std::nullopt;

  if (byFrame) {
    // Only windows that take part in a pair go into this set, which tells the order check which
    // native windows matter to the result.
    std::set<std::uint32_t> paired;
    for (const auto& pair : *pairs) paired.insert(pair.nativeWindowID);
    // Recomputes the pairs from the third frames and the second native list. An absent result
    // differs from the stored pairs too, so a route that no longer works is refused.
    if (CodexNativeWindowPairs::frameOrderedPairs(*thirdFrames, focusedIndex, *secondNative) != pairs ||
        !CodexNativeWindowPairs::sameNativeWindowOrder(*firstNative, *secondNative, paired))
      return std::nullopt;
  } else if (CodexNativeWindowPairs::namedOrderPairs(*thirdFrames, secondTitles, focusedIndex, *secondNative) != pairs ||
             !CodexWindowNameSequenceStability::isStable(sequenceCandidates(*firstNative),
                                                         sequenceCandidates(*secondNative), expectedWindowName)) {
    return std::nullopt;
  }

  std::map<std::int64_t, std::uint32_t> byIndex;
  for (const auto& pair : *pairs) byIndex[pair.accessibilityWindowIndex] = pair.nativeWindowID;
  // The map folds repeated indices together. For three windows, pairs at 0, 1 and 1 leave two
  // entries and are refused here; pairs at 0, 1 and 5 pass this test but fail below when index 2
  // is looked up.
  if (byIndex.size() != processWindows.size()) return std::nullopt;
  std::vector<CodexNativeWindowBinding> out;
  for (std::size_t i = 0; i < processWindows.size(); ++i) {
    const auto number = byIndex.find(static_cast<std::int64_t>(i));
    if (number == byIndex.end()) return std::nullopt;
    out.push_back({processWindows[i], number->second});
  }
  return out;
}

// Results come in three grades: an empty map when the focused window cannot be tied to a renderer,
// the anchor alone when only that tie holds, and the other windows as well when the native
// bindings and creation order agree. No window is activated.
std::map<std::int64_t, CodexWindowReference> CodexAccessibilityWindowRouter::passivelyBoundWindowReferences(
    const CodexApplicationElement& application, const std::vector<Element>& processWindows, CodexDate processLaunchDate,
    CodexDate minimumOwnerSyncTimestamp, const std::optional<Element>& focusedWindowBeforeSnapshot,
    const CodexLogWindowSnapshot& snapshot) {
  if (processWindows.empty() || !focusedWindowBeforeSnapshot) return {};
  const auto& focused = *focusedWindowBeforeSnapshot;
  // Binding and matching take several reads, during which the user may switch windows or the
  // process may be replaced. The anchor rests on both facts, so they are asked again before each
  // result is returned.
  const auto stillFocused = [&] {
    return this->focusedWindow(application) == focused &&
           processLaunchDateStillMatches(application.processID, processLaunchDate);
  };
  // The focused window must occur exactly once in the captured list, or the anchor could not be
  // placed among its windows.
  if (this->focusedWindow(application) != focused || countEqual(processWindows, focused) != 1) return {};
  const auto& focus = snapshot.mostRecentPrimaryRendererFocus;
  // A focus entry stamped exactly at the minimum is accepted. The renderer must also still be
  // live, since the last focus logged may belong to a window closed since.
  if (!focus || focus->timestamp < minimumOwnerSyncTimestamp ||
      !snapshot.livePrimaryRendererWindowIDs.contains(focus->windowID) ||
      !processLaunchDateStillMatches(application.processID, processLaunchDate))
    return {};
  const auto anchorID = focus->windowID;
  const auto anchor = [&] {
    // The final true sets this reference apart from those paired by creation order, which get
    // false. focusVerifiedExistingCandidate treats an anchor differently.
    return CodexWindowReference{application.processID, anchorID, focused, true};
  };

  const auto& live = snapshot.livePrimaryRendererWindowIDs;
  // One window needs no more than the anchor, and unequal counts rule out one renderer per window:
  // three windows against four live renderers fall through to the anchor alone.
  if (processWindows.size() >= 2 && processWindows.size() == live.size()) {
    if (const auto bindings = nativeWindowBindings(application, processWindows, focused);
        bindings && bindings->size() == processWindows.size()) {
      const auto bound = std::find_if(bindings->begin(), bindings->end(),
                                      [&](const auto& binding) { return binding.element == focused; });
      if (bound != bindings->end() && stillFocused()) {
        std::vector<std::uint32_t> numbers;
        for (const auto& binding : *bindings) numbers.push_back(binding.windowID);
        // The anchor's renderer and its bound native window go in as a known pair, tying the
        // creation-order match to what focus has already shown.
        const auto pairs = CodexWindowCreationOrderMatcher::match(std::vector<std::int64_t>(live.begin(), live.end()),
                                                                  numbers, {anchorID, bound->windowID});
        if (pairs) {
          // If focus has moved, the anchor itself is no longer proved, so the result is empty and
          // does not fall back to the anchor.
          if (!stillFocused()) return {};
          std::map<std::int64_t, CodexWindowReference> out{{anchorID, anchor()}};
          for (const auto& pair : *pairs) {
            // The anchor is already in the map; overwriting it from the pairs would lose its true
            // flag.
            if (out.contains(pair.rendererWindowID)) continue;
            const auto binding = std::find_if(bindings->begin(), bindings->end(),
                                              [&](const auto& b) { return b.windowID == pair.nativeWindowID; });
            // A pair whose native window has no binding is left out, and the remaining references
            // are still returned.
            if (binding != bindings->end())
              out[pair.rendererWindowID] = {application.processID, pair.rendererWindowID, binding->element, false};
          }
          return out;
        }
      }
    }
  }
  if (!stillFocused()) return {};
  return {{anchorID, anchor()}};
}

// ---- Focus -----------------------------------------------------------------------------------------

std::optional<std::uint32_t> CodexAccessibilityWindowRouter::nativeWindowOf(const CodexApplicationElement& application,
                                                                            const Element& window) {
  const auto rect = frame(window);
  const auto list = nativeWindowSnapshots(application.processID);
  // A missing frame or list gives no native window, which focus takes as a reason to look again
  // until its time is up.
  if (!rect || !list) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (const auto& native : *list) {
    if (!CodexWindowFrames::match(native.frame, *rect, 1.0)) continue;
    // Two windows of one frame cannot be told apart here: no activation at all.
    if (found) return std::nullopt;
    found = native.windowID;
  }
  return found;
}

// Finds the native window, sends one activation, then watches for its effect. An accepted
// activation is not yet success: true is returned only once isWindowPresentAndFocused confirms it.
bool CodexAccessibilityWindowRouter::focus(const Element& window, const CodexApplicationElement& application,
                                           const CodexRoutingContext& routingContext) {
  if (!routingContext.canContinue()) return false;
  const auto mayStep = [&] { return Clock::now() < routingContext.deadline; };
  const auto step = [&](const std::function<bool()>& write) {
    // The deadline is tested at the moment of writing, because finding the window may have used up
    // the time left at entry.
    if (!mayStep()) return false;
    if (!routingContext.requestGate) return write();
    // With a gate, the write runs only through it. An absent answer counts as a failed write, so
    // focus stops there.
    return routingContext.requestGate->performIfValid(write).value_or(false);
  };
  // Unminimising, making the application frontmost and the window main and focused, and raising
  // it are one request here: activating the window's window-list window does all of them. A window
  // just made may still be moving into place: its window-list window is looked for until the end
  // of the verification window.
  const auto until = std::min(Clock::now() + std::chrono::milliseconds(600), routingContext.deadline);
  std::optional<std::uint32_t> native;
  // The search and the later verification share one limit of 600 ms. A window found after 200 ms
  // leaves at most 400 ms for its activation to show.
  while (!(native = nativeWindowOf(application, window))) {
    if (Clock::now() >= until || !routingContext.canContinue()) return false;
    sleep(std::chrono::milliseconds(25));
  }
  if (!step([&] { return platform_.nativeWindows.activate(*native, 0); })) return false;

  // The state is looked at before each sleep, so an activation that has already taken effect
  // returns without waiting.
  while (routingContext.canContinue()) {
    if (isWindowPresentAndFocused(window, application)) return true;
    sleep(std::chrono::milliseconds(25));
    if (Clock::now() >= until) return false;
  }
  return false;
}

bool CodexAccessibilityWindowRouter::isWindowPresentAndFocused(const Element& window,
                                                               const CodexApplicationElement& application) {
  // All the conditions must hold, and an unreadable answer to any of them counts as not focused.
  // The focus loop simply asks again, so a passing read failure costs one 25 ms step.
  if (!isWindowPresent(window, application)) return false;
  const auto focused = focusedWindow(application);
  if (!focused) return false;
  if (isFrontmost(application) != true) return false;
  if (isMinimized(window) != false) return false;
  return *focused == window;
}

bool CodexAccessibilityWindowRouter::isWindowPresent(const Element& window, const CodexApplicationElement& application) {
  const auto list = windows(application);
  // An unreadable list counts as the window being gone.
  return list && countEqual(*list, window) > 0;
}

std::optional<CodexExistingWindowCandidate> CodexAccessibilityWindowRouter::incrementallyValidatedCandidate(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    CodexRoutingContext& routingContext) {
  // The launch-date check is handed over as a callback, so the validation can ask about the
  // process itself. The routing context is passed by non-const reference, as its log budget is
  // spent by reads.
  return CodexCandidateValidation::incrementallyValidated(
      candidate, expectation, routingContext, wallNow(), platform_.logsRootURL,
      [this](std::int32_t pid, CodexDate date) { return processLaunchDateStillMatches(pid, date); });
}

// Checks that need no log read come first, so a candidate that is plainly stale ends before
// incrementallyValidatedCandidate. The returned candidate is the validated one, and the caller
// must go on with it and not with its input.
std::optional<CodexExistingWindowCandidate> CodexAccessibilityWindowRouter::verifyExistingWindowReadOnly(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    CodexRoutingContext& routingContext) {
  const auto& reference = candidate.reference;
  if (!processLaunchDateStillMatches(reference.processID, candidate.processLaunchDate)) return std::nullopt;
  const auto app = application(reference.processID);
  if (!app) return std::nullopt;
  // Evidence exactly as old as the minimum passes; only older evidence is refused.
  if (CodexExistingWindowCandidate::evidenceTimestamp(candidate.evidence) < candidate.minimumOwnerSyncTimestamp)
    return std::nullopt;
  // Evidence for the right thread is not enough: it must also name the same renderer window as the
  // reference, or another window would be focused.
  if (!CodexRoutingOrders::candidateEvidenceMatchesThread(candidate.evidence, expectation) ||
      CodexExistingWindowCandidate::evidenceWindowID(candidate.evidence) != reference.rendererWindowID)
    return std::nullopt;
  if (!isWindowPresent(reference.element, *app)) return std::nullopt;
  auto validated = incrementallyValidatedCandidate(candidate, expectation, routingContext);
  if (!validated) return std::nullopt;
  // The validation takes time, so the window and the process are checked again before its result
  // is returned.
  if (!isWindowPresent(reference.element, *app) ||
      !processLaunchDateStillMatches(reference.processID, candidate.processLaunchDate))
    return std::nullopt;
  return validated;
}

std::optional<CodexExistingWindowCandidate> CodexAccessibilityWindowRouter::focusVerifiedExistingCandidate(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    CodexRoutingContext& routingContext, bool requiresFreshRendererFocusEvidence) {
  // Everything runs inside the exclusive mutation, including checks the caller may have made
  // already, because the state can change before the body gets its turn.
  auto result = routingContext.performExclusiveWindowMutation([&]() -> std::optional<CodexExistingWindowCandidate> {
    const auto& reference = candidate.reference;
    if (!processLaunchDateStillMatches(reference.processID, candidate.processLaunchDate)) return std::nullopt;
    const auto app = application(reference.processID);
    if (!app) return std::nullopt;
    const auto validated = incrementallyValidatedCandidate(candidate, expectation, routingContext);
    if (!validated) return std::nullopt;
    // Taken before the activation, so a focus entry caused by it cannot predate the start of the
    // search.
    const auto focusStart = truncatedToMilliseconds(wallNow());
    if (!focus(reference.element, *app, routingContext)) return std::nullopt;
    // An anchor was bound as the window already focused, so activating it need not produce a new
    // focus entry; waiting for one could fail a correct window.
    if (requiresFreshRendererFocusEvidence && !reference.isPassiveFocusAnchor) {
      const auto pollStart = Clock::now();
      bool matched = false;
      const auto offsets = CodexFocusVerificationSchedule::pollOffsets(2.2);
      for (std::size_t i = 0; i < offsets.size() && !matched; ++i) {
        if (!routingContext.canContinue()) return std::nullopt;
        // Offsets count from pollStart, not from the previous poll, so slow log reads do not add
        // up. For an offset of 0.5 s, a read that ended at 0.3 s leaves a wait of 0.2 s; one that
        // ended at 0.6 s leaves a negative wait and no sleep.
        const auto at = pollStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offsets[i]));
        const auto wait = std::min(at, routingContext.deadline) - Clock::now();
        // Rounding up keeps the poll from starting early: 199.4 ms becomes 200 ms.
        sleep(std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (!routingContext.canContinue()) return std::nullopt;
        const auto answer = CodexLogWindowSnapshotReader::recentlyFocusedPrimaryRendererWindowID(
            reference.processID, focusStart, wallNow(), platform_.logsRootURL, &routingContext.logReadBudget, i > 0);
        // No answer, or another renderer, only leads to the next poll; the attempt fails when the
        // offsets run out.
        matched = answer && *answer == reference.rendererWindowID;
      }
      if (!matched) return std::nullopt;
    }
    // Focus was proved before the polling, and the user may have switched windows since.
    if (!isWindowPresentAndFocused(reference.element, *app)) return std::nullopt;
    // Starts from the first validation's result, not from the original candidate, so the later
    // proof builds on the earlier one.
    auto proved = incrementallyValidatedCandidate(*validated, expectation, routingContext);
    if (!proved || !processLaunchDateStillMatches(reference.processID, candidate.processLaunchDate))
      return std::nullopt;
    return proved;
  });
  // The result is nested: the outer level is absent when the mutation gave no result, the inner
  // one when the body refused. Callers see both as absent.
  if (!result) return std::nullopt;
  return std::move(*result);
}

CodexCachedExistingThreadFocusResult CodexAccessibilityWindowRouter::focusCachedExistingThread(
    const CodexExistingWindowCandidate& candidate, const CodexThreadRouteExpectation& expectation,
    const std::vector<std::int32_t>& processIDs, const std::map<std::int32_t, CodexDate>& processLaunchDates,
    CodexRoutingContext& routingContext) {
  const auto started = std::chrono::steady_clock::now();
  const auto& reference = candidate.reference;
  // Evidence of this kind never takes the fast path, whatever else holds.
  if (std::holds_alternative<CodexLogWindowSnapshot::CapturedSessionRouteRebound>(candidate.evidence))
    return CodexCachedExistingThreadFocusResult::miss();
  if (std::find(processIDs.begin(), processIDs.end(), reference.processID) == processIDs.end())
    return CodexCachedExistingThreadFocusResult::miss();
  const auto date = processLaunchDates.find(reference.processID);
  // The dates must be equal to the last digit, which shows that the cached candidate and the
  // current process list mean the same process.
  if (date == processLaunchDates.end() || !isFinite(date->second) || !isFinite(candidate.processLaunchDate) ||
      date->second != candidate.processLaunchDate)
    return CodexCachedExistingThreadFocusResult::miss();

  // Up to the end of read-only verification no window has been touched, so giving up is a miss and
  // full discovery can still decide.
  const auto missed = [this] {
    logger_.info("Verified-thread cache missed before mutation; falling back to full read-only discovery");
    return CodexCachedExistingThreadFocusResult::miss();
  };
  const auto app = application(reference.processID);
  if (!app) return missed();
  const auto list = windows(*app);
  // The cached window must appear exactly once, in a list of at most 12 windows.
  if (!list || static_cast<std::int64_t>(list->size()) > maximumProcessWindowCount ||
      countEqual(*list, reference.element) != 1)
    return missed();
  const auto verified = verifyExistingWindowReadOnly(candidate, expectation, routingContext);
  if (!verified) return missed();

  // From here on the outcome is final. Activation may already have changed the windows, so a
  // failure is reported and not turned into a miss.
  const auto failed = CodexCachedExistingThreadFocusResult::of({CodexWindowRouteOutcome::Status::failed, {}, {}});
  if (!routingContext.reserveWindowCount(static_cast<std::int64_t>(list->size()))) return failed;
  // The false skips the wait for a fresh focus entry in the logs. The window's own state and the
  // repeated validation are the proof on this path.
  const auto focused = focusVerifiedExistingCandidate(*verified, expectation, routingContext, false);
  if (!focused) return failed;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger_.info("Verified-thread cache focused existing ChatGPT PID " + std::to_string(reference.processID) +
               ", renderer window " + std::to_string(reference.rendererWindowID) + ", in " + std::to_string(elapsed) +
               " ms");
  return CodexCachedExistingThreadFocusResult::of(
      {CodexWindowRouteOutcome::Status::focusedExistingWindow, {{reference.key(), reference}}, *focused});
}

CodexPresentationResolution CodexAccessibilityWindowRouter::resolvePresentation(
    const CodexExpectedWindowPresentation& expected, const std::vector<CodexProcessNativeWindows>& processes) {
  return CodexWindowPresentation::resolve(reader_, expected, processes);
}

bool CodexAccessibilityWindowRouter::focusStablePresentationMatch(const CodexExpectedWindowPresentation& expected,
                                                                  std::int32_t processID, CodexDate processLaunchDate,
                                                                  const std::vector<Element>& capturedWindows,
                                                                  const Element& matchedWindow,
                                                                  const CodexRoutingContext& routingContext) {
  const auto isMatch = [&](const std::vector<Element>& list) {
    // Only this process's windows are passed, so the match is unique within the process; windows
    // of other processes are not weighed here.
    const auto resolution = resolvePresentation(expected, {{processID, list}});
    return resolution.kind == CodexPresentationResolution::Kind::uniqueMatch && resolution.processID == processID &&
           resolution.window == matchedWindow;
  };
  if (!processLaunchDateStillMatches(processID, processLaunchDate)) return false;
  const auto app = application(processID);
  if (!app) return false;
  const auto before = windows(*app);
  // The list must still equal the captured one, in order, because the earlier match was made
  // against exactly those windows.
  if (!before || !CodexAccessibilityWindows::sameWindowOrder(*before, capturedWindows)) return false;
  if (!isMatch(*before)) return false;
  if (!focus(matchedWindow, *app, routingContext)) return false;
  const auto after = windows(*app);
  // The order is not compared again, so the activation may reorder the list. The matched window
  // must still occur once and remain the unique match.
  if (!after || countEqual(*after, matchedWindow) != 1) return false;
  if (!isMatch(*after) || !isWindowPresentAndFocused(matchedWindow, *app)) return false;
  // Checked last, so that true covers a process that kept its identity from the first read to the
  // final one.
  return processLaunchDateStillMatches(processID, processLaunchDate);
}

}  // namespace velmora::mac
