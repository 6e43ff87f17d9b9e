/*
 * Each call of the returned scanner takes a fresh bounded process snapshot and keeps the PID and
 * project hint of its Studio entries.
 */
#include "build_accelerator_commands/studio_scan.hpp"

namespace velmora::build_accelerator {

StudioProcessScanner studio_scanner(process_scan::ProcessScanServices services) {
  return [services = std::move(services)]() -> Result<StudioProcessScan> {
    process_scan::ProcessScanRequest request;
    request.max_results = kStudioScanBound;
    const process_scan::ProcessScanSnapshot snapshot = TRY(process_scan::scan_processes(request, services));
    StudioProcessScan scan;
    // Counted before the kind filter, so 10 processes with 2 Studios give an entry_count of 10 and
    // two studios.
    scan.entry_count = snapshot.processes.size();
    for (const process_scan::ProcessScanEntry& entry : snapshot.processes) {
      if (entry.kind == process_scan::ProcessScanKind::zedorizid_studio) {
        scan.studios.push_back({entry.pid, entry.project_hint});
      }
    }
    return scan;
  };
}

StudioProcessScanner engine_studio_scanner() { return studio_scanner(process_scan::default_process_scan_services()); }

}  // namespace velmora::build_accelerator
