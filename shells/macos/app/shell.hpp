#pragma once
// The app's shell: the one main window with its content and menu commands, and the tray icon with
// the tray menu built from the core's item list. Closing the window keeps the app running while
// the tray icon shows (it has no other way back then); quitting runs the delegate's sequence.

#include <QAction>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <chrono>
#include <functional>
#include <memory>

#include "content_view.hpp"
#include "shell/main_window_sizing.hpp"
#include "shell/software_updates.hpp"
#include "shell/tray_menu.hpp"
#include "store_bridge.hpp"
#include "window_sizing.hpp"

namespace velmora::mac {

class MainWindow final : public QMainWindow {
 public:
  MainWindow(StoreBridge& bridge, std::function<bool()> keepsRunningWhenClosed, std::function<void()> quit,
             const SettingsEnvironment* settings = nullptr);
  ContentView& content() { return *content_; }
  QAction& cancelRunningCommandAction() { return *cancelRunningCommand_; }
  // Floats above other applications' windows while the store's switch is on.
  void applyLevel(bool alwaysOnTop);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Hands the content's sizing policy to the coordinator when it or the page changed.
  void updateSizing();

  std::function<bool()> keepsRunningWhenClosed_;
  std::function<void()> quit_;
  ContentView* content_;
  QAction* cancelRunningCommand_;
  std::shared_ptr<QtResizableWindow> sizedWindow_;
  std::unique_ptr<MainWindowResizeCoordinator> sizing_;
  std::optional<std::pair<MainWindowResizePolicy, std::string>> sizingRequest_;
  bool watchesScreen_ = false;
};

class Shell {
 public:
  // `quit` runs the application delegate's quit sequence; `settings` holds the controllers the
  // Settings section observes (the application's login-item and Spotlight controllers).
  Shell(StoreBridge& bridge, SoftwareUpdateController updates, std::function<void()> quit,
        const SettingsEnvironment* settings = nullptr);
  MainWindow& window() { return *window_; }
  QMenu& trayMenu() { return *trayMenu_; }
  // Null when the desktop has no tray.
  QSystemTrayIcon* trayIcon() { return trayIcon_.get(); }
  void show();
  // Selects the section and brings the main window to the front.
  void openMainWindow(std::optional<AppStore::Selection> selection);
  void checkForUpdates();
  void presentAbout();

  // "Released" and the date in the locale's medium style, taken in UTC.
  static QString releaseDateText(std::chrono::sys_seconds date, const QLocale& locale);
  // The About panel's credits: the release line, then the author and the contact links that are set.
  static QString aboutCredits(std::optional<std::chrono::sys_seconds> releaseDate, const QLocale& locale);

 private:
  void rebuildTrayMenu();

  StoreBridge& bridge_;
  SoftwareUpdateController updates_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> trayMenu_;
  std::optional<std::vector<TrayMenuItem>> trayItems_;
  std::optional<bool> trayBusy_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace velmora::mac
