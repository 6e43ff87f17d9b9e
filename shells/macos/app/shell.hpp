#pragma once
// The app's shell: the one main window and the tray icon with its menu. Closing the window keeps
// the app running while the tray icon shows (it has no other way back then); Quit Velmora ends it.

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

namespace velmora::mac {

class MainWindow final : public QMainWindow {
 public:
  explicit MainWindow(std::function<bool()> keepsRunningWhenClosed);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<bool()> keepsRunningWhenClosed_;
};

class Shell {
 public:
  Shell();
  MainWindow& window() { return *window_; }
  QMenu& trayMenu() { return *trayMenu_; }
  QAction& quitAction() { return *quitAction_; }
  // Null when the desktop has no tray.
  QSystemTrayIcon* trayIcon() { return trayIcon_.get(); }
  void show();

  static QIcon appIcon();

 private:
  std::unique_ptr<QMenu> trayMenu_;
  QAction* quitAction_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace velmora::mac
