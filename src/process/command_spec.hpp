#pragma once
// CommandSpec: the description of one external command (program, arguments, working
// directory and exact environment) that every runner takes.
//
// A new spec snapshots the engine's environment into `env`, marks every reserved child
// environment key in `removed_env` and sets `clear_env`, so the child sees exactly `env`
// less `removed_env`: removals are applied after all settings, and no builder takes a
// name out of `removed_env` (except the Java home binding, for JAVA_HOME and
// PROJECT_JAVA_HOME only).
//
// C++ spelling: `CommandSpec()` is the default spec and `CommandSpec(program)` the new
// one; the builders `append_args` and `set_env` are the list and variable builders (the
// fields `args` and `env` keep their names). Builders chain on a temporary and return the
// spec by value; on an lvalue they change it in place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "platform/spawn.hpp"
#include "process/child_environment.hpp"

namespace velmora::process {

struct CommandSpec {
  std::string program;                       // bare name (searched on PATH) or path; the label of messages
  std::vector<std::string> args;             // each one argument, no shell splitting
  std::optional<std::filesystem::path> cwd;  // absent: the engine's working directory
  EnvMap env;                                // variables given to the child
  EnvKeySet removed_env;                     // names the child never receives
  bool clear_env = true;                     // start from an empty environment

  // Empty program; env from safe_child_environment(), removed_env from
  // reserved_child_environment_keys(), clear_env set. Reads the process environment.
  CommandSpec();
  explicit CommandSpec(std::string program);

  CommandSpec arg(std::string value) &&;
  CommandSpec& arg(std::string value) &;
  CommandSpec append_args(std::vector<std::string> values) &&;
  CommandSpec& append_args(std::vector<std::string> values) &;
  // A reserved name goes to removed_env (its value is discarded); otherwise it is set.
  CommandSpec set_env(std::string name, std::string value) &&;
  CommandSpec& set_env(std::string name, std::string value) &;

  // Binds the child's Java home: every Java-home variable of env moves to removed_env,
  // then JAVA_HOME and PROJECT_JAVA_HOME are set to the path. Fails with "the resolved
  // project Java home cannot be represented in the child environment" when the path is
  // not valid UTF-8 (the spec is dropped).
  Result<CommandSpec> resolved_project_java_home(const std::filesystem::path& java_home) &&;

  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

// The spawnable command of a spec: program, arguments in order, cwd when present, the
// environment (empty or the engine's current one per clear_env, then env, then
// removed_env removed), stdin from the null device, stdout and stderr piped. Dropping it,
// or the spawned child's handle, never kills the child. Cannot fail.
platform::SpawnRequest prepare_command(const CommandSpec& spec);

// The check of a direct server launch against the system's argument limit: program,
// arguments and every env entry (removed ones included) with their terminators, plus
// 8 bytes per pointer slot, against sysconf(_SC_ARG_MAX) - 65,536 capped at 786,432
// (0 when the system limit is at most 65,536). Fails with a Message when the need is
// above the limit or the sum overflows.
Status validate_direct_launch_arg_env_budget(const CommandSpec& spec);
// The same against a given system limit.
Status validate_direct_launch_arg_env_budget(const CommandSpec& spec, long system_arg_max);

}  // namespace velmora::process
