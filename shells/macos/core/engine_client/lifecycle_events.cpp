/*
 * Checks lifecycle events against a fixed contract and builds the arguments that tie an engine run
 * to an app session. For an event, decode only fills the fields; satisfiesBridgeContract judges
 * their content and has to be called separately. For a run,
 * NativeAppProjectBuildLifecycleAuthority::make checks the action and leaves the name, session and
 * process id to nativeAppLifecycleSessionArguments. Refusals come back as false or an empty
 * optional without a reason, and no state is kept.
 */
#include "engine_client/lifecycle_events.hpp"

#include <array>

#include "error/result.hpp"
#include "support/decoding_fields.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

using namespace decoding;

struct Shape {
  std::string_view source, eventType, level;
};
// The accepted combinations of source, event type and level. They count as whole rows:
// server_stopped from startup-monitor passes as "error" but not as "info". The array size must
// grow with each added row, or the list won't compile.
constexpr std::array<Shape, 12> kPublishableShapes{{
    {"startup-monitor", "startup_started", "info"},
    {"startup-monitor", "server_ready", "info"},
    {"startup-monitor", "startup_failed", "error"},
    {"startup-monitor", "server_stopped", "error"},
    {"startup-monitor", "server_warning", "warning"},
    {"ide-build-monitor", "build_started", "info"},
    {"ide-build-monitor", "build_completed", "info"},
    {"ide-build-monitor", "build_failed", "error"},
    {"ide-build-monitor", "build_stopped", "warning"},
    {"server-port-repair", "server_port_reassigned", "info"},
    {"server-port-repair", "server_stop_port_repaired", "info"},
    {"server-launch-repair", "server_console_capture_repaired", "info"},
}};

bool isPublishableLifecycleShape(std::string_view source, std::string_view eventType, std::string_view level) {
  for (const auto& shape : kPublishableShapes) {
    if (shape.source == source && shape.eventType == eventType && shape.level == level) return true;
  }
  return false;
}

// The limit counts bytes, not characters, and applies to the untrimmed text, so surrounding
// whitespace uses it up too.
bool isPresent(std::string_view text, std::size_t maximumBytes) {
  return !text::trim(text).empty() && text.size() <= maximumBytes;
}

// Absent and empty texts both pass; only length can fail an optional field.
bool withinLimit(const std::optional<std::string>& text, std::size_t maximumBytes) {
  return !text || text->size() <= maximumBytes;
}

// A project name a session may carry: trimmed, not empty, at most 1024 bytes, no control
// characters.
std::optional<std::string> sessionProjectName(std::string_view projectName) {
  // Trimmed before the length check, unlike isPresent, so surrounding whitespace doesn't count
  // towards the 1024 bytes, and the trimmed name is what gets passed on.
  std::string name(text::trim(projectName));
  if (name.empty() || name.size() > 1024 || unicode::containsControlCharacter(name)) return std::nullopt;
  return name;
}

// Checks nothing itself; the caller hands over values that have already been validated.
std::vector<std::string> sessionArguments(std::string name, std::string session, std::int32_t parent) {
  return {"--project-name",   std::move(name),       "--lifecycle-session",
          std::move(session), "--native-parent-pid", std::to_string(parent)};
}

}  // namespace

Decoded<VelmoraLifecycleEvent> VelmoraLifecycleEvent::decode(const json::Value& value) {
  using R = VelmoraLifecycleEvent;
  static const auto kTable = decoding::table<R>(
      "VelmoraLifecycleEvent", decoding::required("schema_version", &R::schemaVersion, string),
      decoding::required("event_id", &R::eventID, string), decoding::required("event_type", &R::eventType, string),
      decoding::required("level", &R::level, string), decoding::required("source", &R::source, string),
      decoding::required("message", &R::message, string), decoding::required("body", &R::body, string),
      decoding::optional("project_name", &R::projectName, string),
      decoding::optional("project_root", &R::projectRoot, string),
      decoding::optional("application_name", &R::applicationName, string),
      decoding::optional("timestamp", &R::timestamp, string),
      decoding::optional("correlation_id", &R::correlationID, string));
  return kTable.decode(value);
}

bool VelmoraLifecycleEvent::isCanonicalLifecycleEventID(std::string_view id) {
  constexpr std::string_view prefix = "lifecycle-";
  // The prefix has 10 characters, so a valid id has exactly 74. Uppercase hex digits are refused,
  // which leaves one spelling for each id.
  return id.size() == prefix.size() + 64 && id.starts_with(prefix) && text::is_lower_hex(id.substr(prefix.size()));
}

bool VelmoraLifecycleEvent::satisfiesBridgeContract() const {
  // All conditions must hold. The timestamp is checked for length only and is not parsed as a
  // time.
  return schemaVersion == schemaVersionValue && isCanonicalLifecycleEventID(eventID) && isPresent(eventType, 128) &&
         isPresent(level, 64) && isPresent(source, 256) && isPublishableLifecycleShape(source, eventType, level) &&
         isPresent(message, 8192) && isPresent(body, 16384) && withinLimit(projectName, 1024) &&
         withinLimit(projectRoot, 4096) && withinLimit(applicationName, 1024) && withinLimit(timestamp, 128) &&
         withinLimit(correlationID, 256);
}

std::optional<std::vector<std::string>> nativeAppLifecycleSessionArguments(std::string_view projectName,
                                                                           std::string_view sessionID,
                                                                           std::int32_t nativeParentProcessID) {
  auto name = sessionProjectName(projectName);
  // Zero and negative numbers don't name a single process, so they are refused before the session
  // is looked at.
  if (!name || nativeParentProcessID < 1) return std::nullopt;
  // The canonical form goes into the arguments, not the caller's spelling.
  auto session = canonicalLowercaseUUID(sessionID);
  if (!session) return std::nullopt;
  return sessionArguments(std::move(*name), std::move(*session), nativeParentProcessID);
}

std::optional<NativeAppProjectBuildLifecycleAuthority> NativeAppProjectBuildLifecycleAuthority::make(
    IDEProjectBuildTask task, bool dryRun, bool isTrustedNativeAppAction, std::string_view projectName,
    std::string_view applicationName, std::string_view cancelFile, std::string_view sessionID,
    std::int32_t nativeParentProcessID) {
  // Only a real build gets session arguments: a dry run, another task or an unset caller flag ends
  // here.
  if (!isTrustedNativeAppAction || dryRun || task != IDEProjectBuildTask::build) return std::nullopt;
  const std::string_view application = text::trim(applicationName);
  const std::string_view marker = text::trim(cancelFile);
  if (application.empty() || marker.empty()) return std::nullopt;
  // A relative marker such as "build.cancel" is refused, while "/tmp/x" and "~/x" pass; the "~" is
  // not expanded here. The application and marker are conditions only and don't appear in the
  // resulting arguments.
  if (!(marker.starts_with('/') || marker.starts_with('~'))) return std::nullopt;
  auto arguments = nativeAppLifecycleSessionArguments(projectName, sessionID, nativeParentProcessID);
  if (!arguments) return std::nullopt;
  return NativeAppProjectBuildLifecycleAuthority{std::move(*arguments)};
}

}  // namespace velmora::mac
