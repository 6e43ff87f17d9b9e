#pragma once
// The Studio guard's process scan as the engine runs it: the host's processes, no project or
// Application filter, at most 256 entries.

#include "build_accelerator/report.hpp"
#include "process_scan/scan_snapshot.hpp"

namespace velmora::build_accelerator {

StudioProcessScanner engine_studio_scanner();
// The same scan with the given services (a test's own Studio proof).
StudioProcessScanner studio_scanner(process_scan::ProcessScanServices services);

}  // namespace velmora::build_accelerator
