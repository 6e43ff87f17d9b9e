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
    const auto length = std::max<std::size_t>(1, text::decode_one(text.substr(at), &c));
    const auto piece = text.substr(at, length);
    at += length;
    if (c == U'\'' && !quoted) {
      single = !single;
    } else if (c == U'"' && !single) {
      quoted = !quoted;
    } else if (c == U'$' && !single && !quoted && at < text.size() && text[at] == '{') {
      current += "${";
      ++at;
      ++depth;
      continue;
    } else if (c == U'}' && !single && !quoted && depth > 0) {
      --depth;
    } else if (text::is_unicode_white_space(c) && !single && !quoted && depth == 0) {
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

}  // namespace velmora::mac::IDEApplicationVMArgumentsPresentation
