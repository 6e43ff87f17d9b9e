#pragma once
// Lifecycle events of a server Start or Restart, or of a project Build, that the engine reports
// for a native-app lifecycle session: the event record and its acceptance check (the bridge
// contract), the decoder of the event lines on the run's standard error, and the engine options
// that bind a run to a session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/marker_lines.hpp"
#include "engine_client/project_build_tasks.hpp"
#include "support/decoding.hpp"

namespace velmora::mac {

struct VelmoraLifecycleEvent {
  inline static const std::string schemaVersionValue = "velmora_lifecycle_event.v1";
  inline static const std::string streamPrefix = "VELMORA_LIFECYCLE_EVENT_JSON:";

  std::string schemaVersion;
  std::string eventID;
  std::string eventType;
  std::string level;
  std::string source;
  std::string message;
  std::string body;
  std::optional<std::string> projectName;
  std::optional<std::string> projectRoot;
  std::optional<std::string> applicationName;
  std::optional<std::string> timestamp;
  std::optional<std::string> correlationID;
  bool operator==(const VelmoraLifecycleEvent&) const = default;

  // The twelve keys; the first seven required strings.
  static Decoded<VelmoraLifecycleEvent> decode(const json::Value& value);
  // The acceptance check: schema, canonical identifier, publishable shape and field limits.
  bool satisfiesBridgeContract() const;
  // "lifecycle-" and 64 lower-case hexadecimal digits.
  static bool isCanonicalLifecycleEventID(std::string_view id);
};

// One decoder per engine run, fed that run's standard error in read order.
using VelmoraLifecycleEventStreamDecoder = MarkedRecordStreamDecoder<VelmoraLifecycleEvent, 32768>;

// The engine options that bind a run to a native-app lifecycle session ("--project-name",
// "--lifecycle-session", "--native-parent-pid"), or none unless the project name is usable
// (trimmed, not empty, at most 1024 bytes, no control characters), the session a UUID and the
// parent process positive.
std::optional<std::vector<std::string>> nativeAppLifecycleSessionArguments(std::string_view projectName,
                                                                           std::string_view sessionID,
                                                                           std::int32_t nativeParentProcessID);

// The engine options of a project Build's lifecycle session.
struct NativeAppProjectBuildLifecycleAuthority {
  std::vector<std::string> arguments;
  bool operator==(const NativeAppProjectBuildLifecycleAuthority&) const = default;

  // Nothing unless a real, trusted Build names a project, an Application, an absolute cancel
  // marker, a session UUID and a parent process.
  static std::optional<NativeAppProjectBuildLifecycleAuthority> make(
      IDEProjectBuildTask task, bool dryRun, bool isTrustedNativeAppAction, std::string_view projectName,
      std::string_view applicationName, std::string_view cancelFile, std::string_view sessionID,
      std::int32_t nativeParentProcessID);
};

}  // namespace velmora::mac
