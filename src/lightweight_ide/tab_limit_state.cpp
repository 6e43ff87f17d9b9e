/*
 * Converts the restoration state between its JSON file and LightweightIdeProvenance, and checks it
 * in both directions. Reading parses the text strictly and then validates the result against the
 * current profile; writing validates, serialises and checks the size before the file is replaced.
 * Both return the state together with its exact text, because the next replacement must name the
 * bytes it expects to find. A captured original is accepted only if its fields agree with each
 * other, since a later restore relies on them.
 */
#include "lightweight_ide/tab_limit_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/state_json.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;

// These follow the order of the enumerators and are the same strings that setting_state_name
// returns. A new enumerator needs an entry here, there and in original_is_consistent.
constexpr std::array<std::string_view, 3> kSettingStateNames = {"file_absent", "option_absent", "explicit_value"};

constexpr detail::UnitVariant<LightweightIdeSettingState, 3> kSettingStateCodec{&kSettingStateNames};

// The quoted keys are the stored format: members can be renamed freely, but changing a required
// key makes existing state files unreadable.
constexpr auto kOriginalFields = json::strict(
    json::record<StoredOriginalState>("struct StoredOriginalState",
                                      json::required("kind", &StoredOriginalState::kind, kSettingStateCodec),
                                      json::nullable("tab_limit", &StoredOriginalState::tab_limit),
                                      json::required("file_existed", &StoredOriginalState::file_existed),
                                      json::required("component_existed", &StoredOriginalState::component_existed),
                                      json::nullable("original_option_xml", &StoredOriginalState::original_option_xml)),
    json::Positional::accepted);

// The nested original uses kOriginalFields, so that table has to be defined first.
constexpr auto kProvenanceFields = json::strict(
    json::record<LightweightIdeProvenance>(
        "struct LightweightIdeProvenance", json::required("schema_version", &LightweightIdeProvenance::schema_version),
        json::required("profile_config_id", &LightweightIdeProvenance::profile_config_id),
        json::required("phase", &LightweightIdeProvenance::phase, detail::kPhaseCodec),
        json::required("transaction_id", &LightweightIdeProvenance::transaction_id),
        json::required("expected_transient_sha256", &LightweightIdeProvenance::expected_transient_sha256),
        json::required("expected_managed_sha256", &LightweightIdeProvenance::expected_managed_sha256),
        json::required("original", &LightweightIdeProvenance::original, kOriginalFields),
        json::required("created_at_unix_ms", &LightweightIdeProvenance::created_at_unix_ms)),
    json::Positional::accepted);

// Each kind fixes which captured fields may be present, so restoring can rely on the kind without
// meeting a contradictory record.
bool original_is_consistent(const StoredOriginalState& original) {
  switch (original.kind) {
    case LightweightIdeSettingState::file_absent:
      return !original.file_existed && !original.component_existed && !original.tab_limit &&
             !original.original_option_xml;
    case LightweightIdeSettingState::option_absent:
      // component_existed is left open here, because a file without the option may or may not have
      // had the component. Restoring uses the flag to decide whether an emptied component goes
      // too.
      return original.file_existed && !original.tab_limit && !original.original_option_xml;
    case LightweightIdeSettingState::explicit_value:
      // The order matters: both optionals are tested before they are dereferenced. The stored
      // element is then parsed again, so a tab_limit of 12 beside an element with value="10" is
      // inconsistent.
      return original.file_existed && original.component_existed && original.tab_limit &&
             original.original_option_xml &&
             validate_stored_option_xml(*original.original_option_xml, *original.tab_limit).has_value();
  }
  return false;
}

}  // namespace

std::string_view phase_name(LightweightIdeTransactionPhase phase) {
  // The enumerator's value is the index, so kPhaseNames must keep the order prepared,
  // transient_applied, applied.
  return detail::kPhaseNames[static_cast<std::size_t>(phase)];
}

// Puts the bare element into a minimal settings document so that the normal inspection can judge
// it. An element with value="10" passes for a tab_limit of 10; a second tab-limit option in the
// stored text is refused by the inspection itself.
Status validate_stored_option_xml(std::string_view option_xml, std::uint64_t tab_limit) {
  auto wrapped = fmt::format("<application><component name=\"UISettings\">{}</component></application>", option_xml);
  auto inspected = TRY(inspect_settings_xml(wrapped, "<stored Lightweight IDE option>"));
  if (inspected.state != LightweightIdeSettingState::explicit_value || inspected.tab_limit != tab_limit) {
    return std::unexpected(refusal("stored Lightweight IDE option does not match its captured value"));
  }
  return {};
}

Status validate_provenance(const LightweightIdeContext& context, const LightweightIdeProvenance& state) {
  const auto path = shown(context.provenance_path);
  // The schema is checked first, so a state of another format is reported as such and not as
  // inconsistent. The profile comes next, because a state from another profile holds an original
  // that must not be restored here.
  if (state.schema_version != kTabLimitStateSchema) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE state `{}` has unsupported schema `{}`", path, state.schema_version)));
  }
  if (state.profile_config_id != context.profile_config_id) {
    return std::unexpected(refusal(fmt::format(
        "Lightweight IDE state `{}` belongs to a different profile identity; refusing an ambiguous restore for `{}`",
        path, shown(context.profile_config_dir))));
  }
  // The digests and the id are checked for form only; whether they fit the settings file is
  // decided later by comparing them with an observation.
  if (!valid_transaction_id(state.transaction_id) || !valid_sha256_hex(state.expected_transient_sha256) ||
      !valid_sha256_hex(state.expected_managed_sha256) || !original_is_consistent(state.original)) {
    return std::unexpected(refusal(
        fmt::format("Lightweight IDE state `{}` is internally inconsistent; refusing an ambiguous restore", path)));
  }
  return {};
}

Result<std::string> serialize_provenance_candidate(const LightweightIdeContext& context,
                                                   const LightweightIdeProvenance& state) {
  // Validating before serialising means that a state which read_provenance would refuse is not
  // written either.
  TRY(validate_provenance(context, state));
  auto text = TRY(detail::pretty_json(kProvenanceFields.write(state), true));
  // This is the limit under which read_provenance reads the file, so a state that was written can
  // be read back. A text of exactly kStateFileLimit bytes still passes.
  if (text.size() > kStateFileLimit) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE {} exceeds its {}-byte safety limit",
                                               "restoration state candidate", kStateFileLimit)));
  }
  return text;
}

// A dry run of the serialisation that writes nothing and stops at the first failure. The phase is
// part of the text, so its size can differ from phase to phase and each one has to be tried.
Status validate_provenance_phase_candidates(const LightweightIdeContext& context, const LightweightIdeProvenance& state,
                                            std::span<const LightweightIdeTransactionPhase> phases) {
  for (auto phase : phases) {
    auto candidate = state;
    candidate.phase = phase;
    TRY(serialize_provenance_candidate(context, candidate));
  }
  return {};
}

Result<std::optional<LoadedProvenance>> read_provenance(const LightweightIdeContext& context) {
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, context.provenance_path, kStateFileLimit,
                                                      false, "restoration state"));
  // An absent file is a success with an empty optional; errors are kept for files that cannot be
  // read, parsed or validated.
  if (!text) return std::optional<LoadedProvenance>();
  auto state = kProvenanceFields.read_document(*text);
  if (!state) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE state `{}`: {}", shown(context.provenance_path),
                            detail::json_reader_text(state.error()))));
  }
  TRY(validate_provenance(context, *state));
  // Keeps the text as read instead of serialising the state again, because a file with other
  // spacing would then no longer match the bytes expected at the next replacement.
  return std::optional<LoadedProvenance>(LoadedProvenance{std::move(*state), std::move(*text)});
}

Result<LoadedProvenance> persist_provenance(const LightweightIdeContext& context, const LightweightIdeProvenance& state,
                                            std::optional<std::string_view> expected) {
  // Nothing is replaced unless the candidate has passed validation and the size limit.
  auto text = TRY(serialize_provenance_candidate(context, state));
  auto policy = confined_file_policy(context.provenance_path);
  TRY(confined_fs::compare_replace(context.project_root, context.provenance_path, expected, std::string_view(text),
                                   policy.max_bytes, policy.is_private,
                                   "recording Lightweight IDE restoration provenance"));
  // The caller passes this text as expected in its next call, which chains successive phases
  // together. It is moved only now, after the replacement has used its view.
  return LoadedProvenance{state, std::move(text)};
}

}  // namespace velmora::lightweight_ide
