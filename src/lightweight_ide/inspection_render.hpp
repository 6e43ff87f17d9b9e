#pragma once
// The texts the inspection profile takes while the Lightweight IDE mode manages it, rendered from
// an observation by splicing only the byte ranges it recorded: the allowlisted form (the 13
// approved inspections on at WARNING, every other listed one off, missing approved ones added from
// their templates, optionally `is_locked="true"`), its transient form carrying the transaction
// marker, the marker-free final form, and the older legacy forms in which every inspection is off.
// Each renderer observes its own output again and returns it only when that proves the form. Pure.

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/inspection_profile.hpp"

namespace velmora::lightweight_ide {

// The allowlisted form apart from the lock and the marker.
bool inspection_profile_matches_pre_lock_allowlist(const ObservedInspectionProfile& observed);

// The legacy disabled form: at least one tool, no flagged id, every observed flag false.
bool inspection_profile_matches_legacy_disabled(const ObservedInspectionProfile& observed);

Result<std::string> render_allowlisted_inspection_profile_with_lock(const ObservedInspectionProfile& observed,
                                                                    bool with_lock);

Result<std::string> render_allowlisted_transient_inspection_profile(const ObservedInspectionProfile& observed,
                                                                    std::string_view transaction_id, bool with_lock);

Result<std::string> render_allowlisted_final_inspection_profile_from_transient(
    const ObservedInspectionProfile& transient, bool with_lock);

Result<std::string> render_legacy_transient_inspection_profile(const ObservedInspectionProfile& observed,
                                                               std::string_view transaction_id);

Result<std::string> render_legacy_final_inspection_profile_from_transient(const ObservedInspectionProfile& transient);

}  // namespace velmora::lightweight_ide
