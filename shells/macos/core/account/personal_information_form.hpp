#pragma once
// The profile sheet's personal-information form: first, last and display name as typed, a display
// name that follows the two names until the user types one of their own, the normalised values
// last taken from the account, and when "Save Changes" is offered. Plain value; the sheet owns one.

#include <optional>
#include <string>

#include "account/account_user.hpp"

namespace velmora::mac {

// The normalised names; a field is absent when its text is invalid or blank.
struct PersonalInformationSnapshot {
  std::optional<std::string> firstName = {};
  std::optional<std::string> lastName = {};
  std::optional<std::string> displayName = {};
  bool operator==(const PersonalInformationSnapshot&) const = default;

  static PersonalInformationSnapshot of(std::string_view firstName, std::string_view lastName,
                                        std::string_view displayName);
  // A user's names; the display name derived from the names when the user has none.
  static PersonalInformationSnapshot of(const std::optional<AccountUser>& user);
};

class PersonalInformationForm {
 public:
  const std::string& firstName() const { return firstName_; }
  const std::string& lastName() const { return lastName_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& suggestedDisplayName() const { return suggestedDisplayName_; }
  bool isDisplayNameManuallyEdited() const { return isDisplayNameManuallyEdited_; }
  const PersonalInformationSnapshot& baseline() const { return baseline_; }

  // Replaces every value with the user's and makes them the baseline.
  void synchronize(const std::optional<AccountUser>& user);
  // A changed user record: synchronises unless that would throw away unsaved edits.
  void accountUserChanged(const std::optional<AccountUser>& user);

  void setFirstName(std::string text);
  void setLastName(std::string text);
  void setDisplayName(std::string text);

  PersonalInformationSnapshot currentSnapshot() const;
  bool isValid() const;
  bool canSave(bool isProfileOperationBusy) const;

 private:
  void refreshSuggestedDisplayName(const std::string& previousSuggestion);

  std::string firstName_;
  std::string lastName_;
  std::string displayName_;
  std::string suggestedDisplayName_;
  bool isDisplayNameManuallyEdited_ = false;
  PersonalInformationSnapshot baseline_;
};

}  // namespace velmora::mac
