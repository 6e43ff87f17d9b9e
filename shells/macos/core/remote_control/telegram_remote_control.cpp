/*
 * Translates the remote-control documents between JSON and plain structs, and holds the small
 * rules that go with them. Decoding opens a value as a keyed object and reads field after field,
 * and the first failure ends the decode and goes back to the caller. Encoding builds an ordered
 * JSON object and dumps it to text; both directions use the same word tables. The observation
 * state is what changes between calls: next allocates a time for a document, publicationDecision
 * compares that time with the last confirmed one, and confirm belongs after a publication was
 * accepted.
 */
#include "remote_control/telegram_remote_control.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using ControlJson = nlohmann::ordered_json;
using decoding::Keyed;

// Read in both directions: decoding looks up the word, controlRawText looks up the value. A new
// enumerator needs an entry here, since without one it still compiles but is written out as an
// empty word.
constexpr std::array<std::pair<std::string_view, TelegramRemoteServerStatus>, 7> kServerStatuses{
    {{"not_running", TelegramRemoteServerStatus::notRunning},
     {"starting", TelegramRemoteServerStatus::starting},
     {"running", TelegramRemoteServerStatus::running},
     {"ready", TelegramRemoteServerStatus::ready},
     {"stopping", TelegramRemoteServerStatus::stopping},
     {"failed", TelegramRemoteServerStatus::failed},
     {"unavailable", TelegramRemoteServerStatus::unavailable}}};
constexpr std::array<std::pair<std::string_view, TelegramRemoteServerAction>, 3> kServerActions{
    {{"start", TelegramRemoteServerAction::start},
     {"stop", TelegramRemoteServerAction::stop},
     {"restart", TelegramRemoteServerAction::restart}}};
constexpr std::array<std::pair<std::string_view, TelegramRemoteActionCompletionStatus>, 2> kCompletionStatuses{
    {{"accepted", TelegramRemoteActionCompletionStatus::accepted},
     {"failed", TelegramRemoteActionCompletionStatus::failed}}};

// Linear search from value to word. The returned view points into a string literal of the table,
// so it stays valid for the whole run; a value with no entry gives an empty view.
template <class E, std::size_t N>
std::string_view controlRawText(E value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [text, e] : cases)
    if (e == value) return text;
  return {};
}

Decoded<TelegramRemoteServerStatus> decodeServerStatus(const json::Value& value) {
  return decoding::closedEnum(value, kServerStatuses);
}
Decoded<TelegramRemoteServerAction> decodeServerAction(const json::Value& value) {
  return decoding::closedEnum(value, kServerActions);
}

Decoded<TelegramRemoteControlServer> decodeServer(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemoteControlServer"));
  TelegramRemoteControlServer out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.title = TRY(keyed.required("title", decoding::string));
  out.role = TRY(keyed.required("role", decoding::string));
  out.serverStatus = TRY(keyed.required("server_status", decodeServerStatus));
  return out;
}

Decoded<TelegramRemoteControlIDE> decodeIDE(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemoteControlIDE"));
  TelegramRemoteControlIDE out;
  out.id = TRY(keyed.required("id", decoding::string));
  out.title = TRY(keyed.required("title", decoding::string));
  out.productName = TRY(keyed.required("product_name", decoding::string));
  out.applicationName = TRY(keyed.required("application_name", decoding::string));
  out.serverStatus = TRY(keyed.required("server_status", decodeServerStatus));
  // The lambda is needed because the list decoder also takes an element decoder, while a field
  // decoder receives just the value. The key must be there even when nothing is offered: an empty
  // array passes, a missing key does not.
  out.actions = TRY(keyed.required("actions", [](const json::Value& v) { return decoding::list(v, decodeServerAction); }));
  out.stopIntent = TRY(keyed.optional("stop_intent", decodeStopIntent));
  out.servers = TRY(keyed.required("servers", [](const json::Value& v) { return decoding::list(v, decodeServer); }));
  return out;
}

// Shared by the servers inside an IDE and the standalone ones, so both lists have the same row
// shape. The ordered JSON type keeps the keys in the order written here.
ControlJson serverJSON(const TelegramRemoteControlServer& server) {
  return ControlJson{{"id", server.id},
                     {"title", server.title},
                     {"role", server.role},
                     {"server_status", rawValue(server.serverStatus)}};
}

// The dump throws when a string is not valid UTF-8, for example a title cut in the middle of a
// multi-byte character. The exception stops here and becomes the error text, so callers of text()
// handle a returned error and not a throw.
std::expected<std::string, std::string> dumpControlJSON(const ControlJson& document) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::string_view rawValue(TelegramRemoteServerStatus status) { return controlRawText(status, kServerStatuses); }

// The input words are not those of kServerStatuses: "stopped" is the runtime word for what is
// written as "not_running". Words such as "stopping" or "not_running" give none here although the
// table knows them, and the caller picks the fallback.
std::optional<TelegramRemoteServerStatus> telegramRemoteServerStatus(std::string_view runtimeStatusWord) {
  if (runtimeStatusWord == "stopped") return TelegramRemoteServerStatus::notRunning;
  if (runtimeStatusWord == "starting") return TelegramRemoteServerStatus::starting;
  if (runtimeStatusWord == "running") return TelegramRemoteServerStatus::running;
  if (runtimeStatusWord == "ready") return TelegramRemoteServerStatus::ready;
  if (runtimeStatusWord == "failed") return TelegramRemoteServerStatus::failed;
  return std::nullopt;
}

std::string_view rawValue(TelegramRemoteServerAction action) { return controlRawText(action, kServerActions); }

std::string actionTitle(TelegramRemoteServerAction action) {
  switch (action) {
    case TelegramRemoteServerAction::start:
      return "Start";
    case TelegramRemoteServerAction::stop:
      return "Stop";
    // Leaves the switch for the return below, so the function has a result on every path. With no
    // default label, a compiler can still warn when a new enumerator is not handled.
    case TelegramRemoteServerAction::restart:
      break;
  }
  return "Restart";
}

std::string_view rawValue(TelegramRemoteActionCompletionStatus status) {
  return controlRawText(status, kCompletionStatuses);
}

Decoded<TelegramRemoteControlSessionPayload> TelegramRemoteControlSessionPayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemoteControlSessionPayload"));
  TelegramRemoteControlSessionPayload out;
  // Overwrites the default currentSchemaVersion with whatever text was sent, so a caller that
  // depends on one version has to compare it.
  out.schemaVersion = TRY(keyed.required("schema_version", decoding::string));
  out.clientID = TRY(keyed.required("client_id", decoding::string));
  out.displayName = TRY(keyed.required("display_name", decoding::string));
  out.active = TRY(keyed.required("active", decoding::boolean));
  out.observedAtUnixMs = TRY(keyed.required("observed_at_unix_ms", decoding::integer<std::int64_t>));
  out.ides = TRY(keyed.required("ides", [](const json::Value& v) { return decoding::list(v, decodeIDE); }));
  out.standaloneServers =
      TRY(keyed.required("standalone_servers", [](const json::Value& v) { return decoding::list(v, decodeServer); }));
  return out;
}

std::expected<std::string, std::string> TelegramRemoteControlSessionPayload::text() const {
  // Made an array explicitly because a default-constructed JSON value is null. With no IDEs the
  // document then holds "ides":[], which decode accepts as a list; the same holds for the other
  // lists below.
  ControlJson ideList = ControlJson::array();
  for (const auto& ide : ides) {
    ControlJson actionList = ControlJson::array();
    for (const auto action : ide.actions) actionList.push_back(rawValue(action));
    ControlJson serverList = ControlJson::array();
    for (const auto& server : ide.servers) serverList.push_back(serverJSON(server));
    ControlJson entry{{"id", ide.id},
                      {"title", ide.title},
                      {"product_name", ide.productName},
                      {"application_name", ide.applicationName},
                      {"server_status", rawValue(ide.serverStatus)},
                      {"actions", std::move(actionList)}};
    // Assigning a new key appends it to an ordered object, so these two assignments put
    // "stop_intent" after "actions" and before "servers". Without an intent the key is left out
    // and not written as null.
    if (ide.stopIntent) entry["stop_intent"] = rawValue(*ide.stopIntent);
    entry["servers"] = std::move(serverList);
    ideList.push_back(std::move(entry));
  }
  ControlJson standalone = ControlJson::array();
  for (const auto& server : standaloneServers) standalone.push_back(serverJSON(server));
  return dumpControlJSON(ControlJson{{"schema_version", schemaVersion},
                                     {"client_id", clientID},
                                     {"display_name", displayName},
                                     {"active", active},
                                     {"observed_at_unix_ms", observedAtUnixMs},
                                     {"ides", std::move(ideList)},
                                     {"standalone_servers", std::move(standalone)}});
}

bool TelegramBuildStopProjectionPolicy::isExactStopOnly(const TelegramRemoteControlSessionPayload& payload,
                                                        std::string_view ideID, std::string_view applicationName) {
  if (!payload.active) return false;
  const TelegramRemoteControlIDE* match = nullptr;
  // The scan goes on after the first match to find a duplicate: two entries with the same id and
  // Application give false, even if each offers just Stop. An entry with the right id but another
  // Application is skipped and does no harm. Names are compared as they are, without trimming.
  for (const auto& ide : payload.ides) {
    if (ide.id != ideID || ide.applicationName != applicationName) continue;
    if (match != nullptr) return false;
    match = &ide;
  }
  // Compares the whole list, so [stop] passes while [], [stop, restart] and [stop, stop] do not. A
  // missing stop intent is unequal to the cancel intent and fails as well.
  return match != nullptr && match->actions == std::vector<TelegramRemoteServerAction>{TelegramRemoteServerAction::stop} &&
         match->stopIntent == RemoteLifecycleStopIntent::cancelAppOwnedBuild;
}

// With a last allocation of 1000, a clock at 990 gives 1001 and a clock at 1500 gives 1500; the
// first call returns the clock unchanged. Each call uses up its time, whether or not the document
// is later published. The member changes without a lock, so callers that share one state must
// serialize their calls.
std::int64_t TelegramRemoteControlObservationState::next(std::int64_t nowUnixMs) {
  std::int64_t result = nowUnixMs;
  if (latestAllocatedUnixMs) {
    const std::int64_t previous = *latestAllocatedUnixMs;
    // Adding one to the largest value would be signed overflow, which is undefined. At that limit
    // the same time is handed out again, so times stop increasing there.
    const std::int64_t after = previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
    result = std::max(nowUnixMs, after);
  }
  latestAllocatedUnixMs = result;
  return result;
}

// Compares with the confirmed time, not the allocated one, so a document whose publication failed
// may be tried again with its old time. With 1001 confirmed, 1002 is published, 1001 is already
// confirmed and 1000 is stale.
TelegramRemoteControlObservationPublicationDecision TelegramRemoteControlObservationState::publicationDecision(
    std::int64_t observedAtUnixMs) const {
  using Decision = TelegramRemoteControlObservationPublicationDecision;
  if (!latestConfirmedUnixMs || observedAtUnixMs > *latestConfirmedUnixMs) return Decision::publish;
  return observedAtUnixMs == *latestConfirmedUnixMs ? Decision::alreadyConfirmed : Decision::stale;
}

// Keeps the maximum, since confirmations may come out of order: 1005 followed by 1003 leaves 1005.
// Going back to 1003 would let a document from 1004 replace the newer one.
void TelegramRemoteControlObservationState::confirm(std::int64_t observedAtUnixMs) {
  if (!latestConfirmedUnixMs || *latestConfirmedUnixMs < observedAtUnixMs) latestConfirmedUnixMs = observedAtUnixMs;
}

std::int64_t TelegramRemotePendingAction::effectiveIntentObservedAtUnixMs() const {
  return intentObservedAtUnixMs.value_or(createdAtUnixMs);
}

bool TelegramRemotePendingAction::matchesApplicationTarget(std::string_view targetIDEID,
                                                           std::string_view targetApplicationName) const {
  if (targetIDEID != ideID || !applicationName) return false;
  const std::string_view ours = text::trim(*applicationName);
  const std::string_view theirs = text::trim(targetApplicationName);
  // The emptiness checks matter because two blank names would otherwise be equal and match. " Demo
  // " matches "Demo", while "demo" does not, as case counts.
  return !ours.empty() && !theirs.empty() && ours == theirs;
}

Decoded<TelegramRemotePendingAction> TelegramRemotePendingAction::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemotePendingAction"));
  TelegramRemotePendingAction out;
  out.actionID = TRY(keyed.required("action_id", decoding::string));
  out.clientID = TRY(keyed.required("client_id", decoding::string));
  out.ideID = TRY(keyed.required("ide_id", decoding::string));
  out.applicationName = TRY(keyed.optional("application_name", decoding::string));
  out.action = TRY(keyed.required("action", decodeServerAction));
  out.createdAtUnixMs = TRY(keyed.required("created_at_unix_ms", decoding::integer<std::int64_t>));
  out.intentObservedAtUnixMs = TRY(keyed.optional("intent_observed_at_unix_ms", decoding::integer<std::int64_t>));
  // None and an empty list stay distinct: none means the action came without a list, empty means
  // the list named no action.
  out.sourceAvailableActionIDs = TRY(keyed.optional("source_available_action_ids", decoding::stringList));
  out.stopIntent = TRY(keyed.optional("stop_intent", decodeStopIntent));
  out.telegramMessage = TRY(keyed.optional("telegram_message", decoding::string));
  out.progressProtocol = TRY(keyed.optional("progress_protocol", decoding::string));
  return out;
}

Decoded<TelegramRemotePendingActionResponse> TelegramRemotePendingActionResponse::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemotePendingActionResponse"));
  TelegramRemotePendingActionResponse out;
  out.action = TRY(keyed.optional("action", TelegramRemotePendingAction::decode));
  return out;
}

Decoded<TelegramRemoteActionCompletionPayload> TelegramRemoteActionCompletionPayload::decode(const json::Value& value) {
  const auto keyed = TRY(Keyed::open(value, "TelegramRemoteActionCompletionPayload"));
  TelegramRemoteActionCompletionPayload out;
  out.clientID = TRY(keyed.required("client_id", decoding::string));
  out.status = TRY(keyed.required("status", [](const json::Value& v) { return decoding::closedEnum(v, kCompletionStatuses); }));
  out.message = TRY(keyed.optional("message", decoding::string));
  return out;
}

std::expected<std::string, std::string> TelegramRemoteActionCompletionPayload::text() const {
  ControlJson out{{"client_id", clientID}, {"status", rawValue(status)}};
  // An absent message leaves the key out; an empty but present one is still written.
  if (message) out["message"] = *message;
  return dumpControlJSON(out);
}

TelegramRemoteActionCompletionPayload remoteLifecycleCompletion(std::string clientID,
                                                                const RemoteLifecycleProgressEvent& event,
                                                                std::string_view actionTitle) {
  const auto outcome = event.terminalOutcome;
  // All conditions must hold, so an outcome on an event that is not terminal is ignored, and a
  // terminal event without an outcome counts as accepted. The two good outcomes are named and the
  // rest fail, so an outcome added later is reported as failed until it is listed here.
  const bool failed = event.phase == RemoteLifecycleProgressPhase::terminal && outcome &&
                      *outcome != RemoteLifecycleTerminalOutcome::succeeded &&
                      *outcome != RemoteLifecycleTerminalOutcome::completedBeforeCancellation;
  return {.clientID = std::move(clientID),
          .status = failed ? TelegramRemoteActionCompletionStatus::failed : TelegramRemoteActionCompletionStatus::accepted,
          .message = event.message ? *event.message
                                   : RemoteLifecycleProgressPresentation::message(actionTitle, event.progress())};
}

}  // namespace velmora::mac
