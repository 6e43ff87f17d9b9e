/*
 * Opens server logs as tabbed pages, at most one live page per target id. A click hands its target
 * to the coordinator, which selects the page it already has or builds one in the most recently
 * active visible window. The windows' tab widgets own the pages; the coordinator holds only
 * guarded pointers, and a page's destroyed signal clears its entry. Store refreshes run from
 * coordinator to page to viewer, while titles run back from viewer through coordinator to the tab.
 * Windows keep a reference to the coordinator, so its destructor deletes them first.
 */
#include "server_log_windows.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "hover_surface.hpp"
#include "overview/overview_process_grouping.hpp"
#include "overview_controls.hpp"
#include "server_log_viewer_view.hpp"
#include "server_ops/server_log_viewer_presentation.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// A plain pointer, set by the coordinator's constructor and cleared by its destructor, so callers
// must test it for null at each use.
ServerLogWindowCoordinator* sharedCoordinator = nullptr;

const char* const kTabbingIdentifierProperty = "tabbingIdentifier";

bool isLogWindow(const QWidget* window) {
  return window &&
         window->property(kTabbingIdentifierProperty).toString() == qs(ServerLogViewerPresentation::tabbingIdentifier);
}

// A new window opens with its whole frame inside the screen's available area, at any scale: its
// size (and its minimum, on a screen smaller than that) is capped to the room left beside the frame,
// then it is centred, or put at `frameTopLeft` moved just far enough to fit. The frame's margins are
// known only once the window system has framed it, so a shown window is fitted once more then.
void placeOnScreen(QWidget* window, const QScreen* screen, std::optional<QPoint> frameTopLeft) {
  // The screen is null when it was unplugged between the show and the deferred second fit; the
  // window then stays where it is.
  if (!screen) return;
  // The platform window, made now rather than at the show, knows any frame it will draw itself.
  (void)window->winId();
  const QRect area = screen->availableGeometry();
  const QRect outer = window->frameGeometry(), inner = window->geometry();
  // Example: an outer frame at (100, 100) of 936 x 659 around a client area at (108, 131) of 920 x
  // 620 gives margins of 8 left, 31 top, 8 right and 8 bottom.
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                       outer.bottom() - inner.bottom());
  // With those margins a 1280 x 600 area leaves 1264 x 561 for the client, so a 920 x 620 window
  // shrinks to 920 x 561. The lower bound of 1 x 1 keeps the size positive when the margins use up
  // the area.
  const QSize room = area.size().shrunkBy(frame).expandedTo(QSize(1, 1));
  // The minimum has to come down before the resize, since Qt would not shrink the window below it.
  window->setMinimumSize(window->minimumSize().boundedTo(room));
  window->resize(window->size().boundedTo(room));
  QRect placed(QPoint(), window->size().grownBy(frame));
  if (frameTopLeft)
    placed.moveTopLeft(*frameTopLeft);
  else
    placed.moveCenter(area.center());
  // QRect::right() is the last pixel inside, hence the + 1. In an area 1280 wide starting at 0, a
  // frame 936 wide may start between 0 and 344, so a requested 400 becomes 344. The size was
  // capped first because std::clamp needs a lower bound no greater than the upper one.
  placed.moveLeft(std::clamp(placed.left(), area.left(), area.right() + 1 - placed.width()));
  placed.moveTop(std::clamp(placed.top(), area.top(), area.bottom() + 1 - placed.height()));
  // For a top-level window move() places the frame's corner, not the client's, which is why the
  // rectangle was grown by the margins.
  window->move(placed.topLeft());
}

void showOnScreen(QWidget* window, QScreen* screen, std::optional<QPoint> frameTopLeft) {
  placeOnScreen(window, screen, frameTopLeft);
  window->show();
  // Runs on the next turn of the event loop. The window is the timer's context, so deleting it
  // cancels the call. Passing the current corner keeps the window in place unless the real frame
  // no longer fits.
  QTimer::singleShot(0, window, [window, screen = QPointer<QScreen>(screen)] {
    placeOnScreen(window, screen, window->frameGeometry().topLeft());
  });
}

void bringForward(QWidget* window) {
  // show() alone would leave a minimised window minimised, so the state is reset first.
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

// ---- A window of log pages ---------------------------------------------------------------------

ServerLogTabGroupWindow::ServerLogTabGroupWindow(ServerLogWindowCoordinator& coordinator)
    : coordinator_(coordinator), tabs_(new QTabWidget(this)) {
  setObjectName("server-log-window");
  // isLogWindow() recognises a log window by this property, and mergeAll() refuses a window
  // without it.
  setProperty(kTabbingIdentifierProperty, qs(ServerLogViewerPresentation::tabbingIdentifier));
  // Closed windows are deleted and never restored at the next launch.
  setAttribute(Qt::WA_DeleteOnClose);
  tabs_->setDocumentMode(true);
  tabs_->setTabsClosable(true);
  tabs_->setMovable(true);
  tabs_->setTabBarAutoHide(true);
  setCentralWidget(tabs_);
  setMinimumSize(minimumWidth, minimumHeight);
  resize(width, height);
  // removeTab() only detaches the page, so the delete is what ends it and, through destroyed,
  // clears the coordinator's entry. The emptiness check comes last because it may close this
  // window.
  connect(tabs_, &QTabWidget::tabCloseRequested, this, [this](int index) {
    if (QWidget* page = tabs_->widget(index)) {
      tabs_->removeTab(index);
      delete page;
    }
    closeIfEmpty();
  });
  // Also fires when a removal changes the page in front; with no page left the title becomes
  // empty.
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { syncTitle(); });
  // Close (Ctrl+W) closes the page in front, and the window with its last page.
  auto* closePage = new QShortcut(QKeySequence::Close, this);
  closePage->setContext(Qt::WindowShortcut);
  connect(closePage, &QShortcut::activated, this, [this] {
    // Emits the tab bar's own signal so the shortcut and the close button share one path for
    // deleting a page.
    if (tabs_->currentIndex() >= 0) emit tabs_->tabCloseRequested(tabs_->currentIndex());
    else close();
  });
  tabs_->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tabs_->tabBar(), &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const int index = tabs_->tabBar()->tabAt(at);
    // A click beside the tabs gives -1, for which there is no page to move.
    if (index < 0) return;
    QMenu menu;
    menu.addAction("Move Tab to New Window", [this, index] { moveTabToNewWindow(index); });
    menu.addAction("Merge All Windows", [this] { coordinator_.mergeAll(this); });
    menu.exec(tabs_->tabBar()->mapToGlobal(at));
  });
}

// Adding the tab reparents the page to this window, whether it is new or comes from another
// window. The page is then brought to the front.
void ServerLogTabGroupWindow::addPage(QWidget* page, const QString& title) {
  const int index = tabs_->addTab(page, title);
  tabs_->setCurrentIndex(index);
  syncTitle();
}

void ServerLogTabGroupWindow::titlePage(QWidget* page, const QString& title) {
  const int index = tabs_->indexOf(page);
  // The coordinator offers each title to every window, so not holding the page is the usual case
  // here.
  if (index < 0) return;
  if (tabs_->tabText(index) != title) tabs_->setTabText(index, title);
  syncTitle();
}

ServerLogTabGroupWindow* ServerLogTabGroupWindow::moveTabToNewWindow(int index) {
  QWidget* page = tabs_->widget(index);
  // An index out of range gives a null page. A lone page stays, since moving it would only trade
  // one window for another and leave this one empty.
  if (!page || tabs_->count() < 2) return nullptr;
  // The text belongs to the tab and goes with it, so it is read before the removal.
  const QString title = tabs_->tabText(index);
  tabs_->removeTab(index);
  auto* window = new ServerLogTabGroupWindow(coordinator_);
  window->addPage(page, title);
  // The new window is offset so both stay visible: from a frame at (100, 80) it goes to (128,
  // 108), unless the screen's edge pushes it back.
  showOnScreen(window, screen(), frameGeometry().topLeft() + QPoint(28, 28));
  bringForward(window);
  // Puts the window in the coordinator's order at once, without waiting for an activation event;
  // until then windows() would not list it.
  coordinator_.windowActivated(window);
  syncTitle();
  return window;
}

// Copies the front tab's text to the window, so a tab's text has to be changed before this is
// called.
void ServerLogTabGroupWindow::syncTitle() {
  const int index = tabs_->currentIndex();
  const QString title = index < 0 ? QString() : tabs_->tabText(index);
  if (windowTitle() != title) setWindowTitle(title);
}

void ServerLogTabGroupWindow::closeIfEmpty() {
  if (tabs_->count() == 0) close();
}

// WA_DeleteOnClose deletes the window only later, so the pages are deleted here to stop their
// streams now. The emptied window also drops out of windows(), so a page opened meanwhile cannot
// join it.
void ServerLogTabGroupWindow::closeEvent(QCloseEvent* event) {
  // Closing the window closes its pages: each one's viewer closes its model and stream.
  while (tabs_->count() > 0) {
    QWidget* page = tabs_->widget(0);
    tabs_->removeTab(0);
    delete page;
  }
  event->accept();
}

void ServerLogTabGroupWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The event comes on losing activation too; only the gaining window moves to the front of the
  // order.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) coordinator_.windowActivated(this);
}

// ---- A page --------------------------------------------------------------------------------------

ServerLogWindowRootView::ServerLogWindowRootView(StoreBridge& bridge, ServerLogViewerTarget target, QWidget* parent)
    : QWidget(parent), bridge_(bridge), target_(std::move(target)) {
  setObjectName("server-log-page");
  setMinimumSize(ServerLogTabGroupWindow::minimumWidth, ServerLogTabGroupWindow::minimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Comes last because refresh() adds its widget to the layout made above.
  refresh();
}

void ServerLogWindowRootView::refresh() {
  const AppStore& store = bridge_.store();
  const bool allows = ServerLogAccessPolicy::allowsStreaming(store.isLocalWorkspaceMode(), store.accountAuthState());
  // An empty showsViewer_ equals neither value, so the first call always builds. While streaming
  // is allowed, a changed account state keeps the running viewer; while it is not, the view is
  // rebuilt on such a change because it is made from that state.
  if (showsViewer_ == allows && (allows || shownState_ == store.accountAuthState())) {
    if (viewer_) viewer_->storeChanged();
    return;
  }
  showsViewer_ = allows;
  shownState_ = store.accountAuthState();
  // Leaving the allowed state closes the viewer and its stream; coming back starts a new one.
  delete viewer_;
  viewer_ = nullptr;
  delete access_;
  access_ = nullptr;
  if (allows) {
    viewer_ = new ServerLogViewerView(bridge_, target_, this);
    // The viewer is the page's child, so capturing the page is sound. A title reported before
    // open() has put the page in a tab matches no tab and is dropped; open() asks the viewer for
    // the name itself.
    viewer_->onTitleChange = [this](const QString& title) {
      if (auto* coordinator = ServerLogWindowCoordinator::shared()) coordinator->titleChanged(this, title);
    };
    layout()->addWidget(viewer_);
    viewer_->storeChanged();
  } else {
    access_ = makeServerLogAccessRevokedView(target_, store.accountAuthState());
    layout()->addWidget(access_);
  }
}

// ---- The coordinator -------------------------------------------------------------------------------

ServerLogWindowCoordinator::ServerLogWindowCoordinator(StoreBridge& bridge) : bridge_(bridge) {
  sharedCoordinator = this;
  // The bridge may keep this callback longer than the coordinator lives, hence the guarded
  // pointer. Refreshing must not open or close pages, as that would alter the map during the loop.
  bridge_.onRefresh([weak = QPointer<ServerLogWindowCoordinator>(this)] {
    if (!weak) return;
    for (const auto& [id, page] : weak->entries_)
      if (page) static_cast<ServerLogWindowRootView*>(page.data())->refresh();
  });
}

ServerLogWindowCoordinator::~ServerLogWindowCoordinator() {
  closeAll();
  // Closed windows may still await their deferred deletion. They are deleted here, while the
  // coordinator they refer to exists.
  for (const auto& window : windowOrder_)
    if (window) delete window.data();
  // A coordinator made later has already taken the pointer over and keeps it.
  if (sharedCoordinator == this) sharedCoordinator = nullptr;
}

ServerLogWindowCoordinator* ServerLogWindowCoordinator::shared() { return sharedCoordinator; }

ServerLogWindowRootView* ServerLogWindowCoordinator::page(const ServerLogViewerTarget& target) const {
  const auto it = entries_.find(target.id());
  return it == entries_.end() || !it->second ? nullptr : static_cast<ServerLogWindowRootView*>(it->second.data());
}

// Returns a copy, so callers may close or activate windows while looping over it. Windows without
// tabs are left out, which covers those that are closing.
std::vector<ServerLogTabGroupWindow*> ServerLogWindowCoordinator::windows() const {
  std::vector<ServerLogTabGroupWindow*> out;
  for (const auto& window : windowOrder_)
    if (window && window->tabs().count() > 0) out.push_back(window.data());
  return out;
}

void ServerLogWindowCoordinator::windowActivated(ServerLogTabGroupWindow* window) {
  // Drops the window's old place along with dead pointers, then puts it first: activating the
  // third of three gives third, first, second.
  std::erase_if(windowOrder_, [window](const auto& held) { return !held || held.data() == window; });
  windowOrder_.insert(windowOrder_.begin(), QPointer<ServerLogTabGroupWindow>(window));
}

ServerLogTabGroupWindow* ServerLogWindowCoordinator::frontmostWindow() const {
  // Qt counts a minimised window as visible, so one may be chosen here; open() then restores it
  // through bringForward().
  for (auto* window : windows())
    if (window->isVisible()) return window;
  return nullptr;
}

void ServerLogWindowCoordinator::titleChanged(ServerLogWindowRootView* page, const QString& title) {
  for (auto* window : windows()) window->titlePage(page, title);
}

void ServerLogWindowCoordinator::open(const ServerLogViewerTarget& target) {
  if (auto* existing = page(target)) {
    // One page per target: bring it forward in its window.
    for (auto* window : windows()) {
      const int index = window->tabs().indexOf(existing);
      if (index < 0) continue;
      window->tabs().setCurrentIndex(index);
      bringForward(window);
      windowActivated(window);
      return;
    }
  }
  // Reached when the target has no live page in any window; a leftover entry is dropped before the
  // new one is stored.
  entries_.erase(target.id());
  auto* page = new ServerLogWindowRootView(bridge_, target);
  entries_[target.id()] = page;
  // The guarded pointer may already be null when destroyed arrives, so an entry that is null or
  // still names this widget is erased. The address is kept as QWidget* to compare with the map's
  // type.
  connect(page, &QObject::destroyed, this, [this, id = target.id(), widget = static_cast<QWidget*>(page)] {
    // A page closed with its tab or window is forgotten; a newer page of the target stays.
    if (const auto it = entries_.find(id); it != entries_.end() && (!it->second || it->second.data() == widget))
      entries_.erase(it);
  });
  // A page that opens signed out has no viewer to ask, so the name is worked out from the target
  // and the discovered IDEs.
  const QString title =
      page->viewer()
          ? page->viewer()->displayProjectName()
          : qs(ServerLogViewerPresentation::displayProjectName(target, bridge_.store().discovery().overviewIDEs()));
  ServerLogTabGroupWindow* window = frontmostWindow();
  if (!window) {
    window = new ServerLogTabGroupWindow(*this);
    // The page goes in before the show, so the window never appears empty or untitled.
    window->addPage(page, title);
    showOnScreen(window, QGuiApplication::primaryScreen(), std::nullopt);
  } else {
    window->addPage(page, title);
  }
  bringForward(window);
  windowActivated(window);
}

void ServerLogWindowCoordinator::closeAll() {
  // Deleting a page runs the destroyed handler, which erases from entries_. The pointers are
  // therefore copied and the map cleared before the first delete.
  std::vector<QPointer<QWidget>> pages;
  for (const auto& [id, page] : entries_) pages.push_back(page);
  entries_.clear();
  for (const auto& page : pages) delete page.data();
  // Deleting a page removes its tab without a close request, so the emptied windows have to be
  // closed here.
  for (auto& window : windowOrder_)
    if (window && window->tabs().count() == 0) window->close();
}

void ServerLogWindowCoordinator::mergeAll(QWidget* into) {
  auto* target = dynamic_cast<ServerLogTabGroupWindow*>(into);
  if (!target || !isLogWindow(target)) return;
  for (auto* window : windows()) {
    if (window == target) continue;
    // Taking the first tab each time keeps the tabs' order. The window must be empty before its
    // close() below, since closeEvent() deletes whatever pages remain.
    while (window->tabs().count() > 0) {
      QWidget* page = window->tabs().widget(0);
      const QString title = window->tabs().tabText(0);
      window->tabs().removeTab(0);
      target->addPage(page, title);
    }
    window->close();
  }
  bringForward(target);
  windowActivated(target);
}

// ---- The log button ------------------------------------------------------------------------------

namespace {

// ">" and "_" side by side, 1.5 points apart, in the bold monospaced face; the focus ring of the
// button around it while it has the keyboard focus.
class ConsoleMark final : public QWidget {
 public:
  ConsoleMark() {
    setFixedSize(32, 32);
    font_.setFamily("monospace");
    font_.setStyleHint(QFont::Monospace);
    font_.setPixelSize(12);
    font_.setBold(true);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font_);
    QColor ink = OverviewAppearancePalette::label(palette());
    ink.setAlphaF(0.84);
    p.setPen(ink);
    const QFontMetricsF metrics(font_);
    const qreal gt = metrics.horizontalAdvance(">"), underscore = metrics.horizontalAdvance("_");
    // Centres both glyphs and the gap as one run. If each is 7 wide the run is 15.5, so it starts
    // at 8.25 and the underscore at 16.75.
    const qreal x = (width() - (gt + 1.5 + underscore)) / 2;
    // Centres the ascent and descent around the middle: 11 and 3 in a height of 32 put the
    // baseline at 20.
    const qreal baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
    p.drawText(QPointF(x, baseline), ">");
    p.drawText(QPointF(x + gt + 1.5, baseline), "_");
    // The keyboard focus belongs to the button around the mark, so the parent is asked.
    if (parentWidget() && parentWidget()->hasFocus()) drawFocusRing(p, rect(), palette(), true);
  }

 private:
  QFont font_;
};

}  // namespace

QWidget* makeServerLogViewerButton(const ServerLogViewerTarget& target,
                                   ServerLogViewerButtonPresentation presentation) {
  // The target is copied because the button outlives this call. The coordinator is looked up at
  // the click, so without one the click does nothing.
  const auto open = [target] {
    if (auto* coordinator = ServerLogWindowCoordinator::shared()) coordinator->open(target);
  };
  if (presentation == ServerLogViewerButtonPresentation::labeled) {
    auto* button = new QPushButton("⌕  Logs");
    button->setObjectName("server-log-button");
    setControlTexts(button, {"Open logs for " + target.applicationName(), "Open logs", target.applicationName(), ""});
    QObject::connect(button, &QPushButton::clicked, button, open);
    return button;
  }
  // The compact forms: the ">_" mark on a round hover surface; the whole button takes clicks.
  const bool standalone = presentation == ServerLogViewerButtonPresentation::standalone;
  AppleMailHoverSurface::Configuration c;
  c.shape = AppleMailHoverShape::circle;
  // The clickable area is taller than the 32-pixel surface, and in the standalone form wider too.
  // Only that form draws its surface at rest.
  c.hitSize = QSizeF(standalone ? 42 : 32, 40);
  c.surfaceSize = QSizeF(32, 32);
  c.hoverSize = QSizeF(24, 24);
  c.hoverEffect = AppleMailHoverEffect::inset;
  c.drawsSurface = standalone;
  c.surfaceOpacity = 0.96;
  c.disabledSurfaceOpacity = 0.72;
  c.shadowOpacity = 0.22;
  c.disabledShadowOpacity = 0.08;
  c.shadowRadius = 16;
  c.disabledShadowRadius = 6;
  c.shadowY = 7;
  c.disabledShadowY = 2;
  auto* button = new AppleMailHoverSurface(c, new ConsoleMark);
  button->setObjectName("server-log-button");
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  setControlTexts(
      button, {"Open console logs for " + target.applicationName(), "Open console logs", target.applicationName(), ""});
  QObject::connect(button, &QAbstractButton::clicked, button, open);
  return button;
}

std::optional<ServerLogViewerTarget> projectRowLogTarget(const AppStore& store, const IdeDiscoveryEntry& entry) {
  const bool starting =
      store.serverLifecycle().overviewStartingServerKeys().contains(OverviewProcessGrouping::lifecycleKey(entry));
  // Whether the row gets a target is decided by projectLogTarget(), from the starting flag, the
  // entry's servers and the Application selected after any stored override.
  return ServerLogViewerPresentation::projectLogTarget(
      entry, starting, store.processPresentation().index.servers(entry),
      OverviewProcessGrouping::selectedApplicationNameForOverviewControls(
          entry, store.idePreferences().selectedApplicationOverride(entry)));
}

}  // namespace velmora::mac
