#include "jps_watch/macos_source_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/paths.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using path_root_index::lies_under_or_equals;
using path_root_index::PathRootIndex;
using Clock = std::chrono::steady_clock;

// The watcher's private types; named, since the shared record holds them.
namespace native_watch {

constexpr std::uint32_t kUnknownFlags = 0x800000;
constexpr std::uint32_t kLayoutFlags = 0xE0;
constexpr std::uint32_t kContinuityFlags = 0xF;
constexpr std::uint32_t kItemChangeMask = 0x70FF00;
constexpr std::uint32_t kNamespaceChangeMask = 0x700B00;
constexpr std::uint32_t kItemTypeMask = 0x70000;
constexpr auto kFlushDeadline = std::chrono::seconds(3);
constexpr auto kHistoryDeadline = std::chrono::seconds(15);
constexpr auto kShutdownDeadline = std::chrono::seconds(3);
constexpr std::string_view kMarkerContentTag = "velmora-fsevents-barrier.v1\n";

MacWatcherStartupError invalid(std::string text) { return {MacWatcherStartupErrorKind::Invalid, std::move(text), 0}; }
MacWatcherStartupError unavailable(std::string text) { return MacWatcherStartupError::unavailable(std::move(text)); }
MacWatcherStartupError continuity_lost(std::string text) {
  return {MacWatcherStartupErrorKind::ContinuityLost, std::move(text), 0};
}

bool overlaps(const PathRootIndex& index, const fs::path& path) { return index.intersects(path); }

// Strictly below one of the roots; a root's own path is not inside.
bool inside(const PathRootIndex& index, const fs::path& path) {
  return std::ranges::any_of(index.roots(), [&](const fs::path& root) {
    return lies_under_or_equals(path, root) && path.native().size() != root.native().size();
  });
}

std::string watcher_errno_text(int error) { return std::strerror(error); }

struct ActiveBarrier {
  fs::path marker;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;  // device, inode
  std::optional<std::uint64_t> observed_through;
};

struct ActiveGenerationWriteWindow {
  std::optional<std::uint64_t> authorization;
  std::optional<std::uint64_t> activation;
  std::optional<std::uint64_t> activation_admission;
  std::optional<std::uint64_t> terminal;
  std::optional<std::uint64_t> terminal_admission;
  std::uint64_t sequence = 0;
  std::uint64_t start = 0;
  BoundedProtectedEvents admitted;
  BoundedProtectedEvents boundary;
  BoundedProtectedEvents late;
  bool armed = false;
  GenerationWindowPurpose purpose = GenerationWindowPurpose::Active;

  GenerationWindowToken token() const {
    return {.authorization = authorization,
            .activation = activation,
            .sequence = sequence,
            .start = start,
            .armed = armed,
            .purpose = purpose};
  }
};

enum class WriteClass { None, Admitted, Boundary, Late };

WriteClass runtime_write_classification(const ActiveGenerationWriteWindow& window, std::uint64_t admission,
                                        std::uint64_t event_id) {
  if (!window.armed) return WriteClass::None;
  if (window.terminal && window.terminal_admission) {
    if (event_id > *window.terminal || admission > *window.terminal_admission) return WriteClass::Late;
  }
  if (!window.activation || !window.activation_admission) return WriteClass::None;
  if (event_id <= *window.activation) return WriteClass::None;
  if (window.terminal && event_id > *window.terminal) return WriteClass::None;
  return admission > *window.activation_admission ? WriteClass::Admitted : WriteClass::Boundary;
}

struct StreamProgress {
  std::optional<MacWatcherStartupError> failure;
  std::uint64_t start_cursor = 0;
  std::uint64_t processed_event_id = 0;
  std::uint64_t callbacks_in_reduction = 0;
  bool history_done = false;
  std::optional<std::uint64_t> history_done_through;
  bool replay_guard_active = false;
  std::uint64_t replay_bound = 0;
  BoundedProtectedEvents replayed;
  std::uint64_t generation_revision = 0;
  std::optional<ActiveBarrier> barrier;
  std::optional<ActiveGenerationWriteWindow> window;
  std::uint64_t window_counter = 0;
  std::map<std::string, std::uint64_t> terminal_canaries;  // name -> the id of its creation
  std::optional<fs::path> removed_marker;                  // a finished barrier's marker, until its removal is reduced
};

constexpr std::size_t kTerminalCanaryLimit = 64;

// The typed requests a flush carries.
struct OrdinaryFlush {};
struct BeginWindow {
  GenerationWindowPurpose purpose;
};
struct AuthorizeWindow {
  GenerationWindowToken token;
};
struct CloseWindow {
  GenerationWindowToken token;
  std::string canary;
};
struct FinalizeWindow {
  GenerationWindowToken token;
};
using FlushKind = std::variant<OrdinaryFlush, BeginWindow, AuthorizeWindow, CloseWindow, FinalizeWindow>;

struct FlushAnswer {
  std::optional<MacWatcherStartupError> failure;
  std::uint64_t processed = 0;
  GenerationWindowToken token;
  std::optional<FinalizedGenerationWindow> finalized;
};

void mark_native_source_rescan(SourceJournalState& journal, std::string_view reason, std::uint32_t flags,
                               const fs::path& project_root, const fs::path& path) {
  SourceRescanDiagnostic diagnostic{.reason = "recoverable_source_rescan", .native_flags = {}, .path_key = {}};
  if (!journal.rescan && !journal.pending_rescan) {
    diagnostic.reason = std::string(reason);
    diagnostic.native_flags = flags;
    if (auto relative = paths::strip_prefix(path.native(), project_root.native()); relative && !relative->empty()) {
      diagnostic.path_key = sha256_hex(path.lexically_relative(project_root).native());
    }
  }
  mark_source_journal_with_reason(journal, std::move(diagnostic), false);
}

}  // namespace native_watch

using namespace native_watch;

struct MacSourceWatcher::Shared {
  fs::path project_root;
  fs::path device_relative_project;
  PathRootIndex source_roots;
  PathRootIndex watched_roots;
  PathRootIndex generation_watch_roots;
  PathRootIndex generation_owned_write_roots;
  std::vector<fs::path> watched_root_list;
  fs::path barrier_directory;
  std::shared_ptr<SharedSourceJournal> journal;
  std::shared_ptr<std::atomic<bool>> change_signal;
  platform::UniqueFd root_descriptor;
  std::int32_t volume_device = 0;

  mutable std::mutex progress_lock;
  std::condition_variable progress_changed;
  StreamProgress progress;
  mutable std::atomic<std::uint64_t> callbacks_begun = 0;
  std::atomic<std::uint64_t> callbacks_finished = 0;
  std::atomic<bool> invalidated = false;
  std::atomic<bool> generation_changed = false;

  std::unique_ptr<platform::FileEventStream> stream;
  std::mutex flush_serialization;
  std::atomic<bool> flush_timed_out = false;
  bool shut_down = false;

  bool quiescent_locked() const {
    return progress.callbacks_in_reduction == 0 &&
           callbacks_finished.load(std::memory_order_acquire) == callbacks_begun.fetch_add(0);
  }

  void invalidate_stream(const MacWatcherStartupError& error) {
    invalidated.store(true);
    {
      std::lock_guard guard(progress_lock);
      if (!progress.failure) progress.failure = error;
      progress_changed.notify_all();
    }
    std::lock_guard guard(journal->lock);
    mark_source_journal_for_rescan(journal->state);
  }

  void invalidate_nonblocking(const std::string& text) {
    invalidated.store(true);
    if (std::unique_lock guard(progress_lock, std::try_to_lock); guard.owns_lock()) {
      if (!progress.failure) progress.failure = unavailable(text);
    }
    progress_changed.notify_all();
    if (std::unique_lock guard(journal->lock, std::try_to_lock); guard.owns_lock()) {
      mark_source_journal_for_rescan(journal->state);
    }
  }

  void mark_event_processed(std::uint64_t id) {
    std::lock_guard guard(progress_lock);
    progress.processed_event_id = std::max(progress.processed_event_id, id);
    progress_changed.notify_all();
  }

  // One delivery of the stream, on the owner thread.
  void callback(std::span<const platform::FileEventRecord> records) {
    const std::uint64_t admission = callbacks_begun.fetch_add(1) + 1;
    {
      std::lock_guard guard(progress_lock);
      ++progress.callbacks_in_reduction;
      progress_changed.notify_all();
    }
    if (!invalidated.load(std::memory_order_acquire)) {
      if (auto reduced = reduce(records, admission); !reduced) invalidate_stream(reduced.error());
    }
    std::lock_guard guard(progress_lock);
    --progress.callbacks_in_reduction;
    callbacks_finished.fetch_add(1);
    progress_changed.notify_all();
  }

  WatcherResult<void> reduce(std::span<const platform::FileEventRecord> records, std::uint64_t admission) {
    if (records.size() > 250'000) return std::unexpected(invalid("FSEvents callback shape is invalid or oversized"));
    for (const auto& record : records) {
      const std::uint32_t flags = record.flags;
      if (flags >= kUnknownFlags) return std::unexpected(invalid("FSEvents callback contains unknown flags"));
      if (flags & kLayoutFlags) {
        return std::unexpected(invalid("FSEvents project root or mount layout changed during observation"));
      }
      if (flags & kContinuityFlags) {
        return std::unexpected(continuity_lost("FSEvents history has a dropped or wrapped continuity boundary"));
      }
      if (flags & platform::kFileEventHistoryDone) {
        if (!is_concrete_durable_event_id(record.id)) {
          return std::unexpected(invalid("FSEvents HistoryDone has a non-durable event id"));
        }
        std::lock_guard guard(progress_lock);
        progress.history_done = true;
        progress.history_done_through = std::max(progress.history_done_through.value_or(record.id), record.id);
        progress_changed.notify_all();
        continue;
      }
      if (!is_concrete_durable_event_id(record.id)) {
        return std::unexpected(invalid("FSEvents callback contains a non-durable event id"));
      }
      bool after_start = false;
      {
        std::lock_guard guard(progress_lock);
        after_start = record.id > progress.start_cursor;
      }
      if (record.path.empty() || record.path.size() > kProtectedPathLimit) {
        return std::unexpected(invalid("FSEvents callback path is empty or oversized"));
      }
      const fs::path path(record.path);
      const auto normalized = normalize_absolute_path(path);
      if (!normalized) return std::unexpected(invalid(normalized.error().text()));
      if (!lies_under_or_equals(path, project_root)) {
        return std::unexpected(invalid("FSEvents mapped path escapes the project"));
      }
      if (normalized->native() != path.native()) {
        return std::unexpected(invalid("FSEvents absolute path is not normalized"));
      }
      if (!after_start) continue;
      note_terminal_canary(path, record);
      if (record.flags & platform::kFileEventItemRemoved) {
        std::lock_guard guard(progress_lock);
        if (progress.removed_marker == path) progress.removed_marker.reset();
      }
      if (auto marker = reduce_barrier_marker(path, record.id); !marker) {
        return std::unexpected(marker.error());
      } else if (*marker) {
        continue;
      }
      if (overlaps(generation_watch_roots, path)) TRY(reduce_generation(path, record, admission));
      if (overlaps(watched_roots, path)) TRY(reduce_watched(path, record, admission));
      if (overlaps(source_roots, path)) reduce_source(path, flags);
      mark_event_processed(record.id);
    }
    std::lock_guard guard(progress_lock);
    progress_changed.notify_all();
    return {};
  }

  // A builder's terminal canary appearing in the barrier directory: the id that bounds its writes.
  void note_terminal_canary(const fs::path& path, const platform::FileEventRecord& record) {
    if ((record.flags & platform::kFileEventItemCreated) == 0 || path.parent_path() != barrier_directory) return;
    const std::string name = path.filename().native();
    if (!name.starts_with(kTerminalCanaryPrefix)) return;
    std::lock_guard guard(progress_lock);
    auto& canaries = progress.terminal_canaries;
    if (canaries.size() >= kTerminalCanaryLimit && !canaries.contains(name)) {
      canaries.erase(std::ranges::min_element(canaries, {}, [](const auto& entry) { return entry.second; }));
    }
    canaries.insert_or_assign(name, record.id);
  }

  // True when the record is the active barrier's marker (then nothing else is recorded for it).
  WatcherResult<bool> reduce_barrier_marker(const fs::path& path, std::uint64_t id) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    {
      std::lock_guard guard(progress_lock);
      if (!progress.barrier || progress.barrier->marker != path) return false;
      identity = progress.barrier->identity;
    }
    if (identity) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
          static_cast<std::uint64_t>(status.st_dev) != identity->first ||
          static_cast<std::uint64_t>(status.st_ino) != identity->second) {
        return std::unexpected(invalid("FSEvents admission barrier marker identity changed"));
      }
    }
    std::lock_guard guard(progress_lock);
    if (!progress.barrier) return std::unexpected(invalid("FSEvents admission barrier disappeared during callback"));
    if (progress.barrier->marker != path || progress.barrier->identity != identity) {
      return std::unexpected(invalid("FSEvents admission barrier changed during callback"));
    }
    progress.barrier->observed_through = std::max(progress.barrier->observed_through.value_or(id), id);
    progress.processed_event_id = std::max(progress.processed_event_id, id);
    progress_changed.notify_all();
    return true;
  }

  WatcherResult<void> add_protected(BoundedProtectedEvents& events, const fs::path& path,
                                    const platform::FileEventRecord& record) {
    if (auto inserted = insert_protected_event(project_root, events, path, record.id, record.flags); !inserted) {
      return std::unexpected(invalid(inserted.error().text()));
    }
    return {};
  }

  WatcherResult<void> classify_into(ActiveGenerationWriteWindow& window, WriteClass write, const fs::path& path,
                                    const platform::FileEventRecord& record) {
    switch (write) {
      case WriteClass::Admitted:
        return add_protected(window.admitted, path, record);
      case WriteClass::Boundary:
        return add_protected(window.boundary, path, record);
      case WriteClass::Late:
        return add_protected(window.late, path, record);
      case WriteClass::None:
        break;
    }
    return {};
  }

  WatcherResult<void> reduce_generation(const fs::path& path, const platform::FileEventRecord& record,
                                        std::uint64_t admission) {
    const bool owned_overlap = overlaps(generation_owned_write_roots, path);
    const bool owned_inside = inside(generation_owned_write_roots, path);
    const bool also_watched = overlaps(watched_roots, path);
    bool admitted = false;
    {
      std::lock_guard guard(progress_lock);
      if (progress.generation_revision == UINT64_MAX) {
        return std::unexpected(invalid("FSEvents generation revision overflowed"));
      }
      ++progress.generation_revision;
      if (owned_inside && progress.window) {
        const WriteClass write = runtime_write_classification(*progress.window, admission, record.id);
        admitted = write == WriteClass::Admitted;
        if (!also_watched) {
          if (auto added = classify_into(*progress.window, write, path, record); !added) return added;
        }
      }
    }
    if (!admitted) {
      change_signal->store(true, std::memory_order_release);
      if (owned_overlap) generation_changed.store(true, std::memory_order_release);
    }
    std::lock_guard guard(journal->lock);
    advance_source_journal_revision(journal->state);
    return {};
  }

  WatcherResult<void> reduce_watched(const fs::path& path, const platform::FileEventRecord& record,
                                     std::uint64_t admission) {
    bool owned = false;
    {
      std::lock_guard guard(progress_lock);
      if (inside(watched_roots, path) && !progress.replay_guard_active && progress.window) {
        const WriteClass write = runtime_write_classification(*progress.window, admission, record.id);
        if (auto added = classify_into(*progress.window, write, path, record); !added) return added;
        owned = write == WriteClass::Admitted;
      }
    }
    if (!owned) {
      std::lock_guard guard(journal->lock);
      mark_native_source_rescan(journal->state, "unowned_compiler_guard", record.flags, project_root, path);
    }
    return {};
  }

  void reduce_source(const fs::path& path, std::uint32_t flags) {
    std::lock_guard guard(journal->lock);
    if ((flags & kItemTypeMask) == platform::kFileEventItemIsFile && (flags & kItemChangeMask) != 0) {
      if (journal->state.rescan) return;
      const WallInstant now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      insert_source_journal_observation(
          journal->state, path,
          {.first_observed = now, .last_observed = now, .namespace_changed = (flags & kNamespaceChangeMask) != 0});
      return;
    }
    mark_native_source_rescan(journal->state, "unreducible_source_event", flags, project_root, path);
  }

  // ---- Barrier files ----

  Result<platform::UniqueFd> open_barrier_directory(bool repair) {
    const std::string name(kBarrierDirectoryName);
    if (::mkdirat(root_descriptor.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return VelmoraError::message(
          fmt::format("cannot create FSEvents admission barrier directory: {}", watcher_errno_text(errno)));
    }
    platform::UniqueFd directory(
        ::openat(root_descriptor.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!directory) {
      return VelmoraError::message(
          fmt::format("cannot open FSEvents admission barrier directory: {}", watcher_errno_text(errno)));
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
      return VelmoraError::message(
          fmt::format("cannot inspect FSEvents barrier directory descriptor: {}", watcher_errno_text(errno)));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        static_cast<std::int32_t>(status.st_dev) != volume_device) {
      return VelmoraError::message("FSEvents admission barrier directory is not an exact owner-only directory");
    }
    if ((status.st_mode & 07777) != 0700) {
      if (!repair) return VelmoraError::message("FSEvents barrier directory has unsafe legacy permissions");
      if (::fchmod(directory.get(), 0700) != 0) {
        return VelmoraError::message(
            fmt::format("cannot restrict FSEvents barrier directory permissions: {}", watcher_errno_text(errno)));
      }
    }
    return directory;
  }

  // ---- Owner side ----

  // Precheck (before the barrier) and the change at the barrier cursor, under the progress lock.
  std::optional<std::string> precheck_locked(const FlushKind& kind) {
    if (std::holds_alternative<OrdinaryFlush>(kind)) {
      if (progress.window) return "ordinary FSEvents flush cannot cross an active generation-write window";
    } else if (const auto* begin = std::get_if<BeginWindow>(&kind)) {
      (void)begin;
      if (progress.window) return "FSEvents generation-write window is already active";
      if (generation_changed.load(std::memory_order_acquire)) {
        return "project-local binary generation was invalidated outside an owned build window";
      }
    } else if (const auto* authorize = std::get_if<AuthorizeWindow>(&kind)) {
      if (!progress.window || progress.window->token() != authorize->token) {
        return "FSEvents generation-write authorization token does not match the active window";
      }
      if (generation_changed.load(std::memory_order_acquire)) {
        return "project-local binary generation was invalidated before write authorization";
      }
    } else if (const auto* close = std::get_if<CloseWindow>(&kind)) {
      if (!progress.window || progress.window->token() != close->token) {
        return "FSEvents terminal-bound close token does not match the active window";
      }
    } else if (const auto* finalize = std::get_if<FinalizeWindow>(&kind)) {
      if (!progress.window || progress.window->token() != finalize->token) {
        return "FSEvents generation-write window token does not match the active window";
      }
    }
    return std::nullopt;
  }

  FlushAnswer apply_locked(const FlushKind& kind, std::uint64_t cursor, std::uint64_t admission_read) {
    FlushAnswer answer{.failure = {}, .processed = cursor, .token = {}, .finalized = {}};
    const auto fail = [&](std::string text) {
      answer.failure = invalid(std::move(text));
      return answer;
    };
    if (std::holds_alternative<OrdinaryFlush>(kind)) return answer;
    const bool binary_invalidated = generation_changed.load(std::memory_order_acquire);
    if (const auto* begin = std::get_if<BeginWindow>(&kind)) {
      if (progress.window) return fail("cannot replace an unretired FSEvents ownership window");
      if (binary_invalidated)
        return fail("project-local binary generation was invalidated before the owned build window");
      if (progress.window_counter == UINT64_MAX) return fail("FSEvents generation-write window counter overflowed");
      ActiveGenerationWriteWindow window;
      window.sequence = ++progress.window_counter;
      window.start = cursor;
      window.purpose = begin->purpose;
      answer.token = window.token();
      progress.window = std::move(window);
      return answer;
    }
    if (const auto* authorize = std::get_if<AuthorizeWindow>(&kind)) {
      if (binary_invalidated) {
        return fail("project-local binary generation was invalidated at the write-authorization barrier");
      }
      if (!progress.window) return fail("FSEvents generation-write window disappeared before authorization");
      auto& window = *progress.window;
      const bool fresh = !window.authorization && !window.activation && !window.activation_admission &&
                         !window.terminal && !window.terminal_admission && !window.armed;
      if (window.token() != authorize->token || !fresh || cursor < window.start) {
        return fail("FSEvents generation-write window changed at authorization");
      }
      window.authorization = cursor;
      answer.token = window.token();
      return answer;
    }
    if (const auto* close = std::get_if<CloseWindow>(&kind)) {
      if (invalidated.load(std::memory_order_acquire) || binary_invalidated) {
        answer.failure =
            continuity_lost("FSEvents continuity or binary ownership was lost before terminal-bound close");
        return answer;
      }
      if (!quiescent_locked()) return fail("FSEvents callback admission was not quiescent at terminal-bound close");
      if (!progress.window) return fail("FSEvents generation-write window disappeared before terminal-bound close");
      auto& window = *progress.window;
      const std::uint64_t lower = window.activation.value_or(window.authorization.value_or(window.start));
      const auto canary = progress.terminal_canaries.find(close->canary);
      const std::uint64_t bound = canary == progress.terminal_canaries.end() ? 0 : canary->second;
      if (window.token() != close->token || window.activation.has_value() != window.activation_admission.has_value() ||
          window.terminal || window.terminal_admission || !window.armed || cursor < bound || bound <= lower) {
        return fail("terminal event bound does not close the exact active generation window");
      }
      progress.terminal_canaries.erase(canary);
      const auto above = [&](const BoundedProtectedEvents& events) {
        return std::ranges::any_of(events.events, [&](const auto& entry) { return entry.first.event_id() > bound; });
      };
      if (above(window.admitted) || above(window.boundary) || !window.late.events.empty()) {
        generation_changed.store(true, std::memory_order_release);
        change_signal->store(true);
        return fail("a protected FSEvents callback crossed the attested terminal bound before close");
      }
      window.terminal = bound;
      window.terminal_admission = admission_read;
      answer.processed = bound;
      answer.token = window.token();
      return answer;
    }
    const auto& finalize = std::get<FinalizeWindow>(kind);
    if (!progress.window) return fail("FSEvents generation-write window disappeared before finalization");
    auto& window = *progress.window;
    if (window.token() != finalize.token || window.activation.has_value() != window.activation_admission.has_value() ||
        window.terminal.has_value() != window.terminal_admission.has_value()) {
      return fail("FSEvents generation-write window changed before finalization");
    }
    if (!window.terminal) return fail("FSEvents generation-write window has no fixed end watermark");
    answer.token = window.token();
    answer.finalized = FinalizedGenerationWindow{.terminal_cursor = *window.terminal,
                                                 .admitted = std::move(window.admitted.events),
                                                 .boundary = std::move(window.boundary.events),
                                                 .late = std::move(window.late.events),
                                                 .purpose = window.purpose};
    progress.window.reset();
    return answer;
  }

  // The barrier: a fresh marker, read back through this stream with nothing in reduction.
  FlushAnswer run_owner_flush(platform::FileEventStream& owner, const FlushKind& kind, Clock::time_point deadline) {
    const auto failed = [](MacWatcherStartupError error) {
      FlushAnswer answer;
      answer.failure = std::move(error);
      return answer;
    };
    {
      std::lock_guard guard(progress_lock);
      if (progress.failure) return failed(*progress.failure);
      if (!progress.history_done || invalidated.load() || !quiescent_locked()) {
        return failed(invalid("FSEvents admission barrier was armed before replay settled"));
      }
      if (progress.barrier) return failed(invalid("FSEvents admission barrier is already active"));
      if (auto refused = precheck_locked(kind)) return failed(invalid(*refused));
    }
    auto token = platform::random_hex(16);
    if (!token) return failed(invalid(token.error().text()));
    const std::string name = ".marker-" + *token;
    const fs::path marker = barrier_directory / name;
    {
      std::lock_guard guard(progress_lock);
      progress.barrier = ActiveBarrier{.marker = marker, .identity = {}, .observed_through = {}};
    }
    const auto drop_barrier = [&] {
      std::lock_guard guard(progress_lock);
      progress.barrier.reset();
    };
    auto directory = open_barrier_directory(false);
    if (!directory) {
      drop_barrier();
      return failed(invalid(directory.error().text()));
    }
    platform::UniqueFd file(::openat(directory->get(), name.c_str(),
                                     O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) {
      drop_barrier();
      return failed(
          invalid(fmt::format("cannot create FSEvents admission barrier marker: {}", watcher_errno_text(errno))));
    }
    const auto remove_marker = [&] { return ::unlinkat(directory->get(), name.c_str(), 0) == 0; };
    const std::string content = std::string(kMarkerContentTag) + *token + "\n";
    struct stat status {};
    if (::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fdatasync(file.get()) != 0 || ::fstat(file.get(), &status) != 0) {
      const int error = errno;
      drop_barrier();
      remove_marker();
      return failed(
          invalid(fmt::format("cannot fsync FSEvents admission barrier marker: {}", watcher_errno_text(error))));
    }
    {
      std::lock_guard guard(progress_lock);
      if (!progress.barrier) {
        remove_marker();
        return failed(invalid("FSEvents admission barrier disappeared before identity binding"));
      }
      if (progress.barrier->marker != marker || progress.barrier->identity) {
        progress.barrier.reset();
        remove_marker();
        return failed(invalid("FSEvents admission barrier changed before identity binding"));
      }
      progress.barrier->identity = {static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino)};
    }
    bool timed_out = false;
    std::optional<MacWatcherStartupError> failure;
    for (;;) {
      {
        std::lock_guard guard(progress_lock);
        if (progress.failure) {
          failure = progress.failure;
          break;
        }
        if (progress.barrier && progress.barrier->observed_through && !invalidated.load() && quiescent_locked()) break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      owner.pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    }
    drop_barrier();
    {
      std::lock_guard guard(progress_lock);
      progress.removed_marker = marker;
    }
    if (!remove_marker()) {
      std::lock_guard guard(progress_lock);
      progress.removed_marker.reset();
    }
    // The marker's removal is reduced before the answer, so no record of this flush's own trails
    // it into the caller's next step (an activation needs a stream between callbacks).
    while (!failure && !timed_out) {
      {
        std::lock_guard guard(progress_lock);
        if (progress.failure) failure = progress.failure;
        if (!progress.removed_marker && quiescent_locked()) break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      owner.pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    }
    if (failure) return failed(*failure);
    if (timed_out) return failed(unavailable("FSEvents synchronous flush timed out"));
    std::lock_guard guard(progress_lock);
    const std::uint64_t admission_read = callbacks_begun.fetch_add(0);
    return apply_locked(kind, progress.processed_event_id, admission_read);
  }
};

namespace {

using SharedPtr = std::shared_ptr<MacSourceWatcher::Shared>;

struct FlushExchange {
  std::promise<FlushAnswer> reply;
  std::atomic<int> state = 0;  // 0 pending, 1 delivered, 2 abandoned
};

WatcherResult<FlushAnswer> request_flush_typed(const SharedPtr& shared, FlushKind kind) {
  std::lock_guard serial(shared->flush_serialization);
  if (shared->flush_timed_out.load(std::memory_order_acquire)) {
    return std::unexpected(unavailable("FSEvents synchronous flush previously timed out"));
  }
  if (!shared->stream || shared->stream->finished()) {
    return std::unexpected(unavailable("FSEvents run-loop is not alive"));
  }
  auto exchange = std::make_shared<FlushExchange>();
  auto future = exchange->reply.get_future();
  const auto deadline = Clock::now() + kFlushDeadline;
  MacSourceWatcher::Shared* raw = shared.get();
  const auto posted = shared->stream->post([raw, exchange, kind, deadline](platform::FileEventStream& owner) {
    if (exchange->state.load() == 2 || Clock::now() >= deadline) return false;
    FlushAnswer answer = raw->run_owner_flush(owner, kind, deadline);
    int pending = 0;
    const bool claimed = exchange->state.compare_exchange_strong(pending, 1);
    const bool failed = answer.failure.has_value();
    if (failed) raw->invalidate_stream(*answer.failure);
    if (claimed) exchange->reply.set_value(std::move(answer));
    return claimed && !failed;
  });
  if (!posted) return std::unexpected(unavailable("FSEvents owner command channel is closed"));
  if (future.wait_until(deadline) != std::future_status::ready) {
    int pending = 0;
    exchange->state.compare_exchange_strong(pending, 2);
    if (pending != 1) {
      shared->flush_timed_out.store(true, std::memory_order_release);
      shared->invalidate_nonblocking("FSEvents synchronous flush timed out");
      return std::unexpected(unavailable("FSEvents synchronous flush timed out"));
    }
  }
  FlushAnswer answer = future.get();
  if (answer.failure) return std::unexpected(*answer.failure);
  return answer;
}

}  // namespace

MacSourceWatcher::MacSourceWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

MacSourceWatcher::~MacSourceWatcher() { (void)shutdown_bounded(); }

WatcherResult<std::shared_ptr<MacSourceWatcher>> MacSourceWatcher::start_with_generation(
    MacSourceWatcherInputs inputs) {
  if (!is_concrete_durable_event_id(inputs.since_when)) {
    return std::unexpected(invalid("FSEvents stream requires a concrete durable cursor"));
  }
  if (inputs.identity.device_relative_project.native().find('\0') != std::string::npos) {
    return std::unexpected(invalid("device-relative FSEvents path contains NUL"));
  }
  const auto& ownership = inputs.identity.project_ownership;
  const auto normalized = normalize_absolute_path(ownership.path);
  if (!normalized) return std::unexpected(invalid(normalized.error().text()));
  if (normalized->native() != ownership.path.native() || !ownership.device ||
      static_cast<std::int32_t>(*ownership.device) != inputs.identity.volume_device) {
    return std::unexpected(invalid("FSEvents project-root ownership is inconsistent with its volume"));
  }
  if (!ownership.inode) return std::unexpected(invalid("FSEvents project-root ownership has no inode"));
  platform::UniqueFd root(::open(ownership.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!root) {
    return std::unexpected(
        invalid(fmt::format("cannot bind FSEvents barrier project root: {}", watcher_errno_text(errno))));
  }
  if (auto bound = validate_bound_project_root(ownership.path, root.get(), *ownership.device, *ownership.inode,
                                               inputs.identity.volume_device);
      !bound) {
    return std::unexpected(invalid(bound.error().text()));
  }

  auto shared = std::make_shared<Shared>();
  shared->project_root = ownership.path;
  shared->device_relative_project = inputs.identity.device_relative_project;
  shared->source_roots = PathRootIndex::from(inputs.source_roots);
  shared->watched_roots = PathRootIndex::from(inputs.watched_roots);
  shared->generation_watch_roots = PathRootIndex::from(inputs.generation_watch_roots);
  shared->generation_owned_write_roots = PathRootIndex::from(inputs.generation_owned_write_roots);
  shared->watched_root_list = inputs.watched_roots;
  shared->barrier_directory = ownership.path / kBarrierDirectoryName;
  shared->journal = std::move(inputs.journal);
  shared->change_signal = std::move(inputs.change_signal);
  shared->root_descriptor = std::move(root);
  shared->volume_device = inputs.identity.volume_device;
  shared->progress.start_cursor = inputs.since_when;
  shared->progress.processed_event_id = inputs.since_when;
  shared->progress.replay_bound = inputs.replay_bound;
  shared->progress.replay_guard_active = !inputs.watched_roots.empty();

  const auto& barrier = shared->barrier_directory;
  const auto touches = [&](const fs::path& other) {
    return lies_under_or_equals(barrier, other) || lies_under_or_equals(other, barrier);
  };
  if (std::ranges::any_of(inputs.source_roots, touches) || std::ranges::any_of(inputs.watched_roots, touches)) {
    return std::unexpected(invalid("FSEvents admission barrier overlaps a source, compile-system, or output root"));
  }
  if (auto directory = shared->open_barrier_directory(true); !directory) {
    return std::unexpected(invalid(directory.error().text()));
  }

  MacSourceWatcher::Shared* raw = shared.get();
  auto stream = platform::FileEventStream::create(
      shared->project_root, [raw](std::span<const platform::FileEventRecord> records) { raw->callback(records); },
      std::move(inputs.stream));
  if (!stream)
    return std::unexpected(
        unavailable(fmt::format("cannot create device-relative FSEvents stream: {}", stream.error().text())));
  shared->stream = std::move(*stream);
  if (auto started = shared->stream->start(); !started) {
    shared->stream.reset();
    return std::unexpected(
        unavailable(fmt::format("cannot start FSEvents run-loop thread: {}", started.error().text())));
  }
  return std::shared_ptr<MacSourceWatcher>(new MacSourceWatcher(std::move(shared)));
}

WatcherResult<void> MacSourceWatcher::wait_for_history() {
  std::unique_lock guard(shared_->progress_lock);
  const bool reached = shared_->progress_changed.wait_for(guard, kHistoryDeadline, [&] {
    return shared_->progress.failure.has_value() || (shared_->progress.history_done && shared_->quiescent_locked());
  });
  if (shared_->progress.failure) return std::unexpected(*shared_->progress.failure);
  if (!reached) return std::unexpected(unavailable("FSEvents history replay did not reach HistoryDone"));
  return {};
}

WatcherResult<void> MacSourceWatcher::finish_replay_guard() {
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  if (!progress.history_done)
    return std::unexpected(unavailable("FSEvents replay guard cannot finish before HistoryDone"));
  if (!shared_->quiescent_locked()) {
    return std::unexpected(unavailable("FSEvents replay guard cannot finish during a callback"));
  }
  if (progress.failure) return std::unexpected(*progress.failure);
  // A fresh start expects no protected replay: anything collected is an unproved history.
  if (progress.replayed.records != 0 || !progress.replayed.events.empty() || progress.replayed.path_bytes != 0) {
    return std::unexpected(invalid("FSEvents replay protected-event proof is incomplete"));
  }
  progress.replay_guard_active = false;
  return {};
}

std::optional<std::string> MacSourceWatcher::shutdown_bounded() {
  std::unique_ptr<platform::FileEventStream> stream;
  {
    std::lock_guard guard(shared_->progress_lock);
    if (shared_->shut_down) return std::nullopt;
    shared_->shut_down = true;
  }
  stream = std::move(shared_->stream);
  if (!stream) return std::nullopt;
  (void)stream->post([](platform::FileEventStream&) { return false; });
  if (stream->join_within(kShutdownDeadline)) return std::nullopt;
  shared_->flush_timed_out.store(true, std::memory_order_release);
  shared_->invalidate_nonblocking("FSEvents bounded shutdown timed out");
  try {
    std::thread([keep = shared_, owned = std::move(stream)]() mutable { owned.reset(); }).detach();
  } catch (const std::system_error& error) {
    return fmt::format(
        "FSEvents owner did not settle before the bounded shutdown deadline; cannot retain ownership "
        "of timed-out FSEvents flush cleanup: {}",
        error.what());
  }
  return "FSEvents owner did not settle before the bounded shutdown deadline";
}

Result<std::uint64_t> MacSourceWatcher::flush_processed_event_id() {
  auto flushed = flush_processed_event_id_for_startup();
  if (!flushed) return VelmoraError::message(flushed.error().message);
  return *flushed;
}

WatcherResult<std::uint64_t> MacSourceWatcher::flush_processed_event_id_for_startup() {
  auto answer = request_flush_typed(shared_, OrdinaryFlush{});
  if (!answer) return std::unexpected(answer.error());
  return answer->processed;
}

Result<GenerationWindowToken> MacSourceWatcher::begin_generation_write_window(GenerationWindowPurpose purpose) {
  auto answer = request_flush_typed(shared_, BeginWindow{purpose});
  if (!answer) return VelmoraError::message(answer.error().message);
  return answer->token;
}

Result<GenerationWindowToken> MacSourceWatcher::authorize_generation_write_window(const GenerationWindowToken& token) {
  auto answer = request_flush_typed(shared_, AuthorizeWindow{token});
  if (!answer) return VelmoraError::message(answer.error().message);
  return answer->token;
}

std::expected<std::uint64_t, WindowCloseFailure> MacSourceWatcher::close_generation_write_window_at_terminal_bound(
    const GenerationWindowToken& token, const std::string& canary) {
  auto answer = request_flush_typed(shared_, CloseWindow{token, canary});
  if (!answer) {
    return std::unexpected(
        WindowCloseFailure{.text = answer.error().message,
                           .recoverable = answer.error().kind == MacWatcherStartupErrorKind::ContinuityLost});
  }
  return answer->processed;
}

Status MacSourceWatcher::close_generation_write_window_at_settlement(const GenerationWindowToken& token) {
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  if (!progress.window || progress.window->token() != token || progress.window->terminal) {
    return VelmoraError::message("terminal event bound does not close the exact active generation window");
  }
  const std::uint64_t lower =
      progress.window->activation.value_or(progress.window->authorization.value_or(progress.window->start));
  progress.window->terminal = TRY(clamp_time_query_cursor_to_processed_boundary(
      TRY(current_device_event_id(shared_->volume_device)), progress.processed_event_id, lower));
  progress.window->terminal_admission = shared_->callbacks_begun.fetch_add(0);
  return ok();
}

Result<FinalizedGenerationWindow> MacSourceWatcher::finalize_generation_write_window(
    const GenerationWindowToken& token) {
  auto answer = request_flush_typed(shared_, FinalizeWindow{token});
  if (!answer) return VelmoraError::message(answer.error().message);
  if (!answer->finalized || answer->finalized->purpose != token.purpose) {
    return VelmoraError::message("FSEvents owner returned the wrong generation-window final acknowledgement");
  }
  return std::move(*answer->finalized);
}

Result<GenerationWindowToken> MacSourceWatcher::activate_generation_write_window_for_admission_with_cursor_sample(
    const GenerationWindowToken& token, std::uint64_t expected_revision, std::optional<std::uint64_t> frozen_revision,
    const std::function<Status()>& action) {
  const bool preload = token.purpose == GenerationWindowPurpose::Preload;
  if (!preload && !frozen_revision) {
    return VelmoraError::message("JPS request commit has no frozen source-journal revision");
  }
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost before JPS request commit");
  std::lock_guard guard(shared_->progress_lock);
  auto& progress = shared_->progress;
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost at JPS request commit");
  if (progress.failure) return VelmoraError::message(progress.failure->message);
  if (!shared_->quiescent_locked()) {
    return VelmoraError::message("FSEvents callback was in progress at the final JPS request commit boundary");
  }
  if (shared_->change_signal->load(std::memory_order_acquire) || progress.generation_revision != expected_revision) {
    return VelmoraError::message("JPS generation inputs changed at the final request commit boundary");
  }
  if (generation_changed()) {
    return VelmoraError::message("project-local binary generation was invalidated before JPS request commit");
  }
  if (!progress.window) return VelmoraError::message("FSEvents generation-write window is not active");
  auto& window = *progress.window;
  if (window.token() != token || !window.authorization || window.activation || window.activation_admission ||
      window.terminal || window.terminal_admission || window.armed) {
    return VelmoraError::message("FSEvents generation-write activation token does not match the authorized window");
  }
  if (!preload) {
    std::lock_guard journal(shared_->journal->lock);
    const auto& state = shared_->journal->state;
    if (state.revision != *frozen_revision || state.rescan || state.continuity_lost) {
      return VelmoraError::message("JPS filesystem state changed at the final request commit boundary");
    }
  }
  if (progress.processed_event_id < *window.authorization) {
    return VelmoraError::message("greatest fully reduced FSEvents cursor precedes write authorization");
  }
  const std::uint64_t activation = TRY(clamp_time_query_cursor_to_processed_boundary(
      TRY(current_device_event_id(shared_->volume_device)), progress.processed_event_id, *window.authorization));
  const std::uint64_t admission = shared_->callbacks_begun.fetch_add(0);
  TRY(action());
  if (invalidated()) {
    return VelmoraError::message("FSEvents continuity was lost after JPS request commit and before activation");
  }
  window.activation = activation;
  window.activation_admission = admission;
  window.armed = true;
  return window.token();
}

Result<std::uint64_t> MacSourceWatcher::generation_revision() const {
  if (invalidated()) return VelmoraError::message("FSEvents continuity was lost before generation revalidation");
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.generation_revision;
}

bool MacSourceWatcher::generation_changed() const noexcept {
  return shared_->generation_changed.load(std::memory_order_acquire);
}
bool MacSourceWatcher::invalidated() const noexcept { return shared_->invalidated.load(std::memory_order_acquire); }

std::optional<MacWatcherStartupError> MacSourceWatcher::failure() const {
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.failure;
}

std::uint64_t MacSourceWatcher::processed_event_id() const {
  std::lock_guard guard(shared_->progress_lock);
  return shared_->progress.processed_event_id;
}

const std::shared_ptr<std::atomic<bool>>& MacSourceWatcher::change_signal() const noexcept {
  return shared_->change_signal;
}

Status reset_source_journal_nonblocking(SharedSourceJournal& journal) {
  std::unique_lock guard(journal.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    return VelmoraError::message("JPS source journal is still owned by the retired FSEvents callback");
  }
  journal.state = SourceJournalState{};
  return ok();
}

namespace {

std::vector<fs::path> fresh_watched_roots(const NativeWatchLaunch& launch, const std::vector<fs::path>& output_roots) {
  std::vector<fs::path> watched{launch.compile_server_root};
  watched.insert(watched.end(), output_roots.begin(), output_roots.end());
  watched.insert(watched.end(), launch.generation_watch_roots.begin(), launch.generation_watch_roots.end());
  return watched;
}

WatcherResult<VolumeIdentity> discover_identity(const NativeWatchLaunch& launch, const std::vector<fs::path>& sources,
                                                const std::vector<fs::path>& outputs) {
  auto identity = VolumeIdentity::discover(launch.project_root, launch.compile_server_root, launch.fs_state_path,
                                           sources, outputs, launch.generation_watch_roots);
  if (!identity) return std::unexpected(invalid(identity.error().text()));
  return *identity;
}

// Starts at `cursor` and proves the start: history done, a barrier, the same volume, no replay.
WatcherResult<std::shared_ptr<MacSourceWatcher>> start_and_prove(
    const NativeWatchLaunch& launch, const VolumeIdentity& identity, const std::vector<fs::path>& source_roots,
    const std::vector<fs::path>& output_roots, std::shared_ptr<SharedSourceJournal> journal,
    std::shared_ptr<std::atomic<bool>> change_signal, std::uint64_t cursor, platform::FileEventStreamOptions stream) {
  auto watcher =
      TRY(MacSourceWatcher::start_with_generation({.identity = identity,
                                                   .source_roots = source_roots,
                                                   .watched_roots = fresh_watched_roots(launch, output_roots),
                                                   .generation_watch_roots = launch.generation_watch_roots,
                                                   .generation_owned_write_roots = launch.generation_owned_write_roots,
                                                   .change_signal = std::move(change_signal),
                                                   .journal = std::move(journal),
                                                   .since_when = cursor,
                                                   .replay_bound = cursor,
                                                   .stream = std::move(stream)}));
  TRY(watcher->wait_for_history());
  TRY(watcher->flush_processed_event_id_for_startup());
  const VolumeIdentity current = TRY(discover_identity(launch, source_roots, output_roots));
  if (current != identity) return std::unexpected(invalid("project volume identity changed during FSEvents start"));
  TRY(watcher->finish_replay_guard());
  return watcher;
}

}  // namespace

WatcherResult<NativeWatcherStart> start_watcher_with_restart_resume(const NativeWatchLaunch& launch,
                                                                    const std::vector<fs::path>& source_roots,
                                                                    const std::vector<fs::path>& output_roots,
                                                                    std::shared_ptr<SharedSourceJournal> journal,
                                                                    std::shared_ptr<std::atomic<bool>> change_signal,
                                                                    platform::FileEventStreamOptions stream) {
  const VolumeIdentity identity = TRY(discover_identity(launch, source_roots, output_roots));
  // No checkpoint is ever published here, so none is recognised either; an occupant stays.
  struct stat status {};
  if (::lstat(launch.checkpoint_path.c_str(), &status) == 0) {
    return std::unexpected(
        invalid("durable FSEvents checkpoint is not a recognized integrity-bound project checkpoint"));
  }
  if (errno != ENOENT) {
    return std::unexpected(invalid(fmt::format("cannot read durable FSEvents checkpoint `{}`: {}",
                                               launch.checkpoint_path.string(), watcher_errno_text(errno))));
  }
  auto cursor = current_device_event_id(identity.volume_device);
  if (!cursor) return std::unexpected(unavailable(cursor.error().text()));
  auto watcher = TRY(start_and_prove(launch, identity, source_roots, output_roots, std::move(journal),
                                     std::move(change_signal), *cursor, std::move(stream)));
  return NativeWatcherStart{.watcher = std::move(watcher),
                            .rescan_required = true,
                            .restart_reason = HeadlessJpsRestartReason::AbsentOrLegacyCheckpoint};
}

Result<std::shared_ptr<MacSourceWatcher>> start_replacement_watcher_from_terminal_bound(
    const NativeWatchLaunch& launch, const std::vector<fs::path>& source_roots,
    const std::vector<fs::path>& output_roots, std::shared_ptr<SharedSourceJournal> journal,
    std::shared_ptr<std::atomic<bool>> change_signal, std::uint64_t terminal_bound,
    platform::FileEventStreamOptions stream) {
  if (!is_concrete_durable_event_id(terminal_bound)) {
    return VelmoraError::message("replacement FSEvents watcher has a non-durable terminal bound");
  }
  auto identity = discover_identity(launch, source_roots, output_roots);
  if (!identity) return VelmoraError::message(identity.error().message);
  if (change_signal->load(std::memory_order_acquire)) {
    return VelmoraError::message("project generation changed before replacement FSEvents replay");
  }
  if (auto reset = reset_source_journal_nonblocking(*journal); !reset) {
    return VelmoraError::message(
        fmt::format("cannot reset the retired FSEvents source journal: {}", reset.error().text()));
  }
  const std::uint64_t cursor = TRY(current_device_event_id(identity->volume_device));
  auto watcher = start_and_prove(launch, *identity, source_roots, output_roots, std::move(journal), change_signal,
                                 cursor, std::move(stream));
  if (!watcher)
    return VelmoraError::message(fmt::format("cannot start replacement FSEvents watcher: {}", watcher.error().message));
  if ((*watcher)->generation_changed()) {
    return VelmoraError::message("project-local binary generation changed after the recovered terminal bound");
  }
  return *watcher;
}

}  // namespace velmora::headless_jps
