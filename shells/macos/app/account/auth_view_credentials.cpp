// The e-mail and password steps, and the actions under them: the feedback line, the primary
// action, the activation resend and password recovery links, and the mode switch.
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "account/account_status_views.hpp"
#include "account/auth_view.hpp"
#include "account/auth_view_widgets.hpp"
#include "overview_controls.hpp"
#include "password_visibility_field.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;
using namespace auth_widgets;

// The edit handler goes in as a member pointer, because the registration form builds its email
// line with the same emailField and only swaps in another setter. Here each edit runs the effects
// that setEmail returns.
QWidget* AuthView::buildIdentifier() {
  return emailField("Enter the email address for your Velmora account", &AuthScreen::setEmail);
}

// Shows the chosen address as text instead of an editable field, with a way back through
// changeAccount, and puts the password field under it. Nothing here fills in the address:
// accountEmail_ stays blank until updateFormActions writes it.
QWidget* AuthView::buildPassword() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* summary = new QHBoxLayout;
  summary->setContentsMargins(0, 2, 0, 2);
  summary->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* caption = makeAccountSecondaryText("Account", box);
  accountEmail_ = new QLabel(box);
  accountEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(caption);
  texts->addWidget(accountEmail_);
  // The stretch of 1 gives the texts all the spare width, which keeps the Change link at the right
  // edge.
  summary->addLayout(texts, 1);
  change_ = new QPushButton("Change", box);
  change_->setObjectName("auth-change-account");
  change_->setToolTip("Change account email");
  change_->setAccessibleName("Change account");
  styleAccountLinkButton(change_);
  QObject::connect(change_, &QPushButton::clicked, this, [this] { run(screen_.changeAccount()); });
  summary->addWidget(change_);
  column->addLayout(summary);
  // labeledField returns the error label through a plain QLabel**, so a local receives it and the
  // member is assigned afterwards. updateCredentialFields then shows messages through that member.
  QLabel* error = nullptr;
  column->addWidget(labeledField("Password", accountPasswordField("Enter the password for this account"), &error,
                                 "auth-password-error"));
  passwordError_ = error;
  return box;
}

// Creates the controls without their changing state; updateFormActions later sets texts,
// visibility and enabling from the screen and the store. The click handlers call link_->read()
// when they run, so an action works on the store as it is at the click and not as it was when the
// form was built.
void AuthView::addFormActions(QVBoxLayout* column) {
    // Symbol and text share one container, so a single setVisible on it removes the whole line,
    // spacing included.
    feedbackRow_ = new QWidget(body_);
    auto* feedbackLine = new QHBoxLayout(feedbackRow_);
    feedbackLine->setContentsMargins(0, 0, 0, 0);
    feedbackLine->setSpacing(6);
    feedbackSymbol_ = new QLabel(feedbackRow_);
    feedbackSymbol_->setAccessibleName(QString());  // the line's label says what it is
    feedback_ = makeAccountSecondaryText({}, feedbackRow_);
    feedback_->setObjectName("auth-error");
    feedbackLine->addWidget(feedbackSymbol_, 0, Qt::AlignTop);
    feedbackLine->addWidget(feedback_, 1);
    column->addWidget(feedbackRow_);
    primary_ = new QPushButton(body_);
    primary_->setObjectName("auth-primary-action");
    styleAccountPrimaryButton(primary_);
    // The layout sits on the button itself: the progress indicator is a child placed 12 pixels in
    // from the left edge, while the button goes on drawing its own title.
    auto* primaryRow = new QHBoxLayout(primary_);
    primaryRow->setContentsMargins(12, 0, 0, 0);
    primaryProgress_ = makeAccountProgressIndicator(14, primary_);
    primaryRow->addWidget(primaryProgress_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    primaryRow->addStretch(1);
    // The password and confirmation are also fetched inside the handler, for the same reason as
    // the store: values captured here would be those from before the user typed.
    QObject::connect(primary_, &QPushButton::clicked, this,
                     [this] { run(screen_.submit(link_->read(), livePassword(), liveConfirmation())); });
    column->addWidget(primary_);
    auto* secondary = new QHBoxLayout;
    resendActivation_ = new QPushButton("Resend activation email", body_);
    resendActivation_->setObjectName("auth-resend-activation");
    resendActivation_->setToolTip("Send a new activation link after verifying this password.");
    styleAccountLinkButton(resendActivation_);
    QObject::connect(resendActivation_, &QPushButton::clicked, this,
                     [this] { run(screen_.resendRegistrationActivation(link_->read(), livePassword())); });
    forgotPassword_ = new QPushButton("Forgot password?", body_);
    forgotPassword_->setObjectName("auth-forgot-password");
    forgotPassword_->setAccessibleDescription("Request a password recovery message through your account email");
    styleAccountLinkButton(forgotPassword_);
    QObject::connect(forgotPassword_, &QPushButton::clicked, this, [this] { run(screen_.forgotPassword()); });
    secondary->addWidget(resendActivation_);
    // The stretch keeps the recovery link at the right edge even when the resend link on the left
    // is hidden.
    secondary->addStretch(1);
    secondary->addWidget(forgotPassword_);
    column->addLayout(secondary);
    // The button has no text of its own. Two labels inside it carry the prompt and the action, so
    // that each can have its own colour and weight.
    modeSwitch_ = new QPushButton(body_);
    modeSwitch_->setObjectName("auth-mode-switch");
    modeSwitch_->setFlat(true);
    modeSwitch_->setCursor(Qt::PointingHandCursor);
    modeSwitch_->setStyleSheet("QPushButton { border: none; background: transparent; }");
    auto* switchRow = new QHBoxLayout(modeSwitch_);
    switchRow->setContentsMargins(6, 2, 6, 2);
    switchRow->setSpacing(4);
    // Colours by style sheet: the button's sheet reaches its labels and would reset a palette.
    modePrompt_ = new QLabel(modeSwitch_);
    // The HexArgb form keeps the alpha of the secondary colour, which the default name() would
    // drop.
    modePrompt_->setStyleSheet(QString("color: %1;").arg(P::secondaryLabel(palette()).name(QColor::HexArgb)));
    modeAction_ = new QLabel(modeSwitch_);
    modeAction_->setStyleSheet("color: rgb(10,132,255); font-weight: 600;");
    // Lets the mouse pass through the labels, so that presses and hovering over the words reach
    // the button under them.
    for (auto* part : {modePrompt_.data(), modeAction_.data()}) part->setAttribute(Qt::WA_TransparentForMouseEvents);
    switchRow->addWidget(modePrompt_);
    switchRow->addWidget(modeAction_);
    // A QPushButton takes its size hint from its own text and icon, not from a layout placed on
    // it. With no text it would come out too small for the labels, so the minimum is copied from
    // the layout.
    modeSwitch_->setMinimumSize(switchRow->sizeHint());
    QObject::connect(modeSwitch_, &QPushButton::clicked, this, [this] { run(screen_.switchMode()); });
    column->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
}

// Brings the fields in line with the screen state. A step builds only some of these widgets, so
// each pointer is tested before use; showMessage makes that test itself for the error labels.
void AuthView::updateCredentialFields(const AuthStoreView& store, bool busy) {
  if (email_) {
    // Written only when the texts differ, because setText moves the cursor to the end. After a
    // letter typed in mid-word the handler has already stored the same text, so the comparison is
    // equal and the cursor stays put.
    if (email_->text().toStdString() != screen_.flow.email()) email_->setText(qs(screen_.flow.email()));
    email_->setEnabled(!busy);
  }
  showMessage(emailError_, screen_.emailFieldMessage());
  showMessage(passwordError_, screen_.passwordFieldMessage(store));
  if (passwordField_) {
    passwordField_->setEnabled(!busy);
    // The line edit comes from a factory that takes the revealed state, so it is looked up on
    // every update and not kept. The same comparison as for the email protects the cursor.
    if (auto* line = qobject_cast<QLineEdit*>(passwordField_->content());
        line && line->text().toStdString() != screen_.passwordInput)
      line->setText(qs(screen_.passwordInput));
  }
}

// Applies the screen's rules to the controls under the form. While busy, every button handled here
// is disabled, whatever else the rules allow.
void AuthView::updateFormActions(const AuthStoreView& store, bool busy) {
  if (accountEmail_) {
    accountEmail_->setText(
        QFontMetrics(accountEmail_->font()).elidedText(qs(screen_.flow.email()), Qt::ElideMiddle, 300));
    // The visible address is cut in the middle to fit 300 pixels, so the accessible name carries
    // it in full.
    accountEmail_->setAccessibleName("Account, " + qs(screen_.flow.email()));
  }
  if (change_) change_->setEnabled(!busy);
  if (feedback_) {
    const auto feedback = screen_.formFeedback(store);
    feedbackRow_->setVisible(feedback.has_value());
    if (feedback) {
      feedback_->setText(qs(feedback->message));
      feedback_->setAccessibleName(qs(feedback->accessibilityLabel));
      // An envelope for a registration's status, an exclamation mark in a circle for an error.
      feedbackSymbol_->setPixmap(feedbackSymbol(feedback->isRegistrationStatus, devicePixelRatioF()));
    }
  }
  if (primary_) {
    primary_->setText(qs(screen_.primaryActionTitle()));
    primary_->setEnabled(screen_.canSubmit(store) && !busy);
    primary_->setToolTip(qs(screen_.primaryActionHelp(store)));
    // Read back from the tooltip just set, so the spoken explanation and the visible one cannot
    // drift apart.
    primary_->setAccessibleDescription(primary_->toolTip());
    // The empty string clears the value again once the work is over.
    setAccessibleValue(primary_, busy ? "In progress" : "");
    primaryProgress_->setVisible(busy);
  }
  if (resendActivation_) {
    resendActivation_->setVisible(screen_.showsActivationResendAction(store));
    resendActivation_->setEnabled(!busy);
  }
  if (forgotPassword_) {
    forgotPassword_->setVisible(screen_.showsPasswordRecoveryAction());
    forgotPassword_->setEnabled(!busy);
  }
  if (modeSwitch_) {
    modePrompt_->setText(qs(screen_.modeSwitchPrompt()));
    modeAction_->setText(qs(screen_.modeSwitchAction()));
    // The two modes have texts of different lengths, so the minimum is measured again after each
    // change; otherwise the button would keep the size of the earlier wording.
    modeSwitch_->setMinimumSize(modeSwitch_->layout()->sizeHint());
    modeSwitch_->setToolTip(qs(screen_.modeSwitchAccessibilityLabel()));
    modeSwitch_->setAccessibleName(modeSwitch_->toolTip());
    modeSwitch_->setEnabled(!busy);
  }
}

}  // namespace velmora::mac
