/*
 * Reads an account state without changing it: the signed-in profile, the text to show, and whether
 * a sign-in is new to the process services. That last answer compares identities built from the
 * old and the new profile, so it depends on the server URL, user ID and session expiry alone. The
 * retry delay stands apart and needs only the attempt number.
 */
#include "account/account_auth_state.hpp"

#include <algorithm>
#include <array>

#include "text/text.hpp"

namespace velmora::mac {

std::optional<AccountProfile> AccountAuthState::profile() const {
  // AccessRestricted yields none here, although its gate holds a profile.
  if (const auto* signedIn = std::get_if<Authenticated>(&value)) return signedIn->profile;
  return std::nullopt;
}

std::optional<std::string> AccountAuthState::message() const {
  // One overload per alternative and no catch-all, so a new alternative in Value fails to compile
  // until its text is chosen.
  struct Visitor {
    std::optional<std::string> operator()(const Unauthenticated& s) const { return s.message; }
    std::optional<std::string> operator()(const RegistrationRequested& s) const { return s.message; }
    std::optional<std::string> operator()(const PendingLogin&) const { return pendingLoginApprovalMessage; }
    std::optional<std::string> operator()(const Authenticated&) const { return std::nullopt; }
    std::optional<std::string> operator()(const AccessRestricted&) const { return std::nullopt; }
    std::optional<std::string> operator()(const NetworkUnavailableWithCachedSession& s) const { return s.message; }
    std::optional<std::string> operator()(const Checking&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

AccountAuthenticatedServiceIdentity::AccountAuthenticatedServiceIdentity(const AccountProfile& profile)
    : serverURL(text::trim(profile.serverURL)), userID(profile.user.id), sessionExpiresAt(profile.sessionExpiresAt) {}

bool AccountAuthenticatedServiceLifecyclePolicy::shouldStartProcessServices(const AccountAuthState& from,
                                                                            const AccountProfile& profile) {
  // Also empty when the earlier state was AccessRestricted, so passing the gate starts the
  // services even for the same session.
  const auto previous = from.profile();
  if (!previous) return true;
  return !(AccountAuthenticatedServiceIdentity(*previous) == AccountAuthenticatedServiceIdentity(profile));
}

std::string description(AccountSessionAuthorityError) {
  return "Saved account authority changed while authentication was in progress.";
}

std::uint64_t AccountSessionRetryPolicy::delayNanoseconds(std::int64_t forAttempt) {
  static constexpr std::array<std::uint64_t, 5> seconds{1, 2, 5, 10, 30};
  // Clamping keeps the index inside the table: attempt -3 waits 1 s, attempt 3 waits 10 s, attempt
  // 9 waits 30 s.
  const auto index = static_cast<std::size_t>(std::clamp<std::int64_t>(forAttempt, 0, 4));
  return seconds[index] * 1'000'000'000ULL;
}

}  // namespace velmora::mac
