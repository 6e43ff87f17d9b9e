#pragma once
// The two sheets of an Application's run configuration: the server heap limit and the VM
// arguments. Each is a window-modal dialog that loads the Application's snapshot through the store
// when shown, keeps the user's draft, and saves with the snapshot's revision; it closes itself
// after a successful save and keeps its draft, with the error shown, after a failure. Escape and
// closing are refused while a save runs.

#include <QDialog>
#include <memory>

#include "project_config/application_sheets.hpp"
#include "store/app_store.hpp"
#include "support/actor_task.hpp"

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

class IDEApplicationMemoryLimitEditor final : public QDialog {
 public:
  IDEApplicationMemoryLimitEditor(ApplicationSheetInputs inputs, QWidget* parent);
  ~IDEApplicationMemoryLimitEditor() override;
  const IDEApplicationMemoryLimitSheetModel& model() const { return model_; }
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void save();
  static Async<void> loadBody(QPointer<IDEApplicationMemoryLimitEditor> self, TaskHandle task);
  static Async<void> saveBody(QPointer<IDEApplicationMemoryLimitEditor> self, ApplicationSheetInputs inputs,
                              IDEApplicationMemoryLimitSheetModel::SaveRequest request, TaskHandle task);

  ApplicationSheetInputs inputs_;
  IDEApplicationMemoryLimitSheetModel model_;
  TaskHandle loadTask_;
  QWidget* body_;
  QLabel* loading_;
  QCheckBox* custom_;
  QLineEdit* gb_;
  QLabel* mb_;
  QLabel* explanation_;
  QLabel* hint_;
  QLabel* error_;
  OverviewGlyph* saving_;
  QPushButton* cancel_;
  QPushButton* save_;
};

class IDEApplicationVMArgumentsEditor final : public QDialog {
 public:
  IDEApplicationVMArgumentsEditor(ApplicationSheetInputs inputs, QWidget* parent);
  ~IDEApplicationVMArgumentsEditor() override;
  const IDEApplicationVMArgumentsSheetModel& model() const { return model_; }
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void save();
  static Async<void> loadBody(QPointer<IDEApplicationVMArgumentsEditor> self, TaskHandle task);
  static Async<void> saveBody(QPointer<IDEApplicationVMArgumentsEditor> self, ApplicationSheetInputs inputs,
                              IDEApplicationVMArgumentsSheetModel::SaveRequest request, TaskHandle task);

  ApplicationSheetInputs inputs_;
  IDEApplicationVMArgumentsSheetModel model_;
  TaskHandle loadTask_;
  QLabel* loading_;
  QPlainTextEdit* editor_;
  QWidget* footer_;
  QLabel* message_;
  OverviewGlyph* progress_;
  QPushButton* cancel_;
  QPushButton* save_;
  bool settingText_ = false;
};

// Opens the sheet over `parent`'s window; it deletes itself when closed.
IDEApplicationMemoryLimitEditor* presentMemoryLimitSheet(ApplicationSheetInputs inputs, QWidget* parent);
IDEApplicationVMArgumentsEditor* presentVMArgumentsSheet(ApplicationSheetInputs inputs, QWidget* parent);

}  // namespace velmora::mac
