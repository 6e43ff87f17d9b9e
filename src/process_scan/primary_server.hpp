#pragma once
// Which classified server actually owns the loopback listener of its UI port. Several live
// processes may claim one port (a server still starting beside one already serving, a restarted
// server whose predecessor has not exited); only the proven owner gets the "ui_port_owner"
// evidence that readiness and exact selection rely on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_scan/process_row.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// Adds "ui_port_owner" (source "127.0.0.1:<port>", strong) to each "zedorizid_server" entry whose
// process provably owns the listener of its `server_port`: a verified server JVM (exact
// arguments, gw.port equal to the port, the same instance as `start_identities` recorded, read
// again before and after the listener probe) and the only such owner; a neighbour listening on
// the port as its STOP.PORT is tolerated. `earliest_start_ms` ties argfiles to each process.
// Never fails and never removes anything: every doubt leaves the port without an owner.
// Blocks in /proc reads and, when the native probe cannot answer, in one bounded `lsof` run per
// port.
void annotate_primary_server_processes(std::vector<ProcessScanEntry>& entries, const std::vector<ProcessRow>& rows,
                                       const std::map<std::uint32_t, std::string>& start_identities,
                                       const std::map<std::uint32_t, std::uint64_t>& earliest_start_ms);

// The listener owners that `lsof -nP -iTCP:<port> -sTCP:LISTEN -Fpn` output names: the pids with a
// "127.0.0.1:<port>" or "[::1]:<port>" name line (a pid seen only on "*:<port>" is not one).
// Nothing when the output is unusable: a malformed or unexpected line, a name or descriptor line
// before any process line, or any other address of the port. No name line gives no owners.
std::optional<std::vector<std::uint32_t>> loopback_owners_from_lsof_output(std::string_view output, std::uint16_t port);

}  // namespace velmora::process_scan
