/*
 * Derives the next account state from an access status and spaces the reads of that status. Each
 * new state is built by stateFor: no phase opens the workspace, a phase puts up a gate holding the
 * profile, the status and that phase. phaseFor judges the status alone, while stateAfterStatus
 * also looks at the phase shown before, so that a confirmed activation gets its own step before
 * stateAfterActivationConfirmed judges the held status.
 */
#include "account/account_access_rules.hpp"

#include <algorithm>

namespace velmora::mac::AccountAccessRules {
namespace {

using Phase = AccountAccessGatePhase;

std::optional<Phase> currentPhase(const AccountAuthState& state) {
  if (const auto* restricted = std::get_if<AccountAuthState::AccessRestricted>(&state.value))
    return restricted->gate.phase;
  return std::nullopt;
}

// Granted access as none; otherwise the phase the status asks for.
std::optional<Phase> phaseFor(const AccountAccessStatus& status) {
  if (status.accessGranted) return std::nullopt;
  // Activation outranks the legal review: an account with both open is asked to activate first.
  if (status.activation.status == AccountActivationStatus::pending) return Phase::activationPending;
  if (status.legalReview.required) return Phase::legalReview;
  return Phase::unavailable;
}

AccountAuthState stateFor(const AccountProfile& profile, const AccountAccessStatus& status, std::optional<Phase> phase) {
  if (!phase) return AccountAuthState::authenticated(profile);
  return {AccountAuthState::AccessRestricted{AccountAccessGate{profile, status, *phase}}};
}

}  // namespace

std::optional<AccountProfile> signedInProfile(const AccountAuthState& state) {
  if (const auto* restricted = std::get_if<AccountAuthState::AccessRestricted>(&state.value))
    return restricted->gate.profile;
  return state.profile();
}

AccountAuthState stateAfterStatus(const AccountAuthState& current, const AccountProfile& profile,
                                  const AccountAccessStatus& status) {
  const auto was = currentPhase(current);
  // Counting activationConfirmed as well keeps a later poll from replacing the confirmation, even
  // when that poll reports granted access.
  const bool awaitedActivation = was == Phase::activationPending || was == Phase::activationConfirmed;
  if (awaitedActivation && status.activation.status == AccountActivationStatus::activated)
    return stateFor(profile, status, Phase::activationConfirmed);
  return stateFor(profile, status, phaseFor(status));
}

AccountAuthState stateAfterActivationConfirmed(const AccountAuthState& current) {
  const auto* restricted = std::get_if<AccountAuthState::AccessRestricted>(&current.value);
  if (!restricted || restricted->gate.phase != Phase::activationConfirmed) return current;
  return stateFor(restricted->gate.profile, restricted->gate.access, phaseFor(restricted->gate.access));
}

std::chrono::seconds pollDelay(AccountAccessGatePhase phase, int poll) {
  // The clamp bounds the shift for any poll number: the unavailable phase waits 15, 30, then 60 s,
  // the others 2, 4, 8, 16, then 30 s (32 capped).
  const long long factor = 1LL << std::clamp(poll, 0, 4);
  if (phase == Phase::unavailable) return std::chrono::seconds(std::min(60LL, 15 * factor));
  return std::chrono::seconds(std::min(30LL, 2 * factor));
}

}  // namespace velmora::mac::AccountAccessRules
