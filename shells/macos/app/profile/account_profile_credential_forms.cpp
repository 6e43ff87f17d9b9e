// The Security pane's e-mail and password change cards: the inputs over the form, the fields
// whose focus the form tracks, and the two requests.

#include "profile/account_profile_settings_view.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "overview_controls.hpp"
#include "password_visibility_field.hpp"
#include "profile/profile_components.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
using Field = ProfileCredentialField;

}  // namespace

// Ties one string of the form to one input through the member pointer `value`. The builder fills
// each new input from that string, and each edit is written back to it, so the typed text survives
// the change between hidden and revealed.
QWidget* AccountProfileSettingsView::makePasswordInput(const std::string& title,
                                                       std::string CredentialChangeForm::* value,
                                                       const std::string& accessibilityLabel,
                                                       const std::string& identifier,
                                                       std::optional<ProfileCredentialField> tracked) {
  auto* field = new PasswordVisibilityField(
      qs(identifier + "-visibility-toggle"),
      [this, title, value, accessibilityLabel, identifier](bool reveals) -> QWidget* {
        auto* input = new QLineEdit;
        input->setPlaceholderText(qs(title));
        input->setEchoMode(reveals ? QLineEdit::Normal : QLineEdit::Password);
        input->setAccessibleName(qs(accessibilityLabel));
        input->setObjectName(qs(identifier));
        // Filled before textChanged is connected. The first build happens while the row is still
        // being put together, and a signal at that point would reach refreshCredentials before the
        // labelled fields it uses exist.
        input->setText(qs(credentials_.*value));
        connect(input, &QLineEdit::textChanged, this, [this, value](const QString& text) {
          credentials_.*value = text.toStdString();
          refreshCredentials();
        });
        return input;
      });
  if (tracked) {
    // Revealing keeps typing in the same field.
    connect(field->toggle(), &QAbstractButton::clicked, this, [field] {
      // Waits for the next turn of the event loop, when the click is fully handled, and only then
      // looks up content(), which is by now the rebuilt input. With `field` as the context, the
      // call is dropped if the field is gone. Unlike the field's own focus transfer, this also
      // moves focus into an input that did not have it.
      QTimer::singleShot(0, field, [field] {
        if (field->content()) field->content()->setFocus();
      });
    });
  }
  // focusChanged and refreshCredentials walk this list. It stores the surrounding field rather
  // than the line edit, because the line edit is replaced on each reveal.
  passwordInputs_.push_back({field, value, tracked});
  return field;
}

// Builds the two cards side by side and fills the members that refreshCredentials and focusChanged
// work on. refreshCredentials may run only once the whole row exists, since it touches the widgets
// of both cards.
QWidget* AccountProfileSettingsView::buildCredentialRow() {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(16);

  auto* email = new ProfileSettingsSection("Email Address", std::nullopt, P::secondaryLabel(palette()),
                                           "envelope.badge.shield.half.filled");
  email->setObjectName("profile-email-change");
  newEmail_ = makeProfileTextField("New email address", "New email address", "profile-new-email");
  connect(newEmail_, &QLineEdit::textChanged, this, [this](const QString& text) {
    credentials_.newEmail = text.toStdString();
    refreshCredentials();
  });
  newEmailField_ = new ProfileLabeledField("New email address", newEmail_, std::string("profile-new-email-error"));
  email->content()->addWidget(newEmailField_);
  email->content()->addWidget(new ProfileLabeledField(
      "Current password", makePasswordInput("Current password", &CredentialChangeForm::emailCurrentPassword,
                                            "Current password for email change", "profile-email-current-password",
                                            std::nullopt)));
  requestEmailChange_ = makeProfileButton("Request Email Change", "", ProfileButtonLook::prominent,
                                          "profile-email-change-request");
  connect(requestEmailChange_, &QPushButton::clicked, this, [this] {
    // The values are moved into a local first, then the inputs are brought in line with what the
    // form holds now, and only then is the request sent, from the local.
    const auto change = credentials_.takeEmailChange();
    refreshCredentials();
    store_.accountProfileSettings().requestAccountEmailChange(change.currentPassword, change.newEmail);
  });
  email->content()->addWidget(profileRow({requestEmailChange_}, 0, true));
  email->content()->addStretch(1);

  auto* password = new ProfileSettingsSection("Password", std::nullopt, P::secondaryLabel(palette()), "lock.shield");
  password->setObjectName("profile-password-change");
  password->content()->addWidget(new ProfileLabeledField(
      "Current password", makePasswordInput("Current password", &CredentialChangeForm::passwordCurrentPassword,
                                            "Current password", "profile-password-current", std::nullopt)));
  auto* pair = new QWidget;
  auto* pairRow = new QHBoxLayout(pair);
  pairRow->setContentsMargins(0, 0, 0, 0);
  pairRow->setSpacing(10);
  // The new password and its confirmation carry a Field, so the form learns when they gain or lose
  // focus. The two current-password inputs pass none.
  newPasswordField_ = new ProfileLabeledField(
      "New password",
      makePasswordInput("New password", &CredentialChangeForm::newPassword, "New password", "profile-password-new",
                        Field::newPassword),
      std::string("profile-password-new-error"));
  confirmPasswordField_ = new ProfileLabeledField(
      "Confirm new password",
      makePasswordInput("Confirm new password", &CredentialChangeForm::confirmNewPassword, "Confirm new password",
                        "profile-password-confirm", Field::confirmNewPassword),
      std::string("profile-password-confirm-error"));
  pairRow->addWidget(newPasswordField_, 1, Qt::AlignTop);
  pairRow->addWidget(confirmPasswordField_, 1, Qt::AlignTop);
  password->content()->addWidget(pair);
  requestPasswordChange_ = makeProfileButton("Request Password Change", "", ProfileButtonLook::prominent,
                                             "profile-password-change-request");
  connect(requestPasswordChange_, &QPushButton::clicked, this, [this] {
    // Taken before the focus and the inputs change, so the request below does not depend on what
    // the form holds by then.
    const auto change = credentials_.takePasswordChange();
    // The emptied fields lose focus and count as never visited.
    if (auto* focused = QApplication::focusWidget(); focused && isAncestorOf(focused)) focused->clearFocus();
    refreshCredentials();
    store_.accountProfileSettings().requestAccountPasswordChange(change.currentPassword, change.newPassword);
  });
  password->content()->addWidget(profileRow({requestPasswordChange_}, 0, true));

  line->addWidget(email, 1, Qt::AlignTop);
  line->addWidget(password, 1, Qt::AlignTop);
  return holder;
}

// Translates the newly focused widget into the form's field, or into none for other widgets, and
// refreshes only when that differs from what the form has recorded. Going from the new password to
// its confirmation is recorded; going from one untracked widget to another is not.
void AccountProfileSettingsView::focusChanged(QWidget* now) {
  if (closing_ || !securityPane_) return;
  std::optional<Field> field;
  // `now` is null when no widget has the focus; without the check it would match an input pointer
  // that is null as well.
  if (now && now == newEmail_) field = Field::newEmail;
  for (const auto& input : passwordInputs_)
    if (now && now == input.field->content()) field = input.tracked;
  if (field == credentials_.focusedField()) return;
  credentials_.recordFocusChange(field);
  refreshCredentials();
}

// Runs the form's validation once and spreads the result over the error lines and both request
// buttons, then copies the form's text into the inputs. With no resolved user, the validation gets
// no current e-mail address.
void AccountProfileSettingsView::refreshCredentials() {
  const auto user = resolvedUser();
  const auto validation = credentials_.validation(user ? std::optional(user->email) : std::nullopt,
                                                  store_.accountProfileSettings().isAccountProfileOperationBusy());
  newEmailField_->setErrorMessage(validation.newEmailErrorMessage);
  newPasswordField_->setErrorMessage(validation.newPasswordErrorMessage);
  confirmPasswordField_->setErrorMessage(validation.passwordConfirmationErrorMessage);
  requestEmailChange_->setEnabled(validation.canRequestEmailChange);
  requestPasswordChange_->setEnabled(validation.canRequestPasswordChange);
  // Written only when different, since setText emits textChanged and so re-enters this method.
  // After a password request the first emptied input triggers a nested call that empties the
  // others, and the outer loop then finds nothing left to change.
  if (newEmail_->text() != qs(credentials_.newEmail)) newEmail_->setText(qs(credentials_.newEmail));
  // Password inputs show what the form holds (emptied after a request).
  for (const auto& input : passwordInputs_) {
    // The cast is unchecked and relies on the builder in makePasswordInput creating nothing but a
    // QLineEdit.
    auto* line = static_cast<QLineEdit*>(input.field->content());
    const QString value = qs(credentials_.*input.value);
    if (line->text() != value) line->setText(value);
  }
}

}  // namespace velmora::mac
