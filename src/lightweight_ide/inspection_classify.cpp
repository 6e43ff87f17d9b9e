/*
 * Classifies an observed inspection profile against the recorded state as the original, the marked
 * transient form or the final managed form, and uses the answer to guard changes. Replacement
 * checks the new text and re-reads the active profile before it commits. Migration of an older
 * state restores the original first and replaces the state record last, so the old record stays in
 * place until the profile is back.
 */
#include "lightweight_ide/inspection_classify.hpp"

#include <fmt/format.h>

#include <vector>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/inspection_render.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;

// Both path and name must match. Each classification below starts with this test, so a different
// profile with identical text is not taken for the recorded one.
bool same_profile_identity(const ObservedInspectionProfile& observed, const LightweightInspectionProvenance& state) {
  return observed.relative_path == state.inspection_profile_relative_path &&
         observed.profile_name == state.inspection_profile_name;
}

// The allowlist test of the state's schema flavour, marker aside.
bool satisfies_flavour(const ObservedInspectionProfile& observed, const LightweightInspectionProvenance& state) {
  // A schema version without a known flavour satisfies nothing, so its profile never counts as
  // managed.
  auto flavour = inspection_state_flavour(state.schema_version);
  if (!flavour) return false;
  switch (*flavour) {
    // v3 is the v2 allowlist test plus the lock; v1 uses a separate legacy test.
    case InspectionStateFlavour::v3:
      return observed.locked && inspection_profile_matches_pre_lock_allowlist(observed);
    case InspectionStateFlavour::v2:
      return inspection_profile_matches_pre_lock_allowlist(observed);
    case InspectionStateFlavour::v1:
      return inspection_profile_matches_legacy_disabled(observed);
  }
  return false;
}

// The ids of the profile's tools that are not allowlisted, in document order.
Result<std::vector<std::string>> non_allowlisted_tools(std::string_view text) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(refusal(fmt::format("failed to parse inspection profile `{}`: {}",
                                               "<inspection profile replacement>", document.error().text())));
  }
  // Repeats and order are kept, so comparing two such lists also notices a tool that was
  // duplicated or moved. Nodes without a class are skipped.
  std::vector<std::string> ids;
  for (auto node : document->root().descendants()) {
    if (!node.has_local_name("inspection_tool")) continue;
    auto id = node.attribute("class");
    if (id && !lightweight_inspection_is_allowlisted(*id)) ids.emplace_back(*id);
  }
  return ids;
}

}  // namespace

// Once the text equals the stored original, the hash comparison tests the state itself: it fails
// if the stored original and its stored hash disagree.
bool inspection_observed_matches_original(const ObservedInspectionProfile& observed,
                                          const LightweightInspectionProvenance& state) {
  return same_profile_identity(observed, state) && !observed.marker_range && observed.text &&
         *observed.text == state.original_profile && sha256_hex(*observed.text) == state.original_sha256;
}

// No hash is compared, so a profile whose text has since changed still counts while it satisfies
// the flavour's rules.
bool inspection_observed_is_semantically_managed(const ObservedInspectionProfile& observed,
                                                 const LightweightInspectionProvenance& state) {
  return same_profile_identity(observed, state) && observed.text && !observed.marker_range &&
         satisfies_flavour(observed, state);
}

// The semantic test has to come first, as it also establishes that text is present before it is
// dereferenced.
bool inspection_observed_is_final_fingerprint(const ObservedInspectionProfile& observed,
                                              const LightweightInspectionProvenance& state) {
  return inspection_observed_is_semantically_managed(observed, state) &&
         sha256_hex(*observed.text) == state.expected_managed_sha256;
}

// The marked form belongs to an unfinished transaction, so an applied phase rules it out. The
// marker's transaction id and the text's hash must both match the state, which excludes a marker
// left by another transaction.
bool inspection_observed_is_transient_managed(const ObservedInspectionProfile& observed,
                                              const LightweightInspectionProvenance& state) {
  return same_profile_identity(observed, state) && state.phase != LightweightIdeTransactionPhase::applied &&
         observed.text && observed.marker_range && satisfies_flavour(observed, state) &&
         observed.transaction_id == state.transaction_id &&
         sha256_hex(*observed.text) == state.expected_transient_sha256;
}

VelmoraError ambiguous_inspection_change(const std::filesystem::path& profiles_directory) {
  return refusal(
      fmt::format("Lightweight IDE found an ambiguous change in the active inspection profile under `{}`; "
                  "no inspection setting was overwritten",
                  shown(profiles_directory)));
}

// Content checks run before any write, and a failure in them leaves the profile untouched.
Status apply_inspection_profile_replacement(const LightweightIdeContext& context,
                                            const ObservedInspectionProfile& observed, std::string_view replacement) {
  if (!observed.path) return std::unexpected(refusal("Lightweight IDE cannot update an unresolved inspection profile"));
  if (!observed.text) {
    return std::unexpected(refusal("Lightweight IDE expected an inspection profile before replacing it"));
  }
  auto replaced = TRY(inspect_inspection_profile_xml(std::string(replacement), "<inspection profile replacement>"));
  // Only allowlisted tools may be added or removed. If the observed profile lists Foo and
  // FinalMethod, the replacement may drop FinalMethod but must still yield exactly Foo.
  if (replaced.profile_name != observed.profile_name ||
      TRY(non_allowlisted_tools(replacement)) != TRY(non_allowlisted_tools(*observed.text))) {
    return std::unexpected(
        refusal("Lightweight IDE inspection replacement changed the profile identity or a non-allowlisted tool set"));
  }
  // Handed to the replace call to confirm that the selection still leads to the same profile. The
  // selector text is compared as well as the path, since the selector can change while the path
  // stays the same.
  auto recheck = [&]() -> Status {
    auto again = TRY(read_observed_inspection_profile_for_context(context));
    if (!again.path || !same_path(*again.path, *observed.path) || again.selector_text != observed.selector_text) {
      return std::unexpected(
          refusal("Lightweight IDE active inspection profile changed before commit; no profile was replaced"));
    }
    return {};
  };
  auto policy = confined_file_policy(*observed.path);
  // The observed text is the expected content, so the caller must pass a fresh observation.
  return confined_fs::compare_replace_with_identity_and_cleanup_hook(
      context.project_root, *observed.path, std::string_view(*observed.text), std::nullopt, replacement,
      policy.max_bytes, policy.is_private, "updating Lightweight IDE inspection profile", recheck, nullptr);
}

Status ensure_legacy_inspection_state_is_recoverable(const std::filesystem::path& profiles_directory,
                                                     const ObservedInspectionProfile& observed,
                                                     const LightweightInspectionProvenance& legacy) {
  auto flavour = inspection_state_flavour(legacy.schema_version);
  // A v3 state or an unknown schema equals neither value, so it is refused here even if the
  // profile matches.
  const bool legacy_schema = flavour == InspectionStateFlavour::v1 || flavour == InspectionStateFlavour::v2;
  // The final form counts only once the phase has moved past prepared; the original and the
  // matching transient form are accepted without that condition.
  const bool recoverable = inspection_observed_matches_original(observed, legacy) ||
                           inspection_observed_is_transient_managed(observed, legacy) ||
                           (legacy.phase != LightweightIdeTransactionPhase::prepared &&
                            inspection_observed_is_final_fingerprint(observed, legacy));
  if (!legacy_schema || !recoverable) return std::unexpected(ambiguous_inspection_change(profiles_directory));
  return {};
}

Result<MigratedInspectionState> migrate_legacy_inspection_provenance(const LightweightIdeContext& context,
                                                                     const ObservedInspectionProfile& observed,
                                                                     const LoadedInspectionProvenance& legacy,
                                                                     const LightweightInspectionProvenance& migrated) {
  // Refusing here comes before any write, so an ambiguous profile keeps both its text and its
  // legacy state.
  TRY(ensure_legacy_inspection_state_is_recoverable(context.inspection_profiles_dir, observed, legacy.state));
  auto current = observed;
  // A profile already at its original needs no write. This also lets a run that stopped after the
  // restore continue: the next one finds the original and goes straight to the state.
  if (!inspection_observed_matches_original(observed, legacy.state)) {
    TRY(apply_inspection_profile_replacement(context, observed, legacy.state.original_profile));
    // The profile is read again rather than assumed, because the returned observation must
    // describe what is on disk.
    current = TRY(read_observed_inspection_profile_for_context(context));
    if (!inspection_observed_matches_original(current, legacy.state)) {
      return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
    }
  }
  // The legacy text is the expected content, so the new record replaces exactly the one that was
  // checked.
  auto written = TRY(persist_inspection_provenance(context, migrated, std::string_view(legacy.text)));
  return MigratedInspectionState{std::move(current), std::move(written)};
}

}  // namespace velmora::lightweight_ide
