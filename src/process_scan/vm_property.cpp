/*
 * Finds JVM system properties in two kinds of input. Argument lists are matched by prefix, one
 * argument at a time, and the readers differ in how they treat repeats, blanks and bare spellings.
 * Flat command-line text has no argument borders, so there a match counts only if the characters
 * around it delimit a token. The process lookup applies that text test to the rows of one
 * observation.
 */
#include "process_scan/vm_property.hpp"

#include "process_scan/ps_observation.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {

namespace {

std::string bare_spelling(std::string_view name) { return "-D" + std::string(name); }
// The equals sign belongs to the prefix, so a search for "port" does not accept "-Dportal=1".
std::string prefix_of(std::string_view name) { return bare_spelling(name) + "="; }

// A character that may stand next to a property token on a command line.
bool is_token_edge(char32_t c) noexcept { return c == U'"' || c == U'\'' || text::is_unicode_white_space(c); }

// Decodes the character that ends just before `at`. White space can take several bytes: for U+00A0
// in bytes 3 and 4 and `at` 5, the loop moves start from 4 back to 3.
bool edge_before(std::string_view s, std::size_t at) noexcept {
  if (at == 0) return true;
  std::size_t start = at - 1;
  while (start > 0 && !text::is_char_boundary(s, start)) --start;
  char32_t c = 0;
  const std::size_t length = text::decode_one(s.substr(start, at - start), &c);
  // The decoded length must fill the whole gap up to `at`; otherwise the bytes in between are not
  // one complete character and do not count as an edge.
  return length == at - start && is_token_edge(c);
}

// A decoded length of 0 means that no valid character follows, and that is not an edge.
bool edge_after(std::string_view s, std::size_t at) noexcept {
  if (at == s.size()) return true;
  char32_t c = 0;
  return text::decode_one(s.substr(at), &c) != 0 && is_token_edge(c);
}

}  // namespace

std::optional<std::string> exact_vm_property(const std::vector<std::string>& arguments, std::string_view name) {
  const std::string prefix = prefix_of(name);
  std::optional<std::string> value;
  // Kept apart from `value` because a blank occurrence counts too: "-Dp=" followed by "-Dp=x"
  // gives nothing, not "x".
  bool seen = false;
  for (const std::string& argument : arguments) {
    if (!argument.starts_with(prefix)) continue;
    if (seen) return std::nullopt;
    seen = true;
    const std::string_view trimmed = text::trim(std::string_view(argument).substr(prefix.size()));
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  return value;
}

std::vector<std::optional<std::string>> exact_vm_property_occurrences(const std::vector<std::string>& arguments,
                                                                      std::string_view name) {
  const std::string bare = bare_spelling(name);
  const std::string prefix = prefix_of(name);
  std::vector<std::optional<std::string>> occurrences;
  for (const std::string& argument : arguments) {
    // The bare form is compared as a whole, so "-Dp" is recorded as an occurrence without a value,
    // while "-Dpq" is not recorded.
    if (argument == bare) {
      occurrences.emplace_back(std::nullopt);
    } else if (argument.starts_with(prefix)) {
      occurrences.emplace_back(argument.substr(prefix.size()));
    }
  }
  return occurrences;
}

UniqueExactVmProperty unique_exact_vm_property(const std::vector<std::string>& arguments, std::string_view name) {
  const auto occurrences = exact_vm_property_occurrences(arguments, name);
  if (occurrences.empty()) return {};
  if (occurrences.size() > 1) return {.ambiguous = true, .value = std::nullopt};
  const auto& only = occurrences.front();
  // Trimming only decides whether the value is blank; the value returned below keeps its
  // surrounding white space.
  if (!only || text::trim(*only).empty()) return {.ambiguous = true, .value = std::nullopt};
  return {.ambiguous = false, .value = *only};
}

NumericVmProperty exact_optional_numeric_vm_property(const std::vector<std::string>& arguments, std::string_view name) {
  using Kind = NumericVmProperty::Kind;
  const std::string prefix = prefix_of(name);
  // Points into the caller's vector, which stays unchanged during the call, so nothing is copied.
  const std::string* found = nullptr;
  for (const std::string& argument : arguments) {
    if (!argument.starts_with(prefix)) continue;
    if (found != nullptr) return {Kind::invalid, 0};
    found = &argument;
  }
  if (found == nullptr) return {Kind::absent, 0};
  // The 16-bit target sets the range: "65535" is a value, "65536" is invalid. An empty rest is
  // invalid too, not absent, since the property was given.
  const auto value = text::parse_decimal<std::uint16_t>(std::string_view(*found).substr(prefix.size()));
  if (!value) return {Kind::invalid, 0};
  return {Kind::value, *value};
}

bool process_command_line_has_exact_vm_property(std::string_view command_line, std::string_view name,
                                                std::string_view value) {
  const std::string_view trimmed_name = text::trim(name);
  // An empty name would reduce the needle to "-D=" plus the value, which names no property.
  if (trimmed_name.empty()) return false;
  const std::string needle = prefix_of(trimmed_name) + std::string(value);
  // A hit with a wrong edge does not end the search. For p and 1 in "-Dp=12 -Dp=1", the hit at 0
  // is followed by "2" and rejected, then the one at 7 ends the text and matches.
  for (std::size_t at = command_line.find(needle); at != std::string_view::npos;
       at = command_line.find(needle, at + 1)) {
    if (edge_before(command_line, at) && edge_after(command_line, at + needle.size())) return true;
  }
  return false;
}

Result<std::optional<std::uint32_t>> find_other_process_with_exact_vm_property(std::string_view name,
                                                                               std::string_view value,
                                                                               std::uint32_t excluded_pid) {
  const ProcessObservation observation = TRY(collect_process_observation());
  for (const ProcessRow& row : observation.rows) {
    // Lets a caller leave out one process, such as itself, that may carry the same property.
    if (row.pid == excluded_pid) continue;
    if (process_command_line_has_exact_vm_property(row.command, name, value)) return row.pid;
  }
  return std::nullopt;
}

}  // namespace velmora::process_scan
