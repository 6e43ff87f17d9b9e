#pragma once
// A password input with a show/hide button beside it: the caller builds the input for the
// current reveal state (a plain field while revealed, a secure one otherwise), and the field
// builds it again whenever the button flips that state. The state starts hidden.

#include <QAbstractButton>
#include <QWidget>
#include <functional>

class QHBoxLayout;

namespace velmora::mac {

class PasswordVisibilityField final : public QWidget {
 public:
  using Content = std::function<QWidget*(bool revealsPassword)>;
  PasswordVisibilityField(const QString& toggleAccessibilityIdentifier, Content content,
                          std::function<void(bool)> onVisibilityChange = {}, QWidget* parent = nullptr);
  bool revealsPassword() const { return reveals_; }
  QWidget* content() const { return content_; }
  QAbstractButton* toggle() const { return toggle_; }

 private:
  void setRevealsPassword(bool reveals);
  Content build_;
  std::function<void(bool)> onVisibilityChange_;
  bool reveals_ = false;
  QHBoxLayout* line_;
  QWidget* content_ = nullptr;
  QAbstractButton* toggle_;
};

}  // namespace velmora::mac
