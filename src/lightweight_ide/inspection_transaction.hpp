#pragma once
// The inspection allowlist layer: enable replaces the project's active inspection profile by the
// locked allowlist through a transient form that carries the transaction marker, recording each
// step in the restoration state first; disable writes the captured original back (or, when Studio
// rewrote the managed profile, the inherited restoration) and removes the state once the re-read
// profile proves it. An interrupted run is finished or undone by the next one from the state
// alone. Applying calls run under the caller's project and profile locks; a dry run writes nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/inspection_profile.hpp"
#include "lightweight_ide/inspection_state.hpp"

namespace velmora::lightweight_ide {

enum class InspectionAllowlistStatus { Inactive, ApprovedUnmanaged, Managed, Incomplete };

struct InspectionAllowlistReport {
  InspectionAllowlistStatus status = InspectionAllowlistStatus::Inactive;
  std::optional<std::string> warning;
};

// "Lightweight IDE found an inspection transaction marker under `{dir}` without matching restoration
// state; no file was changed".
VelmoraError inspection_marker_without_state(const LightweightIdeContext& context);

// True when the call changed something or, in a dry run, would.
Result<bool> enable_lightweight_inspections(const LightweightIdeContext& context, bool dry_run);
Result<bool> disable_lightweight_inspections(const LightweightIdeContext& context, bool dry_run);

Result<InspectionAllowlistReport> inspection_status_for_snapshot(
    const LightweightIdeContext& context, const ObservedInspectionProfile& observed,
    const std::optional<LoadedInspectionProvenance>& state);

std::optional<std::string> inspection_incomplete_warning(const ObservedInspectionProfile& observed, bool drift);

std::string bounded_inspection_diagnostic(std::span<const std::string> ids, std::size_t limit);

}  // namespace velmora::lightweight_ide
