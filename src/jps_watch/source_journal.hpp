#pragma once
// The broker's one record of which project sources changed since the last committed build, and the
// batch that one request freezes out of it. Watchers insert observations and marks with the journal
// locked (no file-system work under the lock); the broker's request task alone drives the snapshot:
// freeze, then commit or restore. Every doubt becomes a rescan with its reason, never a silent drop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jps_memory/memory_observation.hpp"
#include "jps_state/path_root_index.hpp"

namespace velmora::platform {
class TreeWatcher;
}

namespace velmora::headless_jps {

struct GenerationStateHandles;  // generation_write_window.hpp
class GenerationDeliveryGuard;
class MacSourceWatcher;  // macos_source_watcher.hpp

// The cells the portable watcher's handler shares with the snapshot and every delivery guard.
struct PortableGenerationCells {
  std::atomic<bool> generation_inputs_changed = false;
  std::atomic<std::uint64_t> fallback_revision = 0;
  std::atomic<bool> fallback_binary_invalidated = false;
  std::atomic<bool> fallback_window_open = false;
};

inline constexpr std::size_t kSourceJournalPathBudget = 100'000;
inline constexpr std::uint64_t kSourceJournalPathBytesBudget = 8'388'608;
inline constexpr std::uint64_t kMirroredWritebackCompareBudget = 536'870'912;
inline constexpr std::uint64_t kMirroredWritebackProbeBudget = 250'000;

struct SourceRescanDiagnostic {
  std::string reason;
  std::optional<std::uint32_t> native_flags;
  std::optional<std::string> path_key;  // SHA-256 hex of the project-relative path

  // "reason={}, native_flags=0x{:08x}, path_key={}", "unavailable" for what is absent.
  std::string render() const;
  bool operator==(const SourceRescanDiagnostic&) const = default;
};

struct SourceCandidateObservation {
  WallInstant first_observed;
  WallInstant last_observed;
  bool namespace_changed = false;  // a create, remove, rename, hard link or clone was seen
  bool operator==(const SourceCandidateObservation&) const = default;
};

using SourceObservationMap =
    std::map<std::filesystem::path, SourceCandidateObservation, path_root_index::ComponentLess>;

struct SourceJournalState {
  std::optional<SourceRescanDiagnostic> pending_rescan;
  SourceObservationMap observations;
  std::uint64_t path_bytes = 0;
  std::uint64_t revision = 0;
  bool rescan = false;
  bool continuity_lost = false;  // implies rescan
};

// The journal and its lock, shared by the watcher threads, the snapshot and delivery guards.
struct SharedSourceJournal {
  std::mutex lock;
  SourceJournalState state;
};

// Called by the watchers with the journal locked.
void insert_source_journal_observation(SourceJournalState& journal, const std::filesystem::path& path,
                                       const SourceCandidateObservation& observation);
void mark_source_journal_for_rescan(SourceJournalState& journal);
void mark_source_journal_for_recoverable_rescan(SourceJournalState& journal);
void advance_source_journal_revision(SourceJournalState& journal);
// Records the reason unless one is pending, empties the map and sets the flags; the marks above
// and the watchers' own reasons go through it.
void mark_source_journal_with_reason(SourceJournalState& journal, SourceRescanDiagnostic diagnostic,
                                     bool continuity_lost);

enum class SourceCandidateRestat { Present, Deleted, NotOrdinary, Uncertain };

// Re-examines one candidate through descriptors from its one owning source root; never fails.
SourceCandidateRestat descriptor_relative_source_candidate_restat(
    const std::vector<std::filesystem::path>& source_roots, const std::filesystem::path& path);

struct FrozenSourceBatch {
  std::optional<std::uint64_t> barrier_event_id;
  std::optional<SourceRescanDiagnostic> pending_rescan;
  SourceObservationMap observations;
  std::uint64_t path_bytes = 0;
  std::uint64_t revision = 0;
  bool rescan = false;
  bool continuity_lost = false;
  std::optional<SuccessfulBuildWindow> successful_window;
  std::uint64_t suppressed_mirrored_writebacks = 0;
};

struct FsDelta {
  std::vector<std::filesystem::path> changed;
  std::vector<std::filesystem::path> deleted;
  std::optional<SourceRescanDiagnostic> rescan_diagnostic;
  std::uint64_t suppressed_mirrored_writebacks = 0;
  bool rescan = false;
  bool continuity_lost = false;
};

enum class SourceWatcherBackend { Portable, Native };

// What a native-watcher snapshot keeps of its launch: the checkpoint it guards and the inputs a
// replacement watcher starts from.
struct NativeWatchLaunch {
  std::filesystem::path project_root;
  std::filesystem::path compile_server_root;
  std::filesystem::path fs_state_path;
  std::filesystem::path checkpoint_path;
  std::vector<std::filesystem::path> generation_watch_roots;
  std::vector<std::filesystem::path> generation_owned_write_roots;
};

class SourceSnapshot {
 public:
  explicit SourceSnapshot(std::vector<std::filesystem::path> source_roots = {},
                          std::vector<std::filesystem::path> output_roots = {});

  std::uint64_t journal_revision() const;
  // Fails with "source journal already has an uncommitted build batch" while one is frozen.
  Result<FsDelta> delta_before_build();
  Status commit_build_batch();
  // "successful JPS build window is invalid" for a window out of order (the batch stays frozen).
  Status commit_successful_build_batch(const SuccessfulBuildWindow& window);
  Status discard_build_batch();

  void bind_watcher(SourceWatcherBackend backend) { watcher_ = backend; }
  // Takes the bound watcher out, for the broker's end to settle it.
  std::optional<SourceWatcherBackend> take_watcher() noexcept { return std::exchange(watcher_, std::nullopt); }
  // Binds the registered portable watcher with the journal and cells its handler writes.
  void bind_portable_watcher(std::shared_ptr<platform::TreeWatcher> watcher,
                             std::shared_ptr<SharedSourceJournal> journal,
                             std::shared_ptr<PortableGenerationCells> cells);
  // Binds the started native watcher with the journal it reduces into; `lineage` when it resumed.
  void bind_native_watcher(std::shared_ptr<MacSourceWatcher> watcher, std::shared_ptr<SharedSourceJournal> journal,
                           std::shared_ptr<PortableGenerationCells> cells, bool lineage);
  // Takes the native watcher out (none for the portable one).
  std::shared_ptr<MacSourceWatcher> take_native_watcher();
  const std::shared_ptr<MacSourceWatcher>& native_watcher() const noexcept;
  // Replaces the native watcher after a recovery.
  void replace_native_watcher(std::shared_ptr<MacSourceWatcher> watcher);
  void set_native_launch(NativeWatchLaunch launch) { native_launch_ = std::move(launch); }
  const std::optional<NativeWatchLaunch>& native_launch() const noexcept { return native_launch_; }
  const std::optional<SourceWatcherBackend>& watcher() const noexcept { return watcher_; }
  // The guard of one request: the frozen batch's revision, if any, and the shared cells.
  GenerationDeliveryGuard generation_delivery_guard() const;
  // The stable-generation check of a fresh guard; `rediscover` re-resolves the launch.
  Status validate_generation_after_build(const std::function<Status()>& rediscover) const;
  const GenerationStateHandles& generation_state() const noexcept { return *generation_; }
  // The restart checkpoint a portable-watcher broker removes, with its project root; taken once.
  void set_fallback_checkpoint(std::filesystem::path checkpoint, std::filesystem::path project_root) {
    fallback_checkpoint_.emplace(std::move(checkpoint), std::move(project_root));
  }
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> take_fallback_checkpoint() {
    return std::exchange(fallback_checkpoint_, std::nullopt);
  }
  const std::shared_ptr<SharedSourceJournal>& journal() const noexcept { return journal_; }
  bool has_frozen_batch() const noexcept { return frozen_batch_.has_value(); }
  const std::optional<FrozenSourceBatch>& frozen_batch() const noexcept { return frozen_batch_; }
  bool lineage_established() const noexcept { return lineage_established_; }
  void establish_lineage() noexcept { lineage_established_ = true; }
  const std::optional<std::uint64_t>& committed_barrier_event_id() const noexcept {
    return committed_barrier_event_id_;
  }
  const std::optional<SuccessfulBuildWindow>& successful_window() const noexcept { return successful_window_; }
  const std::vector<std::filesystem::path>& source_roots() const noexcept { return source_roots_; }
  const std::vector<std::filesystem::path>& output_roots() const noexcept { return output_roots_; }

 private:
  std::optional<std::uint64_t> committed_barrier_event_id_;
  std::optional<SourceWatcherBackend> watcher_;
  std::optional<FrozenSourceBatch> frozen_batch_;
  std::vector<std::filesystem::path> source_roots_;
  std::vector<std::filesystem::path> output_roots_;
  std::optional<SuccessfulBuildWindow> successful_window_;
  std::shared_ptr<SharedSourceJournal> journal_;
  std::shared_ptr<GenerationStateHandles> generation_;
  std::shared_ptr<platform::TreeWatcher> portable_watcher_;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> fallback_checkpoint_;
  std::optional<NativeWatchLaunch> native_launch_;
  bool lineage_established_ = false;
};

// Leaves the batch frozen when the read-only memory-profile validation concluded that the profile
// is validated; otherwise restores it exactly as discard_build_batch.
Status restore_source_batch_unless_profile_validated(SourceSnapshot& snapshot, bool profile_validated);

// The broker's two report lines for a delta.
std::string render_fs_delta_lines(const FsDelta& delta);

}  // namespace velmora::headless_jps
