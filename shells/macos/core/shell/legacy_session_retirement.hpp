#pragma once
// Retiring a production account session that an earlier local build left in the plain session
// file: it is staged into a protected item, revoked at the account service and then deleted. Only
// the production app makes a controller, and only when an account client for the production
// origin can be built; otherwise no retirement runs. Main actor only; failures are logged and
// leave the protected item for the next start.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/neighbour_services.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

enum class LegacyProductionAccountSessionStagingOutcome {
  noLegacySession,
  nonProductionSessionPreserved,
  staged,
  alreadyStaged,
  pendingRetirementOccupied
};

// Moves a production session of the legacy store into the pending store, removing the legacy
// copy only once the pending one reads back equal. An error is a storage failure or a read-back
// that differs.
std::expected<LegacyProductionAccountSessionStagingOutcome, std::string> stageLegacyProductionAccountSession(
    AccountSessionStore& legacyStore, AccountSessionStore& pendingStore, const std::string& productionOrigin);

struct AccountLogoutResponse {
  bool accepted = false;
};
struct AccountClientError {
  enum class Kind { unauthorized, httpStatus, other };
  Kind kind = Kind::other;
  int status = 0;  // httpStatus
};
using AccountLogoutResult = std::expected<AccountLogoutResponse, AccountClientError>;
// Revokes the tokens at the account service; the answer arrives on the main actor.
using AccountLogoutOperation =
    std::function<void(const std::string& accessToken, const std::optional<std::string>& refreshToken,
                       std::function<void(AccountLogoutResult)> done)>;

class LegacyProductionAccountSessionRetirementController
    : public std::enable_shared_from_this<LegacyProductionAccountSessionRetirementController> {
 public:
  inline static const std::string pendingService = "Velmora.legacyProductionAccountSessionRetirement";
  inline static const std::string pendingAccount = "production-file-session";

  // Fails when no account client for the production origin can be built (no origin, no client).
  static std::expected<std::shared_ptr<LegacyProductionAccountSessionRetirementController>, AccountClientUnavailable>
  make(MainActor& actor, const AccountClientFactory& clientFactory, const std::optional<std::string>& productionOrigin);
  // Stages once before it returns.
  static std::shared_ptr<LegacyProductionAccountSessionRetirementController> make(
      MainActor& actor, std::string productionOrigin, std::shared_ptr<AccountSessionStore> legacyStore,
      std::shared_ptr<AccountSessionStore> pendingStore, AccountLogoutOperation logout);

  // Starts the retirement once: at most two sessions per start.
  void start();
  std::optional<LegacyProductionAccountSessionStagingOutcome> stageLegacySession();
  std::optional<StoredAccountSession> readPendingSession();
  // True when the staged session was revoked (or unknown to the service) and deleted.
  void revokeAndDelete(const StoredAccountSession& session, std::function<void(bool)> done);

 private:
  LegacyProductionAccountSessionRetirementController(MainActor& actor, std::string productionOrigin,
                                                     std::shared_ptr<AccountSessionStore> legacyStore,
                                                     std::shared_ptr<AccountSessionStore> pendingStore,
                                                     AccountLogoutOperation logout);
  void retirePass(int passes);

  MainActor& actor_;
  std::string productionOrigin_;
  std::shared_ptr<AccountSessionStore> legacyStore_;
  std::shared_ptr<AccountSessionStore> pendingStore_;
  AccountLogoutOperation logout_;
  bool retirementStarted_ = false;
};

}  // namespace velmora::mac
