/*
 * Refuses a Gradle command whose JVM memory could be set from outside the admitted plan. It first
 * insists on a cleared environment, so that `spec.env` can be taken as what the child is given,
 * then splits the JVM option variables into tokens, and last walks the arguments. Both halves
 * share two tests, one for options that load further options and one for memory settings. The
 * first hit ends the check with an error, and the spec is never altered.
 */
#include "commands/build/memory_override.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "build_memory_policy/jvm_arguments.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/build/gradle_arguments.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace {

// Matches by prefix, so whatever path follows is covered. The file behind such an option is not
// opened; its mere presence is enough to refuse.
bool indirect(std::string_view token) {
  return token.starts_with("@") || token.starts_with("-XX:VMOptionsFile") || token.starts_with("-XX:Flags");
}

// The "-D" is stripped before the property test, so "-Dname=value" and a bare "name=value" are
// judged alike. Heap flags match by prefix, whatever size follows.
bool memory_changing(std::string_view token) {
  if (token.starts_with("-Xmx") || token.starts_with("-Xms")) return true;
  if (build_memory_policy::is_unmodeled_jvm_memory_sizing_argument(token)) return true;
  std::string_view property = token;
  if (property.starts_with("-D")) property.remove_prefix(2);
  return gradle_memory_property_assignment(property);
}

}  // namespace

bool is_jvm_option_environment_key(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kKeys = {"JAVA_OPTS", "GRADLE_OPTS", "_JAVA_OPTIONS",
                                                            "JDK_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"};
  const std::string_view trimmed = text::trim(key);
  for (const std::string_view candidate : kKeys) {
    if (text::ascii_iequals(trimmed, candidate)) return true;
  }
  return false;
}

Status validate_supervised_gradle_memory_override_surface(const process::CommandSpec& spec) {
  if (!spec.clear_env) {
    return VelmoraError::message(
        "app-owned Build memory admission requires a cleared and explicitly reconstructed child environment");
  }
  // Blank values are skipped, as they carry no option. A variable outside the key list is not
  // inspected.
  for (const auto& [key, value] : spec.env) {
    if (!is_jvm_option_environment_key(key) || text::trim(value).empty()) continue;
    // Quotes are refused before splitting, because the tokens seen here might otherwise differ
    // from those the JVM ends up with.
    if (value.find('\'') != std::string::npos) {
      return VelmoraError::message(fmt::format(
          "{} contains unsupported single-quote syntax; app-owned Build/RAvuz memory cannot prove that the final JVM "
          "options contain no hidden memory-changing override",
          key));
    }
    auto tokens = split_command_arguments(value);
    if (!tokens) {
      return VelmoraError::message(
          fmt::format("cannot validate {} before app-owned Build memory admission: {}", key, tokens.error().text()));
    }
    // A full pass of its own, so an indirect option anywhere in the value is reported ahead of a
    // memory option that stands before it.
    for (const std::string& token : *tokens) {
      if (indirect(token)) {
        return VelmoraError::message(fmt::format(
            "{} loads indirect JVM options; app-owned Build/RAvuz memory cannot admit an unread final memory "
            "configuration",
            key));
      }
    }
    for (const std::string& token : *tokens) {
      if (memory_changing(token)) {
        return VelmoraError::message(fmt::format(
            "{} contains a memory-changing JVM option; app-owned Build/RAvuz memory must be controlled by the admitted "
            "project plan",
            key));
      }
    }
  }
  static constexpr std::array<std::string_view, 4> kPrefixed = {
      "-P", "--system-prop=", "--system-property=", "--project-prop="};
  static constexpr std::array<std::string_view, 5> kSeparate = {"-D", "-P", "--system-prop", "--system-property",
                                                                "--project-prop"};
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const std::string& argument = spec.args[i];
    if (indirect(argument)) {
      return VelmoraError::message(
          "Gradle command loads indirect options; app-owned Build/RAvuz memory cannot admit an unread final memory "
          "configuration");
    }
    bool changing = memory_changing(argument);
    // Strips the prefix and tests the rest: "--project-prop=name=value" is judged as "name=value".
    // "--system-prop=" does not match "--system-property=...", since the "=" is part of the
    // prefix, so both spellings need an entry.
    for (const std::string_view prefix : kPrefixed) {
      if (!changing && argument.starts_with(prefix)) {
        changing = gradle_memory_property_assignment(std::string_view(argument).substr(prefix.size()));
      }
    }
    if (changing) {
      return VelmoraError::message(
          "Gradle command contains a memory-changing override; app-owned Build/RAvuz memory must be controlled by the "
          "admitted project plan");
    }
    // The two-argument form, such as "-P" followed by "name=value". The index test keeps a
    // trailing "-P" from reading past the end.
    if (std::find(kSeparate.begin(), kSeparate.end(), std::string_view(argument)) != kSeparate.end() &&
        i + 1 < spec.args.size() && gradle_memory_property_assignment(spec.args[i + 1])) {
      return VelmoraError::message(
          "Gradle command contains a memory-changing property override; app-owned Build/RAvuz memory must be "
          "controlled by the admitted project plan");
    }
  }
  return ok();
}

}  // namespace velmora::commands
