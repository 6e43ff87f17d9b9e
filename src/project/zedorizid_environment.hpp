#pragma once
// The Zedorizid environment of an Application: the `-Dgw.<x>.env=<name>` property of its VM
// parameters, the run configuration's own environment variables (`ENV_VARIABLES` and the
// `envs` entries) and the expansion of `$NAME$` / `${NAME}` references in values. Everything
// here is pure and answers none for what it cannot use; only the name check fails. The setter
// is `ZedorizidProject::set_application_environment`.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::project {

struct ZedorizidEnvironmentAssignment {
  std::string key;    // "gw.<x>.env", without -D
  std::string value;  // one pair of surrounding quotes removed, otherwise as written
  bool operator==(const ZedorizidEnvironmentAssignment&) const = default;
};

struct ZedorizidEnvironmentInspection {
  enum class Kind { Missing, Resolved, Unresolved };
  Kind kind = Kind::Missing;
  // Resolved: the expanded value; Unresolved: the value as written; Missing: none.
  std::optional<ZedorizidEnvironmentAssignment> assignment;
  bool operator==(const ZedorizidEnvironmentInspection&) const = default;
};

// The configuration's environment variables by name, or none when they are unusable
// (an entry without `=`, a bad name, two declarations of one name that disagree).
std::optional<TextMap> raw_application_environment_values(const IdeaRunConfiguration& configuration);

// The value of `name` with its references expanded; none for a missing name, a cycle, an
// unclosed or blank reference. `cache` and `in_progress` are shared by the calls of one walk.
std::optional<std::string> resolve_explicit_application_environment_value(std::string_view name,
                                                                          const TextMap& variables,
                                                                          std::map<std::string, std::string>& cache,
                                                                          std::set<std::string>& in_progress);

// Copies `raw` with every reference expanded through the variables; none on any failure.
std::optional<std::string> expand_application_environment_references(std::string_view raw, const TextMap& variables,
                                                                     std::map<std::string, std::string>& cache);

// The last `-Dgw.<x>.env` assignment of the argument walk, or none (also for unbalanced or
// unusable quotes).
std::optional<ZedorizidEnvironmentAssignment> extract_raw_zedorizid_environment_assignment(std::string_view vm);
// The same when its value is not blank.
std::optional<ZedorizidEnvironmentAssignment> extract_zedorizid_environment_assignment(std::string_view vm);
std::optional<std::string> extract_zedorizid_environment(std::string_view vm);

// Fails with "invalid Zedorizid environment `{}`: use a plain database-config environment
// name" for white space, NUL, `"`, `$`, `&`, `'`, `<` or `>`.
Status validate_zedorizid_environment_value(std::string_view name);

ZedorizidEnvironmentInspection inspect_zedorizid_environment_assignment_for_run_configuration(
    const IdeaRunConfiguration& configuration);
std::optional<ZedorizidEnvironmentAssignment> resolve_zedorizid_environment_assignment_for_run_configuration(
    const IdeaRunConfiguration& configuration);

// The key used when the VM parameters hold no assignment: by the product name (none when it
// could not be read): billing gw.bc.env, claim gw.cc.env, contact gw.ab.env, else gw.pc.env.
std::string default_zedorizid_environment_key(const std::optional<std::string>& product_name);

// The VM parameters with the assignment in effect (the one the argument walk reads) replaced
// in place by `-D<key>=<environment>`, or the assignment appended; the result is trimmed.
// The key is that of the current assignment with a non-blank value, else `default_key`.
// Refuses text with an unmatched quote, where no assignment can be placed safely.
Result<std::string> set_zedorizid_environment_in_vm_parameters(std::string_view vm, std::string_view environment,
                                                               std::string_view default_key);

}  // namespace velmora::project
