#pragma once
// The signed-out root: "Checking account" first, and the sign-in screen faded in once the store
// has been idle for 0.18 s in a signed-out state. Once shown, the sign-in screen stays for this
// root's life; a new root (after the window showed another screen) starts over.

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QStackedLayout>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "account/account_screen_style.hpp"
#include "account/auth_view.hpp"

namespace velmora::mac {

class AccountCheckingView;

class SignedOutRoot final : public QWidget {
 public:
  SignedOutRoot(std::shared_ptr<AuthViewStoreLink> link, QWidget* parent = nullptr);
  void refresh();
  void setSettings(AccountScreenSettings settings, bool reduceMotion);
  AuthView* authView() const { return auth_; }

 private:
  void present();
  std::shared_ptr<AuthViewStoreLink> link_;
  QStackedLayout* stack_;
  AccountCheckingView* checking_;
  AuthView* auth_ = nullptr;
  QTimer delay_;
  std::optional<bool> lastBusy_;
  AccountScreenSettings settings_;
  bool reduceMotion_ = false;
};

}  // namespace velmora::mac
