// Reading -D properties: the strict argument-based read and the tolerant text scans.

#include "project/vm_parameters.hpp"
#include "project/vm_parameters_chars.hpp"

namespace velmora::project {

namespace {

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The value with one pair of matching quotes removed; none when a quote stands at either end
// in any other way.
std::optional<std::string> unquote(std::string_view value) {
  // An empty value is legitimate, so `-Dk=` reads as the empty text and not as malformed.
  if (value.empty()) return std::string{};
  const bool front = is_quote(value.front());
  const bool back = is_quote(value.back());
  if (!front && !back) return std::string{value};
  // The size test matters for a lone quote, whose front and back are the same character and would
  // otherwise pass as a pair.
  if (value.size() >= 2 && front && value.front() == value.back())
    return std::string{value.substr(1, value.size() - 2)};
  return std::nullopt;
}

// How the tolerant scan ends a plain value.
enum class PlainValue { to_white_space, braced_expression };

// Each round finds the next `-D<key>`, checks what stands around it and overwrites `result`, so
// the last match wins. The search resumes behind the consumed value, so a look-alike inside a
// quoted value is not taken for an assignment.
std::optional<std::string> scan_property(std::string_view text, std::string_view key, PlainValue plain) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return std::nullopt;
  const std::string needle = "-D" + std::string{trimmed};
  std::optional<std::string> result;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return result;
    from = at + needle.size();
    if (at > 0 && !detail::previous_is_white(text, at)) continue;
    std::size_t i = from;
    while (i < text.size() && detail::is_ascii_white(text[i])) ++i;
    // This also rejects longer names: for key `gw.port`, the text `-Dgw.portal=1` has an `a` here
    // and not `=`.
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && detail::is_ascii_white(text[i])) ++i;
    // A trailing `-Dk=` counts as an occurrence with an empty value and replaces any value found
    // earlier.
    if (i >= text.size()) {
      result = std::string{};
      return result;
    }
    if (is_quote(text[i])) {
      if (i + 1 >= text.size()) return std::nullopt;
      const std::size_t close = text.find(text[i], i + 1);
      // An unclosed quote gives up the whole scan, including values already found.
      if (close == std::string_view::npos) return std::nullopt;
      result = std::string{text.substr(i + 1, close - i - 1)};
      from = close + 1;
      continue;
    }
    // White space inside the braces belongs to the value: `${a + 1}` is returned whole, where the
    // plain rule would stop after `${a`.
    if (plain == PlainValue::braced_expression && text.substr(i).starts_with("${")) {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      result = std::string{text.substr(i, close + 1 - i)};
      from = close + 1;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !detail::is_ascii_white(text[end])) ++end;
    // The loop above stops at ASCII white space alone, so the slice can still have other white
    // space at its ends for the trim to take off.
    result = std::string{text::trim(text.substr(i, end - i))};
    from = end;
  }
}

}  // namespace

std::optional<std::vector<std::string>> extract_vm_property_values(std::string_view text, std::string_view key) {
  // The split is reliable just for balanced quotes; an open one would glue all following arguments
  // together.
  if (!validate_vm_property_key(key) || !validate_balanced_vm_parameter_quotes(text)) return std::nullopt;
  const std::string flag = "-D" + std::string{text::trim(key)};
  const std::string prefix = flag + "=";
  const std::vector<std::string> arguments = split_vm_arguments(text);
  std::vector<std::string> values;
  // The index steps over every argument an assignment uses, so the `v` of `-Dk = v` is not
  // examined again as an argument of its own.
  for (std::size_t i = 0; i < arguments.size();) {
    const std::string& argument = arguments[i];
    std::optional<std::string> value;
    if (argument.starts_with(prefix)) {
      value = unquote(std::string_view{argument}.substr(prefix.size()));
      i += 1;
    } else if (argument == flag) {
      if (i + 1 >= arguments.size()) return std::nullopt;
      const std::string& next = arguments[i + 1];
      if (next == "=") {
        // A trailing `-Dk =` makes the read fail, while `-Dk=` above yields an empty value.
        if (i + 2 >= arguments.size()) return std::nullopt;
        value = unquote(arguments[i + 2]);
        i += 3;
      } else if (next.starts_with('=')) {
        value = unquote(std::string_view{next}.substr(1));
        i += 2;
      } else {
        return std::nullopt;
      }
    } else {
      i += 1;
      continue;
    }
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

std::optional<std::string> extract_vm_property(std::string_view text, std::string_view key) {
  return scan_property(text, key, PlainValue::to_white_space);
}

std::optional<std::string> extract_vm_property_with_braced_expression(std::string_view text) {
  return scan_property(text, "gw.port", PlainValue::braced_expression);
}

}  // namespace velmora::project
