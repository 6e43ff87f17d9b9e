// The sheets whose save must end in them.

#include "save_guarded_sheet.hpp"

#include <QCloseEvent>

namespace velmora::mac {

SaveGuardedSheet::SaveGuardedSheet(QWidget* parent, const char* objectName) : QDialog(parent) {
  setObjectName(objectName);
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
}

void SaveGuardedSheet::reject() {
  // Escape reaches a dialog through reject(), so returning here keeps the sheet open until the
  // save has ended.
  if (isSaving()) return;
  QDialog::reject();
}

void SaveGuardedSheet::closeEvent(QCloseEvent* event) {
  if (isSaving()) {
    // An ignored close leaves the window open, so WA_DeleteOnClose does not delete it.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace velmora::mac
