#pragma once
// The small argument routines every supervised Gradle command uses: global arguments at the
// right place (behind the wrapper path when the wrapper runs through "/bin/sh"), one project- or
// system-property argument replacing every earlier one of the same name, and the recognition of
// an `org.gradle.jvmargs` assignment. They edit only the given command and never reorder the
// arguments they do not touch.

#include <string>
#include <string_view>
#include <vector>

#include "process/command_spec.hpp"

namespace velmora::commands {

void insert_gradle_global_args(process::CommandSpec& spec, const std::vector<std::string>& arguments);
// Removes every "-P{name}=..." and inserts "-P{name}={value}" among the global arguments.
void set_or_append_gradle_property_arg(process::CommandSpec& spec, std::string_view name, std::string_view value);
// The same with "-D".
void set_or_append_gradle_system_property_arg(process::CommandSpec& spec, std::string_view name,
                                              std::string_view value);
// The text before the first "=" (all of it without one), Unicode-trimmed, is
// "org.gradle.jvmargs" ignoring ASCII case.
bool gradle_memory_property_assignment(std::string_view assignment);

}  // namespace velmora::commands
