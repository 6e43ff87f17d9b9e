#pragma once
// The Zedorizid server login of each IDE entry: the user name (stored in the preferences only when
// it differs from the default) and the password (kept in the login credential store, its account
// remembered in the preferences), and whether the login is ready for a server start. A change that
// alters the login, or one made while a readiness reset of the entry failed, has the server's
// readiness stamps of every Application of the entry forgotten. A password edit the credential
// store refused changes nothing kept: the entry's scope is marked until a later save succeeds.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "private_state/login_probe_credential_store.hpp"
#include "private_state/login_probe_credentials.hpp"
#include "store/store_context.hpp"

namespace velmora::mac {

class IDELoginSettingsController final : public StoreController {
 public:
  // What the login settings need of the store's other concerns.
  class Neighbours {
   public:
    // The entry's scope in the server's readiness bookkeeping.
    virtual std::string configurationScopeKey(const IdeDiscoveryEntry& entry) const = 0;
    virtual bool isReadinessInvalidationPending(const std::string& scope) const = 0;
    virtual bool hasReadinessInvalidationFailed(const std::string& scope) const = 0;
    // Has the engine forget the readiness stamps of the named Applications of the entry.
    virtual void scheduleServerReadinessInvalidation(const IdeDiscoveryEntry& entry,
                                                     const std::vector<std::string>& applicationNames) = 0;

   protected:
    ~Neighbours() = default;
  };

  IDELoginSettingsController(StoreContext& context, Neighbours& neighbours);

  // ---- Published state --------------------------------------------------------------------------
  // Per IDE id.
  Published<std::map<std::string, std::string>> ideLoginUsernames{context_.changes(), {}};
  Published<std::map<std::string, std::string>> ideLoginPasswords{context_.changes(), {}};
  // The scopes whose last password edit the credential store did not save.
  Published<std::set<std::string>> loginCredentialSaveFailedScopes{context_.changes(), {}};

  // ---- Stored preferences -----------------------------------------------------------------------
  // The store the passwords are kept in; set once, before the preferences are read.
  void setCredentialStore(std::shared_ptr<LoginProbeCredentialStore> store) { credentialStore_ = std::move(store); }
  // The user names, the password accounts and the passwords the credential store has for them.
  void loadPreferences(const UserDefaults& defaults);
  static std::set<std::string> loadIDELoginPasswordAccounts(const UserDefaults& defaults);
  static std::map<std::string, std::string> loadIDELoginPasswords(const std::set<std::string>& accounts,
                                                                  const LoginProbeCredentialStore& store);
  const std::set<std::string>& ideLoginPasswordAccounts() const { return ideLoginPasswordAccounts_; }

  // ---- The login --------------------------------------------------------------------------------
  std::string loginUsername(const IdeDiscoveryEntry& entry) const;
  // Empty while the entry's stored password is unavailable.
  std::string loginPassword(const IdeDiscoveryEntry& entry) const;
  // False when the entry has a password account whose password could not be read.
  bool isLoginPasswordAvailable(const IdeDiscoveryEntry& entry) const;
  bool isLoginConfigurationReady(const IdeDiscoveryEntry& entry) const;
  void setLoginUsername(const std::string& username, const IdeDiscoveryEntry& entry);
  // The text exactly as typed; an empty one removes the stored password.
  void setLoginPassword(const std::string& password, const IdeDiscoveryEntry& entry);

  // ---- The store's cross-concern events ---------------------------------------------------------
  // A deleted project's user name, password and password account go (the credential store's
  // refusal to delete a password it does not have is no failure here).
  void forgetDeletedIDE(const std::string& ideID);

 private:
  void persistIDELoginUsernames();
  void persistIDELoginPasswordAccounts();

  Neighbours& neighbours_;
  std::shared_ptr<LoginProbeCredentialStore> credentialStore_;
  std::set<std::string> ideLoginPasswordAccounts_;
};

}  // namespace velmora::mac
