#pragma once
// The read side of a Minimal UI Theme run: the bound targets of one project (customer.scss, the
// west panel source, the earlier change's helper and test), the stylesheet and west panel
// snapshots read through them, the earlier change's files as found, and the theme state they
// give. Reads only; the writing half of a run builds on the same transaction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"
#include "theme/minimal.hpp"
#include "theme/minimal_bound_target.hpp"
#include "theme/minimal_context.hpp"
#include "theme/minimal_stylesheet.hpp"
#include "theme/minimal_west_panel.hpp"

namespace velmora::theme::minimal {

// One earlier-change file as found: its exact accepted text under its own name, content there
// that bears no trace of it (test only), and the exact accepted text under its staging name.
struct LegacyArtifactSnapshot {
  std::optional<std::string> active;
  std::optional<std::string> unrelated;
  std::optional<std::string> staged;
  bool empty() const { return !active && !unrelated && !staged; }
};

struct LegacyArtifactCleanupPlan {
  LegacyArtifactSnapshot test;
  LegacyArtifactSnapshot helper;
  bool empty() const { return test.empty() && helper.empty(); }
};

inline constexpr std::string_view kLegacyHelperStagingName = ".gwWestPanelLayout.velmora-minimal-ui-theme-removal-pending";
inline constexpr std::string_view kLegacyTestStagingName =
    ".TestGwWestPanel.spec.velmora-minimal-ui-theme-removal-pending";

enum class LegacyArtifact { helper, test };

// The one accepted text of the earlier change's test file.
std::string_view accepted_earlier_test_text();

class MinimalUiThemeTransaction {
 public:
  static Result<MinimalUiThemeTransaction> bind(const MinimalUiThemeContext& context);

  const MinimalUiThemeContext& context() const noexcept { return context_; }
  const UnixBoundTarget& stylesheet() const noexcept { return *stylesheet_; }
  // Present when the context has a west panel path.
  const std::optional<UnixBoundTarget>& west_panel() const noexcept { return west_panel_; }
  Status revalidate_path_chain() const;
  // Every bound chain twice in succession, right before the project goes to the Web Resources run.
  Status web_resources_context() const;
  // Guarded replacements of the stylesheet and the west panel source (from their exact expected text).
  Status compare_replace(std::string_view expected, std::string_view replacement, std::string_view label) const;
  Status compare_replace_west_panel(std::string_view expected, std::string_view replacement,
                                    std::string_view label) const;
  Result<std::optional<std::string>> read_west_panel_raw_with_path_requirement(bool require_chain) const;
  Result<std::optional<minimal_west_panel::WestPanelSnapshot>> read_west_panel_snapshot() const;
  Result<LegacyArtifactCleanupPlan> read_legacy_artifact_cleanup_plan() const;
  // The artifact's bound target; empty when the context has no path for it or it was not bound.
  const std::optional<UnixBoundTarget>& legacy_target(LegacyArtifact artifact) const noexcept {
    return artifact == LegacyArtifact::helper ? legacy_helper_ : legacy_test_;
  }
  // The artifact's path and its staging name; a refusal when the context has no path for it.
  Result<std::pair<std::filesystem::path, std::string_view>> legacy_artifact_path(LegacyArtifact artifact) const;

 private:
  MinimalUiThemeTransaction() = default;
  MinimalUiThemeContext context_;
  std::optional<UnixBoundTarget> stylesheet_;
  std::optional<UnixBoundTarget> west_panel_;
  std::optional<UnixBoundTarget> legacy_helper_;
  std::optional<UnixBoundTarget> legacy_test_;
};

Result<StylesheetSnapshot> read_bound_stylesheet_snapshot(const UnixBoundTarget& target, bool revalidate);
// An entry beside the bound target in its parent directory; none when it does not exist.
Result<std::optional<std::string>> read_bound_optional_utf8_source(const UnixBoundTarget& target,
                                                                   std::string_view entry_name);

MinimalUiThemeState state_from_snapshots(const StylesheetSnapshot& stylesheet,
                                         const std::optional<minimal_west_panel::WestPanelSnapshot>& west);
Status validate_legacy_artifact_cleanup_state(const LegacyArtifactCleanupPlan& plan, bool earlier_patch_active,
                                              bool pending_journal_present);
// Read-only: nothing is written and no lock is taken.
Result<MinimalUiThemeState> inspect_context(const MinimalUiThemeContext& context);

}  // namespace velmora::theme::minimal
