#pragma once
// Where Studio's Cancel-click observer records clicks on a compile task's Cancel button, one
// line per click; the IDE build watcher reads it beside Studio's own logs.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// root/.idea/settings/system/log/velmora-build-cancel-events.log; pure path construction.
std::filesystem::path idea_build_user_cancel_event_path(const std::filesystem::path& project_root);

// The evidence path lies strictly under the project root (case-insensitively, lexically), is a
// regular file when it exists, and every existing directory between the root and it is a real
// directory, not a link. Fails with the refusal that names the offending path.
[[nodiscard]] Status validate_idea_build_user_cancel_event_path(const std::filesystem::path& project_root,
                                                                const std::filesystem::path& path);

// Validates, creates the missing directories and an empty file when none exists (mode 0666 before
// the umask, created exclusively); an existing file keeps its lines. Refuses as a non-plain file
// whatever other than a regular file holds the path after a lost creation race.
[[nodiscard]] Status ensure_idea_build_user_cancel_event_file(const std::filesystem::path& project_root,
                                                              const std::filesystem::path& path);

}  // namespace velmora::ide_runtime
