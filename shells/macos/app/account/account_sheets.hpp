#pragma once
// The two small account sheets: password recovery (ask for a reset link for an address) and the
// offer to add a passkey after a new account's first sign-in. Each shows what it is given and
// runs the actions it is given; the requests themselves are the store's.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

#include "store/confirmations.hpp"
#include "store/neighbour_services.hpp"

namespace velmora::mac {

class PasswordVisibilityField;

class PasswordRecoveryView final : public QDialog {
 public:
  struct Actions {
    std::function<void()> reset;
    std::function<void(const std::string&)> request;
  };
  PasswordRecoveryView(const std::string& suggestedEmail, Actions actions, QWidget* parent = nullptr);
  void update(AccountPasswordRecoveryOperationState state, const std::optional<std::string>& message);
  QLineEdit* emailField() const { return email_; }
  QPushButton* sendButton() const { return send_; }

 private:
  Actions actions_;
  AccountPasswordRecoveryOperationState state_ = AccountPasswordRecoveryOperationState::idle;
  std::optional<std::string> message_;
  QWidget* progress_;
  QWidget* noticePanel_;
  QLabel* notice_;
  QWidget* form_;
  QWidget* checkEmail_;
  QLineEdit* email_;
  QPushButton* send_;
  QPushButton* done_;
};

class EnablePasskeyPromptView final : public QDialog {
 public:
  EnablePasskeyPromptView(PasskeySetupPrompt prompt, std::function<void(const std::string&)> enable,
                          std::function<void()> dismiss, QWidget* parent = nullptr);
  void update(bool isBusy, const std::optional<std::string>& errorMessage);

 private:
  void refreshButtons();
  std::function<void(const std::string&)> enable_;
  std::string currentPassword_;
  bool busy_ = false;
  QWidget* errorPanel_;
  QLabel* error_;
  PasswordVisibilityField* password_;
  QPushButton* enableButton_;
  QPushButton* notNow_;
  QWidget* progress_;
};

}  // namespace velmora::mac
