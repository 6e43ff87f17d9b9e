#pragma once
// The branches of the `transfer` group: device initialisation, the device proofs and the
// request-signing worker. The relay and account clone subcommands are on the not-wired list.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Runs `transfer <subcommand>`; false when the subcommand has no branch here.
bool run_transfer_command(const Commands& transfer, Status& status);

}  // namespace velmora::cli
