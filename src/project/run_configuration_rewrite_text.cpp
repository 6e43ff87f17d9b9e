/*
 * Edits a configuration element as plain text by finding byte offsets and splicing, so the
 * formatting around an edit is kept. Setting the VM parameters looks for the option's tag, then
 * for a quoted value inside it; depending on what is found, it replaces the value, adds the
 * attribute or inserts a whole option line. The new value is escaped for the quotes that will
 * surround it before it is spliced in. Offsets are relative to the view a helper was given, so
 * those found within a tag do not fit the whole element.
 */
#include <optional>
#include <string>

#include "project/run_configuration_rewrite.hpp"
#include "project/vm_parameters.hpp"
#include "project/word_boundary.hpp"
#include "text/text.hpp"

namespace velmora::project {
namespace {

using detail::word_at;
using detail::word_before;

// Skips Unicode white space from i.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = text::decode_one(s.substr(i), &c);
    if (n == 0 || !text::is_unicode_white_space(c)) break;
    i += n;
  }
  return i;
}

// `\bword\s*=\s*` at i: the offset after the last white space, or nothing.
std::optional<std::size_t> attribute_start(std::string_view s, std::size_t i, std::string_view word) {
  // The check of the preceding character keeps `name` from matching inside a longer word such as
  // `myname`. For `name = "x"` with i at 0 the result is 7, the offset of the opening quote.
  if (s.substr(i, word.size()) != word || word_before(s, i)) return std::nullopt;
  std::size_t j = skip_space(s, i + word.size());
  if (j >= s.size() || s[j] != '=') return std::nullopt;
  return skip_space(s, j + 1);
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// An attribute value written `"…"` or `'…'` at i: the span of the text between the quotes.
struct QuotedValue {
  Span inner;
  char quote;
};

std::optional<QuotedValue> quoted_value_at(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return std::nullopt;
  std::size_t end = s.find(s[i], i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return QuotedValue{Span{i + 1, end}, s[i]};
}

// The start tag of the first `VM_PARAMETERS` option in the element (`<option\b[^>]*\bname\s*=\s*`
// then `"VM_PARAMETERS"` or `'VM_PARAMETERS'`, then `[^>]*/?>`), and the quote of its name.
struct OptionTag {
  Span tag;
  char quote;
};

std::optional<OptionTag> find_vm_parameters_tag(std::string_view c) {
  constexpr std::string_view open = "<option";
  constexpr std::string_view wanted = "VM_PARAMETERS";
  for (std::size_t i = c.find(open); i != std::string_view::npos; i = c.find(open, i + 1)) {
    std::size_t after = i + open.size();
    // A word character right here means a longer tag name, such as `options`, which is skipped.
    if (word_at(c, after)) continue;
    std::size_t close = c.find('>', after);
    if (close == std::string_view::npos) return std::nullopt;
    for (std::size_t p = c.find("name", after); p != std::string_view::npos && p < close; p = c.find("name", p + 1)) {
      // The opening quote must lie before the end of the tag, or the match could come from text
      // that follows it.
      auto v = attribute_start(c, p, "name");
      if (!v || *v >= close || (c[*v] != '"' && c[*v] != '\'')) continue;
      const char quote = c[*v];
      // The same quote must come directly after the name, so `VM_PARAMETERS_OLD` does not match.
      if (c.substr(*v + 1, wanted.size()) == wanted && c.substr(*v + 1 + wanted.size()).starts_with(quote)) {
        return OptionTag{Span{i, close + 1}, quote};
      }
    }
  }
  return std::nullopt;
}

// The first `\bvalue\s*=\s*` followed by a double- or single-quoted value in the tag.
std::optional<QuotedValue> find_value_attribute(std::string_view t) {
  for (std::size_t p = t.find("value"); p != std::string_view::npos; p = t.find("value", p + 1)) {
    auto v = attribute_start(t, p, "value");
    if (!v) continue;
    if (auto quoted = quoted_value_at(t, *v)) return quoted;
  }
  return std::nullopt;
}

// The value escaped for an attribute delimited by `quote`.
std::string escape_for_quote(std::string_view value, char quote) {
  // Apostrophes left by the general escaping matter only between single quotes, where one would
  // end the value early.
  std::string escaped = escape_xml_attribute(value);
  if (quote == '"') return escaped;
  std::string out;
  out.reserve(escaped.size());
  for (char ch : escaped) {
    if (ch == '\'') {
      out += "&apos;";
    } else {
      out += ch;
    }
  }
  return out;
}

// Inserts after the first `>` of the text, indented by eight spaces; what followed the start tag
// comes after the new line unchanged.
Result<std::string> insert_after_start_tag(std::string_view c, std::string_view line) {
  std::size_t gt = c.find('>');
  if (gt == std::string_view::npos) return VelmoraError::message("Application configuration XML is malformed");
  std::string out(c.substr(0, gt + 1));
  out += "\n        ";
  out += line;
  out += c.substr(gt + 1);
  return out;
}

}  // namespace

// Needs begin <= end <= text.size(); equal offsets insert without removing anything. For example,
// `abcdef` with 2, 4 and `X` gives `abXef`.
std::string splice_element_text(std::string_view text, std::size_t begin, std::size_t end,
                                std::string_view replacement) {
  std::string out(text.substr(0, begin));
  out += replacement;
  out += text.substr(end);
  return out;
}

Result<std::string> set_vm_parameters_option_value(std::string_view c, std::string_view vm_parameters) {
  std::optional<OptionTag> found = find_vm_parameters_tag(c);
  if (!found) {
    return insert_after_start_tag(
        c, "<option name=\"VM_PARAMETERS\" value=\"" + escape_for_quote(vm_parameters, '"') + "\" />");
  }

  const Span tag = found->tag;
  // The value is edited within this slice of the tag first; the final splice then puts the whole
  // slice back into the element.
  std::string_view t = c.substr(tag.begin, tag.end - tag.begin);
  std::string replaced;
  if (auto value = find_value_attribute(t)) {
    // Only the text between the quotes changes; the quote style stays the one found.
    replaced =
        splice_element_text(t, value->inner.begin, value->inner.end, escape_for_quote(vm_parameters, value->quote));
  } else {
    // The split falls before the tag's closing characters, and white space ahead of it is trimmed.
    // A tag ending in `name="VM_PARAMETERS" />` thus ends in `name="VM_PARAMETERS"
    // value="-Xmx1g"/>` when the new value is `-Xmx1g`.
    std::size_t split = t.rfind("/>");
    if (split == std::string_view::npos) split = t.rfind('>');
    if (split == std::string_view::npos) return VelmoraError::message("VM_PARAMETERS option tag is malformed");
    const char quote = found->quote;
    replaced = std::string(text::trim_end(t.substr(0, split)));
    replaced += " value=";
    replaced += quote;
    replaced += escape_for_quote(vm_parameters, quote);
    replaced += quote;
    replaced += t.substr(split);
  }
  return splice_element_text(c, tag.begin, tag.end, replaced);
}

Result<std::string> insert_intellij_output_file(std::string_view c, std::string_view capture_path) {
  return insert_after_start_tag(c,
                                "<output_file path=\"" + escape_xml_attribute(capture_path) + "\" is_save=\"true\" />");
}

}  // namespace velmora::project
