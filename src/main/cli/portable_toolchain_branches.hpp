#pragma once
// The dispatch branches of the portable Java runtime commands: `install-portable-toolchain`
// (reads the --allowlist file, then installs or plans the artifact named by --artifact-id),
// `portable-toolchain-status` and `cancel-portable-toolchain-install`. Each prints its record as
// JSON (indented with --pretty) and a line feed; an error ends the run with nothing printed.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_install_portable_toolchain(const Commands& command);
Status run_portable_toolchain_status(const Commands& command);
Status run_cancel_portable_toolchain_install(const Commands& command);

}  // namespace velmora::cli
