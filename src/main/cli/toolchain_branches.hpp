#pragma once
// The dispatch branch of `discover-toolchains`: builds the request from --max-results,
// --cache-path, --cache-only and --write-cache, runs the toolchain discovery once and prints
// the "toolchain_discovery.v1" snapshot as JSON (indented with --pretty) and a line feed. The
// feature's error ends the run unchanged with nothing printed.

#include "cli/records.hpp"
#include "error/result.hpp"

namespace velmora::cli {

Status run_discover_toolchains(const Commands& command);

}  // namespace velmora::cli
