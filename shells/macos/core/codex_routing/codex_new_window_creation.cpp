// One new Codex window for a route (CodexAccessibilityWindowRouter): File > New Window pressed,
// exactly one window added, bound to the one renderer the logs show focused since, the route sent
// to that very process, and the renderer proved to show it.

#include <algorithm>
#include <deque>

#include "codex_routing/codex_accessibility_window_router.hpp"
#include "codex_routing/codex_isolated_profile.hpp"
#include "codex_routing/codex_local_project_state.hpp"
#include "codex_routing/codex_log_snapshot_reader.hpp"

namespace velmora::mac {

namespace {

using Element = CodexAccessibilityElement;
using Status = CodexWindowRouteOutcome::Status;
using Clock = CodexRoutingContext::Clock;

CodexDate wallNow() { return std::chrono::system_clock::now(); }
// Log timestamps stop at milliseconds, so a start time must be floored before it is compared with
// them. A start at 12.3457 s becomes 12.345 s, and a line stamped 12.345 in that same millisecond
// still counts.
CodexDate truncatedToMilliseconds(CodexDate date) {
  return CodexDate(std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()));
}
std::string boolText(bool value) { return value ? "true" : "false"; }

// Shared by the full and the incremental log reads of this file, 128 KiB.
constexpr std::int64_t newWindowLogReadBytes = 131'072;
// Seconds counted from the start of verification, not pauses between polls: the third poll is due
// at 0.8 s, which is 0.4 s after the second.
constexpr double verificationPolls[] = {0.15, 0.4, 0.8, 1.4, 2.2, 3.2, 4.5, 6.0};

CodexWindowRouteOutcome failedOutcome() { return {Status::failed, {}, {}}; }

codex::AccessibleElement platformElement(const Element& element) { return {element.busName, element.objectPath}; }

// Strips spaces, tabs and line ends from both ends only, so " New Window " equals "New Window".
// Text made of nothing else becomes empty.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Searches a single window for the menu bar, the focused one if it is known and otherwise the
// first listed. An application without a readable window has no menu bar here.
std::optional<Element> CodexAccessibilityWindowRouter::menuBar(const CodexApplicationElement& application) {
  auto list = windows(application);
  if (!list || list->empty()) return std::nullopt;
  if (const auto focused = focusedWindow(application)) {
    // Removing the focused window before inserting it keeps it from being listed twice.
    std::erase(*list, *focused);
    list->insert(list->begin(), *focused);
  }
  // The menu bar sits a level or two below its window; the walk stays small.
  std::deque<std::pair<codex::AccessibleElement, int>> queue{{platformElement(list->front()), 0}};
  // Breadth first, so a menu bar right below the window is found before one a level deeper. At
  // most 64 elements are looked at, which bounds the calls into a large tree.
  for (int examined = 0; !queue.empty() && examined < 64; ++examined) {
    const auto [element, depth] = queue.front();
    queue.pop_front();
    if (depth > 0 && platform_.tree.role(element) == codex::role::menuBar) return Element{element.bus, element.path};
    // Elements at depth 2 are still tested for the role above, but their children are not queued.
    if (depth >= 2) continue;
    if (const auto children = platform_.tree.children(element, 64))
      for (const auto& child : *children) queue.emplace_back(child, depth + 1);
  }
  return std::nullopt;
}

// Walks from the menu bar to File to New Window and needs exactly one match for the File item and
// the New Window item. True means the action was reported as done; it does not prove that a window
// appeared, which waitForSingleAddedWindow checks afterwards.
bool CodexAccessibilityWindowRouter::pressNativeNewWindowMenuItem(const CodexApplicationElement& application,
                                                                  const CodexRoutingContext& routingContext) {
  const auto bar = menuBar(application);
  if (!bar) return false;
  auto& tree = platform_.tree;
  // Finds the one child that `keep` accepts. Unreadable children, no match and two matches all
  // give the same empty answer, so an ambiguous menu is never pressed by position.
  const auto only = [&](const Element& parent, std::size_t maximum,
                        const std::function<bool(const codex::AccessibleElement&)>& keep)
      -> std::optional<codex::AccessibleElement> {
    const auto children = tree.children(platformElement(parent), maximum);
    if (!children) return std::nullopt;
    std::optional<codex::AccessibleElement> found;
    for (const auto& child : *children) {
      if (!keep(child)) continue;
      if (found) return std::nullopt;
      found = child;
    }
    return found;
  };
  const auto titled = [&](const codex::AccessibleElement& element, std::string_view title) {
    const auto name = tree.name(element);
    return name && trimmed(*name) == title;
  };
  const auto file = only(*bar, 64, [&](const auto& child) {
    return tree.role(child) == codex::role::menuItem && titled(child, "File");
  });
  if (!file) return false;
  // A toolkit may list the menu's items right under its menu-bar item, with no menu between.
  Element menu{file->bus, file->path};
  // When there is no single submenu, `menu` stays the File item itself and the entries are looked
  // for directly under it.
  if (const auto submenu = only(menu, 8, [&](const auto& child) {
        const auto role = tree.role(child);
        return role == codex::role::menu || role == codex::role::popupMenu;
      }))
    menu = {submenu->bus, submenu->path};
  // A disabled New Window entry, or one whose states cannot be read, does not match, so nothing is
  // pressed.
  const auto item = only(menu, 128, [&](const auto& child) {
    const auto states = tree.states(child);
    return tree.role(child) == codex::role::menuItem && titled(child, "New Window") && states &&
           states->has(codex::state::enabled);
  });
  if (!item) return false;
  // The lookups above take time, so the deadline and cancellation are checked once more before the
  // first step that changes the application.
  if (Clock::now() >= routingContext.deadline || !routingContext.canContinue()) return false;
  const auto press = [&] { return tree.doAction(*item, 0); };
  // With a gate, the press runs only through it, and a gate that gives no value counts as not
  // pressed.
  if (!routingContext.requestGate) return press();
  return routingContext.requestGate->performIfValid(press).value_or(false);
}

// Polls the window list until it is the baseline plus one. Any other change ends the wait at once,
// because the new window could no longer be told apart: from A and B, the list A, B, C returns C,
// while A, C or A, B, C, D returns nothing.
std::optional<Element> CodexAccessibilityWindowRouter::waitForSingleAddedWindow(const std::vector<Element>& baseline,
                                                                                const CodexApplicationElement& application,
                                                                                const CodexRoutingContext& routingContext,
                                                                                double timeout) {
  // A negative timeout counts as 0, and the routing deadline can shorten the wait. The time is
  // checked at the end of each round, so even a timeout of 0 reads the list once.
  const auto until = std::min(
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(timeout, 0.0))),
      routingContext.deadline);
  while (true) {
    if (!routingContext.canContinue()) return std::nullopt;
    const auto list = windows(application);
    if (!list) return std::nullopt;
    for (const auto& window : baseline)
      if (std::find(list->begin(), list->end(), window) == list->end()) return std::nullopt;
    std::vector<Element> added;
    for (const auto& window : *list)
      if (std::find(baseline.begin(), baseline.end(), window) == baseline.end()) added.push_back(window);
    if (added.size() > 1) return std::nullopt;
    if (added.size() == 1) {
      // The size is compared as well because a list can repeat an entry: A, A, B over the baseline
      // A has one added window but three entries, and is refused.
      if (list->size() == baseline.size() + 1) return added.front();
      return std::nullopt;
    }
    if (list->size() != baseline.size()) return std::nullopt;
    sleep(std::chrono::milliseconds(25));
    if (Clock::now() >= until) return std::nullopt;
  }
}

// Runs the whole attempt as one exclusive mutation, since another creation at the same time would
// disturb the before-and-after window count. No outcome from the exclusive run is reported as
// failed.
CodexWindowRouteOutcome CodexAccessibilityWindowRouter::openRouteInNewWindow(
    const std::string& routeURL, const NewWindowRouteExpectation& expectation,
    const std::optional<CodexExpectedWindowPresentation>& requiredAbsence, std::int32_t processID,
    CodexDate processLaunchDate, CodexRoutingContext& routingContext) {
  auto outcome = routingContext.performExclusiveWindowMutation([&] {
    return openRouteInNewWindowExclusively(routeURL, expectation, requiredAbsence, processID, processLaunchDate,
                                           routingContext);
  });
  return outcome ? std::move(*outcome) : failedOutcome();
}

// The order of the steps is the proof. The baseline and start time are taken before the press, the
// renderer is bound before the log checkpoint, and the checkpoint is taken before delivery, so
// each later observation can be tied to the step that caused it.
CodexWindowRouteOutcome CodexAccessibilityWindowRouter::openRouteInNewWindowExclusively(
    const std::string& routeURL, const NewWindowRouteExpectation& expectation,
    const std::optional<CodexExpectedWindowPresentation>& requiredAbsence, std::int32_t processID,
    CodexDate processLaunchDate, CodexRoutingContext& routingContext) {
  const auto fail = [&](const char* line) {
    logger_.error(line);
    return failedOutcome();
  };
  // Asking for the accessibility bus here is what the permission prompt is on this platform.
  if (!isAccessibilityTrusted()) return {Status::accessibilityPermissionRequired, {}, {}};
  // A process id can be reused after an exit, so the launch date is compared too. This is asked
  // again after the waits and around delivery.
  const auto sameGeneration = [&] { return processLaunchDateStillMatches(processID, processLaunchDate); };
  if (!sameGeneration()) return failedOutcome();
  const auto app = application(processID);
  if (!app || !waitForApplicationAccessibility(*app, routingContext, 5.0)) return failedOutcome();
  // The reservation comes last in the condition, so it is made only when the baseline is usable,
  // and still before anything is pressed.
  const auto baseline = windows(*app);
  if (!baseline || static_cast<std::int64_t>(baseline->size()) > maximumProcessWindowCount ||
      !routingContext.reserveWindowCount(1))
    return failedOutcome();

  // The caller may require that the requested presentation is not already shown. It is resolved
  // against two window reads that must agree in order, and both scans must say noMatch; any other
  // result stops here with nothing pressed.
  if (requiredAbsence) {
    const std::vector<CodexProcessNativeWindows> first{{processID, *baseline}};
    const auto initial = resolvePresentation(*requiredAbsence, first);
    const auto again = windows(*app);
    if (!again || !CodexAccessibilityWindows::sameWindowOrder(*again, *baseline) || !sameGeneration())
      return {Status::targetUnmapped, {}, {}};
    const std::vector<CodexProcessNativeWindows> second{{processID, *again}};
    const auto revalidated = resolvePresentation(*requiredAbsence, second);
    if (CodexWindowPresentation::scan(initial, first).kind != CodexWindowPresentationScan::Kind::noMatch ||
        CodexWindowPresentation::scan(revalidated, second).kind != CodexWindowPresentationScan::Kind::noMatch) {
      logger_.error("Refused to create a requested-session window because stable Accessibility presentation absence "
                    "no longer holds");
      return {Status::targetUnmapped, {}, {}};
    }
  }

  logger_.info("Native new-window mutation began for ChatGPT PID " + std::to_string(processID) +
               "; AX windows before: " + std::to_string(baseline->size()));
  // Taken before the press, so the focus line of the new window cannot be older than it.
  const auto mutationStart = truncatedToMilliseconds(wallNow());
  if (!pressNativeNewWindowMenuItem(*app, routingContext))
    return fail("Native new-window mutation failed while pressing File > New Window");
  const auto added = sameGeneration() ? waitForSingleAddedWindow(*baseline, *app, routingContext, 2.0) : std::nullopt;
  if (!added)
    return fail("Native new-window mutation did not observe exactly one added AX window in the same ChatGPT generation");
  // The baseline plus the added window is the set that has to hold until the end; another window
  // opening or closing breaks the proof.
  auto expected = *baseline;
  expected.push_back(*added);
  logger_.info("Native New Window created exactly one AX window in ChatGPT PID " + std::to_string(processID) +
               "; AX windows " + std::to_string(baseline->size()) + "->" + std::to_string(expected.size()));
  // Log lines name renderer windows and not accessibility windows. Focusing the added window is
  // what lets a fresh focus line connect the two.
  if (!focus(*added, *app, routingContext)) return fail("Native new-window mutation could not focus the one added AX window");

  // The one renderer the logs show focused since the press.
  std::optional<std::int64_t> renderer;
  const auto bindStart = Clock::now();
  const auto offsets = CodexFocusVerificationSchedule::pollOffsets(1.4);
  for (std::size_t i = 0; i < offsets.size() && !renderer; ++i) {
    if (!routingContext.canContinue()) break;
    const auto at = bindStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offsets[i]));
    // Rounding up keeps the poll from starting early: 149.2 ms left becomes 150 ms. The target is
    // capped at the deadline, so the last sleep does not run past it by more than the rounding.
    sleep(std::chrono::ceil<std::chrono::milliseconds>(std::min(at, routingContext.deadline) - Clock::now()));
    if (!routingContext.canContinue()) break;
    const auto answer = CodexLogWindowSnapshotReader::recentlyFocusedPrimaryRendererWindowID(
        processID, mutationStart, wallNow(), platform_.logsRootURL, &routingContext.logReadBudget, i > 0);
    // Neither a missing answer nor an answer without a window ends the search; the next poll asks
    // again.
    if (answer && *answer) renderer = **answer;
  }
  if (!renderer)
    return fail("Native new-window mutation could not bind the focused AX window to one fresh renderer window");

  // Compares with the expected windows as a set, since focusing may change their order.
  const auto windowSetHolds = [&] {
    const auto list = windows(*app);
    return list && CodexAccessibilityWindows::sameWindowSet(*list, expected);
  };
  // Derived from the launch date and used as the cutoff of the log read, so older records do not
  // count for this process.
  const auto minimum = CodexApplicationLaunchPolicy::minimumOwnerSyncTimestamp(processLaunchDate);
  // Read before delivery on purpose: the checkpoint it returns makes the later reads cover only
  // what was appended afterwards.
  const auto snapshot = CodexLogWindowSnapshotReader::readWithCheckpoint(
      processID, wallNow(), platform_.logsRootURL, &routingContext.logReadBudget, true, newWindowLogReadBytes, minimum);
  // The bound renderer must be live in the log, and the window, focus and process are checked
  // again because reading the log took time.
  if (!snapshot || !snapshot->snapshot.livePrimaryRendererWindowIDs.contains(*renderer) || !windowSetHolds() ||
      !isWindowPresentAndFocused(*added, *app) || !sameGeneration())
    return fail("Native new-window mutation lost its exact AX/renderer/generation binding before route delivery");
  auto checkpoint = snapshot->checkpoint;
  logger_.info("Native new-window mutation bound the added AX window to one fresh renderer before route delivery");

  // Lines written between the checkpoint and the delivery also show up in later reads; this time
  // separates them from the effects of the route.
  const auto deliveryStart = truncatedToMilliseconds(wallNow());
  bool delivered = false;
  std::string undelivered = "the attempt ended before delivery";
  if (Clock::now() < routingContext.deadline && routingContext.canContinue()) {
    // The checks sit inside the delivery step so that they run immediately before the route is
    // opened, even if the gate made it wait. The first one that fails leaves its reason in
    // `undelivered`.
    const auto deliver = [&] {
      const auto refuse = [&](const char* why) {
        undelivered = why;
        return false;
      };
      if (!sameGeneration()) return refuse("the process is no longer the same");
      if (!windowSetHolds()) return refuse("the process's window set changed");
      if (!isWindowPresentAndFocused(*added, *app)) return refuse("the added window is no longer focused");
      // The same process check is handed to the launcher along with the process id.
      const auto opened = platform_.launcher.openInProcess(static_cast<pid_t>(processID), sameGeneration, routeURL);
      if (!opened) undelivered = opened.error();
      return opened.has_value();
    };
    if (routingContext.requestGate) {
      // Set in advance for the case that the gate does not run the step; a refusal inside the step
      // overwrites it.
      undelivered = "the request was superseded";
      delivered = routingContext.requestGate->performIfValid(deliver).value_or(false);
    } else {
      delivered = deliver();
    }
  }
  // A process that was replaced during delivery counts as undelivered even when the launcher
  // reported success.
  if (delivered && !sameGeneration()) undelivered = "the process is no longer the same";
  if (!delivered || !sameGeneration()) {
    logger_.info("Route delivery to ChatGPT PID " + std::to_string(processID) + " did not happen: " + undelivered);
    return fail("Native new-window mutation could not deliver the requested route directly to the selected ChatGPT PID");
  }
  logger_.info("Native new-window mutation delivered the requested route directly to the selected ChatGPT PID");

  // Only `owner` decides whether the route is verified; the four flags feed the log messages.
  bool ownerAfterRoute = false;
  bool expectedOwner = false;
  bool expectedProjectControl = false;
  bool projectControlCurrent = false;
  std::optional<CodexLogWindowSnapshot::OwnerSync> owner;
  const auto verifyStart = Clock::now();
  for (const auto offset : verificationPolls) {
    if (!routingContext.canContinue()) break;
    const auto at = verifyStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
    sleep(std::chrono::ceil<std::chrono::milliseconds>(std::min(at, routingContext.deadline) - Clock::now()));
    // These conditions end verification instead of waiting for the next poll, since a changed
    // process or window set has already broken the binding.
    if (!routingContext.canContinue() || !sameGeneration() || !windowSetHolds()) break;
    const auto delta = CodexLogWindowSnapshotReader::readChanges(processID, checkpoint, wallNow(), platform_.logsRootURL,
                                                                 &routingContext.logReadBudget, newWindowLogReadBytes);
    if (!delta) break;
    // Moving the checkpoint forward makes each poll read only the lines added since the one
    // before.
    checkpoint = delta->checkpoint;
    // Only an explicit report that the renderer is not live stops the polling. No entry just means
    // that the new lines say nothing about it.
    if (const auto visible = delta->latestRendererVisibilityByWindowID.find(*renderer);
        visible != delta->latestRendererVisibilityByWindowID.end() && !visible->second)
      break;
    const auto sync = delta->latestOwnerSyncByWindowID.find(*renderer);
    // An owner sync from before the delivery describes what the window showed earlier. One in the
    // same millisecond as the delivery start is accepted.
    if (sync == delta->latestOwnerSyncByWindowID.end() || sync->second.timestamp < deliveryStart) continue;
    const auto& s = sync->second;
    if (expectation.thread) {
      // For a thread, the matching conversation and route are enough. Project control is not
      // inspected, and its flags are simply set for the log.
      if (CodexThreadOwnerRouteMatcher::matches(s.conversationID, s.ownerRoutePath, expectation.thread->threadID)) {
        expectedProjectControl = projectControlCurrent = true;
        owner = s;
        break;
      }
      ownerAfterRoute = true;
      continue;
    }
    // Another owner does not fail the attempt at once, because a later poll may still bring the
    // expected one.
    if (!CodexThreadOwnerRouteMatcher::isCanonicalNewSessionOwner(s.conversationID, s.ownerRoutePath)) {
      ownerAfterRoute = true;
      continue;
    }
    // The project control is only recorded for the log. The selected project root, read from the
    // application's project state, is what accepts a new session.
    projectControlCurrent = CodexWindowPresentation::hasExactProjectControl(reader_, *added, expectation.projectName);
    expectedProjectControl = expectedProjectControl || projectControlCurrent;
    if (CodexSelectedLocalProjectState::readExactSelectedMatch(expectation.projectRoot, platform_.localProjectStateURL,
                                                               routingContext.projectStateReadBudget)) {
      owner = s;
      break;
    }
    expectedOwner = ownerAfterRoute = true;
  }
  // `selectedRoot` is true only for a failure that comes after an owner had been accepted.
  const auto verificationFailed = [&](bool selectedRoot) {
    logger_.error("Native new-window route verification failed; owner after route: " + boolText(ownerAfterRoute) +
                  ", expected owner: " + boolText(expectedOwner) + ", expected project control: " +
                  boolText(expectedProjectControl) + ", expected selected project root: " + boolText(selectedRoot));
    return failedOutcome();
  };
  if (!owner) return verificationFailed(false);
  // Polling can take several seconds, during which the focus may have moved, so the added window
  // is focused again and the whole binding is checked a last time.
  if (!focus(*added, *app, routingContext) || !windowSetHolds() || !isWindowPresentAndFocused(*added, *app) ||
      !sameGeneration()) {
    // The loop can accept an owner without setting these two, so they are set here to keep the
    // failure message accurate.
    ownerAfterRoute = expectedOwner = true;
    return verificationFailed(true);
  }

  const CodexWindowReference reference{processID, *renderer, *added, false};
  std::optional<CodexExistingWindowCandidate> candidate;
  // Only a thread route yields a candidate. It carries the checkpoint of the last poll, so a later
  // read can continue from there.
  if (expectation.thread) candidate = CodexExistingWindowCandidate{reference, *owner, processLaunchDate, minimum, checkpoint};
  // Read for the log message only; a list that cannot be read is shown as 0 and does not change
  // the result.
  const auto now = windows(*app);
  logger_.info("Native new-window mutation succeeded for ChatGPT PID " + std::to_string(processID) + "; AX windows " +
               std::to_string(baseline->size()) + "->" + std::to_string(now ? now->size() : 0) + "; renderer window " +
               std::to_string(*renderer) + "; exact requested project root verified; AX project control current: " +
               boolText(projectControlCurrent));
  return {Status::openedNewWindow, {{reference.key(), reference}}, std::move(candidate)};
}

// Checks an application that was launched for a new session, without pressing a menu or sending a
// route. It requires exactly one accessibility window and exactly one live renderer, so the two
// must belong together and no focus line is needed to bind them. False also covers an exclusive
// run that gave no value.
bool CodexAccessibilityWindowRouter::verifyLaunchedNewSession(const std::string& expectedProjectRoot,
                                                              const std::string& expectedProjectName,
                                                              std::int32_t processID, CodexDate processLaunchDate,
                                                              CodexRoutingContext& routingContext) {
  return routingContext
      .performExclusiveWindowMutation([&] {
        if (!isAccessibilityTrusted()) return false;
        const auto minimum = CodexApplicationLaunchPolicy::minimumOwnerSyncTimestamp(processLaunchDate);
        if (!processLaunchDateStillMatches(processID, processLaunchDate)) return false;
        const auto app = application(processID);
        if (!app || !waitForApplicationAccessibility(*app, routingContext, 5.0) ||
            !routingContext.reserveWindowCount(1))
          return false;
        const auto start = Clock::now();
        // The first check runs without delay. A condition that does not hold yet moves on to the
        // next offset, since a freshly launched application may still be starting; only a context
        // that cannot continue ends the loop early.
        for (const auto offset : {0.0, 0.15, 0.4, 0.8, 1.4, 2.2, 3.2, 4.5, 6.0}) {
          if (!routingContext.canContinue()) return false;
          const auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
          sleep(std::chrono::ceil<std::chrono::milliseconds>(std::min(at, routingContext.deadline) - Clock::now()));
          if (!routingContext.canContinue() || !processLaunchDateStillMatches(processID, processLaunchDate)) continue;
          const auto list = windows(*app);
          if (!list || list->size() != 1) continue;
          const auto window = list->front();
          if (!focus(window, *app, routingContext) || !isWindowPresentAndFocused(window, *app)) continue;
          // A full read each time, not a delta, so an owner sync logged before this call still
          // counts if it is not older than the minimum.
          const auto read = CodexLogWindowSnapshotReader::readWithCheckpoint(
              processID, wallNow(), platform_.logsRootURL, &routingContext.logReadBudget, true, newWindowLogReadBytes,
              minimum);
          if (!read || read->snapshot.livePrimaryRendererWindowIDs.size() != 1) continue;
          const auto renderer = *read->snapshot.livePrimaryRendererWindowIDs.begin();
          const auto sync = read->snapshot.latestOwnerSyncByWindowID.find(renderer);
          if (sync == read->snapshot.latestOwnerSyncByWindowID.end() || sync->second.timestamp < minimum ||
              !CodexThreadOwnerRouteMatcher::isCanonicalNewSessionOwner(sync->second.conversationID,
                                                                         sync->second.ownerRoutePath))
            continue;
          // Reported in the log only; a missing project control does not prevent success.
          const bool projectControl = CodexWindowPresentation::hasExactProjectControl(reader_, window, expectedProjectName);
          if (!CodexSelectedLocalProjectState::readExactSelectedMatch(expectedProjectRoot, platform_.localProjectStateURL,
                                                                      routingContext.projectStateReadBudget))
            continue;
          // The log and project state reads took time, so the same single window must still be
          // present and focused in the same process before success is reported.
          const auto again = windows(*app);
          if (!again || again->size() != 1 || again->front() != window || !isWindowPresentAndFocused(window, *app) ||
              !processLaunchDateStillMatches(processID, processLaunchDate))
            continue;
          logger_.info("Verified launched ChatGPT PID " + std::to_string(processID) +
                       " with one focused AX window, renderer window " + std::to_string(renderer) +
                       ", the exact new-session owner route, and exact selected project root; AX project control "
                       "current: " +
                       boolText(projectControl));
          return true;
        }
        return false;
      })
      .value_or(false);
}

}  // namespace velmora::mac
