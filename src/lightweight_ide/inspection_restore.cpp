/*
 * Undoes the managed edits in an inspection profile and leaves the text around them as it stands.
 * The stored original, the managed rendering of it and the current text are each reduced to a
 * snapshot keyed by node and attribute. Comparing the three gives a list of edits in offsets of
 * the current text, or a refusal where the current value is not what the managed form had. The
 * edits are applied from the back, and the result is parsed again and checked against the original
 * before it is returned.
 */
#include "lightweight_ide/inspection_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/inspection_classify.hpp"
#include "lightweight_ide/inspection_render.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;
using Key = InspectionRestoreNodeKey;
using AttributeKey = InspectionRestoreAttributeKey;

constexpr std::string_view kRestoredLabel = "<restored inherited inspection profile>";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Rejects an offset that points at a UTF-8 continuation byte (10xxxxxx) or past the end. For the
// bytes C3 A9, offset 1 fails and offsets 0 and 2 pass.
bool on_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xc0) != 0x80);
}

// The insertion offset is stored even when the element has none of the owned attributes. The keys
// of `insertion_offsets` therefore also tell which nodes exist, and `skipped_key` relies on that.
Status record_node(InspectionRestoreSnapshot& snapshot, const Key& key, const xml_metadata::Node& element,
                   std::initializer_list<std::string_view> owned, std::string_view text, std::string_view label) {
  snapshot.insertion_offsets[key] = TRY(inspection_attribute_insertion_offset(element, text, label));
  for (auto name : owned) TRY(capture_inspection_restore_attribute(snapshot, key, element, name, text, label));
  return {};
}

// Offsets in these two snapshots refer to their own texts. Edits must take their positions from
// the snapshot of the current text instead.
struct RestoreSnapshots {
  InspectionRestoreSnapshot original;
  InspectionRestoreSnapshot managed;
};

// The snapshots of the stored original and of the managed target rendered from it.
Result<RestoreSnapshots> original_and_managed(const LightweightInspectionProvenance& state) {
  constexpr std::string_view kOriginalLabel = "<stored original inspection profile>";
  auto original = TRY(inspection_restore_snapshot(state.original_profile, kOriginalLabel));
  auto parsed = TRY(inspect_inspection_profile_xml(state.original_profile, kOriginalLabel));
  // Rendered with the lock, which is how `render_inspection_forms` treats schema v3, the schema
  // the restoration insists on.
  auto target = TRY(render_allowlisted_inspection_profile_with_lock(parsed, true));
  auto managed = TRY(inspection_restore_snapshot(target, "<managed inspection restoration target>"));
  return RestoreSnapshots{std::move(original), std::move(managed)};
}

// Every attribute key of either snapshot, once, in key order.
std::set<AttributeKey> owned_keys(const RestoreSnapshots& snapshots) {
  std::set<AttributeKey> keys;
  for (const auto& [key, _] : snapshots.original.attributes) keys.insert(key);
  for (const auto& [key, _] : snapshots.managed.attributes) keys.insert(key);
  return keys;
}

const InspectionRestoreAttribute* find_attribute(const InspectionRestoreSnapshot& snapshot, const AttributeKey& key) {
  auto it = snapshot.attributes.find(key);
  return it == snapshot.attributes.end() ? nullptr : &it->second;
}

// The skips shared by the restoration and its verification: an inserted inspection's key, an
// attribute the mode did not change, an element that is gone from `current`.
bool skipped_key(const AttributeKey& key, const RestoreSnapshots& snapshots, const InspectionRestoreSnapshot& current) {
  // The profile key has an empty class id and would not be found among the tools, so it is
  // exempted here. Inspections missing from the original are removed as whole elements and need no
  // attribute edits.
  if (key.node.kind != Key::Kind::profile && !snapshots.original.tools.contains(key.node.class_id)) return true;
  const auto* o = find_attribute(snapshots.original, key);
  const auto* m = find_attribute(snapshots.managed, key);
  // The comparison is on raw text, so a difference in quoting or letter case alone still counts as
  // a change made by the mode.
  if ((o && m && o->raw == m->raw) || (!o && !m)) return true;
  return !current.insertion_offsets.contains(key.node);
}

std::vector<std::string> inserted_classes(const RestoreSnapshots& snapshots) {
  std::vector<std::string> classes;
  for (const auto& [id, _] : snapshots.managed.tools) {
    if (!snapshots.original.tools.contains(id)) classes.push_back(id);
  }
  return classes;
}

// A half-open byte range of the current text. Equal ends mean an insertion, an empty replacement
// means a deletion.
struct RestoreEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

// `original_start` is an offset in the stored original and serves only to order attributes, not to
// place them.
struct PendingInsertion {
  std::size_t original_start = 0;
  std::string raw;
};

}  // namespace

bool inspection_restore_attribute_values_equal(std::string_view attribute_name, std::string_view a,
                                               std::string_view b) {
  if (attribute_name == "enabled" || attribute_name == "enabled_by_default" || attribute_name == "is_locked") {
    return text::ascii_iequals(a, b);
  }
  return a == b;
}

// An attribute that is not there is a success without an entry, because its absence is itself what
// later comparisons look for. The range is checked before slicing so that a raw copy cannot split
// a character or run past the text.
Status capture_inspection_restore_attribute(InspectionRestoreSnapshot& snapshot, const Key& node,
                                            const xml_metadata::Node& element, std::string_view attribute_name,
                                            std::string_view text, std::string_view label) {
  for (const auto& attribute : element.attributes()) {
    if (attribute.name != attribute_name) continue;
    const auto& range = attribute.range;
    if (range.start > range.end || range.end > text.size() || !on_boundary(text, range.start) ||
        !on_boundary(text, range.end)) {
      return std::unexpected(
          refusal(fmt::format("inspection attribute `{}` in `{}` has an invalid XML range", attribute_name, label)));
    }
    snapshot.attributes[AttributeKey{std::string(attribute_name), node}] =
        InspectionRestoreAttribute{std::string(text.substr(range.start, range.size())), std::string(attribute.value), range};
    return {};
  }
  return {};
}

Result<InspectionRestoreSnapshot> inspection_restore_snapshot(std::string_view text, std::string_view label) {
  // Run for its checks alone; the result is dropped, and a profile it refuses does not reach the
  // parse below.
  TRY(inspect_inspection_profile_xml(std::string(text), label));
  auto document = xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(refusal(
        fmt::format("failed to parse inspection restoration snapshot `{}`: {}", label, document.error().text())));
  }
  auto profile = TRY(inspection_profile_node(*document, label));
  InspectionRestoreSnapshot snapshot;
  TRY(record_node(snapshot, Key{}, profile, {"is_locked"}, text, label));
  for (auto tool : profile.children()) {
    if (!tool.has_local_name("inspection_tool")) continue;
    auto id = tool.attribute("class");
    if (!id) return std::unexpected(refusal("inspection tool has no class id"));
    const Key tool_key{Key::Kind::tool, std::string(*id), std::nullopt, 0};
    TRY(record_node(snapshot, tool_key, tool, {"enabled", "enabled_by_default", "level"}, text, label));
    snapshot.tools[std::string(*id)] = {inspection_element_semantic_signature(tool), tool.range()};
    std::map<std::optional<std::string>, std::size_t> occurrences;
    for (auto scope : tool.children()) {
      if (!scope.has_local_name("scope")) continue;
      std::optional<std::string> name;
      if (auto n = scope.attribute("name")) name = std::string(*n);
      // Scopes are numbered per name within one tool, so two scopes named "Tests" get 0 and 1
      // while an unnamed one starts at 0 under its own empty name. Moving scopes with different
      // names past each other leaves their keys unchanged.
      const Key scope_key{Key::Kind::scope, std::string(*id), name, occurrences[name]++};
      TRY(record_node(snapshot, scope_key, scope, {"enabled", "level"}, text, label));
    }
  }
  return snapshot;
}

// Builds a canonical text by walking the element depth first. Names and values carry their length,
// so neighbouring fields cannot run into each other: an `inspection_tool` without a namespace
// opens with "E0:15:inspection_tool", and its enabled="TRUE" becomes "A0:7:enabled4:true".
void inspection_element_semantic_signature_into(const xml_metadata::Node& element, std::string& out) {
  auto name_space = element.namespace_uri();
  auto local = element.local_name();
  out += fmt::format("E{}:{}{}:{}", name_space.size(), name_space, local.size(), local);
  std::vector<std::tuple<std::string, std::string, std::string>> attributes;
  for (const auto& attribute : element.attributes()) {
    std::string value(attribute.value);
    auto name = attribute.local_name();
    if (name == "enabled" || name == "enabled_by_default") value = text::ascii_lower(value);
    attributes.emplace_back(std::string(element.attribute_namespace_uri(attribute)), std::string(name),
                            std::move(value));
  }
  // Sorting makes the signature independent of the order in which the attributes were written.
  std::sort(attributes.begin(), attributes.end());
  for (const auto& [ns, name, value] : attributes) {
    out += fmt::format("A{}:{}{}:{}{}:{}", ns.size(), ns, name.size(), name, value.size(), value);
  }
  for (auto child : element.children()) {
    switch (child.kind()) {
      case xml_metadata::NodeKind::element:
        inspection_element_semantic_signature_into(child, out);
        break;
      case xml_metadata::NodeKind::comment: {
        auto comment = child.text().value_or("");
        out += fmt::format("C{}:{}", comment.size(), comment);
        break;
      }
      case xml_metadata::NodeKind::text: {
        // Text made of whitespace alone is dropped, so a new indentation keeps the signature.
        // Comments above are taken exactly as they are.
        auto trimmed = text::trim(child.text().value_or(""));
        if (!trimmed.empty()) out += fmt::format("T{}:{}", trimmed.size(), trimmed);
        break;
      }
      default:
        break;
    }
  }
  // The closing mark separates nesting from sequence: a child and a following sibling would
  // otherwise give the same text.
  out += "/E";
}

std::string inspection_element_semantic_signature(const xml_metadata::Node& element) {
  std::string out;
  inspection_element_semantic_signature_into(element, out);
  return out;
}

namespace {

// The verification over the snapshots of the stored original and its managed target, which the
// restoration has already rendered for the same state.
Result<bool> restoration_matches_original_owned_state(std::string_view restored, const RestoreSnapshots& snapshots) {
  const auto current = TRY(inspection_restore_snapshot(restored, kRestoredLabel));
  for (const auto& id : inserted_classes(snapshots)) {
    if (current.tools.contains(id)) return false;
  }
  for (const auto& key : owned_keys(snapshots)) {
    if (skipped_key(key, snapshots, current)) continue;
    const auto* o = find_attribute(snapshots.original, key);
    const auto* r = find_attribute(current, key);
    // An attribute the original had must be back with its exact raw text, and one it lacked must
    // be gone.
    if (o ? (!r || r->raw != o->raw) : r != nullptr) return false;
  }
  return true;
}

}  // namespace

xml_metadata::SourceRange inspection_xml_element_removal_range(std::string_view text, std::size_t start,
                                                               std::size_t end) {
  // `start - 1` would wrap around at zero, so an element at the very start is treated as having no
  // line before it.
  auto previous = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const std::size_t line_start = previous == std::string_view::npos ? 0 : previous + 1;
  const auto next = text.find('\n', end);
  const std::size_t line_end = next == std::string_view::npos ? text.size() : next;
  const std::size_t after = next == std::string_view::npos ? text.size() : next + 1;
  auto blank = [&](std::size_t from, std::size_t to) {
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to),
                       is_xml_space);
  };
  // In "a\n  <x/>\nb" the element spans 4 to 8 and its line starts at 2, so {2, 9} is returned and
  // "a\nb" remains. With anything but whitespace on the same line, the neighbours stay and just
  // the element goes.
  if (blank(line_start, start) && blank(end, line_end)) return {line_start, after};
  return {start, end};
}

Result<std::string> render_inherited_inspection_restoration(const LightweightIdeContext& context,
                                                            const ObservedInspectionProfile& observed,
                                                            const LightweightInspectionProvenance& state) {
  // The restoration starts only from an applied v3 state whose managed form is still recognisable
  // in the observed profile. The text is required too, since it is dereferenced right below.
  if (state.schema_version != kInspectionStateSchemaV3 || state.phase != LightweightIdeTransactionPhase::applied ||
      !inspection_observed_is_semantically_managed(observed, state) || !observed.text) {
    return std::unexpected(ambiguous_inspection_change(context.inspection_profiles_dir));
  }
  const auto& current_text = *observed.text;
  const auto snapshots = TRY(original_and_managed(state));
  const auto current = TRY(inspection_restore_snapshot(current_text, "<current inherited inspection profile>"));
  std::vector<RestoreEdit> edits;
  // Grouped by offset so that several attributes returning to one element become a single edit in
  // a settled order.
  std::map<std::size_t, std::vector<PendingInsertion>> insertions;
  for (const auto& key : owned_keys(snapshots)) {
    if (skipped_key(key, snapshots, current)) continue;
    const auto* o = find_attribute(snapshots.original, key);
    const auto* m = find_attribute(snapshots.managed, key);
    const auto* c = find_attribute(current, key);
    auto drift = [&] {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE found drift in managed inspection attribute `{}` while restoring the inherited profile",
          key.name)));
    };
    // A present attribute must still hold the managed value. One the managed form did not have was
    // added by someone else and counts as drift.
    if (c) {
      if (!m || !inspection_restore_attribute_values_equal(key.name, c->value, m->value)) return drift();
      if (!o) {
        auto start = c->range.start;
        // Takes one separating space along with the attribute, so that removing it does not leave
        // a double gap in the tag.
        if (start > 0 && is_ascii_space(current_text[start - 1])) --start;
        edits.push_back({start, c->range.end, ""});
      } else if (o->raw != c->raw) {
        edits.push_back({c->range.start, c->range.end, o->raw});
      }
      continue;
    }
    // The attribute is missing from the current text. That is accepted if the managed form lacked
    // it too, or if the absence means the same as the managed value: "false" for both flags, and
    // "true" for `enabled_by_default` when the element's `enabled` is currently "true". A missing
    // `level` or `is_locked` that the managed form had is drift.
    bool accepted = !m;
    if (m && key.name == "enabled" && text::ascii_iequals(m->value, "false")) accepted = true;
    if (m && key.name == "enabled_by_default" && text::ascii_iequals(m->value, "false")) accepted = true;
    if (m && key.name == "enabled_by_default" && text::ascii_iequals(m->value, "true")) {
      const auto* enabled = find_attribute(current, AttributeKey{"enabled", key.node});
      accepted = enabled && text::ascii_iequals(enabled->value, "true");
    }
    if (!accepted) return drift();
    // If the original lacked the attribute as well, nothing needs doing. The lookup with `at`
    // cannot fail, because `skipped_key` has already passed over nodes without an offset.
    if (o) insertions[current.insertion_offsets.at(key.node)].push_back({o->range.start, o->raw});
  }
  for (const auto& id : inserted_classes(snapshots)) {
    if (!lightweight_inspection_is_allowlisted(id)) return std::unexpected(inconsistent_inspection_state(context));
    auto it = current.tools.find(id);
    if (it == current.tools.end()) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE app-inserted inspection `{}` disappeared before restoration", id)));
    }
    // Signatures are compared rather than bytes, so an entry that was merely reindented or had its
    // attributes reordered is still removed. Any other change to it stops the whole restoration.
    if (it->second.first != snapshots.managed.tools.at(id).first) {
      return std::unexpected(refusal(fmt::format(
          "Lightweight IDE found drift in app-inserted inspection `{}`; no profile entry was removed", id)));
    }
    auto range = inspection_xml_element_removal_range(current_text, it->second.second.start, it->second.second.end);
    edits.push_back({range.start, range.end, ""});
  }
  for (auto& [offset, pending] : insertions) {
    // Puts the attributes back in the order of the original: `level` from offset 50 and `enabled`
    // from offset 40 are inserted as `enabled`, then `level`, each after a space.
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return a.original_start < b.original_start; });
    std::string inserted;
    for (const auto& one : pending) inserted += " " + one.raw;
    edits.push_back({offset, offset, std::move(inserted)});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const auto& a, const auto& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // Ranges may touch but not overlap. An insertion at 30 sorts before a replacement of 30 to 45
  // and passes, since 30 is not below 30.
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].start < edits[i - 1].end) {
      return std::unexpected(
          refusal("Lightweight IDE inherited inspection restoration contains overlapping owned ranges"));
    }
  }
  std::string restored = current_text;
  // Working from the back keeps the remaining offsets valid: an edit at 40 does not move the one
  // at 10.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    restored = replace_range(restored, it->start, it->end, it->replacement);
  }
  auto restored_observed = TRY(inspect_inspection_profile_xml(restored, kRestoredLabel));
  // The finished text is judged afresh from its own parse, so a mistake in the edits ends in a
  // refusal instead of a returned profile.
  if (restored_observed.profile_name != observed.profile_name || !restored_observed.text ||
      !TRY(restoration_matches_original_owned_state(*restored_observed.text, snapshots))) {
    return std::unexpected(refusal("Lightweight IDE could not verify owned-only inspection restoration"));
  }
  return validate_rendered_candidate(std::move(restored), kInspectionProfileLimit,
                                     "inherited inspection restoration candidate");
}

Result<bool> inspection_inherited_restoration_matches_original_owned_state(
    const ObservedInspectionProfile& restored, const LightweightInspectionProvenance& state) {
  // No text means no match, not an error. Unlike the restoration, this check has no snapshots at
  // hand and renders them from the state.
  if (!restored.text) return false;
  return restoration_matches_original_owned_state(*restored.text, TRY(original_and_managed(state)));
}

}  // namespace velmora::lightweight_ide
