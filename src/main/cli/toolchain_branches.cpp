/*
 * Passes the command's options to one toolchain discovery and prints its snapshot.
 */
#include "cli/toolchain_branches.hpp"

#include "cli/output.hpp"
#include "ide_runtime/toolchain_discovery.hpp"

namespace velmora::cli {

Status run_discover_toolchains(const Commands& command) {
  ide_runtime::ToolchainDiscoveryRequest request;
  // The optional is handed over whole, so a limit that wasn't given stays distinct from 0. The
  // cache path is set only when present, which leaves the request's own value otherwise.
  request.max_results = command.optional_number("max_results");
  if (const auto* cache_path = command.optional_path("cache_path")) request.cache_path = *cache_path;
  request.cache_only = command.flag("cache_only");
  request.write_cache = command.flag("write_cache");
  const auto snapshot = TRY(ide_runtime::discover_toolchains(request));
  write_stdout(ide_runtime::to_json_text(snapshot, command.flag("pretty")) + "\n");
  return ok();
}

}  // namespace velmora::cli
