#pragma once
// Server logs open in windows of their own: one page per project and Application, gathered as the
// tabs of log windows. A new page joins the frontmost log window; "Merge All" gathers every page
// into one window, and a tab can move out to a window of its own. A page shows the live viewer
// while the account may stream (or the app runs in local workspace mode) and the signed-out view
// otherwise; the window stays open either way.

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTabWidget>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server_ops/server_log_stream.hpp"
#include "store_bridge.hpp"

namespace velmora::mac {

class ServerLogViewerView;
class ServerLogWindowCoordinator;

// One window of log pages; its tab bar shows once it holds two.
class ServerLogTabGroupWindow final : public QMainWindow {
 public:
  static constexpr int width = 920, height = 620, minimumWidth = 620, minimumHeight = 360;

  explicit ServerLogTabGroupWindow(ServerLogWindowCoordinator& coordinator);
  QTabWidget& tabs() const { return *tabs_; }
  void addPage(QWidget* page, const QString& title);
  // Moves the page at `index` out into a new window of its own.
  ServerLogTabGroupWindow* moveTabToNewWindow(int index);
  void titlePage(QWidget* page, const QString& title);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void syncTitle();
  void closeIfEmpty();
  ServerLogWindowCoordinator& coordinator_;
  QTabWidget* tabs_;
};

// What one page shows: the viewer, or why it shows none.
class ServerLogWindowRootView final : public QWidget {
 public:
  ServerLogWindowRootView(StoreBridge& bridge, ServerLogViewerTarget target, QWidget* parent = nullptr);
  const ServerLogViewerTarget& target() const { return target_; }
  void refresh();
  // The live viewer, or none while the signed-out view shows.
  ServerLogViewerView* viewer() const { return viewer_; }

 private:
  StoreBridge& bridge_;
  ServerLogViewerTarget target_;
  std::optional<bool> showsViewer_;
  std::optional<AccountAuthState> shownState_;
  ServerLogViewerView* viewer_ = nullptr;
  QWidget* access_ = nullptr;
};

class ServerLogWindowCoordinator final : public QObject {
 public:
  explicit ServerLogWindowCoordinator(StoreBridge& bridge);
  ~ServerLogWindowCoordinator() override;

  // The app's coordinator, for the log buttons of the pages; none before the app makes it.
  static ServerLogWindowCoordinator* shared();

  // Brings the target's page forward, making it when it has none.
  void open(const ServerLogViewerTarget& target);
  // Closes every page (their streams stop); the windows go with their last page.
  void closeAll();
  // Gathers every log page into `window`'s tabs; nothing unless it is a log window.
  void mergeAll(QWidget* window);

  std::size_t pageCount() const { return entries_.size(); }
  ServerLogWindowRootView* page(const ServerLogViewerTarget& target) const;
  // Every log window in the order they were last active, the frontmost first.
  std::vector<ServerLogTabGroupWindow*> windows() const;
  void windowActivated(ServerLogTabGroupWindow* window);
  void titleChanged(ServerLogWindowRootView* page, const QString& title);

 private:
  ServerLogTabGroupWindow* frontmostWindow() const;
  StoreBridge& bridge_;
  // Held as QWidget: a page's destroyed signal comes from ~QWidget, when it is no root view any more.
  std::map<std::string, QPointer<QWidget>> entries_;
  std::vector<QPointer<ServerLogTabGroupWindow>> windowOrder_;
};

enum class ServerLogViewerButtonPresentation { standalone, secondarySegment, labeled };

// The button that opens the target's log window.
QWidget* makeServerLogViewerButton(const ServerLogViewerTarget& target, ServerLogViewerButtonPresentation presentation);

// A project row's log target (while its server starts or runs, for the selected Application).
std::optional<ServerLogViewerTarget> projectRowLogTarget(const AppStore& store, const IdeDiscoveryEntry& entry);

}  // namespace velmora::mac
