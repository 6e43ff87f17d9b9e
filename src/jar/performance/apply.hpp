#pragma once
// Applying and restoring the native performance patches: the write phase behind
// `append_to_project` (fast_server_mode.hpp). The JARs' locks in key order, a refusal while a
// process of this user holds an affected JAR open or mapped, the planned mutations as exact
// compare-and-replace steps, and a rollback in reverse order when one fails.

#include <filesystem>
#include <vector>

#include "error/result.hpp"
#include "fast_server_mode/project_inspection.hpp"
#include "jar/performance/catalog.hpp"

namespace velmora::jar::performance {

inline constexpr std::string_view kJarUsersRefusal =
    "Close the server and Studio using the affected runtime JARs before applying or restoring native optimizations "
    "(only this user's processes can be seen)";

// append_to_project over a loaded catalogue and its payload table.
Status append_units_to_project(const std::vector<Unit>& units, const PayloadLookup& lookup,
                               const std::filesystem::path& project_root,
                               fast_server_mode_project::FastServerModeProjectReport& report, int mode, bool dry_run);

// Ok when no process of this user uses any of `jars` (read from /proc; where /proc cannot be read,
// `/usr/bin/lsof -w -t --`); else the refusal or the probe's error.
Status ensure_no_jar_users(const std::vector<std::filesystem::path>& jars);

}  // namespace velmora::jar::performance
