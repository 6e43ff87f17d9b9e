// The registration form (e-mail, password and confirmation, optional names, the legal
// acknowledgement with the documents' status) and the accepted-registration step.
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "account/account_status_views.hpp"
#include "account/auth_view.hpp"
#include "account/auth_view_widgets.hpp"
#include "account/legal_documents_view.hpp"
#include "password_visibility_field.hpp"

namespace velmora::mac {

using namespace auth_widgets;

// Each input starts from the value held in screen_, so rebuilding the form does not lose what was
// typed. The email and password inputs come from the builders shared with the other steps and set
// the same members, which lets updateCredentialFields serve this form too; updateRegistration
// covers the rest.
QWidget* AuthView::buildRegistration() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(15);
  column->addWidget(
      emailField("Enter the email address for your new Velmora account", &AuthScreen::setRegistrationEmail));
  // The null error pointer means that no error label is made for this field; the requirements are
  // stated in the fixed text below it.
  column->addWidget(labeledField(
      "Password", accountPasswordField("Create an account password using at least 15 characters"), nullptr, {}));
  column->addWidget(
      makeAccountSecondaryText("Use 15\u2013256 characters and avoid common or breached passwords.", box));
  // Takes a factory that builds the line edit for the hidden or revealed state, and a handler that
  // runs on a change of visibility.
  auto* confirm = new PasswordVisibilityField(
      "auth-confirm-password-visibility-toggle",
      [this](bool revealed) -> QWidget* {
        // secureField fills the new line from confirmPassword, so a line built for the other
        // visibility shows the same text.
        auto* line = secureField("auth-confirm-password", "Confirm password", "Enter the same account password again",
                                 revealed, &screen_.confirmPassword);
        // textEdited reports only what the user types. The setText in updateRegistration does not
        // raise it, so writing the state back cannot loop through this handler.
        QObject::connect(line, &QLineEdit::textEdited, this, [this](const QString& text) {
          screen_.confirmPassword = text.toStdString();
          update(link_->read());
        });
        return line;
      },
      [this](bool) {
        // The field's current text is stored first, so the screen holds it before any later update
        // compares the two. Focus is then asked for, so that typing can go on after the toggle.
        screen_.confirmPassword = liveConfirmation();
        deferFocus(AuthField::confirmPassword);
      });
  confirmField_ = confirm;
  column->addWidget(labeledField("Confirm password", confirm, nullptr, {}));
  mismatch_ = makeAccountSecondaryText("Passwords do not match.", box);
  mismatch_->setAccessibleName("Passwords do not match.");
  mismatch_->hide();
  column->addWidget(mismatch_);
  auto* names = new QHBoxLayout;
  names->setSpacing(12);
  // Builds one optional name line bound to the string that text points to. That string is a member
  // of screen_ and has to outlive the line.
  const auto nameField = [&](const QString& identifier, const QString& accessible, std::string* text) {
    auto* line = new QLineEdit;
    line->setObjectName(identifier);
    line->setPlaceholderText("Optional");
    line->setAccessibleName(accessible);
    styleAccountTextField(line);
    line->setText(qs(*text));
    line->installEventFilter(this);
    // The pointer is captured by value, because the handler runs long after this method has
    // returned and a reference to the helper's parameter would no longer be valid.
    QObject::connect(line, &QLineEdit::textEdited, this, [this, text](const QString& value) {
      *text = value.toStdString();
      update(link_->read());
    });
    return line;
  };
  firstName_ = nameField("auth-first-name", "First name optional", &screen_.firstName);
  lastName_ = nameField("auth-last-name", "Last name optional", &screen_.lastName);
  names->addWidget(labeledField("First name", firstName_, nullptr, {}));
  names->addWidget(labeledField("Last name", lastName_, nullptr, {}));
  column->addLayout(names);
  legalRow_ = new AccountLegalAcknowledgementRow(
      {"auth-legal-acknowledgement", "auth-terms-link", "auth-privacy-link", "auth-legal-error"},
      [this](bool on) {
        screen_.legalDocumentsAcknowledged = on;
        // Ticking the box answers the complaint, so the message goes at once. Unticking leaves the
        // message as it is.
        if (on) screen_.legalValidationMessage.reset();
        update(link_->read());
      },
      box);
  legalRow_->checkbox()->installEventFilter(this);
  column->addWidget(legalRow_);
  legalStatus_ = new QWidget(box);
  // Constructing the layout with the widget installs it there, so no variable is needed; the next
  // line and updateRegistration reach it through layout(). It stays empty until there is a status
  // to report.
  new QVBoxLayout(legalStatus_);
  legalStatus_->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(legalStatus_);
  return box;
}

// Lays out the step shown once a registration has been accepted. The address, the next-step text
// and the indicator's visibility are left to updateAccepted, and the button comes from
// addAcceptedAction, which works on the surrounding column.
QWidget* AuthView::buildAccepted() {
  auto* box = new QWidget;
  box->setObjectName("auth-registration-accepted");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  auto* caption = makeAccountSecondaryText("Registration email", box);
  caption->setAlignment(Qt::AlignCenter);
  column->addWidget(caption);
  acceptedEmail_ = new QLabel(box);
  acceptedEmail_->setAlignment(Qt::AlignCenter);
  acceptedEmail_->setWordWrap(true);
  acceptedEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont headline = acceptedEmail_->font();
  headline.setBold(true);
  acceptedEmail_->setFont(headline);
  column->addWidget(acceptedEmail_);
  // The wording stays conditional, so the screen does not reveal whether the address already has
  // an account. Keep that when changing the text.
  auto* instructions = makeAccountSecondaryText(
      "If this email isn't already registered, we'll send an activation link. Check your inbox and spam folder. "
      "If you already have an account, use Sign In instead.",
      box);
  instructions->setAlignment(Qt::AlignCenter);
  column->addWidget(instructions);
  acceptedNextStep_ = new QLabel(box);
  acceptedNextStep_->setWordWrap(true);
  acceptedNextStep_->setAlignment(Qt::AlignCenter);
  column->addWidget(acceptedNextStep_);
  acceptedWaiting_ = makeAccountProgressIndicator(16, box);
  acceptedWaiting_->setAccessibleName("Waiting for registration completion");
  column->addWidget(acceptedWaiting_, 0, Qt::AlignHCenter);
  return box;
}

// Adds the button without a title, because updateAccepted chooses the wording. As the default
// button it also answers Enter in a dialog.
void AuthView::addAcceptedAction(QVBoxLayout* column) {
    goToSignIn_ = new QPushButton(body_);
    goToSignIn_->setObjectName("auth-registration-go-to-sign-in");
    goToSignIn_->setToolTip("Continue to Sign In if you already have an account or after activating a new one.");
    styleAccountPrimaryButton(goToSignIn_);
    goToSignIn_->setDefault(true);
    // This step has no password inputs, so handleSubmit gets two empty values.
    QObject::connect(goToSignIn_, &QPushButton::clicked, this,
                     [this] { run(screen_.handleSubmit(link_->read(), {}, {})); });
    column->addWidget(goToSignIn_);
}

// Brings the registration form in line with the screen and the store. All pointers are tested
// first, so the call does nothing for a step that has none of these widgets.
void AuthView::updateRegistration(const AuthStoreView& store, bool busy) {
  if (confirmField_) {
    confirmField_->setEnabled(!busy);
    if (auto* line = qobject_cast<QLineEdit*>(confirmField_->content());
        line && line->text().toStdString() != screen_.confirmPassword)
      line->setText(qs(screen_.confirmPassword));
  }
  if (mismatch_) mismatch_->setVisible(screen_.showsPasswordMismatch());
  for (QLineEdit* name : {firstName_.data(), lastName_.data()})
    if (name) name->setEnabled(!busy);
  // Compared first for the same reason as the other inputs: setText would throw the cursor to the
  // end while the user types.
  if (firstName_ && firstName_->text().toStdString() != screen_.firstName) firstName_->setText(qs(screen_.firstName));
  if (lastName_ && lastName_->text().toStdString() != screen_.lastName) lastName_->setText(qs(screen_.lastName));
  // The scope passed here is constant, so within this form only a change of the documents makes
  // the row rebuild its sentence.
  if (legalRow_)
    legalRow_->update(screen_.legalDocumentsAcknowledged, store.legalDocuments, !busy,
                      AccountLegalAcknowledgementScope::termsAndPrivacy, screen_.legalValidationMessage);
  if (legalStatus_) {
    auto* layout = legalStatus_->layout();
    // The status rows are built anew on each update, so the earlier ones have to go first or they
    // would pile up.
    discardAccountRows(layout);
    // The registration form's own identifiers, over the gate's status rule.
    auto area = accountLegalStatusArea(store.isLegalDocumentsLoading, store.legalDocuments.has_value(),
                                       store.legalDocumentsMessage, store.legalDisplayState);
    // With kind none the area simply stays empty.
    if (area.kind != AccountLegalStatusArea::Kind::none) {
      auto* row = new QWidget(legalStatus_);
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 0, 0, 0);
      h->setSpacing(8);
      if (area.kind == AccountLegalStatusArea::Kind::loading) {
        row->setObjectName("auth-legal-loading");
        h->addWidget(makeAccountProgressIndicator(12, row));
      }
      // A badge's object name is made by cutting the prefix "account-access-legal-" from the
      // identifier and putting "auth-legal-" in front of the rest, so account-access-legal-x
      // becomes auth-legal-x. The identifier must be at least as long as that prefix, since substr
      // throws when the start lies past the end.
      auto* label = makeAccountSecondaryText(qs(area.text), row);
      if (area.kind == AccountLegalStatusArea::Kind::badge)
        label->setObjectName(qs("auth-legal-" + area.identifier.substr(std::string("account-access-legal-").size())));
      h->addWidget(label, 1);
      if (area.showsRetry) {
        auto* retry = new QPushButton("Try Again", row);
        retry->setObjectName("auth-legal-retry");
        styleAccountLinkButton(retry);
        retry->setEnabled(!busy);
        QObject::connect(retry, &QPushButton::clicked, this, [this] {
          // forceRefresh is set because the user has asked for a new attempt.
          link_->perform({.kind = AuthStoreCall::Kind::loadAccountLegalDocuments, .forceRefresh = true});
        });
        h->addWidget(retry);
      }
      layout->addWidget(row);
      // The advice to connect appears only under a badge that offers a retry, not under a loading
      // row or a plain message.
      if (area.kind == AccountLegalStatusArea::Kind::badge && area.showsRetry)
        layout->addWidget(
            makeAccountSecondaryText("Connect to verify the current documents and create your account.", legalStatus_));
    }
  }
}

void AuthView::updateAccepted(const AuthStoreView& store) {
  // This one test stands for the whole step. The next-step label and the indicator are built
  // together with acceptedEmail_, and goToSignIn_ must have been added by addAcceptedAction before
  // this runs.
  if (acceptedEmail_) {
    acceptedEmail_->setText(qs(screen_.flow.email()));
    acceptedEmail_->setAccessibleName("Registration email, " + qs(screen_.flow.email()));
    // A message from the store takes precedence over the fixed sentence.
    acceptedNextStep_->setText(store.registrationContinuationMessage
                                   ? qs(*store.registrationContinuationMessage)
                                   : "After activating a new account, return here to sign in.");
    // The indicator and the button's wording follow the same flag, so the button offers sign-in as
    // an alternative exactly while the indicator is visible.
    acceptedWaiting_->setVisible(store.isRegistrationContinuationWaiting);
    goToSignIn_->setText(store.isRegistrationContinuationWaiting ? "Use Sign In instead" : "Go to Sign In");
  }
}

}  // namespace velmora::mac
