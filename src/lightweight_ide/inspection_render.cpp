/*
 * Turns an observed profile into new profile text by collecting byte-range edits, applying them to
 * the observed text and reading the result again before it is returned. Byte ranges hold only for
 * the text they were read from, so each change of text is followed by a new observation, or by
 * exact offset bookkeeping, before the next splice. The transient renderers edit the flags first
 * and add the marker afterwards; the final renderers start from an observation of that transient
 * text and only take the marker out. A failed step or check returns an error instead of partly
 * rendered text.
 */
#include "lightweight_ide/inspection_render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "lightweight_ide/inspection_allowlist.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/settings_replacement.hpp"
#include "lightweight_ide/text_edits.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;

// The labels in angle brackets name a text while it is parsed and observed; the two candidate
// labels name it in the closing validation.
constexpr std::string_view kAllowlistedLabel = "<allowlisted inspection profile>";
constexpr std::string_view kCandidateLabel = "inspection profile candidate";
constexpr std::string_view kLegacyCandidateLabel = "legacy inspection profile candidate";
constexpr std::string_view kLegacyDisabledLabel = "<legacy disabled inspection profile>";

// Half-open byte range `[start, end)` of the original text and what takes its place. With `start
// == end` nothing is removed and the replacement is a pure insertion.
struct ProfileEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

// Applies sorted, non-overlapping edits from the last to the first.
Result<std::string> apply_profile_edits(std::string_view text, std::vector<ProfileEdit> edits,
                                        std::string_view overlap_text) {
  // The sort is stable, so insertions at one offset end up in the text in the order they were
  // pushed. On equal starts the shorter range comes first, which puts an insertion before a
  // replacement that begins at the same byte and keeps the pair from counting as an overlap.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const auto& a, const auto& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  // Comparing neighbours is enough once the edits are sorted. Touching ranges pass: `[10,15)`
  // followed by an insertion at 15 is fine, while an insertion at 12 is refused.
  for (std::size_t i = 1; i < edits.size(); ++i) {
    if (edits[i - 1].end > edits[i].start) return std::unexpected(refusal(std::string(overlap_text)));
  }
  // Going backwards keeps the offsets of the remaining edits valid. Changing `false` to `true` at
  // 40 shortens the text by one byte, but an edit at 10 is not moved by that.
  std::string result(text);
  for (auto it = edits.rbegin(); it != edits.rend(); ++it)
    result = replace_range(result, it->start, it->end, it->replacement);
  return result;
}

// The element's tag as written: the root element, or the one profile element.
Result<std::string> root_tag_name(std::string_view text, std::string_view failure_prefix) {
  auto document = xml_metadata::parse(text);
  if (!document) return std::unexpected(refusal(fmt::format("{}{}", failure_prefix, document.error().text())));
  return std::string(document->root_element().tag_name());
}

// Parses the text afresh because an observation records the range of the profile element but not
// its tag name, which `insert_child_element` needs.
Result<std::string> profile_tag_name(std::string_view text) {
  auto document = xml_metadata::parse(text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse rendered inspection profile: {}", document.error().text())));
  }
  auto profile = TRY(inspection_profile_node(*document, kAllowlistedLabel));
  return std::string(profile.tag_name());
}

// Compares by position, so this relies on the allowlist being in the same byte order as
// `active_ids`. An allowlist entry added out of order would make correct profiles fail here. Equal
// sizes rule out an extra active inspection as well as a missing one.
bool approved_set_is_active(const ObservedInspectionProfile& observed) {
  auto allowlist = lightweight_inspection_allowlist();
  if (observed.active_ids.size() != allowlist.size()) return false;
  for (std::size_t i = 0; i < allowlist.size(); ++i) {
    if (observed.active_ids[i] != allowlist[i].id) return false;
  }
  return true;
}

// Binary search, valid because the observation keeps `inspection_ids` sorted by byte order.
bool lists_id(const ObservedInspectionProfile& observed, std::string_view id) {
  return std::binary_search(observed.inspection_ids.begin(), observed.inspection_ids.end(), id);
}

// Also true when there are no flags at all, so callers that need a real profile must check for
// that separately.
bool every_boolean_false(const ObservedInspectionProfile& observed) {
  return std::none_of(observed.booleans.begin(), observed.booleans.end(), [](const auto& b) { return b.value; });
}

// Inserts the marker comment as the last child of the root element.
Result<std::string> with_marker(const std::string& text, const ObservedInspectionProfile& observed,
                                std::string_view transaction_id, std::string_view root_failure,
                                std::string_view parse_failure_prefix) {
  // `observed` must have been read from exactly this `text`, since its root range is used as
  // offsets into it.
  if (!observed.root_range) return std::unexpected(refusal(std::string(root_failure)));
  auto root_name = TRY(root_tag_name(text, parse_failure_prefix));
  return insert_child_element(text, observed.root_range->start, observed.root_range->end, root_name,
                              transaction_marker(kInspectionMarkerPrefix, transaction_id));
}

// The template with the child indentation before each line after the first.
std::string laid_out_template(std::string_view inspection_template, std::string_view child_indent) {
  std::string laid_out;
  std::size_t start = 0;
  bool first = true;
  // The bound is `<=` so that a template ending in a newline still yields its empty last line. For
  // `a\nb` with a four-space indent the passes start at 0 and 2 and give `a\n    b`; the next
  // start is 4, past the size of 3, and the loop ends. Blank lines after the first get the indent
  // too.
  while (start <= inspection_template.size()) {
    auto end = inspection_template.find('\n', start);
    if (end == std::string_view::npos) end = inspection_template.size();
    if (!first) {
      laid_out += '\n';
      laid_out += child_indent;
    }
    laid_out += inspection_template.substr(start, end - start);
    first = false;
    start = end + 1;
  }
  return laid_out;
}

}  // namespace

// Being listed and being active are checked separately, and any drift id fails the match. The lock
// is left out on purpose: callers that asked for one test `locked` themselves.
bool inspection_profile_matches_pre_lock_allowlist(const ObservedInspectionProfile& observed) {
  if (!observed.text || observed.inspection_tool_count < lightweight_inspection_allowlist().size()) return false;
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    if (!lists_id(observed, inspection.id)) return false;
  }
  return approved_set_is_active(observed) && observed.drift_ids.empty();
}

// The tool count must be above zero because the other conditions hold trivially for a profile
// without any tools.
bool inspection_profile_matches_legacy_disabled(const ObservedInspectionProfile& observed) {
  return observed.text && observed.inspection_tool_count > 0 && observed.flagged_ids.empty() &&
         every_boolean_false(observed);
}

namespace {

// Appends each approved inspection the profile does not list to the end of the profile element,
// reading the profile again after each one.
Status insert_missing_inspections_one_by_one(std::string& text, ObservedInspectionProfile& latest) {
  // The profile element's tag name, read at the first insertion: inserting children never changes it.
  std::optional<std::string> name;
  // `text` and `latest` go in and out as a pair and must describe each other. Each insertion moves
  // the end of the profile element, so the next round needs the fresh range. After an error the
  // pair may hold only some of the insertions, and the caller must drop it.
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    if (lists_id(latest, inspection.id)) continue;
    if (!latest.profile_range) {
      return std::unexpected(refusal("Lightweight IDE inspection profile has no project profile element"));
    }
    const auto child_indent = line_indent(text, latest.profile_range->start) + "  ";
    if (!name) name = TRY(profile_tag_name(text));
    text = TRY(insert_child_element(text, latest.profile_range->start, latest.profile_range->end, *name,
                                    laid_out_template(inspection.inspection_template, child_indent)));
    latest = TRY(inspect_inspection_profile_xml(text, kAllowlistedLabel));
  }
  return {};
}

// The same insertions with one reading of the result: each one lies inside the profile element
// and keeps its start, so the element just grows by what was inserted. The text before any
// insertion stays, and so does the profile's indent. Nothing when any step fails: the insertions
// one by one then give the failure as each step reports it.
std::optional<std::pair<std::string, ObservedInspectionProfile>> insert_missing_inspections_at_once(
    const std::string& text, const ObservedInspectionProfile& latest) {
  std::string grown = text;
  std::optional<std::string> name;
  // Tracks the end of the profile element by hand in place of a new reading. If it was 100 and an
  // insertion makes the text 40 bytes longer, the next child goes in against an end of 140. The 0
  // for an absent range is never used, because the loop gives up before reaching it.
  std::size_t end = latest.profile_range ? latest.profile_range->end : 0;
  for (const auto& inspection : lightweight_inspection_allowlist()) {
    if (lists_id(latest, inspection.id)) continue;
    if (!latest.profile_range) return std::nullopt;
    // The start never moves, so the original observation can supply it in every round.
    const auto start = latest.profile_range->start;
    const auto child_indent = line_indent(grown, start) + "  ";
    if (!name) {
      auto read = profile_tag_name(grown);
      if (!read) return std::nullopt;
      name = std::move(*read);
    }
    auto next = insert_child_element(grown, start, end, *name,
                                     laid_out_template(inspection.inspection_template, child_indent));
    // A shorter result would make the unsigned subtraction below wrap around, so it counts as a
    // failure.
    if (!next || next->size() < grown.size()) return std::nullopt;
    end += next->size() - grown.size();
    grown = std::move(*next);
  }
  // `name` is set at the first insertion, so an empty one means the text is unchanged and `latest`
  // still describes it.
  if (!name) return std::pair{grown, latest};  // nothing was missing
  auto observed = inspect_inspection_profile_xml(grown, kAllowlistedLabel);
  // The tracked end must agree with the one read from the finished text. A mismatch means the
  // offsets used along the way cannot be relied on, and the result is discarded.
  if (!observed || !observed->profile_range || observed->profile_range->end != end) return std::nullopt;
  return std::pair{std::move(grown), std::move(*observed)};
}

}  // namespace

// All edits to existing bytes are gathered against the original text and applied in one go;
// missing inspections are added only afterwards, from a new observation.
Result<std::string> render_allowlisted_inspection_profile_with_lock(const ObservedInspectionProfile& observed,
                                                                    bool with_lock) {
  if (!observed.text) return std::unexpected(refusal("Lightweight IDE cannot configure an absent inspection profile"));
  std::vector<ProfileEdit> edits;
  // Only flags that differ from the wanted value are edited, which leaves a conforming profile
  // byte for byte as it was. The range covers the bare value, so the replacement carries no
  // quotes.
  for (const auto& flag : observed.booleans) {
    const bool approved = lightweight_inspection_is_allowlisted(flag.inspection_id);
    if (flag.value != approved) {
      edits.push_back({flag.value_range.start, flag.value_range.end, approved ? "true" : "false"});
    }
  }
  // Levels of inspections outside the allowlist stay as written, since those are switched off
  // anyway.
  for (const auto& level : observed.levels) {
    if (lightweight_inspection_is_allowlisted(level.inspection_id) && level.value != "WARNING") {
      edits.push_back({level.value_range.start, level.value_range.end, "WARNING"});
    }
  }
  for (const auto& insertion : observed.attribute_insertions) {
    edits.push_back({insertion.offset, insertion.offset, insertion.text});
  }
  // An existing lock value is overwritten, and a missing attribute is inserted whole with its
  // leading space. Without `with_lock` the lock is not touched, so a profile that was already
  // locked stays locked.
  if (with_lock && !observed.locked) {
    if (observed.lock_value_range) {
      edits.push_back({observed.lock_value_range->start, observed.lock_value_range->end, "true"});
    } else if (observed.lock_insertion_offset) {
      edits.push_back({*observed.lock_insertion_offset, *observed.lock_insertion_offset, " is_locked=\"true\""});
    } else {
      return std::unexpected(refusal("Lightweight IDE inspection profile has no safe profile-lock attribute location"));
    }
  }
  auto text = TRY(apply_profile_edits(*observed.text, std::move(edits),
                                      "Lightweight IDE inspection profile contains overlapping managed attributes"));
  auto latest = TRY(inspect_inspection_profile_xml(text, kAllowlistedLabel));
  // The quick path leaves `text` and `latest` unchanged when it fails, so the slower one starts
  // from the same state.
  auto added = insert_missing_inspections_at_once(text, latest);
  if (added) {
    text = std::move(added->first);
    latest = std::move(added->second);
  } else {
    TRY(insert_missing_inspections_one_by_one(text, latest));
  }
  // The proof rests on the observation of the final text, not on the edits having been applied.
  if (!inspection_profile_matches_pre_lock_allowlist(latest) || (with_lock && !latest.locked)) {
    return std::unexpected(
        refusal("Lightweight IDE could not prove that exactly the approved inspections are enabled"));
  }
  return validate_rendered_candidate(std::move(text), kInspectionProfileLimit, kCandidateLabel);
}

Result<std::string> render_allowlisted_transient_inspection_profile(const ObservedInspectionProfile& observed,
                                                                    std::string_view transaction_id, bool with_lock) {
  if (!valid_transaction_id(transaction_id)) {
    return std::unexpected(refusal("Lightweight IDE inspection transaction id is invalid"));
  }
  // Refused before any rendering, so that a profile never carries two transaction markers.
  if (observed.marker_range) {
    return std::unexpected(refusal("Lightweight IDE inspection profile already contains a transaction marker"));
  }
  auto allowlisted = TRY(render_allowlisted_inspection_profile_with_lock(observed, with_lock));
  // The ranges in the caller's `observed` belong to the text before the edits, so the root must be
  // located again before the marker is placed.
  auto allowlisted_observed = TRY(inspect_inspection_profile_xml(allowlisted, kAllowlistedLabel));
  auto text = TRY(with_marker(allowlisted, allowlisted_observed, transaction_id,
                              "Lightweight IDE inspection profile has no XML root",
                              "failed to parse rendered inspection profile: "));
  auto transient = TRY(inspect_inspection_profile_xml(text, "<transient inspection profile>"));
  // The marker has to read back as the same id. An absent `transaction_id` compares unequal too,
  // so a marker that was not recognised is caught here.
  if (!inspection_profile_matches_pre_lock_allowlist(transient) || (with_lock && !transient.locked) ||
      transient.transaction_id != transaction_id) {
    return std::unexpected(refusal("Lightweight IDE could not render the allowlisted transient inspection profile"));
  }
  // The allowlisted text was already validated, but the marker has made it longer, so the limit is
  // applied again.
  return validate_rendered_candidate(std::move(text), kInspectionProfileLimit, kCandidateLabel);
}

// Adds no lock of its own: `with_lock` only demands that the transient text already has one, so
// pass the same value that was used to render it.
Result<std::string> render_allowlisted_final_inspection_profile_from_transient(
    const ObservedInspectionProfile& transient, bool with_lock) {
  if (!transient.text) return std::unexpected(refusal("Lightweight IDE transient inspection profile disappeared"));
  if (!transient.marker_range) {
    return std::unexpected(refusal("Lightweight IDE transient inspection transaction marker is absent"));
  }
  auto text =
      remove_element_preserving_layout(*transient.text, transient.marker_range->start, transient.marker_range->end);
  auto final_observed = TRY(inspect_inspection_profile_xml(text, "<final managed inspection profile>"));
  // An unchanged tool count shows that taking out the marker did not remove an inspection with it.
  if (!inspection_profile_matches_pre_lock_allowlist(final_observed) || (with_lock && !final_observed.locked) ||
      final_observed.marker_range || final_observed.inspection_tool_count != transient.inspection_tool_count) {
    return std::unexpected(refusal("Lightweight IDE could not render a marker-free allowlisted inspection profile"));
  }
  return validate_rendered_candidate(std::move(text), kInspectionProfileLimit, kCandidateLabel);
}

Result<std::string> render_legacy_transient_inspection_profile(const ObservedInspectionProfile& observed,
                                                               std::string_view transaction_id) {
  if (!valid_transaction_id(transaction_id) || observed.marker_range) {
    return std::unexpected(refusal("Lightweight IDE legacy inspection transaction is invalid"));
  }
  if (!observed.text) return std::unexpected(refusal("Lightweight IDE cannot configure an absent inspection profile"));
  std::vector<ProfileEdit> edits;
  // Only true flags are turned to false. Levels, missing inspections and the lock are left alone,
  // unlike in the allowlisted rendering.
  for (const auto& flag : observed.booleans) {
    if (flag.value) edits.push_back({flag.value_range.start, flag.value_range.end, "false"});
  }
  auto disabled = TRY(apply_profile_edits(
      *observed.text, std::move(edits), "Lightweight IDE inspection profile contains overlapping managed attributes"));
  auto disabled_observed = TRY(inspect_inspection_profile_xml(disabled, kLegacyDisabledLabel));
  // The count is compared with the one before the edits, so switching flags off cannot pass if it
  // also lost or added a tool.
  if (disabled_observed.inspection_tool_count != observed.inspection_tool_count ||
      !inspection_profile_matches_legacy_disabled(disabled_observed)) {
    return std::unexpected(refusal("Lightweight IDE could not validate a legacy disabled inspection profile"));
  }
  disabled = TRY(validate_rendered_candidate(std::move(disabled), kInspectionProfileLimit, kLegacyCandidateLabel));
  // Observed again so that the root range used for the marker belongs to the text the validation
  // returned.
  disabled_observed = TRY(inspect_inspection_profile_xml(disabled, kLegacyDisabledLabel));
  auto text = TRY(with_marker(disabled, disabled_observed, transaction_id,
                              "Lightweight IDE legacy inspection profile has no XML root",
                              "failed to parse legacy rendered inspection profile: "));
  auto transient = TRY(inspect_inspection_profile_xml(text, "<legacy transient inspection profile>"));
  if (transient.transaction_id != transaction_id || !inspection_profile_matches_legacy_disabled(transient)) {
    return std::unexpected(refusal("Lightweight IDE could not validate a legacy transient inspection profile"));
  }
  return validate_rendered_candidate(std::move(text), kInspectionProfileLimit, kLegacyCandidateLabel);
}

// Needs the observation of a text that still holds its marker. The flags are not edited here, so a
// transient profile in which one was switched back on fails the check below.
Result<std::string> render_legacy_final_inspection_profile_from_transient(const ObservedInspectionProfile& transient) {
  if (!transient.text) {
    return std::unexpected(refusal("Lightweight IDE legacy transient inspection profile disappeared"));
  }
  if (!transient.marker_range) {
    return std::unexpected(refusal("Lightweight IDE legacy inspection transaction marker is absent"));
  }
  auto text =
      remove_element_preserving_layout(*transient.text, transient.marker_range->start, transient.marker_range->end);
  auto final_observed = TRY(inspect_inspection_profile_xml(text, "<legacy final inspection profile>"));
  if (final_observed.marker_range || final_observed.inspection_tool_count != transient.inspection_tool_count ||
      !inspection_profile_matches_legacy_disabled(final_observed)) {
    return std::unexpected(refusal("Lightweight IDE could not validate a marker-free legacy inspection profile"));
  }
  // Validated under the same size limit as the allowlisted forms, with the legacy label in its
  // messages.
  return validate_rendered_candidate(std::move(text), kInspectionProfileLimit, kLegacyCandidateLabel);
}

}  // namespace velmora::lightweight_ide
