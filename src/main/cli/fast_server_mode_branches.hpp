#pragma once
// The branches of the Fast Server Mode subcommands: `set-fast-server-mode`,
// `set-fast-server-mode-properties`, `set-productmodel-verification-skip` and the retired
// `apply-gradle-fast-mode`.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// True when the command is one of them; `status` then holds its outcome (the report was printed).
bool run_fast_server_mode_command(const Commands& command, Status& status);

}  // namespace velmora::cli
