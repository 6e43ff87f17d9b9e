// Raw attribute reading of one tag's text, and escaping for a double-quoted XML attribute.

#include "project/vm_parameters.hpp"
#include "project/vm_parameters_chars.hpp"
#include "project/word_boundary.hpp"

namespace velmora::project {

namespace {

using detail::word_at;
using detail::word_before;

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

std::size_t skip_white(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const detail::TextChar c = detail::char_at(s, i);
    if (!detail::is_white(c)) break;
    i += c.length;
  }
  return i;
}

struct AttributeMatch {
  std::string_view name;
  std::string_view value;
  std::size_t end;
};

// `name \s* = \s* ("..." | '...')` starting exactly at `at`, after a word boundary.
std::optional<AttributeMatch> match_at(std::string_view s, std::size_t at) {
  // A boundary exists where the word state differs on the two sides. In `1name="x"` the digit is
  // no name start, but it keeps `name` from matching behind it.
  if (!name_start(s[at]) || word_before(s, at) == word_at(s, at)) return std::nullopt;
  std::size_t i = at + 1;
  while (i < s.size() && name_char(s[i])) ++i;
  const std::string_view name = s.substr(at, i - at);
  i = skip_white(s, i);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  i = skip_white(s, i + 1);
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
  // The first quote of the opening kind closes the value, so the other kind may stand inside, as
  // in `a='say "hi"'`.
  const std::size_t close = s.find(s[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return AttributeMatch{name, s.substr(i + 1, close - i - 1), close + 1};
}

}  // namespace

std::optional<std::string> xmlish_attribute_value(std::string_view attributes, std::string_view name) {
  for (std::size_t i = 0; i < attributes.size();) {
    if (const auto match = match_at(attributes, i)) {
      if (match->name == name) return std::string{match->value};
      // Jumping over the whole attribute keeps its value from being searched: for `name`, the text
      // `a='name="x"' name="y"` gives `y`.
      i = match->end;
      continue;
    }
    // After a failed match the walk moves by a whole character, so no attempt starts in the middle
    // of a multi-byte sequence.
    i += detail::char_at(attributes, i).length;
  }
  return std::nullopt;
}

// Each source character is handled once and the output is not read again, so an existing `&lt;`
// becomes `&amp;lt;` and reads back as written. The apostrophe is copied, which is why the result
// fits just a double-quoted attribute.
std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace velmora::project
