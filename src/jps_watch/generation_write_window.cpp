/*
 * Controls the period in which a builder may write protected project files, and decides afterwards
 * whether the observed writes were its own. The guard opens a window after clearing earlier
 * results; the window is authorized against an expected revision, committed together with an
 * action, closed and then finalized, though one that never commits can also be closed and
 * finalized. With a native watcher the progress is held in a token that later steps replace or
 * consume; without one, flags in the shared cells take its place. Finalizing weighs the watcher's
 * events against the builder's attestation and leaves its result in shared slots or a diagnostic.
 */
#include "jps_watch/generation_write_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "jps_state/broker_paths.hpp"
#include "jps_state/owned_child_settlement.hpp"

namespace velmora::headless_jps {

GenerationDeliveryGuard::GenerationDeliveryGuard(std::optional<std::uint64_t> frozen_revision,
                                                 GenerationStateHandles handles)
    : frozen_revision_(frozen_revision), handles_(std::move(handles)) {}

// When a native watcher exists it alone answers, and the fallback flag is not consulted;
// revision() chooses its source in the same way, so both answers come from one side.
bool GenerationDeliveryGuard::binary_invalidated() const {
  if (handles_.native) return handles_.native->generation_changed();
  return handles_.cells->fallback_binary_invalidated.load(std::memory_order_acquire);
}

Result<std::uint64_t> GenerationDeliveryGuard::revision() const {
  if (handles_.native) return handles_.native->generation_revision();
  return handles_.cells->fallback_revision.load(std::memory_order_acquire);
}

// Clears both result slots before anything can fail, so a reader never takes an earlier window's
// bounds or recovery for those of this one, even when opening is refused. The two locks are taken
// one after the other, never nested.
Result<GenerationDeliveryWindow> GenerationDeliveryGuard::begin(GenerationWindowPurpose purpose) const {
  {
    std::lock_guard guard(handles_.completed_window->lock);
    handles_.completed_window->value.reset();
  }
  {
    std::lock_guard guard(handles_.continuity_recovery->lock);
    handles_.continuity_recovery->value.reset();
  }
  if (handles_.native) {
    // The window exists before its token does: if the native call fails, the early return destroys
    // it and its destructor clears the fallback flag.
    GenerationDeliveryWindow window(*this, purpose);
    window.token_ = TRY(handles_.native->begin_generation_write_window(purpose));
    return window;
  }
  if (binary_invalidated()) {
    return VelmoraError::message("project-local binary generation was invalidated outside a proved build window");
  }
  return GenerationDeliveryWindow(*this, purpose);
}

// Requires the journal to stand exactly at the frozen revision, with no rescan pending and no
// continuity lost. The fields are read under one lock, so the check and the numbers in the message
// describe the same moment. A guard built without a frozen revision always fails here.
Status GenerationDeliveryGuard::validate_frozen_journal() const {
  if (!frozen_revision_) return VelmoraError::message("JPS request delivery has no frozen source-journal revision");
  std::lock_guard guard(handles_.journal->lock);
  const auto& journal = handles_.journal->state;
  if (journal.revision != *frozen_revision_ || journal.rescan || journal.continuity_lost) {
    return VelmoraError::message(
        fmt::format("JPS filesystem state changed after the source batch was frozen and before request delivery "
                    "(frozen_revision={}, current_revision={}, rescan={}, continuity_lost={})",
                    *frozen_revision_, journal.revision, journal.rescan, journal.continuity_lost));
  }
  return ok();
}

// Runs rediscovery between two readings of the revision and accepts the result only if they agree.
// With readings 7 and 8 the attempt is dropped; if the next one reads 8 and 8, the changed flag is
// cleared, 8 is read once more and returned. After three unsettled attempts it gives up. The
// returned revision is the kind of value authorize and commit_and_activate compare against.
Result<std::uint64_t> GenerationDeliveryGuard::validate_stable_generation(
    const std::function<Status()>& rediscover) const {
  auto& changed = handles_.cells->generation_inputs_changed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (binary_invalidated()) {
      return VelmoraError::message("project-local binary generation changed outside a proved build window");
    }
    const std::uint64_t before = TRY(revision());
    TRY(rediscover());
    const std::uint64_t after = TRY(revision());
    // An invalidation noticed here is reported by the check at the top of the next attempt; on the
    // last attempt the general instability error is returned instead.
    if (before != after || binary_invalidated()) continue;
    // Cleared only after two equal readings, since authorize refuses delivery while this flag is
    // set.
    changed.store(false);
    // A change that raced the clear shows in the revision or sets the flag again.
    if (TRY(revision()) == before && !binary_invalidated() && !changed.load(std::memory_order_acquire)) return before;
  }
  return VelmoraError::message("JPS generation inputs did not reach a stable fingerprint epoch");
}

GenerationDeliveryWindow::GenerationDeliveryWindow(GenerationDeliveryGuard guard, GenerationWindowPurpose purpose)
    : guard_(std::move(guard)), purpose_(purpose) {}

// The guard is copied, so both objects refer to the same handles. Marking the source as moved from
// is essential: otherwise its destructor would clear the fallback flag while the new object still
// owns the open window.
GenerationDeliveryWindow::GenerationDeliveryWindow(GenerationDeliveryWindow&& other) noexcept
    : guard_(other.guard_),
      token_(std::move(other.token_)),
      deferred_recovery_(std::move(other.deferred_recovery_)),
      diagnostic_(std::move(other.diagnostic_)),
      committed_(other.committed_),
      closed_(other.closed_),
      non_executable_close_(other.non_executable_close_),
      request_free_maintenance_close_(other.request_free_maintenance_close_),
      finalized_(other.finalized_),
      moved_from_(other.moved_from_),
      purpose_(other.purpose_) {
  other.moved_from_ = true;
}

// Covers a window abandoned on an error path. A finalized one needs nothing, because finalize
// demands a close first and on the portable path both closes clear this flag.
GenerationDeliveryWindow::~GenerationDeliveryWindow() {
  if (!moved_from_ && !finalized_) guard_.handles_.cells->fallback_window_open.store(false);
}

// Last check before delivery: the journal, the binary generation, the revision and the changed
// flag must all still match what was validated. It authorizes only and does not mark the window as
// committed; without a native watcher the first round of checks is the whole job.
Status GenerationDeliveryWindow::authorize(std::uint64_t revision) {
  TRY(guard_.validate_frozen_journal());
  if (guard_.binary_invalidated()) {
    return VelmoraError::message("project-local binary generation changed before JPS request delivery");
  }
  const auto& changed = guard_.handles_.cells->generation_inputs_changed;
  if (TRY(guard_.revision()) != revision || changed.load(std::memory_order_acquire)) {
    return VelmoraError::message("JPS generation inputs changed after semantic validation and before request delivery");
  }
  if (!guard_.handles_.native) return ok();
  if (!token_) return VelmoraError::message("native FSEvents generation window token is missing");
  token_ = TRY(guard_.handles_.native->authorize_generation_write_window(*token_));
  // The same conditions are tested again because a change may have arrived while the native
  // authorization was running. The journal comes last for the same reason.
  if (guard_.binary_invalidated() || changed.load(std::memory_order_acquire) || TRY(guard_.revision()) != revision) {
    return VelmoraError::message("JPS generation inputs changed at the final FSEvents delivery boundary");
  }
  return guard_.validate_frozen_journal();
}

// Used by commit_and_activate on the portable path, to catch changes made between authorization
// and the action. On the native path the revision and the frozen revision are passed to the
// watcher instead.
Status GenerationDeliveryWindow::validate_at_precommit_boundary(std::uint64_t revision) {
  TRY(guard_.validate_frozen_journal());
  if (guard_.binary_invalidated() || guard_.handles_.cells->generation_inputs_changed.load(std::memory_order_acquire) ||
      TRY(guard_.revision()) != revision) {
    return VelmoraError::message("JPS generation inputs changed after write authorization and before request delivery");
  }
  return ok();
}

// Performs the action and records the commit. If the action or a check fails, committed_ stays
// false, which lets the later settlement treat the window as one that never delivered its request.
Status GenerationDeliveryWindow::commit_and_activate(std::uint64_t revision, const std::function<Status()>& action) {
  if (guard_.handles_.native) {
    if (!guard_.frozen_revision_) {
      return VelmoraError::message("JPS request commit has no frozen source-journal revision");
    }
    if (!token_) return VelmoraError::message("native FSEvents generation window token is missing");
    // Preload windows have to be refused here, and finalize_native refuses their tokens too.
    if (token_->purpose == GenerationWindowPurpose::Preload) {
      return VelmoraError::message("FSEvents activation purpose does not match its journal admission");
    }
    // The action is handed to the watcher rather than called here, and the token that comes back
    // replaces the old one. Its activation value later tells finalize_native that the window was
    // executable.
    token_ = TRY(guard_.handles_.native->activate_generation_write_window_for_admission_with_cursor_sample(
        *token_, revision, guard_.frozen_revision_, action));
    committed_ = true;
    return ok();
  }
  TRY(validate_at_precommit_boundary(revision));
  TRY(action());
  // Set only after the action succeeded, so a failed action leaves the fallback window shut.
  guard_.handles_.cells->fallback_window_open.store(true);
  committed_ = true;
  return ok();
}

// Fixes the window's upper end at the builder's terminal event. It may succeed only once, and a
// zero bound is refused on both paths. If it returns an error, closed_ is still false, so
// close_at_child_settlement can close the window afterwards.
Status GenerationDeliveryWindow::close_at_terminal_bound(std::uint64_t bound, const std::string& canary) {
  if (closed_) return VelmoraError::message("JPS generation-write window was closed more than once");
  if (bound == 0) return VelmoraError::message("JPS terminal event bound is not durable");
  if (guard_.handles_.native) {
    // This constant is the FSEvents marker for "from now on", not the id of a real event, so it
    // cannot serve as an upper bound.
    if (bound == kFSEventStreamEventIdSinceNow) {
      return VelmoraError::message("terminal FSEvents upper bound is non-durable");
    }
    if (!token_) return VelmoraError::message("native FSEvents generation window token is missing");
    auto fixed = guard_.handles_.native->close_generation_write_window_at_terminal_bound(*token_, canary);
    if (!fixed) {
      // Only a recoverable failure in an active window is tolerated. It is stored with its text
      // and bound, the window counts as closed, and finalize_native decides whether the recovery
      // holds; other failures end here.
      if (!fixed.error().recoverable || purpose_ != GenerationWindowPurpose::Active) {
        return VelmoraError::message(fixed.error().text);
      }
      deferred_recovery_ = NativeContinuityRecovery{.failure_text = fixed.error().text, .terminal_bound = bound};
    }
    closed_ = true;
    return ok();
  }
  guard_.handles_.cells->fallback_window_open.store(false);
  closed_ = true;
  return ok();
}

// Closes a window that has no terminal bound once the child has settled. After an earlier close it
// does nothing, not even record its two arguments, so those flags are set only when this call did
// the closing. finalize then checks them against purpose and commit state.
void GenerationDeliveryWindow::close_at_child_settlement(bool non_executable, bool request_free_maintenance) {
  if (closed_) return;
  // A native close that fails leaves no end watermark, which finalization then refuses.
  if (guard_.handles_.native && token_)
    (void)guard_.handles_.native->close_generation_write_window_at_settlement(*token_);
  guard_.handles_.cells->fallback_window_open.store(false);
  closed_ = true;
  non_executable_close_ = non_executable;
  request_free_maintenance_close_ = request_free_maintenance;
}

// Accepts a closed window once. finalized_ is set only on success. On the portable path a missing
// attestation is accepted, but one that is present must have the same purpose, no external events
// and own events within the budget.
Status GenerationDeliveryWindow::finalize(const std::optional<BuildMainWriteAttestation>& attestation) {
  if (finalized_) return VelmoraError::message("JPS generation-write window was finalized more than once");
  if (!closed_) return VelmoraError::message("JPS generation-write window was finalized before its exact upper bound");
  // A window closed as non-executable must be an active one that never committed; the next check
  // asks the same of a request-free maintenance window.
  if (non_executable_close_ && (purpose_ != GenerationWindowPurpose::Active || committed_)) {
    return VelmoraError::message("non-executable JPS settlement lost its active-build pre-COMMIT identity");
  }
  if (request_free_maintenance_close_ && (purpose_ != GenerationWindowPurpose::Maintenance || committed_)) {
    return VelmoraError::message(
        "request-free JPS maintenance settlement lost its unactivated clean-maintenance identity");
  }
  if (guard_.handles_.native) return finalize_native(attestation);
  if (attestation) {
    if (attestation->purpose != purpose_) {
      return VelmoraError::message("portable-fallback BuildMain attestation changed its purpose");
    }
    if (!attestation->external_events.empty()) {
      return VelmoraError::message("portable-fallback BuildMain attestation observed an external protected write");
    }
    TRY(validate_buildmain_attestation_event_budget(attestation->own_events));
  }
  finalized_ = true;
  return ok();
}

namespace {

using ProjectionSet = std::set<CanonicalProtectedEventProjection>;
constexpr std::uint32_t kItemChangeByte = 0xFF00;

// The entries of one path, by their flags without the item-change byte, with that byte's union.
std::map<std::uint32_t, std::uint32_t> take_path_mutation_groups(ProjectionSet::const_iterator& at,
                                                                 ProjectionSet::const_iterator end,
                                                                 const std::string& path) {
  std::map<std::uint32_t, std::uint32_t> groups;
  // Advances the caller's iterator past the path, which works because the set keeps entries of one
  // path together. Flags 0x10100 and 0x11000 both fall under key 0x10000, with 0x1100 as their
  // union.
  for (; at != end && at->relative_path == path; ++at)
    groups[at->flags & ~kItemChangeByte] |= at->flags & kItemChangeByte;
  return groups;
}

// Eight bytes, most significant first, whatever the value: 258 becomes six zero bytes, then 01 02.
std::string be64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
  return bytes;
}

// Lets a diagnostic identify a path without printing it: the same path always gives the same key.
// Tag and path each follow their own length, so that no two different pairs can run together into
// the same input.
std::string mismatch_path_key(const std::string& path) {
  constexpr std::string_view tag = "headless-jps-attestation-mismatch-path-key-v1";
  return sha256_hex(be64(tag.size()) + std::string(tag) + be64(path.size()) + path);
}

// Strictly above: an event whose id equals the bound still belongs to the window.
bool any_above(const ProtectedEventMap& events, std::uint64_t bound) {
  return std::ranges::any_of(events, [&](const auto& entry) { return entry.first.event_id() > bound; });
}

bool any_zero(const ProtectedEventMap& events) {
  return std::ranges::any_of(events, [](const auto& entry) { return entry.second == 0; });
}

}  // namespace

// One-way test: each thing the watcher saw must be attested, while extra attested entries are
// ignored. For a path, the flags outside the change byte must match exactly and the change bits
// must be a subset. If own entries hold 0x10100 and 0x11000, a native 0x11100 is covered, but
// 0x12000 is not. An empty native set is always covered.
bool own_projection_covers_native(const ProjectionSet& native, const ProjectionSet& own) {
  auto own_at = own.begin();
  for (auto native_at = native.begin(); native_at != native.end();) {
    const std::string path = native_at->relative_path;
    const auto native_groups = take_path_mutation_groups(native_at, native.end(), path);
    while (own_at != own.end() && own_at->relative_path < path) ++own_at;
    // When the path was not attested the groups are empty, and the lookup below fails on the first
    // native group.
    const auto own_groups = take_path_mutation_groups(own_at, own.end(), path);
    for (const auto& [key, bits] : native_groups) {
      const auto found = own_groups.find(key);
      if (found == own_groups.end() || (found->second & bits) != bits) return false;
    }
  }
  return true;
}

// Walks both sorted sets and counts entries found on one side only. It compares whole entries and
// so is stricter than own_projection_covers_native: native 0x10100 against own 0x11100 counts as
// one missing and one extra, although the coverage test accepts that pair.
std::string format_attestation_projection_mismatch(std::uint64_t lower, std::uint64_t upper,
                                                   const ProjectionSet& native, const ProjectionSet& own) {
  std::uint64_t missing = 0;
  std::uint64_t extra = 0;
  std::vector<std::string> samples;
  const auto note = [&](std::string_view kind, const CanonicalProtectedEventProjection& entry) {
    // Only the first eight differences are kept, while the counters go on. With 10 missing and 3
    // extra, the message ends with 5 omitted.
    if (samples.size() < 8) {
      samples.push_back(fmt::format("{}:semantic_flags=0x{:08x},path_key_sha256={}", kind, entry.flags,
                                    mismatch_path_key(entry.relative_path)));
    }
  };
  auto n = native.begin();
  auto o = own.begin();
  while (n != native.end() || o != own.end()) {
    if (o == own.end() || (n != native.end() && *n < *o)) {
      ++missing;
      note("missing", *n++);
    } else if (n == native.end() || *o < *n) {
      ++extra;
      note("extra", *o++);
    } else {
      ++n;
      ++o;
    }
  }
  const std::uint64_t differences = missing + extra;
  return fmt::format(
      "BuildMain OwnEvent projection does not match Engine's protected FSEvents projection; "
      "attestation_projection_mismatch_v1 window=({},{}] engine_unique={} attested_unique={} missing_unique={} "
      "extra_unique={} samples=[{}] mismatch_samples_omitted={}",
      lower, upper, native.size(), own.size(), missing, extra, fmt::join(samples, "|"), differences - samples.size());
}

// Judges a window from its arguments alone, without touching shared state. Failed means a rule was
// broken, Mismatch means the rules held but the attestation does not cover the observed events,
// and Owned means it does or that nothing needed covering. The checks run in order and the first
// failure supplies the text. commit_floor is only printed in the mismatch text, not compared.
GenerationWriteAttestationReconciliation reconcile_generation_write_attestation_outcome_with_disqualified(
    GenerationWindowPurpose purpose, bool executable, std::uint64_t commit_floor, std::uint64_t terminal_cursor,
    ProtectedEventMap admitted, const ProtectedEventMap& boundary, const ProtectedEventMap& late,
    const std::optional<BuildMainWriteAttestation>& attestation) {
  using Kind = GenerationWriteAttestationReconciliation::Kind;
  const auto failed = [](std::string text) {
    return GenerationWriteAttestationReconciliation{.kind = Kind::Failed, .text = std::move(text), .admitted = {}};
  };
  if (attestation && attestation->purpose != purpose) {
    return failed("BuildMain writer attestation purpose does not match the native generation window");
  }
  if (any_above(admitted, terminal_cursor) || any_above(boundary, terminal_cursor)) {
    return failed("a protected FSEvents callback was reduced above the attested terminal bound");
  }
  // Tested before the emptiness check so that a malformed count gets its own message; both lead to
  // Failed. The boundary events are handled likewise.
  if (any_zero(late)) return failed("post-bound protected FSEvents contain a zero multiplicity");
  if (!late.empty()) return failed("a protected FSEvents callback arrived after the attested terminal bound");
  if (any_zero(boundary)) return failed("pre-COMMIT-disqualified FSEvents contain a zero multiplicity");
  if (!boundary.empty()) return failed("a protected FSEvents callback was admitted before the executable COMMIT floor");
  // Without an activation no write can be claimed, so the admitted set has to be empty, and no
  // attestation is required.
  if (!executable) {
    if (!admitted.empty()) return failed("protected FSEvents were recorded without an owned write lower bound");
    return {.kind = Kind::Owned, .text = {}, .admitted = std::move(admitted)};
  }
  if (!attestation) return failed("compiler-owned FSEvents window has no same-JVM writer attestation");
  if (std::ranges::any_of(attestation->external_events, [](const auto& entry) { return entry.second != 0; })) {
    return failed("external or subprocess write intersected protected roots after BuildMain attestation was armed");
  }
  auto native = protected_event_projection_set(admitted);
  if (!native) return failed(native.error().text());
  auto own = protected_event_projection_set(attestation->own_events);
  if (!own) return failed(own.error().text());
  // The coverage test looks at paths and flags only, so how often an event occurred plays no part
  // in it.
  if (own_projection_covers_native(*native, *own)) {
    return {.kind = Kind::Owned, .text = {}, .admitted = std::move(admitted)};
  }
  return {.kind = Kind::Mismatch,
          .text = format_attestation_projection_mismatch(commit_floor, terminal_cursor, *native, *own),
          .admitted = std::move(admitted)};
}

// Takes the recovery and the token out of the window before checking anything, so they are spent
// even on failure: a second attempt finds no token. It then either confirms a recovery deferred by
// the close or reconciles the events the watcher collected.
Status GenerationDeliveryWindow::finalize_native(const std::optional<BuildMainWriteAttestation>& attestation) {
  auto recovery = std::exchange(deferred_recovery_, std::nullopt);
  auto token = std::exchange(token_, std::nullopt);
  auto& native = *guard_.handles_.native;
  if (recovery) {
    if (!token) return VelmoraError::message("native FSEvents recovery window token is missing");
    const auto failure = native.failure();
    // The watcher must still report the very failure seen at the close: a continuity loss with the
    // same message text. A different one would mean that the stored bound no longer describes the
    // watcher's state.
    if (!failure || failure->kind != MacWatcherStartupErrorKind::ContinuityLost) {
      return VelmoraError::message("native FSEvents watcher did not retain the recoverable continuity boundary");
    }
    if (recovery->spent || purpose_ != GenerationWindowPurpose::Active || recovery->terminal_bound == 0 ||
        failure->message != recovery->failure_text) {
      return VelmoraError::message("native FSEvents continuity-recovery identity changed before settlement");
    }
    if (!attestation) return VelmoraError::message("runtime FSEvents recovery has no complete BuildMain attestation");
    if (attestation->purpose != GenerationWindowPurpose::Active) {
      return VelmoraError::message("runtime FSEvents recovery attestation changed its purpose");
    }
    if (!attestation->external_events.empty()) {
      return VelmoraError::message("runtime FSEvents recovery observed an external protected write");
    }
    TRY(validate_buildmain_attestation_event_budget(attestation->own_events));
    {
      // A recovery is published in its own slot and the function returns without filling
      // completed_window, which begin emptied.
      std::lock_guard guard(guard_.handles_.continuity_recovery->lock);
      guard_.handles_.continuity_recovery->value = *recovery;
    }
    diagnostic_ =
        fmt::format("runtime FSEvents continuity was re-established from the exact BuildMain terminal bound: {}",
                    recovery->failure_text);
    finalized_ = true;
    return ok();
  }
  if (!token) return VelmoraError::message("native FSEvents generation window token is missing");
  if (token->purpose == GenerationWindowPurpose::Preload) {
    return VelmoraError::message("live preload evidence cannot finalize an ordinary Build window");
  }
  FinalizedGenerationWindow window = TRY(native.finalize_generation_write_window(*token));
  // The lower end is the authorization point if there is one, otherwise the start: start 100 with
  // authorization 120 gives 120, without it 100.
  const std::uint64_t lower = token->authorization.value_or(token->start);
  // The window counts as executable exactly when its token carries an activation.
  auto reconciled = reconcile_generation_write_attestation_outcome_with_disqualified(
      purpose_, token->activation.has_value(), token->activation.value_or(0), window.terminal_cursor,
      std::move(window.admitted), window.boundary, window.late, attestation);
  using Kind = GenerationWriteAttestationReconciliation::Kind;
  // Leaves before either the bounds or the diagnostic is written, so a failed reconciliation
  // publishes nothing.
  if (reconciled.kind == Kind::Failed) return VelmoraError::message(std::move(reconciled.text));
  const auto digest = TRY(protected_event_multiset_digest(reconciled.admitted));
  std::optional<std::string> diagnostic;
  if (reconciled.kind == Kind::Mismatch) diagnostic = std::move(reconciled.text);
  // Publication: only a committed, fully attested window publishes its bounds.
  const bool request_free = non_executable_close_ || request_free_maintenance_close_;
  if (request_free) {
    if (token->activation) {
      return VelmoraError::message("request-free JPS settlement unexpectedly finalized compiler-owned writes");
    }
  } else if (!diagnostic) {
    // A mismatch skips this block and yet the function returns success. Callers can tell it by the
    // diagnostic and the empty completed_window slot, so success alone does not mean that the
    // writes were attested.
    std::lock_guard guard(guard_.handles_.completed_window->lock);
    guard_.handles_.completed_window->value = CompletedGenerationWindowBounds{.activation = token->activation,
                                                                              .digest = digest.digest,
                                                                              .lower_bound = lower,
                                                                              .terminal_bound = window.terminal_cursor,
                                                                              .total_multiplicity = digest.records,
                                                                              .purpose = purpose_};
  }
  diagnostic_ = std::move(diagnostic);
  finalized_ = true;
  return ok();
}

namespace {

// Ends the builder's channel and returns its attestation, or none when there is no channel. The
// channel's lock is held throughout, since the probes use the same object.
Result<std::optional<BuildMainWriteAttestation>> finish_attestation(const GenerationDeliveryWindow& window,
                                                                    const GenerationWindowSettlement& settlement,
                                                                    const SettledBuildAttestation& build,
                                                                    std::uint8_t stage) {
  if (build.attestation == nullptr) return std::optional<BuildMainWriteAttestation>{};
  std::lock_guard guard(build.attestation->lock);
  if (!build.attestation->attestation) return std::optional<BuildMainWriteAttestation>{};
  // All four conditions must hold before the channel is finished as non-executable: stage 0, no
  // commit, no confirmed delivery and the staged authority unused. If one fails, the builder may
  // have acted, so the full finish with its exit status is needed.
  if (stage == 0 && !window.committed() && !build.request_confirmed_delivered &&
      build.staged_only_authority_unconsumed) {
    TRY(build.attestation->attestation->finish_non_executable());
    return std::optional<BuildMainWriteAttestation>{};
  }
  return build.attestation->attestation->finish(settlement.builder_exit_status);
}

}  // namespace

// Finalizes the window only when the children settled exactly; otherwise it leaves the window
// unfinalized. It returns no error: a failure is added to the settlement's reason, joined to one
// that is already there.
void finalize_generation_window_after_settlement(const RecordSettledChildren& record_settled_children,
                                                 GenerationWindowSettlement& settlement,
                                                 GenerationDeliveryWindow& window, const SettledBuildAttestation& build,
                                                 std::uint8_t stage) {
  if (settlement.children_settled_exactly) {
    // The lambda gives TRY a Status to return into, so a failure ends these two steps without
    // skipping the recording below. The channel is finished first because finalize needs its
    // attestation.
    Status outcome = [&]() -> Status {
      auto attestation = TRY(finish_attestation(window, settlement, build, stage));
      return window.finalize(attestation);
    }();
    if (!outcome) {
      const std::string failure = outcome.error().text();
      settlement.failure_reason =
          settlement.failure_reason ? combine_reason(*settlement.failure_reason, failure) : failure;
    }
  }
  // Runs on every path and last, so the recorded settlement already includes a failure from
  // finalization.
  record_settled_children(settlement, stage < 2);
}

}  // namespace velmora::headless_jps
