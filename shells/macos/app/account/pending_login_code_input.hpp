#pragma once
// The e-mailed sign-in code typed into six boxes, one digit a box, that behave as one field:
// typing moves on, backspace moves back, a pasted code fills every box, and gaining focus lands
// on the first empty box. The entry belongs to the owner; every keystroke reaches it through
// `onChange`.

#include <QLineEdit>
#include <QWidget>
#include <array>
#include <functional>

#include "account/pending_login_code_entry.hpp"

namespace velmora::mac {

class PendingLoginCodeInput final : public QWidget {
 public:
  PendingLoginCodeInput(std::function<void(const PendingLoginCodeEntry&)> onChange,
                        std::function<void(bool)> onFocusChange, std::function<void()> onSubmit,
                        QWidget* parent = nullptr);
  void setEntry(const PendingLoginCodeEntry& entry);
  const PendingLoginCodeEntry& entry() const { return entry_; }
  void setInputEnabled(bool enabled);
  // True puts the caret into the first empty box (the last when all are filled).
  void synchronizeFocus(bool focused);
  QLineEdit* box(int index) const { return boxes_[static_cast<std::size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void edited(int index, const QString& text);
  void focusBox(int index);
  void showEntry();
  std::function<void(const PendingLoginCodeEntry&)> onChange_;
  std::function<void(bool)> onFocusChange_;
  std::function<void()> onSubmit_;
  PendingLoginCodeEntry entry_;
  std::array<QLineEdit*, PendingLoginCodeEntry::slotCount> boxes_{};
  // Set while the input writes a box's text itself, so the write is not taken as typing.
  bool synchronizing_ = false;
  bool groupFocused_ = false;
};

}  // namespace velmora::mac
