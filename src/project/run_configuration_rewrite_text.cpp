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
  if (s.substr(i, word.size()) != word || word_before(s, i)) return std::nullopt;
  std::size_t j = skip_space(s, i + word.size());
  if (j >= s.size() || s[j] != '=') return std::nullopt;
  return skip_space(s, j + 1);
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The first `<option\b[^>]*\bname\s*=\s*"VM_PARAMETERS"[^>]*/?>` in the element.
std::optional<Span> find_vm_parameters_tag(std::string_view c) {
  constexpr std::string_view open = "<option";
  constexpr std::string_view quoted = "\"VM_PARAMETERS\"";
  for (std::size_t i = c.find(open); i != std::string_view::npos; i = c.find(open, i + 1)) {
    std::size_t after = i + open.size();
    if (word_at(c, after)) continue;
    std::size_t close = c.find('>', after);
    if (close == std::string_view::npos) return std::nullopt;
    for (std::size_t p = c.find("name", after); p != std::string_view::npos && p < close; p = c.find("name", p + 1)) {
      auto v = attribute_start(c, p, "name");
      if (v && *v < close && c.substr(*v, quoted.size()) == quoted) return Span{i, close + 1};
    }
  }
  return std::nullopt;
}

// The first `\bvalue\s*=\s*"[^"]*"` in the tag.
std::optional<Span> find_value_attribute(std::string_view t) {
  for (std::size_t p = t.find("value"); p != std::string_view::npos; p = t.find("value", p + 1)) {
    auto v = attribute_start(t, p, "value");
    if (!v || *v >= t.size() || t[*v] != '"') continue;
    std::size_t end = t.find('"', *v + 1);
    if (end != std::string_view::npos) return Span{p, end + 1};
  }
  return std::nullopt;
}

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

std::string splice_element_text(std::string_view text, std::size_t begin, std::size_t end,
                                std::string_view replacement) {
  std::string out(text.substr(0, begin));
  out += replacement;
  out += text.substr(end);
  return out;
}

Result<std::string> set_vm_parameters_option_value(std::string_view c, std::string_view vm_parameters) {
  std::string attribute = "value=\"" + escape_xml_attribute(vm_parameters) + "\"";
  std::optional<Span> tag = find_vm_parameters_tag(c);
  if (!tag) return insert_after_start_tag(c, "<option name=\"VM_PARAMETERS\" " + attribute + " />");

  std::string_view t = c.substr(tag->begin, tag->end - tag->begin);
  std::string replaced;
  if (auto value = find_value_attribute(t)) {
    replaced = splice_element_text(t, value->begin, value->end, attribute);
  } else {
    std::size_t split = t.rfind("/>");
    if (split == std::string_view::npos) split = t.rfind('>');
    if (split == std::string_view::npos) return VelmoraError::message("VM_PARAMETERS option tag is malformed");
    replaced = std::string(text::trim_end(t.substr(0, split)));
    replaced += ' ';
    replaced += attribute;
    replaced += t.substr(split);
  }
  return splice_element_text(c, tag->begin, tag->end, replaced);
}

Result<std::string> insert_intellij_output_file(std::string_view c, std::string_view capture_path) {
  return insert_after_start_tag(c,
                                "<output_file path=\"" + escape_xml_attribute(capture_path) + "\" is_save=\"true\" />");
}

}  // namespace velmora::project
