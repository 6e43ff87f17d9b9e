#include "remote_control/remote_lifecycle_progress.hpp"

#include <array>
#include <limits>
#include <set>

#include "remote_control/remote_lifecycle_progress_json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using ProgressPhase = RemoteLifecycleProgressPhase;
using QueuedReason = RemoteLifecycleQueuedReason;
using TerminalOutcome = RemoteLifecycleTerminalOutcome;
using ProgressError = RemoteLifecycleProgressValidationError;
using ProgressEvent = RemoteLifecycleProgressEvent;
using ProgressJson = nlohmann::ordered_json;

constexpr std::array<std::pair<std::string_view, ProgressPhase>, 4> kPhases{{{"requested", ProgressPhase::requested},
                                                                     {"queued", ProgressPhase::queued},
                                                                     {"dispatch_started", ProgressPhase::dispatchStarted},
                                                                     {"terminal", ProgressPhase::terminal}}};
constexpr std::array<std::pair<std::string_view, QueuedReason>, 3> kReasons{
    {{"database_activity_detected", QueuedReason::legacyV1DatabaseActivityDetected},
     {"safety_verification", QueuedReason::safetyVerification},
     {"velmora_operation", QueuedReason::velmoraOperation}}};
constexpr std::array<std::pair<std::string_view, TerminalOutcome>, 7> kOutcomes{
    {{"succeeded", TerminalOutcome::succeeded},
     {"failed", TerminalOutcome::failed},
     {"cancelled", TerminalOutcome::cancelled},
     {"expired", TerminalOutcome::expired},
     {"superseded", TerminalOutcome::superseded},
     {"rejected", TerminalOutcome::rejected},
     {"completed_before_cancellation", TerminalOutcome::completedBeforeCancellation}}};

template <class E, std::size_t N>
std::string_view progressRawText(E value, const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [text, e] : cases)
    if (e == value) return text;
  return {};
}

std::unexpected<ProgressError> progressFailure(ProgressError error) { return std::unexpected(error); }

bool isValidProgressMessage(const std::string& message) {
  return !message.empty() && text::trim(message) == message && unicode::characterCount(message) <= 240 &&
         !unicode::containsControlCharacter(message);
}

RemoteLifecycleProgressCheck validateProgressShape(const ProgressEvent& event) {
  switch (event.phase) {
    case ProgressPhase::requested:
    case ProgressPhase::dispatchStarted:
      if (event.queuedReason || event.terminalOutcome) return progressFailure(ProgressError::invalidShape);
      break;
    case ProgressPhase::queued:
      if (!event.queuedReason || event.terminalOutcome) return progressFailure(ProgressError::invalidShape);
      break;
    case ProgressPhase::terminal:
      if (!event.terminalOutcome || event.queuedReason) return progressFailure(ProgressError::invalidShape);
      if (*event.terminalOutcome == TerminalOutcome::completedBeforeCancellation &&
          event.progressProtocol != RemoteLifecycleProgressProtocol::version)
        return progressFailure(ProgressError::invalidShape);
      break;
  }
  return {};
}

RemoteLifecycleProgressReadError progressDecodingFailure(DecodingError error) { return error; }

// The event's keys after the identity key; `requireShapeKeys` reads a body's reason or outcome as
// its phase demands, ignoring both for requested and dispatch_started.
RemoteLifecycleProgressRead<ProgressEvent> readEventMembers(const decoding::Keyed& keyed, bool bodyRules) {
  using namespace decoding;
  ProgressEvent event;
  auto protocol = keyed.required("progress_protocol", string);
  if (!protocol) return std::unexpected(progressDecodingFailure(protocol.error()));
  if (bodyRules && *protocol != RemoteLifecycleProgressProtocol::version) return std::unexpected(ProgressError::invalidShape);
  event.progressProtocol = std::move(*protocol);
  auto id = keyed.required("event_id", string);
  if (!id) return std::unexpected(progressDecodingFailure(id.error()));
  event.eventID = std::move(*id);
  auto sequence = keyed.required("sequence", integer<std::uint64_t>);
  if (!sequence) return std::unexpected(progressDecodingFailure(sequence.error()));
  event.sequence = *sequence;
  auto phase = keyed.required("phase", [](const json::Value& v) { return closedEnum(v, kPhases); });
  if (!phase) return std::unexpected(progressDecodingFailure(phase.error()));
  event.phase = *phase;
  const auto readReason = [](const json::Value& v) { return closedEnum(v, kReasons); };
  const auto readOutcome = [](const json::Value& v) { return closedEnum(v, kOutcomes); };
  if (bodyRules) {
    if (event.phase == ProgressPhase::queued) {
      auto reason = keyed.required("queued_reason", readReason);
      if (!reason) return std::unexpected(progressDecodingFailure(reason.error()));
      event.queuedReason = *reason;
    } else if (event.phase == ProgressPhase::terminal) {
      auto outcome = keyed.required("terminal_outcome", readOutcome);
      if (!outcome) return std::unexpected(progressDecodingFailure(outcome.error()));
      event.terminalOutcome = *outcome;
    }
  } else {
    auto reason = keyed.optional("queued_reason", readReason);
    if (!reason) return std::unexpected(progressDecodingFailure(reason.error()));
    event.queuedReason = *reason;
    auto outcome = keyed.optional("terminal_outcome", readOutcome);
    if (!outcome) return std::unexpected(progressDecodingFailure(outcome.error()));
    event.terminalOutcome = *outcome;
  }
  auto message = keyed.optional("message", string);
  if (!message) return std::unexpected(progressDecodingFailure(message.error()));
  event.message = std::move(*message);
  if (auto valid = event.validate(); !valid) return std::unexpected(valid.error());
  if (bodyRules) {
    if (auto valid = event.validateForCurrentTransport(); !valid) return std::unexpected(valid.error());
  }
  return event;
}

template <class Body>
RemoteLifecycleProgressRead<Body> decodeProgressBody(const json::Value& value, std::string_view identityKey,
                                             std::string_view typeName, std::string Body::*identity) {
  auto keyed = decoding::Keyed::open(value, typeName);
  if (!keyed) return std::unexpected(progressDecodingFailure(keyed.error()));
  auto id = keyed->required(identityKey, decoding::string);
  if (!id) return std::unexpected(progressDecodingFailure(id.error()));
  auto event = readEventMembers(*keyed, true);
  if (!event) return std::unexpected(event.error());
  Body body;
  body.*identity = std::move(*id);
  body.event = std::move(*event);
  return body;
}

std::expected<std::string, ProgressError> progressBodyText(std::string_view identityKey, const std::string& identity,
                                           const ProgressEvent& event) {
  if (auto valid = event.validateForCurrentTransport(); !valid) return std::unexpected(valid.error());
  ProgressJson out{{identityKey, identity}};
  if (auto put = remote_lifecycle_progress_json::putEvent(out, event); !put) return std::unexpected(put.error());
  return out.dump();
}

}  // namespace

bool RemoteLifecycleProgressProtocol::isSupported(const std::optional<std::string>& progressProtocol) {
  return progressProtocol && *progressProtocol == version;
}

bool RemoteLifecycleProgressProtocol::isKnown(std::string_view progressProtocol) {
  return progressProtocol == version || progressProtocol == legacyVersion;
}

std::string_view rawValue(RemoteLifecycleProgressPhase phase) { return progressRawText(phase, kPhases); }
std::string_view rawValue(RemoteLifecycleQueuedReason reason) { return progressRawText(reason, kReasons); }
std::string_view rawValue(RemoteLifecycleTerminalOutcome outcome) { return progressRawText(outcome, kOutcomes); }

std::string_view name(RemoteLifecycleProgressValidationError error) {
  switch (error) {
    case ProgressError::invalidEventID:
      return "invalidEventID";
    case ProgressError::invalidSequence:
      return "invalidSequence";
    case ProgressError::invalidShape:
      return "invalidShape";
    case ProgressError::sequenceConflict:
      return "sequenceConflict";
    case ProgressError::regression:
      return "regression";
    case ProgressError::terminalIsImmutable:
      break;
  }
  return "terminalIsImmutable";
}

RemoteLifecycleProgressPhase RemoteLifecycleActionProgress::phase() const {
  switch (kind_) {
    case Kind::queued:
      return ProgressPhase::queued;
    case Kind::terminal:
      return ProgressPhase::terminal;
    case Kind::requested:
      return ProgressPhase::requested;
    case Kind::dispatchStarted:
      break;
  }
  return ProgressPhase::dispatchStarted;
}

std::expected<ProgressEvent, ProgressError> ProgressEvent::make(std::string eventID, std::uint64_t sequence,
                                        const RemoteLifecycleActionProgress& progress,
                                        std::optional<std::string> message) {
  if (progress.queuedReason() == QueuedReason::legacyV1DatabaseActivityDetected) return progressFailure(ProgressError::invalidShape);
  ProgressEvent event{.progressProtocol = RemoteLifecycleProgressProtocol::version,
              .eventID = std::move(eventID),
              .sequence = sequence,
              .phase = progress.phase(),
              .queuedReason = progress.queuedReason(),
              .terminalOutcome = progress.terminalOutcome(),
              .message = std::move(message)};
  if (auto valid = event.validate(); !valid) return std::unexpected(valid.error());
  return event;
}

RemoteLifecycleActionProgress ProgressEvent::progress() const {
  switch (phase) {
    case ProgressPhase::requested:
      return RemoteLifecycleActionProgress::requested();
    case ProgressPhase::queued:
      return RemoteLifecycleActionProgress::queued(queuedReason.value_or(QueuedReason::safetyVerification));
    case ProgressPhase::dispatchStarted:
      return RemoteLifecycleActionProgress::dispatchStarted();
    case ProgressPhase::terminal:
      break;
  }
  return RemoteLifecycleActionProgress::terminal(terminalOutcome.value_or(TerminalOutcome::failed));
}

RemoteLifecycleProgressCheck ProgressEvent::validate() const {
  const auto canonical = canonicalLowercaseUUID(eventID);
  if (!canonical || *canonical != eventID) return progressFailure(ProgressError::invalidEventID);
  if (!RemoteLifecycleProgressProtocol::isKnown(progressProtocol)) return progressFailure(ProgressError::invalidShape);
  if (sequence == 0) return progressFailure(ProgressError::invalidSequence);
  if (message && !isValidProgressMessage(*message)) return progressFailure(ProgressError::invalidShape);
  return validateProgressShape(*this);
}

RemoteLifecycleProgressCheck ProgressEvent::validateForCurrentTransport() const {
  if (auto valid = validate(); !valid) return valid;
  if (progressProtocol != RemoteLifecycleProgressProtocol::version ||
      queuedReason == QueuedReason::legacyV1DatabaseActivityDetected)
    return progressFailure(ProgressError::invalidShape);
  return {};
}

RemoteLifecycleProgressCheck ProgressEvent::validateSuccessor(const ProgressEvent& previous) const {
  if (auto valid = validate(); !valid) return valid;
  if (auto valid = previous.validate(); !valid) return valid;
  if (progressProtocol != previous.progressProtocol) return progressFailure(ProgressError::invalidShape);
  if (sequence == previous.sequence) {
    if (*this == previous) return {};
    return progressFailure(ProgressError::sequenceConflict);
  }
  if (previous.sequence == std::numeric_limits<std::uint64_t>::max()) return progressFailure(ProgressError::invalidSequence);
  if (sequence != previous.sequence + 1) return progressFailure(ProgressError::invalidSequence);
  if (eventID == previous.eventID) return progressFailure(ProgressError::invalidEventID);
  if (previous.phase == ProgressPhase::terminal) return progressFailure(ProgressError::terminalIsImmutable);
  switch (previous.phase) {
    case ProgressPhase::requested:
      if (phase == ProgressPhase::queued || phase == ProgressPhase::dispatchStarted || phase == ProgressPhase::terminal) return {};
      break;
    case ProgressPhase::queued:
      if (phase == ProgressPhase::dispatchStarted || phase == ProgressPhase::terminal) return {};
      if (phase == ProgressPhase::queued && queuedReason != previous.queuedReason) return {};
      break;
    case ProgressPhase::dispatchStarted:
      if (phase == ProgressPhase::terminal) return {};
      break;
    case ProgressPhase::terminal:
      break;
  }
  if (phase < previous.phase) return progressFailure(ProgressError::regression);
  return progressFailure(ProgressError::sequenceConflict);
}

RemoteLifecycleProgressCheck ProgressEvent::validateStream(const std::vector<ProgressEvent>& events) {
  if (events.empty() || events.front().sequence != 1 || events.front().phase != ProgressPhase::requested)
    return progressFailure(ProgressError::invalidSequence);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto valid = events[i].validate(); !valid) return valid;
    if (!seen.insert(events[i].eventID).second) return progressFailure(ProgressError::invalidEventID);
    if (i > 0) {
      if (auto valid = events[i].validateSuccessor(events[i - 1]); !valid) return valid;
    }
  }
  return {};
}

RemoteLifecycleProgressRead<ProgressEvent> ProgressEvent::decode(const json::Value& value) {
  auto keyed = decoding::Keyed::open(value, "RemoteLifecycleProgressEvent");
  if (!keyed) return std::unexpected(progressDecodingFailure(keyed.error()));
  return readEventMembers(*keyed, false);
}

std::expected<std::string, ProgressError> ProgressEvent::text() const {
  ProgressJson out = ProgressJson::object();
  if (auto put = remote_lifecycle_progress_json::putEvent(out, *this); !put) return std::unexpected(put.error());
  return out.dump();
}

RemoteLifecycleProgressCheck remote_lifecycle_progress_json::putEvent(ProgressJson& out, const ProgressEvent& event) {
  if (auto valid = event.validate(); !valid) return valid;
  out["progress_protocol"] = event.progressProtocol;
  out["event_id"] = event.eventID;
  out["sequence"] = event.sequence;
  out["phase"] = rawValue(event.phase);
  if (event.queuedReason) out["queued_reason"] = rawValue(*event.queuedReason);
  if (event.terminalOutcome) out["terminal_outcome"] = rawValue(*event.terminalOutcome);
  if (event.message) out["message"] = *event.message;
  return {};
}

std::expected<std::string, ProgressError> TelegramRemoteLifecycleProgressRequest::text() const {
  return progressBodyText("client_id", clientID, event);
}

RemoteLifecycleProgressRead<TelegramRemoteLifecycleProgressRequest> TelegramRemoteLifecycleProgressRequest::decode(
    const json::Value& value) {
  return decodeProgressBody(value, "client_id", "TelegramRemoteLifecycleProgressRequest",
                    &TelegramRemoteLifecycleProgressRequest::clientID);
}

std::expected<std::string, ProgressError> AccountDeviceLifecycleProgressRequest::text() const {
  return progressBodyText("device_id", deviceID, event);
}

RemoteLifecycleProgressRead<AccountDeviceLifecycleProgressRequest> AccountDeviceLifecycleProgressRequest::decode(
    const json::Value& value) {
  return decodeProgressBody(value, "device_id", "AccountDeviceLifecycleProgressRequest",
                    &AccountDeviceLifecycleProgressRequest::deviceID);
}

std::string RemoteLifecycleProgressPresentation::message(std::string_view actionTitle,
                                                         const RemoteLifecycleActionProgress& progress) {
  const std::string t(velmora::text::trim(actionTitle));
  const std::string lower = text::ascii_lower(t);
  const bool stop = lower == "stop" || lower == "force stop";
  using Kind = RemoteLifecycleActionProgress::Kind;
  switch (progress.kind()) {
    case Kind::requested:
      return t + " requested.";
    case Kind::dispatchStarted:
      if (lower == "start") return "Starting.";
      if (stop) return "Stopping.";
      if (lower == "restart") return "Restarting.";
      return t + " started.";
    case Kind::queued:
      if (progress.queuedReason() == QueuedReason::safetyVerification) return t + " queued — verifying the exact server process.";
      return t + " queued — waiting for the current Velmora operation.";
    case Kind::terminal:
      break;
  }
  switch (progress.terminalOutcome().value_or(TerminalOutcome::failed)) {
    case TerminalOutcome::succeeded:
      if (lower == "start") return "Started.";
      if (stop) return "Stopped.";
      if (lower == "restart") return "Restarted.";
      return t + " completed.";
    case TerminalOutcome::failed:
      return t + " failed.";
    case TerminalOutcome::cancelled:
      return t + " cancelled.";
    case TerminalOutcome::expired:
      return expiredFallbackMessage;
    case TerminalOutcome::superseded:
      return t + " superseded by a newer request.";
    case TerminalOutcome::rejected:
      return t + " rejected by Velmora.";
    case TerminalOutcome::completedBeforeCancellation:
      break;
  }
  return completedBeforeCancellationMessage;
}

}  // namespace velmora::mac
