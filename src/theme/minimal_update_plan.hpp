#pragma once
// What a Minimal UI Theme run must write: the target stylesheet and west panel texts for the
// requested state, whether the Web Resources build is needed, the pending source (the target with
// the journal line that marks the run unfinished) and the earlier change's files to retire. A
// refusal here comes before anything is written.

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "theme/minimal_transaction.hpp"

namespace velmora::theme::minimal {

struct MinimalUiThemeUpdatePlan {
  StylesheetSnapshot stylesheet;
  std::string target_stylesheet;
  std::optional<minimal_west_panel::WestPanelSnapshot> west;
  std::optional<std::string> west_target;
  std::optional<std::string> pending_source;  // exactly when Web Resources is needed
  std::optional<LegacyArtifactCleanupPlan> legacy_cleanup;
  MinimalUiThemeState state;  // before the run
  bool west_changed = false;
  bool needs_web_resources = false;
};

Result<MinimalUiThemeUpdatePlan> prepare_update_plan(const MinimalUiThemeTransaction& transaction, bool enable);

// The text with the pending marker line (after a line end when the text lacks a final one).
std::string append_pending_marker(std::string_view text);

}  // namespace velmora::theme::minimal
