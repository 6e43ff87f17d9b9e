#pragma once
// The security pane's e-mail and password change cards: the typed values, which of the tracked
// fields the user has left at least once (messages wait for that; the buttons do not), and what
// each request button takes from the form. Plain value; the sheet owns one.

#include <optional>
#include <set>
#include <string>

namespace velmora::mac {

enum class ProfileCredentialField { newEmail, newPassword, confirmNewPassword };

struct ProfileCredentialValidation {
  std::optional<std::string> newEmailErrorMessage = {};
  std::optional<std::string> newPasswordErrorMessage = {};
  std::optional<std::string> passwordConfirmationErrorMessage = {};
  bool canRequestEmailChange = false;
  bool canRequestPasswordChange = false;
  bool operator==(const ProfileCredentialValidation&) const = default;
};

class CredentialChangeForm {
 public:
  std::string newEmail;
  std::string emailCurrentPassword;
  std::string passwordCurrentPassword;
  std::string newPassword;
  std::string confirmNewPassword;

  const std::optional<ProfileCredentialField>& focusedField() const { return focusedField_; }
  // Keyboard focus moved to `field` (none: to anything untracked).
  void recordFocusChange(std::optional<ProfileCredentialField> field);
  // The fields count as never left again; a reset field loses focus.
  void resetValidationState(const std::set<ProfileCredentialField>& fields);

  // `accountEmail` the signed-in user's address, when known.
  ProfileCredentialValidation validation(const std::optional<std::string>& accountEmail,
                                         bool isProfileOperationBusy) const;

  struct EmailChange {
    std::string currentPassword;
    std::string newEmail;
  };
  struct PasswordChange {
    std::string currentPassword;
    std::string newPassword;
  };
  // What "Request Email Change" sends; the current password leaves the form, the address stays.
  EmailChange takeEmailChange();
  // What "Request Password Change" sends; all three passwords leave the form.
  PasswordChange takePasswordChange();

 private:
  std::optional<ProfileCredentialField> focusedField_;
  std::optional<ProfileCredentialField> lastFocusedField_;
  std::set<ProfileCredentialField> blurredFields_;
};

}  // namespace velmora::mac
