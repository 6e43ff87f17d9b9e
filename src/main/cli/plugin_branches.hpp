#pragma once
// The dispatch branches of `inspect-ide-plugins` and `apply-ide-plugins`: the project's exact IDE
// application resolved first (its refusal ends the run), then the plug-in snapshot or the apply
// report printed as one JSON document.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_inspect_ide_plugins(const Commands& command);
Status run_apply_ide_plugins(const Commands& command);

}  // namespace velmora::cli
