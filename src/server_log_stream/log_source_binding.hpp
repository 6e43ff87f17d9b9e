#pragma once
// Binds one log file to one exact running server before its log is streamed, and re-proves
// that binding before every batch and while the stream idles.
//
// Sources are tried in a fixed order: the app-owned per-launch log named by the server's
// velmora.launch.id, the IDE console capture named by velmora.ide.console.output.file, the
// log of the Gradle daemon that is the server's parent, and last the project's DailyFileLog
// that only this server writes (attached at its current end). The bound file is opened
// read-only without following a final link and its identity is frozen; every later proof
// compares against it.
//
// Everything runs on the stream's thread and locks nothing: each identity another process
// could change is read, the dependent work done, and the identity read again. Blocking: process
// observations, /proc, `/bin/ps`, file reads, and the writer waits (500 ms steps, at most 5 s).
// Failures are message errors whose text starts with a code and ": ".

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "logs/bound_server_log.hpp"
#include "logs/bounded_line_reader.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::server_log_stream {

// What `stream-server-log` is asked to follow: one exact server instance and the process that
// must stay the engine's parent.
struct ServerLogStreamRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::string process_instance_id;
  std::uint32_t server_pid = 0;
  std::uint32_t parent_pid = 0;
};

struct ResolvedLogSource {
  logs::BoundServerLogSource source;
  std::filesystem::path path;
};

// The engine's native Studio probe, the default wherever a Studio must be recognised.
const ide::native_studio::Probe& engine_studio_probe();

// The whole binding: project and Application checks, the exact server runtime, the source and
// its file, opened and proved, with its exclusive writer; a live log4j source also gets its
// attach boundary.
Result<logs::BoundServerLog> bind_server_log(const ServerLogStreamRequest& request,
                                             const ide::native_studio::Probe& probe = engine_studio_probe());

// Which source the server writes and the path of its file.
Result<ResolvedLogSource> resolve_runtime_log_source(const std::filesystem::path& canonical_root,
                                                     std::string_view application_name,
                                                     const process_scan::ConfiguredServerRuntimeProcess& runtime,
                                                     const ide::native_studio::Probe& probe = engine_studio_probe());

// The path rule of the source's kind.
Status validate_bound_log_path(const std::filesystem::path& canonical_root, const logs::BoundServerLogSource& source,
                               const std::filesystem::path& path);

// The Gradle launch boundary against the file's metadata; every other kind passes at once.
Status validate_source_launch_boundary(const logs::BoundServerLogSource& source, const struct statx& metadata);

// The server is still the exact configured server instance with the bound launch properties,
// and the source's writer (server, Gradle daemon or Studio) is still the one that was bound.
// Failures of the checks themselves are errors, not `false`.
Result<bool> runtime_still_matches(const logs::BoundServerLog& bound,
                                   const ide::native_studio::Probe& probe = engine_studio_probe());

// The full re-validation at the consumed end offset: not shared, same owner, path rule and
// metadata, same file through path and descriptor, not shorter than `consumed_end`.
Status validate_bound_source(const logs::BoundServerLog& bound, std::uint64_t consumed_end,
                             const ide::native_studio::Probe& probe = engine_studio_probe());

// The attach boundary of a freshly opened live log4j binding: this server the only writer
// through one descriptor, the file's current end and the anchor before it, proved twice.
Result<logs::LiveLog4jAttachBoundary> capture_live_log4j_attach_boundary(
    const logs::BoundServerLog& bound, const ide::native_studio::Probe& probe = engine_studio_probe());

// Run just before a batch is written (and, with no lines, as the idle validation). For a live
// log4j source with lines, the rolling anchor ending at the last line, to be committed once the
// batch was written; none otherwise.
Result<std::optional<logs::LiveLog4jAnchor>> validate_batch_before_emission(
    const logs::BoundServerLog& bound, std::uint64_t consumed_end, std::span<const logs::PendingLogLine> lines,
    const ide::native_studio::Probe& probe = engine_studio_probe());

// The pid still runs the bound process instance.
bool current_process_instance_matches(const logs::BoundServerLog& bound);

// How often "-Dvelmora.launch.direct" stands on the command line as a whole word: after the
// start, white space or a quote, before the end, white space, a quote or '='.
std::size_t vm_property_mention_count(std::string_view command_line);

}  // namespace velmora::server_log_stream
