/*
 * Finds, resolves and rewrites the `-Dgw.<...>.env` property in VM-parameters text. One walk over
 * the split arguments yields the last complete assignment with its byte span; the readers use its
 * key and value and the setter its span, so they agree on which assignment counts. Inspection then
 * expands `$NAME$` and `${NAME}` in the value from the configuration's own environment entries and
 * reports a failure as unresolved. Expansion and name lookup call each other, sharing a cache of
 * finished values and a set of names in progress that stops cycles.
 */
#include "project/zedorizid_environment.hpp"

#include <vector>

#include <fmt/format.h>

#include "project/vm_parameters.hpp"
#include "text/text.hpp"

namespace velmora::project {
namespace {

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = text::decode_one(s.substr(i), &c);
    if (n == 0) return false;
    if (text::is_unicode_white_space(c)) return true;
    i += n;
  }
  return false;
}

// A `$` in a name would clash with the delimiters of `$NAME$`, and an environment variable cannot
// hold NUL.
bool usable_name(std::string_view name) {
  return !text::trim(name).empty() && name.find('$') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Where an argument of the walk sits in the text.
struct Located {
  std::string text;
  std::size_t begin;
  std::size_t end;
};

std::vector<Located> locate_arguments(std::string_view vm) {
  std::vector<Located> out;
  std::size_t from = 0;
  for (auto& argument : split_vm_arguments(vm)) {
    // Searching from the end of the previous argument gives repeated arguments their own place:
    // `-Da -Da` yields the spans 0 to 3 and 4 to 7.
    std::size_t at = vm.find(argument, from);
    if (at == std::string_view::npos) break;  // cannot happen: arguments are pieces of the text
    // The size has to be read before the move on the next line.
    from = at + argument.size();
    out.push_back({std::move(argument), at, from});
  }
  return out;
}

struct Found {
  ZedorizidEnvironmentAssignment assignment;
  std::size_t begin;  // byte span of the arguments that make up the assignment
  std::size_t end;
};

struct Walk {
  bool usable = true;  // false: unbalanced quotes, or a value with unusable quotes
  std::optional<Found> last;
};

// The argument walk of the reader: the last complete assignment and where it stands.
Walk walk_assignments(std::string_view vm) {
  if (!validate_balanced_vm_parameter_quotes(vm)) return {false, std::nullopt};
  auto arguments = locate_arguments(vm);
  std::optional<Found> last;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i].text;
    if (!argument.starts_with("-Dgw.")) continue;
    std::string_view rest = argument.substr(5);
    std::size_t eq = rest.find('=');
    // In `-Dgw.pc.env=dev` the rest is `pc.env=dev`, `eq` is 6 and the key part `pc.env`. Without
    // `=`, `eq` is npos and the whole rest is the key part, which lets the spaced forms through
    // the same check.
    std::string_view key_part = rest.substr(0, eq);
    if (!key_part.ends_with(".env") || has_white_space(key_part)) continue;
    std::string value;
    std::size_t last_index = i;
    if (eq != std::string_view::npos) {
      value = rest.substr(eq + 1);
    } else if (i + 1 < arguments.size() && arguments[i + 1].text == "=") {
      last_index = i + 1;
      if (i + 2 < arguments.size()) {
        last_index = i + 2;
        value = arguments[i + 2].text;
      }
    } else if (i + 1 < arguments.size() && arguments[i + 1].text.starts_with("=")) {
      last_index = i + 1;
      value = arguments[i + 1].text.substr(1);
    } else {
      // A bare flag without any `=` is no assignment, so an earlier one stays the last.
      continue;
    }
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    if (!value.empty() && (quote(value.front()) || quote(value.back()))) {
      // Mismatched quotes make the whole walk unusable, even if an earlier assignment was
      // complete.
      if (value.size() < 2 || value.front() != value.back()) return {false, std::nullopt};
      value = value.substr(1, value.size() - 2);
    }
    // Overwriting makes the last assignment win. The span runs from the flag to the last argument
    // used, so a spaced form can be replaced as a whole.
    last = Found{{fmt::format("gw.{}", key_part), std::move(value)}, arguments[i].begin, arguments[last_index].end};
    // Skips the value, which could itself look like a `-Dgw.` argument.
    i = last_index;
  }
  return {true, std::move(last)};
}

}  // namespace

// Merges the `;`-separated ENV_VARIABLES option with the `env` entries. One malformed entry or
// contradiction gives none for the whole map instead of dropping that entry.
std::optional<TextMap> raw_application_environment_values(const IdeaRunConfiguration& configuration) {
  TextMap variables;
  auto option = configuration.options.find("ENV_VARIABLES");
  if (option != configuration.options.end() && option->second) {
    std::string_view all = *option->second;
    while (true) {
      std::size_t semicolon = all.find(';');
      // Without a further `;` the position is npos and this takes the rest of the text. Empty
      // entries, as from `A=1;;B=2`, are skipped.
      std::string_view entry = text::trim(all.substr(0, semicolon));
      if (!entry.empty()) {
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = text::trim(entry.substr(0, eq));
        if (name.empty() || !usable_name(name)) return std::nullopt;
        // Just the first `=` separates, so `A=b=c` gives `A` the value `b=c`. A name repeated
        // within the option keeps its last value.
        variables[std::string(name)] = std::string(entry.substr(eq + 1));
      }
      if (semicolon == std::string_view::npos) break;
      all.remove_prefix(semicolon + 1);
    }
  }
  for (const auto& [name, value] : configuration.env) {
    if (!usable_name(name)) return std::nullopt;
    auto [it, inserted] = variables.emplace(name, value);
    // A name present in both sources is accepted when the values agree.
    if (!inserted && it->second != value) return std::nullopt;
  }
  return variables;
}

namespace {

// Copies plain text and replaces each reference: `x-${E}` with `E` set to `dev` gives `x-dev`. An
// unclosed reference, a blank name or an unknown one fails the whole text.
std::optional<std::string> expand(std::string_view raw, const TextMap& variables,
                                  std::map<std::string, std::string>& cache, std::set<std::string>& in_progress) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '$') {
      out += raw[i++];
      continue;
    }
    bool braced = i + 1 < raw.size() && raw[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    // The closing character depends on the form, so a single `$` with no second one behind it
    // fails, and `$$` fails below for its empty name.
    std::size_t close = raw.find(braced ? '}' : '$', start);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(start, close - start);
    if (text::trim(name).empty() || has_white_space(name)) return std::nullopt;
    auto value = resolve_explicit_application_environment_value(name, variables, cache, in_progress);
    if (!value) return std::nullopt;
    // The value comes back fully expanded, so it is appended without another scan.
    out += *value;
    i = close + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_explicit_application_environment_value(std::string_view name,
                                                                          const TextMap& variables,
                                                                          std::map<std::string, std::string>& cache,
                                                                          std::set<std::string>& in_progress) {
  std::string key(name);
  if (auto cached = cache.find(key); cached != cache.end()) return cached->second;
  // The insert fails when the name is already being expanded. With `A` as `$B$` and `B` as `$A$`,
  // resolving `A` marks `A` and `B`, then meets `A` again and gives none.
  if (!in_progress.insert(key).second) return std::nullopt;
  auto variable = variables.find(key);
  if (variable == variables.end()) return std::nullopt;
  auto copy = expand(variable->second, variables, cache, in_progress);
  if (!copy) return std::nullopt;
  // Reached on success alone; a name that failed stays in the set, so another lookup with the same
  // set gives none too.
  in_progress.erase(key);
  cache[key] = *copy;
  return copy;
}

// The cache is keyed by name alone, so a caller may reuse it between calls just with the same
// `variables`.
std::optional<std::string> expand_application_environment_references(std::string_view raw, const TextMap& variables,
                                                                     std::map<std::string, std::string>& cache) {
  std::set<std::string> in_progress;
  return expand(raw, variables, cache, in_progress);
}

std::optional<ZedorizidEnvironmentAssignment> extract_raw_zedorizid_environment_assignment(std::string_view vm) {
  auto walk = walk_assignments(vm);
  if (!walk.usable || !walk.last) return std::nullopt;
  return walk.last->assignment;
}

std::optional<ZedorizidEnvironmentAssignment> extract_zedorizid_environment_assignment(std::string_view vm) {
  auto raw = extract_raw_zedorizid_environment_assignment(vm);
  // The raw read accepts an empty value; here a blank one counts as no assignment.
  if (!raw || text::trim(raw->value).empty()) return std::nullopt;
  return raw;
}

std::optional<std::string> extract_zedorizid_environment(std::string_view vm) {
  auto assignment = extract_zedorizid_environment_assignment(vm);
  if (!assignment) return std::nullopt;
  return assignment->value;
}

Status validate_zedorizid_environment_value(std::string_view name) {
  bool valid = !text::trim(name).empty() && !has_white_space(name) &&
               name.find_first_of(std::string_view("\0\"$&'<>", 7)) == std::string_view::npos;
  if (!valid) {
    return VelmoraError::message(
        fmt::format("invalid Zedorizid environment `{}`: use a plain database-config environment name", name));
  }
  return ok();
}

ZedorizidEnvironmentInspection inspect_zedorizid_environment_assignment_for_run_configuration(
    const IdeaRunConfiguration& configuration) {
  using Kind = ZedorizidEnvironmentInspection::Kind;
  if (!configuration.vm_parameters) return {};
  auto raw = extract_raw_zedorizid_environment_assignment(*configuration.vm_parameters);
  if (!raw) return {};
  // Carries the raw assignment, so the caller still gets the key and the unexpanded value when a
  // later step fails.
  ZedorizidEnvironmentInspection unresolved{Kind::Unresolved, raw};
  auto variables = raw_application_environment_values(configuration);
  if (!variables) return unresolved;
  std::map<std::string, std::string> cache;
  auto expanded = expand_application_environment_references(raw->value, *variables, cache);
  // A reference that expands to blank text counts as unresolved too.
  if (!expanded || text::trim(*expanded).empty()) return unresolved;
  return {Kind::Resolved, ZedorizidEnvironmentAssignment{raw->key, std::move(*expanded)}};
}

std::optional<ZedorizidEnvironmentAssignment> resolve_zedorizid_environment_assignment_for_run_configuration(
    const IdeaRunConfiguration& configuration) {
  auto inspection = inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
  if (inspection.kind != ZedorizidEnvironmentInspection::Kind::Resolved) return std::nullopt;
  return inspection.assignment;
}

// Matches case-insensitively on a part of the name, and the first hit wins: a name with both
// `billing` and `contact` gives `gw.bc.env`. No name or no hit gives `gw.pc.env`.
std::string default_zedorizid_environment_key(const std::optional<std::string>& product_name) {
  if (product_name) {
    std::string name = text::ascii_lower(text::trim(*product_name));
    if (name.find("billing") != std::string::npos) return "gw.bc.env";
    if (name.find("claim") != std::string::npos) return "gw.cc.env";
    if (name.find("contact") != std::string::npos) return "gw.ab.env";
  }
  return "gw.pc.env";
}

// `environment` is written unquoted and is not checked here, so it must already be one plain
// token; white space in it would start another argument.
Result<std::string> set_zedorizid_environment_in_vm_parameters(std::string_view vm, std::string_view environment,
                                                               std::string_view default_key) {
  TRY(validate_balanced_vm_parameter_quotes(vm));
  Walk walk = walk_assignments(vm);
  if (!walk.usable) {
    return VelmoraError::message("cannot safely update malformed VM_PARAMETERS with an unmatched quote");
  }
  auto current = extract_zedorizid_environment_assignment(vm);
  // The existing key is kept just when its value is not blank. Setting `dev` over `-Dgw.cc.env=`
  // with default `gw.pc.env` writes `-Dgw.pc.env=dev` in its place.
  std::string assignment = fmt::format("-D{}={}", current ? std::string_view(current->key) : default_key, environment);
  // Replaces by byte span, so the text around it keeps its spacing: `-Xmx1g -Dgw.pc.env = dev` has
  // the span 7 to 24 and becomes `-Xmx1g -Dgw.pc.env=test`.
  if (const auto& found = walk.last) {
    std::string out(vm.substr(0, found->begin));
    out += assignment;
    out += vm.substr(found->end);
    return std::string(text::trim(out));
  }
  std::string_view trimmed = text::trim(vm);
  if (trimmed.empty()) return assignment;
  return fmt::format("{} {}", trimmed, assignment);
}

}  // namespace velmora::project
