/*
 * Turns the environment an Application declares into the variables of a child command.
 * build_application_environment first gathers names and values from the ENV_VARIABLES text and the
 * env map into one map, then expands references and checks the result entry by entry, with the
 * selected Java home written last. Gathering has to finish before expansion starts, so that a
 * value can refer to a name declared after it. The first entry that is refused ends the build with
 * an error, so a partial environment is not returned. apply_application_environment_to_spec then
 * puts the finished variables on a command.
 */
#include "commands/launch/server_launch_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "commands/launch/command_text.hpp"
#include "commands/build/memory_override.hpp"
#include "paths/display.hpp"
#include "project/zedorizid_environment.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

// Compared with the whole property name in check_jvm_option_value, so `-Dgw.log.file=x` is refused
// while `-Dgw.log.files=x` passes.
constexpr std::array<std::string_view, 6> kTrackedProperties = {
    "velmora.launch.id",     "velmora.launch.output.file",
    "velmora.launch.direct", "velmora.ide.console.output.file",
    "gw.log.file",           "gw.log.directory"};

bool usable_name(std::string_view name) {
  // The cast matters for non-ASCII bytes: std::isdigit and std::isalnum are undefined for a
  // negative char value.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// JAVA_HOME_17, JAVA17_HOME, JDK_HOME_17, JDK17_HOME and the like.
bool is_versioned_java_home(std::string_view name) {
  const std::string upper = text::ascii_upper(name);
  for (std::string_view stem : {"JAVA", "JDK"}) {
    const std::string home = std::string(stem) + "_HOME_";
    // Whatever follows the last underscore counts, digits or not, but something must follow:
    // `JAVA_HOME_` alone does not match here.
    if (std::string_view(upper).starts_with(home) && upper.size() > home.size()) return true;
    if (std::string_view(upper).starts_with(stem) && std::string_view(upper).ends_with("_HOME")) {
      // The 5 is the length of `_HOME`. For JDK17_HOME the middle is 10 - 3 - 5 = 2 characters,
      // `17`. Plain JAVA_HOME leaves 9 - 4 - 5 = 0 characters, and all_digits rejects empty text,
      // so the ordinary variable is not taken for a versioned one.
      const std::string_view middle = std::string_view(upper).substr(stem.size(), upper.size() - stem.size() - 5);
      if (all_digits(middle)) return true;
    }
  }
  return false;
}

// Variables the JVM itself reads after the command line.
bool is_jvm_read_option_key(std::string_view key) {
  const std::string upper = text::ascii_upper(text::trim(key));
  return upper == "JAVA_TOOL_OPTIONS" || upper == "_JAVA_OPTIONS" || upper == "JDK_JAVA_OPTIONS";
}

Status check_jvm_option_value(std::string_view application, std::string_view key, std::string_view value) {
  // A blank value carries no options, so it passes even under the keys that are refused outright
  // next.
  if (text::trim(value).empty()) return ok();
  if (is_jvm_read_option_key(key)) {
    return VelmoraError::message(fmt::format(
        "IntelliJ Application `{}` must not define non-empty JVM option environment `{}` because the JVM applies it "
        "after command-line launch controls",
        application, key));
  }
  // Tested before the split, so the outcome does not depend on how split_command_arguments reads a
  // single quote.
  if (value.find('\'') != std::string_view::npos) {
    return VelmoraError::message(fmt::format(
        "IntelliJ Application `{}` has unsupported quoting in JVM option environment `{}`", application, key));
  }
  auto tokens = split_command_arguments(value);
  if (!tokens) {
    return VelmoraError::message(
        fmt::format("IntelliJ Application `{}` has malformed JVM option environment `{}`", application, key));
  }
  for (const std::string& token : *tokens) {
    // Each of these forms points to a file of further options, which the property check below
    // could not see.
    if (token.starts_with("@") || token.starts_with("-XX:VMOptionsFile") || token.starts_with("-XX:Flags")) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Application `{}` must not load indirect JVM options through JVM option environment `{}`",
          application, key));
    }
    if (!token.starts_with("-D")) continue;
    // Takes the name between `-D` and the first `=`: in `-Dgw.log.file=x` the `=` is at index 13,
    // so 11 characters are kept. Without `=` the rest of the token is the name, so setting a
    // tracked property to no value is refused too.
    const std::string_view property = std::string_view(token).substr(
        2, token.find('=') == std::string::npos ? std::string::npos : token.find('=') - 2);
    for (std::string_view tracked : kTrackedProperties) {
      if (property == tracked) {
        return VelmoraError::message(fmt::format(
            "IntelliJ Application `{}` must not inject tracked runtime property `{}` through JVM option environment "
            "`{}`",
            application, tracked, key));
      }
    }
  }
  return ok();
}

}  // namespace

Result<ApplicationEnvironment> build_application_environment(const project::IdeaRunConfiguration& configuration,
                                                             const std::filesystem::path& java_home) {
  const std::string source = paths::display(configuration.source_path);
  project::TextMap declared;
  if (auto option = configuration.options.find("ENV_VARIABLES");
      option != configuration.options.end() && option->second) {
    std::string_view all = *option->second;
    while (true) {
      const std::size_t semicolon = all.find(';');
      // With no semicolon left the length is npos and the entry is the whole rest. `A=1; ;B=2`
      // gives `A=1`, a blank entry that is skipped, and `B=2`.
      const std::string_view entry = text::trim(all.substr(0, semicolon));
      if (!entry.empty()) {
        const std::size_t eq = entry.find('=');
        const std::string_view name = eq == std::string_view::npos ? entry : text::trim(entry.substr(0, eq));
        if (eq == std::string_view::npos || !usable_name(name)) {
          return VelmoraError::message(fmt::format(
              "unsupported IntelliJ Application ENV_VARIABLES entry `{}` in {}; .env files and environment scripts "
              "must be translated explicitly before start-server can reproduce IDEA launch behavior",
              entry, source));
        }
        // Only the first `=` separates, so `A=b=c` sets A to `b=c`. A name repeated within this
        // text keeps its later value, unlike a clash with the env map, which is an error.
        declared[std::string(name)] = std::string(entry.substr(eq + 1));
      }
      if (semicolon == std::string_view::npos) break;
      all.remove_prefix(semicolon + 1);
    }
  }
  for (const auto& [name, value] : configuration.env) {
    if (!usable_name(name)) {
      return VelmoraError::message(fmt::format(
          "unsupported IntelliJ Application ENV_VARIABLES entry `{}` in {}; .env files and environment scripts must be "
          "translated explicitly before start-server can reproduce IDEA launch behavior",
          name, source));
    }
    // emplace leaves an existing entry alone, so the same name with the same value in both places
    // is accepted. The comparison is on the text before expansion: two spellings that would expand
    // alike still conflict.
    auto [it, inserted] = declared.emplace(name, value);
    if (!inserted && it->second != value) {
      return VelmoraError::message(fmt::format(
          "conflicting IntelliJ Application environment variable `{}` is declared in both ENV_VARIABLES and <envs> in "
          "{}; refusing to choose one silently",
          name, source));
    }
  }
  const std::string java_home_text = paths::display(java_home);
  // References are resolved against a copy in which JAVA_HOME is the selected home, so a value
  // built from it follows the selected runtime even when the Application declares another
  // JAVA_HOME.
  project::TextMap references = declared;
  references["JAVA_HOME"] = java_home_text;
  ApplicationEnvironment environment;
  std::map<std::string, std::string> cache;
  for (const auto& [name, raw] : declared) {
    if (is_versioned_java_home(name)) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Application `{}` defines versioned Java home environment variable `{}` while selecting an IntelliJ "
          "JRE/SDK; the Zedorizid wrapper could override the resolved runtime",
          configuration.name, name));
    }
    // A value whose references cannot be expanded is kept as written instead of failing the
    // launch. The JVM option check comes after this step, so it sees options that arrive through a
    // reference.
    std::string value = project::expand_application_environment_references(raw, references, cache).value_or(raw);
    if (is_jvm_option_environment_key(name)) TRY(check_jvm_option_value(configuration.name, name, value));
    environment.variables[name] = std::move(value);
  }
  // Written after the loop so that it replaces a JAVA_HOME declared by the Application.
  environment.variables["JAVA_HOME"] = java_home_text;
  return environment;
}

process::CommandSpec apply_application_environment_to_spec(process::CommandSpec spec, bool pass_parent_envs,
                                                           const ApplicationEnvironment& environment) {
  // Must come before the variables are set, or it would remove them again.
  if (!pass_parent_envs) spec.env.clear();
  for (const auto& [name, value] : environment.variables) spec.set_env(name, value);
  return spec;
}

}  // namespace velmora::commands
