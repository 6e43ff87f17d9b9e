/*
 * Turns the settings XML into byte ranges and computes new file text by cutting and inserting at
 * those ranges, without writing a parse tree back out. Inspection yields an
 * ObservedRegistrySettings that holds the text together with ranges into it. The two renderers
 * turn that into the managed or the restored text, and replace_settings then swaps it in against
 * the text the caller expects on disk. Ranges fit only the text they were taken from, so a
 * renderer that needs a second edit inspects its own intermediate result first.
 */
#include "build_accelerator/preload_entry.hpp"

#include <fmt/format.h>

#include <vector>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "lightweight_ide/profile_xml.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::build_accelerator {

namespace fs = std::filesystem;
using xml_metadata::Node;

namespace {

bool is_registry(const Node& node) {
  return node.is_element() && node.has_local_name("component") && node.attribute("name") == "Registry";
}

bool is_preload_entry(const Node& node) {
  return node.is_element() && node.has_local_name("entry") && node.attribute("key") == kCompilerPreloadKey;
}

ByteRange range_of(const Node& node) { return {node.range().start, node.range().end}; }

// An empty view counts as blank, so an element that starts in column 0 passes the test of what
// stands before it on its line.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A position on a newline belongs to the line which that newline ends, hence the search from
// position - 1. In "a\nbc", position 2 gives 2 and position 1 gives 0. Without the test for 0 the
// subtraction would wrap and the search would find the last newline of the whole text.
std::size_t line_start_of(std::string_view text, std::size_t position) {
  const std::size_t newline = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

// The spaces and tabs that open the line of `position`, up to its first other character.
std::string indent_at(std::string_view text, std::size_t position) {
  std::string indent;
  // Stopping at `position` keeps an element's own line indent apart from its column: for a second
  // element on a line indented by two spaces, the result is still those two spaces.
  for (std::size_t at = line_start_of(text, position); at < position && (text[at] == ' ' || text[at] == '\t'); ++at) {
    indent.push_back(text[at]);
  }
  return indent;
}

constexpr std::string_view kRegistryOpen = R"(<component name="Registry">)";

// insert_child_element indents only the first line of a child, so the later lines carry their own
// spaces. They fit an <application> in column 0, which puts the component at two spaces and the
// entry at four.
std::string registry_component_text() {
  return fmt::format("{}\n    {}\n  </component>", kRegistryOpen, kManagedEntry);
}

}  // namespace

Result<ObservedRegistrySettings> read_observed_settings(const BuildAcceleratorContext& context) {
  auto bytes = TRY(confined_fs::read_optional_with_policy(context.project_root, context.settings_path,
                                                          {.max_bytes = kSettingsBound},
                                                          "Build Accelerator IDEA Registry settings"));
  // A missing file is a success with no text, which render_managed_settings answers with a
  // complete new document.
  if (!bytes) return ObservedRegistrySettings{};
  if (!text::is_valid_utf8(*bytes)) {
    return VelmoraError::message(
        fmt::format("Build Accelerator settings `{}` must be UTF-8", paths::display(context.settings_path)));
  }
  return inspect_registry_xml(*bytes, context.settings_path);
}

// Walks down from <application> to Registry to the entry and returns successfully at the first
// level that is missing, so an entry_range implies the two outer ranges. Shapes in which an edit
// could hit the wrong element are errors. `path` serves only for the messages; nothing is read
// from it.
Result<ObservedRegistrySettings> inspect_registry_xml(std::string_view text, const fs::path& path) {
  const std::string shown = paths::display(path);
  const auto refuse = [&](std::string_view what) {
    return VelmoraError::message(fmt::format("Build Accelerator settings `{}` {}", shown, what));
  };
  auto document = xml_metadata::parse_settings_file(text);
  if (!document) {
    return VelmoraError::message(
        fmt::format("failed to parse Build Accelerator settings `{}`: {}", shown, document.error().text()));
  }
  const Node root = document->root_element();
  if (!root.has_local_name("application")) return refuse("must have an <application> root");
  std::vector<Node> direct;
  for (const Node child : root.children()) {
    if (is_registry(child)) direct.push_back(child);
  }
  if (direct.size() > 1) return refuse("contain multiple Registry components");
  // Counts Registry components at every depth. One direct and one nested component give 2 against
  // 1; a single nested one gives 1 against 0 and is refused too, instead of passing for an absent
  // component.
  std::size_t all = 0;
  for (const Node node : document->root().descendants()) {
    if (is_registry(node)) ++all;
  }
  if (all != direct.size()) return refuse("nest the Registry component unexpectedly");

  ObservedRegistrySettings observed;
  observed.application_range = range_of(root);
  observed.text = std::string(text);
  observed.application_empty = lightweight_ide::node_is_semantically_empty(root);
  if (direct.empty()) return observed;
  const Node registry = direct.front();
  observed.registry_range = range_of(registry);
  observed.registry_empty = lightweight_ide::node_is_semantically_empty(registry);
  // Entries are collected at every depth, so that a nested one is refused below. Taking it for
  // absent would make the managed rendering add a second entry with the same key.
  std::vector<Node> entries;
  for (const Node node : registry.descendants()) {
    if (node != registry && is_preload_entry(node)) entries.push_back(node);
  }
  const std::string key(kCompilerPreloadKey);
  if (entries.size() > 1) return refuse(fmt::format("contain duplicate `{}` entries", key));
  if (entries.empty()) return observed;
  const Node entry = entries.front();
  if (entry.parent() != registry) return refuse(fmt::format("nest the `{}` entry unexpectedly", key));
  // A missing attribute differs from both strings and is refused, as are spellings such as "True".
  const auto value = entry.attribute("value");
  if (value != "true" && value != "false") {
    return refuse(fmt::format("must give `{}` one explicit boolean value", key));
  }
  // The entry's range covers the whole element, so replacing it would drop anything inside; only
  // an entry without content may go on.
  if (!lightweight_ide::node_is_semantically_empty(entry)) {
    return refuse(fmt::format("must keep `{}` as an empty leaf entry", key));
  }
  observed.entry_range = range_of(entry);
  observed.entry_text = std::string(text.substr(entry.range().start, entry.range().size()));
  observed.value = std::string(*value);
  return observed;
}

// The range is half open and needs start <= end <= text.size(). On "abcd", the range 1 to 3 with
// "X" gives "aXd", and the empty range 1 to 1 inserts and gives "aXbcd".
std::string replace_range(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start)).append(replacement).append(text.substr(end));
  return out;
}

// Adds `child` as the last child of the parent, two spaces deeper than the line on which the
// parent starts. Ranges observed before the call no longer fit the returned text.
Result<std::string> insert_child_element(std::string_view text, std::size_t parent_start, std::size_t parent_end,
                                         std::string_view parent_tag, std::string_view child) {
  const std::string parent_indent = indent_at(text, parent_start);
  const std::string child_indent = parent_indent + "  ";
  const std::string_view parent = text.substr(parent_start, parent_end - parent_start);
  // A self-closing parent is one whose last "/>" is followed by nothing but blanks. With children,
  // that "/>" belongs to a child and the closing tag follows it. `<application />` is opened up
  // into a start tag, the child's line and a closing tag.
  if (const std::size_t slash = parent.rfind("/>");
      slash != std::string_view::npos && blank(parent.substr(slash + 2))) {
    std::string_view head = parent.substr(0, slash);
    while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\r' || head.back() == '\n')) {
      head.remove_suffix(1);
    }
    return replace_range(text, parent_start, parent_end,
                         fmt::format("{}>\n{}{}\n{}</{}>", head, child_indent, child, parent_indent, parent_tag));
  }
  const std::string closing = fmt::format("</{}>", parent_tag);
  // The search runs from the back, because the same closing tag may occur earlier inside the
  // parent, for example in a nested element.
  const std::size_t found = parent.rfind(closing);
  if (found == std::string_view::npos) {
    return VelmoraError::message(fmt::format("Build Accelerator XML has no closing {} tag", closing));
  }
  const std::size_t close_at = parent_start + found;
  const std::size_t line = line_start_of(text, close_at);
  // With the closing tag alone on its line, the child becomes a full line before it and the
  // closing tag keeps its indent. Otherwise, as in `<application></application>`, the closing tag
  // has to be moved to a new line as well.
  if (blank(text.substr(line, close_at - line))) {
    return replace_range(text, line, line, fmt::format("{}{}\n", child_indent, child));
  }
  return replace_range(text, close_at, close_at, fmt::format("\n{}{}\n{}", child_indent, child, parent_indent));
}

std::string remove_element_preserving_layout(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t line = line_start_of(text, start);
  const std::size_t newline = text.find('\n', end);
  const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline;
  const std::size_t removal_end = newline == std::string_view::npos ? text.size() : newline + 1;
  // An element with only blanks around it takes its whole line along, newline included, so no
  // empty line stays behind. If something else shares the line, just the element's own bytes go.
  // On a last line without a newline the removal runs to the end of the text.
  if (blank(text.substr(line, start - line)) && blank(text.substr(end, line_end - end))) {
    return replace_range(text, line, removal_end, "");
  }
  return replace_range(text, start, end, "");
}

Result<std::string> render_managed_settings(const ObservedRegistrySettings& observed) {
  if (!observed.text) {
    return fmt::format("<application>\n  {}\n    {}\n  </component>\n</application>\n", kRegistryOpen, kManagedEntry);
  }
  const std::string& text = *observed.text;
  // The innermost level comes first: an observed entry also has registry and application ranges,
  // so testing those earlier would insert a duplicate instead of replacing the entry.
  if (observed.entry_range) {
    return replace_range(text, observed.entry_range->start, observed.entry_range->end, kManagedEntry);
  }
  if (observed.registry_range) {
    return insert_child_element(text, observed.registry_range->start, observed.registry_range->end, "component",
                                kManagedEntry);
  }
  if (!observed.application_range) {
    return VelmoraError::message("Build Accelerator settings have no application root");
  }
  return insert_child_element(text, observed.application_range->start, observed.application_range->end,
                              "application", registry_component_text());
}

Result<std::optional<std::string>> render_restored_settings(const ObservedRegistrySettings& observed,
                                                            const BuildAcceleratorOriginalState& original) {
  if (!observed.text) {
    return VelmoraError::message("Build Accelerator owned ide.general.xml disappeared before restoration");
  }
  if (!observed.entry_range) {
    return VelmoraError::message("Build Accelerator owned compiler preload entry disappeared before restoration");
  }
  std::string result;
  // The saved text goes back byte for byte at the place where the entry stands now; other changes
  // made to the file in the meantime survive.
  if (original.entry_xml) {
    result = replace_range(*observed.text, observed.entry_range->start, observed.entry_range->end, *original.entry_xml);
  } else {
    result = remove_element_preserving_layout(*observed.text, observed.entry_range->start, observed.entry_range->end);
    // A component that was not there originally goes again, but only if it is empty now; entries
    // added since then keep it. The removal above has shifted the offsets, so its range must come
    // from a new inspection.
    if (!original.component_existed) {
      const ObservedRegistrySettings now = TRY(inspect_registry_xml(result, "restored ide.general.xml"));
      if (now.registry_range && now.registry_empty) {
        result = remove_element_preserving_layout(result, now.registry_range->start, now.registry_range->end);
      }
    }
  }
  // The same rule one level up: a file that did not exist is given up only when <application> has
  // nothing left in it. For an untouched file from render_managed_settings, the entry goes, then
  // the component, and the result is absent.
  if (!original.file_existed) {
    const ObservedRegistrySettings now = TRY(inspect_registry_xml(result, "restored ide.general.xml"));
    if (now.application_empty) return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(result));
}

Status replace_settings(const BuildAcceleratorContext& context, const std::optional<std::string>& expected,
                        const std::optional<std::string>& replacement) {
  // The views borrow the caller's strings. Taking the optional by reference matters, since a view
  // into a by-value copy would dangle after the lambda returns.
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  return confined_fs::compare_replace(context.project_root, context.settings_path, view(expected), view(replacement),
                                      kSettingsBound, false, kSettingsUpdateLabel);
}

}  // namespace velmora::build_accelerator
