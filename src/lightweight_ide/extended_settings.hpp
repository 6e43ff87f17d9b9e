#pragma once
// The extended layer of the Lightweight IDE profile settings as one guarded transaction: enable
// captures (or upgrades) the restoration state before it writes, proves before writing that it
// still owns the same workspace, and records "applied" last; disable records
// "transient_applied", restores every original, verifies them and removes the state. The caller
// holds the project and profile locks; inspect only reads. Dry runs write nothing.

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/extended_assessment.hpp"

namespace velmora::lightweight_ide {

Result<ExtendedSettingsStatus> enable_lightweight_extended_profile_settings(const LightweightIdeContext& context,
                                                                            bool dry_run);
Result<ExtendedSettingsStatus> disable_lightweight_extended_profile_settings(const LightweightIdeContext& context,
                                                                             bool dry_run);
Result<ExtendedSettingsStatus> inspect_lightweight_extended_profile_settings(const LightweightIdeContext& context);

// Only a "managed" disposition is checked: the current resolution must still name the owned
// workspace file and every owned layout.
Status validate_current_workspace_ownership(const LightweightExtendedProvenance& state,
                                            const WorkspaceResolution& workspaces);

}  // namespace velmora::lightweight_ide
