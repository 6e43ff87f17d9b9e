// The main window's sizing: the normal size remembered in the user defaults, the account lock, the
// overview's fixed width and the workspace tabs' wide window, manual resizes and the deferred
// re-application, on a window of ours with a 28-point title bar and a visible screen area.

#include "shell/main_window_sizing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Policy = MainWindowResizePolicy;
using Coordinator = MainWindowResizeCoordinator;

// Drives the resize coordinator against a window held in plain fields, so that what it wrote can
// be read back at once. A test prepares the frame or screen, calls start() to build the
// coordinator and attach the window, then show() to switch policy and page; both run the manual
// actor until the deferred attempts are done. User actions go the other way: the window changes
// its own frame and notifies the handler the coordinator installed. Content and frame sizes differ
// by the title bar, and y grows upwards, so maxY() is the top edge.
class TitledWindow final : public ResizableWindow {
 public:
  static constexpr double titleBar = 28;
  WindowRect frame_{100, 100, 728, 593 + titleBar};
  std::optional<WindowRect> screen{WindowRect{0, 0, 1440, 900}};
  std::uint64_t style = resizableStyle | 1;
  std::optional<bool> zoom = true;
  WindowSize contentMin, contentMax{1e9, 1e9}, frameMin, frameMax{1e9, 1e9};
  bool liveResize = false;
  int frameChanges = 0;
  std::function<void(WindowNotification)> handler;

  WindowRect frame() const override { return frame_; }
  // Sends no notification, so a frame set by the coordinator does not come back to it as a user's
  // resize. The counter misses direct writes to frame_, which the tests use to play the user.
  void setFrame(const WindowRect& frame) override {
    frame_ = frame;
    ++frameChanges;
  }
  WindowSize frameSizeForContentSize(WindowSize content) const override {
    return {content.width, content.height + titleBar};
  }
  WindowSize contentSizeForFrameSize(WindowSize frame) const override { return {frame.width, frame.height - titleBar}; }
  double topContentChrome() const override { return 0; }
  std::optional<WindowRect> visibleScreenFrame() const override { return screen; }
  std::uint64_t styleMask() const override { return style; }
  void setStyleMask(std::uint64_t mask) override { style = mask; }
  std::optional<bool> isZoomButtonEnabled() const override { return zoom; }
  void setZoomButtonEnabled(bool enabled) override { zoom = enabled; }
  WindowSize contentMinSize() const override { return contentMin; }
  WindowSize contentMaxSize() const override { return contentMax; }
  WindowSize minSize() const override { return frameMin; }
  WindowSize maxSize() const override { return frameMax; }
  void setContentMinSize(WindowSize size) override {
    // The two limits are set one at a time, so their order matters. Going from a lock at 282 to
    // the range 560 to 1293, the maximum must be raised first; otherwise 560 is compared with 282
    // and fails here.
    EXPECT_LE(size.width, contentMax.width);  // a minimum never stands above the maximum
    contentMin = size;
  }
  void setContentMaxSize(WindowSize size) override {
    EXPECT_GE(size.width, contentMin.width);
    contentMax = size;
  }
  void setMinSize(WindowSize size) override { frameMin = size; }
  void setMaxSize(WindowSize size) override { frameMax = size; }
  bool inLiveResize() const override { return liveResize; }
  void setNotificationHandler(std::function<void(WindowNotification)> h) override { handler = std::move(h); }

  WindowSize content() const { return contentSizeForFrameSize(frame_.size()); }
  void notify(WindowNotification n) {
    if (handler) handler(n);
  }
  // The user drags the size: the top edge stays.
  void drag(WindowSize content) {
    // The start is announced before inLiveResize() turns true and the end after it is false again,
    // while didResize arrives with it true. A handler that asks the window sees exactly this
    // order.
    notify(WindowNotification::willStartLiveResize);
    liveResize = true;
    // Read before the height changes, because maxY() follows from y and height. Growing the
    // content from 593 to 640 must lower y by 47.
    const double top = frame_.maxY();
    frame_.width = content.width;
    frame_.height = content.height + titleBar;
    frame_.y = top - frame_.height;
    notify(WindowNotification::didResize);
    liveResize = false;
    notify(WindowNotification::didEndLiveResize);
  }
};

// Members are destroyed in reverse order, so the coordinator goes first, while the window,
// defaults and actor it was built with still exist.
struct Fixture {
  testing::TempDir dir;
  ManualMainActor actor;
  UserDefaults defaults{dir.path() / "defaults.json"};
  std::shared_ptr<TitledWindow> window = std::make_shared<TitledWindow>();
  std::unique_ptr<Coordinator> coordinator;

  void start(Policy policy, std::string page = "overview") {
    coordinator = std::make_unique<Coordinator>(actor, defaults, policy, page);
    coordinator->viewMovedToWindow(window);
    settle();
  }
  void show(Policy policy, std::string page) {
    coordinator->update(policy, std::move(page), window);
    settle();
  }
  // Immediate work runs first, since it may schedule the delayed attempts that the clock then
  // releases. The last of those is due at 0.2 s, so 250 ms covers them.
  void settle() {
    actor.runUntilIdle();
    actor.advance(250ms);
  }
  // A missing key gives no value, while a value of another type makes std::get throw, so the two
  // are not confused.
  std::optional<double> number(const std::string& key) const {
    const auto value = defaults.object(key);
    if (!value) return std::nullopt;
    return std::get<double>(*value);
  }
};

// A window 700 wide is taken as it is. One 640 wide falls back to the default as a whole, its
// height of 650 included.
TEST(MainWindowSizing, FirstStartAdoptsAWideEnoughWindowElseTheDefault) {
  struct Case {
    WindowSize content;
    WindowSize normal;
  };
  for (const auto& c : {Case{{700, 650}, {700, 650}}, Case{{640, 650}, {728, 593}}}) {
    Fixture f;
    f.window->frame_ = {100, 100, c.content.width, c.content.height + TitledWindow::titleBar};
    f.start(Policy::automatic(), "overview");
    EXPECT_EQ(f.coordinator->canonicalNormalContentSize(), c.normal) << c.content.width;
    EXPECT_EQ(f.window->content(), c.normal);
    EXPECT_EQ(f.number(Coordinator::normalContentWidthKey), c.normal.width);
    EXPECT_EQ(f.number(Coordinator::contentHeightKey), c.normal.height);
    EXPECT_EQ(f.defaults.object(Coordinator::hasUserConfiguredContentWidthKey), UserDefaults::Value(false));
  }
}

// No flag is stored beforehand, so the constructor derives it from the width: 728, the default,
// counts as not configured and 900 as configured. In the row with a text height the width is good,
// so the flag starts true and is taken back once the window is attached and the size discarded.
TEST(MainWindowSizing, StoredSizesAndTheUserWidthFlag) {
  struct Case {
    std::optional<UserDefaults::Value> width;
    std::optional<UserDefaults::Value> height;
    bool configured;
    bool keysKept;
  };
  const Case cases[] = {
      {UserDefaults::Value(728.0), UserDefaults::Value(600.0), false, true},
      {UserDefaults::Value(900.0), UserDefaults::Value(600.0), true, true},
      {UserDefaults::Value(480.0), UserDefaults::Value(600.0), false, false},
      {UserDefaults::Value(900.0), UserDefaults::Value(std::string("tall")), true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.defaults.set(Coordinator::normalContentWidthKey, *c.width);
    f.defaults.set(Coordinator::contentHeightKey, *c.height);
    f.coordinator = std::make_unique<Coordinator>(f.actor, f.defaults, Policy::automatic(), "overview");
    EXPECT_EQ(f.coordinator->hasUserConfiguredContentWidth(), c.configured);
    EXPECT_EQ(f.defaults.object(Coordinator::hasUserConfiguredContentWidthKey), UserDefaults::Value(c.configured));
    f.coordinator->viewMovedToWindow(f.window);
    f.settle();
    if (c.keysKept) {
      EXPECT_EQ(f.window->content(), (WindowSize{std::get<double>(*c.width), 600}));
    } else {
      // Discarded: the flag is written false and the default size takes over.
      EXPECT_FALSE(f.coordinator->hasUserConfiguredContentWidth());
      EXPECT_EQ(f.defaults.object(Coordinator::hasUserConfiguredContentWidthKey), UserDefaults::Value(false));
      EXPECT_EQ(f.window->content(), (WindowSize{728, 593}));
    }
  }
}

// The locked content is 660 by 840 where it fits. On 700 points of screen the height becomes 700 -
// 28 = 672, so that the title bar fits too.
TEST(MainWindowSizing, AccountScreensLockACentredSizeThatFitsTheScreen) {
  struct Case {
    double visibleHeight;
    WindowSize locked;
  };
  for (const auto& c : {Case{900, {660, 840}}, Case{700, {660, 672}}}) {
    Fixture f;
    f.window->screen = WindowRect{0, 0, 1440, c.visibleHeight};
    // Raised to y 140 so that centring at 900 points needs no clamping: the centre is 140 + 621 /
    // 2 = 450.5, and the 868-point locked frame spans 16.5 to 884.5. From y 100 it would reach
    // below the screen.
    f.window->frame_ = {100, 140, 728, 593 + TitledWindow::titleBar};
    f.start(Policy::automatic(), "overview");
    const auto before = f.window->frame();
    f.show(Policy::accountGate(), "overview");
    EXPECT_EQ(f.window->content(), c.locked);
    EXPECT_FALSE(f.window->style & ResizableWindow::resizableStyle);
    EXPECT_EQ(f.window->zoom, false);
    EXPECT_EQ(f.window->contentMin, c.locked);
    EXPECT_EQ(f.window->contentMax, c.locked);
    if (c.visibleHeight == 900) {
      EXPECT_DOUBLE_EQ(f.window->frame().midX(), before.midX());
      EXPECT_DOUBLE_EQ(f.window->frame().midY(), before.midY());
    } else {
      EXPECT_DOUBLE_EQ(f.window->frame().y, 0);  // clamped into the visible area
    }
  }
}

TEST(MainWindowSizing, LeavingTheOverviewOpensAFullWidthTabAndComesBack) {
  Fixture f;
  f.start(Policy::automatic(), "overview");
  f.show(Policy::overviewCompact(282, 400), "overview");
  EXPECT_EQ(f.window->content(), (WindowSize{282, 400}));
  EXPECT_FALSE(f.window->style & ResizableWindow::resizableStyle);
  // The tab has to grow downwards from this edge, by 593 - 400 = 193 points. Its height is the
  // normal one, so the compact overview must not have replaced that.
  const double top = f.window->frame().maxY();

  f.show(Policy::secondary(560), "servers");
  EXPECT_EQ(f.window->content(), (WindowSize{1293, 593}));
  EXPECT_DOUBLE_EQ(f.window->frame().maxY(), top);
  EXPECT_TRUE(f.window->style & ResizableWindow::resizableStyle);
  EXPECT_EQ(f.window->contentMin, (WindowSize{560, 215}));
  EXPECT_EQ(f.window->contentMax.width, 1293);

  // A narrower screen caps the width at its visible content width.
  f.window->screen = WindowRect{0, 0, 1000, 900};
  f.show(Policy::secondary(560), "projects");
  EXPECT_EQ(f.window->content(), (WindowSize{1000, 593}));

  f.show(Policy::automatic(), "overview");
  EXPECT_EQ(f.window->content(), (WindowSize{728, 593}));
  EXPECT_FALSE(f.coordinator->restoreState());
  EXPECT_TRUE(f.window->style & ResizableWindow::resizableStyle);
}

TEST(MainWindowSizing, SameOverviewPolicyChangesNothingAndLessRoomLowersIt) {
  Fixture f;
  // The top edge must leave room for the 700 points asked for: 200 + 621 = 821 is enough for a
  // 728-point frame. From y 100 the top would be 721 and the height would already be lowered.
  f.window->frame_ = {100, 200, 728, 593 + TitledWindow::titleBar};
  f.start(Policy::automatic(), "overview");
  f.show(Policy::overviewCompact(282, 700), "overview");
  const int changes = f.window->frameChanges;
  f.show(Policy::overviewCompact(282, 700), "overview");
  EXPECT_EQ(f.window->frameChanges, changes);
  EXPECT_EQ(f.window->content(), (WindowSize{282, 700}));

  // Moved so that only 500 points are left below the top edge.
  f.window->frame_.y = 500 - f.window->frame_.height;
  // Nothing is settled afterwards, so the new height of 472 has to be set while the notification
  // is being handled.
  f.window->notify(WindowNotification::didMove);
  EXPECT_EQ(f.window->content(), (WindowSize{282, 500 - TitledWindow::titleBar}));
  EXPECT_DOUBLE_EQ(f.window->frame().maxY(), 500);
}

TEST(MainWindowSizing, ManualResizesOnATabBecomeTheNormalSize) {
  Fixture f;
  f.start(Policy::automatic(), "overview");
  f.show(Policy::secondary(560), "servers");
  // The tab stood 1293 wide, so this changes the width and marks it as the user's. The checks
  // follow without settle(), so the drag must be stored by its last notification.
  f.window->drag({900, 593});
  EXPECT_TRUE(f.coordinator->hasUserConfiguredContentWidth());
  EXPECT_EQ(f.defaults.object(Coordinator::hasUserConfiguredContentWidthKey), UserDefaults::Value(true));
  EXPECT_EQ(f.number(Coordinator::normalContentWidthKey), 900);
  EXPECT_EQ(f.window->content(), (WindowSize{900, 593}));

  // Only the height: the width stays as it was.
  f.window->drag({900, 640});
  EXPECT_EQ(f.coordinator->canonicalNormalContentSize(), (WindowSize{900, 640}));
  EXPECT_EQ(f.number(Coordinator::contentHeightKey), 640);

  // The chosen width now opens the tabs.
  f.show(Policy::overviewCompact(282, std::nullopt), "overview");
  f.show(Policy::secondary(560), "projects");
  EXPECT_EQ(f.window->content(), (WindowSize{900, 640}));

  // A second start takes the stored size and flag.
  Fixture again;
  // The second fixture has its own defaults file, so the values are carried over by hand. Its
  // window starts at 728 by 593, so the size checked below comes from them.
  again.defaults.set(Coordinator::normalContentWidthKey, *f.number(Coordinator::normalContentWidthKey));
  again.defaults.set(Coordinator::contentHeightKey, *f.number(Coordinator::contentHeightKey));
  again.defaults.set(Coordinator::hasUserConfiguredContentWidthKey, true);
  again.start(Policy::automatic(), "overview");
  EXPECT_EQ(again.window->content(), (WindowSize{900, 640}));
}

TEST(MainWindowSizing, MovingTheWindowCancelsThePendingAutomaticRestore) {
  for (const auto notification : {WindowNotification::willMove, WindowNotification::willStartLiveResize}) {
    Fixture f;
    f.start(Policy::automatic(), "overview");
    f.show(Policy::secondary(560), "servers");
    // Called without show(), because settle() would also run the delayed attempts, which must
    // still be pending when the user moves the window.
    f.coordinator->update(Policy::automatic(), "overview", f.window);
    f.actor.runUntilIdle();  // restored to the normal size; attempts at 0, 0.05 and 0.2 s pending
    const auto restored = f.window->frame();
    // The user takes the window elsewhere before the attempts run.
    f.window->notify(notification);
    f.window->frame_.x += 300;
    const auto moved = f.window->frame();
    f.actor.advance(250ms);
    EXPECT_EQ(f.window->frame(), moved);
    EXPECT_NE(f.window->frame(), restored);
  }
}

TEST(MainWindowSizing, SigningOutAndInKeepsTheTabsSavedFrame) {
  Fixture f;
  f.start(Policy::automatic(), "overview");
  f.window->style |= 1u << 5;  // another style bit survives the round trip
  f.show(Policy::secondary(560), "servers");
  const auto saved = f.coordinator->restoreState()->frame;
  f.show(Policy::accountGate(), "servers");
  EXPECT_EQ(f.window->content(), (WindowSize{660, 840}));
  EXPECT_FALSE(f.window->style & ResizableWindow::resizableStyle);
  f.show(Policy::secondary(560), "servers");
  // The top edge has to come from the saved state: the window started with it at 721, and the
  // 868-point account frame cannot stand on the screen with its top so low.
  EXPECT_DOUBLE_EQ(f.window->frame().maxY(), saved.maxY());
  EXPECT_EQ(f.window->content(), (WindowSize{1293, 593}));
  EXPECT_TRUE(f.window->style & (1u << 5));
  EXPECT_EQ(f.window->zoom, true);
}

TEST(MainWindowSizing, DetachingGivesTheWindowBackItsNormalSizeUnlessUpdatedFirst) {
  Fixture f;
  f.start(Policy::automatic(), "overview");
  f.show(Policy::overviewCompact(282, 400), "overview");
  // An update right after the detach cancels it.
  f.coordinator->scheduleDetach();
  f.coordinator->update(Policy::overviewCompact(282, 400), "overview", f.window);
  f.settle();
  EXPECT_TRUE(f.window->handler);
  EXPECT_EQ(f.window->content(), (WindowSize{282, 400}));

  f.coordinator->scheduleDetach();
  f.settle();
  // The window outlives the detach, so a handler left behind would go on calling the coordinator.
  EXPECT_FALSE(f.window->handler);
  EXPECT_EQ(f.window->content(), (WindowSize{728, 593}));
  EXPECT_TRUE(f.window->style & ResizableWindow::resizableStyle);
}

}  // namespace
}  // namespace velmora::mac
