/*
 * Holds the editable name fields of a profile, proposes a display name from first and last name,
 * and decides whether there is something to save. synchronize loads a user and sets the baseline;
 * the setters then change the fields, and canSave compares a normalized snapshot of them with that
 * baseline.
 */
#include "account/personal_information_form.hpp"

#include "account/account_input_validation.hpp"

namespace velmora::mac {
namespace {

std::string derivedOrEmpty(const std::optional<std::string>& firstName, const std::optional<std::string>& lastName) {
  return AccountPersonalNameFormatter::derivedDisplayName(firstName, lastName).value_or("");
}

}  // namespace

PersonalInformationSnapshot PersonalInformationSnapshot::of(std::string_view firstName, std::string_view lastName,
                                                            std::string_view displayName) {
  return {AccountPersonalNameFormatter::normalizedComponent(firstName),
          AccountPersonalNameFormatter::normalizedComponent(lastName),
          AccountPersonalNameFormatter::normalizedDisplayName(displayName)};
}

PersonalInformationSnapshot PersonalInformationSnapshot::of(const std::optional<AccountUser>& user) {
  if (!user) return {};
  // Uses the same fallback as synchronize, so a user's snapshot and the form's can be compared
  // like for like.
  const std::string display =
      user->displayName ? *user->displayName : derivedOrEmpty(user->firstName, user->lastName);
  return of(user->firstName.value_or(""), user->lastName.value_or(""), display);
}

void PersonalInformationForm::synchronize(const std::optional<AccountUser>& user) {
  firstName_ = user ? user->firstName.value_or("") : "";
  lastName_ = user ? user->lastName.value_or("") : "";
  suggestedDisplayName_ = user ? derivedOrEmpty(user->firstName, user->lastName) : "";
  displayName_ = user && user->displayName ? *user->displayName : suggestedDisplayName_;
  // A stored display name equal to the suggestion counts as automatic and will follow later name
  // edits.
  isDisplayNameManuallyEdited_ = displayName_ != suggestedDisplayName_;
  // Must come last, as the snapshot is taken from the fields set above.
  baseline_ = currentSnapshot();
}

void PersonalInformationForm::accountUserChanged(const std::optional<AccountUser>& user) {
  const auto current = currentSnapshot();
  // Adopts the new user if nothing was edited, or if the user now matches what was typed, as after
  // a save. Otherwise the edits and the old baseline stay.
  if (current == baseline_ || PersonalInformationSnapshot::of(user) == current) synchronize(user);
}

void PersonalInformationForm::setFirstName(std::string text) {
  if (text == firstName_) return;
  // Copied first because the refresh overwrites the suggestion and still needs the old one.
  const std::string previous = suggestedDisplayName_;
  firstName_ = std::move(text);
  refreshSuggestedDisplayName(previous);
}

void PersonalInformationForm::setLastName(std::string text) {
  if (text == lastName_) return;
  const std::string previous = suggestedDisplayName_;
  lastName_ = std::move(text);
  refreshSuggestedDisplayName(previous);
}

void PersonalInformationForm::setDisplayName(std::string text) {
  if (text == displayName_) return;
  displayName_ = std::move(text);
  // A text that normalizes to the suggestion puts the field back to following the names.
  isDisplayNameManuallyEdited_ =
      AccountPersonalNameFormatter::normalizedDisplayName(displayName_).value_or("") != suggestedDisplayName_;
}

void PersonalInformationForm::refreshSuggestedDisplayName(const std::string& previousSuggestion) {
  suggestedDisplayName_ = derivedOrEmpty(firstName_, lastName_);
  // A display name the user chose is kept; one still equal to the old suggestion is replaced by
  // the new one.
  if (isDisplayNameManuallyEdited_ && displayName_ != previousSuggestion) return;
  displayName_ = suggestedDisplayName_;
  isDisplayNameManuallyEdited_ = false;
}

PersonalInformationSnapshot PersonalInformationForm::currentSnapshot() const {
  return PersonalInformationSnapshot::of(firstName_, lastName_, displayName_);
}

bool PersonalInformationForm::isValid() const {
  return AccountPersonalNameFormatter::isValidComponent(firstName_) &&
         AccountPersonalNameFormatter::isValidComponent(lastName_) &&
         AccountPersonalNameFormatter::isValidDisplayName(displayName_);
}

bool PersonalInformationForm::canSave(bool isProfileOperationBusy) const {
  if (isProfileOperationBusy) return false;
  // Compares normalized values, so an edit that normalization removes does not enable saving.
  if (currentSnapshot() == baseline_) return false;
  return isValid();
}

}  // namespace velmora::mac
