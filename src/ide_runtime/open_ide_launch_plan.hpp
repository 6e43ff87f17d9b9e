#pragma once
// The Studio launch plan: the exact command, environment and working directory that start a
// project's Studio through the project's own `gwb` wrapper, and the prepared files (complete new
// contents computed first) that are written, each with a guarded atomic replacement, just before
// the start. Planning reads the file system and writes nothing; only the writers write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "ide_runtime/launch_profile.hpp"
#include "ide_runtime/records.hpp"

namespace velmora::ide_runtime {

// What a prepared file's target must hold when it is written.
struct ExpectedUnchecked {
  bool operator==(const ExpectedUnchecked&) const = default;
};
struct ExpectedAbsent {
  bool operator==(const ExpectedAbsent&) const = default;
};
struct ExpectedMatches {
  std::string text;
  bool operator==(const ExpectedMatches&) const = default;
};
using ExpectedCurrentContent = std::variant<ExpectedUnchecked, ExpectedAbsent, ExpectedMatches>;

struct OpenIdePreparedFile {
  std::filesystem::path path;  // absolute
  std::string contents;        // the whole new file
  ExpectedCurrentContent expected_current;
  bool operator==(const OpenIdePreparedFile&) const = default;
};

inline constexpr std::string_view kProjectGwbStudioLaunchKind = "project_gwb_studio";

struct OpenIdeLaunchPlan {
  std::vector<std::string> command;  // program first
  std::string launch_kind;
  std::vector<OpenIdePreparedFile> prepared_files;  // in writing order
  std::optional<std::filesystem::path> working_directory;
  std::map<std::string, std::string> environment;  // added to the launcher's, keys in byte order
};

// The plan of a Studio start through the project root's `gwb` (else `gwb.sh`), a regular file
// not reached through a link: run directly with an execute bit, else by "/bin/sh"; arguments
// "--no-daemon", "studio"; IDEA_HOME when the app's Contents is a real directory; with a Java
// home JAVA_HOME, PROJECT_JAVA_HOME and, when its feature version is known, JAVA{N}_HOME and
// JAVA{N}_AMD64_HOME. Fails with "project has legacy Studio launchers but no safe Engine-owned
// Studio launch plan was resolved" or "project has no project-local gwb/gwb.sh Studio wrapper;
// refusing to open IntelliJ project directly".
[[nodiscard]] Result<OpenIdeLaunchPlan> open_ide_launch_plan(const IdeInstallation& installation,
                                                             const std::filesystem::path& project_root,
                                                             const std::optional<std::string>& java_home,
                                                             const StudioProfileDefaults& profile_defaults);

// Checks the expectation just before writing, then writes a temporary sibling
// ".{name}.{pid}.{nanoseconds}.tmp" exclusively, syncs it (and the directory after the rename)
// and renames it over the target. Fails with the Io error of a failing call, "Studio logging
// settings changed after preparation: `{}`; retry with the current settings", "refusing to
// replace non-plain Studio logging settings `{}`" or "cannot atomically write Studio settings
// file `{}` without a parent directory". A failed write leaves no temporary file behind.
[[nodiscard]] Status write_open_ide_prepared_file(const OpenIdePreparedFile& file);

// Writes the plan's prepared files in order; the first failure ends it (earlier files stay).
[[nodiscard]] Status prepare_open_ide_launch_plan(const OpenIdeLaunchPlan& plan);

}  // namespace velmora::ide_runtime
