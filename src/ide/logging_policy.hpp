#pragma once
// The IDE logging policy's list of former permanent debug defaults. The list lives with the
// Studio settings renders below this module; the IDE-facing name forwards to it.

#include "ide_runtime/studio_debug_categories.hpp"

namespace velmora::ide::logging_policy {

using ide_runtime::StudioDebugCategories;
using ide_runtime::logging_policy::retire_default_debug_categories;

}  // namespace velmora::ide::logging_policy
