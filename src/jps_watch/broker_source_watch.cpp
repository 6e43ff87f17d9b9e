/*
 * Binds a source snapshot to a watcher, trying the native one first and falling back to the
 * portable one when the native start reports itself unavailable or its continuity lost. The later
 * functions work on that bound snapshot: guards refuse restart state when the generation flag or
 * the journal shows a disturbance, and recovery swaps a retired native watcher for one started
 * from a recorded event bound. Snapshot and native watcher share the journal and the generation
 * cells, so both are read through locks or atomics. The checkpoint path is only tested for absence
 * here.
 */
#include "jps_watch/broker_source_watch.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_watch/macos_source_watcher.hpp"
#include "jps_watch/portable_source_watcher.hpp"
#include "paths/display.hpp"
#include "platform/standard_error.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using path_root_index::lies_under_or_equals;

namespace {

// Tested in both directions, so `/p/out` and `/p/out/classes` overlap whichever comes first; equal
// paths overlap too.
bool overlaps(const fs::path& a, const fs::path& b) { return lies_under_or_equals(a, b) || lies_under_or_equals(b, a); }

// With no pair recorded there is nothing to check and the call succeeds. The portable branch of
// watch_broker_with_restart_resume is where a pair is recorded.
Status remove_fallback_checkpoint(SourceSnapshot& snapshot) {
  auto pair = snapshot.take_fallback_checkpoint();
  if (!pair) return ok();
  return invalidate_safe_portable_fallback_checkpoint(pair->first, pair->second);
}

}  // namespace

// Works through the owned roots in order and stops at the first that breaks a rule, so the error
// names that one.
Status validate_generation_owned_write_roots(const std::vector<fs::path>& owned_roots,
                                             const std::vector<fs::path>& generation_watch_roots,
                                             const std::vector<fs::path>& source_roots,
                                             const std::vector<fs::path>& output_roots) {
  for (std::size_t i = 0; i < owned_roots.size(); ++i) {
    const fs::path& root = owned_roots[i];
    const auto normal = TRY(normalize_absolute_path(root));
    const std::string shown = paths::display(root);
    struct stat status {};
    // lstat does not follow a final symbolic link, so a link to a directory shows up as a link and
    // fails the directory test below.
    if (::lstat(root.c_str(), &status) != 0) {
      return VelmoraError::message(
          fmt::format("cannot inspect JPS generation-owned binary root `{}`: {}", shown, std::strerror(errno)));
    }
    // The error_code form does not throw; a failure to resolve is folded into the combined test
    // that follows.
    std::error_code error;
    const fs::path canonical = fs::canonical(root, error);
    // Compares the native strings because path equality goes by component: `/p//out` equals
    // `/p/out` as a path but not as text. A root reached through a linked parent fails as well,
    // since its canonical form is spelled differently.
    if (!S_ISDIR(status.st_mode) || normal.native() != root.native() || error || canonical.native() != root.native() ||
        std::ranges::find(generation_watch_roots, root) == generation_watch_roots.end()) {
      return VelmoraError::message(
          fmt::format("JPS generation-owned binary root `{}` is not an exact watched real directory", shown));
    }
    const auto touches = [&](const fs::path& other) { return overlaps(root, other); };
    if (std::ranges::any_of(source_roots, touches) || std::ranges::any_of(output_roots, touches)) {
      return VelmoraError::message(
          fmt::format("JPS generation-owned binary root `{}` overlaps a source or output root", shown));
    }
    // Looking only at later roots is enough, because overlap is symmetric and earlier pairs have
    // had their turn. A root listed twice is caught here as an overlap with itself.
    if (std::any_of(owned_roots.begin() + static_cast<std::ptrdiff_t>(i) + 1, owned_roots.end(), touches)) {
      return VelmoraError::message(
          fmt::format("JPS generation-owned binary root `{}` overlaps another owned root", shown));
    }
  }
  return ok();
}

Result<SourceWatchBinding> watch_broker_with_restart_resume(
    SourceSnapshot& snapshot, const ValidatedBuildMainLaunch& launch, const std::vector<fs::path>& source_roots,
    const std::vector<fs::path>& output_roots, const fs::path& checkpoint_path, platform::TreeWatchOptions options,
    platform::FileEventStreamOptions native_options) {
  // The root checks run before a watcher starts and before the snapshot is assigned, so a refused
  // root leaves the caller's snapshot as it was.
  TRY(validate_source_watcher_roots(source_roots));
  const auto watch_roots = launch.generation_watch_roots();
  const auto owned_roots = TRY(launch.generation_owned_write_roots());
  TRY(validate_generation_owned_write_roots(owned_roots, watch_roots, source_roots, output_roots));

  // These two objects are shared between the native watcher and the snapshot. The change signal is
  // an aliasing pointer into the cells: it points at the flag but keeps the whole cells object
  // alive.
  auto journal = std::make_shared<SharedSourceJournal>();
  auto cells = std::make_shared<PortableGenerationCells>();
  // The generation inputs changed flag is the native watcher's change signal.
  std::shared_ptr<std::atomic<bool>> change_signal(cells, &cells->generation_inputs_changed);
  NativeWatchLaunch native_launch{.project_root = launch.project_root,
                                  .compile_server_root = launch.compile_server_root,
                                  .fs_state_path = launch.fs_state_path,
                                  .checkpoint_path = checkpoint_path,
                                  .generation_watch_roots = watch_roots,
                                  .generation_owned_write_roots = owned_roots};
  auto started = start_watcher_with_restart_resume(native_launch, source_roots, output_roots, journal, change_signal,
                                                   native_options);
  // The snapshot is replaced only once the watcher runs; the journal and the cells are moved into
  // it afterwards because the start call needed them first.
  if (started) {
    snapshot = SourceSnapshot(source_roots, output_roots);
    snapshot.bind_native_watcher(std::move(started->watcher), std::move(journal), std::move(cells),
                                 !started->rescan_required);
    snapshot.set_native_launch(std::move(native_launch));
    return SourceWatchBinding{.rescan_required = started->rescan_required, .restart_reason = started->restart_reason};
  }
  const auto kind = started.error().kind;
  // Only these two kinds allow the portable fallback; another startup error is returned to the
  // caller with the snapshot untouched.
  if (kind != MacWatcherStartupErrorKind::Unavailable && kind != MacWatcherStartupErrorKind::ContinuityLost) {
    return VelmoraError::message(
        fmt::format("cannot establish a safe native FSEvents watcher: {}", started.error().message));
  }
  // The result of the write is dropped, so a notice that cannot be printed does not stop the
  // fallback.
  static_cast<void>(platform::write_standard_error(fmt::format(
      "Velmora native JPS watcher unavailable; safe source rescans required: {}\n", started.error().message)));
  // The portable watcher brings its own journal and cells, and those are bound; the pair made for
  // the native attempt is left behind.
  auto watch =
      TRY(watch_roots_with_outputs_and_generation_ownership(source_roots, output_roots, watch_roots, {}, options));
  snapshot = SourceSnapshot(source_roots, output_roots);
  snapshot.bind_portable_watcher(std::move(watch.watcher), std::move(watch.journal), std::move(watch.cells));
  // Remembers where a checkpoint could lie, so that the checks before a request and at shutdown
  // can confirm that nothing is there.
  snapshot.set_fallback_checkpoint(checkpoint_path, launch.project_root);
  return SourceWatchBinding{};
}

// Succeeds only for a native watcher with no generation change and a settled journal. The journal
// lock is released on return, so the answer describes the moment of the check and no longer.
Status validate_checkpoint_guard_state(const SourceSnapshot& snapshot) {
  const auto& native = snapshot.native_watcher();
  if (snapshot.watcher() != SourceWatcherBackend::Native || !native) {
    return VelmoraError::message("restart checkpoint validation has no durable native FSEvents stream");
  }
  // The change is looked for in the watcher and in the shared flag; either one is enough to
  // refuse.
  if (native->generation_changed() ||
      snapshot.generation_state().cells->generation_inputs_changed.load(std::memory_order_acquire)) {
    return VelmoraError::message("project-local generation changed outside the completed compiler-owned window");
  }
  // Both journal fields are read under one lock, so they belong to the same state.
  std::lock_guard guard(snapshot.journal()->lock);
  if (snapshot.journal()->state.rescan || snapshot.journal()->state.continuity_lost) {
    return VelmoraError::message("pending filesystem rescan or continuity loss forbids restart checkpoint authority");
  }
  return ok();
}

// A native binding first needs proof that the checkpoint file is absent; the check of the fallback
// pair then runs for either kind of watcher.
Status invalidate_restart_checkpoint_before_request(SourceSnapshot& snapshot) {
  if (const auto& launch = snapshot.native_launch(); launch && snapshot.watcher() == SourceWatcherBackend::Native) {
    // The checkpoint manager never holds a checkpoint here, so the file must still be absent.
    struct stat status {};
    if (::lstat(launch->checkpoint_path.c_str(), &status) == 0) {
      return VelmoraError::message("durable FSEvents checkpoint appeared without a trusted identity");
    }
    // Only ENOENT proves absence. Another error, such as a denied directory, leaves the question
    // open and is refused.
    if (errno != ENOENT) {
      return VelmoraError::message(
          fmt::format("cannot prove durable FSEvents checkpoint absence before JPS request: {}", std::strerror(errno)));
    }
  }
  return remove_fallback_checkpoint(snapshot);
}

Status invalidate_restart_checkpoint_for_shutdown(SourceSnapshot& snapshot) {
  return remove_fallback_checkpoint(snapshot);
}

// Takes the recovery marker, checks that nothing contradicts it, settles the old watcher and
// starts a new one from the marker's bound. False means that no marker was recorded, which is not
// an error.
Result<bool> recover_native_watcher_after_completed_build(SourceSnapshot& snapshot) {
  const auto& state = snapshot.generation_state();
  std::optional<NativeContinuityRecovery> recovery;
  {
    // Exchanged for an empty value under the lock, so two callers cannot act on the same marker.
    // It is gone even if a later step fails.
    std::lock_guard guard(state.continuity_recovery->lock);
    recovery = std::exchange(state.continuity_recovery->value, std::nullopt);
  }
  if (!recovery) return false;
  // A bound of 0 is refused because the replacement needs a real event position to start from.
  if (recovery->spent || recovery->terminal_bound == 0) {
    return VelmoraError::message("completed FSEvents continuity-recovery marker is invalid");
  }
  {
    // A completed window left in place would be a second source for the event position, so
    // recovery stops instead of choosing between them.
    std::lock_guard guard(state.completed_window->lock);
    if (state.completed_window->value) {
      return VelmoraError::message("runtime FSEvents recovery retained conflicting checkpoint cursor authority");
    }
  }
  if (state.cells->generation_inputs_changed.load(std::memory_order_acquire)) {
    return VelmoraError::message("project generation changed before runtime FSEvents recovery");
  }
  const auto& launch = snapshot.native_launch();
  if (!launch) return VelmoraError::message("runtime FSEvents recovery has no checkpoint manager");
  if (snapshot.watcher() != SourceWatcherBackend::Native || !snapshot.native_watcher()) {
    return VelmoraError::message("runtime FSEvents recovery has no retired native watcher");
  }
  // The replacement is given the same journal and change flag, so the old watcher is shut down
  // before the new one starts.
  if (auto problem = snapshot.native_watcher()->shutdown_bounded()) {
    return VelmoraError::message(fmt::format("cannot settle retired FSEvents watcher: {}", *problem));
  }
  auto retired = snapshot.take_native_watcher();
  if (!retired) return VelmoraError::message("retired native FSEvents watcher disappeared");
  std::shared_ptr<std::atomic<bool>> change_signal(state.cells, &state.cells->generation_inputs_changed);
  auto replacement =
      start_replacement_watcher_from_terminal_bound(*launch, snapshot.source_roots(), snapshot.output_roots(),
                                                    snapshot.journal(), change_signal, recovery->terminal_bound);
  if (!replacement) return std::unexpected(std::move(replacement).error());
  snapshot.replace_native_watcher(std::move(*replacement));
  return true;
}

Status validate_restart_checkpoint_for_clean_shutdown(SourceSnapshot& snapshot) {
  // Without a checkpoint manager nothing is preserved, so removing the fallback's is the proof.
  return remove_fallback_checkpoint(snapshot);
}

Status invalidate_safe_portable_fallback_checkpoint(const fs::path& checkpoint_path, const fs::path& project_root) {
  // The project root is checked first, so a bad root is reported even when the checkpoint file is
  // absent.
  TRY(canonical_directory(project_root, "checkpoint project root"));
  const std::string shown = paths::display(checkpoint_path);
  struct stat status {};
  // lstat also finds a dangling link, so even that counts as an occupant and is left in place.
  if (::lstat(checkpoint_path.c_str(), &status) == 0) {
    return VelmoraError::message(
        fmt::format("portable-fallback checkpoint `{}` is not absent or an exactly removable project checkpoint; "
                    "occupant preserved",
                    shown));
  }
  if (errno != ENOENT) {
    return VelmoraError::message(fmt::format("cannot inspect portable-fallback durable FSEvents checkpoint `{}`: {}",
                                             shown, std::strerror(errno)));
  }
  return ok();
}

}  // namespace velmora::headless_jps
