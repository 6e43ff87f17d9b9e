/*
 * Turns file-change observations into the list of paths one build must look at, and puts them back
 * when that build does not count. Inserts merge by path into a journal shared under a lock; any
 * rescan mark swaps the path detail for a flag and a reason. delta_before_build moves the
 * journal's content into a frozen batch under the lock, then does its disk checks with the lock
 * released. That batch has to be committed or discarded before the next freeze. A successful
 * commit also leaves its build window behind, which the next freeze uses to drop sources the build
 * itself rewrote.
 */
#include "jps_watch/source_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "confined_fs/target.hpp"
#include "jps_records/status_records.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_watch/macos_source_watcher.hpp"
#include "jps_watch/mirror_file.hpp"
#include "paths/paths.hpp"
#include "platform/tree_watch.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;
using path_root_index::lies_under_or_equals;

namespace {

constexpr std::uint64_t kRevisionMaximum = std::numeric_limits<std::uint64_t>::max();

// Tests before adding, because an unsigned sum would wrap: with b = 5, an a above maximum - 5
// gives the maximum. A wrapped total would look small and slip under the byte budget.
std::uint64_t journal_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kRevisionMaximum - b ? kRevisionMaximum : a + b;
}

std::uint64_t observation_key_bytes(const SourceObservationMap& observations) {
  std::uint64_t total = 0;
  for (const auto& [path, observation] : observations) total = journal_saturating_add(total, path.native().size());
  return total;
}

// Map and byte total are cleared together, since the budget check on insertion trusts path_bytes
// to match the keys held. Flags and revision are left to the caller.
void empty_observations(SourceJournalState& journal) {
  journal.observations.clear();
  journal.path_bytes = 0;
}

SourceRescanDiagnostic reason_only(std::string reason) { return SourceRescanDiagnostic{std::move(reason), {}, {}}; }

FsDelta rescan_delta(SourceRescanDiagnostic diagnostic, bool continuity_lost) {
  FsDelta delta;
  delta.rescan_diagnostic = std::move(diagnostic);
  delta.rescan = true;
  delta.continuity_lost = continuity_lost;
  return delta;
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The one root that is a component-wise prefix of the path with a non-empty remainder; none when no
// root or more than one matches.
std::optional<fs::path> single_owning_root(const std::vector<fs::path>& roots, const fs::path& path) {
  std::optional<fs::path> owner;
  for (const auto& root : roots) {
    if (!lies_under_or_equals(path, root)) continue;
    // With roots /p and /p/src, the path /p/src/A would have two relative forms, and it would be
    // unclear which to look up under the output roots. A root listed twice is refused for the same
    // reason.
    if (owner) return std::nullopt;
    owner = root;
  }
  if (owner && paths::strip_prefix(path.native(), owner->native()).value_or(std::vector<paths::Component>{}).empty()) {
    return std::nullopt;
  }
  return owner;
}

// The mirrored write-back test of one observation: a source the build rewrote byte-identical to its
// only copy under the output roots, within the successful build's window.
bool is_mirrored_writeback(const fs::path& path, const SourceCandidateObservation& observation,
                           const SuccessfulBuildWindow& window, const std::vector<fs::path>& source_roots,
                           const std::vector<fs::path>& output_roots, std::uint64_t& compare_budget,
                           std::uint64_t& probe_budget) {
  // False is the cautious answer throughout: the path stays in the delta and the build looks at it
  // again. Both budgets are references shared by all observations of one freeze, so once either is
  // spent the remaining paths are kept without disk access.
  if (observation.namespace_changed || compare_budget == 0 || probe_budget == 0) return false;
  // The whole observed span must fit the window. For a window from 10 to a quiescent point of 20,
  // a span of 12 to 18 passes, while 12 to 21 fails because it may include an edit made after the
  // build.
  if (observation.first_observed < window.window_start || observation.last_observed > window.quiescent_at) {
    return false;
  }
  const auto root = single_owning_root(source_roots, path);
  if (!root) return false;
  // Dereferencing is valid here because single_owning_root returns a root only when stripping it
  // leaves at least one component.
  const auto relative = paths::render(*paths::strip_prefix(path.native(), root->native()));
  --probe_budget;
  auto source = OpenedMirrorFile::open(path);
  const auto inside_writes = [&](const FingerprintTime& modified) {
    return window.contains_build_write(
        WallInstant(std::chrono::seconds(modified.seconds) + std::chrono::nanoseconds(modified.nanoseconds)));
  };
  if (!source || !inside_writes(source->modified)) return false;
  std::optional<OpenedMirrorFile> copy;
  for (const auto& output_root : output_roots) {
    // Running out of probes gives false even when a copy was already found, as an unvisited root
    // could still hold a second one.
    if (probe_budget == 0) return false;
    --probe_budget;
    const fs::path candidate = output_root / relative;
    // The joined path must already be in normal form, stay inside its output root and differ from
    // the source, so that the lookup cannot wander elsewhere or pair the source with itself.
    const auto normalized = normalize_absolute_path(candidate);
    if (!normalized || normalized->native() != candidate.native() || !lies_under_or_equals(candidate, output_root) ||
        same_path_components(candidate, path)) {
      return false;
    }
    struct stat status {};
    // lstat does not follow links, so even a dangling symlink counts as an entry. Only ENOENT
    // proves that this root has no copy; after another error one may exist unseen.
    if (::lstat(candidate.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (copy) return false;
    copy = OpenedMirrorFile::open(candidate);
    // Equal device and inode mean a hard link to the source, where comparing bytes would prove
    // nothing.
    if (!copy || (copy->device == source->device && copy->inode == source->inode)) return false;
  }
  if (!copy || !inside_writes(copy->modified)) return false;
  const auto as_pair = [](const FingerprintTime& t) { return std::pair(t.seconds, t.nanoseconds); };
  // The source must not be older than its copy. Pairs compare seconds first, then nanoseconds: a
  // source at (100, 5) fails against a copy at (100, 9), and equal times pass.
  if (as_pair(source->modified) < as_pair(copy->modified)) return false;
  return files_are_bounded_byte_identical(*source, *copy, compare_budget);
}

}  // namespace

std::string SourceRescanDiagnostic::render() const {
  return fmt::format("reason={}, native_flags={}, path_key={}", reason,
                     native_flags ? fmt::format("0x{:08x}", *native_flags) : std::string("unavailable"),
                     path_key.value_or("unavailable"));
}

void mark_source_journal_with_reason(SourceJournalState& journal, SourceRescanDiagnostic diagnostic,
                                     bool continuity_lost) {
  // The first reason is kept, so later marks do not hide what started the rescan.
  if (!journal.pending_rescan) journal.pending_rescan = std::move(diagnostic);
  empty_observations(journal);
  journal.rescan = true;
  if (continuity_lost) journal.continuity_lost = true;
  // Runs even if a rescan was already pending, so a guard holding the earlier revision still sees
  // movement.
  advance_source_journal_revision(journal);
}

void advance_source_journal_revision(SourceJournalState& journal) {
  // Wrapping to 0 could bring the counter back to a value frozen earlier, so it stops at the
  // maximum and the journal falls back to a rescan.
  if (journal.revision < kRevisionMaximum) {
    ++journal.revision;
    return;
  }
  // A revision that cannot move can no longer tell a delivery guard that anything changed.
  empty_observations(journal);
  journal.rescan = true;
  journal.continuity_lost = true;
  if (!journal.pending_rescan) journal.pending_rescan = reason_only("source_revision_overflow");
}

void mark_source_journal_for_rescan(SourceJournalState& journal) {
  mark_source_journal_with_reason(journal, reason_only("continuity_loss"), true);
}

// Leaves continuity_lost as it is: an earlier loss of continuity is not cleared by this weaker
// mark.
void mark_source_journal_for_recoverable_rescan(SourceJournalState& journal) {
  mark_source_journal_with_reason(journal, reason_only("recoverable_source_rescan"), false);
}

void insert_source_journal_observation(SourceJournalState& journal, const fs::path& path,
                                       const SourceCandidateObservation& observation) {
  // The pending rescan already covers this path, so neither the map nor the revision changes.
  if (journal.rescan) return;
  // At the maximum the new path could not be signalled through the revision, so the advance turns
  // it into a rescan instead of storing it.
  if (journal.revision == kRevisionMaximum) {
    advance_source_journal_revision(journal);
    return;
  }
  ++journal.revision;
  const WallInstant first = std::min(observation.first_observed, observation.last_observed);
  const WallInstant last = std::max(observation.first_observed, observation.last_observed);
  if (auto found = journal.observations.find(path); found != journal.observations.end()) {
    auto& stored = found->second;
    // Merging only widens. Spans 10 to 12 and 15 to 16 become 10 to 16, and one namespace change
    // sticks. A later edit therefore stretches the entry beyond an earlier build window, and the
    // write-back test then keeps the path.
    stored.namespace_changed = stored.namespace_changed || observation.namespace_changed;
    stored.first_observed = std::min(stored.first_observed, first);
    stored.last_observed = std::max(stored.last_observed, last);
  } else {
    journal.observations.emplace(path, SourceCandidateObservation{first, last, observation.namespace_changed});
    // Bytes are charged for a new key only; seeing the same path again costs nothing.
    journal.path_bytes = journal_saturating_add(journal.path_bytes, path.native().size());
  }
  // Checked after the insert: 100'000 paths are accepted, and the next new one empties the map and
  // marks a rescan. If both limits are passed, the count is the reason given.
  const bool count_exceeded = journal.observations.size() > kSourceJournalPathBudget;
  if (count_exceeded || journal.path_bytes > kSourceJournalPathBytesBudget) {
    mark_source_journal_with_reason(
        journal, reason_only(count_exceeded ? "source_path_count_budget" : "source_path_bytes_budget"), false);
  }
}

SourceCandidateRestat descriptor_relative_source_candidate_restat(const std::vector<fs::path>& source_roots,
                                                                  const fs::path& path) {
  // A path that normalising would change is refused, not corrected, so what gets examined is
  // exactly the path that was recorded.
  const auto normalized = normalize_absolute_path(path);
  if (!normalized || normalized->native() != path.native()) return SourceCandidateRestat::NotOrdinary;

  std::vector<const fs::path*> owners;
  for (const auto& root : source_roots) {
    if (lies_under_or_equals(path, root)) owners.push_back(&root);
  }
  if (owners.empty()) return SourceCandidateRestat::NotOrdinary;
  // Nested roots are allowed here, unlike in single_owning_root: the longest comes first, so
  // /p/src wins over /p. Two matches of equal length, such as one root listed twice, leave no
  // single owner.
  std::stable_sort(owners.begin(), owners.end(),
                   [](const fs::path* a, const fs::path* b) { return a->native().size() > b->native().size(); });
  if (owners.size() >= 2 && owners[0]->native().size() == owners[1]->native().size()) {
    return SourceCandidateRestat::NotOrdinary;
  }
  const fs::path& root = *owners.front();
  const auto remainder = paths::strip_prefix(path.native(), root.native());
  if (!remainder || remainder->empty()) return SourceCandidateRestat::NotOrdinary;
  for (const auto& component : *remainder) {
    // Components such as ".." are refused, because the walk below opens each name relative to the
    // directory before it and could otherwise climb out of the root.
    if (component.kind != paths::ComponentKind::normal) return SourceCandidateRestat::NotOrdinary;
  }

  struct stat root_status {};
  // A root that cannot be examined is Uncertain, not Deleted; otherwise a vanished root would make
  // each file under it look deleted.
  if (::lstat(root.c_str(), &root_status) != 0) return SourceCandidateRestat::Uncertain;
  if (!S_ISDIR(root_status.st_mode)) return SourceCandidateRestat::NotOrdinary;
  auto opened_root = confined_fs::open_absolute_directory_nofollow(root, "pending source candidate root");
  if (!opened_root) return SourceCandidateRestat::Uncertain;
  platform::UniqueFd directory = std::move(*opened_root);
  struct stat opened_status {};
  // Compares the opened directory with the one lstat saw, which catches a root replaced between
  // the two calls.
  if (::fstat(directory.get(), &opened_status) != 0 || !same_inode(opened_status, root_status)) {
    return SourceCandidateRestat::Uncertain;
  }

  // Opens each parent from the descriptor of the previous one, so renaming a directory higher up
  // cannot redirect the walk. For a/b/C.java it opens a, then b, and leaves C.java to the checks
  // below. A missing parent means the file is gone too; a symlink or plain file in its place makes
  // the path not ordinary.
  for (std::size_t index = 0; index + 1 < remainder->size(); ++index) {
    const std::string name((*remainder)[index].bytes);
    platform::UniqueFd next(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return SourceCandidateRestat::Deleted;
      if (errno == ENOTDIR || errno == ELOOP) return SourceCandidateRestat::NotOrdinary;
      return SourceCandidateRestat::Uncertain;
    }
    directory = std::move(next);
  }

  const std::string leaf(remainder->back().bytes);
  struct stat first {};
  if (::fstatat(directory.get(), leaf.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? SourceCandidateRestat::Deleted : SourceCandidateRestat::Uncertain;
  }
  if (!S_ISREG(first.st_mode)) return SourceCandidateRestat::NotOrdinary;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the stat. A file
  // that vanishes at this point is Uncertain, because it was there a moment ago and may be in the
  // middle of a replacement.
  platform::UniqueFd file(::openat(directory.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return errno == ELOOP ? SourceCandidateRestat::NotOrdinary : SourceCandidateRestat::Uncertain;
  struct stat described {};
  struct stat second {};
  if (::fstat(file.get(), &described) != 0 ||
      ::fstatat(directory.get(), leaf.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0) {
    return SourceCandidateRestat::Uncertain;
  }
  // The name before the open, the opened file and the name after it must all be one regular file.
  // A replacement by rename in between shows up as a different inode. This checks identity, not
  // content.
  if (!S_ISREG(described.st_mode) || !S_ISREG(second.st_mode) || !same_inode(first, described) ||
      !same_inode(first, second)) {
    return SourceCandidateRestat::Uncertain;
  }
  return SourceCandidateRestat::Present;
}

SourceSnapshot::SourceSnapshot(std::vector<fs::path> source_roots, std::vector<fs::path> output_roots)
    : source_roots_(std::move(source_roots)),
      output_roots_(std::move(output_roots)),
      journal_(std::make_shared<SharedSourceJournal>()),
      generation_(std::make_shared<GenerationStateHandles>()) {
  // journal_ and generation_->journal must point to the same object; the bind methods below reset
  // both for that reason. Otherwise delivery guards would watch a journal that receives no
  // observations.
  generation_->journal = journal_;
}

void SourceSnapshot::bind_portable_watcher(std::shared_ptr<platform::TreeWatcher> watcher,
                                           std::shared_ptr<SharedSourceJournal> journal,
                                           std::shared_ptr<PortableGenerationCells> cells) {
  portable_watcher_ = std::move(watcher);
  journal_ = std::move(journal);
  generation_->journal = journal_;
  generation_->cells = std::move(cells);
  watcher_ = SourceWatcherBackend::Portable;
}

void SourceSnapshot::bind_native_watcher(std::shared_ptr<MacSourceWatcher> watcher,
                                         std::shared_ptr<SharedSourceJournal> journal,
                                         std::shared_ptr<PortableGenerationCells> cells, bool lineage) {
  generation_->native = std::move(watcher);
  journal_ = std::move(journal);
  generation_->journal = journal_;
  generation_->cells = std::move(cells);
  watcher_ = SourceWatcherBackend::Native;
  // Overwrites the flag even with false, so a watcher that did not resume makes the next delta a
  // full rescan.
  lineage_established_ = lineage;
}

std::shared_ptr<MacSourceWatcher> SourceSnapshot::take_native_watcher() {
  // Clears the backend tag along with the pointer, since delta_before_build dereferences the
  // native watcher whenever the tag says Native.
  if (watcher_ == SourceWatcherBackend::Native) watcher_.reset();
  return std::exchange(generation_->native, nullptr);
}

const std::shared_ptr<MacSourceWatcher>& SourceSnapshot::native_watcher() const noexcept { return generation_->native; }

// Journal, cells and lineage stay as bound, so observations already collected survive the swap.
void SourceSnapshot::replace_native_watcher(std::shared_ptr<MacSourceWatcher> watcher) {
  generation_->native = std::move(watcher);
  watcher_ = SourceWatcherBackend::Native;
}

// The revision comes from the frozen batch, so a guard made after a commit or discard carries
// none.
GenerationDeliveryGuard SourceSnapshot::generation_delivery_guard() const {
  std::optional<std::uint64_t> frozen_revision;
  if (frozen_batch_) frozen_revision = frozen_batch_->revision;
  return GenerationDeliveryGuard(frozen_revision, *generation_);
}

Status SourceSnapshot::validate_generation_after_build(const std::function<Status()>& rediscover) const {
  TRY(generation_delivery_guard().validate_stable_generation(rediscover));
  return ok();
}

std::uint64_t SourceSnapshot::journal_revision() const {
  std::lock_guard guard(journal_->lock);
  return journal_->state.revision;
}

Result<FsDelta> SourceSnapshot::delta_before_build() {
  if (frozen_batch_) return VelmoraError::message("source journal already has an uncommitted build batch");
  const bool portable = watcher_ == SourceWatcherBackend::Portable;

  FrozenSourceBatch batch;
  if (watcher_ == SourceWatcherBackend::Native) {
    // Every change made before the freeze is in the journal once the barrier comes back.
    auto barrier = generation_->native->flush_processed_event_id();
    if (!barrier) {
      return VelmoraError::message(
          fmt::format("native FSEvents barrier failed before source delta freeze: {}", barrier.error().text()));
    }
    // This failure and the barrier's return before anything leaves the journal or the stored
    // window, so nothing has to be restored.
    if (generation_->native->generation_changed()) {
      return VelmoraError::message("project-local binary generation changed outside a proved JPS build window");
    }
    batch.barrier_event_id = *barrier;
  }
  // A window serves one freeze only; discard_build_batch is what hands it back.
  batch.successful_window = std::exchange(successful_window_, std::nullopt);
  {
    std::lock_guard guard(journal_->lock);
    auto& journal = journal_->state;
    batch.pending_rescan = std::exchange(journal.pending_rescan, std::nullopt);
    batch.observations = std::exchange(journal.observations, {});
    batch.path_bytes = std::exchange(journal.path_bytes, 0);
    batch.rescan = std::exchange(journal.rescan, false);
    batch.continuity_lost = std::exchange(journal.continuity_lost, false);
    // The revision is copied, not reset, so the live counter can still be compared with the frozen
    // one. Observations arriving after the unlock belong to the next batch.
    batch.revision = journal.revision;
  }
  // A portable batch is always a rescan, so its individual paths are neither filtered nor
  // re-examined.
  batch.rescan = batch.rescan || portable;

  if (!batch.rescan && lineage_established_) {
    if (batch.successful_window && !output_roots_.empty()) {
      std::uint64_t compare_budget = kMirroredWritebackCompareBudget;
      std::uint64_t probe_budget = kMirroredWritebackProbeBudget;
      for (auto entry = batch.observations.begin(); entry != batch.observations.end();) {
        if (is_mirrored_writeback(entry->first, entry->second, *batch.successful_window, source_roots_, output_roots_,
                                  compare_budget, probe_budget)) {
          // A suppressed entry leaves the batch itself, so a later discard does not bring it back.
          entry = batch.observations.erase(entry);
          ++batch.suppressed_mirrored_writebacks;
        } else {
          ++entry;
        }
      }
    }
    // Erasing entries does not adjust the byte total, so it is counted afresh from the remaining
    // keys.
    batch.path_bytes = observation_key_bytes(batch.observations);
  }
  // Stored before any path is judged: each return below, rescans included, leaves a batch the
  // caller must commit or discard.
  frozen_batch_ = std::move(batch);
  const FrozenSourceBatch& frozen = *frozen_batch_;

  // Without a committed build there is no base to apply a path list to, so this reason takes
  // precedence over a recorded one.
  if (!lineage_established_) return rescan_delta(reason_only("uninitialized_lineage"), frozen.continuity_lost);
  if (frozen.rescan) {
    auto diagnostic =
        frozen.pending_rescan.value_or(reason_only(portable ? "portable_backend" : "pending_source_rescan"));
    return rescan_delta(std::move(diagnostic), frozen.continuity_lost);
  }
  FsDelta delta;
  for (const auto& [path, observation] : frozen.observations) {
    const bool owned =
        std::ranges::any_of(source_roots_, [&](const fs::path& root) { return lies_under_or_equals(path, root); });
    // One doubtful path gives up the whole list: the rescan delta is built anew, without the paths
    // sorted so far. Here and for Uncertain continuity counts as lost; for NotOrdinary it does
    // not.
    if (!owned) return rescan_delta(reason_only("candidate_outside_source_roots"), true);
    switch (descriptor_relative_source_candidate_restat(source_roots_, path)) {
      case SourceCandidateRestat::Present:
        delta.changed.push_back(path);
        break;
      case SourceCandidateRestat::Deleted:
        delta.deleted.push_back(path);
        break;
      case SourceCandidateRestat::NotOrdinary:
        return rescan_delta(reason_only("unsafe_source_restat"), false);
      case SourceCandidateRestat::Uncertain:
        return rescan_delta(reason_only("uncertain_source_restat"), true);
    }
  }
  if (delta.changed.size() + delta.deleted.size() > kSourceJournalPathBudget ||
      frozen.path_bytes > kSourceJournalPathBytesBudget) {
    return rescan_delta(reason_only("frozen_delta_budget"), false);
  }
  delta.suppressed_mirrored_writebacks = frozen.suppressed_mirrored_writebacks;
  return delta;
}

Status SourceSnapshot::commit_build_batch() {
  if (!frozen_batch_) return VelmoraError::message("source journal has no build batch to commit");
  // Read before the reset drops the batch; it is empty for a portable batch. The journal is not
  // touched, so changes seen during the build wait for the next freeze.
  committed_barrier_event_id_ = frozen_batch_->barrier_event_id;
  lineage_established_ = true;
  frozen_batch_.reset();
  return ok();
}

Status SourceSnapshot::commit_successful_build_batch(const SuccessfulBuildWindow& window) {
  // Equal times are allowed: start 10, end 20, quiescent 20 passes, while quiescent 19 is refused.
  if (window.window_end < window.window_start || window.quiescent_at < window.window_end) {
    return VelmoraError::message("successful JPS build window is invalid");
  }
  TRY(commit_build_batch());
  // Set only once the commit has succeeded. The build's own writes turn up as observations in the
  // next freeze, which is where this window is used.
  successful_window_ = window;
  return ok();
}

Status SourceSnapshot::discard_build_batch() {
  // Having nothing frozen counts as success, so cleanup may call this more than once.
  if (!frozen_batch_) return ok();
  FrozenSourceBatch batch = std::move(*frozen_batch_);
  frozen_batch_.reset();
  if (successful_window_ && batch.successful_window) {
    return VelmoraError::message("source journal cannot restore two overlapping successful-build windows");
  }
  if (!successful_window_) successful_window_ = batch.successful_window;

  std::lock_guard guard(journal_->lock);
  auto& journal = journal_->state;
  if (batch.rescan || journal.rescan) {
    // Must come before the mark below, which would otherwise record its generic reason. A reason
    // already in the live journal is kept over the batch's.
    if (!journal.pending_rescan) journal.pending_rescan = std::move(batch.pending_rescan);
    if (!batch.continuity_lost && !journal.continuity_lost) {
      mark_source_journal_for_recoverable_rescan(journal);
    } else {
      mark_source_journal_for_rescan(journal);
    }
    return ok();
  }
  // Goes through the normal insert, so entries merge with anything seen since the freeze and the
  // budgets apply again. With 60'000 restored and 60'000 other new paths the limit is passed, the
  // journal turns to a rescan, and the remaining entries need no insert.
  for (const auto& [path, observation] : batch.observations) {
    insert_source_journal_observation(journal, path, observation);
    if (journal.rescan) break;
  }
  return ok();
}

Status restore_source_batch_unless_profile_validated(SourceSnapshot& snapshot, bool profile_validated) {
  if (profile_validated) return ok();
  return snapshot.discard_build_batch();
}

std::string render_fs_delta_lines(const FsDelta& delta) {
  std::string lines =
      fmt::format("Velmora JPS delta: rescan={}, changed={}, deleted={}, suppressed_mirrored_writebacks={}.\n",
                  delta.rescan, delta.changed.size(), delta.deleted.size(), delta.suppressed_mirrored_writebacks);
  // A delta without a diagnostic yields just the first line.
  if (delta.rescan_diagnostic) {
    lines += fmt::format("Velmora JPS rescan diagnostic: {}.\n", delta.rescan_diagnostic->render());
  }
  return lines;
}

}  // namespace velmora::headless_jps
