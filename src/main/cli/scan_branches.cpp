/*
 * Copies the options that were given into a scan request, runs the scan once and prints its
 * snapshot.
 */
#include "cli/scan_branches.hpp"

#include "cli/output.hpp"
#include "process_scan/scan_snapshot.hpp"

namespace velmora::cli {

Status run_scan_processes(const Commands& command) {
  process_scan::ProcessScanRequest request;
  // An option left out leaves its request field untouched, so the scan can tell it from a given
  // one, even from a given 0.
  if (const auto max_results = command.optional_number("max_results")) {
    request.max_results = static_cast<std::size_t>(*max_results);
  }
  if (const auto* root = command.optional_path("project_root")) request.project_root = root->native();
  if (const auto* application = command.optional_text("application_name")) request.application_name = *application;
  const auto snapshot = TRY(process_scan::scan_processes(request));
  write_stdout(process_scan::to_json_text(snapshot, command.flag("pretty")) + "\n");
  return ok();
}

}  // namespace velmora::cli
