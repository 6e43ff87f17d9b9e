#pragma once
// Moving a production session that earlier local builds left in the plain session file into a
// protected holding item, so the app's retirement can revoke it later without losing track of
// it. Only a session of the production origin moves; the file is removed only once an equal copy
// reads back from the holding item, and every change is a compare-and-swap against what was read
// first, so a concurrent sign-in or sign-out is never overwritten. Any thread.

#include <expected>
#include <string>
#include <variant>

#include "account/account_origin_policy.hpp"
#include "private_state/account_session_store.hpp"

namespace velmora::mac {

enum class LegacyProductionAccountSessionStagingOutcome {
  noLegacySession,
  nonProductionSessionPreserved,
  staged,
  alreadyStaged,
  pendingRetirementOccupied
};

enum class LegacyProductionAccountSessionStagingError { pendingRetirementVerificationFailed, legacyAuthorityChanged };
std::string description(LegacyProductionAccountSessionStagingError error);

using LegacyProductionAccountSessionStagingFailure =
    std::variant<LegacyProductionAccountSessionStagingError, AccountSessionStoreFailure>;
std::string description(const LegacyProductionAccountSessionStagingFailure& failure);

class LegacyProductionAccountSessionStager {
 public:
  inline static const std::string pendingService = "Velmora.legacyProductionAccountSessionRetirement";
  inline static const std::string pendingAccount = "production-file-session";

  LegacyProductionAccountSessionStager(AccountSessionStoring& legacyStore, AccountSessionStoring& pendingStore,
                                       std::string productionOrigin = AccountProductionOrigin::current())
      : legacyStore_(legacyStore), pendingStore_(pendingStore), productionOrigin_(std::move(productionOrigin)) {}

  std::expected<LegacyProductionAccountSessionStagingOutcome, LegacyProductionAccountSessionStagingFailure> stage();

 private:
  AccountSessionStoring& legacyStore_;
  AccountSessionStoring& pendingStore_;
  std::string productionOrigin_;
};

}  // namespace velmora::mac
