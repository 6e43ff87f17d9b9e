#pragma once
// Which live process holds which server port: the UI-port ownership fact of a scan entry, and
// every live Zedorizid server JVM with the port pair it was started with.

#include <cstdint>
#include <vector>

#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// True when an evidence item has marker "ui_port_owner" and source exactly "127.0.0.1:<port>".
bool process_entry_has_exact_ui_port_owner(const std::vector<ProcessScanEvidence>& evidence, std::uint16_t port);

}  // namespace velmora::process_scan
