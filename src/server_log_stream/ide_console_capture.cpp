/*
 * Reads the console capture path from a server's command line and ties the captured file to the
 * project's Studio process that writes it and is an ancestor of the server. The path text is
 * checked character by character, the file's writer comes from an lsof lookup, and ancestry comes
 * from ps snapshots. Pids and paths can be taken over by something else between two steps, so pids
 * are paired with instance ids and the path with device and inode, and both are checked again
 * after the slower steps. Separately, exact_project_studio_ancestor starts at the server and
 * climbs its parents to find the Studio without needing a capture file.
 */
#include "server_log_stream/ide_console_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "logs/app_owned_log.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/studio_runtime.hpp"
#include "process_scan/vm_property.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::server_log_stream {
namespace fs = std::filesystem;

namespace {

// Both the placeholder id and the loop over the real id use this length, so it has to match the
// ids that the reserved path is built with.
constexpr std::size_t kLaunchIdDigits = 32;
constexpr std::string_view kLogSuffix = ".log";
// The climb stops quietly here: a Studio more than 32 levels above the server is not found, and no
// error is raised for it.
constexpr std::size_t kAncestorLimit = 32;
constexpr std::size_t kPsOutputLimit = 4 << 20;
constexpr auto kWriterWait = std::chrono::seconds(5);
constexpr auto kWriterPoll = std::chrono::milliseconds(500);

bool is_quote(char c) { return c == '"' || c == '\''; }

// Looks at the code point that ends at `end`, so white space of several bytes is recognised as
// well.
bool is_space_before(std::string_view s, std::size_t end) {
  const auto c = text::code_point_before(s, end);
  return c && text::is_unicode_white_space(*c);
}

bool is_space_at(std::string_view s, std::size_t at) {
  char32_t c = 0;
  return text::decode_one(s.substr(at), &c) > 0 && text::is_unicode_white_space(c);
}

// Tells whether the property name goes on: a match followed by one of these characters belongs to
// a longer name.
bool is_property_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Result<process::ProcessOutput> run_ps_snapshot() {
  platform::SpawnRequest command = process::credential_free_std_command("/bin/ps");
  command.argv.insert(command.argv.end(), {"-axo", "pid=,ppid="});
  return process::run_std_command_bounded(std::move(command), "/bin/ps", kPsOutputLimit);
}

// A pid alone may belong to a new process by now; the instance id tells the two apart. An id that
// cannot be read counts as a mismatch.
bool instance_is(std::uint32_t pid, std::string_view id) {
  const auto current = process_scan::current_process_instance_id(static_cast<std::int32_t>(pid));
  return current && *current == id;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Overwrites `pid` on each call, also with nothing when no writer is seen, so a caller that polls
// does not keep an old value.
Result<logs::LsofWriterLookup> capture_lookup_with_writer(const fs::path& path, std::int32_t device,
                                                          std::uint64_t inode, std::optional<std::uint32_t>& pid) {
  logs::LsofWriterLookup lookup = TRY(logs::app_owned_log_writer_lookup(path, device, inode));
  pid = TRY(select_ide_console_capture_writer_pid(lookup));
  return lookup;
}

}  // namespace

VelmoraError invalid_ide_console_capture_property() {
  return VelmoraError::coded(ErrorCode::unbound_log_source,
                             "IDE console capture property is duplicate, malformed, or not the exact private path "
                             "reserved for this project and Application");
}

// Returns nothing when the property is absent; once it is mentioned, every deviation from the one
// allowed form is an error. The allowed value is the reserved path with 32 lower-case hex digits
// as launch id, then ".log".
Result<std::optional<std::string>> extract_exact_ide_console_capture_path(std::string_view command_line,
                                                                          const fs::path& project_root,
                                                                          std::string_view application_name) {
  const std::string needle = fmt::format("-D{}", ide_console_capture_property);
  std::vector<std::size_t> mentions;
  for (std::size_t at = command_line.find(needle); at != std::string_view::npos;
       at = command_line.find(needle, at + 1)) {
    // A mention has to begin an argument and end with the full property name. The name followed by
    // ".extra" is another property, and one in the middle of a word is no argument.
    const bool start_ok = at == 0 || is_quote(command_line[at - 1]) || is_space_before(command_line, at);
    const std::size_t after = at + needle.size();
    const bool end_ok = after == command_line.size() || !is_property_name_char(command_line[after]);
    if (start_ok && end_ok) mentions.push_back(at);
  }
  if (mentions.empty()) return std::nullopt;
  if (mentions.size() > 1) return invalid_ide_console_capture_property();

  const std::size_t at = mentions.front();
  std::size_t cursor = at + needle.size();
  if (cursor >= command_line.size() || command_line[cursor] != '=') return invalid_ide_console_capture_property();
  ++cursor;

  // Builds the path for an all-zero id and cuts off id and suffix, which leaves the fixed part
  // that any launch of this Application shares.
  const std::string reserved_zero =
      logs::app_owned_server_log_file_for_launch(project_root, application_name, std::string(kLaunchIdDigits, '0'))
          .string();
  const std::string zero_tail = std::string(kLaunchIdDigits, '0') + std::string(kLogSuffix);
  // If the reserved path did not end in id and suffix, the cut below would remove the wrong
  // characters and give a false prefix.
  if (!reserved_zero.ends_with(zero_tail)) return invalid_ide_console_capture_property();
  const std::string_view prefix = std::string_view(reserved_zero).substr(0, reserved_zero.size() - zero_tail.size());

  const std::size_t value_start = cursor;
  // Compared by length and not split at white space, so a project path with spaces still matches.
  // A quote directly behind "=" fails here; quoting is accepted only around the whole argument.
  if (command_line.substr(cursor, prefix.size()) != prefix) return invalid_ide_console_capture_property();
  cursor += prefix.size();
  for (std::size_t i = 0; i < kLaunchIdDigits; ++i, ++cursor) {
    if (cursor >= command_line.size() || !is_lower_hex(command_line[cursor])) {
      return invalid_ide_console_capture_property();
    }
  }
  if (command_line.substr(cursor, kLogSuffix.size()) != kLogSuffix) return invalid_ide_console_capture_property();
  cursor += kLogSuffix.size();
  const std::string value(command_line.substr(value_start, cursor - value_start));

  // A quote before "-D" has to be closed by the same character right after the value.
  if (at > 0 && is_quote(command_line[at - 1])) {
    if (cursor >= command_line.size() || command_line[cursor] != command_line[at - 1]) {
      return invalid_ide_console_capture_property();
    }
    ++cursor;
  }
  // Only white space or the end may follow, so a value going on as ".log.bak" is refused and not
  // cut to the allowed part.
  if (cursor < command_line.size() && !is_space_at(command_line, cursor)) return invalid_ide_console_capture_property();
  // The shared property check has to agree on the same value, so this scan and that one cannot
  // settle on different paths.
  if (!process_scan::process_command_line_has_exact_vm_property(command_line, ide_console_capture_property, value)) {
    return invalid_ide_console_capture_property();
  }
  return value;
}

Status validate_ide_console_capture_path(const fs::path& project_root, std::string_view application_name,
                                         const fs::path& path) {
  if (!logs::validate_exact_app_owned_server_log_path(project_root, application_name, path)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "IDE console capture is not the private path reserved for the exact Application");
  }
  return ok();
}

// An empty result means no writer yet, which lets the caller poll; contradictory evidence is an
// error. A lookup that did not inspect the target but still lists a pid is refused, one pid on an
// inspected target is returned, and two are reported as a shared log.
Result<std::optional<std::uint32_t>> select_ide_console_capture_writer_pid(const logs::LsofWriterLookup& lookup) {
  if (lookup.other_file_seen) {
    return VelmoraError::coded(ErrorCode::log_source_replaced,
                               "writer lookup did not retain the proof-opened IDE console inode");
  }
  if (!lookup.inspected_target) {
    if (!lookup.writer_pids.empty() || lookup.write_descriptor_count > 0 || !lookup.descriptors.empty()) {
      return VelmoraError::coded(ErrorCode::unbound_log_source, "incomplete IDE console writer evidence");
    }
    return std::nullopt;
  }
  if (lookup.writer_pids.empty()) return std::nullopt;
  if (lookup.writer_pids.size() > 1) {
    return VelmoraError::coded(ErrorCode::shared_log_source, "IDE console capture writer ownership is not exclusive");
  }
  return *lookup.writer_pids.begin();
}

// Both identities are checked before and after the ps snapshot. If one process ended and its pid
// was reused in between, the rows could describe a stranger, so the answer is then false whatever
// the snapshot said.
Result<bool> ide_capture_writer_is_stable_ancestor(std::uint32_t descendant_pid, std::string_view descendant_id,
                                                   std::uint32_t ancestor_pid, std::string_view ancestor_id) {
  if (descendant_pid == ancestor_pid || descendant_pid == 0 || ancestor_pid == 0) return false;
  if (!instance_is(descendant_pid, descendant_id) || !instance_is(ancestor_pid, ancestor_id)) return false;
  const process::ProcessOutput snapshot = TRY(run_ps_snapshot());
  if (snapshot.status != 0)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "IDE console process ancestry cannot be inspected");
  const bool answer = TRY(logs::parse_process_ancestry_snapshot(snapshot.stdout_text, descendant_pid, ancestor_pid));
  if (!instance_is(descendant_pid, descendant_id) || !instance_is(ancestor_pid, ancestor_id)) return false;
  return answer;
}

// Binds in two rounds: find the writer, its Studio and the ancestry, then repeat the checks that
// could have changed meanwhile. An empty result means only that no writer appeared in time.
Result<std::optional<StudioCaptureWriter>> resolve_exact_project_studio_capture_writer(
    const fs::path& project_root, std::uint32_t server_pid, std::string_view server_instance_id,
    const fs::path& capture_path, const ide::native_studio::Probe& probe) {
  const struct stat seen = TRY(platform::lstat_path(capture_path));
  TRY(logs::validate_log_metadata(seen));
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging on
  // a FIFO. The descriptor stays open to the end of the function, so the inode cannot be freed and
  // given to another file while it is compared.
  platform::UniqueFd file(::open(capture_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return VelmoraError::io_last();
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return VelmoraError::io_last();
  // The path could have been replaced between lstat and open; the metadata checked above would
  // then belong to another file.
  if (!same_file(seen, opened)) {
    return VelmoraError::coded(ErrorCode::log_source_replaced,
                               "IDE console capture changed while its writer was inspected");
  }
  const auto device = static_cast<std::int32_t>(opened.st_dev);
  const auto inode = static_cast<std::uint64_t>(opened.st_ino);

  const auto deadline = rt::Deadline::after(kWriterWait);
  std::optional<std::uint32_t> writer;
  logs::LsofWriterLookup lookup;
  for (;;) {
    lookup = TRY(capture_lookup_with_writer(capture_path, device, inode, writer));
    if (writer) break;
    // Tested after a lookup, so at least one is made, and one more follows the last sleep.
    if (deadline.passed()) return std::nullopt;
    // The pause is cut to the deadline: with 200 ms left it sleeps 200 ms and not the full 500.
    rt::sleep_until(rt::Deadline::after(kWriterPoll).earliest(deadline), rt::Interrupt::none());
  }
  TRY(logs::validate_current_generation_console_writer_descriptor_boundary(lookup));

  const auto studio = TRY(process_scan::find_exact_project_studio_runtime(project_root, *writer, probe));
  if (!studio) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "IDE console capture writer is not the exact project Studio");
  }
  if (!TRY(ide_capture_writer_is_stable_ancestor(server_pid, server_instance_id, *writer,
                                                 studio->process_instance_id))) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "exact project Studio writer is not an ancestor of the selected server");
  }

  // The descriptor still holds the first file, so only a new look at the path shows whether it was
  // replaced since.
  const struct stat again = TRY(platform::lstat_path(capture_path));
  if (!same_file(again, opened)) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "IDE console capture changed during writer binding");
  }
  std::optional<std::uint32_t> writer_again;
  const logs::LsofWriterLookup relookup = TRY(capture_lookup_with_writer(capture_path, device, inode, writer_again));
  // Compares the optionals, so a writer that has disappeared counts as a change just as another
  // pid does.
  if (writer_again != writer)
    return VelmoraError::coded(ErrorCode::target_replaced, "IDE console capture writer changed during binding");
  TRY(logs::validate_current_generation_console_writer_descriptor_boundary(relookup));
  // The same failure as in the first round now gets the code for a replaced target, because these
  // checks held a moment ago.
  if (!instance_is(*writer, studio->process_instance_id) ||
      !TRY(ide_capture_writer_is_stable_ancestor(server_pid, server_instance_id, *writer,
                                                 studio->process_instance_id))) {
    return VelmoraError::coded(ErrorCode::target_replaced,
                               "IDE console capture Studio ownership changed during binding");
  }
  return StudioCaptureWriter{studio->process_instance_id, *writer, device, inode};
}

// A lighter check for a binding made earlier: Studio and ancestry are looked up again, but not the
// capture file, so true says nothing about who has it open now. A Studio that ended or was
// replaced gives false, not an error.
Result<bool> ide_console_capture_writer_still_matches(const fs::path& project_root, std::uint32_t studio_pid,
                                                      std::string_view studio_instance_id, std::uint32_t server_pid,
                                                      std::string_view server_instance_id,
                                                      const ide::native_studio::Probe& probe) {
  const auto studio = TRY(process_scan::find_exact_project_studio_runtime(project_root, studio_pid, probe));
  if (!studio || studio->process_instance_id != studio_instance_id) return false;
  return ide_capture_writer_is_stable_ancestor(server_pid, server_instance_id, studio_pid, studio_instance_id);
}

Result<std::optional<StudioAncestor>> exact_project_studio_ancestor(
    const fs::path& project_root, const process_scan::ConfiguredServerRuntimeProcess& server,
    const ide::native_studio::Probe& probe) {
  if (!server.process_instance_id) {
    return VelmoraError::coded(ErrorCode::unavailable_process_start_identity,
                               "exact server process start identity is unavailable");
  }
  const std::string& server_id = *server.process_instance_id;
  if (!instance_is(server.pid, server_id)) {
    return VelmoraError::coded(ErrorCode::target_replaced,
                               "server process identity changed before Studio ancestry binding");
  }
  const process::ProcessOutput snapshot = TRY(run_ps_snapshot());
  if (snapshot.status != 0)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "server process ancestry cannot be inspected");
  const logs::ProcessParentTable parents = TRY(logs::parse_process_parent_snapshot(snapshot.stdout_text));

  // Filled from the nearest parent upwards. For server 500 with parent 420, whose parent is 1,
  // whose parent is 0, it holds 420 and 1; a missing row or parent 0 ends the chain.
  std::vector<std::uint32_t> ancestors;
  if (server.pid != 0) {
    std::set<std::uint32_t> visited;
    std::uint32_t current = server.pid;
    while (ancestors.size() < kAncestorLimit) {
      if (!visited.insert(current).second)
        return VelmoraError::coded(ErrorCode::unbound_log_source, "cycle in IDE console process ancestry");
      const auto row = parents.find(current);
      if (row == parents.end() || row->second == 0) break;
      // Without this, a parent seen before would be added again and the climb would circle until
      // the limit.
      if (visited.contains(row->second))
        return VelmoraError::coded(ErrorCode::unbound_log_source, "cycle in IDE console process ancestry");
      ancestors.push_back(row->second);
      current = row->second;
    }
  }
  // The table was read after the first identity check, so the server is checked once more before
  // its ancestors are trusted to be those of the same process.
  if (!instance_is(server.pid, server_id)) {
    return VelmoraError::coded(ErrorCode::target_replaced,
                               "server process identity changed during Studio ancestry binding");
  }

  std::optional<StudioAncestor> found;
  // Goes through all ancestors instead of stopping at the first Studio, because a second one makes
  // the choice ambiguous.
  for (const std::uint32_t pid : ancestors) {
    const auto studio = TRY(process_scan::find_exact_project_studio_runtime(project_root, pid, probe));
    if (!studio) continue;
    if (found)
      return VelmoraError::coded(ErrorCode::ambiguous_log_source, "multiple exact project Studio ancestors were found");
    found = StudioAncestor{pid, studio->process_instance_id};
  }
  if (!found) return std::nullopt;
  // Takes a new snapshot, as the Studio lookups ran after the first one and the ancestry may have
  // changed since.
  if (!TRY(
          ide_capture_writer_is_stable_ancestor(server.pid, server_id, found->studio_pid, found->studio_instance_id))) {
    return VelmoraError::coded(ErrorCode::target_replaced, "exact project Studio ancestry changed during log binding");
  }
  return found;
}

}  // namespace velmora::server_log_stream
