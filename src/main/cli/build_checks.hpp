#pragma once
// Checks made before a project build or a named command plan starts: the build task's
// low-memory policy, the shape of a lifecycle notification authority request, and the
// privacy of the Build cancellation marker's directory. Each returns a value or a Message
// error with the user-facing text; none starts a process, takes a lock or writes a file
// (the marker check reads the parent directory's metadata, once, without following a link).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::cli {

// The policy of a build task: true blocks the task on low host memory. For "build" it is the
// explicit option, else `stored_preference()` (the user's stored workspace preference), else
// false; any other task refuses the option and always blocks.
Result<bool> resolve_project_build_memory_preference(std::string_view task,
                                                     std::optional<bool> block_build_on_low_memory,
                                                     const std::function<std::optional<bool>()>& stored_preference);

// The published project name, trimmed of Unicode white space (a view into `project_name`).
Result<std::string_view> validated_native_lifecycle_project_name(const std::string* project_name);

// The marker's parent must be a real directory owned by the effective user, mode & 077 == 0.
Status validate_owner_only_project_build_cancel_parent(const std::filesystem::path& marker);

// false: no authority asked for; true: asked for, complete and admissible in shape.
Result<bool> validate_project_build_lifecycle_authority_request(std::string_view task, bool dry_run,
                                                                const std::string* project_name,
                                                                const std::string* application_name,
                                                                const std::filesystem::path* cancel_file,
                                                                const std::string* lifecycle_session,
                                                                std::optional<std::uint64_t> native_parent_pid);

}  // namespace velmora::cli
