/*
 * Searches for projects in stages that fill one shared DiscoveryCollector: the explicit roots,
 * then in membership mode the cached entries, then a file-name query per query root, then a
 * directory walk taken in turns over the subtrees of the search root. The collector's entries,
 * taken keys and counters carry over, so a later stage sees what an earlier one found and the
 * result limit covers them together. Explicit roots can end the search early, and a full collector
 * ends it before the walk. Failures at single paths become warnings while the search goes on. A
 * stopped session travels up as false, cancelled or nullopt, and the collected result is dropped.
 */
#include "ide_discovery/search.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "clone_target_ownership/markers.hpp"
#include "ide_discovery/directory_handle.hpp"
#include "ide_discovery/path_rules.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/file_status.hpp"
#include "platform/path_query.hpp"
#include "platform/spawn.hpp"
#include "process/child_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

// Joined to the search root, whichever folder that is, and queried in this order.
constexpr std::array<std::string_view, 3> kHomeProjectFolders = {"IdeaProjects", "RustroverProjects", "Projects"};
// In bytes and inclusive: a marker of exactly 262144 bytes is accepted, one of 262145 is rejected.
constexpr std::uint64_t kProjectMarkerLimit = 262'144;
constexpr std::string_view kSpotlightName = "product.properties";

// The system's own text for I/O errors, the full display text otherwise.
std::string error_text(const VelmoraError& error) {
  if (const auto* io = error.as<VelmoraError::Io>()) return io->error.text();
  return error.text();
}

// An empty HOME counts as unset, so no caller builds a path from an empty string.
std::optional<std::string> home_from_environment() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// A path that cannot be resolved keeps its given spelling, so the caller still has a scope to
// probe against instead of an error to handle here.
fs::path canonical_or_given(const fs::path& path) {
  auto canonical = platform::canonicalize(path);
  return canonical ? *canonical : path;
}

// Compares text only and does not resolve links, which is why spotlight_roots canonicalizes both
// paths first.
bool same_components(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || paths::components(a.native()) == paths::components(b.native());
}

// With a limit of 0 the collector is full from the start, so the first check of any stage stops
// it.
bool collector_full(const DiscoveryCollector& collector) { return collector.entries.size() >= collector.result_limit; }

void raise_result_limit(DiscoveryCollector& collector) {
  collector.raise_warning(fmt::format("result limit reached at {}", collector.result_limit));
}

// What the walk and the classification share for one search.
struct ClassifyOptions {
  bool membership_only = false;
  // Borrowed from the SearchArguments, which must outlive these options.
  const CachedDiskUsageMap& cached_disk_usage;
  bool prefer_cached = false;
};

// ---- The cache seed -------------------------------------------------------------------------

// False: the session stopped the search.
bool take_cache_seed(const SearchArguments& arguments, const std::set<std::string>& explicit_keys,
                     DiscoveryCollector& collector, const IdeDiscoverySession* session) {
  const auto& seed = arguments.seed;
  // The seed can only set these two flags, never clear them: an incomplete cache leaves the new
  // result marked incomplete too.
  if (seed.truncated) collector.truncated = true;
  if (seed.recovery_required) collector.cache_recovery_required = true;
  for (const auto& warning : seed.warnings) collector.add_warning(warning);

  // The key of each entry taken so far, kept beside the entries so a cached project finds the
  // fresh entry it replaces without canonicalizing every entry again.
  std::vector<std::string> entry_keys;
  // Index i here and in collector.entries must stand for the same project. Whatever appends to one
  // below has to append to the other.
  entry_keys.reserve(collector.entries.size());
  for (const auto& entry : collector.entries) entry_keys.push_back(path_key(entry.project_root));

  for (const auto& cached : seed.entries) {
    const fs::path cached_root(cached.project_root);
    fs::path scope = arguments.search_root;
    // With its own scope, an explicit root may lie outside the search root, so its cached entry is
    // probed against itself. The other cached projects must still lie under the search root.
    if (arguments.own_scope && explicit_keys.contains(path_key(cached_root))) scope = canonical_or_given(cached_root);
    // The probe has a third outcome beside found and failed. Such a cached project is dropped
    // without a warning.
    const auto probe = probe_exact_project_root(cached_root, scope);
    if (const auto* found = std::get_if<ProbeFound>(&probe)) {
      // Looked at again after the probe, which may have taken time on the disk, so that a stopped
      // search adds nothing more.
      if (!discovery_session_is_active(session)) return false;
      IdeDiscoveryEntry repaired = sanitize_cached_membership_entry(cached, found->root);
      std::string key = path_key(found->root);
      std::size_t index = 0;
      while (index < entry_keys.size() && entry_keys[index] != key) ++index;
      // Replacing adds no entry, so it is allowed even when the collector is full. With a limit of
      // 2 and A and B already taken, a cached B overwrites index 1, while a cached C only raises
      // the limit warning. A project cached twice ends as one entry, the later one.
      if (index < entry_keys.size()) {
        collector.entries[index] = std::move(repaired);
        collector.taken_keys.insert(std::move(key));
      } else if (!collector_full(collector)) {
        collector.count_candidate();
        collector.taken_keys.insert(key);
        entry_keys.push_back(std::move(key));
        collector.entries.push_back(std::move(repaired));
      } else {
        // The loop goes on after this warning because a later cached project may still replace an
        // entry already taken.
        raise_result_limit(collector);
      }
    } else if (const auto* failed = std::get_if<ProbeFailed>(&probe)) {
      collector.raise_warning(
          fmt::format("could not validate cached project root {}: {}", cached.project_root, failed->text));
    }
  }
  return true;
}

// ---- The file-name query --------------------------------------------------------------------

enum class QueryEnd { next_root, result_limit, cancelled };

// Reads the query's output one line at a time through a fixed buffer, waiting at most until
// the query's deadline. A line longer than `max_line` comes back cut (the caller's byte cap
// then ends the query).
class LineReader {
 public:
  LineReader(int fd, rt::Deadline deadline, std::chrono::milliseconds time_limit, const IdeDiscoverySession* session)
      : fd_(fd), deadline_(deadline), time_limit_(time_limit), session_(session) {}

  // The line with its line feed; empty at the end of the output.
  Result<std::string> read_line(std::uint64_t max_line) {
    // Bytes left in the buffer after a line feed stay there for the next call. A last line without
    // a line feed is returned as it is, and the call after it returns empty. A blank line still
    // holds its line feed, so empty can only mean the end.
    std::string line;
    for (;;) {
      while (start_ < end_) {
        const char c = buffer_[start_++];
        line.push_back(c);
        // A cut line holds max_line + 1 bytes, just enough to push the caller's total over its
        // cap. With max_line 0 the first byte already comes back as a cut line.
        if (c == '\n' || line.size() > max_line) return line;
      }
      const auto filled = TRY(fill());
      if (filled == 0) return line;
    }
  }

 private:
  Result<std::size_t> fill() {
    rt::Interrupt interrupt;
    // A cancellation kills the child, which ends its output; looking at the flag as well
    // wakes the read even when something else still holds the pipe open.
    if (session_ != nullptr) interrupt.checkpoint = [session = session_] { return session->is_cancelled(); };
    // Retries wait against the same fixed deadline, so interrupted reads do not extend the time
    // allowed.
    for (;;) {
      pollfd fd{fd_, POLLIN, 0};
      const auto wake = TRY(rt::wait_fds({&fd, 1}, deadline_, interrupt));
      if (wake == rt::Wake::deadline) {
        return IoError::custom(IoKind::timed_out,
                               fmt::format("the search did not finish within {} ms", time_limit_.count()));
      }
      // Any wake other than ready or deadline is taken as a cancellation.
      if (wake != rt::Wake::ready) return IoError::custom(IoKind::interrupted, "the discovery was cancelled");
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return IoError::last();
      }
      // Set only after a successful read. At the end of the output both become 0, which leaves the
      // buffer empty and returns the 0 that read_line takes as the end.
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
      return end_;
    }
  }

  // Borrowed from the child's output pipe and not closed here, so the child must outlive the
  // reader.
  int fd_;
  rt::Deadline deadline_;
  std::chrono::milliseconds time_limit_;
  const IdeDiscoverySession* session_;
  std::array<char, kSpotlightReadBuffer> buffer_{};
  // The unread bytes are those from start_ up to, but not including, end_.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Bytes that are not valid UTF-8 are replaced, so the result suits the name rules but not opening
// a path.
std::string component_text(const paths::Component& component) {
  switch (component.kind) {
    case paths::ComponentKind::root:
      return "/";
    case paths::ComponentKind::current:
      return ".";
    case paths::ComponentKind::parent:
      return "..";
    case paths::ComponentKind::normal:
      break;
  }
  return text::lossy_utf8(component.bytes);
}

// The project root a hit names: the folder holding modules/configuration/product.properties.
std::optional<fs::path> spotlight_candidate(const std::string& hit, const fs::path& search_root) {
  // The last three components must be the marker's folders and name, and what precedes them is the
  // project root. "/w/shop/modules/configuration/product.properties" has 6 components counting the
  // root; the loop checks parts 3 to 5 and the first 3 give "/w/shop". With fewer than 4
  // components nothing is left to be the project.
  const auto parts = paths::components(hit);
  if (parts.size() < 4) return std::nullopt;
  const std::size_t n = parts.size();
  const std::array<std::string_view, 3> tail = {"modules", "configuration", "product.properties"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& part = parts[n - 3 + i];
    // ASCII case is ignored, so a hit under "Modules/Configuration" counts as well.
    if (part.kind != paths::ComponentKind::normal || !text::ascii_iequals(part.bytes, tail[i])) return std::nullopt;
  }
  const std::vector<paths::Component> head(parts.begin(), parts.end() - 3);
  fs::path candidate(paths::render(head));
  if (!path_components_are_inside(candidate, search_root)) return std::nullopt;
  const auto below = paths::strip_prefix(candidate.native(), search_root.native());
  // Only the folders below the search root are judged by name. A search root that itself lies
  // under a folder with a skipped name therefore keeps its hits. If the prefix cannot be stripped,
  // the whole path is judged.
  for (const auto& part : below ? *below : head) {
    if (should_skip_directory_name(component_text(part))) return std::nullopt;
  }
  return candidate;
}

QueryEnd query_spotlight_root(const fs::path& root, const fs::path& search_root, const ClassifyOptions& options,
                              DiscoveryCollector& collector, const IdeDiscoverySession* session,
                              const SpotlightQueryBuilder& spotlight) {
  if (!discovery_session_is_active(session)) return QueryEnd::cancelled;
  // Checked before spawning, so a full collector does not start a process whose hits it could not
  // take.
  if (collector_full(collector)) {
    raise_result_limit(collector);
    return QueryEnd::result_limit;
  }

  const platform::SpotlightQuery query = spotlight(root);
  // No index to ask: no hits, as from a Spotlight whose indexing is off.
  if (query.program.empty()) return QueryEnd::next_root;
  platform::SpawnRequest command = process::credential_free_std_command(query.program);
  command.argv.insert(command.argv.end(), query.arguments.begin(), query.arguments.end());
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::pipe();
  // Nobody reads its diagnostics, and a full pipe would stall it.
  command.err = platform::Stdio::null();
  auto spawned = platform::spawn(command);
  // A query that cannot start costs only this root: the next root is still asked, and the walk can
  // find the same projects later.
  if (!spawned) {
    collector.raise_warning(
        fmt::format("Spotlight lookup failed for {}: {}", paths::display(root), error_text(spawned.error())));
    return QueryEnd::next_root;
  }
  // One time budget covers both the reads and the final wait for the exit status.
  const auto deadline = rt::Deadline::after(query.time_limit);
  // The guard owns the child from here on, and registering it with the session lets a cancellation
  // kill it while this thread is blocked in a read.
  auto child = ManagedDiscoveryChild::register_spawned(std::move(*spawned), session);
  if (!child.stdout_pipe()) {
    ManagedDiscoveryChild::kill(child.child());
    (void)child.wait(deadline);
    collector.raise_warning(fmt::format("Spotlight lookup returned no output for {}", paths::display(root)));
    return QueryEnd::next_root;
  }

  LineReader reader(child.stdout_pipe().get(), deadline, query.time_limit, session);
  std::uint64_t total = 0;
  std::uint64_t lines = 0;
  bool ended_normally = false;
  bool limit_reached = false;
  for (;;) {
    if (session != nullptr && !discovery_session_is_active(session)) {
      // Breaking instead of returning lets the wait below reap the killed child; the session check
      // after that wait then reports the cancellation.
      ManagedDiscoveryChild::kill(child.child());
      break;
    }
    // The bytes still allowed, line feeds included. If 10 are left, a longer line comes back cut
    // at 11 bytes, the total passes the limit by 1 and the query ends below.
    const std::uint64_t room = total < kSpotlightOutputLimit ? kSpotlightOutputLimit - total : 0;
    auto line = reader.read_line(room);
    // Covers a missed deadline as well as a failed read. ended_normally stays false, so the exit
    // status of the killed child raises no second warning.
    if (!line) {
      ManagedDiscoveryChild::kill(child.child());
      collector.raise_warning(
          fmt::format("Spotlight output read failed for {}: {}", paths::display(root), error_text(line.error())));
      break;
    }
    if (line->empty()) {
      ended_normally = true;
      break;
    }
    // The sum stops at the largest value instead of wrapping round, which would slip under the
    // limit.
    total = line->size() > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + line->size();
    // The end of the output was tested first, so a query with exactly kSpotlightLineLimit lines
    // ends normally. Only one line more trips the limit.
    if (total > kSpotlightOutputLimit || lines >= kSpotlightLineLimit) {
      ManagedDiscoveryChild::kill(child.child());
      collector.raise_warning(fmt::format("Spotlight output limit reached for {}", paths::display(root)));
      break;
    }
    ++lines;
    // Trimming removes the line feed that read_line keeps. A hit that names no project is passed
    // over but has already counted towards both limits.
    const auto candidate = spotlight_candidate(std::string(text::trim(text::lossy_utf8(*line))), search_root);
    if (!candidate) continue;
    // On false the child is killed and reaped as it goes out of scope.
    if (!collect_exact_project_root_guarded(*candidate, search_root, kSpotlightRootLabel, options.membership_only,
                                            options.cached_disk_usage, options.prefer_cached, collector, session)) {
      return QueryEnd::cancelled;
    }
    if (session != nullptr && !discovery_session_is_active(session)) {
      ManagedDiscoveryChild::kill(child.child());
      break;
    }
    if (collector_full(collector)) {
      ManagedDiscoveryChild::kill(child.child());
      raise_result_limit(collector);
      limit_reached = true;
      break;
    }
  }

  // Every way out of the loop by break comes through here, so the child is reaped whether it
  // finished or was killed.
  const auto status = child.wait(deadline);
  if (session != nullptr && !discovery_session_is_active(session)) return QueryEnd::cancelled;
  // The query program may use an exit status of its own for finding nothing. If no_hits_status is
  // 1, no lines and exit 1 is a success, while three lines and exit 1 is a failure. What counts is
  // lines printed, not projects accepted.
  const int success = lines == 0 ? query.no_hits_status : 0;
  // Judged only when the output was read to its end. The other ways out killed the child, so its
  // status says nothing about the query.
  if (ended_normally && (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != success)) {
    collector.raise_warning(fmt::format("Spotlight lookup failed for {}", paths::display(root)));
  }
  return limit_reached ? QueryEnd::result_limit : QueryEnd::next_root;
}

// The search root itself (unless it is the home folder), then its project folders that are
// real directories.
std::vector<fs::path> spotlight_roots(const fs::path& search_root) {
  std::vector<fs::path> roots;
  bool is_home = false;
  if (const auto home = home_from_environment()) {
    const auto canonical_home = platform::canonicalize(*home);
    const auto canonical_root = platform::canonicalize(search_root);
    // If either path cannot be canonicalized, the root is not taken for the home folder and is
    // queried itself. For the home folder only the project folders are queried, and the rest is
    // left to the walk.
    is_home = canonical_home && canonical_root && same_components(*canonical_home, *canonical_root);
  }
  if (!is_home) roots.push_back(search_root);
  for (std::string_view folder : kHomeProjectFolders) {
    const fs::path path = search_root / folder;
    struct stat followed {};
    // stat follows a link and so accepts one that leads to a directory; the lstat below turns such
    // links away.
    if (::stat(path.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) continue;
    const auto own = platform::lstat_path(path);
    if (!own || S_ISLNK(own->st_mode)) continue;
    roots.push_back(path);
  }
  return roots;
}

}  // namespace

// Matches the file name alone. spotlight_candidate later insists on the two folders above it.
platform::SpotlightQuery default_spotlight_query(const fs::path& root) {
  return platform::spotlight_name_query(root, kSpotlightName);
}

Result<fs::path> resolve_search_root(const IdeFilesystemDiscoveryRequest& request) {
  const auto home = home_from_environment();
  if (!request.macos_home_scope_only) {
    // Returned as given, without checking that it exists; the walk canonicalizes its root itself
    // and warns if that fails.
    if (request.search_root) return *request.search_root;
    if (home) return fs::path(*home);
    return VelmoraError::message("failed to resolve IDE search root");
  }
  if (!home) return VelmoraError::message("failed to resolve HOME for macOS IDE filesystem discovery");
  auto canonical_home = platform::canonicalize(*home);
  if (!canonical_home) {
    return VelmoraError::message(fmt::format("failed to canonicalize HOME `{}` for macOS IDE filesystem discovery: {}",
                                             *home, error_text(canonical_home.error())));
  }
  // A requested root that is missing, not a directory or outside the home folder is replaced by
  // the home folder without an error. With HOME at /w/me, a request for /w/me/code keeps that
  // folder, while /opt gives /w/me.
  const fs::path candidate = request.search_root ? *request.search_root : *canonical_home;
  if (auto canonical = platform::canonicalize(candidate)) {
    struct stat st {};
    // Containment is tested on the canonical path, so a link inside the home folder that leads out
    // of it does not pass.
    if (::stat(canonical->c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        path_components_are_inside(*canonical, *canonical_home)) {
      return *canonical;
    }
  }
  return *canonical_home;
}

std::optional<DiscoveryResult> discover_from_root_with_disk_usage_cache_guarded(
    const SearchArguments& arguments, const IdeDiscoverySession* session, const SpotlightQueryBuilder& spotlight) {
  if (!discovery_session_is_active(session)) return std::nullopt;
  DiscoveryCollector collector(arguments.result_limit);
  const ClassifyOptions options{arguments.membership_only, arguments.cached_disk_usage,
                                arguments.prefer_cached_disk_usage};
  // Read only by the cache seed, to tell which cached projects were also asked for explicitly.
  std::set<std::string> explicit_keys;
  for (const auto& root : arguments.explicit_project_roots) explicit_keys.insert(path_key(root));

  for (const auto& root : arguments.explicit_project_roots) {
    // Tested before each root, so the warning appears only if a root is really left over: with a
    // limit of 2, two roots pass quietly and a third raises it.
    if (collector_full(collector)) {
      raise_result_limit(collector);
      break;
    }
    // With its own scope a root is contained by itself, so it may lie anywhere. Otherwise it must
    // lie under the search root.
    const fs::path scope = arguments.own_scope ? canonical_or_given(root) : arguments.search_root;
    if (!collect_exact_project_root_guarded(root, scope, kExplicitRootLabel, options.membership_only,
                                            options.cached_disk_usage, options.prefer_cached, collector, session)) {
      return std::nullopt;
    }
  }
  if (arguments.explicit_roots_only) {
    // Set even when every explicit root was found, because nothing else under the search root has
    // been looked at.
    collector.truncated = true;
    return std::move(collector).finish();
  }
  // Outside membership mode, explicit roots stand in place of the search. In membership mode they
  // come in addition to it.
  if (!arguments.membership_only && !arguments.explicit_project_roots.empty()) return std::move(collector).finish();

  // Must follow the explicit roots, since a cached project looks for the fresh entry it replaces
  // among those already collected.
  if (arguments.membership_only && !take_cache_seed(arguments, explicit_keys, collector, session)) return std::nullopt;

  for (const auto& root : spotlight_roots(arguments.search_root)) {
    const auto end = query_spotlight_root(root, arguments.search_root, options, collector, session, spotlight);
    if (end == QueryEnd::cancelled) return std::nullopt;
    if (end == QueryEnd::result_limit) break;
  }

  if (!discovery_session_is_active(session)) return std::nullopt;
  // Also catches a collector filled by the seed when there was no root to query, in which case no
  // query has reported the limit.
  if (collector_full(collector)) {
    raise_result_limit(collector);
    return std::move(collector).finish();
  }
  if (!discover_filesystem_breadth_first_guarded(arguments.search_root, options.membership_only,
                                                 options.cached_disk_usage, options.prefer_cached, collector,
                                                 session)) {
    return std::nullopt;
  }
  return std::move(collector).finish();
}

// ---- The walk -------------------------------------------------------------------------------

namespace {

// The inspection of one walked directory; the children come with their walk priority, probed
// relative to the directory while it is still open.
std::optional<std::vector<PrioritizedDirectory>> inspect_walk_directory(
    const fs::path& directory, const fs::path& scope_root, bool membership_only,
    const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached, DiscoveryCollector& collector,
    const IdeDiscoverySession* session) {
  using Children = std::vector<PrioritizedDirectory>;
  // Nullopt means the session stopped. An empty list means the walk goes no deeper here, whether
  // the directory is a project, is ruled out or could not be read.
  if (!discovery_session_is_active(session)) return std::nullopt;

  // The directory is opened as it is resolved: the kernel's path for the open directory is its
  // canonical path. One already taken as a project (through Spotlight) is resolved without
  // being opened.
  const std::string queued_as = paths::display(directory);
  // Filled only on the branch that opens the directory; its presence later decides between binding
  // that open directory and opening the canonical path afresh.
  std::optional<directory_handle::QueuedDirectory> queued;
  fs::path canonical;
  if (collector.taken_keys.contains(queued_as)) {
    auto resolved = canonical_discovery_directory(directory);
    if (!resolved) {
      collector.raise_warning(fmt::format("skipped unsafe directory {}: {}", queued_as, error_text(resolved.error())));
      return Children{};
    }
    canonical = std::move(*resolved);
  } else {
    auto resolved = directory_handle::Directory::open_queued(directory);
    if (!resolved) {
      collector.raise_warning(fmt::format("skipped unsafe directory {}: {}", queued_as, error_text(resolved.error())));
      return Children{};
    }
    canonical = resolved->canonical_path();
    queued = std::move(*resolved);
  }
  const std::string shown = paths::display(canonical);
  // An empty scope root rejects every directory instead of letting every one through.
  if (scope_root.empty() || !canonical_path_components_are_inside(canonical, scope_root)) {
    collector.raise_warning(fmt::format("directory escaped the scoped discovery root {}", shown));
    return Children{};
  }
  // Hidden paths leave before the count, so they do not use up the walk's directory limit.
  if (path_has_hidden_project_component(canonical)) return Children{};
  collector.count_directory();
  // Needed besides the earlier test because the canonical path may differ from the queued one. The
  // directory has been counted by now, although it is not scanned.
  if (collector.taken_keys.contains(shown)) return Children{};

  auto opened = queued ? std::move(*queued).bind() : directory_handle::Directory::open(canonical);
  if (!opened) {
    collector.raise_warning(
        fmt::format("failed to bind discovery directory {}: {}", shown, error_text(opened.error())));
    return Children{};
  }
  auto& handle = *opened;
  auto outcome = handle.inspect_entries(kWalkEntriesExamined, session);
  if (!outcome) {
    collector.raise_warning(
        fmt::format("failed to inspect clone ownership marker under {}: {}", shown, error_text(outcome.error())));
    return Children{};
  }
  if (std::holds_alternative<DirectoryInspectionCancelled>(*outcome)) return std::nullopt;
  if (std::holds_alternative<DirectoryOwnedByClone>(*outcome)) return Children{};
  const auto& candidates = std::get<DirectoryCandidates>(*outcome);

  // Read relative to the open directory where it is bound: the same lookup, without walking the
  // directory's own path again.
  const int descriptor = handle.descriptor();
  // With a descriptor the project root is left empty to get a relative marker path; given an
  // absolute path, fstatat would ignore the descriptor.
  const fs::path marker = project::ZedorizidProject(descriptor >= 0 ? fs::path() : canonical).product_properties();
  struct stat marker_stat {};
  // Not following the last component makes a linked marker show up as a link, which is rejected
  // below.
  if (::fstatat(descriptor >= 0 ? descriptor : AT_FDCWD, marker.c_str(), &marker_stat, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, before another call can change errno. ENOENT just means no project here; any
    // other error is warned about, and the children are still scanned.
    const int error = errno;
    if (error != ENOENT) {
      collector.raise_warning(
          fmt::format("failed to inspect project marker under {}: {}", shown, IoError::from_errno(error).text()));
    }
  } else if (S_ISLNK(marker_stat.st_mode) ||
             (S_ISREG(marker_stat.st_mode) && static_cast<std::uint64_t>(marker_stat.st_size) > kProjectMarkerLimit)) {
    collector.raise_warning(fmt::format("rejected unsafe or oversized project marker under {}", shown));
    return Children{};
  } else if (S_ISREG(marker_stat.st_mode)) {
    // Classification works from the path, not the open directory, so the two must be confirmed to
    // match first.
    if (auto verified = handle.verify(); !verified) {
      collector.raise_warning(
          fmt::format("directory changed before project classification {}: {}", shown, error_text(verified.error())));
      return Children{};
    }
    const auto fixture = is_macos_windows_runtime_validation_fixture(canonical);
    if (!fixture) {
      collector.raise_warning(
          fmt::format("failed to inspect project marker under {}: {}", shown, error_text(fixture.error())));
      return Children{};
    }
    if (*fixture) return Children{};
    if (!collect_classified_project_guarded(canonical, membership_only, cached_disk_usage, prefer_cached, collector,
                                            session)) {
      return std::nullopt;
    }
    // The walk never descends into a project.
    return Children{};
  }

  // Reached when the marker is absent, could not be inspected, or is neither a link nor a regular
  // file.
  Children kept;
  // Views into candidates.names, matched to kept by index; both lists must grow together, and
  // outcome must stay alive until the priorities are set.
  std::vector<std::string_view> kept_names;
  for (const auto& name : candidates.names) {
    if (!discovery_session_is_active(session)) return std::nullopt;
    if (!text::is_valid_utf8(name) || should_skip_directory_name(name)) continue;
    auto child = handle.child_directory(name);
    // A child that comes back without a path is passed over quietly; an error or a path outside
    // the scope raises a warning.
    if (child && !*child) continue;
    if (!child || !canonical_path_components_are_inside(**child, scope_root)) {
      collector.raise_warning(
          fmt::format("rejected escaping or indeterminate directory entry {}", paths::display(canonical / name)));
      continue;
    }
    if (should_skip_directory(**child)) continue;
    // The 0 is a placeholder until the directory has been verified below.
    kept.push_back({0, std::move(**child)});
    kept_names.push_back(name);
  }
  if (candidates.more_entries) {
    collector.raise_warning(fmt::format("directory entry limit reached at {} under {}", kWalkEntriesExamined, shown));
  }
  // If the directory changed during the scan, all its children are dropped, as they may not belong
  // to what is there now.
  if (!handle.verify()) {
    collector.raise_warning(fmt::format("directory changed while it was scanned {}", shown));
    return Children{};
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i].priority = descriptor >= 0 ? directory_discovery_priority_at(descriptor, kept_names[i])
                                       : directory_discovery_priority(kept[i].path);
  }
  return kept;
}

}  // namespace

// Keeps the children in the order their names were examined; only the walk sorts them by priority.
std::optional<std::vector<fs::path>> inspect_walk_directory_guarded(const fs::path& directory,
                                                                    const fs::path& scope_root, bool membership_only,
                                                                    const CachedDiskUsageMap& cached_disk_usage,
                                                                    bool prefer_cached, DiscoveryCollector& collector,
                                                                    const IdeDiscoverySession* session) {
  auto children = inspect_walk_directory(directory, scope_root, membership_only, cached_disk_usage, prefer_cached,
                                         collector, session);
  if (!children) return std::nullopt;
  std::vector<fs::path> paths;
  paths.reserve(children->size());
  for (auto& child : *children) paths.push_back(std::move(child.path));
  return paths;
}

// False means only that the session stopped; an unusable root or a reached limit returns true and
// leaves its warnings in the collector.
bool discover_filesystem_breadth_first_guarded(const fs::path& search_root, bool membership_only,
                                               const CachedDiskUsageMap& cached_disk_usage, bool prefer_cached,
                                               DiscoveryCollector& collector, const IdeDiscoverySession* session) {
  auto canonical_result = canonical_discovery_directory(search_root);
  if (!canonical_result) {
    collector.raise_warning(fmt::format("search root is not a safe local directory {}: {}", paths::display(search_root),
                                        error_text(canonical_result.error())));
    return true;
  }
  const fs::path root = std::move(*canonical_result);
  // Looks upwards as well, since a search root deep inside an owned tree has no marker of its own.
  // Markers further down are met when each directory is inspected.
  const auto owned = clone_target_ownership::has_active_clone_target_ownership_marker_at_or_above(root);
  if (!owned) {
    collector.raise_warning(fmt::format("failed to inspect clone ownership marker at or above {}: {}",
                                        paths::display(root), error_text(owned.error())));
    return true;
  }
  if (*owned) return true;

  // Holds the root from the start, so an entry that resolves back to it is not walked again.
  std::set<std::string> visited{paths::display(root)};
  const auto inspect = [&](const fs::path& directory) {
    return inspect_walk_directory(directory, root, membership_only, cached_disk_usage, prefer_cached, collector,
                                  session);
  };
  auto root_children = inspect(root);
  if (!root_children) return false;
  if (collector_full(collector)) {
    // No warning when nothing is left to visit: a limit met exactly by the last project has cut
    // nothing off.
    if (!root_children->empty()) raise_result_limit(collector);
    return true;
  }

  struct Item {
    fs::path directory;
    unsigned depth = 0;
  };
  using Lane = std::deque<Item>;
  // One lane per child of the root, served in turn, one directory each. If A holds A1 and A2, and
  // B holds B1, the visits run A, B, A1, B1, A2. A huge subtree thus cannot use up the directory
  // limit before its siblings get a turn.
  std::deque<Lane> lanes;
  for (auto& child : sorted_prioritized_discovery_dirs(std::move(*root_children))) {
    if (!visited.insert(paths::display(child)).second) continue;
    lanes.push_back(Lane{Item{std::move(child), 1}});
  }

  while (!lanes.empty()) {
    Lane lane = std::move(lanes.front());
    lanes.pop_front();
    if (!discovery_session_is_active(session)) return false;
    // Tested before each inspection and includes the search root, which was counted above.
    if (collector.directories_seen >= kWalkDirectoryLimit) {
      collector.raise_warning(fmt::format("directory limit reached at {}", kWalkDirectoryLimit));
      return true;
    }
    if (lane.empty()) continue;
    Item item = std::move(lane.front());
    lane.pop_front();
    auto children = inspect(item.directory);
    if (!children) return false;
    if (collector_full(collector)) {
      if (!lane.empty() || !lanes.empty() || !children->empty()) raise_result_limit(collector);
      return true;
    }
    // A directory at the limit is still inspected, so a project there is found; only its children
    // are given up. Children of the root have depth 1.
    if (item.depth == kWalkDepthLimit) {
      if (!children->empty()) {
        collector.raise_warning(fmt::format("directory depth limit reached at {}", kWalkDepthLimit));
      }
    } else {
      for (auto& child : sorted_prioritized_discovery_dirs(std::move(*children))) {
        // Marked when queued, not when visited, so a directory reached by two routes cannot wait
        // in two lanes.
        if (!visited.insert(paths::display(child)).second) continue;
        lane.push_back(Item{std::move(child), item.depth + 1});
      }
    }
    // A lane with work left goes behind the others; an exhausted one is dropped, which lets the
    // loop end.
    if (!lane.empty()) lanes.push_back(std::move(lane));
  }
  return true;
}

}  // namespace velmora::ide_discovery
