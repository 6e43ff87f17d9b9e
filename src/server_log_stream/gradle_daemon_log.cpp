/*
 * Decides whether the log of one Gradle daemon may stand as the log of one server, using process
 * rows, paths, file times and the log's own lines. A path found by the daemon's pid is checked for
 * shape and links, and the open file is then read once, line by line, for markers that must come
 * in a fixed order. The proof result is kept in the bound source: the refresh writes the proved
 * end and digests there, and the batch screening later skips lines up to that end. So a refresh
 * has to succeed before screening means anything. Evidence that is missing or contradictory mostly
 * ends in a coded error, while plain "no" answers come back as false or an empty optional.
 */
#include "server_log_stream/gradle_daemon_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/calendar.hpp"
#include "platform/directory_walk.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "process_scan/vm_property.hpp"
#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"
#include "text/shell_words.hpp"
#include "text/text.hpp"

namespace velmora::server_log_stream {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDaemonMainClass = "org.gradle.launcher.daemon.bootstrap.GradleDaemon";
constexpr std::string_view kServerMainClass = "com.zedorizid.commons.jetty.GWServerJettyServerMain";
constexpr std::string_view kWorkerMainClass = "worker.org.gradle.process.internal.worker.GradleWorkerMain";
// Compared with a whole trimmed line, so a line that merely quotes this text does not count as a
// launch.
constexpr std::string_view kServerLaunchLine =
    "= Running main class: com.zedorizid.commons.jetty.GWServerJettyServerMain";
constexpr std::string_view kJvmArgumentsPrefix = "=           JVM args: ";
constexpr std::string_view kBuildPrefix = "Build{id=";
constexpr std::string_view kCurrentDirSeparator = ", currentDir=";
// Tolerance on both sides of the daemon's start; a difference of exactly 5000 ms is still inside
// it.
constexpr std::int64_t kBoundaryMs = 5000;
// ps prints every process's full arguments; a cut snapshot carries the capture's
// middle-omitted line and is refused as malformed.
constexpr std::size_t kPsOutputLimit = 32 << 20;

// Shared by the marker checks of the launch proof, so the error does not tell which marker was
// absent, repeated or out of order.
VelmoraError not_single_use() {
  return VelmoraError::coded(ErrorCode::unbound_log_source,
                             "Gradle daemon log does not prove one single-use server build");
}

VelmoraError io_from(const std::error_code& ec) { return VelmoraError::io_errno(ec.value()); }

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// The search, the path check and the context text looked up in the log all build the directory
// here, so they have to agree on this layout.
fs::path registry_directory(const fs::path& project_root) { return project_root / "gradle" / "cache" / "daemon"; }

std::string daemon_log_name(std::uint32_t daemon_pid) { return fmt::format("daemon-{}.out.log", daemon_pid); }

// Path components as a lexical path comparison sees them: "." and empty parts dropped.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& s = part.native();
    // A trailing slash yields an empty last part, so "/w/./app/" and "/w/app" become equal. ".."
    // is kept as it stands, because nothing here touches the file system; callers have to deal
    // with it.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// The components of `path` below `base`, when `base` is a component prefix of it.
std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& base) {
  std::vector<std::string> all = components(path);
  const std::vector<std::string> prefix = components(base);
  // The size test has to come first, as std::equal with three iterators would read past the end of
  // a shorter path. Whole components are compared: "/w/app2/x" is not below "/w/app", while
  // "/w/app/gradle/x" leaves "gradle" and "x".
  if (prefix.size() > all.size() || !std::equal(prefix.begin(), prefix.end(), all.begin())) return std::nullopt;
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return all;
}

// An empty optional means the start or end of the command line, which delimits as well as a
// character does.
bool is_root_delimiter(std::optional<char32_t> c) {
  if (!c) return true;
  // The range test guards the cast: U+012F cut down to one byte would be 0x2F and pass for a
  // slash.
  if (*c < 0x80 && std::string_view("\"'(),/:;=@").find(static_cast<char>(*c)) != std::string_view::npos) {
    return true;
  }
  return text::is_unicode_white_space(*c);
}

std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Splits off the first run of non-white-space at the start of `s` (after leading white
// space); the rest starts at the separator.
std::string_view take_field(std::string_view& s) {
  s = text::trim_start(s);
  std::size_t at = 0;
  while (at < s.size()) {
    char32_t c = 0;
    const std::size_t n = text::decode_one(s.substr(at), &c);
    if (n > 0 && text::is_unicode_white_space(c)) break;
    // A byte that does not decode is stepped over alone and stays in the field, so the loop moves
    // forward on malformed text too.
    at += n > 0 ? n : 1;
  }
  const std::string_view field = s.substr(0, at);
  s.remove_prefix(at);
  return field;
}

bool starts_with_white_space(std::string_view s) {
  char32_t c = 0;
  return text::decode_one(s, &c) > 0 && text::is_unicode_white_space(c);
}

struct PsRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string args;
};

// Turns the snapshot into rows and refuses all of it when one row is malformed, since a dropped
// row could hide a child of the daemon. Blank lines are skipped. " 412  88 /usr/bin/java -cp x"
// gives pid 412, ppid 88 and args "/usr/bin/java -cp x".
Result<std::vector<PsRow>> parse_ps_rows(std::string_view snapshot) {
  std::vector<PsRow> rows;
  std::size_t start = 0;
  while (start <= snapshot.size()) {
    std::size_t end = snapshot.find('\n', start);
    if (end == std::string_view::npos) end = snapshot.size();
    std::string_view line = text::trim(snapshot.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const auto pid = text::parse_decimal<std::uint32_t>(take_field(line), text::PlusSign::accepted);
    // The white space test catches a row that ends after the pid or has no gap behind it. Pid 0 is
    // refused here, but parent 0 is accepted below, as top-level processes carry it.
    if (!pid || *pid == 0 || !starts_with_white_space(line)) {
      return VelmoraError::coded(ErrorCode::unbound_log_source, "malformed direct child process snapshot");
    }
    const auto ppid = text::parse_decimal<std::uint32_t>(take_field(line));
    if (!ppid || !starts_with_white_space(line) || text::trim(line).empty()) {
      return VelmoraError::coded(ErrorCode::unbound_log_source, "malformed direct child process snapshot");
    }
    rows.push_back(PsRow{*pid, *ppid, std::string(text::trim(line))});
    if (end == snapshot.size()) break;
  }
  return rows;
}

// Judges a child by its words, in the shape "java, options, @file, worker class". For java
// -Xmx512m @/w/app/gradle/cache/t/args followed by the worker class, k is 3: word 1 has to be an
// option and word 2 the argument file. A command line that does not split into words is not a
// worker.
bool is_project_gradle_worker(std::string_view args, const fs::path& project_root) {
  const auto words = text::split_shell_words(args);
  if (!words || words->empty()) return false;
  if (fs::path((*words)[0]).filename() != "java") return false;
  // A process naming the server class is refused even if it also names the worker class, so a
  // second server cannot count as a worker.
  if (std::find(words->begin(), words->end(), kServerMainClass) != words->end()) return false;
  if (std::count(words->begin(), words->end(), kWorkerMainClass) != 1) return false;
  const auto k = static_cast<std::size_t>(std::find(words->begin(), words->end(), kWorkerMainClass) - words->begin());
  // With k at 1, the word before the class would be the java program itself and not an argument
  // file.
  if (k < 2) return false;
  // Stops before k - 1, because that word is the argument file and starts with "@" instead of a
  // dash.
  for (std::size_t i = 1; i + 1 < k; ++i) {
    if ((*words)[i].empty() || (*words)[i][0] != '-') return false;
  }
  const std::string& argument_file = (*words)[k - 1];
  if (!argument_file.starts_with('@')) return false;
  const fs::path file(argument_file.substr(1));
  if (!file.is_absolute()) return false;
  const auto below = components_below(file, project_root);
  if (!below || below->size() < 2 || (*below)[0] != "gradle" || (*below)[1] != "cache") return false;
  // The prefix test is purely lexical, so gradle/cache/../../x would pass it and still lead out of
  // the cache directory.
  return std::none_of(below->begin(), below->end(), [](const std::string& c) { return c == ".." || c == "/"; });
}

// A directory read without following a link that is its own canonical form.
Result<bool> is_real_directory(const fs::path& path) {
  const struct stat st = TRY(platform::lstat_path(path));
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return io_from(ec);
  return canonical == path;
}

bool is_timestamp_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_jvm_arguments_line(std::string_view line) { return text::trim_start(line).starts_with(kJvmArgumentsPrefix); }

bool is_valid_port_text(std::string_view text) {
  const auto port = text::parse_decimal<std::uint32_t>(text, text::PlusSign::accepted);
  return port && *port >= 1 && *port <= 65535;
}

// One marker that must appear exactly once: its first line number, and whether it repeated.
struct Seen {
  std::optional<std::uint64_t> line;
  bool duplicate = false;
  void note(std::uint64_t number) {
    if (line) {
      duplicate = true;
    } else {
      line = number;
    }
  }
};

}  // namespace

bool is_project_bound_gradle_daemon_command(std::string_view command_line, const fs::path& project_root) {
  if (command_line.find(kDaemonMainClass) == std::string_view::npos) return false;
  const std::string root_owned = slashed(path_text(project_root));
  const std::string_view root = text::trim(root_owned);
  // An empty search text matches at every position, so an empty root would bind any daemon command
  // to the project.
  if (root.empty()) return false;
  const std::string command = slashed(std::string(command_line));
  // Goes on after a failed match, because a longer path may hold the root first. With root /w/app
  // and the command part "/w/app2:/w/app/lib", the first hit is followed by "2" and fails; the
  // second stands between ":" and "/" and succeeds.
  for (std::size_t at = command.find(root); at != std::string::npos; at = command.find(root, at + 1)) {
    const std::size_t end = at + root.size();
    std::optional<char32_t> after_char;
    if (end < command.size()) {
      // Bytes that do not decode count as U+FFFD, which is no delimiter, so broken text beside the
      // root is not mistaken for the end of the command. The character before is treated the same
      // way.
      char32_t c = U'\uFFFD';
      text::decode_one(std::string_view(command).substr(end), &c);
      after_char = c;
    }
    std::optional<char32_t> before_char;
    if (at > 0) before_char = text::code_point_before(command, at).value_or(U'\uFFFD');
    if (is_root_delimiter(before_char) && is_root_delimiter(after_char)) return true;
  }
  return false;
}

// Needs the server's own row to name the daemon as parent, then looks at the daemon's other
// children. With daemon 88, server 412 and a project worker 430 under it, the answer is true; one
// more child 431 running a shell makes it false.
Result<bool> gradle_server_relationship_in_snapshot(std::string_view snapshot, const fs::path& project_root,
                                                    std::uint32_t daemon_pid, std::uint32_t server_pid) {
  const std::vector<PsRow> rows = TRY(parse_ps_rows(snapshot));
  std::map<std::uint32_t, std::string> children;  // by pid, the first line of a pid kept
  std::optional<std::uint32_t> server_parent;
  for (const PsRow& row : rows) {
    // The first row of the server's pid decides its parent, matching the map below, which also
    // keeps the first row of a pid.
    if (row.pid == server_pid && !server_parent) server_parent = row.ppid;
    if (row.ppid == daemon_pid) children.emplace(row.pid, row.args);
  }
  if (!server_parent || *server_parent != daemon_pid) return false;
  for (const auto& [pid, args] : children) {
    if (pid == server_pid) continue;
    if (!is_project_gradle_worker(args, project_root)) return false;
  }
  return true;
}

Result<bool> gradle_server_relationship_matches(const fs::path& project_root, std::uint32_t daemon_pid,
                                                std::uint32_t server_pid) {
  platform::SpawnRequest command = process::credential_free_std_command("/bin/ps");
  command.argv.insert(command.argv.end(), {"-axo", "pid=,ppid=,args="});
  const process::ProcessOutput output =
      TRY(process::run_std_command_bounded(std::move(command), "/bin/ps", kPsOutputLimit));
  // Output of a failed ps may be partial, and a missing row would read as a missing child, so it
  // is not parsed at all.
  if (output.status != 0)
    return VelmoraError::coded(ErrorCode::unbound_log_source, "direct child processes cannot be inspected");
  return gradle_server_relationship_in_snapshot(output.stdout_text, project_root, daemon_pid, server_pid);
}

Result<std::optional<fs::path>> find_unique_gradle_daemon_log(const fs::path& project_root, std::uint32_t daemon_pid) {
  const fs::path registry = registry_directory(project_root);
  struct stat st {};
  if (::lstat(registry.c_str(), &st) != 0) {
    // Only an absent directory means "no log"; other failures are reported, so that a permission
    // problem is not taken for absence.
    if (errno == ENOENT) return std::optional<fs::path>();
    return VelmoraError::io_last();
  }
  if (!S_ISDIR(st.st_mode)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "Gradle daemon log directory is not a real project directory");
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(registry, ec);
  if (ec) return io_from(ec);
  // The whole path is compared, so project_root itself has to be canonical already: a root reached
  // through a link or spelled with ".." is refused here.
  if (canonical != registry) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "Gradle daemon log directory is not a real project directory");
  }
  const auto walked = platform::walk_two_levels(registry);
  if (!walked) return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon logs cannot be inspected");
  const std::string name = daemon_log_name(daemon_pid);
  std::vector<fs::path> found;
  // The name alone selects an entry. That exactly one version directory lies in between is checked
  // by validate_gradle_daemon_log_path, not here.
  for (const platform::WalkedEntry& entry : *walked) {
    if (entry.name != name) continue;
    // An entry with the exact name that is not a regular file fails the search instead of being
    // passed over, even if another entry would fit.
    if (!entry.regular)
      return VelmoraError::coded(ErrorCode::unbound_log_source, "exact Gradle daemon log is not a regular file");
    found.push_back(entry.path);
  }
  if (found.empty()) return std::optional<fs::path>();
  // Pids are reused, so two version directories can each hold a log for the same pid, and nothing
  // here tells which belongs to the running daemon.
  if (found.size() > 1)
    return VelmoraError::coded(ErrorCode::ambiguous_log_source, "multiple exact parent Gradle daemon logs exist");
  return std::optional<fs::path>(found.front());
}

// Checks the spelling first and the file system after it. For daemon 412,
// <registry>/8.5/daemon-412.out.log leaves the two parts "8.5" and "daemon-412.out.log"; a deeper
// or shallower path, or another pid, is refused before any file is touched.
Status validate_gradle_daemon_log_path(const fs::path& project_root, const fs::path& log_path,
                                       std::uint32_t daemon_pid) {
  const fs::path registry = registry_directory(project_root);
  const auto below = components_below(log_path, registry);
  if (!below) return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon log escaped the project");
  if (below->size() != 2 || (*below)[0].empty() || (*below)[1] != daemon_log_name(daemon_pid)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon log path shape is invalid");
  }
  if (!log_path.has_parent_path())
    return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon version directory is unavailable");
  const auto crosses = [] {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon log crosses a symlink boundary");
  };
  if (!TRY(is_real_directory(registry))) return crosses();
  if (!TRY(is_real_directory(log_path.parent_path()))) return crosses();
  std::error_code ec;
  const fs::path canonical = fs::canonical(log_path, ec);
  if (ec) return io_from(ec);
  // The directories were checked above; this covers the last component, where the log itself could
  // be a link.
  if (canonical != log_path) return crosses();
  return ok();
}

std::optional<GradleBuildDescriptor> parse_gradle_build_descriptor(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::trim(line.substr(at + marker.size()));
  if (!rest.starts_with(kBuildPrefix)) return std::nullopt;
  rest.remove_prefix(kBuildPrefix.size());
  // The first separator ends the id. A directory that contains the same text stays whole, because
  // everything behind the first separator belongs to it.
  const std::size_t separator = rest.find(kCurrentDirSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, separator);
  if (!text::is_uuid(id)) return std::nullopt;
  std::string_view dir = rest.substr(separator + kCurrentDirSeparator.size());
  // The longer ending has to be tried first, since text ending in "}." does not end in "}". Just
  // one brace is removed: "/w/app}." gives "/w/app", and "/w/a}}" gives "/w/a}".
  if (dir.ends_with("}.")) {
    dir.remove_suffix(2);
  } else if (dir.ends_with('}')) {
    dir.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  if (dir.empty()) return std::nullopt;
  return GradleBuildDescriptor{std::string(id), std::string(dir)};
}

bool is_zedorizid_server_launch_marker(std::string_view line) { return text::trim(line) == kServerLaunchLine; }

// Takes the first word and reads its fields at fixed positions, so a different width of any field
// is refused. "2024-05-06T07:08:09.123+0200" is local time two hours ahead of UTC and yields the
// instant 05:08:09.123 UTC.
std::optional<std::uint64_t> parse_gradle_log_timestamp(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_timestamp_separator(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_timestamp_separator(line[end])) ++end;
  const std::string_view word = line.substr(start, end - start);
  if (word.size() != 28) return std::nullopt;
  if (word[4] != '-' || word[7] != '-' || word[10] != 'T' || word[13] != ':' || word[16] != ':' || word[19] != '.' ||
      (word[23] != '+' && word[23] != '-')) {
    return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t width) {
    return text::parse_decimal<unsigned>(word.substr(at, width));
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2),
             second = field(17, 2), millis = field(20, 3), offset_hours = field(24, 2), offset_minutes = field(26, 2);
  if (!year || !month || !day || !hour || !minute || !second || !millis || !offset_hours || !offset_minutes) {
    return std::nullopt;
  }
  // The month is tested before days_in_month is called, so that call gets a month from 1 to 12.
  if (*month < 1 || *month > 12 || *day < 1 || *day > platform::days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59 || *millis > 999 || *offset_hours > 25 || *offset_minutes > 59) {
    return std::nullopt;
  }
  // The sign covers hours and minutes together: -0530 gives -19800000 ms. The offset is subtracted
  // from local time below.
  const std::int64_t offset_ms = (word[23] == '-' ? -1 : 1) * (static_cast<std::int64_t>(*offset_hours) * 3600000 +
                                                               static_cast<std::int64_t>(*offset_minutes) * 60000);
  const std::int64_t local_ms = platform::days_from_civil(*year, *month, *day) * 86400000 +
                                static_cast<std::int64_t>(*hour) * 3600000 +
                                static_cast<std::int64_t>(*minute) * 60000 + static_cast<std::int64_t>(*second) * 1000 +
                                static_cast<std::int64_t>(*millis);
  const std::int64_t utc_ms = local_ms - offset_ms;
  // Tested while still signed, as the cast would turn a negative value into a huge one.
  // 1970-01-01T00:30:00.000+0100 comes to -1800000 and is refused.
  if (utc_ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(utc_ms);
}

// Digests the prefix, reads it once while noting the markers, judges them after the last line, and
// digests again. Judging has to wait for the end because a repeated marker on the last line still
// spoils the proof.
Result<GradleLaunchProof> prove_single_use_gradle_server_launch(const fs::path& project_root, std::uint32_t daemon_pid,
                                                                std::string_view gw_port, int file,
                                                                std::uint64_t prefix_length) {
  if (!is_valid_port_text(gw_port)) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "selected live server port is invalid for Gradle launch proof");
  }
  const logs::FileSnapshotDigest before = TRY(logs::digest_file_snapshot(file, prefix_length));

  const std::string root = path_text(project_root);
  // The comma behind the pid is part of the searched text; without it, pid 41 would match a
  // context line of pid 412.
  const std::string context =
      fmt::format("daemonRegistryDir={},pid={},", path_text(registry_directory(project_root)), daemon_pid);
  logs::BoundedLineReader reader(std::make_unique<logs::FileSnapshotReader>(file, 0, prefix_length),
                                 logs::gradle_proof_line_retention_limit);

  bool bootstrap_decided = false;
  std::optional<std::uint64_t> bootstrap_ms;
  bool bootstrap_found = false;
  std::optional<std::uint64_t> context_line;
  std::optional<std::pair<std::uint64_t, GradleBuildDescriptor>> received, stop;
  bool received_duplicate = false, stop_duplicate = false;
  Seen execution, launch, jvm_arguments;
  bool jvm_arguments_hold_root = false;

  for (std::uint64_t number = 1;; ++number) {
    const logs::ReadLineResult next = TRY(reader.read_line(std::nullopt));
    const auto* read = std::get_if<logs::LogLine>(&next);
    // A result other than a line ends the pass; read errors have already left through TRY.
    if (read == nullptr) break;
    const std::string_view line = read->text;

    // Only the first line that is not blank is looked at. If it lacks the marker, a bootstrap line
    // further down does not help, because the log then holds something from before this start.
    if (!bootstrap_decided && !text::trim(line).empty()) {
      bootstrap_decided = true;
      bootstrap_found = line.find(gradle_bootstrap_marker) != std::string_view::npos;
      if (bootstrap_found) bootstrap_ms = parse_gradle_log_timestamp(line);
    }
    // The first line with both texts is kept and later ones are ignored; unlike the other markers,
    // a repeated context line is no reason to refuse.
    if (!context_line && line.find(gradle_daemon_context_marker) != std::string_view::npos &&
        line.find(context) != std::string_view::npos) {
      context_line = number;
    }
    // A received command whose rest is not a full build descriptor is passed over, so it neither
    // counts as the build nor as a duplicate.
    if (auto descriptor = parse_gradle_build_descriptor(line, gradle_received_build_marker)) {
      if (received) {
        received_duplicate = true;
      } else {
        received.emplace(number, std::move(*descriptor));
      }
    }
    if (auto descriptor = parse_gradle_build_descriptor(line, gradle_single_use_stop_marker)) {
      if (stop) {
        stop_duplicate = true;
      } else {
        stop.emplace(number, std::move(*descriptor));
      }
    }
    if (line.find(gradle_build_execution_marker) != std::string_view::npos) execution.note(number);
    if (is_zedorizid_server_launch_marker(line)) launch.note(number);
    if (is_jvm_arguments_line(line)) {
      // Has to run before note() sets the line, since the property is judged on the first JVM
      // arguments line only. A second such line makes the proof fail anyway.
      if (!jvm_arguments.line) {
        jvm_arguments_hold_root =
            process_scan::process_command_line_has_exact_vm_property(line, "gw.devroot.dir", root);
      }
      jvm_arguments.note(number);
    }
  }

  if (prefix_length == 0 || !bootstrap_found || !bootstrap_ms || received_duplicate || stop_duplicate ||
      execution.duplicate || launch.duplicate || jvm_arguments.duplicate || !context_line || !received || !stop ||
      !execution.line || !launch.line || !jvm_arguments.line) {
    return not_single_use();
  }
  // Each step must come on a later line than the one before, for example 3, 10, 12, 13, 90, 95 for
  // context, received, stop request, execution, launch and JVM arguments. The comparisons are
  // strict, so two markers on one line fail.
  const bool ordered = *context_line < received->first && received->first < stop->first &&
                       stop->first < *execution.line && *execution.line < *launch.line &&
                       *launch.line < *jvm_arguments.line;
  // Both descriptors have to name the same build, and their directories are compared with the root
  // as plain text, so another spelling of the same directory is refused.
  if (received->second.build_id != stop->second.build_id || received->second.current_dir != root ||
      stop->second.current_dir != root || !ordered || !jvm_arguments_hold_root) {
    return not_single_use();
  }

  // The markers were read between the two digests. Without this comparison, a file rewritten
  // during the pass could supply markers that the returned digests do not cover.
  const logs::FileSnapshotDigest after = TRY(logs::digest_file_snapshot(file, prefix_length));
  if (after != before)
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle daemon log changed during launch proof");
  return GradleLaunchProof{received->second.build_id, after, *bootstrap_ms};
}

// Asking for the birth time does not guarantee it; a file system without one leaves its bit out of
// stx_mask, which gradle_daemon_file_boundary tests.
Result<struct statx> gradle_log_metadata(const fs::path& path) {
  struct statx metadata {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &metadata) != 0) {
    return VelmoraError::io_last();
  }
  return metadata;
}

// Asks about the open descriptor, so the answer belongs to that file even if its path names
// another one by now.
Result<struct statx> gradle_log_metadata(int file) {
  struct statx metadata {};
  if (::statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &metadata) != 0) {
    return VelmoraError::io_last();
  }
  return metadata;
}

Result<bool> gradle_daemon_file_boundary(const struct statx& metadata, std::uint64_t parent_start_unix_ms) {
  // Keeps seconds times 1000 plus the milliseconds within the signed 64-bit range.
  constexpr auto kMaxSeconds = static_cast<std::int64_t>(std::numeric_limits<std::int64_t>::max() / 1000 - 1);
  if ((metadata.stx_mask & STATX_BTIME) == 0 || metadata.stx_btime.tv_sec < 0 ||
      metadata.stx_btime.tv_sec > kMaxSeconds || metadata.stx_btime.tv_nsec >= 1000000000u) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle daemon log birth time is unavailable");
  }
  const auto born = static_cast<std::uint64_t>(metadata.stx_btime.tv_sec) * 1000 + metadata.stx_btime.tv_nsec / 1000000;
  // The order is tested before subtracting, because the unsigned difference would wrap. With a
  // parent start of 100000 ms, a birth at 105001 is an error, 95000 gives false and 94999 gives
  // true.
  if (born > parent_start_unix_ms && born - parent_start_unix_ms > kBoundaryMs) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "Gradle daemon log was born after the bound parent process");
  }
  return born < parent_start_unix_ms && parent_start_unix_ms - born > kBoundaryMs;
}

// Repeats the proof on the open file and compares it with what was bound earlier. The source is
// changed only after all checks have passed, so a failure leaves the old end and digests in place.
Status refresh_gradle_launch_proof(logs::BoundServerLogSource& source, const fs::path& project_root,
                                   std::string_view server_command_line, int bound_log) {
  auto* gradle = std::get_if<logs::BoundServerLogSource::Gradle>(&source.value);
  if (gradle == nullptr) return ok();
  struct stat st {};
  if (::fstat(bound_log, &st) != 0) return VelmoraError::io_last();
  // The casts narrow the values to the types stored in the source; without them the comparison
  // would mix widths.
  if (static_cast<std::int32_t>(st.st_dev) != gradle->proof_device ||
      static_cast<std::uint64_t>(st.st_ino) != gradle->proof_inode) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "final reader is not the Gradle log that was proved");
  }
  const auto port = project::extract_vm_property(server_command_line, "gw.port");
  if (!port) {
    return VelmoraError::coded(ErrorCode::unbound_log_source,
                               "selected server port is unavailable for Gradle launch proof");
  }
  // The size is read once and used both as the proof's length and as the new proved end. Bytes
  // appended meanwhile lie beyond it and are left to the batch screening.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  GradleLaunchProof proof =
      TRY(prove_single_use_gradle_server_launch(project_root, gradle->daemon_pid, *port, bound_log, size));
  if (proof.build_identity != gradle->build_identity) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle single-use build identity changed");
  }
  if (proof.bootstrap_unix_ms != gradle->bootstrap_unix_ms) {
    return VelmoraError::coded(ErrorCode::log_source_replaced, "Gradle daemon bootstrap boundary changed");
  }
  gradle->proof_end = size;
  gradle->total_digest = proof.snapshot.total_digest;
  gradle->block_digests = std::move(proof.snapshot.block_digests);
  return ok();
}

Status validate_incremental_gradle_proof(const logs::BoundServerLogSource& source,
                                         std::span<const logs::PendingLogLine> lines) {
  const auto* gradle = std::get_if<logs::BoundServerLogSource::Gradle>(&source.value);
  if (gradle == nullptr) return ok();
  // An empty identity means no proof was recorded, so there is no proved end to screen against.
  if (gradle->build_identity.empty()) {
    return VelmoraError::coded(ErrorCode::unbound_log_source, "Gradle single-use build identity is missing");
  }
  // The doubled brace is the format escape for one. Only the start of a descriptor is looked for,
  // so a damaged or unusual one still refuses the batch, where parse_gradle_build_descriptor would
  // pass it over.
  const std::string received = fmt::format("{}Build{{", gradle_received_build_marker);
  const std::string stop = fmt::format("{}Build{{", gradle_single_use_stop_marker);
  for (const logs::PendingLogLine& pending : lines) {
    // Compares the end of a line: with a proved end of 4096, a line ending at 4096 is skipped,
    // while one ending at 4097 is screened even if it started inside the proved part.
    if (pending.end <= gradle->proof_end) continue;
    const std::string_view line = pending.line;
    if (line.find(received) != std::string_view::npos || line.find(stop) != std::string_view::npos ||
        line.find(gradle_build_execution_marker) != std::string_view::npos ||
        text::trim(line) == gradle_server_task_line || is_zedorizid_server_launch_marker(line)) {
      return VelmoraError::coded(ErrorCode::ambiguous_log_source,
                                 "Gradle daemon emitted another build or server launch marker");
    }
  }
  return ok();
}

}  // namespace velmora::server_log_stream
