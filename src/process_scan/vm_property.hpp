#pragma once
// Exact "-D" system properties of a JVM, read from its argument list or its command-line
// text. The spelling "-D<name>=<value>" is compared byte for byte; a bare "-D<name>" is a
// separate spelling. Pure functions that never fail, except the process lookup at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::process_scan {

// The value of the only argument spelled "-D<name>=...", trimmed of Unicode white space.
// Nothing when no argument has that prefix, when two or more do, or when the value is blank.
std::optional<std::string> exact_vm_property(const std::vector<std::string>& arguments, std::string_view name);

// Every occurrence in order: the untrimmed value of "-D<name>=value", or nothing for a bare
// "-D<name>".
std::vector<std::optional<std::string>> exact_vm_property_occurrences(const std::vector<std::string>& arguments,
                                                                      std::string_view name);

// Absent (no occurrence), one value as written, or ambiguous (a bare or blank single
// occurrence, or several occurrences).
struct UniqueExactVmProperty {
  bool ambiguous = false;
  std::optional<std::string> value;

  friend bool operator==(const UniqueExactVmProperty&, const UniqueExactVmProperty&) = default;
};
UniqueExactVmProperty unique_exact_vm_property(const std::vector<std::string>& arguments, std::string_view name);

// Absent, a 16-bit decimal value, or invalid (given twice, empty, not all ASCII digits, or
// above 65535).
struct NumericVmProperty {
  enum class Kind { absent, value, invalid };
  Kind kind = Kind::absent;
  std::uint16_t value = 0;

  friend bool operator==(const NumericVmProperty&, const NumericVmProperty&) = default;
};
NumericVmProperty exact_optional_numeric_vm_property(const std::vector<std::string>& arguments, std::string_view name);

// True when the text holds "-D<name>=<value>" (name trimmed of Unicode white space, value
// untouched) as a whole token: bounded on both sides by the text's ends, Unicode white space
// or a double or single quote. An empty name never matches.
bool process_command_line_has_exact_vm_property(std::string_view command_line, std::string_view name,
                                                std::string_view value);

// The first process in pid order, other than `excluded_pid`, whose observed command line holds
// "-D<name>=<value>" as process_command_line_has_exact_vm_property tests it; nothing when none
// does. Takes one process observation (collect_process_observation) and fails only with its error.
Result<std::optional<std::uint32_t>> find_other_process_with_exact_vm_property(std::string_view name,
                                                                               std::string_view value,
                                                                               std::uint32_t excluded_pid);

}  // namespace velmora::process_scan
