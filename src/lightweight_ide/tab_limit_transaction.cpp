/*
 * Enables and disables the managed tab limit as a transaction over two files, the settings and the
 * restoration state. Enabling records the original state first, writes the settings with a marker,
 * then writes them without it, and advances the recorded phase between these writes. Each call
 * compares the observed settings with the recorded state to find out how far an earlier run got
 * and continues from there. Disabling puts the settings back before it removes the state. Settings
 * that fit none of the expected forms are refused, and a dry run reports the predicted outcome
 * without writing.
 */
#include "lightweight_ide/tab_limit_transaction.hpp"

#include <fmt/format.h>

#include <array>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/text_edits.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using Phase = LightweightIdeTransactionPhase;

VelmoraError ambiguous_change(const LightweightIdeContext& context) {
  return refusal(fmt::format(
      "Lightweight IDE found an ambiguous tab-limit change in `{}`: the value is neither the managed 0 nor the "
      "captured original state; no file was changed",
      shown(context.ui_lnf_path)));
}

// Works on a copy, so the caller's state keeps its phase and can be used for the next step.
LightweightIdeProvenance with_phase(LightweightIdeProvenance state, Phase phase) {
  state.phase = phase;
  return state;
}

// Called before the writes, so that a state too large to serialise is found while both files are
// still untouched by this step. The span refers to the initializer list, which lives until the
// call returns.
Status prove_phases(const LightweightIdeContext& context, const LightweightIdeProvenance& state,
                    std::initializer_list<Phase> phases) {
  return validate_provenance_phase_candidates(context, state, std::span<const Phase>(phases.begin(), phases.size()));
}

// Writes a new text of ui.lnf.xml over what was observed, then reads it back.
Result<ObservedSettings> write_and_reread(const LightweightIdeContext& context, const ObservedSettings& observed,
                                          std::string text) {
  // The result comes from the file and not from the text just written, so the caller can check
  // what is really there. The ranges of the old observation no longer apply afterwards.
  TRY(apply_settings_replacement(context, observed, SettingsReplacement::write(std::move(text))));
  return read_observed_settings_for_context(context);
}

Result<TabLimitReport> enabled_report(const LightweightIdeContext& context, const ObservedSettings& observed,
                                      const LightweightIdeProvenance& state, bool dry_run, bool changed,
                                      std::string message) {
  // The status is worked out again from this pair, so settings and state must belong together: a
  // predicted final text goes with the applied phase, not with the phase still on disk.
  return report_for_snapshot(context, observed, state, true, dry_run, changed, std::move(message));
}

}  // namespace

std::string_view status_name(LightweightIdeStatus status) {
  constexpr std::array<std::string_view, 4> kNames = {"disabled", "managed_enabled", "unmanaged_enabled",
                                                      "enable_pending"};
  // The enumerator's value is the index, so the names have to stay in the order of the
  // enumerators.
  return kNames[static_cast<std::size_t>(status)];
}

bool observed_is_final_fingerprint(const ObservedSettings& observed, std::string_view expected_sha256) {
  // An empty tab_limit is not equal to 0, so an absent option fails at the first test. The digest
  // covers the whole text, so any other edit to the file fails too.
  return observed.tab_limit == 0u && !observed.marker_range && observed.text &&
         sha256_hex(*observed.text) == expected_sha256;
}

// How strictly the settings are compared depends on the phase, because the file may change for
// other reasons once the transaction is complete.
bool observed_is_final_managed(const ObservedSettings& observed, const LightweightIdeProvenance& state) {
  switch (state.phase) {
    case Phase::prepared:
      // In this phase the final text has not been written by the transaction, so even a matching
      // file is not taken as its result.
      return false;
    case Phase::transient_applied:
      return observed_is_final_fingerprint(observed, state.expected_managed_sha256);
    case Phase::applied:
      // Only the option's exact text and the missing marker count here. Other settings may have
      // changed since, but an option spelled differently, for instance without the space before
      // the slash, is no longer the managed one.
      return observed.tab_limit == 0u && !observed.marker_range && observed.text &&
             observed.option_xml() == kManagedTabLimitOption;
  }
  return false;
}

bool observed_is_transient_managed(const ObservedSettings& observed, const LightweightIdeProvenance& state) {
  // Both prepared and transient_applied are accepted, because a run can stop after the marked text
  // is written and before the new phase is recorded. The id ties the marker to this transaction,
  // and the digest shows that the rest of the text is unchanged.
  return state.phase != Phase::applied && observed.tab_limit == 0u &&
         observed.marker_transaction_id == state.transaction_id && observed.text &&
         sha256_hex(*observed.text) == state.expected_transient_sha256;
}

bool observed_matches_original(const ObservedSettings& observed, const LightweightIdeProvenance& state) {
  // A marker means that the settings have already been edited, whatever value they show.
  if (observed.marker_range) return false;
  const auto& original = state.original;
  switch (original.kind) {
    case LightweightIdeSettingState::file_absent:
      return observed.state == LightweightIdeSettingState::file_absent;
    case LightweightIdeSettingState::option_absent:
      // Only the absence of the option is compared, so other settings may differ from those at the
      // time of capture.
      return observed.state == LightweightIdeSettingState::option_absent;
    case LightweightIdeSettingState::explicit_value:
      // The exact element has to match as well as its number, so a changed spelling or an added
      // attribute with the same value is not the original.
      return observed.tab_limit == original.tab_limit && observed.text &&
             observed.option_xml() == original.original_option_xml;
  }
  return false;
}

// Derives the status from settings and state together and fails if they do not fit, so a report
// also acts as a consistency check. Callers pass a predicted observation for a dry run and an
// empty state once the state file is gone or would be.
Result<TabLimitReport> report_for_snapshot(const LightweightIdeContext& context, const ObservedSettings& observed,
                                           const std::optional<LightweightIdeProvenance>& state,
                                           std::optional<bool> requested_enabled, bool dry_run, bool changed,
                                           std::string message) {
  TabLimitReport report;
  if (state) {
    TRY(validate_provenance(context, *state));
    // The managed forms are tested before the original. If the original was already the exact
    // managed option, a finished transaction fits both and is reported as managed_enabled.
    if (observed_is_transient_managed(observed, *state) || observed_is_final_managed(observed, *state)) {
      report.status = LightweightIdeStatus::managed_enabled;
    } else if (observed_matches_original(observed, *state)) {
      // The state is recorded but the settings still show, or show again, what was captured, so
      // enabling has yet to take effect.
      report.status = LightweightIdeStatus::enable_pending;
    } else {
      return std::unexpected(ambiguous_change(context));
    }
    report.original_state = LightweightIdeOriginalState{state->original.kind, state->original.tab_limit};
  } else {
    if (observed.marker_range) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE found a transaction marker in `{}` without matching restoration state; no file was changed",
          shown(context.ui_lnf_path))));
    }
    // Without a state, a limit of 0 was not set by a known transaction. An absent option or any
    // other number counts as disabled.
    report.status = observed.tab_limit == 0u ? LightweightIdeStatus::unmanaged_enabled : LightweightIdeStatus::disabled;
  }
  report.project_root = shown(context.project_root);
  report.profile_config_path = shown(context.profile_config_dir);
  report.settings_path = shown(context.ui_lnf_path);
  report.state_path = shown(context.provenance_path);
  report.requested_enabled = requested_enabled;
  report.effective_enabled = observed.tab_limit == 0u;
  report.managed = state.has_value();
  report.current_state = observed.state;
  report.current_tab_limit = observed.tab_limit;
  report.changed = changed;
  report.dry_run = dry_run;
  report.message = std::move(message);
  return report;
}

Result<TabLimitReport> enable_lightweight_ide(const LightweightIdeContext& context, const ObservedSettings& observed,
                                              const std::optional<LoadedProvenance>& provenance, bool dry_run) {
  LightweightIdeProvenance state;
  std::optional<std::string> state_text;
  if (provenance) {
    // An existing state is reused with its id and its captured original. Capturing afresh could
    // record the managed 0 as the original and lose the real one.
    state = provenance->state;
    state_text = provenance->text;
  } else {
    // A marker without a state leaves nothing to tell what the option was before. Going on would
    // capture the managed value as the original.
    if (observed.marker_range) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE found a transaction marker in `{}` without matching restoration state; no file was changed",
          shown(context.ui_lnf_path))));
    }
    state.profile_config_id = context.profile_config_id;
    state.transaction_id = TRY(new_transaction_id());
    // Both texts are rendered in memory first, because the state has to hold their digests before
    // either of them reaches the disk.
    auto transient = TRY(render_transient_settings(observed, state.transaction_id));
    auto transient_observed = TRY(inspect_settings_xml(transient, "<transient ui.lnf.xml>"));
    auto final_text = TRY(render_final_settings_from_transient(transient_observed));
    state.expected_transient_sha256 = sha256_hex(transient);
    state.expected_managed_sha256 = sha256_hex(final_text);
    state.original = StoredOriginalState{
        .kind = observed.state,
        .tab_limit = observed.tab_limit,
        .file_existed = observed.text.has_value(),
        .component_existed = observed.component_exists,
        .original_option_xml =
            observed.option_xml() ? std::optional<std::string>(*observed.option_xml()) : std::nullopt,
    };
    state.created_at_unix_ms = unix_time_millis();
    // A fresh state is in phase prepared and the observation has no marker, so it skips the two
    // resume branches and arrives at the one for the original.
    TRY(prove_phases(context, state, {Phase::prepared}));
  }
  // Reads state_text at each call, so after a persist has stored its new text there, the next one
  // expects that text. Without a stored text it is empty, which means that the state file must not
  // exist yet.
  const auto expected = [&]() -> std::optional<std::string_view> {
    if (state_text) return std::string_view(*state_text);
    return std::nullopt;
  };

  // The settings are already final, so at most the phase is behind. That happens when a run
  // stopped after its last settings write but before it recorded applied.
  if (observed_is_final_managed(observed, state)) {
    if (state.phase == Phase::applied) {
      return enabled_report(context, observed, state, dry_run, false,
                            "Lightweight IDE already manages the Studio editor tab limit at 0");
    }
    auto applied = with_phase(state, Phase::applied);
    TRY(prove_phases(context, applied, {Phase::applied}));
    if (dry_run) {
      return enabled_report(context, observed, applied, true, true,
                            "Lightweight IDE would finish its already-applied transaction");
    }
    TRY(persist_provenance(context, applied, expected()));
    return enabled_report(context, observed, applied, false, true,
                          "Lightweight IDE finished its already-applied transaction");
  }

  // An earlier run left the marked text in place. What remains is to remove the marker and bring
  // the phase up to applied.
  if (observed_is_transient_managed(observed, state)) {
    auto final_text = TRY(render_final_settings_from_transient(observed));
    // The final text is derived again from the file and must have the digest recorded at the
    // start; otherwise nothing is written.
    if (sha256_hex(final_text) != state.expected_managed_sha256) return std::unexpected(ambiguous_change(context));
    auto predicted = TRY(inspect_settings_xml(final_text, "<predicted managed ui.lnf.xml>"));
    // transient_applied is tried only when it is going to be written, which is when the stored
    // phase is still prepared.
    if (state.phase == Phase::prepared) TRY(prove_phases(context, state, {Phase::transient_applied}));
    auto applied = with_phase(state, Phase::applied);
    TRY(prove_phases(context, applied, {Phase::applied}));
    if (dry_run) {
      return enabled_report(context, predicted, applied, true, true,
                            "Lightweight IDE would remove its transient transaction marker and finish enabling");
    }
    // This has to be recorded before the marker goes. In phase prepared a final text is not
    // recognised as managed, so a stop right after the settings write would usually leave a file
    // that fits no branch.
    if (state.phase == Phase::prepared) {
      state_text = TRY(persist_provenance(context, with_phase(state, Phase::transient_applied), expected())).text;
    }
    auto reread = TRY(write_and_reread(context, observed, std::move(final_text)));
    // The whole text is compared before applied is recorded, so that phase is stored only after
    // the expected file has been read back.
    if (!observed_is_final_fingerprint(reread, state.expected_managed_sha256)) {
      return std::unexpected(ambiguous_change(context));
    }
    TRY(persist_provenance(context, applied, expected()));
    return enabled_report(context, reread, applied, false, true,
                          "Lightweight IDE removed its transient marker and set the Studio editor tab limit to 0");
  }

  if (observed_matches_original(observed, state)) {
    // The digests are computed again because a resumed state may be older than the present file:
    // other settings can have changed while the option still matches the original.
    auto transient = TRY(render_transient_settings(observed, state.transaction_id));
    auto transient_observed = TRY(inspect_settings_xml(transient, "<transient ui.lnf.xml>"));
    auto final_text = TRY(render_final_settings_from_transient(transient_observed));
    state.expected_transient_sha256 = sha256_hex(transient);
    state.expected_managed_sha256 = sha256_hex(final_text);
    auto predicted = TRY(inspect_settings_xml(final_text, "<predicted managed ui.lnf.xml>"));
    // All three phases are tried before the first write, so a state that exceeds the size limit in
    // a later phase cannot stop the transaction halfway.
    TRY(prove_phases(context, state, {Phase::prepared, Phase::transient_applied, Phase::applied}));
    auto applied = with_phase(state, Phase::applied);
    if (dry_run) {
      return enabled_report(context, predicted, applied, true, true,
                            "Lightweight IDE would set the Studio editor tab limit to 0");
    }
    // The order from here is state prepared, settings with marker, state transient_applied,
    // settings without marker, state applied. The original is thus on disk before the settings
    // change, and a stop between two steps leaves a pair that the branches above can recognise. A
    // resumed state in a later phase is set back to prepared first.
    state_text = TRY(persist_provenance(context, with_phase(state, Phase::prepared), expected())).text;
    auto transient_read = TRY(write_and_reread(context, observed, std::move(transient)));
    auto recorded = with_phase(state, Phase::prepared);
    // The phase on disk is still prepared here, so the check uses that phase. It confirms both the
    // marker id and the digest before the next phase is recorded.
    if (!observed_is_transient_managed(transient_read, recorded)) return std::unexpected(ambiguous_change(context));
    state_text = TRY(persist_provenance(context, with_phase(state, Phase::transient_applied), expected())).text;
    // The expected content is now the marked text just read back, not the original observation.
    auto final_read = TRY(write_and_reread(context, transient_read, std::move(final_text)));
    if (!observed_is_final_fingerprint(final_read, state.expected_managed_sha256)) {
      return std::unexpected(ambiguous_change(context));
    }
    TRY(persist_provenance(context, applied, expected()));
    return enabled_report(context, final_read, applied, false, true,
                          "Lightweight IDE set the Studio editor tab limit to 0");
  }
  return std::unexpected(ambiguous_change(context));
}

namespace {

// The restored text of ui.lnf.xml from its managed form, as the captured original says.
Result<SettingsReplacement> restored_settings(const ObservedSettings& observed, const StoredOriginalState& original) {
  if (!observed.text)
    return std::unexpected(refusal("Lightweight IDE cannot restore a managed option from an absent ui.lnf.xml"));
  std::string text = *observed.text;
  // The marker is removed first, and the result is inspected again because its removal shifts the
  // option when it stands above it.
  if (observed.marker_range)
    text = remove_element_preserving_layout(text, observed.marker_range->start, observed.marker_range->end);
  auto restoring = TRY(inspect_settings_xml(text, "<restoring managed ui.lnf.xml>"));
  if (!restoring.option_range) {
    return std::unexpected(refusal("Lightweight IDE cannot restore because the managed editor-tab option is absent"));
  }
  // The captured element goes back exactly as it was spelled, in the place of the managed one.
  if (original.kind == LightweightIdeSettingState::explicit_value) {
    if (!original.original_option_xml) return std::unexpected(refusal("missing captured tab option"));
    auto restored = TRY(validate_rendered_candidate(
        replace_range(text, restoring.option_range->start, restoring.option_range->end, *original.original_option_xml),
        kSettingsCandidateLimit, "ui.lnf.xml candidate"));
    return SettingsReplacement::write(std::move(restored));
  }
  // The original had no option, so the element is removed altogether. The text is inspected again
  // to see whether the component around it is now empty.
  text = remove_element_preserving_layout(text, restoring.option_range->start, restoring.option_range->end);
  auto restored = TRY(inspect_settings_xml(text, "<restored ui.lnf.xml>"));
  // The component goes only if it was not there at capture and nothing is left in it. If another
  // option has been added since, it stays.
  if (!original.component_existed && restored.component_exists && restored.component_semantically_empty) {
    text = remove_element_preserving_layout(text, restored.component_range->start, restored.component_range->end);
  }
  // If enabling created the file and nothing else was added, removing the option and the component
  // empties the root and the file is removed. If something else was added, the remaining text is
  // written instead.
  if (!original.file_existed) {
    auto cleaned = TRY(inspect_settings_xml(text, "<restored ui.lnf.xml>"));
    if (cleaned.root_semantically_empty) return SettingsReplacement::remove();
  }
  return SettingsReplacement::write(
      TRY(validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, "ui.lnf.xml candidate")));
}

}  // namespace

Result<TabLimitReport> disable_lightweight_ide(const LightweightIdeContext& context, const ObservedSettings& observed,
                                               const std::optional<LoadedProvenance>& provenance, bool dry_run) {
  // Without a state there is no original to return to, so this branch only reports, even if the
  // limit is 0. The report still refuses settings that carry a marker.
  if (!provenance) {
    return report_for_snapshot(
        context, observed, std::nullopt, false, dry_run, false,
        observed.tab_limit == 0u
            ? "Lightweight IDE has no restoration provenance; the existing tab limit 0 was left untouched"
            : "Lightweight IDE was already disabled and no restoration provenance exists");
  }
  const auto& state = provenance->state;
  SettingsReplacement replacement;
  // Tested before the managed forms, because an original equal to the managed option fits both.
  // The settings then stay as they are and only the state file has to go.
  if (observed_matches_original(observed, state)) {
    replacement = SettingsReplacement::keep();
  } else if (observed_is_transient_managed(observed, state) || observed_is_final_managed(observed, state)) {
    replacement = TRY(restored_settings(observed, state.original));
  } else {
    return std::unexpected(ambiguous_change(context));
  }
  if (dry_run) {
    // For a removal, predicted keeps its defaults, which describe an absent file.
    ObservedSettings predicted;
    if (replacement.kind == SettingsReplacement::Kind::keep) predicted = observed;
    if (replacement.kind == SettingsReplacement::Kind::write) {
      predicted = TRY(inspect_settings_xml(replacement.bytes, "<predicted ui.lnf.xml>"));
    }
    // The state is passed as empty because it would be gone by then. changed is true even when the
    // settings are kept, since the state file would still be removed.
    return report_for_snapshot(context, predicted, std::nullopt, false, true, true,
                               "Lightweight IDE would restore the tab-limit state captured before it was enabled");
  }
  // The settings are restored before the state is removed. If a run stops in between, the captured
  // original is still on disk, and the next call finds the settings matching it and only has to
  // remove the state.
  TRY(apply_settings_replacement(context, observed, replacement));
  auto policy = confined_file_policy(context.provenance_path);
  // An empty replacement removes the state file, on condition that it still holds the exact text
  // loaded earlier.
  TRY(confined_fs::compare_replace(context.project_root, context.provenance_path, std::string_view(provenance->text),
                                   std::nullopt, policy.max_bytes, policy.is_private,
                                   "completing Lightweight IDE restoration"));
  // The report is built from a fresh read, so it shows the restored file and fails if a marker is
  // still there.
  auto reread = TRY(read_observed_settings_for_context(context));
  return report_for_snapshot(context, reread, std::nullopt, false, false, true,
                             "Lightweight IDE restored the tab-limit state captured before it was enabled");
}

}  // namespace velmora::lightweight_ide
