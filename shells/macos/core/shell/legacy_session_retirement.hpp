#pragma once
// Retiring a production account session that an earlier local build left in the plain session
// file: it is staged into a protected item (private_state/legacy_session_staging.hpp), revoked at
// the account service and then deleted. Only the production app makes a controller, and only when
// an account client for the production origin can be built; otherwise no retirement runs. Main
// actor only (the revocation runs on a worker thread of its own and answers on the actor);
// failures are logged, never with a token, and leave the protected item for the next start.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account_client/account_client.hpp"
#include "private_state/legacy_session_staging.hpp"
#include "store/neighbour_services.hpp"
#include "support/main_actor.hpp"
#include "support/main_task.hpp"

namespace velmora::mac {

using AccountLogoutResult = AccountResult<AccountLogoutResponse>;
// Revokes the tokens at the account service; the answer arrives on the main actor.
using AccountLogoutOperation =
    std::function<void(const std::string& accessToken, const std::optional<std::string>& refreshToken,
                       std::function<void(AccountLogoutResult)> done)>;

// The client's sign-out, run on a worker thread; the answer is posted to `actor`.
AccountLogoutOperation accountClientLogout(MainActor& actor, std::shared_ptr<const AccountClient> client);

class LegacyProductionAccountSessionRetirementController
    : public std::enable_shared_from_this<LegacyProductionAccountSessionRetirementController> {
 public:
  inline static const std::string pendingService = LegacyProductionAccountSessionStager::pendingService;
  inline static const std::string pendingAccount = LegacyProductionAccountSessionStager::pendingAccount;

  // The production app's controller: the session file at its default place, the protected item in
  // the keychain, the sign-out of a client for the production origin. Fails when there is no
  // origin or no client for it.
  static std::expected<std::shared_ptr<LegacyProductionAccountSessionRetirementController>, AccountClientUnavailable>
  make(MainActor& actor, const AccountClientFactory& clientFactory, const std::optional<std::string>& productionOrigin);
  // Stages once before it returns.
  static std::shared_ptr<LegacyProductionAccountSessionRetirementController> make(
      MainActor& actor, std::string productionOrigin, std::shared_ptr<AccountSessionStoring> legacyStore,
      std::shared_ptr<AccountSessionStoring> pendingStore, AccountLogoutOperation logout);

  // Starts the retirement once: at most two sessions per start.
  void start();
  std::optional<LegacyProductionAccountSessionStagingOutcome> stageLegacySession();
  std::optional<StoredAccountSession> readPendingSession();
  // True when the staged session was revoked (or unknown to the service) and deleted.
  void revokeAndDelete(const StoredAccountSession& session, std::function<void(bool)> done);

 private:
  LegacyProductionAccountSessionRetirementController(MainActor& actor, std::string productionOrigin,
                                                     std::shared_ptr<AccountSessionStoring> legacyStore,
                                                     std::shared_ptr<AccountSessionStoring> pendingStore,
                                                     AccountLogoutOperation logout);
  void retirePass(int passes);

  MainActor& actor_;
  std::string productionOrigin_;
  std::shared_ptr<AccountSessionStoring> legacyStore_;
  std::shared_ptr<AccountSessionStoring> pendingStore_;
  AccountLogoutOperation logout_;
  bool retirementStarted_ = false;
};

}  // namespace velmora::mac
