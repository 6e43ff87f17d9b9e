#pragma once
// The Gradle source of a server log: a server started by a Gradle build writes its console
// through the Gradle daemon into "daemon-<pid>.out.log" under the project's
// gradle/cache/daemon/<version>/. Such a log normally mixes builds, so it is bound only when
// it proves a single-use daemon: the log was started by this daemon, which received exactly
// one build for this project, was told to stop after it, and that build launched exactly one
// Zedorizid server. These are the checks of that proof, the re-proof when the bound log is
// opened and the screening of every streamed batch.
//
// Runs on the caller's thread. `/bin/ps` is one snapshot; the caller re-checks identities.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "logs/bound_server_log.hpp"
#include "logs/bounded_line_reader.hpp"
#include "logs/emitted_byte_proofs.hpp"

namespace velmora::server_log_stream {

// What the single-use launch proof establishes over the prefix [0, N) of a daemon log.
struct GradleLaunchProof {
  std::string build_identity;         // the one build's UUID
  logs::FileSnapshotDigest snapshot;  // block and total digests of the prefix
  std::uint64_t bootstrap_unix_ms = 0;
  friend bool operator==(const GradleLaunchProof&, const GradleLaunchProof&) = default;
};

// One direct child of the daemon in a `ps` snapshot.
struct DirectChildProcess {
  std::uint32_t pid = 0;
  std::string args;
  friend bool operator==(const DirectChildProcess&, const DirectChildProcess&) = default;
};

// "Build{id=<uuid>, currentDir=<dir>}" as a daemon log line carries it.
struct GradleBuildDescriptor {
  std::string build_id;
  std::string current_dir;
  friend bool operator==(const GradleBuildDescriptor&, const GradleBuildDescriptor&) = default;
};

inline constexpr std::string_view gradle_bootstrap_marker =
    "[org.gradle.launcher.daemon.bootstrap.DaemonMain] Assuming the daemon was started";
inline constexpr std::string_view gradle_daemon_context_marker =
    "[org.gradle.launcher.daemon.server.Daemon] start() called on daemon - DefaultDaemonContext[";
inline constexpr std::string_view gradle_received_build_marker =
    "[org.gradle.launcher.daemon.server.DefaultIncomingConnectionHandler] Received command: ";
inline constexpr std::string_view gradle_single_use_stop_marker =
    "[org.gradle.launcher.daemon.server.exec.RequestStopIfSingleUsedDaemon] Requesting daemon stop after processing ";
inline constexpr std::string_view gradle_build_execution_marker =
    "[org.gradle.launcher.daemon.server.exec.ExecuteBuild] The daemon has started executing the build.";
inline constexpr std::string_view gradle_server_task_line = ":modules:configuration:runServer";

// The daemon's command line names the GradleDaemon main class and the project root as a
// whole path (delimited on both sides; backslashes read as slashes).
bool is_project_bound_gradle_daemon_command(std::string_view command_line, const std::filesystem::path& project_root);

// The server is a direct child of the daemon, and every other child is a Gradle worker of
// this project (java, GradleWorkerMain after options and an @argument file under the
// project's gradle/cache). Runs `/bin/ps -axo pid=,ppid=,args=`.
Result<bool> gradle_server_relationship_matches(const std::filesystem::path& project_root, std::uint32_t daemon_pid,
                                                std::uint32_t server_pid);

// The same judgement over one `ps` snapshot text.
Result<bool> gradle_server_relationship_in_snapshot(std::string_view snapshot,
                                                    const std::filesystem::path& project_root, std::uint32_t daemon_pid,
                                                    std::uint32_t server_pid);

// The one "daemon-<pid>.out.log" within two levels of <root>/gradle/cache/daemon (no link
// followed); none when the registry or the file is absent.
Result<std::optional<std::filesystem::path>> find_unique_gradle_daemon_log(const std::filesystem::path& project_root,
                                                                           std::uint32_t daemon_pid);

// The path is exactly <registry>/<version>/daemon-<pid>.out.log with no link on the way.
Status validate_gradle_daemon_log_path(const std::filesystem::path& project_root, const std::filesystem::path& log_path,
                                       std::uint32_t daemon_pid);

// Proves over [0, prefix_length) of the open daemon log that it holds exactly one build of
// this project on a single-use daemon that launched exactly one server with this project's
// gw.devroot.dir; the prefix must digest the same before and after. `gw_port` must be a
// port number (it is not used otherwise).
Result<GradleLaunchProof> prove_single_use_gradle_server_launch(const std::filesystem::path& project_root,
                                                                std::uint32_t daemon_pid, std::string_view gw_port,
                                                                int file, std::uint64_t prefix_length);

// The build descriptor after the first occurrence of `marker`, when the rest of the line is
// exactly one (UUID identifier, non-empty current directory).
std::optional<GradleBuildDescriptor> parse_gradle_build_descriptor(std::string_view line, std::string_view marker);

// The trimmed line is "= Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain".
bool is_zedorizid_server_launch_marker(std::string_view line);

// The time stamp that starts a daemon log line ("2024-05-06T07:08:09.123+0200"), in ms since
// the Unix epoch; none when malformed, out of range or before the epoch.
std::optional<std::uint64_t> parse_gradle_log_timestamp(std::string_view line);

// File metadata with the birth time: of a path (a final link not followed) or an open file.
Result<struct statx> gradle_log_metadata(const std::filesystem::path& path);
Result<struct statx> gradle_log_metadata(int file);

// Whether the log was born more than 5,000 ms before the daemon started (then it is an older
// file the daemon took over); born more than 5,000 ms after it is refused.
Result<bool> gradle_daemon_file_boundary(const struct statx& metadata, std::uint64_t parent_start_unix_ms);

// Proves a Gradle source again over the open bound log's current size and extends its
// proved prefix; other sources are left alone.
Status refresh_gradle_launch_proof(logs::BoundServerLogSource& source, const std::filesystem::path& project_root,
                                   std::string_view server_command_line, int bound_log);

// Refuses a batch whose lines beyond the proved prefix show another build, server task or
// server launch of the daemon; other sources pass.
Status validate_incremental_gradle_proof(const logs::BoundServerLogSource& source,
                                         std::span<const logs::PendingLogLine> lines);

}  // namespace velmora::server_log_stream
