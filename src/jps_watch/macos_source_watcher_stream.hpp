/*
 * Turns the records of one FSEvents stream into source-journal marks and per-window event lists,
 * and gives the owner thread a way to learn that the stream has caught up. Each delivery gets an
 * admission number and is reduced record by record; an error there invalidates the stream. A flush
 * creates a marker file, pumps the stream until that marker comes back with no callback in
 * reduction, and then applies its request. A write window moves through begin, authorize, close
 * and finalize in that order. Progress state sits under progress_lock and the journal under its
 * own lock, and one is released before the other is taken.
 */
#pragma once
// The native watcher's stream side, for its own sources only: the typed records and flushes, and
// the state one stream shares with its callers (the callback reduction, the barrier files and the
// owner's flushes).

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

// Used with >= instead of as a mask, so bit 23 or anything above it is refused: 0x7FFFFF passes
// the test, 0x800000 does not.
constexpr std::uint32_t kUnknownFlags = 0x800000;
constexpr std::uint32_t kLayoutFlags = 0xE0;
// With kLayoutFlags this covers 0xEF. Bit 0x10 stays out of both masks because the history-done
// record carries it and must reach its own branch in reduce.
constexpr std::uint32_t kContinuityFlags = 0xF;
constexpr std::uint32_t kItemChangeMask = 0x70FF00;
// A subset of kItemChangeMask, so a namespace change is also a change. For example 0x1000 matches
// only kItemChangeMask, while 0x800 matches both and sets namespace_changed on the journal
// observation.
constexpr std::uint32_t kNamespaceChangeMask = 0x700B00;
// Shares no bit with kItemChangeMask, so reduce_source can test what an item is separately from
// what happened to it.
constexpr std::uint32_t kItemTypeMask = 0x70000;
constexpr auto kFlushDeadline = std::chrono::seconds(3);
constexpr auto kHistoryDeadline = std::chrono::seconds(15);
constexpr auto kShutdownDeadline = std::chrono::seconds(3);
// Ends in a newline, so a marker file holds two lines: this tag, then the random token that is
// also part of its name.
inline constexpr std::string_view kMarkerContentTag = "velmora-fsevents-barrier.v1\n";

inline MacWatcherStartupError invalid(std::string text) { return {MacWatcherStartupErrorKind::Invalid, std::move(text), 0}; }
inline MacWatcherStartupError unavailable(std::string text) { return MacWatcherStartupError::unavailable(std::move(text)); }
inline MacWatcherStartupError continuity_lost(std::string text) {
  return {MacWatcherStartupErrorKind::ContinuityLost, std::move(text), 0};
}

inline bool overlaps(const PathRootIndex& index, const fs::path& path) { return index.intersects(path); }

// Strictly below one of the roots; a root's own path is not inside.
inline bool inside(const PathRootIndex& index, const fs::path& path) {
  // Once lies_under_or_equals holds, equal lengths can only mean the same path, so comparing sizes
  // is enough to drop the root itself.
  return std::ranges::any_of(index.roots(), [&](const fs::path& root) {
    return lies_under_or_equals(path, root) && path.native().size() != root.native().size();
  });
}

// Copies the text at once, since the buffer strerror returns may be overwritten by a later call.
inline std::string watcher_errno_text(int error) { return std::strerror(error); }

// The one marker a running flush waits for. The identity is empty from arming until the file has
// been created and inspected; observed_through is empty until a record for the marker arrives, and
// then holds the highest id seen for it.
struct ActiveBarrier {
  fs::path marker;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;  // device, inode
  std::optional<std::uint64_t> observed_through;
};

// One ownership window over the generation write roots. Event ids (activation, terminal) bound it
// in stream order, and the matching admission numbers bound it by callback, because a late
// callback can still carry a low event id. Each id and its admission are set together; close and
// finalize refuse a window where only one of the activation pair is present.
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

  // The terminal and the admission numbers are left out, so closing a window does not change its
  // token and the same token still finalizes it. Authorization, activation and arming do change
  // it, which makes a token taken before one of those steps stop matching.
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

// Decides whose write an event is. Take activation 100 read at admission 7, and terminal 200 read
// at admission 12. Event 100 is None; event 101 is Boundary in callback 7 and Admitted in callback
// 8. Event 201 is Late, and so is event 150 if it arrives in callback 13.
inline WriteClass runtime_write_classification(const ActiveGenerationWriteWindow& window, std::uint64_t admission,
                                        std::uint64_t event_id) {
  if (!window.armed) return WriteClass::None;
  // Tested before the activation checks, so an event past either terminal limit is Late whatever
  // its position relative to the activation.
  if (window.terminal && window.terminal_admission) {
    if (event_id > *window.terminal || admission > *window.terminal_admission) return WriteClass::Late;
  }
  if (!window.activation || !window.activation_admission) return WriteClass::None;
  if (event_id <= *window.activation) return WriteClass::None;
  if (window.terminal && event_id > *window.terminal) return WriteClass::None;
  // An event after the activation id but delivered in a callback that had already begun at
  // activation cannot be credited to the window, so it is kept apart as Boundary.
  return admission > *window.activation_admission ? WriteClass::Admitted : WriteClass::Boundary;
}

// Guarded by Shared::progress_lock. The first failure is kept and later ones do not replace it, so
// callers see the original cause.
struct StreamProgress {
  std::optional<MacWatcherStartupError> failure;
  // Records at or below this id are still checked for valid flags and path, but are not reduced.
  std::uint64_t start_cursor = 0;
  // Only moves forward, through max, and becomes the cursor a successful flush applies its request
  // at.
  std::uint64_t processed_event_id = 0;
  std::uint64_t callbacks_in_reduction = 0;
  bool history_done = false;
  std::optional<std::uint64_t> history_done_through;
  // While set, watched-path records are not credited to a window, so they mark the journal for a
  // rescan.
  bool replay_guard_active = false;
  std::uint64_t replay_bound = 0;
  BoundedProtectedEvents replayed;
  std::uint64_t generation_revision = 0;
  std::optional<ActiveBarrier> barrier;
  std::optional<ActiveGenerationWriteWindow> window;
  // Source of window sequence numbers. It is raised before use, so the first window gets 1, and a
  // begin is refused at the maximum instead of wrapping to a number already handed out.
  std::uint64_t window_counter = 0;
  std::map<std::string, std::uint64_t> terminal_canaries;  // name -> the id of its creation
  std::optional<fs::path> removed_marker;                  // a finished barrier's marker, until its removal is reduced
};

// When the map is full and a new name appears, the entry with the lowest event id is evicted. A
// close that names an evicted canary fails as if that canary had never been seen.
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

// With failure set, the other fields carry no result. On success processed is the barrier cursor,
// except for a close, which reports the canary's id instead. Callers must carry on with the
// returned token, since authorization changes it.
struct FlushAnswer {
  std::optional<MacWatcherStartupError> failure;
  std::uint64_t processed = 0;
  GenerationWindowToken token;
  std::optional<FinalizedGenerationWindow> finalized;
};

inline void mark_native_source_rescan(SourceJournalState& journal, std::string_view reason, std::uint32_t flags,
                               const fs::path& project_root, const fs::path& path) {
  SourceRescanDiagnostic diagnostic{.reason = "recoverable_source_rescan", .native_flags = {}, .path_key = {}};
  // Only the first cause gets a detailed diagnostic. When a rescan is already set or pending, the
  // generic reason goes in with no flags and no path.
  if (!journal.rescan && !journal.pending_rescan) {
    diagnostic.reason = std::string(reason);
    diagnostic.native_flags = flags;
    if (auto relative = paths::strip_prefix(path.native(), project_root.native()); relative && !relative->empty()) {
      // The diagnostic carries a SHA-256 of the project-relative path, not the path itself. The
      // key stays empty when nothing is left after stripping the root.
      diagnostic.path_key = sha256_hex(path.lexically_relative(project_root).native());
    }
  }
  mark_source_journal_with_reason(journal, std::move(diagnostic), false);
}

}  // namespace native_watch

using namespace native_watch;

// State shared by the stream's callback and the owner's flushes. The atomics can be read without a
// lock, but decisions that combine them with progress are made under progress_lock.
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
  // The barrier directory is created and opened relative to this descriptor, so a project path
  // that is renamed or replaced later does not redirect it.
  platform::UniqueFd root_descriptor;
  std::int32_t volume_device = 0;

  mutable std::mutex progress_lock;
  std::condition_variable progress_changed;
  StreamProgress progress;
  // Mutable because quiescent_locked is const yet reads it with fetch_add(0). It also supplies the
  // admission numbers, starting at 1.
  mutable std::atomic<std::uint64_t> callbacks_begun = 0;
  std::atomic<std::uint64_t> callbacks_finished = 0;
  // Once true, callbacks are still counted but no longer reduced, and a flush cannot pass its
  // barrier.
  std::atomic<bool> invalidated = false;
  // Set when a change that was not admitted overlaps an owned write root, or when close finds
  // events past its bound. It makes begin, authorize and close refuse.
  std::atomic<bool> generation_changed = false;

  std::unique_ptr<platform::FileEventStream> stream;
  std::mutex flush_serialization;
  std::atomic<bool> flush_timed_out = false;
  bool shut_down = false;

  // Needs progress_lock. The begun count rises before a callback takes the lock and the finished
  // count rises last, so a callback that has started but not yet locked already makes this false.
  // A read-modify-write of zero reads the latest value in the atomic's modification order, which a
  // plain load need not do.
  bool quiescent_locked() const {
    return progress.callbacks_in_reduction == 0 &&
           callbacks_finished.load(std::memory_order_acquire) == callbacks_begun.fetch_add(0);
  }

  void invalidate_stream(const MacWatcherStartupError& error) {
    // Set before any lock is taken, so callbacks that start from here on skip reduction even while
    // this thread waits for progress_lock.
    invalidated.store(true);
    {
      std::lock_guard guard(progress_lock);
      if (!progress.failure) progress.failure = error;
      progress_changed.notify_all();
    }
    std::lock_guard guard(journal->lock);
    mark_source_journal_for_rescan(journal->state);
  }

  // For callers that must not wait. If a lock is held elsewhere, that part of the bookkeeping is
  // dropped and only the atomic flag is certain to be set. A flush that sees the flag without a
  // recorded failure cannot pass its barrier and ends at its deadline.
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
    // Counted before the lock, so the owner cannot take the stream for quiet while this delivery
    // waits to enter. The result is this delivery's admission number, compared later with the
    // numbers stored in the window.
    const std::uint64_t admission = callbacks_begun.fetch_add(1) + 1;
    {
      std::lock_guard guard(progress_lock);
      ++progress.callbacks_in_reduction;
      progress_changed.notify_all();
    }
    // Only the reduction is skipped on an invalidated stream. Both counters below still have to
    // balance, or quiescent_locked would stay false.
    if (!invalidated.load(std::memory_order_acquire)) {
      if (auto reduced = reduce(records, admission); !reduced) invalidate_stream(reduced.error());
    }
    std::lock_guard guard(progress_lock);
    --progress.callbacks_in_reduction;
    callbacks_finished.fetch_add(1);
    progress_changed.notify_all();
  }

  // Stops at the first bad record. Records before it in the batch have already been applied, so
  // callback answers an error by invalidating the whole stream and not just this batch. A batch of
  // 250,000 records is accepted; one more is refused.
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
      // Must come before the path checks, since this record only reports that replay has ended and
      // is finished here. A flush is refused until it has been seen.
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
      // Checked for old records too, ahead of the start-cursor test, so a path outside the project
      // fails the stream even when the record itself would have been ignored.
      if (!lies_under_or_equals(path, project_root)) {
        return std::unexpected(invalid("FSEvents mapped path escapes the project"));
      }
      if (normalized->native() != path.native()) {
        return std::unexpected(invalid("FSEvents absolute path is not normalized"));
      }
      if (!after_start) continue;
      note_terminal_canary(path, record);
      // Lets run_owner_flush see that its own unlink has come back. The record is not consumed
      // here and goes on through the reductions below.
      if (record.flags & platform::kFileEventItemRemoved) {
        std::lock_guard guard(progress_lock);
        if (progress.removed_marker == path) progress.removed_marker.reset();
      }
      if (auto marker = reduce_barrier_marker(path, record.id); !marker) {
        // The marker's own record ends here; reduce_barrier_marker has already advanced the
        // processed id for it.
        return std::unexpected(marker.error());
      } else if (*marker) {
        continue;
      }
      // The three tests are independent, so one path can be reduced under several headings.
      // Generation comes before watched because it leaves the recording of shared paths to
      // reduce_watched.
      if (overlaps(generation_watch_roots, path)) TRY(reduce_generation(path, record, admission));
      if (overlaps(watched_roots, path)) TRY(reduce_watched(path, record, admission));
      if (overlaps(source_roots, path)) reduce_source(path, flags);
      // Runs after the reductions, so a processed id means the effects of that record are already
      // in place. Records that match no root advance it too.
      mark_event_processed(record.id);
    }
    std::lock_guard guard(progress_lock);
    progress_changed.notify_all();
    return {};
  }

  // A builder's terminal canary appearing in the barrier directory: the id that bounds its writes.
  void note_terminal_canary(const fs::path& path, const platform::FileEventRecord& record) {
    // Only a creation directly inside the barrier directory counts; later writes to the file do
    // not move the bound.
    if ((record.flags & platform::kFileEventItemCreated) == 0 || path.parent_path() != barrier_directory) return;
    const std::string name = path.filename().native();
    if (!name.starts_with(kTerminalCanaryPrefix)) return;
    std::lock_guard guard(progress_lock);
    auto& canaries = progress.terminal_canaries;
    if (canaries.size() >= kTerminalCanaryLimit && !canaries.contains(name)) {
      canaries.erase(std::ranges::min_element(canaries, {}, [](const auto& entry) { return entry.second; }));
    }
    // A second creation under the same name replaces the id, so a close uses the latest one.
    canaries.insert_or_assign(name, record.id);
  }

  // True when the record is the active barrier's marker (then nothing else is recorded for it).
  WatcherResult<bool> reduce_barrier_marker(const fs::path& path, std::uint64_t id) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    {
      std::lock_guard guard(progress_lock);
      if (!progress.barrier || progress.barrier->marker != path) return false;
      // Copied out so that the lstat below runs without the lock. The barrier is compared again
      // afterwards, because it may have changed in between.
      identity = progress.barrier->identity;
    }
    if (identity) {
      struct stat status {};
      // lstat does not follow a symbolic link, so a link put in the marker's place fails the
      // regular-file test. A marker that was deleted and recreated fails on device or inode.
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
      // Refused instead of wrapping, since a wrapped revision could equal one seen earlier.
      if (progress.generation_revision == UINT64_MAX) {
        return std::unexpected(invalid("FSEvents generation revision overflowed"));
      }
      ++progress.generation_revision;
      if (owned_inside && progress.window) {
        const WriteClass write = runtime_write_classification(*progress.window, admission, record.id);
        admitted = write == WriteClass::Admitted;
        // A path that is also watched is recorded by reduce_watched, which reduce calls next.
        // Adding it here as well would enter the same event twice.
        if (!also_watched) {
          if (auto added = classify_into(*progress.window, write, path, record); !added) return added;
        }
      }
    }
    // Boundary and Late events count as changes here even though they lie inside an owned root;
    // only Admitted ones leave both flags alone. The journal revision below advances in either
    // case.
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
      // The path must lie strictly below a watched root. A record for the root itself, or one that
      // arrives during the replay guard, is not credited to the window and causes a rescan.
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
    // The equality needs the file bit alone: a directory, a link, or a record with several type
    // bits falls through to the rescan, as does a file record with no change bit.
    if ((flags & kItemTypeMask) == platform::kFileEventItemIsFile && (flags & kItemChangeMask) != 0) {
      // A pending full rescan already covers this file, so a single observation would add nothing.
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
    // An existing entry is accepted at this point, whatever it is; the open and the checks below
    // decide whether it can be used.
    if (::mkdirat(root_descriptor.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return VelmoraError::message(
          fmt::format("cannot create FSEvents admission barrier directory: {}", watcher_errno_text(errno)));
    }
    // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file under this name. The checks that
    // follow use the descriptor, so they apply to the object that was opened and not to whatever
    // the name points at later.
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
    // The mask includes the setuid, setgid and sticky bits, so 01700 is rejected just like 0755.
    // Only a caller that passes repair gets the mode reset; a flush does not.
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

  // Runs under progress_lock, once the barrier has been read back. The cursor is the highest
  // processed id and admission_read is the number of callbacks begun so far. A refused request
  // leaves the window as it was.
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
      // Authorization is a one-time step on a window that has only been begun; a second attempt
      // fails here.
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
      // The latest point the window has reached: activation if there is one, else authorization,
      // else the start.
      const std::uint64_t lower = window.activation.value_or(window.authorization.value_or(window.start));
      const auto canary = progress.terminal_canaries.find(close->canary);
      // A missing canary gives 0, which can never exceed lower, so the check below refuses it and
      // the erase after that check never gets the end iterator. With lower 100 and cursor 160, a
      // canary at 150 passes, one at 100 is too early, and one at 170 has not been reached yet.
      const std::uint64_t bound = canary == progress.terminal_canaries.end() ? 0 : canary->second;
      if (window.token() != close->token || window.activation.has_value() != window.activation_admission.has_value() ||
          window.terminal || window.terminal_admission || !window.armed || cursor < bound || bound <= lower) {
        return fail("terminal event bound does not close the exact active generation window");
      }
      // A canary is used up by the attempt, even if the close then fails on a crossed bound.
      // Another try needs a newly created one.
      progress.terminal_canaries.erase(canary);
      const auto above = [&](const BoundedProtectedEvents& events) {
        return std::ranges::any_of(events.events, [&](const auto& entry) { return entry.first.event_id() > bound; });
      };
      // An event above the bound means something wrote after the builder declared its end, so the
      // generation is marked changed and the window stays open.
      if (above(window.admitted) || above(window.boundary) || !window.late.events.empty()) {
        generation_changed.store(true, std::memory_order_release);
        change_signal->store(true);
        return fail("a protected FSEvents callback crossed the attested terminal bound before close");
      }
      window.terminal = bound;
      // From here on, an event from a later callback is Late even if its id is at or below the
      // bound.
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
    // The event lists are moved out, so this has to come before the reset, which ends the window
    // and lets a new begin or an ordinary flush through.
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
      // A barrier only proves something if it starts from a settled stream: replay finished, not
      // invalidated, and no callback under way.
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
      // Armed before the file exists, so that the record of its creation already finds a barrier
      // to match. The identity follows once the file can be inspected.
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
      // Saved first, because the unlink in the cleanup can overwrite errno.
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
        // Seeing the marker is not enough: the callback that carried it may still be reducing
        // later records, so the stream must also be quiescent.
        if (progress.barrier && progress.barrier->observed_through && !invalidated.load() && quiescent_locked()) break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        timed_out = true;
        break;
      }
      // Called without progress_lock, which callback takes on this same thread; holding it here
      // would deadlock. The cast to milliseconds rounds down, so 0.4 ms left would become 0, and
      // the added millisecond keeps the wait from turning into a busy loop.
      owner.pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
    }
    // Has to come before the unlink. With the barrier still armed, the removal record would match
    // it, the lstat would find no file, and the stream would be invalidated.
    drop_barrier();
    {
      std::lock_guard guard(progress_lock);
      // Set before the unlink so that its record cannot arrive unnoticed. If the unlink fails, no
      // removal will be reported, so the wait is cancelled below.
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
    // Cursor, admission count and the change to the window belong to a single hold of the lock, so
    // the two limits stored in the window describe the same moment.
    const std::uint64_t admission_read = callbacks_begun.fetch_add(0);
    return apply_locked(kind, progress.processed_event_id, admission_read);
  }
};

}  // namespace velmora::headless_jps
