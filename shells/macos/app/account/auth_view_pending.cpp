// The pending sign-in approval: the six-box e-mail code with its expiry and resend, the
// passkey alternative, and the verification progress.
#include <QHBoxLayout>
#include <QKeySequence>
#include <QVBoxLayout>
#include <chrono>

#include "account/account_status_views.hpp"
#include "account/auth_view.hpp"
#include "account/auth_view_widgets.hpp"
#include "account/pending_login_code_input.hpp"
#include "overview_controls.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;
using namespace auth_widgets;

// The methods offered by the login decide what is built: "email" brings the code boxes, the expiry
// and resend line and the Approve button, while "passkey" brings the link at the bottom. Back, the
// message line and the progress row are there in either case. Pointers to controls left out are
// not assigned here, which is why updatePending tests them.
QWidget* AuthView::buildPending(const AccountPendingLogin& login) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* heading = new QLabel("Sign-in approval required", box);
  QFont semibold = heading->font();
  semibold.setWeight(QFont::DemiBold);
  heading->setFont(semibold);
  column->addWidget(heading);
  column->addWidget(
      makeAccountSecondaryText("Approve this sign-in in Telegram or on another trusted device. You can also enter "
                               "the 6-digit code from your email.",
                               box));
  if (AuthPendingLoginTiming::hasMethod(login, "email")) {
    code_ = new PendingLoginCodeInput(
        [this](const PendingLoginCodeEntry& entry) {
          // The entry is stored before the refresh, because updatePending writes the stored entry
          // back into the boxes. In the other order it would put the previous digits back.
          screen_.pendingLoginCodeEntry = entry;
          update(link_->read());
        },
        [this](bool focused) {
          // Losing focus clears the focused field only if it is still this one. If another field
          // has already reported its focus, a late loss from the code boxes must not erase that.
          if (focused) screen_.handleFocusChange(AuthField::pendingConfirmation);
          else if (screen_.focusedField == AuthField::pendingConfirmation) screen_.handleFocusChange(std::nullopt);
        },
        [this] { run(screen_.handleSubmit(link_->read(), livePassword(), liveConfirmation())); }, box);
    column->addWidget(code_);
    auto* timing = new QHBoxLayout;
    timing->setSpacing(12);
    pendingExpiry_ = new QLabel(box);
    pendingExpiry_->setObjectName("auth-pending-login-expiry");
    timing->addWidget(pendingExpiry_);
    timing->addStretch(1);
    pendingResend_ = new QPushButton("Resend code", box);
    pendingResend_->setObjectName("auth-pending-login-resend");
    styleAccountLinkButton(pendingResend_);
    // Resending goes straight to the store through link_, while the other buttons of this step
    // first ask the screen for effects and run those.
    QObject::connect(pendingResend_, &QPushButton::clicked, this,
                     [this] { link_->perform({AuthStoreCall::Kind::resendPendingLoginEmailCode}); });
    // Shares the end of the row with the resend button; updatePending shows exactly one of the
    // two.
    pendingLimit_ = makeAccountSecondaryText("Resend limit reached", box);
    timing->addWidget(pendingResend_);
    timing->addWidget(pendingLimit_);
    column->addLayout(timing);
  }
  pendingMessage_ = makeAccountSecondaryText({}, box);
  pendingMessage_->setObjectName("auth-pending-login-message");
  column->addWidget(pendingMessage_);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addStretch(1);
  pendingBack_ = new QPushButton("Back", box);
  pendingBack_->setObjectName("auth-pending-login-back");
  // Escape acts as a click on Back. A disabled button does not answer its shortcut, so Escape does
  // nothing through it while a request is running.
  pendingBack_->setShortcut(QKeySequence(Qt::Key_Escape));
  styleAccountBorderedButton(pendingBack_);
  QObject::connect(pendingBack_, &QPushButton::clicked, this, [this] { run(screen_.returnFromPendingLogin()); });
  actions->addWidget(pendingBack_);
  // Approving needs a code, so without the email method there is no such button. The test is
  // repeated here because the button has to follow Back in the row.
  if (AuthPendingLoginTiming::hasMethod(login, "email")) {
    pendingApprove_ = new QPushButton("Approve", box);
    pendingApprove_->setObjectName("auth-pending-login-approve");
    styleAccountPrimaryButton(pendingApprove_, 30);
    QObject::connect(pendingApprove_, &QPushButton::clicked, this, [this] { run(screen_.approvePendingLogin()); });
    actions->addWidget(pendingApprove_);
  }
  column->addLayout(actions);
  if (AuthPendingLoginTiming::hasMethod(login, "passkey")) {
    pendingPasskey_ = new QPushButton("Use passkey instead", box);
    styleAccountLinkButton(pendingPasskey_);
    QObject::connect(pendingPasskey_, &QPushButton::clicked, this, [this] { run(screen_.usePasskeyInstead()); });
    column->addWidget(pendingPasskey_, 0, Qt::AlignLeft);
  }
  // Indicator and text sit in one container, so that updatePending can show or hide them with one
  // call.
  auto* progress = new QWidget(box);
  auto* progressRow = new QHBoxLayout(progress);
  progressRow->setContentsMargins(0, 0, 0, 0);
  progressRow->addWidget(makeAccountProgressIndicator(14, progress));
  progressRow->addWidget(makeAccountSecondaryText("Verifying code...", progress));
  progressRow->addStretch(1);
  pendingProgress_ = progress;
  column->addWidget(progress);
  return box;
}

// Refreshes the step from the login, the store and the clock. The countdowns are worked out afresh
// on each call and nothing here schedules the next one, so they advance only as often as the
// caller asks.
void AuthView::updatePending(const AccountPendingLogin& login, const AuthStoreView& store, bool busy) {
  // One reading of the clock serves both countdowns, so they cannot disagree within a refresh. The
  // tick of system_clock differs between standard libraries; the cast gives a fixed microsecond
  // type.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto left = AuthPendingLoginTiming::secondsUntil(login.expiresAt, now);
  const auto wait = AuthPendingLoginTiming::secondsUntil(login.emailResendAvailableAt, now);
  if (code_) {
    code_->setEntry(screen_.pendingLoginCodeEntry);
    code_->setInputEnabled(!busy);
  }
  if (pendingExpiry_) {
    pendingExpiry_->setText(qs(AuthPendingLoginTiming::expiryText(left)));
    QPalette palette = pendingExpiry_->palette();
    // With 1 second left the text still has the secondary colour; at 0 it turns red.
    palette.setColor(QPalette::WindowText, left < 1 ? QColor(255, 59, 48) : P::secondaryLabel(palette));
    pendingExpiry_->setPalette(palette);
  }
  if (pendingResend_) {
    const bool allowed = AuthPendingLoginTiming::resendsAllowed(login);
    pendingResend_->setVisible(allowed);
    pendingLimit_->setVisible(!allowed);
    // Three conditions must hold: the waiting time is over, the login has not expired and nothing
    // is running. With wait 20 and left 300 the button is disabled, with 0 and 300 it is enabled,
    // and with 0 and 0 it is disabled again, since the login itself has run out.
    pendingResend_->setEnabled(wait <= 0 && left > 0 && !busy);
    pendingResend_->setToolTip(qs(AuthPendingLoginTiming::resendHelp(wait)));
  }
  showMessage(pendingMessage_, store.pendingLoginMessage);
  if (pendingBack_) pendingBack_->setEnabled(!busy);
  // A partly filled code keeps Approve disabled, so the button cannot send one.
  if (pendingApprove_)
    pendingApprove_->setEnabled(!busy && screen_.pendingLoginCodeEntry.isComplete());
  if (pendingPasskey_) pendingPasskey_->setEnabled(!busy);
  if (pendingProgress_) pendingProgress_->setVisible(busy);
}

}  // namespace velmora::mac
