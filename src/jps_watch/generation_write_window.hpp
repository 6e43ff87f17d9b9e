#pragma once
// The generation-write window of one build request and the delivery guard that opens it. The
// broker calls them in a fixed order around STAGE, COMMIT and settlement, so that a request is
// only delivered against the source batch it froze and a binary generation nobody else moved,
// and so that the builder's writes inside the window are attributed to it. Here they run against
// the portable watcher's shared cells; finalization after settlement finishes the builder's
// attestation and refuses a window that saw an external protected write.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_watch/buildmain_attestation_channel.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "jps_watch/macos_source_watcher.hpp"
#include "jps_watch/portable_source_watcher.hpp"
#include "jps_watch/source_journal.hpp"

namespace velmora::headless_jps {

// The published bounds of one finalized, fully attested window; the restart checkpoint is written
// from it.
struct CompletedGenerationWindowBounds {
  std::optional<std::uint64_t> activation;
  std::string digest;
  std::uint64_t lower_bound = 0;
  std::uint64_t terminal_bound = 0;
  std::uint64_t total_multiplicity = 0;
  GenerationWindowPurpose purpose = GenerationWindowPurpose::Active;
  bool operator==(const CompletedGenerationWindowBounds&) const = default;
};

// An active build that lost continuity although the builder attested every write to its bound.
struct NativeContinuityRecovery {
  std::string failure_text;
  std::uint64_t terminal_bound = 0;
  bool spent = false;
  bool operator==(const NativeContinuityRecovery&) const = default;
};

template <typename T>
struct SharedGenerationSlot {
  std::mutex lock;
  std::optional<T> value;
};
using CompletedGenerationWindowSlot = SharedGenerationSlot<CompletedGenerationWindowBounds>;
using ContinuityRecoverySlot = SharedGenerationSlot<NativeContinuityRecovery>;

// The shared handles a snapshot hands to every guard.
struct GenerationStateHandles {
  std::shared_ptr<PortableGenerationCells> cells = std::make_shared<PortableGenerationCells>();
  std::shared_ptr<CompletedGenerationWindowSlot> completed_window = std::make_shared<CompletedGenerationWindowSlot>();
  std::shared_ptr<ContinuityRecoverySlot> continuity_recovery = std::make_shared<ContinuityRecoverySlot>();
  std::shared_ptr<SharedSourceJournal> journal;
  std::shared_ptr<MacSourceWatcher> native;  // present when the native watcher watches the project
};

class GenerationDeliveryWindow;

class GenerationDeliveryGuard {
 public:
  GenerationDeliveryGuard(std::optional<std::uint64_t> frozen_revision, GenerationStateHandles handles);

  // Empties both slots; refuses while the binary generation is invalidated outside a window.
  Result<GenerationDeliveryWindow> begin(GenerationWindowPurpose purpose) const;
  // The project-local binary generation revision.
  Result<std::uint64_t> revision() const;
  Status validate_frozen_journal() const;
  // Up to three epochs in which the binary generation stood still while `rediscover` (the
  // launch's re-resolution, which must find the same generation) ran; the stable revision.
  Result<std::uint64_t> validate_stable_generation(const std::function<Status()>& rediscover) const;
  // The native watcher the guard's windows open on; none with the portable watcher.
  const std::shared_ptr<MacSourceWatcher>& native_watcher() const noexcept { return handles_.native; }

 private:
  friend class GenerationDeliveryWindow;
  bool binary_invalidated() const;

  std::optional<std::uint64_t> frozen_revision_;
  GenerationStateHandles handles_;
};

class GenerationDeliveryWindow {
 public:
  GenerationDeliveryWindow(GenerationDeliveryWindow&& other) noexcept;
  GenerationDeliveryWindow& operator=(GenerationDeliveryWindow&&) = delete;
  GenerationDeliveryWindow(const GenerationDeliveryWindow&) = delete;
  // A window discarded unfinalized closes the fallback window.
  ~GenerationDeliveryWindow();

  Status authorize(std::uint64_t revision);
  Status validate_at_precommit_boundary(std::uint64_t revision);
  // The action is the one short write that hands the request over (COMMIT, or CANCEL for a clean
  // maintenance); its error is returned and leaves the window uncommitted.
  Status commit_and_activate(std::uint64_t revision, const std::function<Status()>& action);
  // With the native watcher, `canary` names the builder's terminal canary that proved the bound.
  Status close_at_terminal_bound(std::uint64_t bound, const std::string& canary = {});
  // The broker's close at exact child settlement when no terminal bound was attested.
  void close_at_child_settlement(bool non_executable, bool request_free_maintenance);

  bool committed() const noexcept { return committed_; }
  bool closed() const noexcept { return closed_; }
  bool finalized() const noexcept { return finalized_; }
  GenerationWindowPurpose purpose() const noexcept { return purpose_; }
  const std::optional<std::string>& diagnostic() const noexcept { return diagnostic_; }

  // Checks the window and the attestation the builder's finish produced (none for a channel
  // never armed or finished as non-executable) and marks the window finalized.
  Status finalize(const std::optional<BuildMainWriteAttestation>& attestation);

 private:
  friend class GenerationDeliveryGuard;
  GenerationDeliveryWindow(GenerationDeliveryGuard guard, GenerationWindowPurpose purpose);

  Status finalize_native(const std::optional<BuildMainWriteAttestation>& attestation);

  GenerationDeliveryGuard guard_;
  std::optional<GenerationWindowToken> token_;  // the native window's
  std::optional<NativeContinuityRecovery> deferred_recovery_;
  std::optional<std::string> diagnostic_;
  bool committed_ = false;
  bool closed_ = false;
  bool non_executable_close_ = false;
  bool request_free_maintenance_close_ = false;
  bool finalized_ = false;
  bool moved_from_ = false;
  GenerationWindowPurpose purpose_ = GenerationWindowPurpose::Active;
};

// How the broker's settlement of one request's children ended.
struct GenerationWindowSettlement {
  std::optional<std::string> failure_reason;
  bool children_settled_exactly = false;
  std::optional<int> builder_exit_status;
};

// Reconciliation of a finalized native window with the builder's attestation.
struct GenerationWriteAttestationReconciliation {
  enum class Kind { Owned, Mismatch, Failed } kind = Kind::Failed;
  std::string text;  // the mismatch diagnostic or the failure
  ProtectedEventMap admitted;
};

GenerationWriteAttestationReconciliation reconcile_generation_write_attestation_outcome_with_disqualified(
    GenerationWindowPurpose purpose, bool executable, std::uint64_t commit_floor, std::uint64_t terminal_cursor,
    ProtectedEventMap admitted, const ProtectedEventMap& boundary, const ProtectedEventMap& late,
    const std::optional<BuildMainWriteAttestation>& attestation);
bool own_projection_covers_native(const std::set<CanonicalProtectedEventProjection>& native,
                                  const std::set<CanonicalProtectedEventProjection>& own);
std::string format_attestation_projection_mismatch(std::uint64_t lower, std::uint64_t upper,
                                                   const std::set<CanonicalProtectedEventProjection>& native,
                                                   const std::set<CanonicalProtectedEventProjection>& own);

// What finalization reads of the build besides its window.
struct SettledBuildAttestation {
  GuardedBuildMainAttestation* attestation = nullptr;  // the broker's; none finishes as never armed
  bool request_confirmed_delivered = false;
  bool staged_only_authority_unconsumed = false;
};

// Records the settled children in the broker's durable fence; told whether the request write had
// not yet happened (stage below 2).
using RecordSettledChildren = std::function<void(const GenerationWindowSettlement&, bool before_request)>;

// Stage 0: settled before the request write; 1: a clean maintenance; 2: after the request write.
// Finishes the attestation when both children settled exactly, finalizes the window, joins a
// failure to the settlement's reason and always records the settlement.
void finalize_generation_window_after_settlement(const RecordSettledChildren& record_settled_children,
                                                 GenerationWindowSettlement& settlement,
                                                 GenerationDeliveryWindow& window, const SettledBuildAttestation& build,
                                                 std::uint8_t stage);

}  // namespace velmora::headless_jps
