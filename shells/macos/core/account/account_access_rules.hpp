#pragma once
// What the account's access status means for the account state: whether the signed-in user gets
// the workspace or the access gate in one of its phases, what follows the confirmed activation,
// and how long the store waits between re-reads of the status while the gate shows. Plain
// values; any thread.

#include <chrono>

#include "account/account_access_gate.hpp"
#include "account/account_auth_state.hpp"

namespace velmora::mac::AccountAccessRules {

// The signed-in profile of `state` (`authenticated`, or `accessRestricted` through its gate).
std::optional<AccountProfile> signedInProfile(const AccountAuthState& state);

// The state for a status read while in `current`, signed in as `profile`. An activation the
// gate was waiting for is shown as confirmed until the user continues; otherwise granted access
// opens the workspace, a pending activation or a required legal review holds it back, and any
// other refusal is the unavailable phase.
AccountAuthState stateAfterStatus(const AccountAuthState& current, const AccountProfile& profile,
                                  const AccountAccessStatus& status);

// The state after the confirmed activation, from the status the gate holds; `current` itself
// off that phase.
AccountAuthState stateAfterActivationConfirmed(const AccountAuthState& current);

// The wait after poll number `poll` (0 for the first): doubling from 2 s up to 30 s on the
// activation and legal phases, from 15 s up to 60 s while access is unavailable.
std::chrono::seconds pollDelay(AccountAccessGatePhase phase, int poll);

}  // namespace velmora::mac::AccountAccessRules
