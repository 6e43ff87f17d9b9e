#pragma once
// The extended profile settings together with the background preferences: one call switches both
// layers, in an order that writes nothing unless both dry runs pass, and reports their combined
// status. Also whether a profile still carries any Lightweight IDE state. Callers hold the project
// and profile locks and have made sure no Studio uses the profile; inspect only reads.
#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/extended_assessment.hpp"

namespace velmora::lightweight_ide {

Result<ExtendedSettingsStatus> enable_lightweight_extended_settings(const LightweightIdeContext& context, bool dry_run);
Result<ExtendedSettingsStatus> disable_lightweight_extended_settings(const LightweightIdeContext& context,
                                                                     bool dry_run);
Result<ExtendedSettingsStatus> inspect_lightweight_extended_settings(const LightweightIdeContext& context);

// True while the profile holds a tab-limit, editor, extended or background state. A transaction
// marker without its state, or an ambiguous tab limit, is refused.
Result<bool> profile_has_ownership_artifacts(const LightweightIdeContext& context);

}  // namespace velmora::lightweight_ide
