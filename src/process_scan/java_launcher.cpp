/*
 * Models how the Java launcher reads its command line, in two independent ways. One is a state
 * advanced argument by argument while a vector is being expanded; the other scans an unexpanded
 * vector for the main class and gives up where expansion could change the answer. Both share the
 * table of options that take a separate value.
 */
#include "process_scan/java_launcher.hpp"

#include <array>

namespace velmora::process_scan {

namespace {

constexpr std::array<std::string_view, 15> kValueOptions = {
    "-p",
    "-cp",
    "--source",
    "-classpath",
    "--add-reads",
    "--add-opens",
    "--class-path",
    "--module-path",
    "--add-modules",
    "--add-exports",
    "--patch-module",
    "--limit-modules",
    "--module-source-path",
    "--upgrade-module-path",
    "--enable-native-access",
};

// "--module=<name>": longer than the bare prefix, so a module name is present.
bool is_module_equals(std::string_view argument) noexcept {
  // "--module" has 8 characters, so the length test makes index 8 valid. "--module-path=x" has "-"
  // there and doesn't match.
  return argument.size() > 8 && argument.starts_with("--module") && argument[8] == '=';
}

bool is_option(std::string_view argument) noexcept { return !argument.empty() && argument.front() == '-'; }

}  // namespace

bool java_launcher_option_requires_value(std::string_view argument) noexcept {
  for (const std::string_view option : kValueOptions) {
    if (argument == option) return true;
  }
  return false;
}

void JavaLauncherArgumentState::observe(std::string_view argument) noexcept {
  if (main_reached) return;
  // The value is consumed unseen, even if it looks like an option or a main class: in "-cp lib
  // Main", lib clears the flag and Main reaches the main position.
  if (expects_value) {
    expects_value = false;
    return;
  }
  if (is_option(argument)) {
    if (argument == "--disable-@files") argfiles_enabled = false;
    if (java_launcher_option_requires_value(argument)) {
      expects_value = true;
    } else if (is_module_equals(argument)) {
      main_reached = true;
    }
    return;
  }
  main_reached = true;
  expects_value = false;
}

JavaMainClassIndex java_main_class_index(const std::vector<std::string>& arguments) {
  using Kind = JavaMainClassIndex::Kind;
  std::size_t i = 1;
  while (i < arguments.size()) {
    const std::string_view argument = arguments[i];
    // Reached only outside a value position, since the step of two below jumps over option values.
    if (!argument.empty() && argument.front() == '@') return {Kind::ambiguous, i};
    if (argument == "--") return {Kind::ambiguous, i};
    if (java_launcher_option_requires_value(argument)) {
      if (i + 1 >= arguments.size()) return {Kind::ambiguous, i};
      // Skips option and value together: for java -cp lib Main, i goes from 1 to 3 and Main is
      // found there.
      i += 2;
      continue;
    }
    if (argument == "-m" || argument == "-jar" || argument == "--module" || is_module_equals(argument)) {
      return {Kind::absent, 0};
    }
    if (!is_option(argument)) return {Kind::found, i};
    ++i;
  }
  return {Kind::absent, 0};
}

}  // namespace velmora::process_scan
