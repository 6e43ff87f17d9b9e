#pragma once
// Capture, upgrade and assessment of the extended restoration state: what the extended settings
// own, how a state of an earlier version is brought up to date, and whether every managed
// setting is in force. Nothing here writes a file.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide/entry_files.hpp"
#include "lightweight_ide/extended_state.hpp"
#include "lightweight_ide/workspace_windows.hpp"

namespace velmora::lightweight_ide {

// The status of a layer of profile settings (also the background preferences').
struct ExtendedSettingsStatus {
  enum class State { not_enabled, active, partially_active };
  State state = State::not_enabled;
  bool changed = false;
  std::optional<std::string> detail;  // partially active only
};

// A new state in phase "prepared" from what the files hold now; proven serialisable.
Result<LightweightExtendedProvenance> capture_extended_provenance(const LightweightIdeContext& context,
                                                                  const WorkspaceResolution& workspaces,
                                                                  const ObservedEditorSettings& editor,
                                                                  const ObservedEntryFile& ide_general,
                                                                  const ObservedEntryFile& advanced);

// Brings a state of an earlier version up to date in place; true when it changed (then its phase
// is "prepared" again and the caller persists it).
Result<bool> upgrade_extended_provenance(const LightweightIdeContext& context, LightweightExtendedProvenance& state,
                                         const WorkspaceResolution& workspaces, const ObservedEntryFile& advanced);

// With `preflight`, only the legacy Git and workspace reasons count and no file is read.
Result<ExtendedSettingsStatus> assess_extended_provenance(const LightweightIdeContext& context,
                                                          const LightweightExtendedProvenance& state,
                                                          const WorkspaceResolution& workspaces, bool preflight);

}  // namespace velmora::lightweight_ide
