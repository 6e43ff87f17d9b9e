#pragma once
// The branch of `optimize-jar`.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

// Always fails: the inspection's first failure, or the refusal of generic bytecode mutation.
Status run_optimize_jar(const Commands& command);

}  // namespace velmora::cli
