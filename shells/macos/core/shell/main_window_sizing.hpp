#pragma once
// Applies the main window's resize policy to the window: a fixed, centred size on the account
// screens, a fixed width and natural height on the overview, a resizable window opening as wide as
// the screen allows on the other tabs, and the remembered normal size anywhere else. The normal
// content size and whether the user chose its width by hand live in the standard user defaults.
//
// The coordinator knows no toolkit: it drives a `ResizableWindow` (screen coordinates grow
// upwards, sizes in points) and defers its repeated steps on the main actor. Main thread only;
// generation counters cancel outdated deferred work, which holds the coordinator and the window
// only weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_defaults.hpp"
#include "shell/main_content.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  WindowSize size() const { return {width, height}; }
  bool operator==(const WindowRect&) const = default;
};

enum class WindowNotification {
  willMove,
  willStartLiveResize,
  didResize,
  didEndLiveResize,
  didMove,
  didChangeScreen,
  didBecomeKey
};

// The window the coordinator sizes. The frame limits are the outer size's; the content limits the
// client area's.
class ResizableWindow {
 public:
  static constexpr std::uint64_t resizableStyle = 1u << 3;
  virtual ~ResizableWindow() = default;
  virtual WindowRect frame() const = 0;
  // Sets the frame at once (shown, not animated).
  virtual void setFrame(const WindowRect& frame) = 0;
  virtual WindowSize frameSizeForContentSize(WindowSize content) const = 0;
  virtual WindowSize contentSizeForFrameSize(WindowSize frame) const = 0;
  // The part of the content area's height that the window's own chrome covers at the top.
  virtual double topContentChrome() const = 0;
  // The visible area of the window's screen, or of the main screen; none without a screen.
  virtual std::optional<WindowRect> visibleScreenFrame() const = 0;
  virtual std::uint64_t styleMask() const = 0;
  virtual void setStyleMask(std::uint64_t mask) = 0;
  // None when the window has no zoom button.
  virtual std::optional<bool> isZoomButtonEnabled() const = 0;
  virtual void setZoomButtonEnabled(bool enabled) = 0;
  virtual WindowSize contentMinSize() const = 0;
  virtual WindowSize contentMaxSize() const = 0;
  virtual WindowSize minSize() const = 0;
  virtual WindowSize maxSize() const = 0;
  virtual void setContentMinSize(WindowSize size) = 0;
  virtual void setContentMaxSize(WindowSize size) = 0;
  virtual void setMinSize(WindowSize size) = 0;
  virtual void setMaxSize(WindowSize size) = 0;
  virtual bool inLiveResize() const = 0;
  // The observer of this window's notifications; an empty function removes it.
  virtual void setNotificationHandler(std::function<void(WindowNotification)> handler) = 0;
};

struct WindowRestoreState {
  std::uint64_t styleMask = 0;
  WindowRect frame;
  bool isZoomButtonEnabled = true;
};

class MainWindowResizeCoordinator {
 public:
  inline static const std::string normalContentWidthKey = "Velmora.mainWindow.normalContentWidth";
  inline static const std::string contentHeightKey = "Velmora.mainWindow.contentHeight";
  inline static const std::string hasUserConfiguredContentWidthKey = "Velmora.mainWindow.hasUserConfiguredContentWidth";

  MainWindowResizeCoordinator(MainActor& actor, UserDefaults& userDefaults, MainWindowResizePolicy policy,
                              std::string navigationIdentity);
  ~MainWindowResizeCoordinator();
  MainWindowResizeCoordinator(const MainWindowResizeCoordinator&) = delete;
  MainWindowResizeCoordinator& operator=(const MainWindowResizeCoordinator&) = delete;

  // The content view's update: takes the policy and page at once, then integrates on the next
  // turn of the main actor with the window the view lives in.
  void update(MainWindowResizePolicy policy, std::string navigationIdentity, std::weak_ptr<ResizableWindow> window);
  // The view moved into (or out of) a window.
  void viewMovedToWindow(std::weak_ptr<ResizableWindow> window);
  // The view is gone: detaches on the next turn unless an integration update comes first.
  void scheduleDetach();

  const MainWindowResizePolicy& appliedPolicy() const { return appliedPolicy_; }
  const std::optional<WindowSize>& canonicalNormalContentSize() const { return canonicalNormalContentSize_; }
  const std::optional<WindowRestoreState>& restoreState() const { return restoreState_; }
  bool hasUserConfiguredContentWidth() const { return hasUserConfiguredContentWidth_; }
  bool isApplyingFrame() const { return isApplyingFrame_; }

 private:
  void scheduleIntegrationUpdate(std::weak_ptr<ResizableWindow> window, bool updatesAttachmentWhenWindowIsNil);
  void attach(const std::shared_ptr<ResizableWindow>& window);
  void detach();
  void applyCurrentPolicy();
  void cancelAutomaticWork();
  void captureRestoreStateIfNeeded(ResizableWindow& window);
  void putBackRestoreState(ResizableWindow& window);
  void applyAutomaticConstraints(ResizableWindow& window);
  void restoreAutomaticWindow(ResizableWindow& window, const MainWindowResizePolicy& from);
  void prepareInitialAutomaticWindowIfNeeded(ResizableWindow& window);
  void restoreSharedNormalContentSize(ResizableWindow& window);
  void scheduleAutomaticFrameRestore(ResizableWindow& window, const WindowRect& frame);
  void applySecondaryConstraints(ResizableWindow& window, double minimumContentWidth);
  void restoreSecondaryContentSize(ResizableWindow& window, double minimumContentWidth, const WindowRect& reference);
  void applyOverviewCompactConstraints(ResizableWindow& window, double width, std::optional<double> naturalHeight,
                                       std::optional<WindowRect> reference);
  void lockAccountGate(ResizableWindow& window);
  void applyAccountGateConstraints(ResizableWindow& window, WindowSize size);
  void scheduleConstraintReapply(const MainWindowResizePolicy& expected);
  void reapplyConstraints(ResizableWindow& window);
  void handle(WindowNotification notification);
  void completeManualResize(ResizableWindow& window);

  WindowSize preferredNormalContentSize(const ResizableWindow& window);
  std::optional<WindowSize> persistedNormalContentSize();
  void persistCanonicalNormalContentSize();
  bool resolveUserConfiguredContentWidth();
  void setFrame(ResizableWindow& window, const WindowRect& frame);
  std::shared_ptr<ResizableWindow> attachedWindow() const { return window_.lock(); }

  MainActor& actor_;
  std::weak_ptr<ResizableWindow> window_;
  UserDefaults& userDefaults_;
  MainWindowResizePolicy policy_;
  MainWindowResizePolicy appliedPolicy_ = MainWindowResizePolicy::automatic();
  std::string navigationIdentity_;
  std::string appliedNavigationIdentity_;
  bool hasObservedAutomaticWindow_ = false;
  std::optional<WindowSize> canonicalNormalContentSize_;
  std::optional<WindowRestoreState> restoreState_;
  bool isManualResizeInProgress_ = false;
  std::optional<WindowSize> liveResizeStartingContentSize_;
  bool hasUserConfiguredContentWidth_ = false;
  bool isApplyingFrame_ = false;
  std::optional<WindowRect> pendingAutomaticRestoreFrame_;
  int automaticRestoreGeneration_ = 0;
  int integrationUpdateGeneration_ = 0;
  // Deferred work holds this weakly.
  std::shared_ptr<MainWindowResizeCoordinator*> self_;
};

}  // namespace velmora::mac
