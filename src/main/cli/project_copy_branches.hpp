#pragma once
// The branches of `clone-project` and `import-project`.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Prints the clone's report (a cancelled clone included, exit status 0).
Status run_clone_project(const Commands& command);
// Prints the import's report.
Status run_import_project(const Commands& command);

}  // namespace velmora::cli
