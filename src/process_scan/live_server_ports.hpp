#pragma once
// Which live process holds which server port: the UI-port ownership fact of a scan entry, and
// every live Zedorizid server JVM with the port pair it was started with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// True when an evidence item has marker "ui_port_owner" and source exactly "127.0.0.1:<port>".
bool process_entry_has_exact_ui_port_owner(const std::vector<ProcessScanEvidence>& evidence, std::uint16_t port);

struct LiveZedorizidServerPortObservation {
  // The server classification's display name when it recognises the process as a server on the
  // same gw.port, else "Zedorizid Server".
  std::string display_name;
  std::uint16_t server_port = 0;           // the JVM's gw.port
  std::optional<std::uint16_t> stop_port;  // its STOP.PORT, when given
  std::uint32_t pid = 0;

  bool operator==(const LiveZedorizidServerPortObservation&) const = default;
};

// Every live Zedorizid server JVM, in ascending pid order, read from one process observation and
// each candidate's exact arguments, so that a port pair in use is never handed out again.
// Answers completely or not at all: a Java process that may be a server but cannot be proven
// either way (unreadable arguments with a server mark or a server-like @argfile, ambiguous JVM
// arguments, invalid port arguments) fails the whole query with a Message naming its pid; an
// observation failure is returned as it is. Blocks in /proc and argfile reads.
Result<std::vector<LiveZedorizidServerPortObservation>> live_zedorizid_server_port_observations();

}  // namespace velmora::process_scan
