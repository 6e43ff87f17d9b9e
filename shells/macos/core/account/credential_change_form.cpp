/*
 * Decides which messages and buttons an e-mail and password change form shows, and hands over the
 * values to send. Focus changes build up the set of fields already left, validation reads that set
 * together with the typed text, and the take methods empty what must not stay behind. The take
 * methods do not validate, so callers consult validation first.
 */
#include "account/credential_change_form.hpp"

#include "account/account_input_validation.hpp"

namespace velmora::mac {

// Moving from newPassword to confirmNewPassword marks newPassword as left; reporting the same
// field twice marks nothing.
void CredentialChangeForm::recordFocusChange(std::optional<ProfileCredentialField> field) {
  if (lastFocusedField_ && lastFocusedField_ != field) blurredFields_.insert(*lastFocusedField_);
  lastFocusedField_ = field;
  focusedField_ = field;
}

void CredentialChangeForm::resetValidationState(const std::set<ProfileCredentialField>& fields) {
  for (const auto field : fields) blurredFields_.erase(field);
  // Without this, the next focus change would mark the reset field as left again and bring its
  // message back.
  if (lastFocusedField_ && fields.contains(*lastFocusedField_)) lastFocusedField_.reset();
  if (focusedField_ && fields.contains(*focusedField_)) focusedField_.reset();
}

ProfileCredentialValidation CredentialChangeForm::validation(const std::optional<std::string>& accountEmail,
                                                             bool isProfileOperationBusy) const {
  const auto emailError = AccountEmailValidator::validationError(newEmail);
  const bool matches = accountEmail && AccountEmailValidator::matchesAccountIdentity(newEmail, *accountEmail);
  const auto passwordError = AccountPasswordValidator::validationError(newPassword);
  ProfileCredentialValidation result;
  if (blurredFields_.contains(ProfileCredentialField::newEmail)) {
    if (emailError) result.newEmailErrorMessage = description(*emailError);
    else if (matches) result.newEmailErrorMessage = "Enter a different email address.";
  }
  if (blurredFields_.contains(ProfileCredentialField::newPassword) && passwordError)
    result.newPasswordErrorMessage = description(*passwordError);
  // Hidden while the field has focus, so a half-typed confirmation is not reported as a mismatch
  // when the user returns to it.
  if (blurredFields_.contains(ProfileCredentialField::confirmNewPassword) &&
      focusedField_ != ProfileCredentialField::confirmNewPassword) {
    if (confirmNewPassword.empty()) result.passwordConfirmationErrorMessage = "Confirm your new password.";
    else if (confirmNewPassword != newPassword) result.passwordConfirmationErrorMessage = "Passwords do not match.";
  }
  // The errors are used here whether or not a field was left, so a button can stay disabled with
  // no message showing.
  if (!isProfileOperationBusy) {
    result.canRequestEmailChange = !emailCurrentPassword.empty() && !emailError && !matches;
    result.canRequestPasswordChange =
        !passwordCurrentPassword.empty() && !passwordError && confirmNewPassword == newPassword;
  }
  return result;
}

CredentialChangeForm::EmailChange CredentialChangeForm::takeEmailChange() {
  EmailChange change{std::move(emailCurrentPassword), newEmail};
  // A moved-from string has unspecified content, so clear makes it certainly empty.
  emailCurrentPassword.clear();
  return change;
}

CredentialChangeForm::PasswordChange CredentialChangeForm::takePasswordChange() {
  PasswordChange change{std::move(passwordCurrentPassword), std::move(newPassword)};
  // Resets the focus history too, so the emptied fields do not at once ask for input.
  resetValidationState({ProfileCredentialField::newPassword, ProfileCredentialField::confirmNewPassword});
  passwordCurrentPassword.clear();
  newPassword.clear();
  confirmNewPassword.clear();
  return change;
}

}  // namespace velmora::mac
