// Editing -D properties: set a plain value, set a path value, remove. Each walks the split
// arguments, drops the key's assignments, refuses malformed ones, and joins with single spaces.

#include <fmt/format.h>

#include "project/vm_parameters.hpp"
#include "project/vm_parameters_chars.hpp"

namespace velmora::project {

namespace {

struct EditRules {
  bool empty_assignment_allowed;  // `-DK=` and a trailing `-DK =` are dropped, not refused
  std::string_view verb;          // "replace" or "remove"
};

VelmoraError malformed(const EditRules& rules, std::string_view key, std::string_view missing) {
  return VelmoraError::message(
      fmt::format("cannot safely {} malformed reserved VM property `-D{}` without {}", rules.verb, key, missing));
}

// The arguments of `text` without any assignment of `key` (already validated and trimmed).
Result<std::vector<std::string>> without_property(std::string_view text, std::string_view key, const EditRules& rules) {
  const std::string flag = "-D" + std::string{key};
  const std::string prefix = flag + "=";
  // The splitter leaves quotes in place, so a kept argument goes back exactly as written, inner
  // white space included. Just the separators between arguments are normalized.
  std::vector<std::string> arguments = split_vm_arguments(text);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < arguments.size();) {
    std::string& argument = arguments[i];
    // The prefix ends in `=`, so key `a.b` does not match `-Da.bc=1`. An assignment is dropped by
    // stepping over it without adding it to `kept`.
    if (argument.starts_with(prefix)) {
      if (argument.size() == prefix.size() && !rules.empty_assignment_allowed) {
        return malformed(rules, key, "a value");
      }
      i += 1;
    } else if (argument == flag) {
      // A bare flag at the end is refused under every rule set, removal included; an empty
      // assignment needs at least its `=`.
      if (i + 1 >= arguments.size()) return malformed(rules, key, "a value");
      const std::string& next = arguments[i + 1];
      // `-DK = v` arrives as three arguments, so the index moves by 3, or by 2 when the `=` is the
      // last one.
      if (next == "=") {
        if (i + 2 >= arguments.size()) {
          if (!rules.empty_assignment_allowed) return malformed(rules, key, "a value");
          i += 2;
        } else {
          i += 3;
        }
      } else if (next.starts_with('=')) {
        i += 2;
      } else {
        return malformed(rules, key, "an assignment");
      }
    } else {
      // Moving is fine here because the index just goes forward and no later step reads this slot
      // again.
      kept.push_back(std::move(argument));
      i += 1;
    }
  }
  return kept;
}

std::string join(const std::vector<std::string>& arguments) { return fmt::format("{}", fmt::join(arguments, " ")); }

constexpr EditRules kPlainSet{false, "replace"};
constexpr EditRules kPathSet{true, "replace"};
constexpr EditRules kRemove{true, "remove"};

}  // namespace

// Old assignments are taken out and one new one is appended, so the property may change position:
// setting `a` to `3` in `-Da=1 -Db=2` gives `-Db=2 -Da=3`.
Result<std::string> set_vm_property_value(std::string_view text, std::string_view key, std::string_view value) {
  TRY(validate_vm_property_key(key));
  TRY(validate_vm_property_value(value));
  // This must come before the split: an open quote would swallow the rest of the text into one
  // argument and hide later assignments of the key.
  TRY(validate_balanced_vm_parameter_quotes(text));
  const std::string_view trimmed = text::trim(key);
  std::vector<std::string> arguments = TRY(without_property(text, trimmed, kPlainSet));
  arguments.push_back(fmt::format("-D{}={}", trimmed, value));
  return join(arguments);
}

Result<std::string> set_vm_path_property_value(std::string_view text, std::string_view key, std::string_view path) {
  TRY(validate_vm_property_key(key));
  TRY(validate_vm_property_path_value(path));
  TRY(validate_balanced_vm_parameter_quotes(text));
  const std::string_view trimmed = text::trim(key);
  std::vector<std::string> arguments = TRY(without_property(text, trimmed, kPathSet));
  // Without quotes the splitter would cut the path at its first space. The path check has already
  // refused `"`, so the path cannot close these quotes early.
  if (detail::contains_white(path)) {
    arguments.push_back(fmt::format("-D{}=\"{}\"", trimmed, path));
  } else {
    arguments.push_back(fmt::format("-D{}={}", trimmed, path));
  }
  return join(arguments);
}

Result<std::string> remove_vm_property(std::string_view text, std::string_view key) {
  TRY(validate_vm_property_key(key));
  TRY(validate_balanced_vm_parameter_quotes(text));
  return join(TRY(without_property(text, text::trim(key), kRemove)));
}

}  // namespace velmora::project
