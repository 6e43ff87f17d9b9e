/*
 * Turns sign-in sessions and security events into the filtered lists, symbol names, titles and
 * summary lines of their rows. Hiding events and choosing symbols compare values through
 * trimmedLower, where an absent value reads the same as an empty one. Titles and summaries gather
 * the parts that are present, join them with a middle dot and fall back to a fixed phrase when
 * there are none. Nothing is kept between calls, so their order does not matter.
 */
#include "account_profile/login_security_presentation.hpp"

#include "account_devices/account_device_records.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "support/unicode.hpp"
#include "text/text.hpp"

namespace velmora::mac::AccountLoginSecurityPresentation {
namespace {

std::string trimmedLower(const std::optional<std::string>& value) {
  return value ? unicode::lowercased(text::trim(*value)) : std::string();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Matches whole names only: "OSX" becomes "macOS", while "macOS 15" or an unknown name comes back
// with its own spelling.
std::string platformDisplayName(const std::string& platform) {
  const std::string lower = unicode::lowercased(platform);
  if (lower == "mac" || lower == "macos" || lower == "osx") return "macOS";
  if (lower == "win" || lower == "win32" || lower == "win64" || lower == "windows") return "Windows";
  if (lower == "linux") return "Linux";
  return platform;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on text already being there, so callers leave empty parts out
    // beforehand.
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  }
  return out;
}

}  // namespace

std::string_view rawValue(SessionFilter filter) {
  switch (filter) {
    case SessionFilter::all: return "All";
    case SessionFilter::active: return "Active";
    case SessionFilter::revoked: return "Revoked";
  }
  return "All";
}

std::optional<SessionFilter> sessionFilterFromRawValue(std::string_view text) {
  // Searches kSessionFilters, so a new filter must be added to that array as well as to rawValue
  // to be found here.
  for (const auto filter : kSessionFilters)
    if (rawValue(filter) == text) return filter;
  return std::nullopt;
}

std::vector<AccountLoginSecuritySession> filteredSessions(const std::vector<AccountLoginSecuritySession>& sessions,
                                                          SessionFilter filter) {
  std::vector<AccountLoginSecuritySession> kept;
  for (const auto& session : sessions) {
    // Expired sessions pass neither of these tests, so they appear only under the "all" filter.
    // The input order is kept.
    if (filter == SessionFilter::active && session.state != AccountLoginSecuritySessionState::active) continue;
    if (filter == SessionFilter::revoked && session.state != AccountLoginSecuritySessionState::revoked) continue;
    kept.push_back(session);
  }
  return kept;
}

bool shouldDisplayEvent(const AccountLoginSecurityEvent& event) {
  // All three conditions must hold to hide an event. A refresh with no risk value is hidden; one
  // with no outcome is shown.
  return !(trimmedLower(event.eventType) == "session_refresh" && trimmedLower(event.outcome) == "succeeded" &&
           trimmedLower(event.risk) != "elevated");
}

std::string sessionSystemImageName(const AccountLoginSecuritySession& session,
                                   const std::optional<std::string>& currentModelIdentifier) {
  const std::string platform = trimmedLower(session.platform);
  const std::string kind = trimmedLower(session.deviceKind);
  // Looks for the full word because a shorter "win" would also match "darwin".
  if (contains(platform, "windows") || contains(kind, "windows")) return "pc";
  // The model identifier describes this computer, so passing it for another session could give
  // that session this machine's symbol.
  const auto family = MacHardwareFamilyResolver::resolve(
      session.deviceKind, session.current ? currentModelIdentifier : std::nullopt, std::nullopt);
  // Another device with no sign of a Mac in its platform or kind gets the plain computer when its
  // kind is absent or resolves only to the general family. A more specific family still reaches
  // the switch.
  if (!session.current && !contains(platform, "mac") && !contains(kind, "mac") &&
      (kind.empty() || family == MacHardwareFamily::mac))
    return "desktopcomputer";
  switch (family) {
    case MacHardwareFamily::macBook: return "macbook";
    case MacHardwareFamily::macMini: return "macmini";
    case MacHardwareFamily::macStudio: return "macstudio";
    case MacHardwareFamily::macPro: return "macpro.gen3";
    case MacHardwareFamily::iMac:
    case MacHardwareFamily::macDesktop:
    case MacHardwareFamily::mac: return "desktopcomputer";
  }
  return "desktopcomputer";
}

std::string sessionTitle(const AccountLoginSecuritySession& session) {
  std::vector<std::string> parts;
  if (session.platform) {
    const std::string_view platform = text::trim(*session.platform);
    if (!platform.empty()) parts.push_back(platformDisplayName(std::string(platform)));
  }
  const auto version = AccountDeviceApplicationVersionPresentation::make(session.appVersion).version;
  if (version && !version->empty()) parts.push_back("Velmora " + *version);
  return parts.empty() ? "Velmora session" : joined(parts);
}

std::string capitalizedWords(std::string_view text) {
  // Title case of each blank-separated word: first letter upper, the rest lower.
  std::string out;
  bool startOfWord = true;
  // Lower-casing everything first turns "SUCCEEDED" into "Succeeded".
  for (const char c : unicode::lowercased(text)) {
    if (c == ' ') {
      startOfWord = true;
      out += c;
      continue;
    }
    // Only ASCII letters are raised. The flag is cleared after the first character whatever it is,
    // so "3rd" stays "3rd", and the bytes of a non-ASCII letter pass through unchanged.
    if (startOfWord && c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else out += c;
    startOfWord = false;
  }
  return out;
}

std::string eventTitle(std::string_view eventType) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= eventType.size()) {
    // A failed search is clamped to the text's length, and the step past it ends the loop. For
    // "session_refresh" the words span 0 to 7 and 8 to 15, then start is 16, beyond the length of
    // 15.
    const auto end = std::min(eventType.find('_', start), eventType.size());
    // Empty stretches from leading, trailing or doubled underscores are skipped, so "a__b" gives
    // "A B".
    if (end > start) words.push_back(capitalizedWords(eventType.substr(start, end - start)));
    start = end + 1;
  }
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<std::string> location(const std::optional<std::string>& country, const std::optional<std::int64_t>& asn,
                                    const std::optional<std::string>& ipPrefix) {
  std::vector<std::string> parts;
  if (country && !country->empty()) parts.push_back(*country);
  // Only absence drops the number; a zero would still show as "AS0".
  if (asn) parts.push_back("AS" + std::to_string(*asn));
  if (ipPrefix && !ipPrefix->empty()) parts.push_back(*ipPrefix);
  // None, not an empty string, lets eventMetadata leave the part out and use its own fallback.
  if (parts.empty()) return std::nullopt;
  return joined(parts);
}

std::string eventMetadata(const AccountLoginSecurityEvent& event) {
  std::vector<std::string> parts;
  if (event.risk == "elevated") parts.emplace_back("Elevated risk");
  if (auto line = location(event.country, event.asn, event.ipPrefix)) parts.push_back(std::move(*line));
  return parts.empty() ? "No additional location signal" : joined(parts);
}

std::string_view stateName(AccountLoginSecuritySessionState state) {
  switch (state) {
    case AccountLoginSecuritySessionState::active: return "Active";
    case AccountLoginSecuritySessionState::expired: return "Expired";
    case AccountLoginSecuritySessionState::revoked: return "Revoked";
  }
  return "Active";
}

}  // namespace velmora::mac::AccountLoginSecurityPresentation
