#pragma once
// What the set command proves before it writes the first file of the mode: the locked profile is
// still the one Studio selects, no Studio uses the profiles involved, every layer can be applied
// or restored, and the layers that edit the same files compose into valid files. Also the
// ownership-artifact test and the clean-profile check that ends a turn-off. Reads only; callers
// hold the locks (dry runs and inspections excepted).

#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"

namespace velmora::lightweight_ide {

// The context resolved again (canonically for a canonical context), carrying the given context's
// launch evidence; refuses when it names another profile.
Result<LightweightIdeContext> ensure_profile_selection_unchanged(const LightweightIdeContext& context,
                                                                 const std::filesystem::path& project_root,
                                                                 std::string_view stage);

// Refuses while a high-confidence Studio of the project, or of another project sharing one of the
// profiles, runs; and when the profile-aware scan reaches its 256-entry bound.
Status ensure_no_running_required_profiles(const std::vector<LightweightIdeContext>& profiles);

Status validate_profile_before_update(const LightweightIdeContext& context);
Status validate_profile_local_before_update(const LightweightIdeContext& context);
Result<bool> has_any_ownership_artifacts(const LightweightIdeContext& context);
Status ensure_profile_is_clean(const LightweightIdeContext& context);
Status preflight_lightweight_update(const LightweightIdeContext& context, bool enabled);
Status preflight_combined_editor_update(const LightweightIdeContext& context, bool enabled);

}  // namespace velmora::lightweight_ide
