#pragma once
// The broker's source watching: the binding of its snapshot to a watcher and the guards around
// the restart checkpoint. The native watcher serves deltas within one broker's life; its stream
// keeps no history, so no checkpoint is ever published or resumed and every start rescans. Where
// the native watcher cannot start, the portable watcher serves: every delta is a rescan, and a
// checkpoint an earlier broker left is never trusted and never left behind.

#include <filesystem>
#include <vector>

#include "error/result.hpp"
#include "jps_launch/validated_launch.hpp"
#include "jps_records/status_records.hpp"
#include "jps_watch/source_journal.hpp"
#include "platform/file_event_stream.hpp"
#include "platform/tree_watch.hpp"

namespace velmora::headless_jps {

struct SourceWatchBinding {
  bool rescan_required = true;
  HeadlessJpsRestartReason restart_reason = HeadlessJpsRestartReason::ContinuityLoss;
};

// Checks the roots and the launch's generation-owned write roots and binds the native watcher to
// `snapshot`; where it is unavailable, prints the notice to standard error and binds the portable
// watcher instead.
Result<SourceWatchBinding> watch_broker_with_restart_resume(SourceSnapshot& snapshot,
                                                            const ValidatedBuildMainLaunch& launch,
                                                            const std::vector<std::filesystem::path>& source_roots,
                                                            const std::vector<std::filesystem::path>& output_roots,
                                                            const std::filesystem::path& checkpoint_path,
                                                            platform::TreeWatchOptions options = {},
                                                            platform::FileEventStreamOptions native_options = {});

// Each generation-owned write root, in order: an exact real watched directory that overlaps no
// source or output root and no later owned root.
Status validate_generation_owned_write_roots(const std::vector<std::filesystem::path>& owned_roots,
                                             const std::vector<std::filesystem::path>& generation_watch_roots,
                                             const std::vector<std::filesystem::path>& source_roots,
                                             const std::vector<std::filesystem::path>& output_roots);

Status validate_checkpoint_guard_state(const SourceSnapshot& snapshot);
Status invalidate_restart_checkpoint_before_request(SourceSnapshot& snapshot);
Status invalidate_restart_checkpoint_for_shutdown(SourceSnapshot& snapshot);
// True when the native watcher was replaced after a recorded continuity recovery.
Result<bool> recover_native_watcher_after_completed_build(SourceSnapshot& snapshot);
Status validate_restart_checkpoint_for_clean_shutdown(SourceSnapshot& snapshot);

// Removes nothing that is not an unchanged checkpoint of this project; no checkpoint schema is
// recognised here, so an absent file succeeds and any occupant is preserved and named.
Status invalidate_safe_portable_fallback_checkpoint(const std::filesystem::path& checkpoint_path,
                                                    const std::filesystem::path& project_root);

}  // namespace velmora::headless_jps
