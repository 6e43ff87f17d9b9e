/*
 * Binds a replacement builder's start-up writes to one native watch window and produces a receipt
 * only when both accounts of those writes agree. configure proves the scratch directory and
 * registers a fresh phase, start opens the window and sends GO, and repeated calls to advance
 * close the window at the announced bound, acknowledge it and reconcile the final evidence. The
 * steps share the window token, the writer identity and the closed cursor, each set by one step
 * and needed by a later one. The scratch directory is re-proved around the steps that rely on it,
 * and an observation destroyed with an unreconciled window invalidates the watcher.
 */
#include "jps_watch/preload_observation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jps_launch/build_main_arguments.hpp"
#include "jps_launch/generation_revalidation.hpp"
#include "jps_launch/module_roots.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_state/path_root_index.hpp"
#include "jps_state/private_files.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

VelmoraError provenance_error(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kScratchRefused = "preload scratch is not canonical and disjoint from compiler inputs/outputs";
constexpr std::string_view kMismatchedPhase = "preload evidence does not match its activated native phase";

bool at_or_below(const fs::path& path, const fs::path& root) { return path_root_index::lies_under_or_equals(path, root); }

// The scratch directory itself does not count: with scratch /p/d/_temp_, the path /p/d/_temp_/a
// passes while /p/d/_temp_ and /p/d are refused.
bool below_scratch(const fs::path& path, const fs::path& scratch) { return at_or_below(path, scratch) && path != scratch; }

}  // namespace

// Checks once and returns without blocking, so callers repeat it around slow steps. Stop and
// timeout give the same error text and cannot be told apart from it.
Status require_preload_wait(rt::Deadline deadline, const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire) || deadline.passed()) {
    return provenance_error("replacement-preload provenance was stopped or timed out");
  }
  return ok();
}

// Walks from "/" one name at a time, opening each directory relative to the descriptor just
// opened, so renaming an ancestor during the walk cannot redirect later opens. Every descriptor is
// kept for revalidate.
Result<ScratchBinding> ScratchBinding::open(const fs::path& project_root, const std::vector<fs::path>& compiler_roots,
                                            const fs::path& scratch) {
  const fs::path root = TRY(normalize_absolute_path(project_root));
  const fs::path normalized = TRY(normalize_absolute_path(scratch));
  // The iteration counts the root as well: /p/_temp_ has three components, so the limit of 256
  // allows 255 names below "/".
  const auto components = static_cast<std::size_t>(std::distance(normalized.begin(), normalized.end()));
  // Overlap is tested in both directions, because a compiler root inside the scratch is as
  // ambiguous as a scratch inside a compiler root.
  const bool overlaps = std::ranges::any_of(compiler_roots, [&](const fs::path& compiler_root) {
    return at_or_below(compiler_root, normalized) || at_or_below(normalized, compiler_root);
  });
  // Comparing native strings is stricter than comparing paths: /p//a and /p/a are equal as paths
  // but differ here, so a caller must pass spellings that are already normalized.
  if (root.native() != project_root.native() || normalized.native() != scratch.native() ||
      !at_or_below(normalized, root) || normalized == root || normalized.filename().native() != "_temp_" ||
      components > 256 || overlaps) {
    return provenance_error(std::string(kScratchRefused));
  }
  ScratchBinding binding;
  binding.path_ = normalized;
  platform::UniqueFd previous(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!previous) return provenance_error(fmt::format("cannot open preload ancestry anchor: {}", os_error_text(errno)));
  for (const fs::path& component : normalized.relative_path()) {
    const std::string name = component.native();
    // c_str() would end at an embedded NUL, so the directory opened would have a shorter name than
    // the one recorded.
    if (name.find('\0') != std::string::npos) return provenance_error("preload ancestry contains NUL");
    // O_NOFOLLOW guards only the last component of a path; opening a single name per call extends
    // it to every ancestor.
    platform::UniqueFd directory(
        ::openat(previous.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
    if (!directory) {
      return provenance_error(fmt::format("cannot retain no-follow preload ancestry: {}", os_error_text(errno)));
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0) {
      return provenance_error(fmt::format("cannot inspect preload ancestry: {}", os_error_text(errno)));
    }
    if (!S_ISDIR(status.st_mode)) return provenance_error("preload ancestry is not a directory");
    // Each directory is needed twice, as this edge's own descriptor and as the next edge's parent.
    // UniqueFd has one owner, hence the duplicate, which also stays close-on-exec.
    platform::UniqueFd next(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
    if (!next) return provenance_error(fmt::format("cannot retain preload directory: {}", os_error_text(errno)));
    // For /p/_temp_ this yields two edges: "p" with parent "/", then "_temp_" with parent "p".
    binding.edges_.push_back(DirectoryEdge{name, static_cast<std::uint64_t>(status.st_dev),
                                           static_cast<std::uint64_t>(status.st_ino), std::move(previous),
                                           std::move(directory)});
    previous = std::move(next);
  }
  // An early component may have been renamed while later ones were being opened, so the whole
  // chain is checked again before it is handed out.
  TRY(binding.revalidate());
  return binding;
}

// Compares each edge with its recorded device and inode twice: through the held descriptor and
// through a fresh lookup of the name in the held parent. The lookup notices a directory that was
// renamed or replaced, and the open descriptor keeps its inode number from being reused meanwhile.
// Success describes only the moment of the call.
Status ScratchBinding::revalidate() const {
  for (const DirectoryEdge& edge : edges_) {
    struct stat held {};
    if (::fstat(edge.directory.get(), &held) != 0) {
      return provenance_error(fmt::format("cannot revalidate preload descriptor: {}", os_error_text(errno)));
    }
    struct stat named {};
    // Without following links, a symlink put in the directory's place is seen as a link and fails
    // the S_ISDIR test, even if it points to the same directory.
    const bool looked_up = ::fstatat(edge.parent.get(), edge.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    const auto same = [&](const struct stat& status) {
      return S_ISDIR(status.st_mode) && static_cast<std::uint64_t>(status.st_dev) == edge.device &&
             static_cast<std::uint64_t>(status.st_ino) == edge.inode;
    };
    if (!looked_up || !same(held) || !same(named)) {
      return provenance_error("preload scratch or an ancestor changed identity");
    }
  }
  return ok();
}

// Checks the token, the finalized window and the location of every event before comparing the two
// accounts. The cursors must satisfy authorization <= activation < closed_cursor: 100, 100 and 101
// pass, while a closed cursor of 100 is refused as it leaves no room after activation. The
// optionals are tested before they are dereferenced, so the order of that condition matters.
Result<NativePreloadReceipt> reconcile_preload_evidence(const fs::path& project_root,
                                                        const GenerationWindowToken& token,
                                                        const PreloadWriterIdentity& identity,
                                                        CollectedPreloadEvents evidence, const fs::path& scratch,
                                                        const FinalizedGenerationWindow& window,
                                                        std::uint64_t closed_cursor) {
  // The phase bound numbers an event of the builder's own capture; this stream's own numbering of
  // the phase's end is the cursor at which it saw the builder's terminal canary.
  if (token.purpose != GenerationWindowPurpose::Preload || !token.activation || !token.armed ||
      identity.phase != evidence.phase || evidence.scratch != scratch || identity.pid <= 1 || token.sequence == 0 ||
      !token.authorization || *token.activation < *token.authorization || closed_cursor <= *token.activation) {
    return provenance_error(std::string(kMismatchedPhase));
  }
  if (window.purpose != GenerationWindowPurpose::Preload || window.terminal_cursor != closed_cursor) {
    return provenance_error("native preload purpose/bound changed during finalization");
  }
  // The watcher's three sets and the builder's own are held to the same rule. This must run before
  // evidence.events is moved out below, or the builder's set would no longer be there to check.
  const std::initializer_list<const ProtectedEventMap*> all = {&window.admitted, &window.boundary, &window.late,
                                                               &evidence.events};
  for (const ProtectedEventMap* events : all) {
    for (const auto& entry : *events) {
      if (!below_scratch(project_root / entry.first.relative_path(), scratch)) {
        return provenance_error("preload protected evidence escapes its exact scratch descendants");
      }
    }
  }
  const BuildMainWriteAttestation attested{std::move(evidence.events), {}, GenerationWindowPurpose::Preload};
  auto reconciled = reconcile_generation_write_attestation_outcome_with_disqualified(
      GenerationWindowPurpose::Preload, true, *token.activation, window.terminal_cursor, window.admitted,
      window.boundary, window.late, attested);
  using Kind = GenerationWriteAttestationReconciliation::Kind;
  // Owned is the only outcome that earns a receipt; any other kind is returned as an error
  // carrying the reconciler's text.
  if (reconciled.kind != Kind::Owned) return provenance_error(std::move(reconciled.text));
  // The receipt carries the builder's bound, not the native cursor, because
  // NativePreloadReceipt::matches compares it with a bound in the builder's numbering.
  return NativePreloadReceipt{identity, evidence.phase_bound};
}

PreloadObservation::PreloadObservation(GenerationDeliveryGuard guard, ScratchBinding scratch, std::string phase)
    : guard_(std::move(guard)), scratch_(std::move(scratch)), phase_(std::move(phase)) {}

// token_ is set as soon as a window has begun and reconciled_ only after the receipt is admitted,
// so a failure anywhere between them ends here in invalidation. An observation that was configured
// but never began a window leaves the watcher alone.
PreloadObservation::~PreloadObservation() {
  if (token_ && !reconciled_ && watcher()) {
    watcher()->invalidate("replacement-preload ownership was not completely reconciled");
  }
}

Result<std::unique_ptr<PreloadObservation>> PreloadObservation::configure(GenerationDeliveryGuard guard,
                                                                          const ValidatedBuildMainLaunch& launch,
                                                                          BuildMainAttestation& attestation) {
  if (!guard.native_watcher()) return provenance_error("preload provenance requires the exact native watcher");
  // The scratch is taken from the temporary directory the builder is really launched with, then
  // required to match the data root. A state path of /p/d/state gives data root /p/d and demands
  // /p/d/_temp_.
  const fs::path scratch(TRY(unique_property(launch.builder_arguments, "java.io.tmpdir")));
  const fs::path data_root = launch.fs_state_path.parent_path();
  // The parent of "/" is "/" itself and the parent of a bare file name is empty; neither gives a
  // usable data root.
  if (launch.fs_state_path.relative_path().empty() || data_root.empty() || data_root == launch.fs_state_path) {
    return provenance_error("preload data root is absent");
  }
  if (scratch != data_root / "_temp_" || !below_scratch(scratch, launch.compile_server_root)) {
    return provenance_error("preload scratch differs from the pinned compiler data root");
  }
  // Collects everything the scratch must stay clear of: discovered sources and outputs, the
  // watched roots and the owned write roots.
  std::vector<fs::path> compiler_roots;
  for (auto* discover : {&module_roots::discover_sources, &module_roots::discover_outputs}) {
    auto roots = (*discover)(launch.project_root);
    if (!roots) return provenance_error(std::move(roots.error().text));
    compiler_roots.insert(compiler_roots.end(), roots->begin(), roots->end());
  }
  const auto watch = launch.generation_watch_roots();
  compiler_roots.insert(compiler_roots.end(), watch.begin(), watch.end());
  const auto owned = TRY(launch.generation_owned_write_roots());
  compiler_roots.insert(compiler_roots.end(), owned.begin(), owned.end());
  ScratchBinding binding = TRY(ScratchBinding::open(launch.project_root, compiler_roots, scratch));
  std::string phase = TRY(random_uuid());
  // The channel is touched only after every check on the scratch has passed, so a refused launch
  // leaves no phase configured by this call.
  TRY(attestation.configure_preload_phase(phase, scratch));
  return std::unique_ptr<PreloadObservation>(
      new PreloadObservation(std::move(guard), std::move(binding), std::move(phase)));
}

Status PreloadObservation::start(const ValidatedBuildMainLaunch& launch, const std::string& application,
                                 BuildMainAttestation& attestation, rt::Deadline deadline,
                                 const std::atomic<bool>& stop) {
  TRY(require_preload_wait(deadline, stop));
  const PreloadWriterIdentity identity = TRY(attestation.preload_identity());
  // A start is allowed once. writer_ is set right afterwards and never cleared, so an attempt that
  // fails later cannot be repeated on the same observation.
  if (identity.phase != phase_ || writer_ || token_) {
    return provenance_error("preload observation is stale or already started");
  }
  writer_ = identity;
  TRY(scratch_.revalidate());
  if (!watcher()) return provenance_error("native preload observer disappeared");
  // Stored at once so that the destructor sees the open window if a later step fails. When a later
  // TRY returns early, the assignment is skipped and the previous token remains.
  token_ = TRY(watcher()->begin_generation_write_window(GenerationWindowPurpose::Preload));
  token_ = TRY(watcher()->authorize_generation_write_window(*token_));
  TRY(attestation.arm_preload(deadline.instant(), stop));
  // The generation is proved after the wait for arming, and the revision it yields is the one
  // handed to the activation.
  const std::uint64_t revision =
      TRY(guard_.validate_stable_generation([&] { return rediscover_matching_generation(launch, application); }));
  // Time may have passed before the callback runs, so the deadline and the scratch are checked
  // again. GO comes last, after which the callback has nothing left that could fail.
  token_ = TRY(watcher()->activate_preload_write_window(*token_, revision, [&]() -> Status {
    TRY(require_preload_wait(deadline, stop));
    TRY(scratch_.revalidate());
    return attestation.send_preload_transition("PRELOAD_GO", std::nullopt);
  }));
  return ok();
}

// Success may mean that nothing has arrived yet, so the caller must look at reconciled() to know
// when to stop.
Status PreloadObservation::advance(BuildMainAttestation& attestation, rt::Deadline deadline,
                                   const std::atomic<bool>& stop) {
  // Tested before the deadline, so a call after completion still succeeds when time has run out.
  if (reconciled_) return ok();
  TRY(require_preload_wait(deadline, stop));
  if (!writer_) return provenance_error("preload observation has no bound child");
  if (TRY(attestation.preload_identity()) != *writer_) return provenance_error("preload writer identity changed");
  if (!token_) return provenance_error("preload observation has no native window");
  if (!watcher()) return provenance_error("native preload observer disappeared");
  if (!bound_acknowledged_) {
    if (const auto bound = TRY(attestation.pending_preload_bound())) {
      TRY(scratch_.revalidate());
      // The window is closed at the canary named after this phase before ACK is sent, so the
      // builder is not acknowledged while the native end is still unknown. The cursor is kept for
      // the finalization, and the flag set after ACK prevents a second close.
      auto closed = watcher()->close_generation_write_window_at_terminal_bound(
          *token_, std::string(kTerminalCanaryPrefix) + phase_);
      if (!closed) return provenance_error(std::move(closed.error().text));
      closed_cursor_ = *closed;
      TRY(require_preload_wait(deadline, stop));
      TRY(attestation.send_preload_transition("PRELOAD_ACK", *bound));
      bound_acknowledged_ = true;
    }
  }
  auto evidence = TRY(attestation.take_preload_evidence_if_final());
  if (!evidence) return ok();
  if (!bound_acknowledged_) return provenance_error("preload FINAL preceded native bound acknowledgement");
  TRY(scratch_.revalidate());
  const NativePreloadReceipt receipt = TRY(
      watcher()->finalize_preload_write_window(*token_, *writer_, std::move(*evidence), scratch_.path(), closed_cursor_));
  // The second check brackets the finalization: a scratch directory swapped while the evidence was
  // being reconciled still prevents the receipt from being admitted.
  TRY(scratch_.revalidate());
  TRY(require_preload_wait(deadline, stop));
  TRY(attestation.admit_preload_receipt(receipt));
  // Set last, so a refused receipt leaves the window counted as unreconciled.
  reconciled_ = true;
  return ok();
}

}  // namespace velmora::headless_jps
