/*
 * Splits a raw argument area into arguments and renders them, or a bare process name, as one
 * display line. The parser checks bounds and UTF-8 first; the renderer decodes again to find
 * control characters, and gives up on bytes that do not decode.
 */
#include "platform/ps_command_line.hpp"

#include "text/text.hpp"

namespace velmora::platform {
namespace {

constexpr std::size_t kArgumentAreaByteLimit = 2'097'152;
constexpr std::size_t kArgumentCountLimit = 8192;

bool is_control_character(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::optional<std::vector<std::string>> parse_process_argument_area(const std::string& area) {
  // The final NUL checked here means the search below finds an end for each argument.
  if (area.empty() || area.size() > kArgumentAreaByteLimit || area.back() != '\0') return std::nullopt;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < area.size()) {
    if (arguments.size() >= kArgumentCountLimit) return std::nullopt;
    const std::size_t end = area.find('\0', start);
    std::string argument = area.substr(start, end - start);
    if (!text::is_valid_utf8(argument)) return std::nullopt;
    arguments.push_back(std::move(argument));
    start = end + 1;
  }
  return arguments;
}

bool append_argument_as_ps_shows(std::string& out, std::string_view argument) {
  std::size_t clean = 0;  // start of the run not yet appended
  std::size_t at = 0;
  while (at < argument.size()) {
    const auto byte = static_cast<unsigned char>(argument[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      ++at;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = text::decode_one(argument.substr(at), &c);
    if (n == 0) return false;
    if (is_control_character(c)) {
      // Flushes the pending run before the replacement, so "a\tb\nc" becomes "a?b c". A control
      // character of two bytes still gives one "?".
      out.append(argument, clean, at - clean);
      out.push_back(c == U'\n' ? ' ' : '?');
      clean = at + n;
    }
    at += n;
  }
  out.append(argument, clean, std::string_view::npos);
  return true;
}

std::optional<std::string> command_line_as_ps_shows(const std::vector<std::string>& arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) joined.push_back(' ');
    if (!append_argument_as_ps_shows(joined, arguments[i])) return std::nullopt;
  }
  // Trimming the joined text drops the space a trailing empty argument leaves, but inner ones
  // stay: "a", "", "b", "" gives "a", two spaces, "b".
  return std::string(text::trim(joined));
}

std::string named_command_as_ps_shows(std::string_view name, bool zombie) {
  std::string command = "[" + std::string(name) + "]";
  if (zombie) command += " <defunct>";
  return command;
}

}  // namespace velmora::platform
