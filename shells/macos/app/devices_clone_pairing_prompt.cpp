/*
 * Both calls build a message box on the stack over the active window and block in exec() until the
 * user answers. A zero-delay timer set just before fires inside that nested event loop, raises the
 * box and then runs onShown. Asking for a code gives back the typed text if the verify button
 * closed the box and nullopt otherwise; the alert gives back nothing.
 */
#include "devices_clone_pairing_prompt.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace velmora::mac {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

void bringToFront(QMessageBox& box) {
  box.raise();
  box.activateWindow();
}

}  // namespace

std::optional<std::string> QtAccountClonePairingPrompt::askForPeerPairingCode(const AccountClonePeerTrustPrompt& prompt) {
  QMessageBox box(QApplication::activeWindow());
  box.setObjectName("account-clone-peer-trust");
  box.setIcon(prompt.style == AccountClonePeerTrustPrompt::Style::critical ? QMessageBox::Critical : QMessageBox::Warning);
  box.setText(text(prompt.title));
  box.setInformativeText(text(prompt.informativeText));
  auto* verify = box.addButton(text(prompt.defaultButton), QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(verify);
  auto* field = new QLineEdit(&box);
  field->setObjectName("account-clone-peer-pairing-code");
  field->setPlaceholderText("XXXX-XXXX-XXXX-XXXX");
  field->setAccessibleName("Pairing code from peer device");
  field->setFixedSize(260, 26);
  field->setAlignment(Qt::AlignCenter);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(QApplication::font().pointSizeF());
  mono.setWeight(QFont::Medium);
  field->setFont(mono);
  // The field goes in the box's own grid below the texts, the buttons moved below it.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    auto* buttons = box.findChild<QDialogButtonBox*>();
    const int index = buttons ? grid->indexOf(buttons) : -1;
    int row = grid->rowCount(), column = 0, rowSpan = 1, columnSpan = grid->columnCount();
    // The buttons' cell is read before they leave the grid, as their index means nothing
    // afterwards. Buttons in row 2 move to row 3 and the field takes row 2; with no button box
    // found, the field goes in a new last row.
    if (index >= 0) {
      grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
      grid->removeWidget(buttons);
      grid->addWidget(buttons, row + 1, column, rowSpan, columnSpan);
    }
    grid->addWidget(field, row, 0, 1, grid->columnCount(), Qt::AlignCenter);
  }
  // The box is the timer's context, so the call is dropped if the box is gone and the captured
  // references stay valid.
  QTimer::singleShot(0, &box, [&box, field, this] {
    bringToFront(box);
    field->setFocus();
    if (onShown) onShown(box);
  });
  box.exec();
  // Cancel, Escape and closing the box end here; pressing verify with an empty field gives an
  // empty string, not nullopt.
  if (box.clickedButton() != verify) return std::nullopt;
  return field->text().toStdString();
}

void QtAccountClonePairingPrompt::presentAccountCloneTrustFailure(const std::string& message) {
  QMessageBox box(QApplication::activeWindow());
  box.setObjectName("account-clone-trust-failure");
  box.setIcon(QMessageBox::Critical);
  box.setText("Remote Clone Blocked");
  box.setInformativeText(text(message));
  box.addButton(QMessageBox::Ok);
  QTimer::singleShot(0, &box, [&box, this] {
    bringToFront(box);
    if (onShown) onShown(box);
  });
  box.exec();
}

}  // namespace velmora::mac
