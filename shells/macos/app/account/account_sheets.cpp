/*
 * Builds the password recovery sheet and the sheet that offers to set up a passkey. Neither does
 * the account work itself: button clicks go to callbacks given at construction, and progress and
 * messages come back through update(). The recovery sheet holds a form and a confirmation panel at
 * once and shows one of them depending on the state. The passkey sheet keeps the typed password in
 * a member, which it empties before handing the password over.
 */
#include "account/account_sheets.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "account/account_input_validation.hpp"
#include "account/account_screen_style.hpp"
#include "account/account_status_views.hpp"
#include "overview_controls.hpp"
#include "password_visibility_field.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

// Scales the label's default size, so 13 points at 1.4 gives 18.2. This relies on a default font
// sized in points, since pointSizeF() is -1 for one sized in pixels.
QLabel* titleText(const QString& text, QWidget* parent, qreal scale) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

// Fills `panel` with a small symbol beside a wrapped label, and gives the label.
QLabel* symbolPanel(AccountPanelSurface* panel, const QString& symbol, const QColor& color) {
  // Giving the panel to the constructor installs the row as its layout, so the panel must not have
  // one already.
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(8);
  // Top alignment keeps the symbol beside the first line when the text wraps. The empty fill means
  // no disc is drawn.
  row->addWidget(new AccountSymbolBadge(symbol, 14, 16, {}, panel, color), 0, Qt::AlignTop);
  auto* label = new QLabel(panel);
  label->setWordWrap(true);
  row->addWidget(label, 1);
  return label;
}

}  // namespace

// All widgets are created first, then the signals are connected, and the starting values come
// last, because setting the email text already runs update(), which touches nearly all of them.
PasswordRecoveryView::PasswordRecoveryView(const std::string& suggestedEmail, Actions actions, QWidget* parent)
    : QDialog(parent), actions_(std::move(actions)) {
  setObjectName("password-recovery");
  setWindowTitle("Recover Password");
  setFixedWidth(500);
  setMinimumHeight(340);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(18, 14, 18, 14);
  header->setSpacing(12);
  header->addWidget(new AccountSymbolBadge("key.horizontal.fill", 18, 38, AccountSurfaceFill::accent(0.12), this));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(titleText("Recover Password", this, 1.4));
  titles->addWidget(makeAccountSecondaryText("Secure recovery through your account email", this));
  header->addLayout(titles, 1);
  progress_ = makeAccountProgressIndicator(14, this);
  progress_->setAccessibleName("Password recovery in progress");
  header->addWidget(progress_);
  auto* close = new QPushButton(this);
  close->setObjectName("password-recovery-close");
  close->setAccessibleName("Close password recovery");
  close->setFlat(true);
  close->setFixedSize(24, 24);
  close->setStyleSheet("QPushButton { border: none; background: transparent; }");
  // The badge is a plain child of the button, in no layout, and covers it exactly because both are
  // 24 points square. It ignores the mouse, so the click reaches the button.
  new AccountSymbolBadge("xmark", 12, 24, AccountSurfaceFill::thinMaterial(), close,
                         OverviewAppearancePalette::secondaryLabel(palette()));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return in the email
  // field would then press one of them, possibly this one.
  close->setAutoDefault(false);
  header->addWidget(close);
  column->addLayout(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(127,127,127,0.35);");
  column->addWidget(divider);
  auto* content = new QVBoxLayout;
  content->setContentsMargins(22, 22, 22, 22);
  content->setSpacing(18);
  auto* noticePanel = new AccountPanelSurface(12, AccountSurfaceFill::accent(0.08), this);
  noticePanel_ = noticePanel;
  notice_ = symbolPanel(noticePanel, "info.circle.fill", OverviewAppearancePalette::secondaryLabel(palette()));
  setAccountSecondaryColor(notice_);
  content->addWidget(noticePanel_);
  form_ = new AccountPanelSurface(16, AccountSurfaceFill::thinMaterial(), this);
  auto* form = new QVBoxLayout(form_);
  form->setContentsMargins(18, 18, 18, 18);
  form->setSpacing(14);
  auto* headline = new QLabel("Send a password reset link", form_);
  QFont bold = headline->font();
  bold.setBold(true);
  headline->setFont(bold);
  form->addWidget(headline);
  form->addWidget(
      makeAccountSecondaryText("Enter your account email. We will send a secure link if the account exists.", form_));
  email_ = new QLineEdit(form_);
  email_->setObjectName("password-recovery-email");
  email_->setPlaceholderText("Account email");
  email_->setAccessibleName("Recovery account email");
  styleAccountTextField(email_);
  form->addWidget(email_);
  auto* sendRow = new QHBoxLayout;
  sendRow->addStretch(1);
  send_ = new QPushButton("Send Reset Link", form_);
  send_->setObjectName("password-recovery-request");
  send_->setIcon(accountSymbolIcon("paperplane", 13, Qt::white));
  styleAccountPrimaryButton(send_, 30);
  sendRow->addWidget(send_);
  form->addLayout(sendRow);
  content->addWidget(form_);
  checkEmail_ = new AccountPanelSurface(16, AccountSurfaceFill::accent(0.06), this);
  checkEmail_->setObjectName("password-recovery-check-email");
  auto* check = new QVBoxLayout(checkEmail_);
  check->setContentsMargins(28, 28, 28, 28);
  check->setSpacing(18);
  check->addWidget(new AccountSymbolBadge("envelope.open.fill", 42, 52, {}, checkEmail_), 0, Qt::AlignHCenter);
  auto* checkTitle = titleText("Check Your Email", checkEmail_, 1.2);
  checkTitle->setAlignment(Qt::AlignCenter);
  check->addWidget(checkTitle);
  auto* checkText = makeAccountSecondaryText(
      "If an account exists for this address, the email contains a secure link for choosing a new password. The "
      "link expires in 30 minutes.",
      checkEmail_);
  checkText->setAlignment(Qt::AlignCenter);
  check->addWidget(checkText);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(12);
  buttons->addStretch(1);
  auto* another = new QPushButton("Send Another Link", checkEmail_);
  another->setObjectName("password-recovery-send-another");
  styleAccountBorderedButton(another);
  auto* done = done_ = new QPushButton("Return to Sign In", checkEmail_);
  done->setObjectName("password-recovery-done");
  styleAccountPrimaryButton(done, 30);
  // With these off as well, Return has no button to press while the form is showing. Only the
  // return button becomes the default, and update() switches that with the state.
  another->setAutoDefault(false);
  done->setAutoDefault(false);
  send_->setAutoDefault(false);
  buttons->addWidget(another);
  buttons->addWidget(done);
  buttons->addStretch(1);
  check->addLayout(buttons);
  content->addWidget(checkEmail_);
  // The stretch takes the spare height, so the visible panel stays at the top at its own size.
  // Hidden panels take up no room.
  content->addStretch(1);
  column->addLayout(content, 1);
  QObject::connect(close, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
  // This only asks the owner to start over. The form comes back when the owner calls update() with
  // a state other than emailSent. The callbacks are called without a check, and an empty
  // std::function would throw.
  QObject::connect(another, &QPushButton::clicked, this, [this] { actions_.reset(); });
  QObject::connect(send_, &QPushButton::clicked, this, [this] { actions_.request(email_->text().toStdString()); });
  // Each change of the text replays the last state and message, which rechecks the address and
  // enables or disables the send button.
  QObject::connect(email_, &QLineEdit::textChanged, this, [this] { update(state_, message_); });
  // Opening starts over: no earlier request or notice carries into this sheet.
  actions_.reset();
  // If the trimmed address is not empty, this emits textChanged and so runs update() once before
  // the call below.
  email_->setText(QString::fromStdString(std::string(text::trim(suggestedEmail))));
  // An empty suggestion changes no text and emits no signal, so this call is what sets the first
  // visibility of the panels in that case.
  update(AccountPasswordRecoveryOperationState::idle, std::nullopt);
}

// Derives the whole display from the two arguments, so it can be called repeatedly and in any
// order of states. While requesting, the form stays visible with its button disabled and the
// progress indicator shown; after emailSent only the confirmation panel is left.
void PasswordRecoveryView::update(AccountPasswordRecoveryOperationState state,
                                  const std::optional<std::string>& message) {
  // Kept so that a keystroke can run update() again without the owner.
  state_ = state;
  message_ = message;
  const bool sent = state == AccountPasswordRecoveryOperationState::emailSent;
  const bool requesting = state == AccountPasswordRecoveryOperationState::requesting;
  checkEmail_->setVisible(sent);
  // Return closes the sheet from the check-your-email panel.
  done_->setDefault(sent);
  form_->setVisible(!sent);
  // An empty message counts as none, and the confirmation panel never appears together with a
  // notice.
  const bool notice = !sent && message && !message->empty();
  noticePanel_->setVisible(notice);
  if (notice) {
    notice_->setText(QString::fromStdString(*message));
    notice_->setAccessibleName("Password recovery status: " + notice_->text());
  }
  progress_->setVisible(requesting);
  // The validator sees the same untrimmed text that the click sends.
  send_->setEnabled(!requesting && !AccountEmailValidator::validationError(email_->text().toStdString()));
}

// The password field gets a function that builds its line edit for a given visibility. Text typed
// so far therefore has to live in currentPassword_ and not in the line edit, which may be a new
// one after a toggle.
EnablePasskeyPromptView::EnablePasskeyPromptView(PasskeySetupPrompt prompt,
                                                 std::function<void(const std::string&)> enable,
                                                 std::function<void()> dismiss, QWidget* parent)
    : QDialog(parent), enable_(std::move(enable)) {
  setObjectName("passkey-step-up");
  setWindowTitle(QString::fromStdString(prompt.title));
  setFixedWidth(430);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(18);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(14);
  heading->addWidget(
      new AccountSymbolBadge("key.radiowaves.forward", 22, 46, AccountSurfaceFill::thinMaterial(), this), 0,
      Qt::AlignTop);
  auto* headingTexts = new QVBoxLayout;
  headingTexts->setSpacing(6);
  headingTexts->addWidget(titleText(QString::fromStdString(prompt.title), this, 1.4));
  headingTexts->addWidget(makeAccountSecondaryText(
      "Use Apple Passwords to sign in faster next time. Password login stays available.", this));
  heading->addLayout(headingTexts, 1);
  column->addLayout(heading);
  auto* errorPanel = new AccountPanelSurface(12, AccountSurfaceFill::thinMaterial(), this);
  errorPanel_ = errorPanel;
  error_ = symbolPanel(errorPanel, "exclamationmark.triangle.fill", QColor(255, 59, 48));
  errorPanel_->hide();
  column->addWidget(errorPanel_);
  password_ = new PasswordVisibilityField("passkey-step-up-password-visibility-toggle", [this](bool revealed) {
    auto* line = new QLineEdit;
    line->setObjectName("passkey-step-up-password");
    line->setPlaceholderText("Current password");
    line->setAccessibleName("Current password");
    line->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
    styleAccountTextField(line);
    // A newly built line takes over what was typed before.
    line->setText(QString::fromStdString(currentPassword_));
    // textEdited fires for user input only, not for setText() or clear(). Filling the line
    // therefore never reaches refreshButtons(), which needs buttons that are created further down.
    QObject::connect(line, &QLineEdit::textEdited, this, [this](const QString& text) {
      currentPassword_ = text.toStdString();
      refreshButtons();
    });
    return line;
  });
  column->addWidget(password_);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addStretch(1);
  enableButton_ = new QPushButton("Enable Passkey", this);
  enableButton_->setIcon(accountSymbolIcon("key.radiowaves.forward", 13, Qt::white));
  styleAccountPrimaryButton(enableButton_, 30);
  notNow_ = new QPushButton("Not Now", this);
  styleAccountBorderedButton(notNow_);
  progress_ = makeAccountProgressIndicator(14, this);
  row->addWidget(enableButton_);
  row->addWidget(notNow_);
  row->addWidget(progress_);
  row->addStretch(1);
  column->addLayout(row);
  QObject::connect(enableButton_, &QPushButton::clicked, this, [this] {
    // The field is empty from the moment the registration starts.
    const std::string password = std::move(currentPassword_);
    // A moved-from string is valid but its contents are unspecified, and refreshButtons() tests
    // whether it is empty.
    currentPassword_.clear();
    // Clearing the line does not emit textEdited, so the member is emptied above and the buttons
    // are refreshed by hand below.
    if (auto* line = qobject_cast<QLineEdit*>(password_->content())) line->clear();
    refreshButtons();
    // Called last, when the member and the visible field are already empty. The password is a
    // local passed by reference, so a callback that continues after returning needs its own copy.
    enable_(password);
  });
  // The sheet does not close itself here; that is up to the callback.
  QObject::connect(notNow_, &QPushButton::clicked, this, [dismiss = std::move(dismiss)] { dismiss(); });
  update(false, std::nullopt);
}

// A missing or empty message hides the error panel, so a call without one also removes an earlier
// error.
void EnablePasskeyPromptView::update(bool isBusy, const std::optional<std::string>& errorMessage) {
  busy_ = isBusy;
  const bool shows = errorMessage && !errorMessage->empty();
  errorPanel_->setVisible(shows);
  if (shows) {
    error_->setText(QString::fromStdString(*errorMessage));
    error_->setAccessibleName("Passkey error: " + QString::fromStdString(*errorMessage));
  }
  progress_->setVisible(isBusy);
  refreshButtons();
  // The sheet grows with the error panel rather than squeezing the password field.
  adjustSize();
}

// Runs after each edit, each update() and the click on the enable button. Suppose an attempt ends
// with update(false, message): the password was emptied when it began, so the enable button stays
// off until something is typed again, while the other button works at once.
void EnablePasskeyPromptView::refreshButtons() {
  enableButton_->setEnabled(!busy_ && !currentPassword_.empty());
  notNow_->setEnabled(!busy_);
}

}  // namespace velmora::mac
