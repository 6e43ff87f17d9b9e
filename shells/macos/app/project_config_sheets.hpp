#pragma once
// The two sheets of an Application's run configuration: the server heap limit and the VM
// arguments. Each is a window-modal dialog that loads the Application's snapshot through the store
// when shown, keeps the user's draft, and saves with the snapshot's revision; it closes itself
// after a successful save and keeps its draft, with the error shown, after a failure. Escape and
// closing are refused while a save runs.

#include <memory>

#include "project_config/application_sheets.hpp"
#include "save_guarded_sheet.hpp"
#include "store/app_store.hpp"
#include "support/actor_task.hpp"

class QBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velmora::mac {

class OverviewGlyph;

struct ApplicationSheetInputs {
  AppStore* store = nullptr;
  IdeDiscoveryEntry entry;
  std::string projectName;
  std::string applicationName;
  std::string configPath;
};

// The lifecycle both sheets share, written once; a sheet adds its controls and draws the model.
template <class Model>
class ApplicationConfigSheet : public SaveGuardedSheet {
 public:
  const Model& model() const { return model_; }

 protected:
  ApplicationConfigSheet(ApplicationSheetInputs inputs, QWidget* parent, const char* objectName);
  ~ApplicationConfigSheet() override;
  void showEvent(QShowEvent* event) override;
  bool isSaving() const override { return model_.isSaving(); }
  virtual void render() = 0;
  void save();
  // Cancel and the default Save at the end of `footer`.
  void addCancelAndSave(QBoxLayout* footer, const char* cancelName, const char* saveName);
  // Cancel while no save runs, Save while the model may save.
  void renderCancelAndSave();

  ApplicationSheetInputs inputs_;
  Model model_;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;

 private:
  static Async<void> loadBody(QPointer<ApplicationConfigSheet> self, TaskHandle task);
  static Async<void> saveBody(QPointer<ApplicationConfigSheet> self, ApplicationSheetInputs inputs,
                              typename Model::SaveRequest request, TaskHandle task);

  TaskHandle loadTask_;
};

extern template class ApplicationConfigSheet<IDEApplicationMemoryLimitSheetModel>;
extern template class ApplicationConfigSheet<IDEApplicationVMArgumentsSheetModel>;

class IDEApplicationMemoryLimitEditor final : public ApplicationConfigSheet<IDEApplicationMemoryLimitSheetModel> {
 public:
  IDEApplicationMemoryLimitEditor(ApplicationSheetInputs inputs, QWidget* parent);

 private:
  void render() override;

  QWidget* body_;
  QLabel* loading_;
  QCheckBox* custom_;
  QLineEdit* gb_;
  QLabel* mb_;
  QLabel* explanation_;
  QLabel* hint_;
  QLabel* error_;
  OverviewGlyph* saving_;
};

class IDEApplicationVMArgumentsEditor final : public ApplicationConfigSheet<IDEApplicationVMArgumentsSheetModel> {
 public:
  IDEApplicationVMArgumentsEditor(ApplicationSheetInputs inputs, QWidget* parent);

 private:
  void render() override;

  QLabel* loading_;
  QPlainTextEdit* editor_;
  QWidget* footer_;
  QLabel* message_;
  OverviewGlyph* progress_;
  bool settingText_ = false;
};

// Opens the sheet over `parent`'s window; it deletes itself when closed.
IDEApplicationMemoryLimitEditor* presentMemoryLimitSheet(ApplicationSheetInputs inputs, QWidget* parent);
IDEApplicationVMArgumentsEditor* presentVMArgumentsSheet(ApplicationSheetInputs inputs, QWidget* parent);

}  // namespace velmora::mac
