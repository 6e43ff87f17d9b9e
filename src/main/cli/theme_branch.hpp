#pragma once
// The branch of `set-minimal-ui-theme`.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// SIGINT and SIGTERM, and the loss of the native parent when one is given, interrupt the build
// (its whole process group is ended and settled) and the sources are restored.
Status run_set_minimal_ui_theme(const Commands& command);

}  // namespace velmora::cli
