#pragma once
// A window-modal sheet over a project's page that deletes itself when closed. While its save runs,
// Escape and closing are refused: the save's outcome is shown in the sheet.

#include <QDialog>
#include <utility>

class QCloseEvent;

namespace velmora::mac {

class SaveGuardedSheet : public QDialog {
 public:
  void reject() override;

 protected:
  SaveGuardedSheet(QWidget* parent, const char* objectName);
  void closeEvent(QCloseEvent* event) override;
  virtual bool isSaving() const = 0;
};

// Builds the sheet over `parent`'s window (the last argument of its constructor) and opens it.
template <class Sheet, class... Args>
Sheet* openSheetOver(QWidget* parent, Args&&... args) {
  auto* sheet = new Sheet(std::forward<Args>(args)..., parent ? parent->window() : nullptr);
  sheet->open();
  return sheet;
}

}  // namespace velmora::mac
