/*
 * Runs the main window, the tray icon with its menu, and the update and about dialogs. Shell owns
 * the window and the tray parts, and both classes register with the store bridge, so a store
 * refresh updates the window's level, sizing and cancel command as well as the tray menu. Tray and
 * menu bar actions come back through Shell, which sets the store's selection, raises the window,
 * opens a dialog or quits. Whether closing the window hides it or quits depends on the tray icon
 * being visible at that moment. The bridge is held by reference and must outlive both objects.
 */
#include "shell.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QMenuBar>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QUrl>

#include <QWindow>
#include "app_icons.hpp"
#include "shell/about_panel.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// Gives each action a fixed object name that does not depend on its title. Navigation items take
// theirs from the section's identifier; a divider gets an empty string, though the tray menu adds
// its separators without asking for a name.
QString itemObjectName(const TrayMenuItem& item) {
  using K = TrayMenuItem::Kind;
  switch (item.kind) {
    case K::navigation:
      return qs("tray-" + SectionPresentation::of(item.selection).identifier);
    case K::about:
      return "tray-about";
    case K::settings:
      return "tray-settings";
    case K::checkForUpdates:
      return "tray-check-for-updates";
    case K::signIn:
      return "tray-sign-in";
    case K::logOut:
      return "tray-log-out";
    case K::quit:
      return "quit-velmora";
    case K::divider:
      break;
  }
  return {};
}

}  // namespace

MainWindow::MainWindow(StoreBridge& bridge, std::function<bool()> keepsRunningWhenClosed, std::function<void()> quit,
                       const SettingsEnvironment* settings)
    : keepsRunningWhenClosed_(std::move(keepsRunningWhenClosed)), quit_(std::move(quit)) {
  setObjectName("main");
  setWindowTitle("Velmora");
  resize(728, 593);
  content_ = new ContentView(bridge, this, settings);
  setCentralWidget(content_);
  // The resize and move handlers use this object without a null check. Qt holds back those events
  // until a window is shown, so the earlier resize() does not reach the handlers before this line.
  // Showing the window earlier in the constructor would break that.
  sizedWindow_ = std::make_shared<QtResizableWindow>(*this);
  // Needs the content view, whose current policy and identity are its starting values.
  sizing_ = std::make_unique<MainWindowResizeCoordinator>(bridge.store().actor(), bridge.store().userDefaults(),
                                                          content_->resizePolicy(), content_->navigationIdentity());

  // Menu commands: no new-window items; the Operations menu cancels the running command.
  auto* operations = menuBar()->addMenu("Operations");
  cancelRunningCommand_ = operations->addAction("Cancel Running Command");
  cancelRunningCommand_->setObjectName("cancel-running-command");
  cancelRunningCommand_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
  QObject::connect(cancelRunningCommand_, &QAction::triggered,
                   [&bridge] { bridge.store().foreground().cancelRunningCommand(); });
  // Run once below for the starting state and then at each bridge refresh. It captures this
  // window, so the bridge must not refresh after the window is gone.
  const auto refresh = [this, &bridge] {
    cancelRunningCommand_->setEnabled(canCancelRunningCommand(bridge.store()));
    applyLevel(bridge.store().isMainWindowAlwaysOnTop());
    updateSizing();
  };
  bridge.onRefresh(refresh);
  refresh();
  content_->onSizingChanged([this] { updateSizing(); });
  sizing_->viewMovedToWindow(sizedWindow_);
}

// Reached from both store refreshes and the content's own sizing changes. The last policy and
// identity pair is remembered, so a refresh that alters neither does not make the coordinator size
// the window again.
void MainWindow::updateSizing() {
  auto request = std::pair(content_->resizePolicy(), content_->navigationIdentity());
  if (sizingRequest_ == request) return;
  sizingRequest_ = request;
  sizing_->update(request.first, request.second, sizedWindow_);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  sizedWindow_->resized(event->oldSize(), event->size());
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  sizedWindow_->moved();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Qt sends ActivationChange on losing activation as well as on gaining it; the second test lets
  // only the gain through.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) sizedWindow_->becameActive();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Each time the content comes on screen the Codex sessions may be monitored.
  content_->startCodexSessionMonitoring();
  // The native window handle may not exist before the window is shown, so the screen signal is
  // connected here. The flag keeps later shows, such as reopening from the tray, from adding a
  // second connection.
  if (!watchesScreen_ && windowHandle()) {
    watchesScreen_ = true;
    QObject::connect(windowHandle(), &QWindow::screenChanged, this, [this] { sizedWindow_->screenChanged(); });
  }
}

void MainWindow::applyLevel(bool alwaysOnTop) {
  // Only this window floats; its level changes only when it differs from the wanted one.
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == alwaysOnTop) return;
  // Read before the flag changes, because afterwards the window counts as hidden. A window that
  // was already hidden in the tray must stay hidden.
  const bool wasVisible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, alwaysOnTop);
  if (wasVisible) show();  // changing the flags hides the window
}

// Both paths ignore the event, so Qt itself never closes the window: it is either hidden here or
// left to the quit callback. The predicate is asked at each close, so a tray icon that has since
// gone away changes the outcome.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (keepsRunningWhenClosed_ && keepsRunningWhenClosed_()) {
    hide();
    event->ignore();
    return;
  }
  // With no way back into a hidden window, closing it quits.
  event->ignore();
  if (quit_) quit_();
}

Shell::Shell(StoreBridge& bridge, SoftwareUpdateController updates, std::function<void()> quit,
             const SettingsEnvironment* settings)
    : bridge_(bridge), updates_(std::move(updates)), quit_(std::move(quit)), trayMenu_(std::make_unique<QMenu>()) {
  trayMenu_->setObjectName("tray-menu");
  trayMenu_->setAccessibleName("Velmora");
  // Without a system tray the icon stays null and closing the window quits. The menu is still
  // built, because its shortcuts are also given to the window.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    trayIcon_ = std::make_unique<QSystemTrayIcon>(VelmoraAppIcons::cachedMenuBarIcon());
    trayIcon_->setToolTip("Velmora");
    // The icon does not take ownership of the menu; Shell keeps it alive.
    trayIcon_->setContextMenu(trayMenu_.get());
  }
  window_ = std::make_unique<MainWindow>(
      bridge, [this] { return trayIcon_ && trayIcon_->isVisible(); }, quit_, settings);
  auto* app = window_->menuBar()->addMenu("Velmora");
  auto* about = app->addAction("About Velmora");
  about->setObjectName("menu-about");
  QObject::connect(about, &QAction::triggered, [this] { presentAbout(); });
  auto* check = app->addAction("Check for Updates…");
  check->setObjectName("menu-check-for-updates");
  QObject::connect(check, &QAction::triggered, [this] { checkForUpdates(); });
  // addMenu() put this menu after Operations; inserting it before the first action moves it to the
  // front.
  window_->menuBar()->insertMenu(window_->menuBar()->actions().first(), app);
  // Must follow the window's creation, since rebuilding adds and removes actions on the window.
  rebuildTrayMenu();
  bridge_.onRefresh([this] { rebuildTrayMenu(); });
}

void Shell::rebuildTrayMenu() {
  auto& store = bridge_.store();
  const auto presentation = TrayMenu::sessionPresentation(store.isLocalWorkspaceMode(), store.accountAuthState());
  const auto items = TrayMenu::items(presentation);
  const bool busy = store.accountSession().isAccountAuthBusy();
  // Refreshes that change neither the items nor the busy state leave the existing actions in
  // place.
  if (trayItems_ == items && trayBusy_ == busy) return;
  trayItems_ = items;
  trayBusy_ = busy;
  // The window must let go of the actions first: QMenu::clear() deletes only those it owns that no
  // other widget shows. Otherwise old actions would live on in the window and their shortcuts
  // would clash with the new ones.
  for (QAction* action : trayMenu_->actions()) {
    window_->removeAction(action);
  }
  trayMenu_->clear();
  for (const auto& item : items) {
    if (item.kind == TrayMenuItem::Kind::divider) {
      trayMenu_->addSeparator();
      continue;
    }
    auto* action = trayMenu_->addAction(symbolGlyph(item.systemImage()) + "  " + qs(item.title()));
    action->setObjectName(itemObjectName(item));
    action->setEnabled(TrayMenu::isEnabled(item, presentation, busy));
    if (const auto shortcut = item.shortcut()) {
      action->setShortcut(QKeySequence(qs(*shortcut)));
      // The window answers the same shortcuts.
      window_->addAction(action);
    }
    using K = TrayMenuItem::Kind;
    switch (item.kind) {
      case K::navigation:
        // The selection is captured by value, because the item belongs to a local list that is
        // gone when the action fires.
        QObject::connect(action, &QAction::triggered, [this, s = item.selection] { openMainWindow(s); });
        break;
      case K::settings:
        QObject::connect(action, &QAction::triggered, [this] { openMainWindow(AppStore::Selection::settings); });
        break;
      case K::signIn:
        // No selection is passed, so the window comes forward on whatever the store has selected.
        QObject::connect(action, &QAction::triggered, [this] { openMainWindow(std::nullopt); });
        break;
      case K::logOut:
        QObject::connect(action, &QAction::triggered, [this] { bridge_.store().account().logoutAccount(); });
        break;
      case K::about:
        QObject::connect(action, &QAction::triggered, [this] { presentAbout(); });
        break;
      case K::checkForUpdates:
        QObject::connect(action, &QAction::triggered, [this] { checkForUpdates(); });
        break;
      case K::quit:
        QObject::connect(action, &QAction::triggered, [this] {
          if (quit_) quit_();
        });
        break;
      case K::divider:
        break;
    }
  }
}

// The selection is set first so that the window appears on the wanted section. Showing brings back
// a hidden window, raising lifts a covered one and activating asks for keyboard focus; an empty
// selection leaves the current one alone.
void Shell::openMainWindow(std::optional<AppStore::Selection> selection) {
  if (selection) bridge_.store().selection.set(*selection);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void Shell::checkForUpdates() {
  // No update framework exists here, so there is never an updater to ask.
  auto* box = new QMessageBox(QMessageBox::Information, "Velmora", qs(SoftwareUpdateController::unavailableAlertTitle),
                              QMessageBox::Ok, window_.get());
  box->setObjectName("software-updates-unavailable");
  box->setInformativeText(qs(updates_.unavailableAlertText()));
  // open() returns at once, so the box must outlive this function; it is allocated on the heap and
  // deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  window_->activateWindow();
  box->open();
}

QString Shell::releaseDateText(std::chrono::sys_seconds date, const QLocale& locale) {
  // Rounds down to the UTC day without converting to local time, so 23:30 UTC on 5 March remains 5
  // March everywhere.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(date)};
  const QDate calendarDate(int(day.year()), int(unsigned(day.month())), int(unsigned(day.day())));
  // Qt has no medium date style: the long one without the weekday, with the short month name.
  QString format = locale.dateFormat(QLocale::LongFormat);
  // For a long format of "dddd, MMMM d, yyyy" this leaves "MMMM d, yyyy", and the next step gives
  // "MMM d, yyyy", as in "Released Mar 5, 2024". Four d's are required, so the day number's own
  // "d" survives. The later trim drops a space left behind where the weekday came last.
  format.remove(QRegularExpression("d{4}[,.]?\\s*"));
  format.replace("MMMM", "MMM");
  return "Released " + locale.toString(calendarDate, format.trimmed());
}

QString Shell::aboutCredits(std::optional<std::chrono::sys_seconds> releaseDate, const QLocale& locale) {
  // The 6-point spacer, the release line and its 15-point spacer, then the author and contact links
  // that have a value.
  QString html = "<div align=\"center\"><div style=\"font-size:1px; line-height:6px;\">&nbsp;</div>";
  if (releaseDate)
    html += "<div style=\"font-size:small;\">" + releaseDateText(*releaseDate, locale).toHtmlEscaped() +
            "</div><div style=\"line-height:15px;\">&nbsp;</div>";
  if (const auto author = VelmoraAboutPanel::authorName()) {
    html += "<div style=\"font-size:small;\">Author</div>";
    // Names, labels and addresses are escaped before joining the markup, so a character such as &
    // or < is shown as text.
    const auto name = qs(*author).toHtmlEscaped();
    const auto homepage = VelmoraAboutPanel::homepageURL();
    html += homepage ? "<div><a style=\"font-size:small;\" href=\"" + qs(*homepage).toHtmlEscaped() + "\">" + name +
                           "</a></div>"
                     : "<div style=\"font-size:small;\">" + name + "</div>";
  }
  QString icons;
  const auto bundle = AppBundle::main();
  for (const auto& link : VelmoraAboutPanel::contactLinks()) {
    // Links without an address are skipped; if none remains, the icon row and its top margin are
    // left out too.
    if (!link.url) continue;
    const auto icon = VelmoraAppResourceLocator::url(bundle, link.iconResourceName, "png", std::string("About"));
    const auto label = qs(link.label).toHtmlEscaped();
    // A link whose image is not found falls back to a glyph, and its title still carries the
    // label.
    const QString image = icon ? "<img width=\"14\" height=\"14\" alt=\"" + label + "\" src=\"" +
                                     QUrl::fromLocalFile(qs(*icon)).toString().toHtmlEscaped() + "\">"
                               : symbolGlyph("link");
    icons += "&nbsp;&nbsp;<a title=\"" + label + "\" href=\"" + qs(*link.url).toHtmlEscaped() + "\">" + image +
             "</a>&nbsp;&nbsp;";
  }
  if (!icons.isEmpty()) html += "<div style=\"margin-top:20px;\">" + icons + "</div>";
  return html + "</div>";
}

void Shell::presentAbout() {
  const auto info = VelmoraAboutInfo::from(AppBundle::main());
  QString version;
  // Version 1.4 with build 27 reads "Version 1.4 (27)". An empty build drops the brackets, and
  // without a version the line stays blank, even if there is a build.
  if (info.version) {
    version = "Version " + qs(*info.version);
    if (const auto build = info.panelBuild(); !build.empty()) version += " (" + qs(build) + ")";
  }
  auto* box = new QMessageBox(QMessageBox::NoIcon, "About " + qs(info.applicationName),
                              "<b>" + qs(info.applicationName).toHtmlEscaped() + "</b><br>" + version.toHtmlEscaped(),
                              QMessageBox::Ok, window_.get());
  box->setObjectName("about-panel");
  box->setTextFormat(Qt::RichText);
  box->setInformativeText(aboutCredits(info.releaseDate(), QLocale::system()));
  box->setTextInteractionFlags(Qt::TextBrowserInteraction);
  if (!QApplication::windowIcon().isNull()) box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
  box->setAttribute(Qt::WA_DeleteOnClose);
  window_->activateWindow();
  box->open();
}

// The tray icon goes first, so by the time the window can be closed the visibility test already
// finds the icon and hides the window instead of quitting.
void Shell::show() {
  if (trayIcon_) trayIcon_->show();
  window_->show();
}

}  // namespace velmora::mac
