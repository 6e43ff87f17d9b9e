/*
 * Fits a device session snapshot to the optional fields the account service accepts and steps down
 * when the service refuses one. Advertised capabilities become mode bits, and a copy of the
 * request is stripped of whatever those bits do not cover. When a publish fails, the error text is
 * matched against the fields actually sent, giving a smaller mode together with the request
 * already reduced to it. The held mode only grows through observation, so lowering it takes an
 * explicit fallback or reset. The remaining code makes requests and received sessions comparable
 * and decides from the server's timestamp whether a session still counts.
 */
#include "remote_control/device_session_wire.hpp"

#include <algorithm>
#include <charconv>
#include <regex>

#include "text/text.hpp"

namespace velmora::mac {

namespace Wire = AccountDeviceSessionWireCompatibility;
using Mode = AccountDeviceSessionWireMode;

// ORs the advertised bits into the held mode, so a missing or shorter list takes nothing away.
// With mode 1 and the project size capability, 1 | 2 gives 3 and true; the same list again gives
// false. A bit dropped through useFallback returns once its capability is observed again.
bool AccountDeviceSessionWireState::observe(const std::optional<std::vector<std::string>>& capabilities) {
  const Mode next{static_cast<std::uint8_t>(mode.rawValue | Wire::mode(capabilities).rawValue)};
  if (next == mode) return false;
  mode = next;
  return true;
}

// Unknown strings are ignored and duplicates do no harm, because each known capability is looked
// up once. The bits are independent here: stop intent can be set without lifecycle actions, and
// request() settles that combination.
Mode Wire::mode(const std::optional<std::vector<std::string>>& advertisedBy) {
  Mode out = Mode::legacy();
  if (!advertisedBy) return out;
  const std::pair<const std::string*, std::uint8_t> members[] = {{&titleSemanticsCapability, Mode::titleSemanticsV1},
                                                                 {&projectSizeCapability, Mode::projectSizeV1},
                                                                 {&lifecycleActionsCapability, Mode::lifecycleActionsV1},
                                                                 {&lifecycleStopIntentCapability, Mode::lifecycleStopIntentV1}};
  for (const auto& [name, member] : members) {
    if (std::find(advertisedBy->begin(), advertisedBy->end(), *name) != advertisedBy->end())
      out.rawValue = static_cast<std::uint8_t>(out.rawValue | member);
  }
  return out;
}

// Works on a copy and only takes away, so reducing an already reduced request to the same mode
// changes nothing. Callers keep their full request for a later, richer attempt.
AccountDeviceSessionPublishRequest Wire::request(const AccountDeviceSessionPublishRequest& request, Mode mode) {
  AccountDeviceSessionPublishRequest out = request;
  for (auto& instance : out.ideInstances) {
    // Title and semantics go together: without this bit the real title is not sent at all, only
    // the fixed placeholder.
    if (!mode.contains(Mode::titleSemanticsV1)) {
      instance.title = fallbackTitle;
      instance.titleSemantics.reset();
    }
    if (!mode.contains(Mode::projectSizeV1)) instance.usedBytes.reset();
    // Stop intent depends on lifecycle actions. Mode 11 (1 + 2 + 8) lacks bit 4, so both fields
    // are cleared although bit 8 is set; mode 7 keeps the actions and loses only the stop intent.
    if (!mode.contains(Mode::lifecycleActionsV1)) {
      instance.availableActionIDs.reset();
      instance.stopIntent.reset();
    } else if (!mode.contains(Mode::lifecycleStopIntentV1)) {
      instance.stopIntent.reset();
    }
  }
  // The device-wide list has to agree with the instances, which no longer offer lifecycle actions.
  // Other ids, such as the snapshot refresh, stay.
  if (!mode.contains(Mode::lifecycleActionsV1)) {
    std::erase_if(out.allowedActionIDs, [](const std::string& id) {
      return id == "ide.start" || id == "ide.stop" || id == "ide.restart";
    });
  }
  return out;
}

namespace {

// Null stands for three cases at once: not a client error, a client error of another kind, or a
// different HTTP status. Callers therefore need a single check.
const AccountClientError* statusError(const AccountCallError& error, int status) {
  const AccountClientError* client = accountClientError(error);
  if (client == nullptr || client->kind() != AccountClientError::Kind::httpStatus || client->status() != status)
    return nullptr;
  return client;
}

std::string lowerASCII(std::string_view text) { return text::ascii_lower(text); }

// Counts without overlap by resuming after each hit. The needle must not be empty, or the search
// would stay in one place and never end.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string regexEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{}-/)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Accepts two forms of refusal. The general "snapshot is invalid" text names no field, so it fits
// whichever field the caller asks about, and the order of checks in fallbackRequest decides.
// Otherwise the message must name this field on an instance the request really has: with three
// instances, index 2 counts and index 3 does not.
bool isRollbackFieldRejection(const AccountDeviceSessionPublishRequest& request, const AccountCallError& error,
                              const std::string& field) {
  if (const auto* client = statusError(error, 400);
      client != nullptr && lowerASCII(text::trim(client->message())) == "device session snapshot is invalid")
    return true;
  const auto index = Wire::exactUnknownIDEInstanceFieldRejectionIndex(error, field);
  return index && *index < request.ideInstances.size();
}

template <class Predicate>
bool anyInstance(const AccountDeviceSessionPublishRequest& request, Predicate predicate) {
  return std::any_of(request.ideInstances.begin(), request.ideInstances.end(), predicate);
}

}  // namespace

std::optional<std::size_t> Wire::exactUnknownIDEInstanceFieldRejectionIndex(const AccountCallError& error,
                                                                           const std::string& field) {
  const auto* client = statusError(error, 400);
  if (client == nullptr) return std::nullopt;
  // The message is lowercased before matching, so `field` must be passed in lowercase.
  const std::string message = lowerASCII(client->message());
  // Exactly one "unknown field" is required, so a message that complains about several fields is
  // not pinned on one of them.
  if (message.find("failed to deserialize") == std::string::npos || occurrences(message, "unknown field") != 1)
    return std::nullopt;
  const std::string quote = "[`'\\\"]";
  const std::string escaped = regexEscaped(field);
  try {
    const std::regex pattern("ide_instances\\[([0-9]+)\\]\\." + escaped + ":\\s*unknown field\\s+" + quote + escaped +
                             quote);
    std::smatch match;
    if (!std::regex_search(message, match, pattern) || match.size() != 2) return std::nullopt;
    const std::string group = match[1].str();
    std::size_t index = 0;
    // The pattern admits digits only, but a long run can still overflow size_t; from_chars reports
    // that, and the message then counts as no match.
    const auto [end, problem] = std::from_chars(group.data(), group.data() + group.size(), index);
    if (group.empty() || problem != std::errc() || end != group.data() + group.size()) return std::nullopt;
    return index;
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// Tries the fields in a fixed order, and each step needs the mode bit, a request that carries the
// field, and a matching error. When the service repeats the general refusal and all fields are
// present, the modes run 15, 7, 3, 1, 0, which is four fallbacks, the same number as
// maximumFallbackAttempts. If no instance has a stop intent, the first step goes straight from 15
// to 3.
std::optional<AccountDeviceSessionWireFallback> Wire::fallbackRequest(const AccountDeviceSessionPublishRequest& request,
                                                                     Mode from, const AccountCallError& error) {
  if (request.ideInstances.empty()) return std::nullopt;
  const auto fallback = [&](Mode mode) {
    return std::optional<AccountDeviceSessionWireFallback>({mode, Wire::request(request, mode)});
  };
  if (from.contains(Mode::lifecycleStopIntentV1) &&
      anyInstance(request, [](const auto& i) { return i.stopIntent.has_value(); }) &&
      isRollbackFieldRejection(request, error, "stop_intent"))
    return fallback(from.removing(Mode::lifecycleStopIntentV1));
  if (from.contains(Mode::lifecycleActionsV1) &&
      anyInstance(request, [](const auto& i) { return i.availableActionIDs.has_value(); }) &&
      isRollbackFieldRejection(request, error, "available_action_ids"))
    return fallback(from.removing(Mode::lifecycleActionsV1 | Mode::lifecycleStopIntentV1));
  if (from.contains(Mode::projectSizeV1) && anyInstance(request, [](const auto& i) { return i.usedBytes.has_value(); }) &&
      isRollbackFieldRejection(request, error, "used_bytes"))
    return fallback(from.removing(Mode::projectSizeV1));
  // Every instance must carry this exact value, unlike the "any" tests above. The early return for
  // an empty list matters here, because all_of is true on an empty range.
  if (from.contains(Mode::titleSemanticsV1) &&
      std::all_of(request.ideInstances.begin(), request.ideInstances.end(),
                  [](const auto& i) { return i.titleSemantics == AccountDeviceIDEInstance::customOrFallbackTitleSemantics; }) &&
      isRollbackFieldRejection(request, error, "title_semantics"))
    return fallback(from.removing(Mode::titleSemanticsV1));
  return std::nullopt;
}

// Starting from the title bit alone, only the title step can apply, and 1 without 1 is legacy. The
// returned request therefore also lacks sizes, lifecycle actions and stop intents, even if the
// given one had them.
std::optional<AccountDeviceSessionPublishRequest> Wire::legacyFallbackRequest(
    const AccountDeviceSessionPublishRequest& request, const AccountCallError& error) {
  auto fallback = fallbackRequest(request, Mode{Mode::titleSemanticsV1}, error);
  if (!fallback || fallback->mode != Mode::legacy()) return std::nullopt;
  return std::move(fallback->request);
}

// Looks for marker phrases in a 400 or 422 reply and returns a fixed sentence, so the server's own
// wording is not passed on.
std::optional<std::string> Wire::friendlySchemaMismatchMessage(const AccountCallError& error) {
  const auto* client = statusError(error, 400);
  if (client == nullptr) client = statusError(error, 422);
  if (client == nullptr) return std::nullopt;
  const std::string message = lowerASCII(client->message());
  for (const char* marker : {"failed to deserialize", "unknown field", "missing field"}) {
    if (message.find(marker) != std::string::npos)
      return "Devices could not sync because the app and account server use incompatible versions.";
  }
  return std::nullopt;
}

// Both overloads fill the struct by position, so a change to its member order must be repeated in
// each.
AccountDeviceSessionProjection AccountDeviceSessionProjection::of(const AccountDeviceSessionPublishRequest& request) {
  return {request.deviceID,         request.active, request.displayName, request.ideInstances,
          request.allowedActionIDs, request.status};
}

AccountDeviceSessionProjection AccountDeviceSessionProjection::of(const std::string& deviceID,
                                                                  const AccountDeviceSession& session) {
  return {deviceID, session.active, session.displayName, session.ideInstances, session.allowedActionIDs, session.status};
}

// An unreadable timestamp counts as stale. Both limits are inclusive: an age of 90 s or of -5 s is
// fresh, while 91 s or -6 s is not.
bool AccountDeviceSessionFreshness::isFresh(std::string_view receivedAt, AccountInstant now) {
  const auto received = AccountDeviceServerTimestamp::date(receivedAt);
  if (!received) return false;
  const auto age = now - *received;
  return age >= -maximumFutureClockSkew && age <= staleAfter;
}

bool AccountDeviceSessionFreshness::hasFreshServerLease(const AccountDeviceSession& session, AccountInstant now) {
  return isFresh(session.receivedAt, now);
}

// The session's own active flag is not enough: a device that went silent keeps its last flag, so
// the lease must be fresh too.
bool AccountDeviceSessionFreshness::isEffectivelyActive(const AccountDeviceSession& session, AccountInstant now) {
  return session.active && hasFreshServerLease(session, now);
}

// Checks the session-wide action list, not what a particular instance offers.
bool AccountDeviceSessionFreshness::allowsAction(const AccountDeviceSession& session, std::string_view actionID,
                                                 AccountInstant now) {
  return isEffectivelyActive(session, now) &&
         std::find(session.allowedActionIDs.begin(), session.allowedActionIDs.end(), actionID) !=
             session.allowedActionIDs.end();
}

}  // namespace velmora::mac
