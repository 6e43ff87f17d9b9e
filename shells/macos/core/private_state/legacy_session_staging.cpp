/*
 * Moves a production session from the legacy store to the pending store in the order copy, read
 * back, delete. The legacy item is deleted only after an equal session has been read from the
 * pending store, so a failure before that leaves it in place. A repeated call picks up a move that
 * stopped halfway.
 */
#include "private_state/legacy_session_staging.hpp"

namespace velmora::mac {

std::string description(LegacyProductionAccountSessionStagingError error) {
  return error == LegacyProductionAccountSessionStagingError::pendingRetirementVerificationFailed
             ? "The protected legacy account-session retirement item could not be verified."
             : "The legacy account session changed while it was being protected.";
}

std::string description(const LegacyProductionAccountSessionStagingFailure& failure) {
  if (const auto* error = std::get_if<LegacyProductionAccountSessionStagingError>(&failure)) return description(*error);
  return description(std::get<AccountSessionStoreFailure>(failure));
}

std::expected<LegacyProductionAccountSessionStagingOutcome, LegacyProductionAccountSessionStagingFailure>
LegacyProductionAccountSessionStager::stage() {
  using Outcome = LegacyProductionAccountSessionStagingOutcome;
  using Error = LegacyProductionAccountSessionStagingError;
  const auto storeFailure = [](AccountSessionStoreFailure failure) {
    return std::unexpected(LegacyProductionAccountSessionStagingFailure(std::move(failure)));
  };
  auto legacy = legacyStore_.readSession();
  if (!legacy) return storeFailure(legacy.error());
  if (!*legacy) return Outcome::noLegacySession;
  // One snapshot serves every later comparison, the copy and the delete.
  const StoredAccountSession session = **legacy;
  // The empty test keeps a session without an origin from matching an empty production origin.
  if (session.serverOrigin.empty() || session.serverOrigin != productionOrigin_) {
    return Outcome::nonProductionSessionPreserved;
  }
  const auto removeLegacy = [&]() -> std::expected<void, LegacyProductionAccountSessionStagingFailure> {
    // Names the session read earlier; a false answer is reported as a changed legacy session, and
    // the pending copy stays.
    auto removed = legacyStore_.deleteSession(session);
    if (!removed) return storeFailure(removed.error());
    if (!*removed) return std::unexpected(Error::legacyAuthorityChanged);
    return {};
  };
  auto pending = pendingStore_.readSession();
  if (!pending) return storeFailure(pending.error());
  if (*pending) {
    // An equal pending session means the copy was already made, so only the delete remains. A
    // different one is left untouched, as is the legacy item.
    if (**pending != session) return Outcome::pendingRetirementOccupied;
    if (auto removed = removeLegacy(); !removed) return std::unexpected(removed.error());
    return Outcome::alreadyStaged;
  }
  // nullopt states that the pending store is expected to be empty; a false answer is treated as
  // another session having taken the place since the read above.
  auto replaced = pendingStore_.replaceSession(std::nullopt, session);
  if (!replaced) return storeFailure(replaced.error());
  if (!*replaced) return Outcome::pendingRetirementOccupied;
  auto readBack = pendingStore_.readSession();
  if (!readBack) return storeFailure(readBack.error());
  if (!*readBack || **readBack != session) return std::unexpected(Error::pendingRetirementVerificationFailed);
  if (auto removed = removeLegacy(); !removed) return std::unexpected(removed.error());
  return Outcome::staged;
}

}  // namespace velmora::mac
