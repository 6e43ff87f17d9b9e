/*
 * Shows a sign-in code as a row of one-digit line edits backed by a single PendingLoginCodeEntry.
 * Typing arrives through textEdited and Backspace through the event filter; both change a copy of
 * the entry, store it, redraw the boxes, report it through onChange_ and then move the caret. The
 * owner pushes state in with setEntry and synchronizeFocus, which do not report back.
 * groupFocused_ turns focus events from separate boxes into one gained or lost report for the
 * whole group.
 */
#include "account/pending_login_code_input.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::mac {

PendingLoginCodeInput::PendingLoginCodeInput(std::function<void(const PendingLoginCodeEntry&)> onChange,
                                             std::function<void(bool)> onFocusChange, std::function<void()> onSubmit,
                                             QWidget* parent)
    : QWidget(parent),
      onChange_(std::move(onChange)),
      onFocusChange_(std::move(onFocusChange)),
      onSubmit_(std::move(onSubmit)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(7);
  auto* title = new QLabel("Email confirmation code", this);
  QFont callout = title->font();
  callout.setWeight(QFont::Medium);
  title->setFont(callout);
  // Each box carries its own label for assistive technologies.
  title->setAccessibleName(QString());
  column->addWidget(title);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  QFont digitFont = font();
  // 22 * 0.75 gives digits of 16.5 points.
  digitFont.setPointSizeF(22 * 0.75);
  digitFont.setWeight(QFont::DemiBold);
  for (int i = 0; i < PendingLoginCodeEntry::slotCount; ++i) {
    auto* box = new QLineEdit(this);
    box->setObjectName(QString::fromStdString(pendingLoginCodeBoxIdentifier(i)));
    box->setAccessibleName(QString::fromStdString(pendingLoginCodeBoxAccessibilityLabel(i)));
    box->setAlignment(Qt::AlignCenter);
    box->setFont(digitFont);
    box->setFixedHeight(48);
    box->setMinimumWidth(36);
    box->setStyleSheet(
        "QLineEdit { background: palette(base); border: 1px solid rgba(127,127,127,0.45); border-radius: 10px; }"
        "QLineEdit:focus { border: 2px solid rgb(10,132,255); }");
    box->installEventFilter(this);
    // textEdited fires for user edits and not for setText. No maximum length is set, so a pasted
    // code reaches edited() whole, with the index of the box that received it.
    QObject::connect(box, &QLineEdit::textEdited, this, [this, i](const QString& text) { edited(i, text); });
    QObject::connect(box, &QLineEdit::returnPressed, this, [this] {
      if (onSubmit_) onSubmit_();
    });
    boxes_[static_cast<std::size_t>(i)] = box;
    row->addWidget(box, 1);
  }
  column->addLayout(row);
}

void PendingLoginCodeInput::setEntry(const PendingLoginCodeEntry& entry) {
  // An owner that hands the entry straight back from onChange_ stops here, because the entry is
  // stored before the callback runs.
  if (entry == entry_) return;
  entry_ = entry;
  showEntry();
}

void PendingLoginCodeInput::showEntry() {
  synchronizing_ = true;
  for (int i = 0; i < PendingLoginCodeEntry::slotCount; ++i) {
    const QString digit = QString::fromStdString(entry_.digits[static_cast<std::size_t>(i)]);
    // Matching boxes are left alone, since setText would drop their selection and move the caret.
    if (box(i)->text() != digit) box(i)->setText(digit);
  }
  synchronizing_ = false;
}

void PendingLoginCodeInput::setInputEnabled(bool enabled) {
  for (auto* b : boxes_) b->setEnabled(enabled);
}

void PendingLoginCodeInput::synchronizeFocus(bool focused) {
  // Set before focus moves, so the FocusIn or FocusOut that follows finds the flag already changed
  // and does not call onFocusChange_ for a move the owner asked for.
  groupFocused_ = focused;
  if (focused) {
    focusBox(pendingLoginCodeFocusIndex(entry_));
  } else {
    for (auto* b : boxes_)
      if (b->hasFocus()) b->clearFocus();
  }
}

void PendingLoginCodeInput::focusBox(int index) {
  auto* target = box(index);
  if (!target->isEnabled()) return;  // a disabled box takes no focus; the request is not kept
  target->setFocus(Qt::OtherFocusReason);
  target->selectAll();
}

void PendingLoginCodeInput::edited(int index, const QString& text) {
  if (synchronizing_) return;
  // The boxes are redrawn from the resulting entry, so text the entry did not take disappears from
  // the box.
  auto copy = entry_;
  std::optional<int> next;
  if (!text.isEmpty()) {
    next = copy.apply(text.toStdString(), index);
  } else {
    // Reached when a box is emptied by other means than Backspace, such as cutting its digit; the
    // caret stays in that box.
    copy.apply("", index);
    next = index;
  }
  entry_ = copy;
  showEntry();
  if (onChange_) onChange_(entry_);
  if (next) focusBox(*next);
}

bool PendingLoginCodeInput::eventFilter(QObject* watched, QEvent* event) {
  const auto index = [&]() -> int {
    for (int i = 0; i < PendingLoginCodeEntry::slotCount; ++i)
      if (boxes_[static_cast<std::size_t>(i)] == watched) return i;
    return -1;
  }();
  if (index < 0) return QWidget::eventFilter(watched, event);
  // The key is consumed even when there is nothing to delete. Otherwise the line edit would erase
  // its own text and edited() would run as well.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Backspace) {
    auto copy = entry_;
    if (const auto target = copy.deleteBackward(index)) {
      entry_ = copy;
      showEntry();
      if (onChange_) onChange_(entry_);
      focusBox(*target);
    }
    return true;
  }
  if (event->type() == QEvent::FocusIn) {
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    if (!groupFocused_) {
      groupFocused_ = true;
      if (onFocusChange_) onFocusChange_(true);
      // Clicking into any box while the group had no focus lands on the first empty one.
      if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
        const int first = pendingLoginCodeFocusIndex(entry_);
        // Deferred until the current focus or mouse event is finished, so that event cannot undo
        // the move. With two digits entered, a click into box index 4 ends up in index 2.
        if (first != index) QTimer::singleShot(0, this, [this, first] { focusBox(first); });
      }
    }
    // Selecting the digit lets the next key replace it. The box is the timer's context, so the
    // call is dropped if the box is destroyed first.
    QTimer::singleShot(0, box(index), [b = box(index)] { b->selectAll(); });
  }
  if (event->type() == QEvent::FocusOut) {
    box(index)->deselect();
    // Resolved one turn later: focus moving between boxes keeps the group focused.
    QTimer::singleShot(0, this, [this] {
      const QWidget* now = QApplication::focusWidget();
      for (auto* b : boxes_)
        if (b == now) return;
      // Already false when synchronizeFocus(false) cleared the focus, so that loss is not
      // reported.
      if (groupFocused_) {
        groupFocused_ = false;
        if (onFocusChange_) onFocusChange_(false);
      }
    });
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::mac
