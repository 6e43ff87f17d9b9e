/*
 * Splits VM arguments text at unquoted white space and joins it again with one argument per line.
 * The splitter is the base for the rest: display uses it directly, and saving uses it to test each
 * line, to decide on quoting and to compare the draft with the saved text.
 */
#include "server_settings/vm_arguments_presentation.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace velmora::mac::IDEApplicationVMArgumentsPresentation {

std::optional<std::vector<std::string>> logicalArguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool single = false;
  bool quoted = false;
  int depth = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    // Advances by at least one byte, so the loop ends even if decoding reports a length of 0.
    const auto length = std::max<std::size_t>(1, text::decode_one(text.substr(at), &c));
    const auto piece = text.substr(at, length);
    at += length;
    if (c == U'\'' && !quoted) {
      single = !single;
    } else if (c == U'"' && !single) {
      quoted = !quoted;
    } else if (c == U'$' && !single && !quoted && at < text.size() && text[at] == '{') {
      // Blanks inside a placeholder do not split, so "${a b}" stays whole; depth counts nested
      // ones.
      current += "${";
      ++at;
      ++depth;
      continue;
    } else if (c == U'}' && !single && !quoted && depth > 0) {
      --depth;
    } else if (text::is_unicode_white_space(c) && !single && !quoted && depth == 0) {
      // Runs of blanks leave current empty and add no argument.
      if (!current.empty()) arguments.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += piece;
  }
  if (single || quoted || depth > 0) return std::nullopt;
  if (!current.empty()) arguments.push_back(std::move(current));
  return arguments;
}

std::string oneArgumentPerLine(std::string_view text) {
  const auto arguments = logicalArguments(text);
  if (!arguments) return std::string(text);
  std::string out;
  for (const auto& argument : *arguments) {
    if (!out.empty()) out += '\n';
    out += argument;
  }
  return out;
}

namespace {

// One argument from a line the splitting would cut: `-Dkey="value"` for a property with a plain key,
// else the whole line in double quotes.
std::string quotedWhole(std::string_view line) {
  const auto equals = line.find('=');
  if (line.starts_with("-D") && equals != std::string_view::npos && equals > 2) {
    const auto key = line.substr(2, equals - 2);
    // The key must split into exactly itself, which rules out blanks and open quotes:
    // `-Dnote=hello world` becomes `-Dnote="hello world"`, while `-Dmy key=a b` is quoted whole.
    if (logicalArguments(key) == std::vector<std::string>{std::string(key)})
      return std::string(line.substr(0, equals + 1)) + '"' + std::string(line.substr(equals + 1)) + '"';
  }
  return '"' + std::string(line) + '"';
}

}  // namespace

std::string textToSave(std::string_view draft, std::string_view saved) {
  std::vector<std::string> arguments;
  // The condition includes the size itself, so an unterminated last line is handled; start then
  // moves past the end and stops the loop.
  for (std::size_t start = 0; start <= draft.size();) {
    auto end = draft.find('\n', start);
    if (end == std::string_view::npos) end = draft.size();
    const auto line = text::trim(draft.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const auto split = logicalArguments(line);
    // A quote opened on one line and closed on a later one fails here, so the draft is then split
    // as a whole instead.
    if (!split) return oneArgumentPerLine(draft);
    const bool ownQuotes = line.find_first_of("\"'") != std::string_view::npos;
    // The first piece is skipped, since only later pieces can show that a blank cut a value.
    const bool cutValue = std::any_of(split->begin() + (split->empty() ? 0 : 1), split->end(),
                                      [](const std::string& piece) { return !piece.starts_with('-'); });
    if (cutValue && !ownQuotes)
      arguments.push_back(quotedWhole(line));
    else
      arguments.insert(arguments.end(), split->begin(), split->end());
  }
  // Compares arguments, not text, so a change in separators alone does not rewrite the saved text.
  // A saved text that cannot be split never compares equal.
  if (logicalArguments(saved) == arguments) return std::string(saved);
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += '\n';
    out += argument;
  }
  return out;
}

}  // namespace velmora::mac::IDEApplicationVMArgumentsPresentation
