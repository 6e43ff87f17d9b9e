#pragma once
// The branches of the `transfer` group: device initialisation, the device proofs, the
// request-signing worker, the relay commands and the two account clone commands.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Runs `transfer <subcommand>`; false when the subcommand has no branch here.
bool run_transfer_command(const Commands& transfer, Status& status);

}  // namespace velmora::cli
