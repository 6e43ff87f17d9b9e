#pragma once
// The AI guidance section of a project's page: the managed guidance items of the project's
// AGENTS.md for its selected Application, grouped by category, with a switch per item, the
// selected item's full text and prompt copy, and the file's reveal and copy actions for the
// section header. The view reads and changes the catalog only through the two operations it is
// given (bound to the store); one change runs at a time, and the engine writes the file.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "project_config/ai_guidance.hpp"
#include "projects_page/page_layout.hpp"
#include "runner/engine_command.hpp"
#include "store/app_store.hpp"
#include "support/actor_task.hpp"

class QTimer;

namespace velmora::mac {

struct ProjectAIGuidanceInputs {
  explicit ProjectAIGuidanceInputs(IdeDiscoveryEntry project) : entry(std::move(project)) {}
  IdeDiscoveryEntry entry;
  std::string applicationName;  // as the host knows it (untrimmed)
  ProjectsDetailLayoutMode layoutMode = ProjectsDetailLayoutMode::oneColumn;
  double detailContentWidth = 0;
  std::function<void(const std::string&)> showFileInFinder;
  std::function<void(const std::string&)> copyFilePath;
  std::function<void(const std::string&)> copyPromptText;
  std::function<Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>(TaskHandle, IdeDiscoveryEntry)> inspect;
  std::function<Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>>(TaskHandle, std::string, bool,
                                                                           IdeDiscoveryEntry)>
      setEnabled;
  MainActor* actor = nullptr;
};

// The store's guidance read and switch, the Dry Run setting read at the moment of each switch.
void bindStoreGuidanceOperations(ProjectAIGuidanceInputs& inputs, AppStore& store);

class ProjectAIGuidanceView final : public QWidget {
 public:
  explicit ProjectAIGuidanceView(ProjectAIGuidanceInputs inputs, QWidget* parent = nullptr);
  ~ProjectAIGuidanceView() override;
  // "projects-ai-" + project id + "-" + the untrimmed Application name: another one needs a new view.
  std::string identity() const;
  // The header's file actions; the view keeps them current (shown only for a loaded catalog).
  QWidget* headerAccessory() const { return accessory_; }
  const ProjectAIGuidancePageModel& model() const { return model_; }
  // The page's new column layout; what is loaded stays.
  void setLayout(ProjectsDetailLayoutMode layoutMode, double detailContentWidth);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void loadGuidance();
  void requestToggle(const ApplicationAgentsGuidanceItem& item, bool enabled);
  void render();
  void renderAccessory();
  QWidget* loadedContent(const ApplicationAgentsGuidanceCatalogReport& catalog);
  QWidget* detail(const ApplicationAgentsGuidanceItem& item, bool showsToggle);
  QWidget* toggle(const ApplicationAgentsGuidanceItem& item, const std::string& objectName);
  void copyPrompt(const ApplicationAgentsGuidanceItem& item);
  static Async<void> loadBody(QPointer<ProjectAIGuidanceView> self, ProjectAIGuidanceInputs inputs, TaskHandle task);
  static Async<void> toggleBody(QPointer<ProjectAIGuidanceView> self, ProjectAIGuidanceInputs inputs,
                                ApplicationAgentsGuidanceItem item, bool enabled, TaskHandle task);

  ProjectAIGuidanceInputs inputs_;
  ProjectAIGuidancePageModel model_;
  TaskHandle loadTask_;
  bool loadStarted_ = false;
  QWidget* surface_;
  QWidget* content_ = nullptr;
  QPointer<QWidget> accessory_;
  ProjectAIGuidanceCopyFeedback copyFeedback_;
  std::string copyItemID_;
  QTimer* copyReset_;
};

// The section as a page shows it: the "AGENTS.md" title with the file actions, then the view.
QWidget* makeProjectAIGuidanceSection(ProjectAIGuidanceInputs inputs);

}  // namespace velmora::mac
