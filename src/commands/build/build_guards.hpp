#pragma once
// The guards a project build passes before it compiles outside Studio or hands a Build to Studio:
// the build slot (the project's build log reports no active Build, no live build helper of the
// project compiles, and the state is not indeterminate) and Studio's ownership of the project's
// compiler state. Each guard observes the host's processes once (and the project's Studio build
// logs), keeps nothing and changes nothing; a guard that cannot observe refuses with that error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::commands {

// The entry's trimmed project hint names the root (canonical paths, else normalised texts).
bool process_entry_matches_project_root(const process_scan::ProcessScanEntry& entry,
                                        const std::filesystem::path& project_root);

// With `build_log_waiver` an active Build reported by the build log does not refuse by itself.
Status ensure_project_build_slot_for(const std::filesystem::path& project_root,
                                     const std::optional<std::string>& application, std::string_view label,
                                     bool build_log_waiver);
Status ensure_native_studio_build_slot_for(const std::filesystem::path& project_root,
                                           const std::optional<std::string>& application, std::string_view label,
                                           bool build_log_waiver);
Status ensure_no_active_project_build_helpers_for(const std::filesystem::path& project_root,
                                                  const std::optional<std::string>& application,
                                                  std::string_view label);

// "{label} is blocked because visible Studio already owns this project's compiler state".
Status ensure_project_studio_policy_for_fixed_project_operation(const std::filesystem::path& project_root,
                                                                std::string_view label, bool studio_waiver);
Status ensure_no_project_studio_for_fixed_project_operation(const std::filesystem::path& project_root,
                                                            std::string_view label);
Status ensure_no_project_studio_for_accelerator_fallback(const std::filesystem::path& project_root);

}  // namespace velmora::commands
