#pragma once
// The main window's content: the account screens or the workspace (the top bar above the page of
// the current section), the workspace's alerts and confirmation dialogs, and project import by
// the top bar's button or by dropping folders and archives on the window.

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QWidget>
#include <optional>

#include "account/account_sheets.hpp"
#include "account/auth_view.hpp"
#include "failure_details_sheet.hpp"
#include "pages.hpp"
#include "profile/account_profile_settings_view.hpp"
#include "projects_page.hpp"
#include "shell/main_content.hpp"
#include "store_bridge.hpp"

namespace velmora::mac {

class ContentView final : public QWidget {
 public:
  // `settings`: the login-item and Spotlight controllers for the Settings section (may be null).
  explicit ContentView(StoreBridge& bridge, QWidget* parent = nullptr, const SettingsEnvironment* settings = nullptr);
  void refresh();
  WorkspacePage* page() const { return page_; }
  MainWindowResizePolicy resizePolicy() const;
  // The selected tab's name: the page the window's size follows.
  std::string navigationIdentity() const;
  // Called when the overview's or the top bar's measured height changed.
  void onSizingChanged(std::function<void()> listener) { sizingChanged_ = std::move(listener); }
  void chooseProjectImportSource();
  // The main window's content came on screen: the Codex sessions may be monitored from now on.
  void startCodexSessionMonitoring() { store().codexSessions().startMonitoring(); }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct TopBarState {
    TopBarLayout layout;
    AppStore::Selection selection = AppStore::Selection::overview;
    bool isImporting = false;
    bool operator==(const TopBarState&) const = default;
  };
  void refreshTopBar();
  void refreshPage();
  void refreshStatusLine();
  void refreshDialogs();
  // The profile and security sheet, presented while the store asks for it.
  void refreshProfileSheet();
  void refreshPollingContext();
  // The Build Accelerator preload follows the Projects page's project and the dry-run setting.
  void refreshBuildAcceleratorPreloadSelection();
  // True when a measurement changed.
  bool measureOverview();
  // While the page's new rows wait for the window to take their size, the page keeps its last
  // frame: drawn at the old size they would show squashed for a frame.
  void holdPageFrames();
  void releasePageFrames();
  void setDropTarget(bool isTarget);
  AppStore& store() const { return bridge_.store(); }

  // The account screen for `content`, made new whenever the content changes: a replaced screen goes
  // with its view state.
  void refreshAccountScreen(MainContent content);

  StoreBridge& bridge_;
  const SettingsEnvironment* settings_;
  QStackedLayout* root_;
  QWidget* accountScreen_ = nullptr;
  std::optional<MainContent> accountContent_;
  std::shared_ptr<AuthViewStoreLink> authLink_;
  QWidget* workspace_;
  QWidget* topBar_;
  QHBoxLayout* topBarLayout_;
  std::optional<TopBarState> topBarState_;
  QWidget* pageHolder_;
  // The store's one-line status of the last or current action, under the page (not under the
  // overview, whose window is sized to its cards).
  QLabel* statusLine_;
  WorkspacePage* page_ = nullptr;
  std::optional<AppStore::Selection> pageSelection_;
  // The Projects page's selection, kept while other pages show.
  ProjectsSelectionState projectsSelection_;
  QWidget* dropOverlay_;
  MainContentSizing sizing_;
  std::function<void()> sizingChanged_;
  bool holdsPageFrames_ = false;
  bool awaitsResize_ = false;
  QTimer* releaseFallback_;
  std::optional<StoredCommandSettings> pollingSettings_;
  std::optional<std::pair<std::optional<std::string>, bool>> preloadSelection_;
  QPointer<QMessageBox> confirmation_;
  std::string confirmationKey_;
  QPointer<QMessageBox> alert_;
  std::string alertID_;
  QPointer<FailureDetailsSheet> failureSheet_;
  QPointer<AccountProfileSettingsView> profileSheet_;
  // The passkey offer after a new account's first sign-in, while the store publishes it.
  void refreshPasskeyPrompt(bool workspaceShown);
  QPointer<EnablePasskeyPromptView> passkeyPrompt_;
  std::string passkeyPromptID_;
};

}  // namespace velmora::mac
