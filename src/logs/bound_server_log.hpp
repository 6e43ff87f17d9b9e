#pragma once
// The record that ties one log file to one exact server instance for the log stream, the
// four kinds of source such a file can be (each with its own proof data), the live log4j
// attach boundary and rolling anchor, and the metadata rules a bound file must satisfy.
//
// Every check here is pure: it judges the values it is given and touches no file.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "digest/sha256_hasher.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::logs {

using digest::Sha256Digest;

// Who writes an app-owned per-launch log.
struct AppOwnedWriter {
  // The server writes the file itself.
  struct Direct {
    std::string server_instance_id;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // The server's parent, a Gradle daemon of the project, writes it.
  struct GradleDaemon {
    std::string daemon_instance_id;
    std::uint32_t daemon_pid = 0;
    friend bool operator==(const GradleDaemon&, const GradleDaemon&) = default;
  };
  std::variant<Direct, GradleDaemon> value;
  friend bool operator==(const AppOwnedWriter&, const AppOwnedWriter&) = default;
};

// SHA-256 of the file bytes [offset, offset + length); length at most 65,536.
struct LiveLog4jAnchor {
  Sha256Digest digest{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const LiveLog4jAnchor&, const LiveLog4jAnchor&) = default;
};

inline constexpr std::uint64_t live_log4j_anchor_max_length = 65536;

// Where reading of an attached live log4j file starts; set once when the attach is captured.
struct LiveLog4jAttachBoundary {
  std::int64_t device = 0;  // the 32-bit signed device number, widened
  std::uint64_t inode = 0;
  std::uint64_t attach_offset = 0;  // file size at attachment; reading starts here
  LiveLog4jAnchor anchor;           // the attach anchor, then replaced after every written batch
  bool starts_mid_line = false;     // the byte before attach_offset is not a line feed
  friend bool operator==(const LiveLog4jAttachBoundary&, const LiveLog4jAttachBoundary&) = default;
};

enum class BoundServerLogSourceKind { app_owned, ide_console, live_log4j, gradle };

struct BoundServerLogSource {
  struct AppOwned {
    std::string launch_id;    // 32 lower-case hex characters
    std::string output_path;  // exactly as in the server's velmora.launch.output.file
    AppOwnedWriter writer;
    friend bool operator==(const AppOwned&, const AppOwned&) = default;
  };
  struct IdeConsole {
    std::string application_name;
    std::string capture_path;
    std::string studio_instance_id;
    std::int32_t capture_device = 0;
    std::uint64_t capture_inode = 0;
    std::uint32_t studio_pid = 0;
    friend bool operator==(const IdeConsole&, const IdeConsole&) = default;
  };
  struct LiveLog4j {
    std::string studio_instance_id;
    std::optional<LiveLog4jAttachBoundary> attach_boundary;  // absent until finalized
    std::uint32_t studio_pid = 0;
    friend bool operator==(const LiveLog4j&, const LiveLog4j&) = default;
  };
  struct Gradle {
    std::string daemon_instance_id;
    std::string build_identity;
    std::vector<Sha256Digest> block_digests;  // one per 1 MiB block of the proved prefix
    std::uint64_t bootstrap_unix_ms = 0;
    std::uint64_t parent_start_unix_ms = 0;
    std::uint64_t proof_end = 0;
    std::int32_t proof_device = 0;
    std::uint64_t proof_inode = 0;
    Sha256Digest total_digest{};
    std::uint32_t daemon_pid = 0;
    bool daemon_log_predates_parent = false;
    friend bool operator==(const Gradle&, const Gradle&) = default;
  };

  std::variant<AppOwned, IdeConsole, LiveLog4j, Gradle> value;

  BoundServerLogSourceKind kind() const noexcept;
  // The source's label as the log stream shows it.
  std::string_view label() const noexcept;
  // Gradle's daemon_log_predates_parent; false for every other kind.
  bool early_file() const noexcept;
  friend bool operator==(const BoundServerLogSource&, const BoundServerLogSource&) = default;
};

// One log file bound to one exact server instance; owned by the stream for its whole run.
struct BoundServerLog {
  std::string project_root;  // canonical
  std::string application_name;
  std::string process_instance_id;
  std::filesystem::path log_path;  // absolute
  BoundServerLogSource source;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  platform::UniqueFd file;  // read-only, opened without following a final link
  std::uint32_t server_pid = 0;
};

// The pid that must be the file's one writer: the Studio for a console capture, the Gradle
// daemon for Gradle sources and daemon-written app-owned logs, the server otherwise.
std::uint32_t expected_writer_pid(const BoundServerLog& bound) noexcept;

// Regular file, owned by the effective user, one link, no group or other permission bit.
Status validate_log_metadata(const struct stat& metadata);

// validate_log_metadata, except for live log4j, whose DailyFileLog may be readable by
// others but must not be writable by them.
Status validate_source_log_metadata(BoundServerLogSourceKind kind, const struct stat& metadata);

// An error already carrying the capture_unavailable_for_existing_ide_launch code passes
// unchanged; any other becomes "capture_unavailable_for_existing_ide_launch: {context}".
VelmoraError map_existing_ide_capture_error(VelmoraError error, std::string_view context);

}  // namespace velmora::logs
