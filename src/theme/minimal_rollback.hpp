#pragma once
// Proving and undoing a Minimal UI Theme transaction's source changes: the exact-image check of
// its two sources, the rollback of both after a failed step (an external edit found in either is
// kept and named), and putting the stylesheet's pending journal back when the final proof fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "theme/minimal_transaction.hpp"

namespace velmora::theme::minimal {

Result<std::pair<StylesheetSnapshot, std::optional<minimal_west_panel::WestPanelSnapshot>>> verify_exact_source_images(
    const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_image,
    const std::optional<std::string>& west_panel_image, std::string_view label);

Status rollback_sources_after_failure(const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
                                      std::string_view stylesheet_pending_image,
                                      const std::optional<std::string>& west_pre_image,
                                      const std::optional<std::string>& west_replacement, bool west_changed);

// Writes the west target over the snapshot's source; on failure rolls the stylesheet's pending write
// back as well and reports both when that fails too.
Status prepare_west_panel_source(const MinimalUiThemeTransaction& transaction, std::string_view stylesheet_pre_image,
                                 std::string_view stylesheet_pending_image,
                                 const minimal_west_panel::WestPanelSnapshot& snapshot, std::string_view west_target);

// Always an error: `triggering` with what became of the pending marker.
VelmoraError error_with_restored_pending_journal(const MinimalUiThemeTransaction& transaction,
                                                 std::string_view finalized_image, std::string_view pending_image,
                                                 const VelmoraError& triggering);

}  // namespace velmora::theme::minimal
