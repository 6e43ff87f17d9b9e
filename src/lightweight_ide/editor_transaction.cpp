/*
 * Switches the managed editor settings on and off as a resumable transaction over two files:
 * editor.xml and a JSON state that holds the originals. Enabling saves the state as prepared,
 * writes a marked transient text, saves transient_applied, writes the text without the marker, and
 * saves applied. Each settings write is followed by a fresh read that must match the state. After
 * an interruption the next run compares phase, marker and hashes with the file to find where to go
 * on, and refuses a file that fits no known step. Disabling writes the originals back, reads
 * again, and removes the state last.
 */
#include "lightweight_ide/editor_transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/state_json.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using Phase = LightweightIdeTransactionPhase;

// The three field tables build on one another, so they must stay in this order: this one is used
// by kEditorOriginalFields, and that one by kEditorProvenanceFields.
constexpr auto kDeclarativeOriginalFields =
    json::strict(json::record<StoredDeclarativeOriginal>(
                     "struct StoredDeclarativeOriginal",
                     json::required("component_existed", &StoredDeclarativeOriginal::component_existed),
                     json::required("option_existed", &StoredDeclarativeOriginal::option_existed),
                     json::required("map_existed", &StoredDeclarativeOriginal::map_existed),
                     json::required("providers", &StoredDeclarativeOriginal::providers,
                                    json::map_of(detail::kStoredMapEntryOriginalFields))),
                 json::Positional::accepted);

constexpr auto kEditorOriginalFields = json::strict(
    json::record<StoredEditorOriginalState>(
        "struct StoredEditorOriginalState", json::required("file_existed", &StoredEditorOriginalState::file_existed),
        json::required("code_vision", &StoredEditorOriginalState::code_vision, detail::kStoredBooleanOriginalFields),
        json::required("inlay_hints", &StoredEditorOriginalState::inlay_hints, detail::kStoredBooleanOriginalFields),
        json::required("documentation_popup", &StoredEditorOriginalState::documentation_popup,
                       detail::kStoredBooleanOriginalFields),
        json::required("declarative", &StoredEditorOriginalState::declarative, kDeclarativeOriginalFields)),
    json::Positional::accepted);

// One table serves both writing and reading. Its fields are required, so adding one makes states
// already on disk fail to parse, and read_editor_provenance then returns an error.
constexpr auto kEditorProvenanceFields = json::strict(
    json::record<LightweightEditorProvenance>(
        "struct LightweightEditorProvenance",
        json::required("schema_version", &LightweightEditorProvenance::schema_version),
        json::required("profile_config_id", &LightweightEditorProvenance::profile_config_id),
        json::required("phase", &LightweightEditorProvenance::phase, detail::kPhaseCodec),
        json::required("transaction_id", &LightweightEditorProvenance::transaction_id),
        json::required("expected_transient_sha256", &LightweightEditorProvenance::expected_transient_sha256),
        json::required("expected_managed_sha256", &LightweightEditorProvenance::expected_managed_sha256),
        json::required("original", &LightweightEditorProvenance::original, kEditorOriginalFields),
        json::required("created_at_unix_ms", &LightweightEditorProvenance::created_at_unix_ms)),
    json::Positional::accepted);

// The managed ids without java.implicit.types. A state with exactly these is still valid, and the
// next enable extends it to the full set.
constexpr std::array<std::string_view, 3> kLegacyProviderIds = {
    "groovy.implicit.null.argument", "groovy.local.variable.implicit.types", "java.method.chains"};

template <std::size_t N>
bool providers_are(const LightweightEditorProvenance& state, const std::array<std::string_view, N>& ids) {
  // Equal size plus containment means equal sets, as map keys are unique. Four stored ids with one
  // unknown pass the size test against the managed four but fail the lookup.
  if (state.original.declarative.providers.size() != N) return false;
  return std::all_of(ids.begin(), ids.end(), [&](std::string_view id) {
    return state.original.declarative.providers.contains(std::string(id));
  });
}

bool is_legacy(const LightweightEditorProvenance& state) { return providers_are(state, kLegacyProviderIds); }

// Checks use the ids stored in the state, not the current constant, because a legacy transaction's
// hashes cover a text checked for three providers.
std::vector<std::string> provider_ids_of(const LightweightEditorProvenance& state) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state.original.declarative.providers) ids.push_back(id);
  return ids;
}

// For a first enable, when no originals have been captured yet to take the ids from.
std::vector<std::string> all_managed_provider_ids() { return {kManagedProviderIds.begin(), kManagedProviderIds.end()}; }

// Code Vision and inlay hints off, the popup not on, and each provider listed as off.
bool managed_values_hold(const ObservedEditorSettings& observed, std::span<const std::string> provider_ids) {
  // An empty optional is unequal to false and also unequal to true. A missing Code Vision or
  // inlay-hint option therefore fails here, while a missing popup option passes.
  if (observed.code_vision.value != false || observed.inlay_hints.value != false ||
      observed.documentation_popup.value == true) {
    return false;
  }
  return std::all_of(provider_ids.begin(), provider_ids.end(), [&](const std::string& id) {
    // A provider without an entry counts as not off, so each id needs an explicit false.
    auto it = observed.declarative.providers.find(id);
    return it != observed.declarative.providers.end() && !it->second.value;
  });
}

VelmoraError ambiguous_editor_change(const LightweightIdeContext& context) {
  return refusal(fmt::format(
      "Lightweight IDE found an ambiguous managed-setting change in `{}`; no editor setting was overwritten",
      shown(context.editor_settings_path)));
}

// Without a state there is no record of the originals, so a marked file can be neither finished
// nor undone.
VelmoraError orphan_editor_marker(std::string_view path) {
  return refusal(fmt::format(
      "Lightweight IDE found an editor transaction marker in `{}` without matching restoration state; no file was "
      "changed",
      path));
}

// Works on a copy, so the caller's state keeps its old phase even after the new one has been
// saved.
LightweightEditorProvenance at_phase(LightweightEditorProvenance state, Phase phase) {
  state.phase = phase;
  return state;
}

// Checks, before a write, that the state will still validate and fit the size limit in later
// phases. Otherwise the run could stop halfway, with editor.xml changed and the state unable to
// follow.
Status prove_editor_phases(const LightweightIdeContext& context, const LightweightEditorProvenance& state,
                           std::initializer_list<Phase> phases) {
  return validate_editor_provenance_phase_candidates(context, state,
                                                     std::span<const Phase>(phases.begin(), phases.size()));
}

}  // namespace

Result<ObservedEditorSettings> read_observed_editor_settings_for_context(const LightweightIdeContext& context) {
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, context.editor_settings_path,
                                                      kSettingsCandidateLimit, false, "editor.xml"));
  // A missing file is a normal result here, not an error; enabling can create the file from this
  // empty observation.
  if (!text) return ObservedEditorSettings{};
  return inspect_editor_settings_xml(*text, paths::display(context.editor_settings_path));
}

// Runs before a state is written and after one is read. Failures share one message, since a state
// that contradicts itself cannot say what to restore.
Status validate_editor_provenance(const LightweightIdeContext& context, const LightweightEditorProvenance& state) {
  const auto path = shown(context.editor_provenance_path);
  const auto inconsistent = [&] {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE editor state `{}` is internally inconsistent; refusing an ambiguous restore", path)));
  };
  // A state written for another profile is refused, as its originals do not belong to this
  // editor.xml.
  if (state.schema_version != kEditorStateSchema || state.profile_config_id != context.profile_config_id) {
    return inconsistent();
  }
  if (!valid_transaction_id(state.transaction_id) || !valid_sha256_hex(state.expected_transient_sha256) ||
      !valid_sha256_hex(state.expected_managed_sha256)) {
    return inconsistent();
  }
  const auto& original = state.original;
  // The detail in a failed status is dropped here in favour of the general message.
  if (!validate_stored_boolean_original(path, kCodeVision.option, original.code_vision) ||
      !validate_stored_boolean_original(path, kInlayHints.option, original.inlay_hints) ||
      !validate_stored_boolean_original(path, kDocumentationPopup.option, original.documentation_popup)) {
    return inconsistent();
  }
  const auto& declarative = original.declarative;
  // A child cannot have existed without its parent: map_existed true with option_existed false is
  // refused.
  if ((declarative.option_existed && !declarative.component_existed) ||
      (declarative.map_existed && !declarative.option_existed)) {
    return inconsistent();
  }
  if (!providers_are(state, kManagedProviderIds) && !is_legacy(state)) return inconsistent();
  const bool containers = declarative.component_existed && declarative.option_existed && declarative.map_existed;
  for (const auto& [id, entry] : declarative.providers) {
    // This must come before the fragment check below, which dereferences explicit_value whenever
    // the stored source is present.
    if (entry.explicit_value.has_value() != entry.original_entry_xml.has_value()) return inconsistent();
    // An entry can only have been read from an existing map, so an original value with any
    // container flag false is a contradiction.
    if (!containers && entry.explicit_value) return inconsistent();
    // The stored source must say what explicit_value says: an entry reading true beside a stored
    // false is refused, as is an entry with another provider's key.
    if (entry.original_entry_xml &&
        !validate_exact_boolean_leaf_fragment(*entry.original_entry_xml, "entry", "key", id, *entry.explicit_value)) {
      return inconsistent();
    }
  }
  if (!original.file_existed && (original.code_vision.component_existed || original.inlay_hints.component_existed ||
                                 original.documentation_popup.component_existed || declarative.component_existed)) {
    return inconsistent();
  }
  return {};
}

// Builds the exact bytes to store without writing them, so it also serves as a dry check of a
// state.
Result<std::string> serialize_editor_provenance_candidate(const LightweightIdeContext& context,
                                                          const LightweightEditorProvenance& state) {
  TRY(validate_editor_provenance(context, state));
  auto text = TRY(detail::pretty_json(kEditorProvenanceFields.write(state), false));
  // Equality is refused too, because a newline is added below. With a limit of N bytes, the
  // longest accepted JSON is N - 1, which makes N with the newline.
  if (text.size() >= kStateFileLimit) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE {} exceeds its {}-byte safety limit",
                                               "editor restoration state candidate", kStateFileLimit)));
  }
  return text + "\n";
}

Status validate_editor_provenance_phase_candidates(const LightweightIdeContext& context,
                                                   const LightweightEditorProvenance& state,
                                                   std::span<const Phase> phases) {
  for (auto phase : phases) TRY(serialize_editor_provenance_candidate(context, at_phase(state, phase)));
  return {};
}

// Gives an empty optional when there is no state, and an error when one exists but cannot be read,
// parsed or validated. The two must stay apart, since enable treats the first as a fresh start.
Result<std::optional<LoadedEditorProvenance>> read_editor_provenance(const LightweightIdeContext& context) {
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, context.editor_provenance_path,
                                                      kStateFileLimit, false, "editor restoration state"));
  if (!text) return std::optional<LoadedEditorProvenance>();
  auto state = kEditorProvenanceFields.read_document(*text);
  if (!state) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE editor state `{}`: {}",
                            shown(context.editor_provenance_path), detail::json_reader_text(state.error()))));
  }
  TRY(validate_editor_provenance(context, *state));
  // The raw text is kept beside the parsed state because later replacements are compared with the
  // bytes on disk, and writing the state out again might not reproduce them.
  return std::optional<LoadedEditorProvenance>(LoadedEditorProvenance{std::move(*state), std::move(*text)});
}

// The expected argument holds the bytes last read or written, or nothing when no state file was
// found. The returned text is what the next call must pass as expected.
Result<LoadedEditorProvenance> persist_editor_provenance(const LightweightIdeContext& context,
                                                         const LightweightEditorProvenance& state,
                                                         std::optional<std::string_view> expected) {
  auto text = TRY(serialize_editor_provenance_candidate(context, state));
  auto policy = confined_file_policy(context.editor_provenance_path);
  TRY(confined_fs::compare_replace(context.project_root, context.editor_provenance_path, expected,
                                   std::string_view(text), policy.max_bytes, policy.is_private,
                                   "recording Lightweight IDE editor restoration provenance"));
  return LoadedEditorProvenance{state, std::move(text)};
}

Status remove_editor_provenance_if_unchanged(const LightweightIdeContext& context, std::string_view expected) {
  auto policy = confined_file_policy(context.editor_provenance_path);
  // Passing nullopt as the new contents asks for removal, on condition of the bytes this run
  // loaded.
  return confined_fs::compare_replace(context.project_root, context.editor_provenance_path, expected, std::nullopt,
                                      policy.max_bytes, policy.is_private,
                                      "completing Lightweight IDE editor restoration");
}

Status apply_editor_settings_replacement(const LightweightIdeContext& context, const ObservedEditorSettings& observed,
                                         const SettingsReplacement& replacement) {
  // Hands over observed.text as the contents the edit was planned on, so observed must come from
  // the latest read of the file.
  return apply_observed_settings_replacement(
      context.project_root, context.editor_settings_path, observed.text, replacement,
      {"Lightweight IDE expected editor.xml before removing it",
       "restoring an originally absent Lightweight IDE editor settings file", "updating Lightweight IDE editor settings"});
}

// Predicts what a read would give after the replacement, without touching the disk. Removal gives
// the same empty observation as reading an absent file.
Result<ObservedEditorSettings> observed_editor_after_replacement(const ObservedEditorSettings& observed,
                                                                 const SettingsReplacement& replacement) {
  switch (replacement.kind) {
    case SettingsReplacement::Kind::keep:
      return observed;
    case SettingsReplacement::Kind::remove:
      return ObservedEditorSettings{};
    case SettingsReplacement::Kind::write:
      return inspect_editor_settings_xml(replacement.bytes, "<combined editor preflight>");
  }
  return observed;
}

// Derives the final text from the transient one by cutting out the marker and nothing else. A
// resumed run can thus rebuild the same bytes from the file it finds and compare their hash with
// the stored one.
Result<std::string> render_final_editor_settings_from_transient_for_provider_ids(
    const ObservedEditorSettings& transient, std::span<const std::string> provider_ids) {
  if (!transient.text) return std::unexpected(refusal("Lightweight IDE transient editor settings file disappeared"));
  if (!transient.transaction_marker) {
    return std::unexpected(refusal("Lightweight IDE transient editor transaction marker is absent"));
  }
  // The marker's range counts positions in transient.text, so it must be applied to that same
  // text.
  auto text = remove_element_preserving_layout(*transient.text, transient.transaction_marker->range.start,
                                               transient.transaction_marker->range.end);
  // The cut shifts positions, so the result is parsed afresh before its values and the missing
  // marker are checked.
  auto final_observed = TRY(inspect_editor_settings_xml(text, "<final managed editor.xml>"));
  if (final_observed.transaction_marker || !managed_values_hold(final_observed, provider_ids)) {
    return std::unexpected(refusal("Lightweight IDE could not render marker-free managed editor settings"));
  }
  return validate_rendered_candidate(std::move(text), kSettingsCandidateLimit, "editor.xml candidate");
}

// Demands the exact bytes planned by the transaction and ignores the phase. One added space
// elsewhere in the file is enough to make it false.
bool editor_observed_is_final_fingerprint(const ObservedEditorSettings& observed,
                                          const LightweightEditorProvenance& state) {
  return managed_values_hold(observed, provider_ids_of(state)) && !observed.transaction_marker && observed.text &&
         sha256_hex(*observed.text) == state.expected_managed_sha256;
}

// How strict this is depends on the phase. Before applied is recorded, only the exact planned
// bytes prove that the final write happened; afterwards other settings may change freely and just
// the managed leaves are compared.
bool editor_observed_is_final_managed(const ObservedEditorSettings& observed,
                                      const LightweightEditorProvenance& state) {
  switch (state.phase) {
    case Phase::prepared:
      return false;
    case Phase::transient_applied:
      return editor_observed_is_final_fingerprint(observed, state);
    case Phase::applied:
      break;
  }
  if (observed.transaction_marker) return false;
  // The comparison is on source text, not on values, and an absent option is unequal to the
  // managed text, so a removed or respelled option is no longer managed.
  if (observed_option_xml(observed, kCodeVision) != managed_option_xml(kCodeVision) ||
      observed_option_xml(observed, kInlayHints) != managed_option_xml(kInlayHints)) {
    return false;
  }
  auto popup = observed_option_xml(observed, kDocumentationPopup);
  if (popup && popup != managed_option_xml(kDocumentationPopup)) return false;
  // Iterates the ids in the state, so a legacy state is judged by its three providers alone.
  for (const auto& [id, entry] : state.original.declarative.providers) {
    if (observed_declarative_entry_xml(observed, id) != managed_entry_xml(id)) return false;
  }
  const auto& popup_original = state.original.documentation_popup;
  // With the popup's component gone as well, the file still counts as managed if that component
  // never existed or held nothing but the managed option. If it held other content, its loss is a
  // change this code did not make.
  if (!observed.documentation_popup.component && !popup &&
      !(!popup_original.component_existed || popup_original.component_had_only_managed_option)) {
    return false;
  }
  return true;
}

// Classifies a snapshot without reading or writing, so it can also judge a predicted one.
Result<EditorManagementStatus> editor_status_for_snapshot(std::string_view display_path,
                                                          const ObservedEditorSettings& observed,
                                                          const std::optional<LightweightEditorProvenance>& state) {
  if (!state) {
    if (observed.transaction_marker) return std::unexpected(orphan_editor_marker(display_path));
    return EditorManagementStatus::unmanaged;
  }
  if (editor_observed_is_final_managed(observed, *state)) {
    // A finished legacy state is reported as recoverable, since enable still has a provider to
    // add.
    return is_legacy(*state) ? EditorManagementStatus::recoverable : EditorManagementStatus::managed;
  }
  if (editor_observed_is_transient_managed(observed, *state) || editor_observed_is_restorable(observed, *state)) {
    return EditorManagementStatus::recoverable;
  }
  return std::unexpected(refusal(fmt::format(
      "Lightweight IDE found an ambiguous managed-setting change in `{}`; no editor setting was overwritten",
      display_path)));
}

// Returns true when something was changed, or would be in a preflight, and false when the settings
// are already managed. A preflight goes through the same reads, renderings and checks but skips
// the writes.
Result<bool> enable_lightweight_editor_settings(const LightweightIdeContext& context, bool preflight) {
  auto observed = TRY(read_observed_editor_settings_for_context(context));
  auto loaded = TRY(read_editor_provenance(context));
  LightweightEditorProvenance state;
  // Tracks the state file's bytes as they are on disk now; empty means no state file has been read
  // or written.
  std::optional<std::string> state_text;
  bool changed = false;
  const auto expected = [&]() -> std::optional<std::string_view> {
    if (state_text) return std::string_view(*state_text);
    return std::nullopt;
  };
  // Writes the state over the bytes last read or written.
  const auto persist = [&](const LightweightEditorProvenance& next) -> Status {
    // Storing the returned text matters because a run saves the state several times, and the next
    // save must expect this one's bytes.
    state_text = TRY(persist_editor_provenance(context, next, expected())).text;
    return {};
  };
  // The over argument must be the observation of what the file holds now. The result comes from a
  // new read, so callers check what is on disk rather than what they meant to write.
  const auto write_and_reread = [&](const ObservedEditorSettings& over,
                                    std::string text) -> Result<ObservedEditorSettings> {
    TRY(apply_editor_settings_replacement(context, over, SettingsReplacement::write(std::move(text))));
    return read_observed_editor_settings_for_context(context);
  };

  if (!loaded) {
    if (observed.transaction_marker) return std::unexpected(orphan_editor_marker(shown(context.editor_settings_path)));
    state.schema_version = std::string(kEditorStateSchema);
    state.profile_config_id = context.profile_config_id;
    state.transaction_id = TRY(new_transaction_id());
    auto transient = TRY(render_transient_editor_settings(observed, state.transaction_id));
    auto transient_observed = TRY(inspect_editor_settings_xml(transient, "<transient editor.xml>"));
    auto final_text = TRY(
        render_final_editor_settings_from_transient_for_provider_ids(transient_observed, all_managed_provider_ids()));
    // Both hashes must be filled in before the state is serialized below, because validation
    // rejects a state with malformed ones.
    state.expected_transient_sha256 = sha256_hex(transient);
    state.expected_managed_sha256 = sha256_hex(final_text);
    // Captured from the file before any edit; this is what disable will later bring back.
    state.original = capture_editor_original(observed);
    state.created_at_unix_ms = unix_time_millis();
    TRY(serialize_editor_provenance_candidate(context, state));
  } else {
    state = loaded->state;
    state_text = loaded->text;
  }

  // A legacy state is upgraded in two steps: a transaction still marked in the file is finished
  // with its own three providers, then the missing provider's original is added. The first cannot
  // be skipped, as the stored hashes cover the three-provider text.
  if (is_legacy(state)) {
    if (observed.transaction_marker) {
      if (!editor_observed_is_transient_managed(observed, state))
        return std::unexpected(ambiguous_editor_change(context));
      auto final_text =
          TRY(render_final_editor_settings_from_transient_for_provider_ids(observed, provider_ids_of(state)));
      if (sha256_hex(final_text) != state.expected_managed_sha256)
        return std::unexpected(ambiguous_editor_change(context));
      auto predicted = TRY(inspect_editor_settings_xml(final_text, "<legacy-upgrade managed editor.xml>"));
      if (state.phase == Phase::prepared) TRY(prove_editor_phases(context, state, {Phase::transient_applied}));
      TRY(prove_editor_phases(context, state, {Phase::applied}));
      if (preflight) {
        // The preflight goes on with the predicted observation, so the checks below see the file
        // that a real run would have written.
        observed = std::move(predicted);
      } else {
        // Saved before the final write because a prepared state is never accepted as final.
        // Stopping between the two writes in the other order would leave finished text that this
        // phase does not recognise.
        if (state.phase == Phase::prepared) TRY(persist(at_phase(state, Phase::transient_applied)));
        auto reread = TRY(write_and_reread(observed, std::move(final_text)));
        if (!editor_observed_is_final_fingerprint(reread, state))
          return std::unexpected(ambiguous_editor_change(context));
        TRY(persist(at_phase(state, Phase::applied)));
        observed = std::move(reread);
      }
      // Needed in both branches, since at_phase changed only a copy and the checks below read the
      // local phase.
      state.phase = Phase::applied;
    }
    if (!editor_observed_is_final_managed(observed, state) && !editor_observed_is_restorable(observed, state)) {
      return std::unexpected(ambiguous_editor_change(context));
    }
    auto current = capture_editor_original(observed);
    // try_emplace leaves the three stored originals alone and adds just java.implicit.types with
    // its present value. Overwriting them would record the managed false values as originals and
    // lose the real ones.
    for (auto& [id, entry] : current.declarative.providers) state.original.declarative.providers.try_emplace(id, entry);
    TRY(serialize_editor_provenance_candidate(context, state));
    if (!preflight) TRY(persist(state));
    // The state has been extended, so the call reports a change even if the settings turn out to
    // need no further edit.
    changed = true;
  }

  // Reaching this with transient_applied means an earlier run wrote the final text but stopped
  // before saving applied. Only the state has to catch up.
  if (editor_observed_is_final_managed(observed, state)) {
    if (state.phase == Phase::applied) return changed;
    auto applied = at_phase(state, Phase::applied);
    TRY(prove_editor_phases(context, applied, {Phase::applied}));
    if (!preflight) TRY(persist(applied));
    return true;
  }

  const auto provider_ids = provider_ids_of(state);
  // The marked text is in place, so the run resumes at the second settings write. A phase still at
  // prepared means the earlier run stopped right after writing the transient text.
  if (editor_observed_is_transient_managed(observed, state)) {
    auto final_text = TRY(render_final_editor_settings_from_transient_for_provider_ids(observed, provider_ids));
    if (sha256_hex(final_text) != state.expected_managed_sha256)
      return std::unexpected(ambiguous_editor_change(context));
    if (state.phase == Phase::prepared) TRY(prove_editor_phases(context, state, {Phase::transient_applied}));
    TRY(prove_editor_phases(context, state, {Phase::applied}));
    if (preflight) return true;
    if (state.phase == Phase::prepared) TRY(persist(at_phase(state, Phase::transient_applied)));
    auto reread = TRY(write_and_reread(observed, std::move(final_text)));
    if (!editor_observed_is_final_fingerprint(reread, state)) return std::unexpected(ambiguous_editor_change(context));
    TRY(persist(at_phase(state, Phase::applied)));
    return true;
  }

  // From here the transaction starts from the beginning. This covers a first enable, a prepared
  // state whose transient text was never written, and managed settings that have since changed in
  // a restorable way.
  if (!editor_observed_is_restorable(observed, state)) return std::unexpected(ambiguous_editor_change(context));
  auto transient = TRY(render_transient_editor_settings(observed, state.transaction_id));
  auto transient_observed = TRY(inspect_editor_settings_xml(transient, "<transient editor.xml>"));
  auto final_text = TRY(render_final_editor_settings_from_transient_for_provider_ids(transient_observed, provider_ids));
  // The phase goes back to prepared because the new hashes describe text not yet on disk. The
  // originals are not captured again, as the file may already hold managed values.
  state.phase = Phase::prepared;
  state.expected_transient_sha256 = sha256_hex(transient);
  state.expected_managed_sha256 = sha256_hex(final_text);
  TRY(prove_editor_phases(context, state, {Phase::prepared, Phase::transient_applied, Phase::applied}));
  if (preflight) return true;
  // The state goes first: stopping here leaves editor.xml untouched and the originals recorded. In
  // the opposite order a marker could be left without a state, which later runs refuse.
  TRY(persist(state));
  auto transient_read = TRY(write_and_reread(observed, std::move(transient)));
  if (!editor_observed_is_transient_managed(transient_read, state))
    return std::unexpected(ambiguous_editor_change(context));
  TRY(persist(at_phase(state, Phase::transient_applied)));
  // Planned over transient_read, not observed, because the file now holds the transient text.
  auto final_read = TRY(write_and_reread(transient_read, std::move(final_text)));
  if (!editor_observed_is_final_fingerprint(final_read, state))
    return std::unexpected(ambiguous_editor_change(context));
  TRY(persist(at_phase(state, Phase::applied)));
  return true;
}

// Returns false when there is no state and so nothing to undo, and true otherwise, even if the
// settings already match their originals.
Result<bool> disable_lightweight_editor_settings(const LightweightIdeContext& context, bool dry_run) {
  auto observed = TRY(read_observed_editor_settings_for_context(context));
  auto loaded = TRY(read_editor_provenance(context));
  if (!loaded) {
    if (observed.transaction_marker) return std::unexpected(orphan_editor_marker(shown(context.editor_settings_path)));
    return false;
  }
  const auto& state = loaded->state;
  SettingsReplacement replacement;
  // Tested first so that matching settings are left unwritten. This also completes a disable that
  // stopped after restoring the file but before removing the state.
  if (editor_observed_matches_original(observed, state)) {
    replacement = SettingsReplacement::keep();
  } else if (editor_observed_is_transient_managed(observed, state) || editor_observed_is_restorable(observed, state)) {
    replacement = TRY(render_restored_editor_settings(observed, state));
  } else {
    return std::unexpected(ambiguous_editor_change(context));
  }
  // Placed after the rendering, so a dry run also reports a restore that cannot be built.
  if (dry_run) return true;
  TRY(apply_editor_settings_replacement(context, observed, replacement));
  auto reread = TRY(read_observed_editor_settings_for_context(context));
  // The state is the only record of the originals in this flow, so it is removed after a new read
  // shows them back in place. A failure up to here keeps it for another attempt.
  if (!editor_observed_matches_original(reread, state)) return std::unexpected(ambiguous_editor_change(context));
  TRY(remove_editor_provenance_if_unchanged(context, loaded->text));
  return true;
}

}  // namespace velmora::lightweight_ide
