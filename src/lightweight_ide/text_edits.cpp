/*
 * Adds a child element to XML text or cuts an element out of it, working on byte offsets and line
 * layout without parsing. Indentation is read from the line where the element starts, and each
 * edit goes through replace_range, which builds a new string. Offsets must belong to the very text
 * passed in; after one edit, those past the splice no longer fit the result.
 */
#include "lightweight_ide/text_edits.hpp"

#include <fmt/format.h>

namespace velmora::lightweight_ide {
namespace {

std::size_t line_start(std::string_view text, std::size_t position) {
  // Searching from the byte before the position keeps a newline with the line it ends: in "a",
  // newline, "b", position 1 gives 0 and position 2 gives 2.
  auto feed = text.rfind('\n', position == 0 ? 0 : position - 1);
  if (position == 0 || feed == std::string_view::npos) return 0;
  return feed + 1;
}

bool only_layout_space(std::string_view part) { return part.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string line_indent(std::string_view text, std::size_t position) {
  auto stretch = text.substr(line_start(text, position), position - line_start(text, position));
  return std::string(stretch.substr(0, stretch.find_first_not_of(" \t")));
}

std::string replace_range(std::string_view text, std::size_t start, std::size_t end, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() - (end - start) + replacement.size());
  out.append(text.substr(0, start)).append(replacement).append(text.substr(end));
  return out;
}

std::string insert_at(std::string_view text, std::size_t position, std::string_view insertion) {
  return replace_range(text, position, position, insertion);
}

Result<std::string> insert_child_element(std::string_view text, std::size_t start, std::size_t end,
                                         std::string_view name, std::string_view child) {
  const std::string indent = line_indent(text, start);
  const std::string child_indent = indent + "  ";
  auto element = text.substr(start, end - start);
  auto meaningful_end = element.find_last_not_of(" \t\r\n");
  if (meaningful_end != std::string_view::npos && meaningful_end >= 1 &&
      element.substr(meaningful_end - 1, 2) == "/>") {
    // A self-closing element is opened up: the slash and the blanks before it go, then the child
    // and a closing tag follow on new lines.
    auto head = element.substr(0, meaningful_end - 1);
    head = head.substr(0, head.find_last_not_of(" \t\r\n") + 1);
    auto replacement = fmt::format("{}>\n{}{}\n{}</{}>", head, child_indent, child, indent, name);
    return replace_range(text, start, end, replacement);
  }
  const std::string closing = fmt::format("</{}>", name);
  auto closing_at = element.rfind(closing);
  if (closing_at == std::string_view::npos) {
    return std::unexpected(VelmoraError::message(fmt::format("Lightweight IDE XML has no closing {} tag", closing)));
  }
  const std::size_t absolute = start + closing_at;
  const std::size_t closing_line = line_start(text, absolute);
  // When only blanks precede the closing tag, inserting at the line start keeps its indentation;
  // otherwise the line is split in front of the tag.
  if (text.substr(closing_line, absolute - closing_line).find_first_not_of(" \t") == std::string_view::npos) {
    return insert_at(text, closing_line, fmt::format("{}{}\n", child_indent, child));
  }
  return insert_at(text, absolute, fmt::format("\n{}{}\n{}", child_indent, child, indent));
}

std::string remove_element_preserving_layout(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t first = line_start(text, start);
  auto feed = text.find('\n', end);
  // The cut includes the trailing newline, or runs to the end of the text when the last line has
  // none.
  const std::size_t last = feed == std::string_view::npos ? text.size() : feed + 1;
  const std::size_t line_end = feed == std::string_view::npos ? text.size() : feed;
  if (only_layout_space(text.substr(first, start - first)) && only_layout_space(text.substr(end, line_end - end))) {
    return replace_range(text, first, last, "");
  }
  return replace_range(text, start, end, "");
}

}  // namespace velmora::lightweight_ide
