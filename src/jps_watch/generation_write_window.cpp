#include "jps_watch/generation_write_window.hpp"

#include <fmt/format.h>

#include <utility>

#include "jps_state/owned_child_settlement.hpp"

namespace velmora::headless_jps {

GenerationDeliveryGuard::GenerationDeliveryGuard(std::optional<std::uint64_t> frozen_revision,
                                                 GenerationStateHandles handles)
    : frozen_revision_(frozen_revision), handles_(std::move(handles)) {}

bool GenerationDeliveryGuard::binary_invalidated() const {
  return handles_.cells->fallback_binary_invalidated.load(std::memory_order_acquire);
}

std::uint64_t GenerationDeliveryGuard::revision() const {
  return handles_.cells->fallback_revision.load(std::memory_order_acquire);
}

Result<GenerationDeliveryWindow> GenerationDeliveryGuard::begin(GenerationWindowPurpose purpose) const {
  {
    std::lock_guard guard(handles_.completed_window->lock);
    handles_.completed_window->value.reset();
  }
  {
    std::lock_guard guard(handles_.continuity_recovery->lock);
    handles_.continuity_recovery->value.reset();
  }
  if (binary_invalidated()) {
    return VelmoraError::message("project-local binary generation was invalidated outside a proved build window");
  }
  return GenerationDeliveryWindow(*this, purpose);
}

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

Result<std::uint64_t> GenerationDeliveryGuard::validate_stable_generation(
    const std::function<Status()>& rediscover) const {
  auto& changed = handles_.cells->generation_inputs_changed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (binary_invalidated()) {
      return VelmoraError::message("project-local binary generation changed outside a proved build window");
    }
    const std::uint64_t before = revision();
    TRY(rediscover());
    const std::uint64_t after = revision();
    if (before != after || binary_invalidated()) continue;
    changed.store(false);
    // A change that raced the clear shows in the revision or sets the flag again.
    if (revision() == before && !binary_invalidated() && !changed.load(std::memory_order_acquire)) return before;
  }
  return VelmoraError::message("JPS generation inputs did not reach a stable fingerprint epoch");
}

GenerationDeliveryWindow::GenerationDeliveryWindow(GenerationDeliveryGuard guard, GenerationWindowPurpose purpose)
    : guard_(std::move(guard)), purpose_(purpose) {}

GenerationDeliveryWindow::GenerationDeliveryWindow(GenerationDeliveryWindow&& other) noexcept
    : guard_(other.guard_),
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

GenerationDeliveryWindow::~GenerationDeliveryWindow() {
  if (!moved_from_ && !finalized_) guard_.handles_.cells->fallback_window_open.store(false);
}

Status GenerationDeliveryWindow::authorize(std::uint64_t revision) {
  TRY(guard_.validate_frozen_journal());
  if (guard_.binary_invalidated()) {
    return VelmoraError::message("project-local binary generation changed before JPS request delivery");
  }
  if (guard_.revision() != revision ||
      guard_.handles_.cells->generation_inputs_changed.load(std::memory_order_acquire)) {
    return VelmoraError::message("JPS generation inputs changed after semantic validation and before request delivery");
  }
  return ok();
}

Status GenerationDeliveryWindow::validate_at_precommit_boundary(std::uint64_t revision) {
  TRY(guard_.validate_frozen_journal());
  if (guard_.binary_invalidated() || guard_.handles_.cells->generation_inputs_changed.load(std::memory_order_acquire) ||
      guard_.revision() != revision) {
    return VelmoraError::message("JPS generation inputs changed after write authorization and before request delivery");
  }
  return ok();
}

Status GenerationDeliveryWindow::commit_and_activate(std::uint64_t revision, const std::function<Status()>& action) {
  TRY(validate_at_precommit_boundary(revision));
  TRY(action());
  guard_.handles_.cells->fallback_window_open.store(true);
  committed_ = true;
  return ok();
}

Status GenerationDeliveryWindow::close_at_terminal_bound(std::uint64_t bound) {
  if (closed_) return VelmoraError::message("JPS generation-write window was closed more than once");
  if (bound == 0) return VelmoraError::message("JPS terminal event bound is not durable");
  guard_.handles_.cells->fallback_window_open.store(false);
  closed_ = true;
  return ok();
}

void GenerationDeliveryWindow::close_at_child_settlement(bool non_executable, bool request_free_maintenance) {
  if (closed_) return;
  guard_.handles_.cells->fallback_window_open.store(false);
  closed_ = true;
  non_executable_close_ = non_executable;
  request_free_maintenance_close_ = request_free_maintenance;
}

Status GenerationDeliveryWindow::finalize(const std::optional<BuildMainWriteAttestation>& attestation) {
  if (finalized_) return VelmoraError::message("JPS generation-write window was finalized more than once");
  if (!closed_) return VelmoraError::message("JPS generation-write window was finalized before its exact upper bound");
  if (non_executable_close_ && (purpose_ != GenerationWindowPurpose::Active || committed_)) {
    return VelmoraError::message("non-executable JPS settlement lost its active-build pre-COMMIT identity");
  }
  if (request_free_maintenance_close_ && (purpose_ != GenerationWindowPurpose::Maintenance || committed_)) {
    return VelmoraError::message(
        "request-free JPS maintenance settlement lost its unactivated clean-maintenance identity");
  }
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

Result<std::optional<BuildMainWriteAttestation>> finish_attestation(const GenerationDeliveryWindow& window,
                                                                    const GenerationWindowSettlement& settlement,
                                                                    const SettledBuildAttestation& build,
                                                                    std::uint8_t stage) {
  if (build.attestation == nullptr) return std::optional<BuildMainWriteAttestation>{};
  std::lock_guard guard(build.attestation->lock);
  if (!build.attestation->attestation) return std::optional<BuildMainWriteAttestation>{};
  if (stage == 0 && !window.committed() && !build.request_confirmed_delivered &&
      build.staged_only_authority_unconsumed) {
    TRY(build.attestation->attestation->finish_non_executable());
    return std::optional<BuildMainWriteAttestation>{};
  }
  return build.attestation->attestation->finish(settlement.builder_exit_status);
}

}  // namespace

void finalize_generation_window_after_settlement(const RecordSettledChildren& record_settled_children,
                                                 GenerationWindowSettlement& settlement,
                                                 GenerationDeliveryWindow& window, const SettledBuildAttestation& build,
                                                 std::uint8_t stage) {
  if (settlement.children_settled_exactly) {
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
  record_settled_children(settlement, stage < 2);
}

}  // namespace velmora::headless_jps
