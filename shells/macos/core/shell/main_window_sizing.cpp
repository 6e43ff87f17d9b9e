/*
 * Applies a resize policy to the attached window and keeps the normal content size across policies
 * and launches. Changes are posted to the actor under a generation number, so the last one wins,
 * and end in applyCurrentPolicy(). On leaving the automatic policy the window's style, zoom state
 * and normal frame are captured once; the constrained policies share that capture and the return
 * to automatic uses it up. Deferred steps and window notifications reassert the limits, while a
 * flag keeps the coordinator's own frame changes from being handled as the user's.
 */
#include "shell/main_window_sizing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::mac {

namespace {

using Kind = MainWindowResizePolicy::Kind;
using namespace std::chrono_literals;

// Also the least height of the compact overview, unless the screen leaves less room.
constexpr WindowSize kMinimumNormalContentSize{500, 215};
constexpr double kMaximumNormalContentWidth = 1293;
constexpr WindowSize kDefaultNormalContentSize{728, 593};
// Wider than this, the window's own content size may become the normal size.
constexpr double kAdoptableContentWidth = 660.5;
// The adoption limit above equals this width plus the 0.5 tolerance, so a window that still has
// the gate's width is not taken for the normal size.
constexpr WindowSize kAccountContentSize{660, 840};
constexpr WindowSize kMinimumAccountContentSize{320, 420};
// The comparison is strict: 0.4 apart counts as the same, 0.5 as different.
constexpr double kTolerance = 0.5;
// Has to be finite: infinity minus infinity is not a number, so same() would call two equal
// unlimited sizes different.
constexpr double kUnlimited = std::numeric_limits<double>::max();
// Each delay counts from the moment of scheduling, so the steps fall due at 0, 50 and 200 ms and
// do not add up.
constexpr std::chrono::nanoseconds kDeferredSteps[] = {0ms, 50ms, 200ms};

bool same(double a, double b) { return std::abs(a - b) < kTolerance; }
bool sameSize(WindowSize a, WindowSize b) { return same(a.width, b.width) && same(a.height, b.height); }
bool approximatelyEqual(const WindowRect& a, const WindowRect& b) {
  return same(a.x, b.x) && same(a.y, b.y) && same(a.width, b.width) && same(a.height, b.height);
}

// Keeps the reference frame's top edge and horizontal centre.
WindowRect topAnchored(WindowSize size, const WindowRect& reference) {
  // The y axis points up, so maxY is the top edge: a frame at (100, 200) of 800 x 600 resized to
  // 600 x 400 goes to (200, 400), with its top still at 800.
  return {reference.midX() - size.width / 2, reference.maxY() - size.height, size.width, size.height};
}

// Keeps the middle point instead: the same frame and size give (200, 300).
WindowRect centred(WindowSize size, const WindowRect& reference) {
  return {reference.midX() - size.width / 2, reference.midY() - size.height / 2, size.width, size.height};
}

WindowSize contentSize(const ResizableWindow& window) { return window.contentSizeForFrameSize(window.frame().size()); }

// The content size of a window whose frame fills the visible screen. Without a screen there is no
// value, and callers then apply no screen limit.
std::optional<WindowSize> maximumVisibleContentSize(const ResizableWindow& window) {
  const auto screen = window.visibleScreenFrame();
  if (!screen) return std::nullopt;
  return window.contentSizeForFrameSize(screen->size());
}

// The size is cut first, so the placement bounds below cannot cross. On a 1440 x 900 screen at the
// origin, an 800 x 600 frame at (1200, -50) keeps its size and moves to (640, 0).
WindowRect clampedFrame(const ResizableWindow& window, const WindowRect& frame) {
  const auto screen = window.visibleScreenFrame();
  if (!screen) return frame;
  const WindowSize size{std::min(frame.width, screen->width), std::min(frame.height, screen->height)};
  auto placed = topAnchored(size, frame);
  placed.x = std::min(std::max(placed.x, screen->x), screen->maxX() - size.width);
  placed.y = std::min(std::max(placed.y, screen->y), screen->maxY() - size.height);
  return placed;
}

// Sets limits so that a minimum never stands above a maximum on the way.
void applyLimits(WindowSize currentMax, WindowSize newMin, WindowSize newMax, WindowSize currentMin,
                 const std::function<void(WindowSize)>& setMin, const std::function<void(WindowSize)>& setMax) {
  const auto min = [&] {
    if (!sameSize(currentMin, newMin)) setMin(newMin);
  };
  const auto max = [&] {
    if (!sameSize(currentMax, newMax)) setMax(newMax);
  };
  // Going from a fixed width of 228 to a minimum of 500, the old maximum is too low and has to
  // rise first. Going back, the minimum drops to 228 before the maximum follows.
  if (currentMax.width < newMin.width || currentMax.height < newMin.height) {
    max();
    min();
  } else {
    min();
    max();
  }
}

void applyWindowSizeConstraints(ResizableWindow& window, WindowSize contentMin, WindowSize contentMax,
                                WindowSize frameMin, WindowSize frameMax) {
  applyLimits(
      window.contentMaxSize(), contentMin, contentMax, window.contentMinSize(),
      [&](WindowSize s) { window.setContentMinSize(s); }, [&](WindowSize s) { window.setContentMaxSize(s); });
  applyLimits(
      window.maxSize(), frameMin, frameMax, window.minSize(), [&](WindowSize s) { window.setMinSize(s); },
      [&](WindowSize s) { window.setMaxSize(s); });
}

// There is no fixed upper height, only the screen's. The tolerance lets a size that fills the
// screen pass despite rounding.
bool isValidNormalContentSize(const ResizableWindow& window, WindowSize size) {
  if (!std::isfinite(size.width) || size.width < kMinimumNormalContentSize.width ||
      size.width > kMaximumNormalContentWidth || !std::isfinite(size.height) ||
      size.height < kMinimumNormalContentSize.height)
    return false;
  if (const auto visible = maximumVisibleContentSize(window))
    return size.width <= visible->width + kTolerance && size.height <= visible->height + kTolerance;
  return true;
}

WindowSize clampedNormalSize(WindowSize size) {
  return {std::clamp(size.width, kMinimumNormalContentSize.width, kMaximumNormalContentWidth),
          std::max(size.height, kMinimumNormalContentSize.height)};
}

// Applied after the normal clamping, so on a very small screen the result may fall below the
// normal minimum.
WindowSize limitedToScreen(const ResizableWindow& window, WindowSize size) {
  if (const auto visible = maximumVisibleContentSize(window))
    return {std::min(size.width, visible->width), std::min(size.height, visible->height)};
  return size;
}

// Whole numbers are accepted beside doubles; a value of another type counts as missing.
std::optional<double> numberOf(const std::optional<UserDefaults::Value>& value) {
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<double>(&*value)) return *number;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*number);
  return std::nullopt;
}

struct SecondaryWidths {
  double minimum;
  double maximum;
};

// The screen wins over the requested minimum. For 560, a visible content width of 1440 gives 560
// to 1293, one of 1100 gives 560 to 1100, and one of 520 gives 520 for both, so the minimum does
// not pass the maximum.
SecondaryWidths secondaryWidths(const ResizableWindow& window, double minimumContentWidth) {
  double minimum = (!std::isfinite(minimumContentWidth) || minimumContentWidth <= kMinimumNormalContentSize.width)
                       ? kMinimumNormalContentSize.width
                       : minimumContentWidth;
  double maximum = kMaximumNormalContentWidth;
  if (const auto visible = maximumVisibleContentSize(window)) {
    minimum = std::min(minimum, visible->width);
    if (visible->width > 0 && std::isfinite(visible->width) && visible->width < maximum) maximum = visible->width;
  }
  return {minimum, maximum};
}

// Subtracts what the window adds around its content before comparing with the screen. With a title
// bar of 28 on a 1440 x 800 screen the gate becomes 660 x 772; it is not made smaller than 320 x
// 420.
WindowSize effectiveLockedContentSize(const ResizableWindow& window) {
  const auto screen = window.visibleScreenFrame();
  if (!screen) return kAccountContentSize;
  const auto frame = window.frameSizeForContentSize(kAccountContentSize);
  const double width = screen->width - (frame.width - kAccountContentSize.width);
  const double height = screen->height - (frame.height - kAccountContentSize.height);
  return {std::min(std::max(width, kMinimumAccountContentSize.width), kAccountContentSize.width),
          std::min(std::max(height, kMinimumAccountContentSize.height), kAccountContentSize.height)};
}

// The window hangs from its top edge, so only the room below that edge counts. With the screen's
// bottom at 0, a top edge at 700 and a title bar of 28, the content may be 672 high.
std::optional<double> maximumOverviewContentHeight(const ResizableWindow& window, double topEdge) {
  const auto screen = window.visibleScreenFrame();
  if (!screen) return std::nullopt;
  const double top = std::clamp(topEdge, screen->y, screen->maxY());
  const double room = std::max(0.0, top - screen->y);
  return std::max(0.0, window.contentSizeForFrameSize({window.frame().width, room}).height);
}

// Does nothing when the window reports no zoom button or the state already fits.
void setZoomButton(ResizableWindow& window, bool enabled) {
  if (const auto current = window.isZoomButtonEnabled(); current && *current != enabled)
    window.setZoomButtonEnabled(enabled);
}

}  // namespace

// Both identities start equal, so the first policy counts as being on the same page. Posted
// closures hold self_ weakly; it ends with the coordinator, and a step that runs later finds
// nothing to lock.
MainWindowResizeCoordinator::MainWindowResizeCoordinator(MainActor& actor, UserDefaults& userDefaults,
                                                         MainWindowResizePolicy policy, std::string navigationIdentity)
    : actor_(actor),
      userDefaults_(userDefaults),
      policy_(policy),
      navigationIdentity_(navigationIdentity),
      appliedNavigationIdentity_(std::move(navigationIdentity)),
      self_(std::make_shared<MainWindowResizeCoordinator*>(this)) {
  hasUserConfiguredContentWidth_ = resolveUserConfiguredContentWidth();
}

// Only the handler is removed; unlike detach(), this puts no style, limits or frame back.
MainWindowResizeCoordinator::~MainWindowResizeCoordinator() {
  if (const auto window = attachedWindow()) window->setNotificationHandler({});
}

// A stored flag decides. Without one it is derived from the stored width and then saved: 900 means
// configured, while 728.3, a width below 500 or no width means not configured.
bool MainWindowResizeCoordinator::resolveUserConfiguredContentWidth() {
  if (userDefaults_.object(hasUserConfiguredContentWidthKey))
    return userDefaults_.boolForKey(hasUserConfiguredContentWidthKey);
  const auto width = numberOf(userDefaults_.object(normalContentWidthKey));
  const bool configured = width && std::isfinite(*width) && *width >= kMinimumNormalContentSize.width &&
                          std::abs(*width - kDefaultNormalContentSize.width) >= kTolerance;
  userDefaults_.set(hasUserConfiguredContentWidthKey, configured);
  return configured;
}

// The new policy is held at once but applied on a later actor turn. A null window here leaves the
// present attachment alone.
void MainWindowResizeCoordinator::update(MainWindowResizePolicy policy, std::string navigationIdentity,
                                         std::weak_ptr<ResizableWindow> window) {
  policy_ = policy;
  navigationIdentity_ = std::move(navigationIdentity);
  scheduleIntegrationUpdate(std::move(window), false);
}

// Here a null window does count: it takes the coordinator off the window it had.
void MainWindowResizeCoordinator::viewMovedToWindow(std::weak_ptr<ResizableWindow> window) {
  scheduleIntegrationUpdate(std::move(window), true);
}

// Each request makes the earlier ones stale, so several in one turn lead to a single application
// with the latest policy.
void MainWindowResizeCoordinator::scheduleIntegrationUpdate(std::weak_ptr<ResizableWindow> window,
                                                            bool updatesAttachmentWhenWindowIsNil) {
  const int generation = ++integrationUpdateGeneration_;
  actor_.post([weak = std::weak_ptr(self_), window = std::move(window), generation, updatesAttachmentWhenWindowIsNil] {
    const auto self = weak.lock();
    if (!self || (*self)->integrationUpdateGeneration_ != generation) return;
    const auto current = window.lock();
    if (updatesAttachmentWhenWindowIsNil || current) (*self)->attach(current);
    (*self)->applyCurrentPolicy();
  });
}

// Shares the counter with the updates: a view that leaves a window and enters another before the
// post runs is not detached.
void MainWindowResizeCoordinator::scheduleDetach() {
  const int generation = ++integrationUpdateGeneration_;
  actor_.post([weak = std::weak_ptr(self_), generation] {
    const auto self = weak.lock();
    if (self && (*self)->integrationUpdateGeneration_ == generation) (*self)->detach();
  });
}

void MainWindowResizeCoordinator::attach(const std::shared_ptr<ResizableWindow>& window) {
  const auto old = attachedWindow();
  if (old == window) return;
  // Invalidates the deferred frame steps of the old window before it is restored.
  ++automaticRestoreGeneration_;
  pendingAutomaticRestoreFrame_.reset();
  if (old) {
    restoreAutomaticWindow(*old, appliedPolicy_);
    old->setNotificationHandler({});
  }
  window_ = window;
  // The new window has had nothing applied yet, so the next comparison must start from the
  // automatic policy.
  appliedPolicy_ = MainWindowResizePolicy::automatic();
  hasObservedAutomaticWindow_ = false;
  isManualResizeInProgress_ = false;
  liveResizeStartingContentSize_.reset();
  if (window) {
    window->setNotificationHandler([weak = std::weak_ptr(self_)](WindowNotification notification) {
      if (const auto self = weak.lock()) (*self)->handle(notification);
    });
  }
}

// Raising the integration counter drops updates still waiting, which could otherwise attach a
// window again after the detach.
void MainWindowResizeCoordinator::detach() {
  ++integrationUpdateGeneration_;
  ++automaticRestoreGeneration_;
  pendingAutomaticRestoreFrame_.reset();
  if (const auto old = attachedWindow()) {
    restoreAutomaticWindow(*old, appliedPolicy_);
    old->setNotificationHandler({});
  }
  window_.reset();
  policy_ = appliedPolicy_ = MainWindowResizePolicy::automatic();
  hasObservedAutomaticWindow_ = false;
  isManualResizeInProgress_ = false;
  liveResizeStartingContentSize_.reset();
}

void MainWindowResizeCoordinator::applyCurrentPolicy() {
  const auto window = attachedWindow();
  if (!window) return;
  const bool samePage = navigationIdentity_ == appliedNavigationIdentity_;
  const auto policy = policy_;
  const auto applied = appliedPolicy_;
  // An unchanged policy is skipped, but for the secondary and automatic kinds only on the same
  // page: a page change lets them run again and bring the normal size back.
  if (policy == applied) {
    if (policy.kind == Kind::overviewCompact || policy.kind == Kind::accountGate) return;
    if (policy.kind == Kind::secondary && samePage) return;
    if (policy.kind == Kind::automatic && hasObservedAutomaticWindow_ && samePage) return;
  }
  switch (policy.kind) {
    case Kind::secondary:
    case Kind::overviewCompact: {
      cancelAutomaticWork();
      // Must come before style or limits change, since it records them as they were.
      captureRestoreStateIfNeeded(*window);
      auto reference = window->frame();
      // The gate centred the window at its own size, so its frame is no use as a reference. The
      // captured frame puts the new page where the normal window stood.
      if (applied.kind == Kind::accountGate && restoreState_) {
        putBackRestoreState(*window);
        reference = restoreState_->frame;
      }
      // Set before the limits change, so that a notification raised meanwhile is handled under the
      // new policy.
      appliedPolicy_ = policy;
      if (policy.kind == Kind::secondary) {
        applySecondaryConstraints(*window, policy.minimumContentWidth);
        restoreSecondaryContentSize(*window, policy.minimumContentWidth, reference);
      } else {
        applyOverviewCompactConstraints(*window, policy.contentWidth, policy.naturalContentHeight, reference);
      }
      scheduleConstraintReapply(policy);
      break;
    }
    case Kind::accountGate:
      cancelAutomaticWork();
      captureRestoreStateIfNeeded(*window);
      // Frees the window from the fixed or narrowed limits first, so they do not hold back the
      // gate's frame. The capture itself is kept for the later return.
      if ((applied.kind == Kind::secondary || applied.kind == Kind::overviewCompact) && restoreState_)
        putBackRestoreState(*window);
      appliedPolicy_ = policy;
      lockAccountGate(*window);
      break;
    case Kind::automatic: {
      // Stays true except when an already observed window is on the same page and nothing was
      // captured; then the frame is left alone and no restore is scheduled.
      bool settles = true;
      if (restoreState_) {
        restoreAutomaticWindow(*window, applied);
      } else if (hasObservedAutomaticWindow_) {
        if (samePage)
          settles = false;
        else
          restoreSharedNormalContentSize(*window);
      } else {
        prepareInitialAutomaticWindowIfNeeded(*window);
        if (!samePage) restoreSharedNormalContentSize(*window);
      }
      if (settles) {
        hasObservedAutomaticWindow_ = true;
        // Called for its side effect: it fills the canonical size if there is none, without which
        // the next line would store nothing.
        preferredNormalContentSize(*window);
        persistCanonicalNormalContentSize();
        scheduleAutomaticFrameRestore(*window, window->frame());
      }
      break;
    }
  }
  appliedPolicy_ = policy;
  appliedNavigationIdentity_ = navigationIdentity_;
}

// Ends deferred frame steps and forgets a resize in progress, so a drag begun under the old policy
// is not recorded as the user's size under the new one.
void MainWindowResizeCoordinator::cancelAutomaticWork() {
  ++automaticRestoreGeneration_;
  pendingAutomaticRestoreFrame_.reset();
  isManualResizeInProgress_ = false;
  liveResizeStartingContentSize_.reset();
}

// An existing capture is kept, so going from a secondary page to the overview and then the gate
// still returns to the first state. The frame saved is the preferred size hung from the present
// top edge, not the frame as it stands.
void MainWindowResizeCoordinator::captureRestoreStateIfNeeded(ResizableWindow& window) {
  if (restoreState_) return;
  const auto frameSize = window.frameSizeForContentSize(preferredNormalContentSize(window));
  restoreState_ = WindowRestoreState{window.styleMask(), topAnchored(frameSize, window.frame()),
                                     window.isZoomButtonEnabled().value_or(true)};
  persistCanonicalNormalContentSize();
}

// Needs a capture. It frees style and limits but moves nothing and keeps the capture; the caller
// sets the frame.
void MainWindowResizeCoordinator::putBackRestoreState(ResizableWindow& window) {
  window.setStyleMask(restoreState_->styleMask | ResizableWindow::resizableStyle);
  applyAutomaticConstraints(window);
  setZoomButton(window, restoreState_->isZoomButtonEnabled);
}

// Opens both maximums, which also undoes the equal minimum and maximum of the fixed policies.
void MainWindowResizeCoordinator::applyAutomaticConstraints(ResizableWindow& window) {
  window.setStyleMask(window.styleMask() | ResizableWindow::resizableStyle);
  applyWindowSizeConstraints(window, kMinimumNormalContentSize, {kUnlimited, kUnlimited},
                             window.frameSizeForContentSize(kMinimumNormalContentSize), {kUnlimited, kUnlimited});
}

// After the gate the captured frame returns, as the gate recentred the window. After a secondary
// page or the overview the window keeps its present top edge and centre, so a move made there is
// respected. The capture is dropped only after its last use.
void MainWindowResizeCoordinator::restoreAutomaticWindow(ResizableWindow& window, const MainWindowResizePolicy& from) {
  if (restoreState_) {
    putBackRestoreState(window);
    const auto target =
        (from.kind == Kind::accountGate || from.kind == Kind::automatic)
            ? restoreState_->frame
            : topAnchored(window.frameSizeForContentSize(preferredNormalContentSize(window)), window.frame());
    setFrame(window, target);
    persistCanonicalNormalContentSize();
    restoreState_.reset();
  }
  appliedPolicy_ = MainWindowResizePolicy::automatic();
}

void MainWindowResizeCoordinator::prepareInitialAutomaticWindowIfNeeded(ResizableWindow& window) {
  if (hasObservedAutomaticWindow_ || restoreState_) return;
  applyAutomaticConstraints(window);
  restoreSharedNormalContentSize(window);
}

// Position alone does not trigger a change: a window with the right content size stays where it
// is.
void MainWindowResizeCoordinator::restoreSharedNormalContentSize(ResizableWindow& window) {
  const auto preferred = preferredNormalContentSize(window);
  if (!sameSize(contentSize(window), preferred))
    setFrame(window, topAnchored(window.frameSizeForContentSize(preferred), window.frame()));
}

// Reasserts the frame in several steps, in case something resizes the window after this turn. A
// newer call outdates the steps of the older one.
void MainWindowResizeCoordinator::scheduleAutomaticFrameRestore(ResizableWindow& window, const WindowRect& frame) {
  const int generation = ++automaticRestoreGeneration_;
  const auto target = clampedFrame(window, frame);
  pendingAutomaticRestoreFrame_ = target;
  std::weak_ptr<ResizableWindow> scheduledWindow = window_;
  for (std::size_t attempt = 0; attempt < std::size(kDeferredSteps); ++attempt) {
    // Only the last step clears the pending frame, because each step needs it to be present.
    const bool last = attempt + 1 == std::size(kDeferredSteps);
    actor_.postAfter(kDeferredSteps[attempt], [weak = std::weak_ptr(self_), scheduledWindow, page = navigationIdentity_,
                                               generation, target, last] {
      const auto self = weak.lock();
      const auto window = scheduledWindow.lock();
      if (!self || !window) return;
      auto& coordinator = **self;
      // A step gives up once the window, policy or page has changed. A user's move or resize
      // clears the pending frame and so wins over the restore.
      if (coordinator.attachedWindow() != window || coordinator.policy_.kind != Kind::automatic ||
          coordinator.navigationIdentity_ != page || coordinator.automaticRestoreGeneration_ != generation ||
          !coordinator.pendingAutomaticRestoreFrame_ || window->inLiveResize())
        return;
      // Clamped again, since the screen may have changed since scheduling.
      const auto clamped = clampedFrame(*window, target);
      if (!approximatelyEqual(window->frame(), clamped)) coordinator.setFrame(*window, clamped);
      if (last) {
        coordinator.pendingAutomaticRestoreFrame_.reset();
        coordinator.persistCanonicalNormalContentSize();
      }
    });
  }
}

// Without a capture there is no zoom state to go back to, so nothing is applied.
void MainWindowResizeCoordinator::applySecondaryConstraints(ResizableWindow& window, double minimumContentWidth) {
  if (!restoreState_) return;
  const auto widths = secondaryWidths(window, minimumContentWidth);
  window.setStyleMask(window.styleMask() | ResizableWindow::resizableStyle);
  const WindowSize minimum{widths.minimum, kMinimumNormalContentSize.height};
  applyWindowSizeConstraints(
      window, minimum, {widths.maximum, kUnlimited}, window.frameSizeForContentSize(minimum),
      {window.frameSizeForContentSize({widths.maximum, kMinimumNormalContentSize.height}).width, kUnlimited});
  setZoomButton(window, restoreState_->isZoomButtonEnabled);
}

// Leaves the size alone during a drag, which it would otherwise fight.
void MainWindowResizeCoordinator::restoreSecondaryContentSize(ResizableWindow& window, double minimumContentWidth,
                                                              const WindowRect& reference) {
  if (window.inLiveResize() || isManualResizeInProgress_) return;
  const auto widths = secondaryWidths(window, minimumContentWidth);
  const auto preferred = preferredNormalContentSize(window);
  // Without a width chosen by the user the page takes the full allowed width. With limits of 560
  // to 1100 that is 1100; a chosen 900 stays 900 and a chosen 510 becomes 560. The canonical size
  // is not changed by this.
  double width = hasUserConfiguredContentWidth_ ? preferred.width : widths.maximum;
  width = std::min(std::max(width, widths.minimum), widths.maximum);
  const WindowSize target{width, preferred.height};
  if (sameSize(contentSize(window), target) && same(window.frame().maxY(), reference.maxY())) return;
  setFrame(window, topAnchored(window.frameSizeForContentSize(target), reference));
}

// Builds a fixed size whose height is the natural height plus the window's top chrome: 452 and 28
// give 480. Without a usable natural height it is 215.
void MainWindowResizeCoordinator::applyOverviewCompactConstraints(ResizableWindow& window, double width,
                                                                  std::optional<double> naturalHeight,
                                                                  std::optional<WindowRect> reference) {
  if (!restoreState_) return;
  const auto frame = reference.value_or(window.frame());
  double height = kMinimumNormalContentSize.height;
  if (naturalHeight && std::isfinite(*naturalHeight) && *naturalHeight > 0)
    height = *naturalHeight + std::max(0.0, window.topContentChrome());
  height = std::max(height, kMinimumNormalContentSize.height);
  // Comes after the floor, so the room on the screen wins: with only 200 left below the top edge
  // the height is 200, not 215.
  if (const auto room = maximumOverviewContentHeight(window, frame.maxY())) height = std::min(height, *room);
  const WindowSize size{width, height};
  const auto frameSize = window.frameSizeForContentSize(size);
  window.setStyleMask(window.styleMask() & ~ResizableWindow::resizableStyle);
  applyWindowSizeConstraints(window, size, size, frameSize, frameSize);
  setZoomButton(window, false);
  // The top edge is compared too, as a change of limits may have moved it while the size already
  // fits.
  if (sameSize(contentSize(window), size) && same(window.frame().maxY(), frame.maxY())) return;
  setFrame(window, topAnchored(frameSize, frame));
}

// The frame is set before the limits, while the window can still change size; the limits then pin
// it there.
void MainWindowResizeCoordinator::lockAccountGate(ResizableWindow& window) {
  const auto size = effectiveLockedContentSize(window);
  if (!sameSize(contentSize(window), size))
    setFrame(window, centred(window.frameSizeForContentSize(size), window.frame()));
  applyAccountGateConstraints(window, size);
  scheduleConstraintReapply(MainWindowResizePolicy::accountGate());
}

void MainWindowResizeCoordinator::applyAccountGateConstraints(ResizableWindow& window, WindowSize size) {
  const auto frameSize = window.frameSizeForContentSize(size);
  window.setStyleMask(window.styleMask() & ~ResizableWindow::resizableStyle);
  applyWindowSizeConstraints(window, size, size, frameSize, frameSize);
  setZoomButton(window, false);
}

// Repeats the limits in case something changes the window after this turn. Steps are dropped once
// the wanted policy differs from the one they were scheduled for.
void MainWindowResizeCoordinator::scheduleConstraintReapply(const MainWindowResizePolicy& expected) {
  std::weak_ptr<ResizableWindow> scheduledWindow = window_;
  for (const auto delay : kDeferredSteps) {
    actor_.postAfter(delay, [weak = std::weak_ptr(self_), scheduledWindow, expected] {
      const auto self = weak.lock();
      const auto window = scheduledWindow.lock();
      if (!self || !window || (*self)->attachedWindow() != window || (*self)->policy_ != expected) return;
      (*self)->reapplyConstraints(*window);
    });
  }
}

// Works from the applied policy, not the wanted one, and stays out while a frame is being set, as
// it may set one itself.
void MainWindowResizeCoordinator::reapplyConstraints(ResizableWindow& window) {
  if (isApplyingFrame_) return;
  const auto policy = appliedPolicy_;
  switch (policy.kind) {
    case Kind::secondary:
      applySecondaryConstraints(window, policy.minimumContentWidth);
      // The window's own frame is the reference here, so a window the user has moved is not pulled
      // back.
      restoreSecondaryContentSize(window, policy.minimumContentWidth, window.frame());
      break;
    case Kind::overviewCompact:
      applyOverviewCompactConstraints(window, policy.contentWidth, policy.naturalContentHeight, std::nullopt);
      break;
    case Kind::accountGate: {
      // Worked out anew each time, because the room on the screen may differ from when the gate
      // was locked.
      const auto size = effectiveLockedContentSize(window);
      if (!sameSize(contentSize(window), size))
        setFrame(window, centred(window.frameSizeForContentSize(size), window.frame()));
      applyAccountGateConstraints(window, size);
      break;
    }
    case Kind::automatic:
      break;
  }
}

void MainWindowResizeCoordinator::handle(WindowNotification notification) {
  const auto window = attachedWindow();
  // Notifications raised by the coordinator's own setFrame() are ignored; otherwise they would
  // start another round of limits and frames.
  if (!window || isApplyingFrame_) return;
  const auto kind = appliedPolicy_.kind;
  // Clearing the pending frame stops the remaining restore steps, so the window stays where the
  // user drags it.
  if (notification == WindowNotification::willMove) {
    pendingAutomaticRestoreFrame_.reset();
    return;
  }
  if (notification == WindowNotification::willStartLiveResize) {
    pendingAutomaticRestoreFrame_.reset();
    // Only these two policies let the user choose a size. Under the fixed ones a live resize is
    // not recorded.
    if (kind == Kind::automatic || kind == Kind::secondary) {
      isManualResizeInProgress_ = true;
      liveResizeStartingContentSize_ = contentSize(*window);
    } else {
      isManualResizeInProgress_ = false;
      liveResizeStartingContentSize_.reset();
    }
    return;
  }
  // Needs a start that was recorded; an end whose drag was cancelled by a policy change does not
  // count.
  const bool endsManualResize = notification == WindowNotification::didEndLiveResize && isManualResizeInProgress_;
  switch (kind) {
    case Kind::secondary:
      // Must run before the limits are reapplied: it clears the drag flag, which would block the
      // size step, and stores the width that step then uses.
      if (endsManualResize) completeManualResize(*window);
      reapplyConstraints(*window);
      break;
    case Kind::overviewCompact:
    case Kind::accountGate:
      reapplyConstraints(*window);
      break;
    case Kind::automatic:
      // Other notifications need no answer here, as the automatic policy imposes no size.
      if (endsManualResize) {
        hasObservedAutomaticWindow_ = true;
        completeManualResize(*window);
      }
      break;
  }
}

// Turns a finished drag into the new normal size, told apart by whether the width moved.
void MainWindowResizeCoordinator::completeManualResize(ResizableWindow& window) {
  isManualResizeInProgress_ = false;
  const auto start = liveResizeStartingContentSize_;
  liveResizeStartingContentSize_.reset();
  const auto current = contentSize(window);
  // From 728 to 900 wide, the whole new size is taken and the width counts as the user's. If a
  // secondary page shown 1100 wide is only made 700 high, a normal 728 x 593 becomes 728 x 700 and
  // does not pick up the 1100.
  if (start && std::abs(current.width - start->width) >= kTolerance) {
    hasUserConfiguredContentWidth_ = true;
    userDefaults_.set(hasUserConfiguredContentWidthKey, true);
    canonicalNormalContentSize_ = limitedToScreen(window, clampedNormalSize(current));
  } else {
    // Only the height changed: the normal width stays.
    if (!canonicalNormalContentSize_) preferredNormalContentSize(window);
    double height = std::max(current.height, kMinimumNormalContentSize.height);
    if (const auto visible = maximumVisibleContentSize(window)) height = std::min(height, visible->height);
    // The size is present here, because the call above fills it when it was missing.
    canonicalNormalContentSize_->height = height;
  }
  persistCanonicalNormalContentSize();
}

// Picks the stored size first, then the window's own if it is wide enough and valid, then the
// default: with nothing stored, an 800 x 600 window gives 800 x 600 and a 660 wide one gives 728 x
// 593. The choice is kept without the screen limit, which applies to the returned value only, so a
// small display does not shrink the remembered size.
WindowSize MainWindowResizeCoordinator::preferredNormalContentSize(const ResizableWindow& window) {
  if (!canonicalNormalContentSize_) {
    auto candidate = kDefaultNormalContentSize;
    const auto current = contentSize(window);
    if (current.width > kAdoptableContentWidth && isValidNormalContentSize(window, current)) candidate = current;
    if (const auto persisted = persistedNormalContentSize()) candidate = *persisted;
    canonicalNormalContentSize_ = clampedNormalSize(candidate);
  }
  return limitedToScreen(window, clampedNormalSize(*canonicalNormalContentSize_));
}

// Width and height count only as a pair of finite numbers at or above the minimum.
std::optional<WindowSize> MainWindowResizeCoordinator::persistedNormalContentSize() {
  const auto dimension = [&](const std::string& key, double minimum) -> std::optional<double> {
    const auto value = numberOf(userDefaults_.object(key));
    if (value && std::isfinite(*value) && *value >= minimum) return value;
    return std::nullopt;
  };
  const auto width = dimension(normalContentWidthKey, kMinimumNormalContentSize.width);
  const auto height = dimension(contentHeightKey, kMinimumNormalContentSize.height);
  if (width && height) return WindowSize{*width, *height};
  // One bad half discards both: a width of 900 with a height of 100 is removed, and the flag goes
  // with it, since it spoke of a width that is no longer there.
  userDefaults_.remove(normalContentWidthKey);
  userDefaults_.remove(contentHeightKey);
  hasUserConfiguredContentWidth_ = false;
  userDefaults_.set(hasUserConfiguredContentWidthKey, false);
  return std::nullopt;
}

// Stores the canonical size, not the one cut to the screen.
void MainWindowResizeCoordinator::persistCanonicalNormalContentSize() {
  if (!canonicalNormalContentSize_ || !std::isfinite(canonicalNormalContentSize_->width) ||
      !std::isfinite(canonicalNormalContentSize_->height))
    return;
  userDefaults_.set(normalContentWidthKey, canonicalNormalContentSize_->width);
  userDefaults_.set(contentHeightKey, canonicalNormalContentSize_->height);
}

// The common way to move the window: the frame is fitted to the screen first, and one that already
// matches is not set again.
void MainWindowResizeCoordinator::setFrame(ResizableWindow& window, const WindowRect& frame) {
  const auto clamped = clampedFrame(window, frame);
  if (approximatelyEqual(clamped, window.frame())) return;
  // Must enclose the call, since the window may send its notifications while the frame is being
  // set.
  isApplyingFrame_ = true;
  window.setFrame(clamped);
  isApplyingFrame_ = false;
}

}  // namespace velmora::mac
