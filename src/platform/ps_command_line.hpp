#pragma once
// A process's argument area and its command line as `ps` shows it in a UTF-8 locale, for the
// readers that take /proc in place of a `ps` run. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

// The NUL-terminated arguments of an argument area (/proc/<pid>/cmdline). Nothing when the
// area is malformed: empty (kernel threads, zombies), over 2 MiB, more than 8,192 arguments, an
// argument not NUL-terminated (a rewritten argument area) or not UTF-8.
std::optional<std::vector<std::string>> parse_process_argument_area(const std::string& area);

// Appends one argument as `ps` shows it: procps reads the argument area with a line feed as a
// separator, so a line feed is a space, and any other control character is "?". False when
// the argument is not UTF-8 (what is appended then is unspecified).
bool append_argument_as_ps_shows(std::string& out, std::string_view argument);

// The arguments joined by single spaces, each shown as `ps` shows it, trimmed of Unicode white
// space; nothing when an argument is not UTF-8.
std::optional<std::string> command_line_as_ps_shows(const std::vector<std::string>& arguments);

// A process without arguments (a kernel thread, a zombie): "[name]", and "[name] <defunct>"
// for a zombie.
std::string named_command_as_ps_shows(std::string_view name, bool zombie);

}  // namespace velmora::platform
