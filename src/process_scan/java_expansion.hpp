#pragma once
// Expands the @argfile references of a Java launcher argument vector, as the launcher itself
// would, under fixed bounds: 32 argfiles, 2 MiB of argfile bytes, 8,192 tokens per argfile and
// 8,192 arguments in all. Only absolute argfile paths are read (the observed process's working
// directory is never used); each argfile must be a private regular file that does not change
// while read. Blocks on the file system only; keeps no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora::process_scan {

struct ExpandedJavaLauncherArguments {
  std::optional<std::uint64_t> newest_argfile_modified_unix_ms;  // absent when no argfile was read
  std::vector<std::string> arguments;  // element 0 as given, argfiles replaced by their tokens
  bool potentially_zedorizid = false;  // the process may be a Zedorizid server
  bool used_argfiles = false;
};

// A failed expansion keeps nothing but its message and whether the process looked relevant
// when it failed: a caller reports the message only for a relevant process.
struct JavaLauncherExpansionFailure {
  std::string message;
  bool potentially_zedorizid = false;
};

// `initially_relevant`: whether the vector already carries a Zedorizid server safety marker.
std::expected<ExpandedJavaLauncherArguments, JavaLauncherExpansionFailure> expand_java_launcher_arguments(
    const std::vector<std::string>& arguments, bool initially_relevant);

}  // namespace velmora::process_scan
