#pragma once
// The Projects page: the discovered projects by product in a 240-point sidebar (a compact picker
// in the header below 840 points), one project kept selected as projects come and go, and the
// selected project's detail page: the identity header with its actions, then Configuration,
// Database and Process Monitor, and the danger zone. Every control writes through the store's
// members; the page keeps only the selection (in the caller's state when given, so it survives
// leaving the tab) and rebuilds a part only when the values it shows changed.

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ide_config/scoped_value_draft.hpp"
#include "pages.hpp"
#include "projects_page/page_layout.hpp"
#include "projects_page/process_presentation.hpp"
#include "shell/projects_page_model.hpp"

class QDialog;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QScrollArea;
class QStackedLayout;
class QTimer;

namespace velmora::mac {

// The selection and the project order at the last reconciliation.
struct ProjectsSelectionState {
  std::optional<std::string> selectedProjectID;
  std::vector<std::string> previousOrderedProjectIDs;
  // Told when the user chose another project (a reconciliation during a refresh is not told).
  std::function<void()> chosen;
};

// The parts of the detail page that the project configuration views build. Without a plug-ins
// sheet the page only records that it was asked for; without a guidance block its frame holds a
// stand-in.
struct ProjectsDetailViewFactories {
  std::function<QDialog*(AppStore& store, const IdeDiscoveryEntry& entry, QWidget* parent)> plugins;
  // The AI guidance block for the entry and its selected Application, at the page's column width.
  std::function<QWidget*(AppStore& store, const IdeDiscoveryEntry& entry, const std::string& applicationName,
                         ProjectsDetailLayoutMode layoutMode, double detailContentWidth)>
      aiGuidance;
};
ProjectsDetailViewFactories& projectsDetailViewFactories();

class IDEProjectListView final : public WorkspacePage {
 public:
  // `selection` none: the page keeps its own.
  IDEProjectListView(AppStore& store, ProjectsSelectionState* selection, QWidget* parent = nullptr);
  void refresh(AppStore& store) override;

  const ProjectsPageLayout& pageLayout() const { return layout_; }
  const std::optional<std::string>& selection() const { return selection_->selectedProjectID; }
  // The page's sheet flag: the Plugins button sets it, the sheet's end clears it.
  bool isPluginsPresented() const { return isPluginsPresented_; }
  // Writes the selection (a sidebar row or the picker) and shows that project.
  void select(const std::string& projectID);
  // How often the detail page and the sidebar were built (an unchanged refresh builds neither), and
  // how often one part of the detail page was built again in place.
  std::uint64_t detailBuilds() const { return detailBuilds_; }
  std::uint64_t detailPartBuilds() const { return detailPartBuilds_; }
  std::uint64_t sidebarBuilds() const { return sidebarBuilds_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void reconcileSelection();
  void present(bool force);
  void buildSidebar();
  void buildDetail();
  // The detail page's parts, each in a holder of its own: a store change builds again only the parts
  // whose values changed, in place, the rest of the page untouched.
  enum class DetailPart { header, configuration, performance, databaseAndProcesses, aiGuidance, dangerZone };
  struct BuiltPart {
    QWidget* holder = nullptr;
    std::optional<ProjectsDetailModel> builtFor;
    std::vector<std::string> context;
  };
  QWidget* partHolder(DetailPart part);
  void buildPart(DetailPart part, const ProjectsDetailModel& m);
  QWidget* partContent(DetailPart part, const ProjectsDetailModel& m);
  // False when a part that changed holds a control the user is pressing: it is built once released.
  bool updateParts(const ProjectsDetailModel& m);
  ProjectsDetailModel partModel(const ProjectsDetailModel& m, DetailPart part) const;
  std::vector<std::string> partContext(DetailPart part) const;
  QWidget* emptyState(const EmptyIDEProjectStateTexts& texts);
  QWidget* header(const ProjectsDetailModel& m);
  QWidget* actionSlot(const ProjectsDetailModel& m);
  // The scrolled sections, handed to `area` before they are built when one is given.
  QWidget* sections(const ProjectsDetailModel& m, QScrollArea* area);
  QWidget* configurationSection(const ProjectsDetailModel& m);
  QWidget* performanceSection(const ProjectsDetailModel& m);
  QWidget* maintenanceGrid(const ProjectsDetailModel& m);
  QWidget* workspaceHeaderActions(const ProjectsDetailModel& m);
  // Absent for a project that needs an Application and is no APD project with a manual access key.
  QWidget* accessSurface(const ProjectsDetailModel& m);
  QWidget* ideSurface(const ProjectsDetailModel& m);
  void presentPluginsSheet(const IdeDiscoveryEntry& entry);
  QWidget* databaseSection(const ProjectsDetailModel& m);
  QWidget* sqlBundleRow(const ProjectsDetailModel& m, const ProjectsDetailModel::SQLBundleState& bundle, bool canUseSQL);
  QWidget* restoreRow(const ProjectsDetailModel& m, bool canRestoreDatabase,
                      const std::optional<std::string>& unavailableMessage);
  void commitRestoreDraft(const IdeDiscoveryEntry& entry);
  void chooseBackupFile(const IdeDiscoveryEntry& entry);
  QWidget* processesSection(const ProjectsDetailModel& m);
  QWidget* dangerZone(const ProjectsDetailModel& m);
  QWidget* projectAISection(const ProjectsDetailModel& m);
  void confirmMaintenance(bool fullClean, const IdeDiscoveryEntry& entry);
  // The figures a scan changes (the resource line, the process rows) are updated in place.
  void updateFigures(const ProjectsDetailModel& m);
  // Tab goes through the sidebar, then the header's actions, then the sections.
  void updateTabOrder();

  AppStore& store_;
  ProjectsSelectionState ownSelection_;
  ProjectsSelectionState* selection_;
  ProjectsListModel list_;
  std::optional<ProjectsDetailModel> detail_;
  ProjectsPageLayout layout_;
  bool shown_ = false;
  std::optional<std::pair<std::vector<ProjectsSidebarSectionModel>, bool>> builtSidebarFor_;
  std::optional<std::string> builtSidebarSelection_;
  std::optional<std::pair<ProjectsDetailModel, ProjectsPageLayout>> builtDetailFor_;
  std::optional<bool> builtEmpty_;
  QStackedLayout* stack_;
  QWidget* emptyHolder_;
  QWidget* content_;
  QWidget* sidebar_ = nullptr;
  QWidget* divider_;
  QWidget* detailHolder_;
  QWidget* detailPage_ = nullptr;
  QPointer<QMessageBox> confirmation_;
  // The selected project's database access check: at once when the identity changes, then every
  // 30 seconds, with the entry of that moment.
  void refreshDatabaseAccessIfNeeded(const std::optional<OverviewIDEGroup>& group);
  std::optional<IDEProjectDatabaseAccessRefreshIdentity> refreshIdentity_;
  std::optional<IdeDiscoveryEntry> refreshEntry_;
  TaskHandle refreshTask_;
  QTimer* refreshTimer_;
  QLabel* resources_ = nullptr;
  QWidget* processList_ = nullptr;
  std::optional<std::pair<std::vector<ProjectsProcessItem>, std::optional<std::string>>> shownProcesses_;
  // The backup path being typed, by project, against the store's path.
  ScopedValueDraft<std::string, std::string> restoreDraft_;
  // The AI guidance block and its identity, kept across rebuilds of the detail page.
  QPointer<QWidget> aiBlock_;
  std::string aiBlockIdentity_;
  bool isPluginsPresented_ = false;
  QPointer<QDialog> pluginsSheet_;
  std::map<DetailPart, BuiltPart> parts_;
  QTimer* pressedRetry_ = nullptr;
  std::uint64_t detailBuilds_ = 0;
  std::uint64_t detailPartBuilds_ = 0;
  std::uint64_t sidebarBuilds_ = 0;
};

}  // namespace velmora::mac
