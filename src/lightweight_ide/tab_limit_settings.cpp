/*
 * Reads the tab-limit setting out of an IDE settings XML text and renders changed texts from that
 * reading. Inspection refuses a duplicated or misplaced option, component or marker, so the later
 * steps can work with at most one byte range for each. Rendering edits the text through those
 * ranges, first into a form with the managed option and a transaction marker, then into the same
 * text without the marker. An edit moves offsets, so edited text is inspected again before its
 * ranges are used. The settings file is replaced by one function alone, which hands on the
 * observed text as the expected content.
 */
#include "lightweight_ide/tab_limit_settings.hpp"

#include <fmt/format.h>

#include <vector>

#include "lightweight_ide/bounded_read.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "lightweight_ide/refusal.hpp"
#include "lightweight_ide/text_edits.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {
namespace {

using detail::refusal;

constexpr std::string_view kUiSettings = "UISettings";
constexpr std::string_view kTabLimitOption = "EDITOR_TAB_LIMIT";

// An element without a name attribute yields an empty optional, which is unequal to any name, so
// it does not match.
bool is_named(const xml_metadata::Node& node, std::string_view local, std::string_view name) {
  return node.is_element() && node.has_local_name(local) && node.attribute("name") == name;
}

// Settings files are bounded by their reads; a longer candidate is parsed under the general
// bound so its own size check names it.
std::expected<xml_metadata::Document, xml_metadata::Error> parse_settings(std::string_view text) {
  if (text.size() <= xml_metadata::kMaxSettingsFileBytes) return xml_metadata::parse_settings_file(text);
  return xml_metadata::parse(text);
}

}  // namespace

std::string_view setting_state_name(LightweightIdeSettingState state) {
  switch (state) {
    case LightweightIdeSettingState::file_absent:
      return "file_absent";
    case LightweightIdeSettingState::option_absent:
      return "option_absent";
    case LightweightIdeSettingState::explicit_value:
      return "explicit_value";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return "file_absent";
}

// The view points into this object's own text, so it must not outlive the object or a change to
// text. A caller that keeps the option, as the capture of the original state does, has to copy it.
std::optional<std::string_view> ObservedSettings::option_xml() const {
  if (!text || !option_range) return std::nullopt;
  return std::string_view(*text).substr(option_range->start, option_range->size());
}

// Candidates are collected in one walk over the whole document and only then checked for number
// and position, so a stray copy deep in the tree causes a refusal instead of being overlooked.
Result<ObservedSettings> inspect_settings_xml(std::string_view text, std::string_view label) {
  auto document = parse_settings(text);
  if (!document) {
    return std::unexpected(
        refusal(fmt::format("failed to parse Lightweight IDE settings `{}`: {}", label, document.error().text())));
  }
  auto root = document->root_element();
  if (!root.has_local_name("application")) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` must have an <application> root", label)));
  }
  std::vector<xml_metadata::Node> components, options, markers;
  for (auto node : document->root().descendants()) {
    if (is_named(node, "component", kUiSettings)) components.push_back(node);
    if (is_named(node, "option", kTabLimitOption)) options.push_back(node);
    // A comment counts as a marker only if marker_transaction_id extracts an id from it; other
    // comments in the settings file are ignored.
    if (node.kind() == xml_metadata::NodeKind::comment &&
        marker_transaction_id(node.text().value_or(""), kTabLimitMarkerPrefix)) {
      markers.push_back(node);
    }
  }
  if (components.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` contain multiple `{}` components", label, kUiSettings)));
  }
  std::optional<xml_metadata::Node> component;
  if (!components.empty()) {
    component = components.front();
    // The component must be a direct child of the root. One found deeper is refused rather than
    // treated as absent, which would lead the renderer to add a second one.
    if (component->parent() != root) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE settings `{}` contain a nested `{}` component", label, kUiSettings)));
    }
  }
  ObservedSettings observed;
  // The ranges below are offsets into this text, so the observation keeps its own copy and stays
  // usable after the caller's buffer is gone.
  observed.text = std::string(text);
  observed.root_range = root.range();
  observed.root_semantically_empty = node_is_semantically_empty(root);
  observed.component_exists = component.has_value();
  if (component) {
    observed.component_range = component->range();
    observed.component_semantically_empty = node_is_semantically_empty(*component);
  }
  // The count covers options outside the component too, because two of them would leave no single
  // value to capture and restore.
  if (options.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` contain multiple `{}` options", label, kTabLimitOption)));
  }
  // A text was given, so file_absent, the default of the struct, cannot apply here.
  observed.state = LightweightIdeSettingState::option_absent;
  if (!options.empty()) {
    auto option = options.front();
    if (!component || option.parent() != *component) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE settings `{}` place `{}` outside `{}`", label, kTabLimitOption, kUiSettings)));
    }
    auto value = option.attribute("value");
    if (!value) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE option `{}` in `{}` has no value", kTabLimitOption, label)));
    }
    // Signs, spaces and an empty value are refused here, so each character in the loop below is a
    // digit and c - '0' lies between 0 and 9.
    if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE option `{}` in `{}` is not a non-negative integer", kTabLimitOption, label)));
    }
    std::uint64_t number = 0;
    for (char c : *value) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With number
      // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the
      // bound to 1844674407370955160 and is refused.
      if (number > (UINT64_MAX - digit) / 10) {
        return std::unexpected(refusal(fmt::format(
            "Lightweight IDE option `{}` in `{}` is outside the supported integer range", kTabLimitOption, label)));
      }
      number = number * 10 + digit;
    }
    // Leading zeros are accepted, so "00" reads as 0; the option's own spelling is still reachable
    // through option_range.
    observed.tab_limit = number;
    observed.option_range = option.range();
    observed.state = LightweightIdeSettingState::explicit_value;
  }
  if (markers.size() > 1) {
    return std::unexpected(
        refusal(fmt::format("Lightweight IDE settings `{}` contain multiple transaction markers", label)));
  }
  if (!markers.empty()) {
    auto marker = markers.front();
    if (!component || marker.parent() != *component) {
      return std::unexpected(refusal(
          fmt::format("Lightweight IDE settings `{}` place a transaction marker outside `{}`", label, kUiSettings)));
    }
    auto id = marker_transaction_id(marker.text().value_or(""), kTabLimitMarkerPrefix);
    // The dereference holds because markers contains only comments for which this same call
    // returned an id.
    if (!valid_transaction_id(*id)) {
      return std::unexpected(
          refusal(fmt::format("Lightweight IDE settings `{}` contain an invalid transaction marker", label)));
    }
    observed.marker_range = marker.range();
    observed.marker_transaction_id = std::move(*id);
  }
  return observed;
}

Result<ObservedSettings> read_observed_settings_for_context(const LightweightIdeContext& context) {
  auto text = TRY(read_optional_bounded_confined_file(context.project_root, context.ui_lnf_path,
                                                      kSettingsCandidateLimit, false, "ui.lnf.xml"));
  // A default ObservedSettings stands for the absent file: state file_absent, no text and no
  // ranges.
  if (!text) return ObservedSettings{};
  return inspect_settings_xml(*text, paths::display(context.ui_lnf_path));
}

// Picks the smallest edit that the observation allows: a whole new file, a replaced option, an
// option added to the component, or a component added to the root. The observation should carry no
// marker yet, because a second one would fail the next inspection.
Result<std::string> render_transient_settings(const ObservedSettings& observed, std::string_view transaction_id) {
  if (!valid_transaction_id(transaction_id))
    return std::unexpected(refusal("Lightweight IDE transaction id is invalid"));
  std::string managed;
  if (!observed.text) {
    managed = fmt::format("<application>\n  <component name=\"UISettings\">\n    {}\n  </component>\n</application>\n",
                          kManagedTabLimitOption);
  } else if (observed.option_range) {
    // The whole element is replaced, not just its value, so the managed option has one exact
    // spelling that can be compared later.
    managed =
        replace_range(*observed.text, observed.option_range->start, observed.option_range->end, kManagedTabLimitOption);
  } else if (observed.component_range) {
    managed = TRY(insert_child_element(*observed.text, observed.component_range->start, observed.component_range->end,
                                       "component", kManagedTabLimitOption));
  } else if (observed.root_range) {
    // The inner lines carry the root's indentation. With a root at column 0 the option gets four
    // spaces and the closing tag two, as in the text built for an absent file.
    const auto indent = line_indent(*observed.text, observed.root_range->start);
    const auto component = fmt::format("<component name=\"UISettings\">\n{}    {}\n{}  </component>", indent,
                                       kManagedTabLimitOption, indent);
    managed = TRY(insert_child_element(*observed.text, observed.root_range->start, observed.root_range->end,
                                       "application", component));
  } else {
    // Inspection sets root_range whenever it sets text, so only an observation built some other
    // way ends here.
    return std::unexpected(refusal("Lightweight IDE XML has no application root"));
  }
  // The option's offset in the managed text is not the observed one, so it is looked up again
  // before the marker is placed.
  auto inspected = TRY(inspect_settings_xml(managed, "<managed ui.lnf.xml>"));
  if (!inspected.option_range) {
    return std::unexpected(refusal("Lightweight IDE managed XML does not contain its tab-limit option"));
  }
  const auto marker = transaction_marker(kTabLimitMarkerPrefix, transaction_id);
  const auto option_start = inspected.option_range->start;
  // The test for 0 keeps option_start - 1 from wrapping round. In the new-file text the option
  // starts at 50, the line feed before it is at 45, and line_begin becomes 46.
  const auto feed = option_start == 0 ? std::string::npos : managed.rfind('\n', option_start - 1);
  const auto line_begin = feed == std::string::npos ? 0 : feed + 1;
  const auto before = std::string_view(managed).substr(line_begin, option_start - line_begin);
  const bool alone = before.find_first_not_of(" \t\r") == std::string_view::npos;
  // An option with only blanks before it gets the marker on a line of its own above, with the same
  // indentation. Otherwise the marker goes directly before the option, so no line break is added
  // to a shared line.
  auto transient = alone ? insert_at(managed, line_begin, std::string(before) + marker + "\n")
                         : insert_at(managed, option_start, marker);
  return validate_rendered_candidate(std::move(transient), kSettingsCandidateLimit, "ui.lnf.xml candidate");
}

Result<std::string> render_final_settings_from_transient(const ObservedSettings& transient) {
  if (!transient.text) return std::unexpected(refusal("Lightweight IDE transient settings file disappeared"));
  if (!transient.marker_range)
    return std::unexpected(refusal("Lightweight IDE transient transaction marker is absent"));
  auto final_text =
      remove_element_preserving_layout(*transient.text, transient.marker_range->start, transient.marker_range->end);
  auto inspected = TRY(inspect_settings_xml(final_text, "<final managed ui.lnf.xml>"));
  // An empty tab_limit also differs from 0, so a text that lost its option is refused along with
  // one that shows another value.
  if (inspected.tab_limit != 0u || inspected.marker_range) {
    return std::unexpected(refusal("Lightweight IDE could not render marker-free managed settings"));
  }
  return validate_rendered_candidate(std::move(final_text), kSettingsCandidateLimit, "ui.lnf.xml candidate");
}

Status apply_settings_replacement(const LightweightIdeContext& context, const ObservedSettings& observed,
                                  const SettingsReplacement& replacement) {
  // observed.text is the expected content, and it is empty when the file was absent at the time of
  // reading. The three messages cover removing, recreating and updating the file.
  return apply_observed_settings_replacement(
      context.project_root, context.ui_lnf_path, observed.text, replacement,
      {"Lightweight IDE expected ui.lnf.xml before removing it",
       "restoring an originally absent Lightweight IDE settings file", "updating Lightweight IDE tab limit"});
}

}  // namespace velmora::lightweight_ide
