#pragma once
// The server-ready notification marker: which exact server instance of a project, Application
// and UI port was last announced as ready, for sinks that do not admit each event identity
// themselves; and the server-ready correlation id, the stable identity of one exact server
// instance that a ready event carries.
//
// One marker per project, Application (trimmed) and UI port, in the readiness state directory:
// "server-ready-notification-{key}.json", the key being the readiness stamp key of the three.
// The file holds the marker as JSON indented by two spaces, no final line feed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process_scan/readiness_stamp.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kServerReadyNotificationMarkerSchema = "server_ready_notification.v1";

struct ServerReadyNotificationMarker {
  std::string schema_version;
  std::string project_root_key;
  std::string application_name;  // the binding's, untrimmed
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string process_instance_id;
  std::string environment_property;
  std::string environment_value;
  std::uint64_t delivered_at_unix_ms = 0;

  // A marker for the exact server instance, stamped with the current time.
  static ServerReadyNotificationMarker create(const std::filesystem::path& project_root,
                                              const process_scan::ConfiguredServerReadinessBinding& binding);

  // True when the schema, the project key of `project_root` and the binding's Application,
  // pid, port, instance id, environment property and value all match; the time is not compared.
  bool matches_exact_server(const std::filesystem::path& project_root,
                            const process_scan::ConfiguredServerReadinessBinding& binding) const;

  bool operator==(const ServerReadyNotificationMarker&) const = default;
};

// `state_dir` absent: the default readiness state directory. Pure apart from the project key's
// real-path lookup and the environment read of the default directory.
std::filesystem::path server_ready_notification_marker_path(const std::optional<std::filesystem::path>& state_dir,
                                                            const std::filesystem::path& project_root,
                                                            std::string_view application_name, std::uint16_t port);

// "server-ready-" and 64 hexadecimal digits of SHA-256 over the project key, the Application
// name untrimmed, port, pid, instance id, environment property and value, joined by zero bytes.
std::string server_ready_notification_correlation_id(const std::filesystem::path& project_root,
                                                     const process_scan::ConfiguredServerReadinessBinding& binding);

// The file's text.
Result<std::string> render_server_ready_notification_marker(const ServerReadyNotificationMarker& marker);
// All nine members required ("missing field `{}`"), a repeated one refused ("duplicate field
// `{}`"), others ignored; failures are the Json error.
Result<ServerReadyNotificationMarker> parse_server_ready_notification_marker(std::string_view text);

// The marker at `path`, or nothing: a missing, unreadable or malformed file, a symbolic link,
// anything but a regular file, and a file over 64 KiB all read as no marker. Never blocks on
// a special file.
std::optional<ServerReadyNotificationMarker> read_server_ready_notification_marker(const std::filesystem::path& path);

// Writes the marker through an exclusive owner-only temporary sibling
// (".{name}.{pid}.{32 hex digits}.tmp"), flushed to storage, then removes the old marker and
// renames the temporary file into place; the directory is created when missing. Fails with
// "ready notification marker has no parent directory", an Io error, or a Json error; the
// temporary file is removed after a failure.
Status write_server_ready_notification_marker(const std::filesystem::path& path,
                                              const ServerReadyNotificationMarker& marker);

}  // namespace velmora::monitoring
