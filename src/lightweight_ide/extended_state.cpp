/*
 * Converts the restoration record between its typed form and JSON, checks it, and stores it by
 * comparing and replacing. One set of field tables drives both directions. Reading parses first
 * and then validates against the context; writing validates, renders and checks the size before it
 * touches the file, so both paths pass through the same rules in state_is_consistent. The exact
 * file text travels with the parsed state, because replacement and removal take it as the expected
 * contents. A caller therefore has to hand on the text from its latest read or persist.
 */
#include "lightweight_ide/extended_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "confined_fs/replace.hpp"
#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/state_json.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using detail::shown;
using Disposition = StoredCapabilityDisposition;
using Workspace = StoredWorkspaceDisposition;

// Both capability dispositions, sticky_lines and git_incoming_outgoing, share these stored
// spellings. Renaming one would stop state files already written with the old name from matching.
constexpr std::array<std::string_view, 3> kDispositionNames = {"managed", "not_applicable", "unverified"};
// The order has to follow Workspace::Kind, because the codec below casts the enumerator to an
// index when writing and the index back when reading. For example, unverified is 2 and picks the
// third name. Reordering only one side would turn a stored kind into another.
constexpr std::array<std::string_view, 3> kWorkspaceKindNames = {"managed", "no_persisted_override", "unverified"};
constexpr detail::UnitVariant<Disposition, 3> kDispositionCodec{&kDispositionNames};

// sticky_lines may be null because it holds an original only while the disposition of the same
// name is managed. The table cannot express that link; state_is_consistent checks it.
constexpr auto kExtendedEditorFields = json::strict(
    json::record<StoredExtendedEditorOriginal>(
        "struct StoredExtendedEditorOriginal",
        json::required("file_existed", &StoredExtendedEditorOriginal::file_existed),
        json::required("component_existed", &StoredExtendedEditorOriginal::component_existed),
        json::required("quick_documentation", &StoredExtendedEditorOriginal::quick_documentation,
                       detail::kStoredBooleanOriginalFields),
        json::required("breadcrumbs", &StoredExtendedEditorOriginal::breadcrumbs, detail::kStoredBooleanOriginalFields),
        json::nullable("sticky_lines", &StoredExtendedEditorOriginal::sticky_lines,
                       detail::kStoredBooleanOriginalFields)),
    json::Positional::accepted);

// The table accepts an entry text without its boolean and the reverse. valid_entry_original later
// insists that both are set or both are null.
constexpr auto kRegistryFields = json::strict(
    json::record<StoredRegistryOriginal>(
        "struct StoredRegistryOriginal", json::required("file_existed", &StoredRegistryOriginal::file_existed),
        json::required("component_existed", &StoredRegistryOriginal::component_existed),
        json::nullable("original_entry_xml", &StoredRegistryOriginal::original_entry_xml),
        json::nullable("explicit_value", &StoredRegistryOriginal::explicit_value)),
    json::Positional::accepted);

// The four flags record the enclosing levels separately, outermost first. Combinations in which an
// inner level exists without its outer one parse here and are refused during validation.
constexpr auto kAdvancedFields = json::strict(
    json::record<StoredAdvancedOriginal>(
        "struct StoredAdvancedOriginal", json::required("file_existed", &StoredAdvancedOriginal::file_existed),
        json::required("component_existed", &StoredAdvancedOriginal::component_existed),
        json::required("option_existed", &StoredAdvancedOriginal::option_existed),
        json::required("map_existed", &StoredAdvancedOriginal::map_existed),
        json::required("readme", &StoredAdvancedOriginal::readme, detail::kStoredMapEntryOriginalFields),
        json::nullable("git_incoming_outgoing", &StoredAdvancedOriginal::git_incoming_outgoing,
                       detail::kStoredMapEntryOriginalFields)),
    json::Positional::accepted);

constexpr auto kAttributeFields =
    json::strict(json::record<StoredAttributeOriginal>(
                     "struct StoredAttributeOriginal", json::required("existed", &StoredAttributeOriginal::existed),
                     json::nullable("value", &StoredAttributeOriginal::value),
                     json::nullable("original_xml", &StoredAttributeOriginal::original_xml)),
                 json::Positional::accepted);

// One record covers one layout of the workspace file, so a file with both layout and layoutV2
// yields two records with the same path.
constexpr auto kWindowFields =
    json::strict(json::record<StoredWorkspaceOriginal>(
                     "struct StoredWorkspaceOriginal",
                     json::required("workspace_relative_path", &StoredWorkspaceOriginal::workspace_relative_path),
                     json::required("layout_tag", &StoredWorkspaceOriginal::layout_tag),
                     json::required("active", &StoredWorkspaceOriginal::active, kAttributeFields),
                     json::required("visible", &StoredWorkspaceOriginal::visible, kAttributeFields)),
                 json::Positional::accepted);

// The workspace disposition: an object tagged by `kind`, the variant's field beside the tag.
struct WorkspaceDispositionCodec {
  // Only the field that belongs to the kind is written. A reason left in a managed value, or
  // windows left in an unverified one, is dropped and will not come back on reading.
  json::OrderedJson write(const Workspace& value) const {
    json::OrderedJson out = json::OrderedJson::object();
    out["kind"] = std::string(kWorkspaceKindNames[static_cast<std::size_t>(value.kind)]);
    if (value.kind == Workspace::Kind::managed) {
      out["windows"] = json::OrderedJson::array();
      for (const auto& window : value.windows) out["windows"].push_back(kWindowFields.write(window));
    }
    if (value.kind == Workspace::Kind::unverified) out["reason"] = value.reason;
    return out;
  }
  // The tag is read first because it decides which other keys are allowed and required. A managed
  // object needs windows and may not carry reason; an unverified one needs reason and may not
  // carry windows.
  Result<Workspace> read(const json::Value& value) const {
    if (!value.is_object()) return json::invalid_type(value, "internally tagged enum StoredWorkspaceDisposition");
    const auto* kind = value.find("kind");
    if (!kind) return json::missing_field(value, "kind");
    Workspace out;
    out.kind = static_cast<Workspace::Kind>(TRY(json::read_variant(*kind, kWorkspaceKindNames)));
    if (out.kind == Workspace::Kind::managed) {
      constexpr std::array<std::string_view, 2> kKeys = {"kind", "windows"};
      // Unknown keys are refused before windows is looked up, so an object with a stray key and no
      // windows reports the stray key.
      TRY(json::refuse_unknown_fields(value, kKeys));
      const auto* windows = value.find("windows");
      if (!windows) return json::missing_field(value, "windows");
      out.windows = TRY(json::read_list(*windows, [](const json::Value& item) { return kWindowFields.read(item); }));
    } else if (out.kind == Workspace::Kind::unverified) {
      constexpr std::array<std::string_view, 2> kKeys = {"kind", "reason"};
      TRY(json::refuse_unknown_fields(value, kKeys));
      const auto* reason = value.find("reason");
      if (!reason) return json::missing_field(value, "reason");
      out.reason = TRY(json::read_string(*reason));
    }
    return out;
  }
};

// The table checks shape only. Whether the ids belong to this project and profile, and whether the
// dispositions agree with the stored originals, is left to state_is_consistent.
constexpr auto kExtendedProvenanceFields = json::strict(
    json::record<LightweightExtendedProvenance>(
        "struct LightweightExtendedProvenance",
        json::required("schema_version", &LightweightExtendedProvenance::schema_version),
        json::required("project_root_id", &LightweightExtendedProvenance::project_root_id),
        json::required("profile_config_id", &LightweightExtendedProvenance::profile_config_id),
        json::required("phase", &LightweightExtendedProvenance::phase, detail::kPhaseCodec),
        json::required("transaction_id", &LightweightExtendedProvenance::transaction_id),
        json::required("editor", &LightweightExtendedProvenance::editor, kExtendedEditorFields),
        json::required("registry", &LightweightExtendedProvenance::registry, kRegistryFields),
        json::required("advanced", &LightweightExtendedProvenance::advanced, kAdvancedFields),
        json::required("sticky_lines", &LightweightExtendedProvenance::sticky_lines, kDispositionCodec),
        json::required("git_incoming_outgoing", &LightweightExtendedProvenance::git_incoming_outgoing,
                       kDispositionCodec),
        json::required("workspace", &LightweightExtendedProvenance::workspace, WorkspaceDispositionCodec{}),
        json::required("created_at_unix_ms", &LightweightExtendedProvenance::created_at_unix_ms)),
    json::Positional::accepted);

// Only success or failure matters here; the detailed error is dropped, since
// validate_extended_provenance reports one message for the whole record.
bool valid_boolean_original(std::string_view option, const StoredBooleanOriginal& original) {
  return validate_stored_boolean_original("", option, original).has_value();
}

// The value and its XML come as a pair, and the XML must be a leaf for exactly this key holding
// exactly this value. Both absent passes; a value of true without XML fails, as does XML that says
// false beside a value of true.
bool valid_entry_original(std::string_view key, const std::optional<bool>& value,
                          const std::optional<std::string>& xml) {
  if (value.has_value() != xml.has_value()) return false;
  return !xml || validate_exact_boolean_leaf_fragment(*xml, "entry", "key", key, *value).has_value();
}

bool workspace_is_consistent(const Workspace& workspace) {
  switch (workspace.kind) {
    case Workspace::Kind::no_persisted_override:
      return true;
    case Workspace::Kind::unverified:
      // An unverified workspace has to say why, in 1 to 4096 bytes.
      return !workspace.reason.empty() && workspace.reason.size() <= 4096;
    case Workspace::Kind::managed:
      break;
  }
  // Managed with no windows would claim ownership of nothing, so it is refused.
  if (workspace.windows.empty()) return false;
  std::set<std::string> paths_seen, tags;
  for (const auto& window : workspace.windows) {
    // The root is only a placeholder: the joined path is discarded, and the call serves to reject
    // a stored relative path that the helper does not accept.
    if (!workspace_path_from_relative("/", window.workspace_relative_path)) return false;
    paths_seen.insert(window.workspace_relative_path);
    if (window.layout_tag != "layout" && window.layout_tag != "layoutV2") return false;
    // Each layout tag may occur once. With two permitted tags, a managed state holds at most two
    // windows.
    if (!tags.insert(window.layout_tag).second) return false;
    if (!validate_stored_attribute("active", window.active) || !validate_stored_attribute("visible", window.visible)) {
      return false;
    }
  }
  // All windows must name the same workspace file. Two records for layout and layoutV2 with equal
  // paths leave one element in the set and pass; differing paths leave two and fail.
  return paths_seen.size() == 1;
}

// Returns at the first broken rule and changes nothing. The rules tie the record to the context,
// then check the editor, registry, advanced and workspace parts.
bool state_is_consistent(const LightweightIdeContext& context, const LightweightExtendedProvenance& state) {
  // Matching both ids keeps a state file copied from another project or profile from being applied
  // to this one.
  if (state.schema_version != kExtendedStateSchema || state.project_root_id != context.project_root_id ||
      state.profile_config_id != context.profile_config_id || !valid_transaction_id(state.transaction_id)) {
    return false;
  }
  const auto& editor = state.editor;
  // Each stored boolean repeats component_existed, and the copies must agree with the editor's own
  // flag, or restoring two options of one component could follow different answers.
  if (!valid_boolean_original(kQuickDocumentation.option, editor.quick_documentation) ||
      !valid_boolean_original(kBreadcrumbs.option, editor.breadcrumbs) ||
      editor.quick_documentation.component_existed != editor.component_existed ||
      editor.breadcrumbs.component_existed != editor.component_existed) {
    return false;
  }
  // The original is present exactly when the disposition is managed. An unverified disposition
  // with an original compares true with false and is refused, and so is managed without one.
  if (editor.sticky_lines.has_value() != (state.sticky_lines == Disposition::managed)) return false;
  if (editor.sticky_lines && (editor.sticky_lines->component_existed != editor.component_existed ||
                              !valid_boolean_original(kStickyLines.option, *editor.sticky_lines))) {
    return false;
  }
  const auto& registry = state.registry;
  // Existence has to nest: a component needs its file, and an explicit value needs its component.
  if (!valid_entry_original("ide.open.project.view.on.startup", registry.explicit_value, registry.original_entry_xml) ||
      (registry.component_existed && !registry.file_existed) ||
      (!registry.component_existed && registry.explicit_value)) {
    return false;
  }
  const auto& advanced = state.advanced;
  if (!valid_entry_original("ide.open.readme.md.on.startup", advanced.readme.explicit_value,
                            advanced.readme.original_entry_xml)) {
    return false;
  }
  if (advanced.git_incoming_outgoing.has_value() != (state.git_incoming_outgoing == Disposition::managed)) return false;
  if (advanced.git_incoming_outgoing &&
      !valid_entry_original("git.update.incoming.outgoing.info", advanced.git_incoming_outgoing->explicit_value,
                            advanced.git_incoming_outgoing->original_entry_xml)) {
    return false;
  }
  // The same nesting, one level deeper: map needs option, option needs component, component needs
  // file. For example, map_existed with option_existed false is refused.
  if ((advanced.component_existed && !advanced.file_existed) ||
      (advanced.option_existed && !advanced.component_existed) || (advanced.map_existed && !advanced.option_existed)) {
    return false;
  }
  // Entries live inside the map, so without a map neither entry can have had an explicit value.
  if (!advanced.map_existed && (advanced.readme.explicit_value ||
                                (advanced.git_incoming_outgoing && advanced.git_incoming_outgoing->explicit_value))) {
    return false;
  }
  if (!workspace_is_consistent(state.workspace)) return false;
  return !editor.component_existed || editor.file_existed;
}

}  // namespace

// The error names the state file but not the broken rule; to find the rule, step through
// state_is_consistent.
Status validate_extended_provenance(const LightweightIdeContext& context, const LightweightExtendedProvenance& state) {
  if (!state_is_consistent(context, state)) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE extended restoration state `{}` is internally inconsistent",
                            shown(context.extended_provenance_path))));
  }
  return {};
}

// Validation comes first, so an inconsistent record is never rendered for writing.
Result<std::string> serialize_extended_provenance_candidate(const LightweightIdeContext& context,
                                                            const LightweightExtendedProvenance& state) {
  TRY(validate_extended_provenance(context, state));
  auto text = TRY(detail::pretty_json(kExtendedProvenanceFields.write(state), false));
  // The limit is tested before the line feed is added, hence >= rather than >. With a limit of
  // 524288, the longest accepted text is 524287 bytes, and the line feed brings the file to
  // exactly the limit.
  if (text.size() >= kStateFileLimit) {
    return std::unexpected(refusal(fmt::format("Lightweight IDE {} exceeds its {}-byte safety limit",
                                               "extended restoration state candidate", kStateFileLimit)));
  }
  return text + "\n";
}

Result<std::optional<LoadedExtendedProvenance>> read_extended_provenance(const LightweightIdeContext& context) {
  auto text =
      TRY(read_optional_bounded_confined_file(context.project_root, context.extended_provenance_path, kStateFileLimit,
                                              true, "extended optimization restoration state"));
  // A missing file is a success with an empty optional, whereas a file that cannot be parsed or
  // validated is an error. Callers must keep the two apart, since only the first means there is no
  // recorded state.
  if (!text) return std::optional<LoadedExtendedProvenance>();
  auto state = kExtendedProvenanceFields.read_document(*text);
  if (!state) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE extended state `{}`: {}",
                            shown(context.extended_provenance_path), detail::json_reader_text(state.error()))));
  }
  TRY(validate_extended_provenance(context, *state));
  // The text is kept as read rather than rendered again, because a file with other spacing would
  // then no longer equal the expected contents of a later replace or removal.
  return std::optional<LoadedExtendedProvenance>(LoadedExtendedProvenance{std::move(*state), std::move(*text)});
}

// Nothing is written if validation or the size check fails.
Result<LoadedExtendedProvenance> persist_extended_provenance(const LightweightIdeContext& context,
                                                             const LightweightExtendedProvenance& state,
                                                             std::optional<std::string_view> expected) {
  auto text = TRY(serialize_extended_provenance_candidate(context, state));
  TRY(confined_fs::compare_replace(context.project_root, context.extended_provenance_path, expected,
                                   std::string_view(text), kStateFileLimit, true,
                                   "recording Lightweight IDE extended restoration provenance"));
  // The returned text is what was just written, so it becomes the expected value for the next
  // phase change or the removal.
  return LoadedExtendedProvenance{state, std::move(text)};
}

// Passing no replacement text makes the compare-and-replace a deletion.
Status remove_extended_provenance_if_unchanged(const LightweightIdeContext& context, std::string_view expected) {
  auto policy = confined_file_policy(context.extended_provenance_path);
  return confined_fs::compare_replace(context.project_root, context.extended_provenance_path, expected, std::nullopt,
                                      policy.max_bytes, true, "completing Lightweight IDE extended restoration");
}

}  // namespace velmora::lightweight_ide
