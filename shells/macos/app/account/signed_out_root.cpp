/*
 * Holds a checking view and swaps in the sign-in view after the store has stayed idle for a short
 * wait. Until then refresh() watches the busy flag and restarts delay_ when it changes; the
 * timeout reads the store again and calls present() only for a signed-out state. From then on
 * auth_ is set, and refresh() just forwards to it.
 */
#include "account/signed_out_root.hpp"

#include "account/account_status_views.hpp"

namespace velmora::mac {

SignedOutRoot::SignedOutRoot(std::shared_ptr<AuthViewStoreLink> link, QWidget* parent)
    : QWidget(parent), link_(std::move(link)) {
  setObjectName("account-signed-out");
  stack_ = new QStackedLayout(this);
  // StackAll keeps both views visible, so the sign-in view can fade in over the checking view.
  stack_->setStackingMode(QStackedLayout::StackAll);
  checking_ = new AccountCheckingView(this);
  stack_->addWidget(checking_);
  delay_.setSingleShot(true);
  delay_.setInterval(180);
  QObject::connect(&delay_, &QTimer::timeout, this, [this] {
    const auto store = link_->read();
    if (store.isAccountAuthBusy) return;
    const auto& value = store.state.value;
    if (std::holds_alternative<AccountAuthState::Unauthenticated>(value) ||
        std::holds_alternative<AccountAuthState::RegistrationRequested>(value) ||
        std::holds_alternative<AccountAuthState::PendingLogin>(value))
      present();
  });
  // lastBusy_ is still empty here, so this first call counts as a change and starts the wait if
  // the store is idle.
  refresh();
}

void SignedOutRoot::setSettings(AccountScreenSettings settings, bool reduceMotion) {
  // Kept as well as forwarded, because present() applies the stored settings to a view that may
  // not exist yet.
  settings_ = settings;
  reduceMotion_ = reduceMotion;
  if (auth_) auth_->setSettings(settings);
}

void SignedOutRoot::refresh() {
  if (auth_) {
    auth_->refresh();
    return;
  }
  const bool busy = link_->read().isAccountAuthBusy;
  // Keyed on the busy flag: each change starts the wait again.
  if (lastBusy_ != busy) {
    lastBusy_ = busy;
    delay_.stop();
    if (!busy) delay_.start();
  }
}

void SignedOutRoot::present() {
  // The flow the screen starts with: an accepted registration waiting for activation reopens on
  // its accepted step; anything else on the sign-in e-mail step.
  auth_ = new AuthView(link_, AuthScreen::restoredFlowState(link_->read()), this);
  auth_->setSettings(settings_);
  stack_->addWidget(auth_);
  stack_->setCurrentWidget(auth_);
  if (reduceMotion_) {
    checking_->hide();
    return;
  }
  auto* fade = new QGraphicsOpacityEffect(auth_);
  fade->setOpacity(0);
  auth_->setGraphicsEffect(fade);
  auto* animation = new QPropertyAnimation(fade, "opacity", auth_);
  animation->setDuration(160);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setEasingCurve(QEasingCurve::InOutQuad);
  // Removing the effect deletes it and returns the view to direct painting. The checking view is
  // hidden only now, as it shows through during the fade.
  QObject::connect(animation, &QPropertyAnimation::finished, auth_, [this] {
    auth_->setGraphicsEffect(nullptr);
    checking_->hide();
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace velmora::mac
