#include "process_scan/live_server_ports.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::process_scan {

bool process_entry_has_exact_ui_port_owner(const std::vector<ProcessScanEvidence>& evidence, std::uint16_t port) {
  const std::string source = fmt::format("127.0.0.1:{}", port);
  return std::any_of(evidence.begin(), evidence.end(), [&](const ProcessScanEvidence& item) {
    return item.marker == "ui_port_owner" && item.source == source;
  });
}

}  // namespace velmora::process_scan
