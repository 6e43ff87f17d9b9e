// Splitting VM-parameters text into arguments, the quote-balance check and the validators.

#include <fmt/format.h>

#include <limits>

#include "project/vm_parameters.hpp"
#include "project/vm_parameters_chars.hpp"

namespace velmora::project {

using detail::char_at;
using detail::is_white;
using detail::TextChar;

// One pass tracks quotes and brace depth, and white space ends an argument just when neither is
// open. `-Da="x y" -Db=${p + 1}` gives two arguments, `-Da="x y"` and `-Db=${p + 1}`.
std::vector<std::string> split_vm_arguments(std::string_view text) {
  std::vector<std::string> arguments;
  std::string current;
  bool in_single = false;
  bool in_double = false;
  std::size_t brace_depth = 0;  // saturates rather than wrapping
  for (std::size_t i = 0; i < text.size();) {
    const TextChar c = char_at(text, i);
    const std::string_view bytes = text.substr(i, c.length);
    i += c.length;
    const bool quoted = in_single || in_double;
    // Inside one kind of quote the other kind is ordinary text, so `"it's"` stays balanced.
    if (c.code_point == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c.code_point == '"' && !in_single) {
      in_double = !in_double;
    } else if (c.code_point == '$' && !quoted && i < text.size() && text[i] == '{') {
      current += "${";
      ++i;
      if (brace_depth != std::numeric_limits<std::size_t>::max()) ++brace_depth;
      // A `}` within quotes does not close the expression: `${'}'}` ends at its second `}`.
      continue;
    } else if (c.code_point == '}' && !quoted && brace_depth > 0) {
      --brace_depth;
    } else if (is_white(c) && !quoted && brace_depth == 0) {
      // The test keeps runs of white space from producing empty arguments, while `""` survives
      // because its quotes are part of `current`. The clear is needed since a moved-from string
      // has unspecified content.
      if (!current.empty()) arguments.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += bytes;
  }
  if (!current.empty()) arguments.push_back(std::move(current));
  return arguments;
}

// Walking bytes is enough: both quotes are ASCII and never occur inside a multi-byte UTF-8
// sequence. The toggling matches that of the splitter.
Status validate_balanced_vm_parameter_quotes(std::string_view text) {
  bool in_single = false;
  bool in_double = false;
  for (const char c : text) {
    if (c == '\'' && !in_double) in_single = !in_single;
    if (c == '"' && !in_single) in_double = !in_double;
  }
  if (in_single || in_double) {
    return VelmoraError::message("cannot safely update malformed VM_PARAMETERS with an unmatched quote");
  }
  return ok();
}

namespace {

// True when every character is valid UTF-8, not white space, and not one of `forbidden`.
bool plain_token(std::string_view s, std::string_view forbidden) {
  for (std::size_t i = 0; i < s.size();) {
    const TextChar c = char_at(s, i);
    if (!c.valid || is_white(c)) return false;
    // The range test must come before the cast. U+0126 narrowed to one byte would be 0x26, which
    // is `&`, and a valid letter would be refused.
    if (c.code_point < 0x80 && forbidden.find(static_cast<char>(c.code_point)) != std::string_view::npos) return false;
    i += c.length;
  }
  return true;
}

// The explicit length keeps the leading NUL in the set; built from the literal alone, the view
// would be empty. Values may hold `=`, since the first one already ended the key.
constexpr std::string_view kKeyForbidden{"\0\"&'<=>", 7};
constexpr std::string_view kValueForbidden{"\0\"&'<>", 6};

}  // namespace

Status validate_vm_property_key(std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty() || !plain_token(trimmed, kKeyForbidden)) {
    return VelmoraError::message(fmt::format("invalid VM property key `{}`: use a plain -D property name", trimmed));
  }
  return ok();
}

Status validate_vm_property_value(std::string_view value) {
  if (value.empty() || text::trim(value) != value || !plain_token(value, kValueForbidden)) {
    return VelmoraError::message(fmt::format("invalid VM property value `{}`: use a plain -D property value", value));
  }
  return ok();
}

Status validate_vm_property_path_value(std::string_view path) {
  bool usable = !path.empty() && text::trim(path) == path;
  for (std::size_t i = 0; usable && i < path.size();) {
    const TextChar c = char_at(path, i);
    const char32_t cp = c.code_point;
    // `valid` is needed because a stray byte carries its raw value as code point: a lone 0xE9
    // would otherwise pass as U+00E9.
    usable = c.valid && cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F) && cp != '"' && cp != '$' && cp != '\'';
    i += c.length;
  }
  if (!usable) return VelmoraError::message(fmt::format("invalid IDE console capture path `{}`", path));
  return ok();
}

}  // namespace velmora::project
