#pragma once
// What the security pane shows of the account's sign-in sessions and security events: the session
// filter, which events are routine enough to hide, and the symbols, titles and metadata lines of
// the rows. Pure functions; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_client/account_profile_records.hpp"

namespace velmora::mac::AccountLoginSecurityPresentation {

enum class SessionFilter { all, active, revoked };
inline constexpr std::array<SessionFilter, 3> kSessionFilters{SessionFilter::all, SessionFilter::active,
                                                              SessionFilter::revoked};
// "All", "Active", "Revoked": also the menu labels.
std::string_view rawValue(SessionFilter filter);
// Exactly one of the three raw values (case-sensitive).
std::optional<SessionFilter> sessionFilterFromRawValue(std::string_view text);

// How many rows each section shows at most.
inline constexpr std::size_t maximumSessionRows = 12;
inline constexpr std::size_t maximumEventRows = 16;

std::vector<AccountLoginSecuritySession> filteredSessions(const std::vector<AccountLoginSecuritySession>& sessions,
                                                          SessionFilter filter);
// False only for a successful, not elevated session refresh (each value trimmed and lower-cased).
bool shouldDisplayEvent(const AccountLoginSecurityEvent& event);
// `currentModelIdentifier` is this computer's; used for the current session only.
std::string sessionSystemImageName(const AccountLoginSecuritySession& session,
                                   const std::optional<std::string>& currentModelIdentifier);
// "macOS · Velmora 3.1", "Velmora session" when neither part is known.
std::string sessionTitle(const AccountLoginSecuritySession& session);
// "Session Refresh" for "session_refresh".
std::string eventTitle(std::string_view eventType);
// "Elevated risk · DE · AS3320 · 192.0.2.0/24", "No additional location signal" when empty.
std::string eventMetadata(const AccountLoginSecurityEvent& event);
std::optional<std::string> location(const std::optional<std::string>& country, const std::optional<std::int64_t>& asn,
                                    const std::optional<std::string>& ipPrefix);
// "Active", "Expired", "Revoked"; also an outcome capitalised ("Succeeded").
std::string capitalizedWords(std::string_view text);
std::string_view stateName(AccountLoginSecuritySessionState state);

}  // namespace velmora::mac::AccountLoginSecurityPresentation
