/*
 * Compares the profile on disk with the saved state and lets the match decide what happens: finish
 * a run, start one, undo one, or refuse. Enable carries its state through an InspectionRun, which
 * also holds the state file's current text so that one persist can follow another. Phases go from
 * prepared to transient_applied to applied, and a later phase is recorded only after a profile
 * read from disk has passed the matching check. Disable works from the loaded state and removes it
 * last. Status uses the same predicates but only reports.
 */
#include "lightweight_ide/inspection_transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/inspection_classify.hpp"
#include "lightweight_ide/inspection_render.hpp"
#include "lightweight_ide/inspection_restore.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using Phase = LightweightIdeTransactionPhase;

// The state being advanced by one run and the exact text its file holds (absent: no file yet).
struct InspectionRun {
  const LightweightIdeContext& context;
  LightweightInspectionProvenance state;
  std::optional<std::string> file_text;

  // Hands over the text last known to be in the state file, then stores the text just written, so
  // a second persist in the same run starts from the right content. If the write fails, TRY
  // returns first and file_text keeps its old value.
  Status persist() {
    auto written = TRY(persist_inspection_provenance(
        context, state, file_text ? std::optional<std::string_view>(*file_text) : std::nullopt));
    file_text = std::move(written.text);
    return {};
  }
};

// Passes the text loaded at the start of the run as the expected content and nullopt as the new
// content, which stands for no file. Callers do this last, because the captured original lives in
// the state.
Status remove_inspection_state(const LightweightIdeContext& context, const std::string& read_text) {
  const auto& path = context.inspection_provenance_path;
  auto policy = confined_file_policy(path);
  return confined_fs::compare_replace(context.project_root, path, std::string_view(read_text), std::nullopt,
                                      policy.max_bytes, policy.is_private,
                                      "completing Lightweight IDE inspection restoration");
}

// Writes `bytes` over the observed profile and reads the profile again.
Result<ObservedInspectionProfile> write_and_reread(const LightweightIdeContext& context,
                                                   const ObservedInspectionProfile& observed, std::string_view bytes) {
  TRY(apply_inspection_profile_replacement(context, observed, bytes));
  return read_observed_inspection_profile_for_context(context);
}

// The migrated copy of a v1 or v2 state: v3, "prepared", a fresh id and the digests of its forms.
Result<LightweightInspectionProvenance> migrated_inspection_state(const LightweightIdeContext& context,
                                                                  const LightweightInspectionProvenance& legacy) {
  // The copy keeps original_profile, so a later disable can still restore the text captured by the
  // older state. Nothing is written here, which lets a dry run call it too.
  auto migrated = legacy;
  migrated.schema_version = std::string(kInspectionStateSchemaV3);
  migrated.phase = Phase::prepared;
  migrated.transaction_id = TRY(new_transaction_id());
  // The forms are rendered from the stored original, since the profile on disk may already hold
  // managed or transient content.
  auto original =
      inspect_inspection_profile_xml(legacy.original_profile, "<legacy stored original inspection profile>");
  if (!original) return std::unexpected(inconsistent_inspection_state(context));
  // The new transaction id must be set by now: it goes into the rendering, and the digests below
  // are taken from the result.
  auto forms = TRY(render_inspection_forms(*original, migrated.transaction_id, InspectionStateFlavour::v3,
                                           "<migrated transient inspection profile>"));
  migrated.expected_transient_sha256 = sha256_hex(forms.transient);
  migrated.expected_managed_sha256 = sha256_hex(forms.managed);
  TRY(validate_inspection_provenance(context, migrated));
  TRY(serialize_inspection_provenance_candidate(context, migrated));
  return migrated;
}

// Case B of enable: finish a run whose transient profile is in place.
Result<bool> finish_from_transient(InspectionRun& run, const ObservedInspectionProfile& observed, bool dry_run) {
  const auto& context = run.context;
  // Builds the managed text from the transient profile on disk, then checks it against the digest
  // stored earlier, so a resumed run can only go on to write the bytes the first run planned.
  auto managed = TRY(render_allowlisted_final_inspection_profile_from_transient(observed, true));
  if (sha256_hex(managed) != run.state.expected_managed_sha256) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  if (dry_run) return true;
  // A run can stop after the transient profile was written but before its phase was saved. The
  // phase is caught up first, because enable does not accept final bytes while the state still
  // says prepared.
  if (run.state.phase == Phase::prepared) {
    run.state.phase = Phase::transient_applied;
    TRY(run.persist());
  }
  auto after = TRY(write_and_reread(context, observed, managed));
  if (!inspection_observed_is_final_fingerprint(after, run.state)) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  run.state.phase = Phase::applied;
  TRY(run.persist());
  return true;
}

// Case D of enable: the whole run from the original profile.
Result<bool> enable_from_original(InspectionRun& run, const ObservedInspectionProfile& observed, bool dry_run) {
  const auto& context = run.context;
  auto forms = TRY(render_inspection_forms(observed, run.state.transaction_id, InspectionStateFlavour::v3,
                                           "<transient inspection profile>"));
  // The loaded state may be in a later phase if the original text has come back since, so the
  // phase restarts and both digests are replaced by those of the forms just rendered.
  run.state.phase = Phase::prepared;
  run.state.expected_transient_sha256 = sha256_hex(forms.transient);
  run.state.expected_managed_sha256 = sha256_hex(forms.managed);
  TRY(validate_inspection_provenance(context, run.state));
  if (dry_run) return true;
  // Must precede the profile write: the saved state is what the next run compares a leftover
  // transient profile with.
  TRY(run.persist());
  auto transient = TRY(write_and_reread(context, observed, forms.transient));
  if (!inspection_observed_is_transient_managed(transient, run.state)) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  run.state.phase = Phase::transient_applied;
  TRY(run.persist());
  // The second replacement starts from the re-read transient snapshot, because `observed`
  // describes text that is no longer on disk.
  auto managed = TRY(write_and_reread(context, transient, forms.managed));
  if (!inspection_observed_is_final_fingerprint(managed, run.state)) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  run.state.phase = Phase::applied;
  TRY(run.persist());
  return true;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::string(count == 1 ? one : many);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

VelmoraError inspection_marker_without_state(const LightweightIdeContext& context) {
  return refusal(
      fmt::format("Lightweight IDE found an inspection transaction marker under `{}` without matching "
                  "restoration state; no file was changed",
                  shown(context.inspection_profiles_dir)));
}

// Settles the state first, then tests the observed profile in a fixed order: final bytes,
// transient form, semantically managed, original. A profile that fits none of these is refused.
Result<bool> enable_lightweight_inspections(const LightweightIdeContext& context, bool dry_run) {
  auto observed = TRY(read_observed_inspection_profile_for_context(context));
  auto loaded = TRY(read_inspection_provenance(context));
  std::optional<InspectionRun> run;
  if (loaded) {
    auto flavour = inspection_state_flavour(loaded->state.schema_version);
    if (flavour != InspectionStateFlavour::v3) {
      TRY(ensure_legacy_inspection_state_is_recoverable(context.inspection_profiles_dir, observed, loaded->state));
      auto migrated = TRY(migrated_inspection_state(context, loaded->state));
      if (dry_run) return true;
      auto result = TRY(migrate_legacy_inspection_provenance(context, observed, *loaded, migrated));
      observed = std::move(result.observed);
      run.emplace(InspectionRun{context, std::move(result.state.state), std::move(result.state.text)});
    } else {
      run.emplace(InspectionRun{context, std::move(loaded->state), std::move(loaded->text)});
    }
  } else {
    // Without a state the original text is unknown. Capturing now would record a profile that
    // still carries a transaction marker as the original.
    if (observed.marker_range) return std::unexpected(inspection_marker_without_state(context));
    run.emplace(InspectionRun{context, TRY(capture_inspection_provenance(context, observed)), std::nullopt});
  }
  auto& state = run->state;
  // The functions above write final bytes only after transient_applied has been saved, so a match
  // while still prepared is not taken as a finished run.
  if (state.phase != Phase::prepared && inspection_observed_is_final_fingerprint(observed, state)) {
    if (state.phase == Phase::applied) return false;
    // Picks up a run that stopped between writing the managed bytes and saving the last phase;
    // only the state needs to move on.
    state.phase = Phase::applied;
    TRY(validate_inspection_provenance(context, state));
    if (!dry_run) TRY(run->persist());
    return true;
  }
  if (inspection_observed_is_transient_managed(observed, state)) return finish_from_transient(*run, observed, dry_run);
  if (inspection_observed_is_semantically_managed(observed, state)) {
    // The rendered restoration is thrown away. It is a probe: an applied profile that can no
    // longer be restored makes enable fail instead of reporting that nothing needs doing.
    if (state.phase == Phase::applied) TRY(render_inherited_inspection_restoration(context, observed, state));
    return false;
  }
  if (inspection_observed_matches_original(observed, state)) return enable_from_original(*run, observed, dry_run);
  return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
}

// Looks for the original already on disk, then for final or transient bytes, then for a profile
// Studio rewrote. In each case the state file goes last, so a failure before that leaves the
// captured original available for another try.
Result<bool> disable_lightweight_inspections(const LightweightIdeContext& context, bool dry_run) {
  auto observed = TRY(read_observed_inspection_profile_for_context(context));
  auto loaded = TRY(read_inspection_provenance(context));
  if (!loaded) {
    if (observed.marker_range) return std::unexpected(inspection_marker_without_state(context));
    return false;
  }
  const auto& state = loaded->state;
  // Covers a run that stopped before the transient profile was written, or a disable that stopped
  // before removing the state; no profile write is needed.
  if (inspection_observed_matches_original(observed, state)) {
    if (dry_run) return true;
    TRY(remove_inspection_state(context, loaded->text));
    return true;
  }
  // The exact bytes this mode wrote come back as the captured original; only a profile Studio
  // rewrote takes the inherited restoration.
  const bool final_bytes = inspection_observed_is_final_fingerprint(observed, state);
  const bool transient = inspection_observed_is_transient_managed(observed, state);
  const bool inherited = state.schema_version == kInspectionStateSchemaV3 && state.phase == Phase::applied &&
                         inspection_observed_is_semantically_managed(observed, state);
  if (!final_bytes && !transient && !inherited) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  if (!final_bytes && !transient) {
    auto restored = TRY(render_inherited_inspection_restoration(context, observed, state));
    if (dry_run) return true;
    auto after = TRY(write_and_reread(context, observed, restored));
    // This restoration need not equal the captured original byte for byte, so it is judged by the
    // owned state and not by inspection_observed_matches_original, as the branch below is.
    if (!TRY(inspection_inherited_restoration_matches_original_owned_state(after, state))) {
      return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
    }
    TRY(remove_inspection_state(context, loaded->text));
    return true;
  }
  if (dry_run) return true;
  auto after = TRY(write_and_reread(context, observed, state.original_profile));
  if (!inspection_observed_matches_original(after, state)) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  TRY(remove_inspection_state(context, loaded->text));
  return true;
}

Result<InspectionAllowlistReport> inspection_status_for_snapshot(
    const LightweightIdeContext& context, const ObservedInspectionProfile& observed,
    const std::optional<LoadedInspectionProvenance>& loaded) {
  if (!loaded) {
    if (observed.marker_range) return std::unexpected(inspection_marker_without_state(context));
    auto warning = inspection_incomplete_warning(observed, false);
    const bool approved = !warning && observed.locked && inspection_profile_matches_pre_lock_allowlist(observed);
    return InspectionAllowlistReport{
        approved ? InspectionAllowlistStatus::ApprovedUnmanaged : InspectionAllowlistStatus::Inactive, warning};
  }
  const auto& state = loaded->state;
  TRY(validate_loaded_inspection_provenance(context, *loaded));
  // The state describes one particular profile. Once another is active, comparing its content with
  // the saved state would say nothing useful, so this comes before the content checks.
  if (observed.relative_path != state.inspection_profile_relative_path ||
      observed.profile_name != state.inspection_profile_name) {
    return InspectionAllowlistReport{
        InspectionAllowlistStatus::Incomplete,
        fmt::format("Lightweight IDE inspection optimization is incomplete because the active project inspection "
                    "profile changed from `{}`; the previously managed profile was preserved",
                    state.inspection_profile_name)};
  }
  if (state.schema_version == kInspectionStateSchemaV3 && state.phase == Phase::applied &&
      inspection_observed_is_semantically_managed(observed, state)) {
    // The result only answers whether disable could still restore the profile. Its error is
    // dropped, and the status becomes Incomplete instead of Managed.
    if (render_inherited_inspection_restoration(context, observed, state)) {
      return InspectionAllowlistReport{InspectionAllowlistStatus::Managed, std::nullopt};
    }
    return InspectionAllowlistReport{InspectionAllowlistStatus::Incomplete,
                                     inspection_incomplete_warning(observed, true)};
  }
  const bool resumable =
      inspection_observed_is_transient_managed(observed, state) ||
      (state.phase != Phase::prepared && inspection_observed_is_final_fingerprint(observed, state)) ||
      inspection_observed_matches_original(observed, state);
  // With drift set to true the helper always returns some text, so the retry message below is
  // reached only when resumable is true.
  auto warning = resumable ? std::nullopt : inspection_incomplete_warning(observed, true);
  if (!warning) {
    warning =
        "Lightweight IDE has a recoverable partial inspection-profile transaction; retry the requested update "
        "while Studio is closed";
  }
  return InspectionAllowlistReport{InspectionAllowlistStatus::Incomplete, std::move(warning)};
}

// The first three checks return at once: with no recorded tools, the lists below would name the
// whole allowlist as missing. `drift` says that the caller holds a state the profile does not
// match, and matters only when the lists find nothing wrong.
std::optional<std::string> inspection_incomplete_warning(const ObservedInspectionProfile& observed, bool drift) {
  if (observed.unresolved_reason) return *observed.unresolved_reason;
  if (!observed.text) {
    return "Lightweight IDE cannot verify the approved inspection allowlist because the active project inspection "
           "profile is missing";
  }
  if (observed.inspection_tool_count == 0) {
    return "Lightweight IDE cannot verify the approved inspection allowlist because the active project inspection "
           "profile contains no recorded inspection tools";
  }
  std::vector<std::string> missing, disabled, non_approved, different;
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    const std::string id(inspection.id);
    if (!contains(observed.inspection_ids, id)) {
      missing.push_back(id);
    } else if (!contains(observed.active_ids, id)) {
      disabled.push_back(id);
    }
  }
  for (const auto& id : observed.active_ids) {
    if (!lightweight_inspection_is_allowlisted(id)) non_approved.push_back(id);
  }
  // An ID already reported elsewhere is not listed twice: one that is both disabled and in
  // drift_ids shows up only as disabled.
  for (const auto& id : observed.drift_ids) {
    if (!contains(missing, id) && !contains(disabled, id) && !contains(non_approved, id)) different.push_back(id);
  }
  std::size_t lists = static_cast<std::size_t>(!missing.empty()) + !disabled.empty() + !non_approved.empty() +
                      !different.empty() + !observed.locked;
  // Eight IDs at most are shared among the findings: three findings give 8 / 3 = 2 each, five give
  // 1. A missing lock takes a share although it lists no IDs. The max keeps the divisor at 1 when
  // nothing was found.
  const std::size_t limit = 8 / std::max<std::size_t>(lists, 1);
  std::vector<std::string> lines;
  if (!observed.locked) {
    lines.emplace_back(
        "the active inspection profile is not locked against inherited, default, or newly registered "
        "inspections");
  }
  // `stem` joins directly to its ending: one missing ID gives "1 approved inspection entry is
  // missing (...)", three give "3 approved inspection entries are missing (...)".
  auto entry_line = [&](const std::vector<std::string>& ids, std::string_view stem, std::string_view one,
                        std::string_view many, std::string_view verb_one, std::string_view verb_many,
                        std::string_view what) {
    if (ids.empty()) return;
    lines.push_back(fmt::format("{} {}{} {} {} ({})", ids.size(), stem, plural(ids.size(), one, many),
                                plural(ids.size(), verb_one, verb_many), what,
                                bounded_inspection_diagnostic(ids, limit)));
  };
  entry_line(missing, "approved inspection entr", "y", "ies", "is", "are", "missing");
  entry_line(disabled, "approved inspection", "", "s", "is", "are", "disabled");
  entry_line(non_approved, "non-approved inspection", "", "s", "is", "are", "active");
  entry_line(different, "inspection entr", "y", "ies", "has", "have", "different root/default/scope flags or severity");
  if (!lines.empty()) {
    return fmt::format("Lightweight IDE inspection optimization is incomplete: {}.", fmt::join(lines, "; "));
  }
  if (drift) {
    return "The approved inspection allowlist is active, but the inspection profile differs from the app-owned "
           "managed/restorable state";
  }
  return std::nullopt;
}

std::string bounded_inspection_diagnostic(std::span<const std::string> ids, std::size_t limit) {
  if (limit == 0) return fmt::format("{} IDs omitted", ids.size());
  // Capped at the size so the end iterator stays in range. Five IDs with limit 2 give "a, b, and 3
  // more"; an empty span gives an empty string.
  const auto shown_count = std::min(limit, ids.size());
  auto list = fmt::format("{}", fmt::join(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown_count), ", "));
  if (shown_count == ids.size()) return list;
  return fmt::format("{}, and {} more", list, ids.size() - shown_count);
}

}  // namespace velmora::lightweight_ide
