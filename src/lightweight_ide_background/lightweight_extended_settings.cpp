/*
 * Switches two layers of settings, the extended profile settings and the background preferences,
 * each through a transaction of its own. Enabling writes the profile layer first and disabling
 * writes it last, so the two directions mirror each other. A TRY hands the first error straight to
 * the caller, and the steps after it do not run. Nothing is kept here between calls: what the
 * profile owns is read back from its state records whenever it is asked for.
 */
#include "lightweight_ide_background/lightweight_extended_settings.hpp"

#include "lightweight_ide/editor_transaction.hpp"
#include "lightweight_ide/extended_settings.hpp"
#include "lightweight_ide/extended_state.hpp"
#include "lightweight_ide/tab_limit_settings.hpp"
#include "lightweight_ide/tab_limit_state.hpp"
#include "lightweight_ide/tab_limit_transaction.hpp"
#include "lightweight_ide_background/background.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide {

Result<ExtendedSettingsStatus> enable_lightweight_extended_settings(const LightweightIdeContext& context,
                                                                    bool dry_run) {
  // Both layers are rehearsed before either is written, so a refusal by the background layer
  // surfaces while the profile is still untouched. The real runs then replace both rehearsal
  // results, and the combined status describes what was written.
  auto extended = TRY(enable_lightweight_extended_profile_settings(context, true));
  auto background = TRY(background::update(context, true, true));
  if (!dry_run) {
    extended = TRY(enable_lightweight_extended_profile_settings(context, false));
    background = TRY(background::update(context, true, false));
  }
  return background::combine(extended, background);
}

Result<ExtendedSettingsStatus> disable_lightweight_extended_settings(const LightweightIdeContext& context,
                                                                     bool dry_run) {
  if (dry_run) {
    auto background = TRY(background::update(context, false, true));
    auto extended = TRY(disable_lightweight_extended_profile_settings(context, true));
    return background::combine(extended, background);
  }
  // These two rehearsals are run only for their errors. Their statuses are dropped, since the real
  // runs below supply the ones that are reported.
  TRY(disable_lightweight_extended_profile_settings(context, true));
  TRY(background::update(context, false, true));
  auto background = TRY(background::update(context, false, false));
  auto extended = TRY(disable_lightweight_extended_profile_settings(context, false));
  return background::combine(extended, background);
}

Result<ExtendedSettingsStatus> inspect_lightweight_extended_settings(const LightweightIdeContext& context) {
  auto extended = TRY(inspect_lightweight_extended_profile_settings(context));
  auto background = TRY(background::inspect(context));
  return background::combine(extended, background);
}

Result<bool> profile_has_ownership_artifacts(const LightweightIdeContext& context) {
  auto observed = TRY(read_observed_settings_for_context(context));
  auto tab_limit = TRY(read_provenance(context));
  std::optional<LightweightIdeProvenance> tab_limit_state;
  if (tab_limit) tab_limit_state = tab_limit->state;
  // Called for its refusal alone; the report itself is discarded. The same holds for the editor
  // status below.
  TRY(report_for_snapshot(context, observed, tab_limit_state, std::nullopt, false, false,
                          "Lightweight IDE profile ownership inspected"));
  auto editor = TRY(read_observed_editor_settings_for_context(context));
  auto editor_state = TRY(read_editor_provenance(context));
  auto extended = TRY(read_extended_provenance(context));
  std::optional<LightweightEditorProvenance> editor_record;
  if (editor_state) editor_record = editor_state->state;
  TRY(editor_status_for_snapshot(paths::display(context.editor_settings_path), editor, editor_record));
  // The background state is consulted only when none of the other three exists, so an error in
  // loading it cannot hide ownership already found.
  if (tab_limit || editor_state || extended) return true;
  return background::has_ownership(context);
}

}  // namespace velmora::lightweight_ide
