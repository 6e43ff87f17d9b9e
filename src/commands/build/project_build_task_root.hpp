#pragma once
// The project root a build task may act on; the check itself lives with the project model so
// that lower modules (the IDE probes) can use it too.

#include "project/build_task_root.hpp"

namespace velmora::commands {

using project::validate_project_build_task_root;

}  // namespace velmora::commands
