/*
 * Describes a command and turns it into a spawn request. A CommandSpec starts with a copy of the
 * current environment and the set of reserved names; the setters then edit both, and
 * prepare_command merges them. Removals are applied last, so a name in removed_env beats any value
 * set for it. The budget check measures a spec without launching it.
 */
#include "process/command_spec.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "text/text.hpp"

namespace velmora::process {

namespace {

void set_env_entry(CommandSpec& spec, std::string name, std::string value) {
  // The value of a reserved name is dropped, and recording the name also removes an inherited
  // variable so spelled.
  if (is_reserved_child_environment_key(name)) {
    spec.removed_env.insert(std::move(name));
    return;
  }
  spec.env.insert_or_assign(std::move(name), std::move(value));
}

// On overflow sum holds the wrapped value, so callers must stop at false.
bool checked_add(std::size_t& sum, std::size_t value) { return !__builtin_add_overflow(sum, value, &sum); }

}  // namespace

CommandSpec::CommandSpec() : env(safe_child_environment()), removed_env(reserved_child_environment_keys()) {}

CommandSpec::CommandSpec(std::string program_name) : CommandSpec() { program = std::move(program_name); }

CommandSpec CommandSpec::arg(std::string value) && {
  args.push_back(std::move(value));
  return std::move(*this);
}
CommandSpec& CommandSpec::arg(std::string value) & {
  args.push_back(std::move(value));
  return *this;
}

CommandSpec CommandSpec::append_args(std::vector<std::string> values) && {
  // *this is an lvalue here, so this calls the overload below and does not recurse.
  append_args(std::move(values));
  return std::move(*this);
}
CommandSpec& CommandSpec::append_args(std::vector<std::string> values) & {
  args.reserve(args.size() + values.size());
  for (auto& v : values) args.push_back(std::move(v));
  return *this;
}

CommandSpec CommandSpec::set_env(std::string name, std::string value) && {
  set_env_entry(*this, std::move(name), std::move(value));
  return std::move(*this);
}
CommandSpec& CommandSpec::set_env(std::string name, std::string value) & {
  set_env_entry(*this, std::move(name), std::move(value));
  return *this;
}

Result<CommandSpec> CommandSpec::resolved_project_java_home(const std::filesystem::path& java_home) && {
  // Checked before any change to the environment.
  if (!text::is_valid_utf8(java_home.native())) {
    return VelmoraError::message("the resolved project Java home cannot be represented in the child environment");
  }
  for (auto it = env.begin(); it != env.end();) {
    if (is_java_home_key(it->first)) {
      // The name is copied before erase, which destroys the string that it->first refers to.
      removed_env.insert(it->first);
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  for (const char* name : {"JAVA_HOME", "PROJECT_JAVA_HOME"}) {
    // Needed because the loop above may have put the name in removed_env, and prepare_command
    // would then delete the new value. Other Java home names, such as JDK_HOME, stay removed.
    removed_env.erase(name);
    env.insert_or_assign(name, java_home.native());
  }
  return std::move(*this);
}

platform::SpawnRequest prepare_command(const CommandSpec& spec) {
  platform::SpawnRequest command;
  command.program = spec.program;
  command.argv.reserve(spec.args.size() + 1);
  command.argv.push_back(spec.program);
  command.argv.insert(command.argv.end(), spec.args.begin(), spec.args.end());
  command.cwd = spec.cwd;

  EnvMap child;
  if (!spec.clear_env) {
    for (const auto& entry : platform::current_environment()) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) child.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // The order decides: inherited values first, then those of the spec over them, then the
  // removals.
  for (const auto& [name, value] : spec.env) child.insert_or_assign(name, value);
  for (const auto& name : spec.removed_env) child.erase(name);
  command.env.reserve(child.size());
  for (const auto& [name, value] : child) command.env.push_back(name + "=" + value);

  command.in = platform::Stdio::null();
  command.out = platform::Stdio::pipe();
  command.err = platform::Stdio::pipe();
  return command;
}

Status validate_direct_launch_arg_env_budget(const CommandSpec& spec) {
  return validate_direct_launch_arg_env_budget(spec, ::sysconf(_SC_ARG_MAX));
}

// Adds up the strings with their terminators and the pointer arrays. Program java, argument
// -version and variable A=b need 5 + 9 + 4 bytes of text plus 5 slots of 8 bytes, 58 in total.
Status validate_direct_launch_arg_env_budget(const CommandSpec& spec, long system_arg_max) {
  const auto overflowed = [] {
    return VelmoraError::message("direct Application launch argv/environment size overflowed");
  };
  std::size_t need = 0;
  if (!checked_add(need, spec.program.size()) || !checked_add(need, 1)) return overflowed();
  for (const auto& a : spec.args) {
    if (!checked_add(need, a.size()) || !checked_add(need, 1)) return overflowed();
  }
  for (const auto& [name, value] : spec.env) {
    // The 2 covers the '=' and the NUL.
    if (!checked_add(need, name.size()) || !checked_add(need, value.size()) || !checked_add(need, 2)) {
      return overflowed();
    }
  }
  std::size_t slots = spec.args.size();
  std::size_t slot_bytes = 0;
  // One slot for the program, one per variable, and two for the null pointers that end argv and
  // the environment.
  if (!checked_add(slots, 1) || !checked_add(slots, spec.env.size()) || !checked_add(slots, 2) ||
      __builtin_mul_overflow(slots, std::size_t{8}, &slot_bytes) || !checked_add(need, slot_bytes)) {
    return overflowed();
  }

  constexpr long reserve = 65'536;
  constexpr std::size_t cap = 786'432;
  std::size_t limit = 0;
  // A system limit of 131,072 leaves 65,536 bytes, and 2,097,152 is cut to the cap. At or below
  // the reserve, including the -1 sysconf returns when it has no value, the limit stays 0 and each
  // spec is refused; the comparison also keeps a negative number out of the unsigned cast.
  if (system_arg_max > reserve) limit = std::min(static_cast<std::size_t>(system_arg_max - reserve), cap);
  if (need > limit) {
    return VelmoraError::message(fmt::format(
        "selected IntelliJ Application direct launch exceeds the safe argv/environment budget ({} > {} bytes)", need,
        limit));
  }
  return ok();
}

}  // namespace velmora::process
