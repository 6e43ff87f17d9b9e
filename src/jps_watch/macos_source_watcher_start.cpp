// The native watcher's starts: a fresh start proved at its cursor (no checkpoint is ever held),
// and the replacement watcher after a lost continuity.

#include "jps_watch/macos_source_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "jps_state/broker_paths.hpp"
#include "jps_watch/macos_source_watcher_stream.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

// Starts watchers at the device's current event id, either fresh or as the replacement for one
// that lost continuity. Both public starts discover the volume identity, take a cursor and hand
// over to start_and_prove, which returns a watcher only after history, a flush, a second identity
// check and the replay guard have passed. The fresh start refuses an occupied checkpoint path,
// while the replacement first empties the journal it shares with the retired watcher. That reset
// tries the journal's lock without waiting, and gives an error if it is held.
Status reset_source_journal_nonblocking(SharedSourceJournal& journal) {
  std::unique_lock guard(journal.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    return VelmoraError::message("JPS source journal is still owned by the retired FSEvents callback");
  }
  // Only the contents are replaced; the journal object stays, so the other holders of the shared
  // pointer see it emptied.
  journal.state = SourceJournalState{};
  return ok();
}

namespace {

// Joins the roots whose writes are protected: with two output roots and one generation root the
// list has four entries. It is never empty, because the compile server root is always in it, so
// the replay guard is active for each watcher started here.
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
  // The cursor serves as both start and replay bound, which leaves no span of history to replay.
  // If a later step fails, the watcher is dropped and its destructor runs the bounded shutdown.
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
  // The order matters: finish_replay_guard refuses before history is done, and the flush makes the
  // owner reduce earlier changes before the guard looks at what was collected.
  TRY(watcher->wait_for_history());
  TRY(watcher->flush_processed_event_id_for_startup());
  // The identity is discovered again after the stream is running, so a volume swapped or remounted
  // with another identity during the start is noticed.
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
  // lstat does not follow links, so even a dangling symlink at this path counts as an occupant and
  // refuses the start.
  if (::lstat(launch.checkpoint_path.c_str(), &status) == 0) {
    return std::unexpected(
        invalid("durable FSEvents checkpoint is not a recognized integrity-bound project checkpoint"));
  }
  // Only ENOENT proves the path is free. Other errors, such as a denied permission, leave that
  // unknown and refuse the start.
  if (errno != ENOENT) {
    return std::unexpected(invalid(fmt::format("cannot read durable FSEvents checkpoint `{}`: {}",
                                               launch.checkpoint_path.string(), watcher_errno_text(errno))));
  }
  auto cursor = current_device_event_id(identity.volume_device);
  if (!cursor) return std::unexpected(unavailable(cursor.error().text()));
  auto watcher = TRY(start_and_prove(launch, identity, source_roots, output_roots, std::move(journal),
                                     std::move(change_signal), *cursor, std::move(stream)));
  // Changes made before the cursor were not observed by this watcher, so the caller is told to
  // rescan.
  return NativeWatcherStart{.watcher = std::move(watcher),
                            .rescan_required = true,
                            .restart_reason = HeadlessJpsRestartReason::AbsentOrLegacyCheckpoint};
}

// Starts at the current id, not at terminal_bound, which is only checked for being a concrete id.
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
  // Tested before the reset, so a refusal for this reason leaves the journal's contents in place.
  if (change_signal->load(std::memory_order_acquire)) {
    return VelmoraError::message("project generation changed before replacement FSEvents replay");
  }
  // Must come before the new watcher starts: a reset afterwards would also wipe observations that
  // the new stream had already recorded.
  if (auto reset = reset_source_journal_nonblocking(*journal); !reset) {
    return VelmoraError::message(
        fmt::format("cannot reset the retired FSEvents source journal: {}", reset.error().text()));
  }
  const std::uint64_t cursor = TRY(current_device_event_id(identity->volume_device));
  auto watcher = start_and_prove(launch, *identity, source_roots, output_roots, std::move(journal), change_signal,
                                 cursor, std::move(stream));
  if (!watcher)
    return VelmoraError::message(fmt::format("cannot start replacement FSEvents watcher: {}", watcher.error().message));
  // The earlier check covers changes up to the reset; this one covers those the new watcher saw
  // while it was starting. On this refusal the journal has already been emptied.
  if ((*watcher)->generation_changed()) {
    return VelmoraError::message("project-local binary generation changed after the recovered terminal bound");
  }
  return *watcher;
}

}  // namespace velmora::headless_jps
