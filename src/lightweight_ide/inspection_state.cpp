/*
 * Creates, checks, stores and reloads the record from which an inspection profile can later be
 * restored. Capturing fills a state from the observed profile, persisting serialises it and
 * replaces the file, and reading takes the opposite way. These paths share one check, which
 * renders both forms again from the stored original and compares their digests with the recorded
 * ones. A loaded record also carries the state and context that passed, so a repeated check of an
 * unchanged state can skip the rendering.
 */
#include "lightweight_ide/inspection_state.hpp"

#include <fmt/format.h>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/inspection_render.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/state_json.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using Inspection = LightweightInspectionProvenance;

// One table serves reading and writing, and it lists each member of the struct as required. A
// member added to the struct but not here would be lost when the state is saved.
constexpr auto kInspectionProvenanceFields = json::strict(
    json::record<Inspection>(
        "struct LightweightInspectionProvenance", json::required("schema_version", &Inspection::schema_version),
        json::required("project_root_id", &Inspection::project_root_id),
        json::required("profile_config_id", &Inspection::profile_config_id),
        json::required("inspection_profile_relative_path", &Inspection::inspection_profile_relative_path),
        json::required("inspection_profile_name", &Inspection::inspection_profile_name),
        json::required("phase", &Inspection::phase, detail::kPhaseCodec),
        json::required("transaction_id", &Inspection::transaction_id),
        json::required("expected_transient_sha256", &Inspection::expected_transient_sha256),
        json::required("expected_managed_sha256", &Inspection::expected_managed_sha256),
        json::required("original_sha256", &Inspection::original_sha256),
        json::required("original_profile", &Inspection::original_profile),
        json::required("created_at_unix_ms", &Inspection::created_at_unix_ms)),
    json::Positional::accepted);

// The checks of validation; any failure is the one inconsistency refusal.
Status check_inspection_provenance(const LightweightIdeContext& context, const Inspection& state) {
  // The comparisons that need no XML come first: known schema, matching project and profile ids,
  // well-formed digests, and an original that still hashes to its recorded digest and fits the
  // size limit.
  auto flavour = inspection_state_flavour(state.schema_version);
  if (!flavour || state.project_root_id != context.project_root_id ||
      state.profile_config_id != context.profile_config_id || !valid_transaction_id(state.transaction_id) ||
      !valid_sha256_hex(state.expected_transient_sha256) || !valid_sha256_hex(state.expected_managed_sha256) ||
      !valid_sha256_hex(state.original_sha256) || sha256_hex(state.original_profile) != state.original_sha256 ||
      state.original_profile.size() > kInspectionProfileLimit) {
    return std::unexpected(inconsistent_inspection_state(context));
  }
  auto path = TRY(inspection_profile_path_from_relative(context, state.inspection_profile_relative_path));
  TRY(validate_inspection_profile_name(state.inspection_profile_name, shown(path)));
  auto original = TRY(inspect_inspection_profile_xml(state.original_profile, "<stored original inspection profile>"));
  // A usable original lists at least one inspection, carries no marker and has the recorded
  // profile name.
  if (original.inspection_tool_count == 0 || original.marker_range ||
      original.profile_name != state.inspection_profile_name) {
    return std::unexpected(inconsistent_inspection_state(context));
  }
  // Uses the stored transaction id, since the transient form is rendered from it; a fresh id could
  // not be expected to reproduce the digest.
  auto forms = TRY(
      render_inspection_forms(original, state.transaction_id, *flavour, "<validated transient inspection profile>"));
  // Both forms must come out byte for byte as recorded. Changing what a renderer produces for a
  // flavour therefore makes states already on disk fail here.
  if (sha256_hex(forms.transient) != state.expected_transient_sha256 ||
      sha256_hex(forms.managed) != state.expected_managed_sha256) {
    return std::unexpected(inconsistent_inspection_state(context));
  }
  return {};
}

// Everything of the context that validation looks at (the error names the state file).
std::string validation_scope(const LightweightIdeContext& context) {
  // The newlines keep neighbouring fields apart, so "ab" and "c" do not read like "a" and "bc". If
  // validation comes to depend on another field of the context, that field belongs here too, or
  // the shortcut for loaded states would overlook a change in it.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", context.project_root_id, context.profile_config_id,
                     context.project_root.native(), context.inspection_profiles_dir.native(),
                     context.inspection_profiles_settings_path.native(), context.inspection_provenance_path.native());
}

// Does no checking itself: callers must have validated the state under this same context. The
// state is copied into the record first and moved from afterwards, so the order of the two
// statements matters.
LoadedInspectionProvenance validated(const LightweightIdeContext& context, Inspection state, std::string text) {
  LoadedInspectionProvenance loaded{state, std::move(text), validation_scope(context), std::nullopt};
  loaded.validated_state = std::move(state);
  return loaded;
}

}  // namespace

std::optional<InspectionStateFlavour> inspection_state_flavour(std::string_view schema_version) {
  if (schema_version == kInspectionStateSchemaV3) return InspectionStateFlavour::v3;
  if (schema_version == kInspectionStateSchemaV2) return InspectionStateFlavour::v2;
  if (schema_version == kInspectionStateSchemaV1) return InspectionStateFlavour::v1;
  return std::nullopt;
}

VelmoraError inconsistent_inspection_state(const LightweightIdeContext& context) {
  return refusal(
      fmt::format("Lightweight IDE inspection state `{}` is internally inconsistent; refusing an "
                  "ambiguous restore",
                  shown(context.inspection_provenance_path)));
}

Result<InspectionFormTexts> render_inspection_forms(const ObservedInspectionProfile& original,
                                                    std::string_view transaction_id, InspectionStateFlavour flavour,
                                                    std::string_view transient_label) {
  InspectionFormTexts forms;
  // The v1 flavour has its own pair of renderers. In this branch as in the other, the managed form
  // is made from the parsed transient text and not directly from the original.
  if (flavour == InspectionStateFlavour::v1) {
    forms.transient = TRY(render_legacy_transient_inspection_profile(original, transaction_id));
    auto transient = TRY(inspect_inspection_profile_xml(forms.transient, transient_label));
    forms.managed = TRY(render_legacy_final_inspection_profile_from_transient(transient));
    return forms;
  }
  // v2 and v3 share their renderers and differ only in this flag.
  const bool with_lock = flavour == InspectionStateFlavour::v3;
  forms.transient = TRY(render_allowlisted_transient_inspection_profile(original, transaction_id, with_lock));
  auto transient = TRY(inspect_inspection_profile_xml(forms.transient, transient_label));
  forms.managed = TRY(render_allowlisted_final_inspection_profile_from_transient(transient, with_lock));
  return forms;
}

Status validate_inspection_provenance(const LightweightIdeContext& context, const Inspection& state) {
  if (!check_inspection_provenance(context, state)) return std::unexpected(inconsistent_inspection_state(context));
  return {};
}

Status validate_loaded_inspection_provenance(const LightweightIdeContext& context,
                                             const LoadedInspectionProvenance& loaded) {
  // The whole state is compared, so changing even the phase from prepared to applied after loading
  // leads to the full check.
  if (loaded.validated_state && *loaded.validated_state == loaded.state &&
      loaded.validated_scope == validation_scope(context)) {
    return {};
  }
  return validate_inspection_provenance(context, loaded.state);
}

Result<std::string> serialize_inspection_provenance_candidate(const LightweightIdeContext& context,
                                                              const Inspection& state) {
  // Validation comes before serialisation, so an inconsistent state yields no text that could be
  // written.
  TRY(validate_inspection_provenance(context, state));
  auto text = TRY(detail::pretty_json(kInspectionProvenanceFields.write(state), true));
  // One byte is left out of the measure: a text of 4,194,304 bytes counts as 4,194,303 and passes,
  // one byte more is refused. What passes is thus no longer than the limit given to the read.
  if (text.size() - 1 >= kInspectionStateLimit) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE inspection restoration state exceeds its {}-byte safety limit", kInspectionStateLimit)));
  }
  return text;
}

Result<std::optional<LoadedInspectionProvenance>> read_inspection_provenance(const LightweightIdeContext& context) {
  const auto& path = context.inspection_provenance_path;
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, path, kInspectionStateLimit, true,
                                                      "inspection restoration state"));
  // A file that does not exist is a normal result, an empty optional. Failures to read, parse or
  // validate are errors.
  if (!text) return std::optional<LoadedInspectionProvenance>();
  auto state = kInspectionProvenanceFields.read_document(*text);
  if (!state) {
    return std::unexpected(refusal(fmt::format("failed to parse Lightweight IDE inspection state `{}`: {}", shown(path),
                                               detail::json_reader_text(state.error()))));
  }
  TRY(validate_inspection_provenance(context, *state));
  return std::optional<LoadedInspectionProvenance>(validated(context, std::move(*state), std::move(*text)));
}

// Validates and serialises before touching the file. The returned record holds the exact text
// handed to the replacement, along with the mark that lets later checks take the shortcut.
Result<LoadedInspectionProvenance> persist_inspection_provenance(const LightweightIdeContext& context,
                                                                 const Inspection& state,
                                                                 std::optional<std::string_view> expected) {
  auto text = TRY(serialize_inspection_provenance_candidate(context, state));
  const auto& path = context.inspection_provenance_path;
  auto policy = confined_file_policy(path);
  TRY(confined_fs::compare_replace(context.project_root, path, expected, std::string_view(text), policy.max_bytes,
                                   policy.is_private, "recording Lightweight IDE inspection restoration provenance"));
  return validated(context, state, std::move(text));
}

Result<Inspection> capture_inspection_provenance(const LightweightIdeContext& context,
                                                 const ObservedInspectionProfile& observed) {
  if (!observed.text) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE cannot configure the approved inspection allowlist: {}",
        observed.unresolved_reason.value_or("the active project inspection profile could not be resolved"))));
  }
  if (observed.inspection_tool_count == 0) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE cannot configure the approved inspection allowlist because `{}` contains no recorded "
        "inspection tools",
        shown(observed.path.value_or(context.inspection_profiles_dir)))));
  }
  // The text was found but its path or profile name was not, and both are needed below to fill the
  // state.
  if (!observed.relative_path || !observed.profile_name) {
    return std::unexpected(inconsistent_inspection_state(context));
  }
  Inspection state;
  // The id must exist before rendering because it goes into the transient form. Schema and phase
  // keep their defaults, v3 and prepared, so the flavour passed next has to be v3 for the digests
  // to validate.
  state.transaction_id = TRY(new_transaction_id());
  auto forms = TRY(render_inspection_forms(observed, state.transaction_id, InspectionStateFlavour::v3,
                                           "<transient inspection profile>"));
  state.project_root_id = context.project_root_id;
  state.profile_config_id = context.profile_config_id;
  state.inspection_profile_relative_path = *observed.relative_path;
  state.inspection_profile_name = *observed.profile_name;
  state.expected_transient_sha256 = sha256_hex(forms.transient);
  state.expected_managed_sha256 = sha256_hex(forms.managed);
  // Digest and copy are taken from the same observed text, which validation later compares with
  // each other.
  state.original_sha256 = sha256_hex(*observed.text);
  state.original_profile = *observed.text;
  state.created_at_unix_ms = unix_time_millis();
  // The text is discarded; the call is made for its checks. The size can only be judged on the
  // serialised form, because JSON escaping makes it longer than the profile inside it.
  TRY(serialize_inspection_provenance_candidate(context, state));
  return state;
}

}  // namespace velmora::lightweight_ide
