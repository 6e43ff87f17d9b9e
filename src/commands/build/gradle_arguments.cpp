/*
 * Edits the argument list of a Gradle command in place; both property setters share one helper
 * that erases the old assignments before inserting the new one at the global position.
 */
#include "commands/build/gradle_arguments.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace velmora::commands {

namespace {

// Through "/bin/sh" the first argument is the script, so options start at index 1; placed at 0 the
// shell would take them as its own.
std::size_t global_position(const process::CommandSpec& spec) {
  return spec.program == "/bin/sh" && !spec.args.empty() ? 1 : 0;
}

// The prefix ends in "=", so setting "-Pfoo=" leaves "-Pfoobar=1" in place.
void replace_prefixed(process::CommandSpec& spec, const std::string& prefix, std::string_view value) {
  std::erase_if(spec.args, [&](const std::string& argument) { return argument.starts_with(prefix); });
  insert_gradle_global_args(spec, {prefix + std::string(value)});
}

}  // namespace

void insert_gradle_global_args(process::CommandSpec& spec, const std::vector<std::string>& arguments) {
  const auto at = spec.args.begin() + static_cast<std::ptrdiff_t>(global_position(spec));
  spec.args.insert(at, arguments.begin(), arguments.end());
}

void set_or_append_gradle_property_arg(process::CommandSpec& spec, std::string_view name, std::string_view value) {
  replace_prefixed(spec, "-P" + std::string(name) + "=", value);
}

void set_or_append_gradle_system_property_arg(process::CommandSpec& spec, std::string_view name,
                                              std::string_view value) {
  replace_prefixed(spec, "-D" + std::string(name) + "=", value);
}

bool gradle_memory_property_assignment(std::string_view assignment) {
  const std::string_view name = text::trim(assignment.substr(0, assignment.find('=')));
  // 18 is the length of "org.gradle.jvmargs".
  return name.size() == 18 && text::ascii_iequals(name, "org.gradle.jvmargs");
}

}  // namespace velmora::commands
