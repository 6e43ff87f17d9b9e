#pragma once
// The one "lightweight_ide.v1" record every Lightweight IDE command answers with: the tab-limit
// layer in detail and the whole mode in summary (`status`, `managed`, `changed` and `message`
// combined from every layer), the composite report of one profile, its finalisation and the
// report of an ownership pointer that names another profile than Studio selects. Reads only.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/extended_assessment.hpp"
#include "lightweight_ide/inspection_transaction.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "lightweight_ide_project/assessment.hpp"

namespace velmora::lightweight_ide {

using LightweightIdeReport = TabLimitReport;

enum class EditorLayerStatus { inactive, active, partial };

// The record as one JSON object in its field order; absent values are null.
std::string report_json(const LightweightIdeReport& report, bool pretty);

Result<LightweightIdeReport> read_composite_report_with_runtime_status(const LightweightIdeContext& context,
                                                                       std::optional<bool> requested_enabled,
                                                                       bool changed, bool dry_run, std::string message,
                                                                       int runtime_status);

LightweightIdeReport finalize_composite_report(LightweightIdeReport report, EditorLayerStatus editor,
                                               const InspectionAllowlistReport& inspections,
                                               const ExtendedSettingsStatus& extended,
                                               const lightweight_ide_project::ProjectOptimizationOutcome& project,
                                               bool changed, std::optional<bool> requested_enabled);

Result<LightweightIdeReport> owner_mismatch_report(const LightweightIdeContext& owner,
                                                   const LightweightIdeContext& selected,
                                                   std::optional<bool> requested_enabled, bool dry_run);

// The editor layer's status of the context's editor.xml and editor state.
Result<EditorLayerStatus> read_editor_layer_status(const LightweightIdeContext& context);

}  // namespace velmora::lightweight_ide
