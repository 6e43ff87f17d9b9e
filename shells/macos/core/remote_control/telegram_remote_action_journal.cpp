/*
 * Keeps a durable record of remote Telegram actions, so that a repeated delivery is answered from
 * the record and not run again while its entry is kept. An operation turns the pending action into
 * an ActionIdentity, checks it, takes exclusive access to the private directory, loads and
 * validates the whole file, changes the entries in memory and replaces the file if something
 * changed. An error while loading returns before any write, so the stored state stays for
 * recovery. Claims create entries, later calls append, list and acknowledge progress events, and
 * the stored completion is brought in line with the latest event.
 */
#include "remote_control/telegram_remote_action_journal.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "remote_control/remote_lifecycle_progress_json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using JournalError = TelegramRemoteActionJournalError;
using JournalFailure = TelegramRemoteActionJournalFailure;
template <class T>
using JournalResult = TelegramRemoteActionJournalResult<T>;
using Completion = TelegramRemoteActionCompletionPayload;
using CompletionStatus = TelegramRemoteActionCompletionStatus;
using JournalEvent = RemoteLifecycleProgressEvent;
using Lease = PrivateLocalStateDirectory::Lease;
using Ownership = RemoteLifecycleProgressJournalOwnership;

std::unexpected<JournalFailure> journalFailure(JournalError error) { return std::unexpected(JournalFailure(error)); }
std::unexpected<JournalFailure> journalFailure(RemoteLifecycleProgressValidationError error) {
  return std::unexpected(JournalFailure(error));
}

// Stored with a failed status by a fresh claimProgress(). It remains the answer until a
// dispatchStarted or terminal event replaces it, so a stop before dispatch is not reported as a
// success.
const std::string kUnconfirmedDispatchMessage = "Action dispatch was not confirmed.";

// What makes two deliveries the same action. Equality compares every field, so a known actionID
// with a different createdAtUnixMs is a conflict and not a repeat.
struct ActionIdentity {
  std::string actionID;
  std::string clientID;
  std::string ideID;
  std::optional<std::string> applicationName;
  TelegramRemoteServerAction action = TelegramRemoteServerAction::start;
  std::int64_t createdAtUnixMs = 0;
  std::optional<std::int64_t> intentObservedAtUnixMs;
  std::optional<std::vector<std::string>> sourceAvailableActionIDs;
  std::optional<RemoteLifecycleStopIntent> stopIntent;
  bool operator==(const ActionIdentity&) const = default;
};

struct ProgressState {
  // The session that opened the stream. It stays unchanged even when another session closes the
  // stream as cancelled.
  std::string ownerSessionID;
  std::vector<JournalEvent> events;
  // Zero means nothing is acknowledged, since sequences start at 1. Otherwise it is the sequence
  // of a stored event. Acknowledged events stay in the list, because the stream is validated from
  // its first event on each load.
  std::uint64_t acknowledgedThroughSequence = 0;
};

struct Entry {
  ActionIdentity identity;
  Completion completion;
  // Absent for an entry made by claim(). Such an entry does not gain a stream later, as
  // claimProgress() answers conflictingAction for it.
  std::optional<ProgressState> progress;
  // The time of the claim or of the last appended event, from which retention counts. Replacing
  // only the completion leaves it alone.
  std::int64_t recordedAtUnixMs = 0;
};

using Entries = std::map<std::string, Entry>;

ActionIdentity identityOf(const TelegramRemotePendingAction& action) {
  return {.actionID = action.actionID,
          .clientID = action.clientID,
          .ideID = action.ideID,
          .applicationName = action.applicationName,
          .action = action.action,
          .createdAtUnixMs = action.createdAtUnixMs,
          .intentObservedAtUnixMs = action.intentObservedAtUnixMs,
          .sourceAvailableActionIDs = action.sourceAvailableActionIDs,
          .stopIntent = action.stopIntent};
}

bool isSafeText(std::string_view text, std::size_t maximumUTF8Bytes) {
  // The limit is in bytes, so 512 allows 512 ASCII letters but only 256 two-byte letters.
  if (text.size() > maximumUTF8Bytes) return false;
  // Most texts are ASCII: their only control characters are C0 and DEL, found without ICU.
  if (unicode::isASCII(text))
    return std::none_of(text.begin(), text.end(), [](char c) { return c < 0x20 || c == 0x7f; });
  // Text with other characters needs the Unicode test. Where char is signed, bytes from 0x80 up
  // are negative and the comparison with 0x20 above would take them for control characters.
  return !unicode::containsControlCharacter(text);
}

// Surrounding white space is refused and not trimmed away, so what is stored and compared is
// exactly what was given: "abc" passes, " abc" and "" do not.
bool validateRequired(std::string_view text, std::size_t maximumUTF8Bytes) {
  return !text.empty() && text::trim(text) == text && isSafeText(text, maximumUTF8Bytes);
}

// Absent and empty texts pass, and so does surrounding white space. Only the length and control
// characters are checked.
bool validateOptional(const std::optional<std::string>& text, std::size_t maximumUTF8Bytes) {
  return !text || isSafeText(*text, maximumUTF8Bytes);
}

bool isActionIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-';
}

// Applied to incoming actions and to entries read from the file alike, so a change to these rules
// also decides whether an existing journal still loads. The optional fields depend on each other,
// which the later checks enforce.
bool isValidIdentity(const ActionIdentity& identity) {
  if (!validateRequired(identity.actionID, 128)) return false;
  // The ID is the entry's key in the file. Only ASCII letters, digits and four punctuation marks
  // are allowed, so a byte of a multi-byte character is refused.
  for (const char c : identity.actionID)
    if (!isActionIDByte(c)) return false;
  if (!validateRequired(identity.clientID, 256) || !validateRequired(identity.ideID, 256)) return false;
  if (identity.applicationName && !validateRequired(*identity.applicationName, 512)) return false;
  if (identity.createdAtUnixMs <= 0) return false;
  if (identity.intentObservedAtUnixMs && *identity.intentObservedAtUnixMs <= 0) return false;
  if (identity.sourceAvailableActionIDs) {
    const auto& ids = *identity.sourceAvailableActionIDs;
    if (ids.empty() || ids.size() > 16) return false;
    // The set drops repeats, so "a", "b", "a" gives 2 against 3 and the list is refused.
    if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size()) return false;
    for (const auto& id : ids)
      if (!validateRequired(id, 128)) return false;
    // A list of source action IDs is accepted only together with the time the intent was observed.
    // Without a list, the branch below allows that time only for a start with no stop intent: a
    // start observed at 5 passes, a stop or restart observed at 5 does not.
    if (!identity.intentObservedAtUnixMs) return false;
  } else if (identity.intentObservedAtUnixMs &&
             (identity.action != TelegramRemoteServerAction::start || identity.stopIntent)) {
    return false;
  }
  if (identity.stopIntent) {
    // A stop intent needs a stop action, an observation time and a list that matches the intent.
    // The order of the tests matters, because the list is dereferenced only after it is known to
    // be present.
    if (identity.action != TelegramRemoteServerAction::stop || !identity.intentObservedAtUnixMs ||
        !identity.sourceAvailableActionIDs ||
        !matchesSourceAvailableActionIDs(*identity.stopIntent, *identity.sourceAvailableActionIDs))
      return false;
  }
  return true;
}

bool isValidCompletion(const Completion& completion) {
  return validateRequired(completion.clientID, 256) && validateOptional(completion.message, 512);
}

// Accepted means here that dispatch has begun, not that the action has finished. A later terminal
// event replaces this answer. The text comes from the action's title and not from a message given
// to appendProgress().
Completion safeDispatchCompletion(const ActionIdentity& identity) {
  return {.clientID = identity.clientID,
          .status = CompletionStatus::accepted,
          .message = actionTitle(identity.action) + " accepted by Velmora."};
}

JournalResult<Completion> safeTerminalCompletion(const ActionIdentity& identity, const JournalEvent& event) {
  // Only a terminal event that carries an outcome can become a completion. The outcome is
  // dereferenced right after this test.
  if (event.phase != RemoteLifecycleProgressPhase::terminal || !event.terminalOutcome)
    return journalFailure(JournalError::invalidState);
  const auto outcome = *event.terminalOutcome;
  // An action that finished before its cancellation still took place, so it counts as accepted.
  // The other outcomes, cancelled among them, become failed.
  const bool accepted = outcome == RemoteLifecycleTerminalOutcome::succeeded ||
                        outcome == RemoteLifecycleTerminalOutcome::completedBeforeCancellation;
  return Completion{
      .clientID = identity.clientID,
      .status = accepted ? CompletionStatus::accepted : CompletionStatus::failed,
      .message = RemoteLifecycleProgressPresentation::message(actionTitle(identity.action), event.progress())};
}

// --- The file ---

template <class T>
JournalResult<T> fromDecoded(Decoded<T> decoded) {
  // The detail of a decoding error is dropped here, and the caller sees only that the stored state
  // is invalid.
  if (!decoded) return journalFailure(JournalError::invalidState);
  return std::move(*decoded);
}

// Reads the field names that entryJSON() writes, so the two must change together. Absent optional
// fields stay nullopt, and the rules between fields are left to isValidIdentity().
Decoded<ActionIdentity> decodeIdentity(const json::Value& value) {
  const auto keyed = TRY(decoding::Keyed::open(value, "ActionIdentity"));
  ActionIdentity out;
  out.actionID = TRY(keyed.required("action_id", decoding::string));
  out.clientID = TRY(keyed.required("client_id", decoding::string));
  out.ideID = TRY(keyed.required("ide_id", decoding::string));
  out.applicationName = TRY(keyed.optional("application_name", decoding::string));
  // The action's raw values are the pending action's.
  static constexpr std::array<std::pair<std::string_view, TelegramRemoteServerAction>, 3> actions{
      {{"start", TelegramRemoteServerAction::start},
       {"stop", TelegramRemoteServerAction::stop},
       {"restart", TelegramRemoteServerAction::restart}}};
  out.action = TRY(keyed.required("action", [](const json::Value& v) { return decoding::closedEnum(v, actions); }));
  out.createdAtUnixMs = TRY(keyed.required("created_at_unix_ms", decoding::integer<std::int64_t>));
  out.intentObservedAtUnixMs = TRY(keyed.optional("intent_observed_at_unix_ms", decoding::integer<std::int64_t>));
  out.sourceAvailableActionIDs = TRY(keyed.optional("source_available_action_ids", decoding::stringList));
  out.stopIntent = TRY(keyed.optional("stop_intent", decodeStopIntent));
  return out;
}

JournalResult<JournalEvent> decodeJournalEvent(const json::Value& value) {
  auto event = JournalEvent::decode(value);
  if (event) return std::move(*event);
  // A broken progress rule keeps its own error, so the description can name it. Other decoding
  // failures become invalidState.
  if (const auto* rule = std::get_if<RemoteLifecycleProgressValidationError>(&event.error())) return journalFailure(*rule);
  return journalFailure(JournalError::invalidState);
}

JournalResult<ProgressState> decodeProgress(const json::Value& value) {
  auto keyed = decoding::Keyed::open(value, "ProgressState");
  if (!keyed) return journalFailure(JournalError::invalidState);
  ProgressState out;
  out.ownerSessionID = TRY(fromDecoded(keyed->required("owner_session_id", decoding::string)));
  const json::Value* events = keyed->present("events");
  if (events == nullptr || events->kind() != json::Value::Kind::array) return journalFailure(JournalError::invalidState);
  // The items are decoded one by one and not through fromDecoded(), which would flatten a broken
  // progress rule to invalidState.
  for (const auto& item : events->items()) out.events.push_back(TRY(decodeJournalEvent(item)));
  out.acknowledgedThroughSequence =
      TRY(fromDecoded(keyed->required("acknowledged_through_sequence", decoding::integer<std::uint64_t>)));
  return out;
}

// Checks a stream as a whole after its events have been decoded one by one. loadJournal() runs it
// on each stream, and claimProgress() runs it again before it replays or closes one.
JournalResult<void> validateProgress(const ProgressState& progress) {
  if (!validateRequired(progress.ownerSessionID, 128)) return journalFailure(JournalError::invalidAction);
  const auto& events = progress.events;
  // Emptiness must be ruled out first, because front() and back() below are undefined on an empty
  // vector.
  if (events.empty() || events.size() > TelegramRemoteActionJournal::maximumEventsPerAction)
    return journalFailure(JournalError::invalidState);
  // A stream starts with its requested event at sequence 1, which is how claimProgress() creates
  // it.
  if (events.front().sequence != 1 || events.front().phase != RemoteLifecycleProgressPhase::requested)
    return journalFailure(JournalError::invalidState);
  if (events.back().sequence < progress.acknowledgedThroughSequence) return journalFailure(JournalError::invalidState);
  if (auto stream = JournalEvent::validateStream(events); !stream) return journalFailure(stream.error());
  // An acknowledgement other than zero must name a stored event. With events 1, 2 and 3, the
  // values 0 to 3 pass, while 4 already fails the comparison with the last sequence above.
  if (progress.acknowledgedThroughSequence != 0 &&
      std::none_of(events.begin(), events.end(),
                   [&](const JournalEvent& e) { return e.sequence == progress.acknowledgedThroughSequence; }))
    return journalFailure(JournalError::invalidState);
  return {};
}

// Reads and checks the entire file before any entry is used, so one bad entry fails the load for
// every action. The caller's lease must still be held when the result is written back, or another
// writer's change could be lost.
JournalResult<Entries> loadJournal(const Lease& lease, std::int64_t nowUnixMs) {
  auto bytes = lease.read(TelegramRemoteActionJournal::fileName, TelegramRemoteActionJournal::maximumBytes);
  if (!bytes) return std::unexpected(JournalFailure(bytes.error()));
  // Nothing stored yet counts as an empty journal, so a first claim can start one. Content that is
  // present but malformed is an error instead.
  if (!*bytes) return Entries{};
  auto document = decoding::parseDocument(**bytes);
  if (!document) return journalFailure(JournalError::invalidState);
  auto keyed = decoding::Keyed::open(*document, "JournalFile");
  if (!keyed) return journalFailure(JournalError::invalidState);
  const auto version = TRY(fromDecoded(keyed->required("schema_version", decoding::string)));
  // The version must match exactly. There is no conversion here, so a new schemaVersion makes
  // existing files fail to load.
  if (version != TelegramRemoteActionJournal::schemaVersion) return journalFailure(JournalError::invalidState);
  const json::Value* entries = keyed->present("entries");
  if (entries == nullptr || !entries->is_object() ||
      entries->members().size() > TelegramRemoteActionJournal::maximumEntries)
    return journalFailure(JournalError::invalidState);
  Entries out;
  // Event IDs must be unique over the whole file, not just within one action.
  // nextProgressEventID() keeps to the same rule when it makes one.
  std::set<std::string> eventIDs;
  for (const json::Member& member : entries->members()) {
    auto entryKeyed = decoding::Keyed::open(member.value, "Entry");
    if (!entryKeyed) return journalFailure(JournalError::invalidState);
    Entry entry;
    entry.identity = TRY(fromDecoded(entryKeyed->required("identity", decodeIdentity)));
    entry.completion = TRY(fromDecoded(entryKeyed->required("completion", Completion::decode)));
    if (const json::Value* progress = entryKeyed->present("progress")) entry.progress = TRY(decodeProgress(*progress));
    entry.recordedAtUnixMs = TRY(fromDecoded(entryKeyed->required("recorded_at_unix_ms", decoding::integer<std::int64_t>)));
    // Lookups go by key while comparisons use the identity inside, so the two must agree. A
    // repeated key is refused too, as it would leave two records for one action.
    if (member.key != entry.identity.actionID || out.contains(member.key))
      return journalFailure(JournalError::invalidState);
    if (!isValidIdentity(entry.identity) || !isValidCompletion(entry.completion))
      return journalFailure(JournalError::invalidAction);
    if (entry.progress) TRY(validateProgress(*entry.progress));
    if (entry.recordedAtUnixMs < 1) return journalFailure(JournalError::invalidState);
    if (entry.progress) {
      for (const auto& event : entry.progress->events)
        if (!eventIDs.insert(event.eventID).second) return journalFailure(JournalError::invalidState);
    }
    out.emplace(member.key, std::move(entry));
  }
  // Old entries are dropped only after the whole file has been validated, so a malformed entry
  // fails the load even when it has expired. The removal happens in memory and reaches the file
  // with the next write. Once an entry is gone, its action ID can be claimed anew.
  std::erase_if(out, [&](const auto& item) {
    const std::int64_t recorded = item.second.recordedAtUnixMs;
    // An entry dated after now is kept, since the wall clock may have been set back. An entry
    // exactly as old as the retention period also stays. Recorded at 1000, it goes only when now
    // is at least 1001 plus the period.
    return nowUnixMs >= recorded && nowUnixMs - recorded > TelegramRemoteActionJournal::retentionMilliseconds;
  });
  return out;
}

nlohmann::ordered_json completionJSON(const Completion& completion) {
  nlohmann::ordered_json out{{"client_id", completion.clientID}, {"status", rawValue(completion.status)}};
  if (completion.message) out["message"] = *completion.message;
  return out;
}

// Optional fields are left out when absent, not written as null. An entry without a progress
// member is read back as one without a stream.
JournalResult<nlohmann::ordered_json> entryJSON(const Entry& entry) {
  const ActionIdentity& identity = entry.identity;
  nlohmann::ordered_json id{{"action_id", identity.actionID},
                            {"client_id", identity.clientID},
                            {"ide_id", identity.ideID},
                            {"action", rawValue(identity.action)},
                            {"created_at_unix_ms", identity.createdAtUnixMs}};
  if (identity.applicationName) id["application_name"] = *identity.applicationName;
  if (identity.intentObservedAtUnixMs) id["intent_observed_at_unix_ms"] = *identity.intentObservedAtUnixMs;
  if (identity.sourceAvailableActionIDs) id["source_available_action_ids"] = *identity.sourceAvailableActionIDs;
  if (identity.stopIntent) id["stop_intent"] = rawValue(*identity.stopIntent);
  nlohmann::ordered_json out{{"identity", std::move(id)},
                             {"completion", completionJSON(entry.completion)},
                             {"recorded_at_unix_ms", entry.recordedAtUnixMs}};
  if (entry.progress) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& event : entry.progress->events) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      // An event that cannot be written fails the whole write, so no file with a gap in its stream
      // is stored.
      if (auto put = remote_lifecycle_progress_json::putEvent(item, event); !put) return journalFailure(put.error());
      events.push_back(std::move(item));
    }
    out["progress"] = nlohmann::ordered_json{{"owner_session_id", entry.progress->ownerSessionID},
                                             {"events", std::move(events)},
                                             {"acknowledged_through_sequence", entry.progress->acknowledgedThroughSequence}};
  }
  return out;
}

// Serialises all the entries and hands them over as one replacement, so the map must hold
// everything that is to survive and not just the changed entry. Callers load a fresh map on each
// access, so a failed write leaves no changed entries behind in memory.
JournalResult<void> writeJournal(const Lease& lease, const Entries& entries) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : entries) all[key] = TRY(entryJSON(entry));
  std::string text;
  try {
    // The unordered form keeps every object's keys sorted.
    const nlohmann::json sorted = nlohmann::ordered_json{{"schema_version", TelegramRemoteActionJournal::schemaVersion},
                                                         {"entries", std::move(all)}};
    // dump() throws on text that is not valid UTF-8. The handler turns that into invalidState
    // before the file is replaced.
    text = sorted.dump();
  } catch (const nlohmann::json::exception&) {
    return journalFailure(JournalError::invalidState);
  }
  // loadJournal() reads with the same limit, so a larger file could not be loaded again. Many long
  // entries can reach this before maximumEntries does.
  if (text.empty() || text.size() > TelegramRemoteActionJournal::maximumBytes)
    return journalFailure(JournalError::capacityExceeded);
  if (auto replaced = lease.replace(TelegramRemoteActionJournal::fileName, text, TelegramRemoteActionJournal::maximumBytes);
      !replaced)
    return std::unexpected(JournalFailure(replaced.error()));
  return {};
}

// Collects the event IDs of all loaded entries and draws new ones until one is unused. A repeat
// anywhere in the file would make the next loadJournal() fail.
std::string nextProgressEventID(const Entries& entries) {
  std::set<std::string> used;
  for (const auto& [key, entry] : entries)
    if (entry.progress)
      for (const auto& event : entry.progress->events) used.insert(event.eventID);
  while (true) {
    std::string id = *canonicalLowercaseUUID(makeUUID());
    if (!used.contains(id)) return id;
  }
}

// Relies on acknowledgements moving up without gaps: with events 1 to 4 and 2 acknowledged, it
// returns 3 and 4 in stored order.
std::vector<JournalEvent> eventsAbove(const ProgressState& progress) {
  std::vector<JournalEvent> out;
  for (const auto& event : progress.events)
    if (event.sequence > progress.acknowledgedThroughSequence) out.push_back(event);
  return out;
}

// Entry checks shared by append and acknowledge: known, same identity, a current-protocol stream.
JournalResult<Entry*> progressEntry(Entries& entries, const ActionIdentity& identity) {
  const auto found = entries.find(identity.actionID);
  if (found == entries.end() || !(found->second.identity == identity) || !found->second.progress ||
      found->second.progress->events.empty() ||
      found->second.progress->events.front().progressProtocol != RemoteLifecycleProgressProtocol::version)
    return journalFailure(JournalError::invalidState);
  // Points into the caller's map, so changes made through it are what the caller's writeJournal()
  // stores. The address holds as long as the entry stays in that map.
  return &found->second;
}

}  // namespace

std::string description(TelegramRemoteActionJournalError error) {
  switch (error) {
    case JournalError::invalidAction:
      return "Telegram action identity is invalid.";
    case JournalError::invalidState:
      return "Telegram action safety state is invalid and was preserved.";
    case JournalError::conflictingAction:
      return "Telegram action identity conflicts with a prior delivery.";
    case JournalError::capacityExceeded:
      // Left to the return below, which also answers for a value outside the enumerators.
      break;
  }
  return "Telegram action safety state is full.";
}

std::string description(const TelegramRemoteActionJournalFailure& failure) {
  struct Visitor {
    std::string operator()(TelegramRemoteActionJournalError e) const { return description(e); }
    std::string operator()(RemoteLifecycleProgressValidationError e) const {
      return "Remote lifecycle progress is invalid (" + std::string(name(e)) + ").";
    }
    std::string operator()(const PrivateLocalStateError& e) const { return e.description(); }
  };
  return std::visit(Visitor{}, failure);
}

TelegramRemoteActionJournal::TelegramRemoteActionJournal(std::string rootDirectory)
    : rootDirectory_(std::move(rootDirectory)), privateState_(rootDirectory_) {}

// Wall-clock time, so it stays comparable after a restart. It can also jump back, which the expiry
// test in loadJournal() allows for.
std::int64_t TelegramRemoteActionJournal::systemNowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JournalResult<TelegramRemoteActionJournalClaim> TelegramRemoteActionJournal::claim(
    const TelegramRemotePendingAction& action, const Completion& completion) const {
  return claim(action, completion, systemNowUnixMs());
}

// Only the call that stores a new entry is told to execute. A repeat gets the completion on
// record, which may differ from the one passed in. The same action ID with other details is a
// conflict.
JournalResult<TelegramRemoteActionJournalClaim> TelegramRemoteActionJournal::claim(
    const TelegramRemotePendingAction& action, const Completion& completion, std::int64_t nowUnixMs) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity) || !isValidCompletion(completion)) return journalFailure(JournalError::invalidAction);
  auto result = privateState_.withExclusiveAccess(true, [&](Lease& lease) -> JournalResult<TelegramRemoteActionJournalClaim> {
    Entries entries = TRY(loadJournal(lease, nowUnixMs));
    // Known actions are looked up before the capacity test, so a full journal still answers
    // repeats.
    if (const auto found = entries.find(identity.actionID); found != entries.end()) {
      if (!(found->second.identity == identity)) return journalFailure(JournalError::conflictingAction);
      return TelegramRemoteActionJournalClaim{found->second.completion, false};
    }
    if (entries.size() >= maximumEntries) return journalFailure(JournalError::capacityExceeded);
    entries.emplace(identity.actionID, Entry{identity, completion, std::nullopt, nowUnixMs});
    // The entry must be stored before the caller is told to execute. The other way round, a crash
    // after the action would let the next delivery run it a second time.
    TRY(writeJournal(lease, entries));
    return TelegramRemoteActionJournalClaim{completion, true};
  });
  // An error from the access or from the body comes first, then an empty result. Here the latter
  // is invalidState, while completion() and undeliveredProgress() take it as nothing recorded.
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return journalFailure(JournalError::invalidState);
  return std::move(**result);
}

// Records the completion before the operation runs. If the process ends or the operation throws in
// between, the entry stays and repeats return the completion without running it, so the operation
// runs at most once but possibly not at all.
JournalResult<Completion> TelegramRemoteActionJournal::performOnce(const TelegramRemotePendingAction& action,
                                                                   const Completion& completion,
                                                                   const std::function<void()>& operation) const {
  const auto claimed = TRY(claim(action, completion));
  if (claimed.shouldExecute) operation();
  return claimed.completion;
}

// The fallback is stored first and stays the answer to repeats until the operation returns. It
// should therefore hold true for an action whose end is unknown.
JournalResult<Completion> TelegramRemoteActionJournal::performOnceResolving(
    const TelegramRemotePendingAction& action, const Completion& fallbackCompletion,
    const std::function<Completion()>& operation) const {
  const auto claimed = TRY(claim(action, fallbackCompletion));
  if (!claimed.shouldExecute) return claimed.completion;
  // claim() has returned by now, so the operation runs outside the journal's exclusive access and
  // may take its time or use the journal itself.
  const Completion result = operation();
  // An error from this step comes after the operation has run, and it does not mean that the
  // action can be repeated.
  return replaceCompletion(action, fallbackCompletion, result, systemNowUnixMs());
}

// The coroutine form of the function above, with the same order of steps. Its parameters are taken
// by value because references could dangle across the suspension. The journal object is not
// copied, so it must outlive the coroutine.
Async<JournalResult<Completion>> TelegramRemoteActionJournal::performOnceResolving(
    TelegramRemotePendingAction action, Completion fallbackCompletion,
    std::function<Async<Completion>()> operation) const {
  auto claimed = claim(action, fallbackCompletion);
  if (!claimed) co_return std::unexpected(std::move(claimed).error());
  if (!claimed->shouldExecute) co_return claimed->completion;
  const Completion result = co_await operation();
  co_return replaceCompletion(action, fallbackCompletion, result, systemNowUnixMs());
}

// Replaces the completion only if the stored one is still the expected one. The comparison and the
// write happen in one exclusive access, so a change made in the meantime is not overwritten.
JournalResult<Completion> TelegramRemoteActionJournal::replaceCompletion(const TelegramRemotePendingAction& action,
                                                                         const Completion& expected,
                                                                         const Completion& replacement,
                                                                         std::int64_t nowUnixMs) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity) || !isValidCompletion(replacement)) return journalFailure(JournalError::invalidAction);
  auto result = privateState_.withExclusiveAccess(false, [&](Lease& lease) -> JournalResult<Completion> {
    Entries entries = TRY(loadJournal(lease, nowUnixMs));
    const auto found = entries.find(identity.actionID);
    if (found == entries.end()) return journalFailure(JournalError::invalidState);
    if (!(found->second.identity == identity)) return journalFailure(JournalError::conflictingAction);
    // Someone else has already changed the answer, and theirs wins. If the fallback was "pending"
    // and the record now says "done", the caller gets "done" and its replacement is dropped.
    if (!(found->second.completion == expected)) return found->second.completion;
    found->second.completion = replacement;
    TRY(writeJournal(lease, entries));
    return replacement;
  });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return journalFailure(JournalError::invalidState);
  return std::move(**result);
}

JournalResult<std::optional<Completion>> TelegramRemoteActionJournal::completion(
    const TelegramRemotePendingAction& action) const {
  return completion(action, systemNowUnixMs());
}

// Answers with the completion that the latest event implies and stores it if the record disagrees.
// An action without a stream, or whose latest event is in another phase such as requested, keeps
// its stored completion.
JournalResult<std::optional<Completion>> TelegramRemoteActionJournal::completion(const TelegramRemotePendingAction& action,
                                                                                 std::int64_t nowUnixMs) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity)) return journalFailure(JournalError::invalidAction);
  auto result = privateState_.withExclusiveAccess(false, [&](Lease& lease) -> JournalResult<std::optional<Completion>> {
    Entries entries = TRY(loadJournal(lease, nowUnixMs));
    const auto found = entries.find(identity.actionID);
    // An unknown action is a normal answer here and gives an empty optional, unlike in
    // replaceCompletion().
    if (found == entries.end()) return std::optional<Completion>();
    Entry& entry = found->second;
    if (!(entry.identity == identity)) return journalFailure(JournalError::conflictingAction);
    Completion derived = entry.completion;
    if (entry.progress && !entry.progress->events.empty()) {
      const JournalEvent& last = entry.progress->events.back();
      if (last.phase == RemoteLifecycleProgressPhase::dispatchStarted) derived = safeDispatchCompletion(identity);
      if (last.phase == RemoteLifecycleProgressPhase::terminal) derived = TRY(safeTerminalCompletion(identity, last));
    }
    // Writes only when the derived answer differs, so a plain lookup leaves the file alone.
    // recordedAtUnixMs is not renewed, and asking does not prolong retention.
    if (!(derived == entry.completion)) {
      entry.completion = derived;
      TRY(writeJournal(lease, entries));
    }
    return std::optional<Completion>(derived);
  });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return std::optional<Completion>();
  return std::move(**result);
}

JournalResult<RemoteLifecycleProgressJournalClaim> TelegramRemoteActionJournal::claimProgress(
    const TelegramRemotePendingAction& action, std::string_view ownerSessionID, std::string_view title) const {
  return claimProgress(action, ownerSessionID, title, systemNowUnixMs());
}

// Opens, rejoins or closes the action's stream, depending on what is stored. A new action gets a
// stream owned by this session, a finished one is replayed, an open one of the same session is
// returned as it is, and an open one of another session is closed as cancelled. The returned
// events are the unacknowledged ones.
JournalResult<RemoteLifecycleProgressJournalClaim> TelegramRemoteActionJournal::claimProgress(
    const TelegramRemotePendingAction& action, std::string_view ownerSessionID, std::string_view title,
    std::int64_t nowUnixMs) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity) || !validateRequired(ownerSessionID, 128))
    return journalFailure(JournalError::invalidAction);
  auto result =
      privateState_.withExclusiveAccess(true, [&](Lease& lease) -> JournalResult<RemoteLifecycleProgressJournalClaim> {
        Entries entries = TRY(loadJournal(lease, nowUnixMs));
        const auto found = entries.find(identity.actionID);
        if (found == entries.end()) {
          if (entries.size() >= maximumEntries) return journalFailure(JournalError::capacityExceeded);
          // The first event must have sequence 1 and the requested phase, or validateProgress()
          // would refuse the file on the next load.
          auto requested = JournalEvent::make(nextProgressEventID(entries), 1, RemoteLifecycleActionProgress::requested(),
                                              std::string(text::trim(title)) + " requested.");
          if (!requested) return journalFailure(requested.error());
          // The completion starts as failed and turns to accepted once appendProgress() records
          // dispatchStarted. The stream begins with nothing acknowledged, so the requested event
          // itself is still to be delivered.
          Entry entry{.identity = identity,
                      .completion = {.clientID = action.clientID,
                                     .status = CompletionStatus::failed,
                                     .message = kUnconfirmedDispatchMessage},
                      .progress = ProgressState{std::string(ownerSessionID), {*requested}, 0},
                      .recordedAtUnixMs = nowUnixMs};
          entries.emplace(identity.actionID, std::move(entry));
          TRY(writeJournal(lease, entries));
          return RemoteLifecycleProgressJournalClaim{Ownership::freshOwner, {*requested}, *requested};
        }
        Entry& entry = found->second;
        // An entry made by claim() has no stream, so it is a conflict here even when the identity
        // is equal.
        if (!(entry.identity == identity) || !entry.progress) return journalFailure(JournalError::conflictingAction);
        ProgressState& progress = *entry.progress;
        TRY(validateProgress(progress));
        if (progress.events.front().progressProtocol != RemoteLifecycleProgressProtocol::version)
          return journalFailure(JournalError::invalidState);
        const JournalEvent latest = progress.events.back();
        // This test comes before the owner test: a finished stream is only replayed, whichever
        // session asks, and gets no further event. The completion is brought in line with the
        // final event on the way.
        if (latest.phase == RemoteLifecycleProgressPhase::terminal) {
          const Completion safe = TRY(safeTerminalCompletion(identity, latest));
          if (!(safe == entry.completion)) {
            entry.completion = safe;
            TRY(writeJournal(lease, entries));
          }
          return RemoteLifecycleProgressJournalClaim{Ownership::terminalReplay, eventsAbove(progress), latest};
        }
        // The same session asks again while its action is open, so nothing is written and the
        // stream goes on.
        if (progress.ownerSessionID == ownerSessionID)
          return RemoteLifecycleProgressJournalClaim{Ownership::sameOwner, eventsAbove(progress), latest};
        // Another session left the stream open, so it is closed and not resumed. If its latest
        // event has sequence 3, the cancelled one gets 4.
        auto cancelled = JournalEvent::make(
            nextProgressEventID(entries), latest.sequence + 1,
            RemoteLifecycleActionProgress::terminal(RemoteLifecycleTerminalOutcome::cancelled),
            std::string(title) + " cancelled — Velmora restarted before completion.");
        if (!cancelled) return journalFailure(cancelled.error());
        if (auto successor = cancelled->validateSuccessor(latest); !successor) return journalFailure(successor.error());
        // appendProgress() leaves the last place free for a terminal event, so a stream that it
        // filled still has room for this one.
        if (progress.events.size() >= maximumEventsPerAction) return journalFailure(JournalError::capacityExceeded);
        progress.events.push_back(*cancelled);
        entry.completion = TRY(safeTerminalCompletion(identity, *cancelled));
        // Closing the stream counts as new activity and starts the retention period again.
        entry.recordedAtUnixMs = nowUnixMs;
        TRY(writeJournal(lease, entries));
        // The cancelled event is part of the unacknowledged list as well, so the new session can
        // deliver it like the others.
        return RemoteLifecycleProgressJournalClaim{Ownership::interruptedPreviousOwner, eventsAbove(progress), *cancelled};
      });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return journalFailure(JournalError::invalidState);
  return std::move(**result);
}

// Adds one step to a stream that claimProgress() has opened; without one the call fails with
// invalidState. The owner session is not checked here, so callers should append only after a claim
// that made them the owner.
JournalResult<RemoteLifecycleProgressJournalAppend> TelegramRemoteActionJournal::appendProgress(
    const TelegramRemotePendingAction& action, const RemoteLifecycleActionProgress& step, std::string_view title,
    const std::optional<std::string>& message) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity)) return journalFailure(JournalError::invalidAction);
  // The text is part of the repeat test below: the same step with another message is not a repeat
  // and must pass validateSuccessor() as a new event.
  const std::string text = message ? *message : RemoteLifecycleProgressPresentation::message(title, step);
  const std::int64_t nowUnixMs = systemNowUnixMs();
  auto result =
      privateState_.withExclusiveAccess(false, [&](Lease& lease) -> JournalResult<RemoteLifecycleProgressJournalAppend> {
        Entries entries = TRY(loadJournal(lease, nowUnixMs));
        Entry& entry = *TRY(progressEntry(entries, identity));
        ProgressState& progress = *entry.progress;
        const JournalEvent latest = progress.events.back();
        // Repeating the latest step with the same text adds nothing and returns the stored event
        // with false, so a retry after an unclear failure does not use up a sequence or a place.
        // Only a completion that lags behind is corrected.
        if (latest.progress() == step && latest.message == text) {
          std::optional<Completion> safe;
          if (latest.phase == RemoteLifecycleProgressPhase::dispatchStarted) safe = safeDispatchCompletion(identity);
          if (latest.phase == RemoteLifecycleProgressPhase::terminal) safe = TRY(safeTerminalCompletion(identity, latest));
          if (safe && !(*safe == entry.completion)) {
            entry.completion = *safe;
            TRY(writeJournal(lease, entries));
          }
          return RemoteLifecycleProgressJournalAppend{latest, false};
        }
        auto event = JournalEvent::make(nextProgressEventID(entries), latest.sequence + 1, step, text);
        if (!event) return journalFailure(event.error());
        // The new event is checked against the latest one before it joins the stream. A step that
        // may not follow is refused while the stored stream is still unchanged.
        if (auto successor = event->validateSuccessor(latest); !successor) return journalFailure(successor.error());
        const bool terminal = event->phase == RemoteLifecycleProgressPhase::terminal;
        // The last place is kept for the terminal step, so a stream can always end.
        if (progress.events.size() > (terminal ? maximumEventsPerAction - 1 : maximumEventsPerAction - 2))
          return journalFailure(JournalError::capacityExceeded);
        // Were the maximum 8, a step that is not terminal would need at most 6 stored events and
        // make 7, while a terminal one would be allowed with 7 and make 8.
        progress.events.push_back(*event);
        if (event->phase == RemoteLifecycleProgressPhase::dispatchStarted) entry.completion = safeDispatchCompletion(identity);
        if (terminal) entry.completion = TRY(safeTerminalCompletion(identity, *event));
        entry.recordedAtUnixMs = nowUnixMs;
        // The event and the completion derived from it go out in one replacement, so the file does
        // not hold one without the other.
        TRY(writeJournal(lease, entries));
        return RemoteLifecycleProgressJournalAppend{*event, true};
      });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return journalFailure(JournalError::invalidState);
  return std::move(**result);
}

// Lists what still has to be delivered, without writing anything. Events stay on this list until
// acknowledgeProgress() has moved past them, so a delivery that is not acknowledged is offered
// again.
JournalResult<std::vector<JournalEvent>> TelegramRemoteActionJournal::undeliveredProgress(
    const TelegramRemotePendingAction& action) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity)) return journalFailure(JournalError::invalidAction);
  auto result =
      privateState_.withExclusiveAccess(false, [&](Lease& lease) -> JournalResult<std::vector<JournalEvent>> {
        const Entries entries = TRY(loadJournal(lease, systemNowUnixMs()));
        const auto found = entries.find(identity.actionID);
        if (found == entries.end() || !(found->second.identity == identity))
          return journalFailure(JournalError::invalidState);
        // A known action without a stream has nothing to deliver, which is not an error. An
        // unknown action or a different identity is one, as tested above.
        if (!found->second.progress) return std::vector<JournalEvent>();
        return eventsAbove(*found->second.progress);
      });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return std::vector<JournalEvent>();
  return std::move(**result);
}

// Marks one event as delivered. Acknowledgements go up one at a time, so a single number is enough
// to tell which events are still open.
JournalResult<void> TelegramRemoteActionJournal::acknowledgeProgress(const TelegramRemotePendingAction& action,
                                                                    const JournalEvent& event) const {
  const ActionIdentity identity = identityOf(action);
  if (!isValidIdentity(identity)) return journalFailure(JournalError::invalidAction);
  // The body has no value to return, and std::monostate fills the place because std::optional
  // cannot hold void.
  auto result = privateState_.withExclusiveAccess(false, [&](Lease& lease) -> JournalResult<std::monostate> {
    Entries entries = TRY(loadJournal(lease, systemNowUnixMs()));
    Entry& entry = *TRY(progressEntry(entries, identity));
    ProgressState& progress = *entry.progress;
    const auto stored = std::find_if(progress.events.begin(), progress.events.end(),
                                     [&](const JournalEvent& e) { return e.sequence == event.sequence; });
    // The whole event must equal the stored one, not just its sequence, so an event from another
    // stream cannot acknowledge this one.
    if (stored == progress.events.end() || !(*stored == event)) return journalFailure(JournalError::invalidState);
    // Acknowledging an event again succeeds without a write, so a repeated confirmation does no
    // harm.
    if (event.sequence <= progress.acknowledgedThroughSequence) return std::monostate();
    // Skipping ahead would hide events that were not delivered. With 2 acknowledged, event 3 is
    // accepted, event 4 is refused, and event 2 has already returned above.
    if (event.sequence != progress.acknowledgedThroughSequence + 1) return journalFailure(JournalError::invalidState);
    progress.acknowledgedThroughSequence = event.sequence;
    TRY(writeJournal(lease, entries));
    return std::monostate();
  });
  if (!result) return std::unexpected(std::move(result).error());
  if (!*result) return journalFailure(JournalError::invalidState);
  return {};
}

}  // namespace velmora::mac
