/*
 * Binds a running server to the one log file that carries its output, and proves that bond again
 * while the log is streamed. Binding finds the exact process, tries the log sources in a fixed
 * order, opens the file and waits for its exclusive writer before it hands out a bound log. The
 * checks before emission then compare the live process table, the path and the open descriptor
 * with the identities stored in that bound log. Processes and files can change between two looks,
 * so identities are taken again around the steps that depend on them.
 */
#include "server_log_stream/log_source_binding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logs/app_owned_log.hpp"
#include "logs/emitted_byte_proofs.hpp"
#include "logs/log_writer_proofs.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/proc_stat.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/macos_observation.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/studio_runtime.hpp"
#include "process_scan/vm_property.hpp"
#include "project/vm_parameters.hpp"
#include "server_log_stream/gradle_daemon_log.hpp"
#include "server_log_stream/ide_console_capture.hpp"
#include "server_log_stream/live_log4j_attach.hpp"
#include "text/text.hpp"

namespace velmora::server_log_stream {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLaunchId = "velmora.launch.id";
constexpr std::string_view kOutputFile = "velmora.launch.output.file";
constexpr std::string_view kDirect = "velmora.launch.direct";

using Kind = logs::BoundServerLogSourceKind;
using Source = logs::BoundServerLogSource;

VelmoraError capture_unavailable(std::string_view detail) {
  return VelmoraError::coded(ErrorCode::capture_unavailable_for_existing_ide_launch, detail);
}

bool same_file(const struct stat& a, std::int32_t device, std::uint64_t inode) {
  // The bound log stores the device as a signed 32-bit value, so the device from the stat is
  // narrowed in the same way; comparing the wide value could report a different file for the same
  // device.
  return static_cast<std::int32_t>(a.st_dev) == device && static_cast<std::uint64_t>(a.st_ino) == inode;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool instance_is(std::uint32_t pid, std::string_view id) {
  const auto current = process_scan::current_process_instance_id(static_cast<std::int32_t>(pid));
  return current && *current == id;
}

// The launch boundary judged on the metadata (with birth time) now at the path.
Status launch_boundary_at_path(const Source& source, const fs::path& path) {
  if (source.kind() != Kind::gradle) return ok();
  const struct statx metadata = TRY(gradle_log_metadata(path));
  return validate_source_launch_boundary(source, metadata);
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

// The code point ending exactly at byte `end`, when the bytes before it decode.
std::optional<char32_t> code_point_at(std::string_view s, std::size_t at) {
  // Decodes forward from `at`, so the result is the code point that starts there; a length of zero
  // from the decoder means that none could be read.
  char32_t c = 0;
  if (text::decode_one(s.substr(at), &c) == 0) return std::nullopt;
  return c;
}

// App-owned branch: every failure is final.
Result<ResolvedLogSource> resolve_app_owned(const fs::path& root, std::string_view application,
                                            const process_scan::ConfiguredServerRuntimeProcess& runtime,
                                            const std::string& launch_id) {
  if (!logs::is_valid_app_owned_launch_id(launch_id)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "server has an invalid app-owned launch identity");
  }
  const std::string expected = logs::app_owned_server_log_file_for_launch(root, application, launch_id).string();
  // The path is worked out again from the project, the Application and the launch id, and the
  // command line has to name exactly that one. The property's own value isn't taken as the path to
  // read.
  if (!process_scan::process_command_line_has_exact_vm_property(runtime.command_line, kOutputFile, expected)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "velmora.launch.output.file is not the unique file reserved by this app launch");
  }
  // The server itself names the file, so its pid is left out of the search. Another process with
  // the same value means that the file could hold the output of both.
  if (const auto other =
          TRY(process_scan::find_other_process_with_exact_vm_property(kOutputFile, expected, runtime.pid))) {
    return VelmoraError::coded(ErrorCode::shared_log_source,
                               fmt::format("server log is also referenced by live pid {}", *other));
  }
  // No mention means that the Gradle daemon parent writes the file; one exact `true` means that
  // the server writes it itself. A second mention or another value leaves that choice open and
  // fails.
  const std::size_t mentions = vm_property_mention_count(runtime.command_line);
  if (mentions >= 2 || (mentions == 1 && !process_scan::process_command_line_has_exact_vm_property(runtime.command_line,
                                                                                                   kDirect, "true"))) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "direct-launch output marker is malformed or duplicated");
  }
  logs::AppOwnedWriter writer;
  if (mentions == 1) {
    if (!runtime.process_instance_id) {
      return VelmoraError::coded(ErrorCode::unavailable_process_start_identity,
                                 "direct server writer identity is unavailable");
    }
    // The identity in `runtime` was read earlier. Asking again keeps a pid that was reused in
    // between from being recorded as the writer.
    if (!instance_is(runtime.pid, *runtime.process_instance_id)) {
      return VelmoraError::coded(ErrorCode::target_replaced,
                                 "direct server writer identity changed during log binding");
    }
    writer.value = logs::AppOwnedWriter::Direct{*runtime.process_instance_id};
  } else {
    const auto parent = TRY(logs::process_parent_pid(runtime.pid));
    if (!parent) return VelmoraError::coded(ErrorCode::unbound_log_source, "app-owned server parent is unavailable");
    const auto daemon = TRY(process_scan::find_stable_process_runtime(*parent));
    if (!daemon)
      return VelmoraError::coded(ErrorCode::unbound_log_source, "app-owned log writer identity is unavailable");
    if (!is_project_bound_gradle_daemon_command(daemon->command_line, root)) {
      return VelmoraError::coded(ErrorCode::unbound_log_source,
                                 "app-owned log writer is not the exact project Gradle daemon");
    }
    // Asked after the daemon's identity and command line were read: those readings describe the
    // writer only if that pid is still this server's parent.
    if (!TRY(gradle_server_relationship_matches(root, *parent, runtime.pid))) {
      return VelmoraError::coded(ErrorCode::target_replaced, "app-owned server parent changed during log binding");
    }
    writer.value = logs::AppOwnedWriter::GradleDaemon{daemon->process_instance_id, *parent};
  }
  return ResolvedLogSource{Source{Source::AppOwned{launch_id, expected, std::move(writer)}}, expected};
}

// Gradle branch; none lets the resolution go on to the live log4j source.
Result<std::optional<ResolvedLogSource>> resolve_gradle(const fs::path& root,
                                                        const process_scan::ConfiguredServerRuntimeProcess& runtime) {
  const auto parent = TRY(logs::process_parent_pid(runtime.pid));
  if (!parent) return std::nullopt;
  const auto daemon = TRY(process_scan::find_stable_process_runtime(*parent));
  if (!daemon) return VelmoraError::coded(ErrorCode::unbound_log_source, "parent process identity is unavailable");
  // A parent that is some other program is no failure, only a sign that this isn't a Gradle
  // launch. Once the project's daemon is recognised, a failed check is an error, so the resolution
  // can't slip on to another source.
  if (!is_project_bound_gradle_daemon_command(daemon->command_line, root)) return std::nullopt;
  if (!TRY(gradle_server_relationship_matches(root, *parent, runtime.pid))) {
    return VelmoraError::coded(ErrorCode::target_replaced, "server parent changed during log binding");
  }
  if (!daemon->observed_start_unix_ms)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "parent process start time is unavailable");
  const std::uint64_t parent_start = *daemon->observed_start_unix_ms;

  const auto log = TRY(find_unique_gradle_daemon_log(root, *parent));
  if (!log) return VelmoraError::coded(ErrorCode::unbound_log_source, "exact parent Gradle daemon log is unavailable");
  // The identity at the path before the open, the one on the descriptor and the one at the path
  // after the proof must agree. That ties the bytes proved below to the file that the path names.
  const struct stat seen = TRY(platform::lstat_path(*log));
  TRY(validate_gradle_daemon_log_path(root, *log, *parent));
  TRY(logs::validate_log_metadata(seen));
  platform::UniqueFd file(::open(log->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return VelmoraError::io_last();
  const struct stat opened = TRY(platform::fstat_fd(file.get()));
  if (!same_file(seen, opened))
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle daemon log changed during launch proof");

  const auto port = project::extract_vm_property(runtime.command_line, "gw.port");
  if (!port) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "selected server port is unavailable for Gradle launch proof");
  }
  // The size is taken once and serves both as the limit handed to the proof and as proof_end, so
  // whatever the daemon appends meanwhile lies outside the recorded range.
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  GradleLaunchProof proof = TRY(prove_single_use_gradle_server_launch(root, *parent, *port, file.get(), size));
  // The birth time is read from the descriptor, so it belongs to the file that was just proved.
  // Whether that file is older than the parent is stored in the source, and later checks compare a
  // fresh answer with it.
  const struct statx born = TRY(gradle_log_metadata(file.get()));
  const bool predates = TRY(gradle_daemon_file_boundary(born, parent_start));
  Source source{Source::Gradle{
      .daemon_instance_id = daemon->process_instance_id,
      .build_identity = std::move(proof.build_identity),
      .block_digests = std::move(proof.snapshot.block_digests),
      .bootstrap_unix_ms = proof.bootstrap_unix_ms,
      .parent_start_unix_ms = parent_start,
      .proof_end = size,
      .proof_device = static_cast<std::int32_t>(opened.st_dev),
      .proof_inode = static_cast<std::uint64_t>(opened.st_ino),
      .total_digest = proof.snapshot.total_digest,
      .daemon_pid = *parent,
      .daemon_log_predates_parent = predates,
  }};
  TRY(validate_source_launch_boundary(source, born));
  const struct stat again = TRY(platform::lstat_path(*log));
  if (!same_file(again, opened))
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle daemon log changed after launch proof");
  return ResolvedLogSource{std::move(source), *log};
}

// The app-owned writer is still the one bound: the direct server instance, or the Gradle
// daemon parent with its identity and relationship.
Result<bool> app_owned_writer_still_matches(const logs::BoundServerLog& bound, const Source::AppOwned& owned,
                                            std::string_view command_line) {
  if (const auto* direct = std::get_if<logs::AppOwnedWriter::Direct>(&owned.writer.value)) {
    // With a direct writer the server and the writer are one process, so the stored writer
    // identity has to equal both the bound server's and the one the live pid has now. The marker
    // is checked again on the current command line: one mention, exactly `true`.
    return direct->server_instance_id == bound.process_instance_id &&
           instance_is(bound.server_pid, direct->server_instance_id) && vm_property_mention_count(command_line) == 1 &&
           process_scan::process_command_line_has_exact_vm_property(command_line, kDirect, "true");
  }
  const auto& daemon = std::get<logs::AppOwnedWriter::GradleDaemon>(owned.writer.value);
  // A pid alone proves nothing once it can be reused, so the daemon's stored instance id is
  // compared first, then its command line, then its tie to the server.
  const auto row = TRY(process_scan::find_stable_process_row_runtime_with(daemon.daemon_pid));
  if (!row || row->runtime.process_instance_id != daemon.daemon_instance_id) return false;
  if (!is_project_bound_gradle_daemon_command(row->runtime.command_line, bound.project_root)) return false;
  return gradle_server_relationship_matches(bound.project_root, daemon.daemon_pid, bound.server_pid);
}

// The path rule, the kind's metadata rule on both the path and the descriptor, the launch
// boundary, and the same file through both.
Status validate_file_identity(const logs::BoundServerLog& bound, std::uint64_t consumed_end) {
  TRY(validate_bound_log_path(bound.project_root, bound.source, bound.log_path));
  // lstat describes what the path names now, fstat what the descriptor still holds. A file that
  // was moved away and recreated leaves the descriptor working, so only comparing both with the
  // stored device and inode shows the replacement.
  const struct stat at_path = TRY(platform::lstat_path(bound.log_path));
  const struct stat at_file = TRY(platform::fstat_fd(bound.file.get()));
  const Kind kind = bound.source.kind();
  TRY(logs::validate_source_log_metadata(kind, at_path));
  TRY(logs::validate_source_log_metadata(kind, at_file));
  TRY(launch_boundary_at_path(bound.source, bound.log_path));
  if (!same_file(at_path, bound.device, bound.inode) || !same_file(at_file, bound.device, bound.inode)) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "bound server log was replaced");
  }
  // A file smaller than what was already read has lost bytes: with 4,096 consumed, a size of 4,000
  // fails and 4,096 passes. Growth is normal for a log and isn't tested.
  if (static_cast<std::uint64_t>(at_path.st_size) < consumed_end) {
    return VelmoraError::coded(ErrorCode::log_source_truncated, "bound server log was truncated");
  }
  return ok();
}

// The property by which another process would name the bound file: the app-owned output file
// or the IDE console capture; none for the other sources.
std::optional<std::pair<std::string_view, std::string_view>> shared_property(const logs::BoundServerLog& bound) {
  if (const auto* owned = std::get_if<Source::AppOwned>(&bound.source.value)) {
    return std::pair<std::string_view, std::string_view>(kOutputFile, owned->output_path);
  }
  if (const auto* console = std::get_if<Source::IdeConsole>(&bound.source.value)) {
    return std::pair<std::string_view, std::string_view>(ide_console_capture_property, console->capture_path);
  }
  return std::nullopt;
}

VelmoraError ownership_changed() {
  return VelmoraError::coded(ErrorCode::target_replaced, "bound log process ownership changed");
}

Result<bool> runtime_matches(const logs::BoundServerLog& bound,
                             const std::optional<process_scan::ConfiguredServerRuntimeProcess>& runtime,
                             const ide::native_studio::Probe& probe) {
  if (!runtime || !runtime->process_instance_id || *runtime->process_instance_id != bound.process_instance_id) {
    return false;
  }
  const std::string& command_line = runtime->command_line;
  if (const auto* owned = std::get_if<Source::AppOwned>(&bound.source.value)) {
    // An absent property gives an empty optional, which is unequal to any stored string, so a
    // command line without the property fails just as one with another value does.
    if (project::extract_vm_property(command_line, kLaunchId) != owned->launch_id ||
        project::extract_vm_property(command_line, kOutputFile) != owned->output_path) {
      return false;
    }
    return app_owned_writer_still_matches(bound, *owned, command_line);
  }
  if (const auto* console = std::get_if<Source::IdeConsole>(&bound.source.value)) {
    // A malformed or repeated property comes back from the extraction as an error, while a
    // well-formed path other than the bound one gives a plain false.
    const auto capture =
        TRY(extract_exact_ide_console_capture_path(command_line, bound.project_root, bound.application_name));
    if (capture != console->capture_path) return false;
    return ide_console_capture_writer_still_matches(bound.project_root, console->studio_pid,
                                                    console->studio_instance_id, bound.server_pid,
                                                    bound.process_instance_id, probe);
  }
  if (const auto* live = std::get_if<Source::LiveLog4j>(&bound.source.value)) {
    // This source has no property on the command line to compare, so its tie to the launch is the
    // Studio, which must still be the stored instance and an ancestor of the server.
    return ide_console_capture_writer_still_matches(bound.project_root, live->studio_pid, live->studio_instance_id,
                                                    bound.server_pid, bound.process_instance_id, probe);
  }
  // The other three kinds have returned by now, so this get can't fail. The daemon's instance id
  // is compared before the relationship because the relationship is asked by pid, and a pid may
  // have passed to another process.
  const auto& gradle = std::get<Source::Gradle>(bound.source.value);
  const auto daemon = process_scan::current_process_instance_id(static_cast<std::int32_t>(gradle.daemon_pid));
  if (!daemon || *daemon != gradle.daemon_instance_id) return false;
  return gradle_server_relationship_matches(bound.project_root, gradle.daemon_pid, bound.server_pid);
}

// The runtime check and the shared-file check, answered from one reading of the process
// table: the server's row, read through its pinned /proc directory so that its command line
// and its start identity belong to one instance, and every other process's command line
// searched for the bound app-owned or IDE console file. Where that lean reading cannot decide
// (an argument area it cannot decode), the whole table is observed twice instead, keeping the
// start identities that stayed the same across both.
struct RuntimeReading {
  bool matches = false;
  std::optional<std::uint32_t> sharer;
};

Result<RuntimeReading> read_runtime(const logs::BoundServerLog& bound, const ide::native_studio::Probe& probe) {
  namespace native = process_scan::macos_observation;
  const auto property = shared_property(bound);
  // Gradle and live log4j logs have no property that another process would name, so `search` stays
  // empty for them. The strings inside it are borrowed from `bound`.
  std::optional<native::ExactVmPropertySearch> search;
  if (property) search = native::ExactVmPropertySearch{property->first, property->second};
  if (const auto pinned = TRY(native::read_pinned_process(bound.server_pid, search))) {
    RuntimeReading reading;
    reading.sharer = pinned->other_with_property;
    std::optional<process_scan::ConfiguredServerRuntimeProcess> runtime;
    if (pinned->row) {
      runtime = process_scan::select_exact_configured_server_runtime_process_from_row(
          bound.project_root, bound.application_name, *pinned->row, pinned->start_identity);
    }
    reading.matches = TRY(runtime_matches(bound, runtime, probe));
    return reading;
  }
  const auto [observation, identities] = TRY(process_scan::collect_process_rows_with_stable_start_identities());
  // A pid without a stable identity is absent from the map. The selection then gets an empty
  // identity, not one that was seen in only one of the two observations.
  std::optional<std::string> start_identity;
  if (const auto found = identities.find(bound.server_pid); found != identities.end()) start_identity = found->second;
  const auto runtime = process_scan::select_exact_configured_server_runtime_process_from_rows(
      bound.project_root, bound.application_name, bound.server_pid, observation.rows, start_identity);
  RuntimeReading reading;
  if (property) {
    for (const process_scan::ProcessRow& row : observation.rows) {
      // The server's own command line names the file and would otherwise be reported as a sharer.
      // The first other match is enough, as the error names a single pid.
      if (row.pid == bound.server_pid) continue;
      if (process_scan::process_command_line_has_exact_vm_property(row.command, property->first, property->second)) {
        reading.sharer = row.pid;
        break;
      }
    }
  }
  reading.matches = TRY(runtime_matches(bound, runtime, probe));
  return reading;
}

Status not_shared(const RuntimeReading& reading) {
  if (!reading.sharer) return ok();
  return VelmoraError::coded(ErrorCode::shared_log_source,
                             fmt::format("server log became shared with live pid {}", *reading.sharer));
}

}  // namespace

const ide::native_studio::Probe& engine_studio_probe() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const ide::native_studio::Probe probe = ide::native_studio::probe;
  return probe;
}

// Counts the places where the direct-launch marker stands as a whole argument name, with or
// without a value. The value isn't judged here; callers test it separately for an exact `true`.
// `-Dvelmora.launch.direct=true` counts once, while `-Dvelmora.launch.directory=x` doesn't count
// because `o` follows the name.
std::size_t vm_property_mention_count(std::string_view command_line) {
  const std::string needle = fmt::format("-D{}", kDirect);
  std::size_t count = 0;
  for (std::size_t at = command_line.find(needle); at != std::string_view::npos;
       at = command_line.find(needle, at + 1)) {
    // A marker at the very start has nothing before it and one at the very end has nothing after
    // it; both count. Elsewhere white space or a quote has to stand in front, which leaves out a
    // marker embedded in a longer word.
    if (at > 0) {
      const auto before = text::code_point_before(command_line, at);
      if (!before || !(text::is_unicode_white_space(*before) || is_quote(*before))) continue;
    }
    const std::size_t end = at + needle.size();
    if (end < command_line.size()) {
      const auto after = code_point_at(command_line, end);
      if (!after || !(text::is_unicode_white_space(*after) || is_quote(*after) || *after == U'=')) continue;
    }
    ++count;
  }
  return count;
}

bool current_process_instance_matches(const logs::BoundServerLog& bound) {
  // The identity is compared first because the stat below is read by pid and would describe
  // whatever process holds that pid now.
  if (!instance_is(bound.server_pid, bound.process_instance_id)) return false;
  // An exited server whose parent has not reaped it yet keeps its identity here, but it has
  // gone away all the same; so has one in the middle of exiting, whose descriptors (the bound
  // log's among them) may already be closed while it is not a zombie yet.
  const auto stat = platform::read_proc_stat(static_cast<pid_t>(bound.server_pid));
  return stat && *stat && !(*stat)->has_ended();
}

// Applies the path rule that belongs to the source's kind. `canonical_root` must already be
// canonical: the app-owned case compares paths joined onto it with canonical ones and would refuse
// a genuine log under a linked root. Only the path is judged here, not the file's metadata or its
// writer.
Status validate_bound_log_path(const fs::path& canonical_root, const Source& source, const fs::path& path) {
  switch (source.kind()) {
    case Kind::app_owned: {
      const fs::path directory = canonical_root / "modules" / "configuration" / "tmp";
      const auto parent = paths::parent(path.string());
      // Comparing components asks for the direct parent, so a file in a subdirectory of tmp is
      // refused as well.
      if (!parent || paths::components(*parent) != paths::components(directory.string())) {
        return VelmoraError::coded(ErrorCode::unbound_log_source, "app-owned log escaped the project log directory");
      }
      struct stat st {};
      if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return VelmoraError::coded(ErrorCode::unbound_log_source, "app-owned log directory is not a real directory");
      }
      std::error_code dir_error;
      std::error_code path_error;
      const fs::path canonical_directory = fs::canonical(directory, dir_error);
      const fs::path canonical_path = fs::canonical(path, path_error);
      // Equality with the canonical form shows that no part of the path is a link. Canonicalising
      // needs the file to exist, so a missing log fails here too.
      if (dir_error || path_error || canonical_directory != directory || canonical_path != path) {
        return VelmoraError::coded(ErrorCode::unbound_log_source, "app-owned log path crosses a symlink boundary");
      }
      return ok();
    }
    case Kind::ide_console:
      return validate_ide_console_capture_path(canonical_root,
                                               std::get<Source::IdeConsole>(source.value).application_name, path);
    case Kind::gradle:
      return validate_gradle_daemon_log_path(canonical_root, path, std::get<Source::Gradle>(source.value).daemon_pid);
    case Kind::live_log4j:
      return validate_live_log4j_path(path);
  }
  return ok();
}

Status validate_source_launch_boundary(const Source& source, const struct statx& metadata) {
  const auto* gradle = std::get_if<Source::Gradle>(&source.value);
  if (!gradle) return ok();
  // A file that is now shorter than proof_end can't hold all the bytes from which the launch was
  // proved, and without a build identity there is no proof to rely on.
  if (gradle->build_identity.empty() || metadata.stx_size < gradle->proof_end) {
    return VelmoraError::coded(ErrorCode::log_source_truncated, "Gradle single-use launch proof is unavailable");
  }
  const std::uint64_t a = gradle->bootstrap_unix_ms;
  const std::uint64_t b = gradle->parent_start_unix_ms;
  // The larger value comes first because both are unsigned and a negative difference would wrap. A
  // bootstrap at 12,000 ms against a parent start at 7,000 ms differs by exactly 5,000 and passes;
  // one at 12,001 ms fails.
  if ((a > b ? a - b : b - a) > 5000) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "Gradle bootstrap timestamp does not match the bound parent process");
  }
  // The question put at resolution is asked again with the same parent start. A different answer
  // means that the metadata now describe a file of another age.
  if (TRY(gradle_daemon_file_boundary(metadata, gradle->parent_start_unix_ms)) != gradle->daemon_log_predates_parent) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle daemon file boundary changed");
  }
  return ok();
}

// Tries the sources in order: app-owned, IDE console, Gradle daemon, live log4j. The first one
// that applies wins and an error ends the search at once; only an answer of none lets the next
// source run. The live log4j file comes last because its stream starts at the current end and
// misses what the server wrote before.
Result<ResolvedLogSource> resolve_runtime_log_source(const fs::path& canonical_root, std::string_view application_name,
                                                     const process_scan::ConfiguredServerRuntimeProcess& runtime,
                                                     const ide::native_studio::Probe& probe) {
  // The mere presence of a launch id selects this branch. A bad id or a wrong output file then
  // fails and doesn't fall through to another source.
  if (const auto launch_id = project::extract_vm_property(runtime.command_line, kLaunchId)) {
    return resolve_app_owned(canonical_root, application_name, runtime, *launch_id);
  }

  if (const auto capture =
          TRY(extract_exact_ide_console_capture_path(runtime.command_line, canonical_root, application_name))) {
    if (const auto other = TRY(process_scan::find_other_process_with_exact_vm_property(ide_console_capture_property,
                                                                                       *capture, runtime.pid))) {
      return VelmoraError::coded(ErrorCode::shared_log_source,
                                 fmt::format("IDE console capture is also referenced by live pid {}", *other));
    }
    TRY(validate_ide_console_capture_path(canonical_root, application_name, *capture));
    if (!runtime.process_instance_id) {
      return VelmoraError::coded(ErrorCode::unavailable_process_start_identity,
                                 "exact server process start identity is unavailable");
    }
    // A capture that nobody writes is no error: control goes on to the Gradle and live log4j
    // sources.
    if (const auto writer = TRY(resolve_exact_project_studio_capture_writer(
            canonical_root, runtime.pid, *runtime.process_instance_id, *capture, probe))) {
      return ResolvedLogSource{Source{Source::IdeConsole{
                                   .application_name = std::string(application_name),
                                   .capture_path = *capture,
                                   .studio_instance_id = writer->studio_instance_id,
                                   .capture_device = writer->device,
                                   .capture_inode = writer->inode,
                                   .studio_pid = writer->studio_pid,
                               }},
                               *capture};
    }
  }

  if (auto gradle = TRY(resolve_gradle(canonical_root, runtime))) return std::move(*gradle);

  const auto studio = TRY(exact_project_studio_ancestor(canonical_root, runtime, probe));
  if (!studio)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "no current-launch log could be bound to this server");
  auto attached =
      TRY(resolve_live_log4j_attach(canonical_root, runtime.pid, studio->studio_pid, studio->studio_instance_id));
  if (!attached) {
    return capture_unavailable(
        "the IDE console capture is absent or inactive, and no exclusive DailyFileLog is owned by only this server; "
        "restart it from the prepared Application to capture output from the first line");
  }
  return ResolvedLogSource{std::move(attached->source), std::move(attached->path)};
}

// Looks the process up afresh on each call. Processes that share the log aren't searched for here;
// validate_bound_source does that.
Result<bool> runtime_still_matches(const logs::BoundServerLog& bound, const ide::native_studio::Probe& probe) {
  const auto runtime = TRY(process_scan::find_exact_configured_server_runtime_process(
      bound.project_root, bound.application_name, bound.server_pid));
  return runtime_matches(bound, runtime, probe);
}

// `consumed_end` is the offset read so far, below which the file must not have shrunk. The order
// decides which error is seen: a sharer first, then a lost server, then a problem with the file.
Status validate_bound_source(const logs::BoundServerLog& bound, std::uint64_t consumed_end,
                             const ide::native_studio::Probe& probe) {
  const RuntimeReading reading = TRY(read_runtime(bound, probe));
  TRY(not_shared(reading));
  if (!reading.matches) return ownership_changed();
  return validate_file_identity(bound, consumed_end);
}

// Fixes the point where a live log4j stream starts: the file's size now, with an anchor over the
// bytes before it. The server keeps writing meanwhile, so the runtime, the writer and the anchor
// are each proved more than once. Growth is allowed, but a change behind the chosen size isn't.
Result<logs::LiveLog4jAttachBoundary> capture_live_log4j_attach_boundary(const logs::BoundServerLog& bound,
                                                                         const ide::native_studio::Probe& probe) {
  if (bound.source.kind() != Kind::live_log4j) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "live log4j boundary requested for another source");
  }
  if (!TRY(runtime_still_matches(bound, probe))) {
    return VelmoraError::coded(ErrorCode::target_replaced, "server runtime changed before live log4j attachment");
  }
  const auto prove_writer = [&](std::string_view not_exclusive) -> Status {
    const logs::LsofWriterLookup lookup = TRY(logs::bound_log_writer_lookup(bound));
    // Comparing with a set of one pid refuses an empty lookup as well as a second writer.
    if (lookup.writer_pids != std::set<std::uint32_t>{bound.server_pid}) return capture_unavailable(not_exclusive);
    return logs::validate_writer_descriptor_boundary(Kind::live_log4j, false, lookup);
  };
  TRY(prove_writer("the configured DailyFileLog is not exclusively written by this server instance"));
  const struct stat first = TRY(platform::fstat_fd(bound.file.get()));
  const auto size = static_cast<std::uint64_t>(first.st_size);
  // The range depends only on `size`, so the second anchor further down covers the same bytes even
  // if the file has grown. Unequal anchors then mean that those bytes were rewritten.
  auto anchor = live_log4j_attach_anchor(bound.file.get(), size);
  if (!anchor) return capture_unavailable("the configured DailyFileLog generation boundary could not be captured");
  TRY(validate_bound_source(bound, size, probe));
  if (!TRY(runtime_still_matches(bound, probe))) {
    return VelmoraError::coded(ErrorCode::target_replaced, "server runtime changed during live log4j attachment");
  }
  TRY(prove_writer("the configured DailyFileLog stopped being exclusive during attachment"));
  const struct stat second = TRY(platform::fstat_fd(bound.file.get()));
  if (static_cast<std::uint64_t>(second.st_size) < size || !same_file(second, first)) {
    return capture_unavailable("the configured DailyFileLog changed during attachment");
  }
  // If the last byte before the start isn't a newline, the stream begins inside a line. The flag
  // records that, because the bytes that follow can't show it.
  const bool starts_mid_line = TRY(logs::byte_before_offset_is_not_newline(bound.file.get(), size));
  const auto again = live_log4j_attach_anchor(bound.file.get(), size);
  if (!again || *again != *anchor) {
    return capture_unavailable("the configured DailyFileLog generation changed during attachment");
  }
  if (!TRY(runtime_still_matches(bound, probe))) {
    return VelmoraError::coded(ErrorCode::target_replaced, "server runtime changed after live log4j writer proof");
  }
  return logs::LiveLog4jAttachBoundary{
      .device = static_cast<std::int64_t>(static_cast<std::int32_t>(first.st_dev)),
      .inode = static_cast<std::uint64_t>(first.st_ino),
      .attach_offset = size,
      .anchor = *anchor,
      .starts_mid_line = starts_mid_line,
  };
}

// Guards a batch just before it is written out and, for live log4j, returns the anchor that ends
// where the last line ends. `bound` is const, so the new anchor isn't stored here; it is handed
// back for commit_live_log4j_anchor.
Result<std::optional<logs::LiveLog4jAnchor>> validate_batch_before_emission(const logs::BoundServerLog& bound,
                                                                            std::uint64_t consumed_end,
                                                                            std::span<const logs::PendingLogLine> lines,
                                                                            const ide::native_studio::Probe& probe) {
  // The runtime check opens the first re-validation and closes the second, and each time the
  // same check stands right beside it (the runtime check before the first, after the second).
  // Each pair takes one reading of the process table that also answers the re-validation's
  // shared-file check; nothing is read between the uses of one reading (the second
  // re-validation's file checks are read first), and failures are reported in the order the
  // checks are listed.
  const RuntimeReading before = TRY(read_runtime(bound, probe));
  if (!before.matches) {
    return VelmoraError::coded(ErrorCode::target_replaced, "server runtime changed before log emission");
  }
  TRY(not_shared(before));
  TRY(validate_file_identity(bound, consumed_end));

  // The writer proof stands between the two runtime readings, so the server pid in it is known to
  // be the bound instance both before and after the lookup.
  const logs::LsofWriterLookup lookup = TRY(logs::bound_log_writer_lookup(bound));
  TRY(logs::validate_expected_exclusive_writer(bound.source.kind(), bound.source.early_file(), lookup,
                                               logs::expected_writer_pid(bound)));
  TRY(logs::validate_source_file_proof(bound.source, bound.file.get()));

  // Kept and not returned at once: a sharer or a lost server has to be reported first, although
  // the file is read before them.
  const Status file_after = validate_file_identity(bound, consumed_end);
  const RuntimeReading after = TRY(read_runtime(bound, probe));
  TRY(not_shared(after));
  if (!after.matches) return ownership_changed();
  TRY(file_after);
  if (bound.source.kind() != Kind::live_log4j) return std::nullopt;
  // The proofs of the lines come before the new anchor, so a batch that fails them yields none. An
  // empty batch has no last line to end at and leaves the committed anchor as it is.
  TRY(logs::validate_pending_line_file_proofs(bound.file.get(), lines));
  if (lines.empty()) return std::nullopt;
  return TRY(live_log4j_attach_anchor(bound.file.get(), lines.back().end));
}

// Turns a request into a bound log or an error. The runtime and the file proof are checked again
// after the wait for the writer, since both may change while it lasts. The returned log owns the
// open descriptor, which later checks use without opening the path again.
Result<logs::BoundServerLog> bind_server_log(const ServerLogStreamRequest& request,
                                             const ide::native_studio::Probe& probe) {
  struct stat root_metadata {};
  // lstat refuses a root that is itself a link. Links higher up are accepted and resolved by the
  // canonical call below.
  if (::lstat(request.project_root.c_str(), &root_metadata) != 0) {
    return VelmoraError::coded(ErrorCode::invalid_project, "project root cannot be inspected");
  }
  if (!S_ISDIR(root_metadata.st_mode))
    return VelmoraError::coded(ErrorCode::invalid_project, "project root must be a real directory");
  std::error_code canonical_error;
  const fs::path root = fs::canonical(request.project_root, canonical_error);
  if (canonical_error) return VelmoraError::io_errno(canonical_error.value());

  struct stat properties {};
  if (::lstat((root / "modules/configuration/product.properties").c_str(), &properties) != 0) {
    // A missing file, or a path component that is no directory, shows that this is no project;
    // other failures, such as denied access, stay I/O errors.
    if (errno == ENOENT || errno == ENOTDIR) {
      return VelmoraError::coded(ErrorCode::invalid_project, "modules/configuration/product.properties is missing");
    }
    return VelmoraError::io_last();
  }
  if (!S_ISREG(properties.st_mode))
    return VelmoraError::coded(ErrorCode::invalid_project, "product.properties must be a regular file");

  const std::string_view application = request.application_name;
  // A name with white space at either end is refused and not trimmed, so the lookup uses the very
  // name that the request gave.
  if (text::trim(application).empty() || text::trim(application) != application) {
    return VelmoraError::coded(ErrorCode::invalid_application, "Application name must be non-empty and exact");
  }

  const auto runtime =
      TRY(process_scan::find_exact_configured_server_runtime_process(root, application, request.server_pid));
  if (!runtime) {
    return VelmoraError::coded(ErrorCode::target_not_running,
                               "PID is not the exact high-confidence server for this project and Application");
  }
  if (!runtime->process_instance_id) {
    return VelmoraError::coded(ErrorCode::unavailable_process_start_identity,
                               "exact server process start identity is unavailable");
  }
  // A pid can be reused after the caller chose it; the instance id in the request ties it to the
  // process that was meant.
  if (*runtime->process_instance_id != request.process_instance_id) {
    return VelmoraError::coded(ErrorCode::target_replaced, "process instance id does not match the live server");
  }

  ResolvedLogSource resolved = TRY(resolve_runtime_log_source(root, application, *runtime, probe));
  const fs::path& path = resolved.path;
  // Copied out now because the source is moved into the bound log below, while the kind is still
  // needed afterwards.
  const Kind kind = resolved.source.kind();

  TRY(validate_bound_log_path(root, resolved.source, path));
  const struct stat seen = TRY(platform::lstat_path(path));
  TRY(logs::validate_source_log_metadata(kind, seen));
  TRY(launch_boundary_at_path(resolved.source, path));

  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return VelmoraError::io_last();
  const struct stat opened = TRY(platform::fstat_fd(file.get()));
  // O_NOFOLLOW covers only the last component of the path. Repeating the path rule after the open
  // can show a parent directory that became a link meanwhile.
  TRY(validate_bound_log_path(root, resolved.source, path));
  if (!same_file(seen, opened))
    return VelmoraError::coded(ErrorCode::log_source_replaced, "server log changed while it was being opened");

  // The proof made during resolution used a descriptor that is closed by now, so it is renewed on
  // the one that will be kept.
  if (kind == Kind::gradle) TRY(refresh_gradle_launch_proof(resolved.source, root, runtime->command_line, file.get()));
  TRY(logs::validate_source_file_proof(resolved.source, file.get()));

  // This look at the path follows the proofs, so the device and inode stored below describe the
  // file that was proved.
  const struct stat again = TRY(platform::lstat_path(path));
  if (!same_file(again, seen))
    return VelmoraError::coded(ErrorCode::log_source_replaced, "server log changed after launch proof");
  TRY(launch_boundary_at_path(resolved.source, path));

  logs::BoundServerLog bound{
      .project_root = root.string(),
      .application_name = request.application_name,
      .process_instance_id = request.process_instance_id,
      .log_path = path,
      .source = std::move(resolved.source),
      .device = static_cast<std::int32_t>(seen.st_dev),
      .inode = static_cast<std::uint64_t>(seen.st_ino),
      .file = std::move(file),
      .server_pid = request.server_pid,
  };

  // The wait works on a complete bound log, which is why the log is assembled before its writer is
  // proved. For live log4j a failure is mapped as an attachment error; for the other kinds it
  // passes through unchanged.
  if (const auto waited = logs::wait_for_exclusive_log_writer(bound); !waited) {
    if (kind == Kind::live_log4j)
      return logs::map_existing_ide_capture_error(waited.error(), "exclusive writer proof failed");
    return waited.error();
  }
  if (!TRY(runtime_still_matches(bound, probe))) {
    return VelmoraError::coded(ErrorCode::target_replaced,
                               "server process identity changed while the log was being opened");
  }
  TRY(logs::validate_source_file_proof(bound.source, bound.file.get()));
  if (kind == Kind::live_log4j) {
    const logs::LiveLog4jAttachBoundary boundary = TRY(capture_live_log4j_attach_boundary(bound, probe));
    // The boundary is stored before the last proof, so the source is checked in the same form in
    // which it is returned.
    std::get<Source::LiveLog4j>(bound.source.value).attach_boundary = boundary;
    TRY(logs::validate_source_file_proof(bound.source, bound.file.get()));
  }
  return bound;
}

}  // namespace velmora::server_log_stream
