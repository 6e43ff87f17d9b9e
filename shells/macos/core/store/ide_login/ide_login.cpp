// The IDE login settings controller (ide_login_controller.hpp).

#include "store/ide_login/ide_login_controller.hpp"

#include "support/preference_values.hpp"
#include "support/uuid.hpp"

namespace velmora::mac {

// The credential store starts out null. It has to be set before loadPreferences or
// setLoginPassword runs, as both dereference it unchecked.
IDELoginSettingsController::IDELoginSettingsController(StoreContext& context, Neighbours& neighbours)
    : StoreController(context), neighbours_(neighbours) {}

// ---- Stored preferences ------------------------------------------------------------------------

void IDELoginSettingsController::loadPreferences(const UserDefaults& defaults) {
  ideLoginUsernames.set(loadTextMapPreference(defaults, "ideLoginUsernames"));
  // Must precede the next line, because the accounts are the list of passwords to look up.
  ideLoginPasswordAccounts_ = loadIDELoginPasswordAccounts(defaults);
  ideLoginPasswords.set(loadIDELoginPasswords(ideLoginPasswordAccounts_, *credentialStore_));
}

// The result is a set, so an id listed twice in the preferences counts once.
std::set<std::string> IDELoginSettingsController::loadIDELoginPasswordAccounts(const UserDefaults& defaults) {
  return loadTrimmedTextListPreference(defaults, "ideLoginPasswordAccounts");
}

// Accounts without a usable password are left out of the map but stay in the account set. That
// difference is what isLoginPasswordAvailable detects.
std::map<std::string, std::string> IDELoginSettingsController::loadIDELoginPasswords(
    const std::set<std::string>& accounts, const LoginProbeCredentialStore& store) {
  std::map<std::string, std::string> passwords;
  for (const auto& account : accounts) {
    const auto password = store.readPassword(account);
    // Three cases are skipped: the read failed, the store holds nothing for the account, or the
    // password is empty.
    if (password && *password && !(*password)->empty()) passwords.emplace(account, **password);
  }
  return passwords;
}

void IDELoginSettingsController::persistIDELoginUsernames() {
  storeTextMapPreference(context_.userDefaults(), "ideLoginUsernames", ideLoginUsernames());
}

// Writes the account ids only. The passwords themselves never go into the preferences.
void IDELoginSettingsController::persistIDELoginPasswordAccounts() {
  // Sorted ascending, as the set keeps them.
  context_.userDefaults().set("ideLoginPasswordAccounts", std::vector<std::string>(ideLoginPasswordAccounts_.begin(),
                                                                                   ideLoginPasswordAccounts_.end()));
}

// ---- The login ---------------------------------------------------------------------------------

std::string IDELoginSettingsController::loginUsername(const IdeDiscoveryEntry& entry) const {
  // An entry without a stored name passes nullopt, which leaves the choice to effectiveUsername.
  const auto found = ideLoginUsernames().find(entry.id());
  return ZedorizidLoginProbeCredentials::effectiveUsername(
      found == ideLoginUsernames().end() ? std::nullopt : std::optional(found->second));
}

// No account means nothing was stored, which counts as available. An account with a loaded
// password is available too, and only an account lacking its password gives false.
bool IDELoginSettingsController::isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const {
  return !ideLoginPasswordAccounts_.contains(entry.id()) || ideLoginPasswords().contains(entry.id());
}

// The password is looked up by entry id, while the failed saves and the readiness resets go by the
// configuration scope. All four conditions must hold.
bool IDELoginSettingsController::isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const {
  const auto scope = neighbours_.configurationScopeKey(entry);
  return isLoginPasswordAvailable(entry) && !loginCredentialSaveFailedScopes().contains(scope) &&
         !neighbours_.isReadinessInvalidationPending(scope) && !neighbours_.hasReadinessInvalidationFailed(scope);
}

std::string IDELoginSettingsController::loginPassword(const IdeDiscoveryEntry& entry) const {
  // Returns early so that an unreadable password is not treated like one that was never stored,
  // which would reach effectivePassword as nullopt.
  if (!isLoginPasswordAvailable(entry)) return {};
  const auto found = ideLoginPasswords().find(entry.id());
  return ZedorizidLoginProbeCredentials::effectivePassword(
      found == ideLoginPasswords().end() ? std::nullopt : std::optional(found->second));
}

// Compares the effective name before and after, not the stored text. Typing a name that resolves
// to the one already in effect schedules no reset, unless an earlier reset failed and needs
// another try.
void IDELoginSettingsController::setLoginUsername(const std::string& username, const IdeDiscoveryEntry& entry) {
  const auto before = loginUsername(entry);
  const bool invalidationFailed = neighbours_.hasReadinessInvalidationFailed(neighbours_.configurationScopeKey(entry));
  auto usernames = ideLoginUsernames();
  // Without an override to store, the entry's key is removed, so the map holds overrides only.
  if (const auto stored = ZedorizidLoginProbeCredentials::storedUsernameOverride(username))
    usernames.insert_or_assign(entry.id(), *stored);
  else
    usernames.erase(entry.id());
  ideLoginUsernames.set(std::move(usernames));
  persistIDELoginUsernames();
  if (loginUsername(entry) != before || invalidationFailed)
    neighbours_.scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
}

// The credential store is written first, and the maps and preferences follow only if it succeeds.
// The values needed for the comparison at the end are taken before anything changes.
void IDELoginSettingsController::setLoginPassword(const std::string& password, const IdeDiscoveryEntry& entry) {
  const auto before = loginPassword(entry);
  // Copies the text out, because the map it sits in is replaced further down.
  const auto storedBefore = [&]() -> std::optional<std::string> {
    const auto found = ideLoginPasswords().find(entry.id());
    return found == ideLoginPasswords().end() ? std::nullopt : std::optional(found->second);
  }();
  const bool hadAccount = ideLoginPasswordAccounts_.contains(entry.id());
  const auto scope = neighbours_.configurationScopeKey(entry);
  const bool invalidationFailed = neighbours_.hasReadinessInvalidationFailed(scope);
  auto stored = password.empty() ? credentialStore_->deletePassword(entry.id())
                                 : credentialStore_->writePassword(password, entry.id());
  // On refusal the passwords and accounts stay as they were. The marked scope makes
  // isLoginConfigurationReady false, and the readiness reset is scheduled even though the kept
  // login did not change.
  if (!stored) {
    auto failed = loginCredentialSaveFailedScopes();
    failed.insert(scope);
    loginCredentialSaveFailedScopes.set(std::move(failed));
    neighbours_.scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
    context_.statusText.set("Login password not saved");
    context_.serverActionSafetyAlert.set(ServerActionSafetyAlert{
        makeUUID(), "Login password not saved",
        "The password could not be saved in the local credential store. " + stored.error().description(), std::nullopt,
        false});
    return;
  }
  auto passwords = ideLoginPasswords();
  if (password.empty()) {
    passwords.erase(entry.id());
    ideLoginPasswordAccounts_.erase(entry.id());
  } else {
    passwords.insert_or_assign(entry.id(), password);
    ideLoginPasswordAccounts_.insert(entry.id());
  }
  ideLoginPasswords.set(std::move(passwords));
  persistIDELoginPasswordAccounts();
  // A successful save clears the mark. The check avoids publishing an unchanged set.
  if (loginCredentialSaveFailedScopes().contains(scope)) {
    auto failed = loginCredentialSaveFailedScopes();
    failed.erase(scope);
    loginCredentialSaveFailedScopes.set(std::move(failed));
  }
  const auto storedAfter = password.empty() ? std::nullopt : std::optional(password);
  // The stored text alone would miss a case. Clearing an entry whose password could not be read
  // has nullopt before and after, yet its account goes from present to absent, so the login did
  // change.
  const bool changed = storedAfter != storedBefore || ideLoginPasswordAccounts_.contains(entry.id()) != hadAccount ||
                       loginPassword(entry) != before;
  if (changed || invalidationFailed)
    neighbours_.scheduleServerReadinessInvalidation(entry, entry.selectableApplications());
}

// ---- The store's cross-concern events ------------------------------------------------------------

void IDELoginSettingsController::forgetDeletedIDE(const std::string& ideID) {
  // Published and persisted only when something was erased, so forgetting an unknown id causes no
  // change notice here.
  if (auto usernames = ideLoginUsernames(); usernames.erase(ideID) > 0) {
    ideLoginUsernames.set(std::move(usernames));
    persistIDELoginUsernames();
  }
  // Tolerates a store that was never set, unlike the edit path, and ignores the outcome so that
  // the remaining cleanup always runs.
  if (credentialStore_) (void)credentialStore_->deletePassword(ideID);
  if (auto passwords = ideLoginPasswords(); passwords.erase(ideID) > 0) ideLoginPasswords.set(std::move(passwords));
  // Checked apart from the passwords, since an account may exist without a loaded password.
  if (ideLoginPasswordAccounts_.erase(ideID) > 0) persistIDELoginPasswordAccounts();
}

}  // namespace velmora::mac
