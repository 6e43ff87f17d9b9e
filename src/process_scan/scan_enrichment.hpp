#pragma once
// What a single process row cannot tell about a snapshot entry, added once the row walk is
// done: the native Studio entries that really are the instance they claim, instance ids,
// the build activity of JPS helpers, the owner of each server's UI port, the Studio a server
// was launched from, the exact configured server, proven login readiness, and what the
// private launch log of an app-owned server says.
//
// The passes change `server_status` and evidence in place and may remove entries; they never
// add one and never fail: whatever cannot be proven only leaves out the evidence that depends
// on it. Blocking: /proc reads (exact arguments, instance ids), the file system (path keys,
// run configurations, readiness stamps, launch logs), the activity resolver, and a bounded
// `lsof` run per UI port when /proc cannot prove its owner.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ide_build_activity/build_activity.hpp"
#include "process_scan/process_observation.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// Everything the passes read besides the entries; all of it from one scan.
struct ScanEnrichmentInputs {
  const std::vector<ProcessRow>& rows;                              // observation order
  const std::map<std::uint32_t, std::string>& verified_identities;  // pid -> raw start identity read twice alike
  const std::map<std::uint32_t, std::uint32_t>& parents;
  const std::map<std::uint32_t, StartWindow>& start_windows;
  const std::optional<std::string>& readiness_state_dir;  // absent: the default directory
  const ide_build_activity::BuildActivityResolver& activity_resolver;
};

// Runs every pass over `entries`, in order: native Studio identity filter, instance ids, JPS
// build activity, primary servers, launch ownership, exact server identity, UI readiness,
// app-owned launches.
void enrich_process_scan_entries(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs);

}  // namespace velmora::process_scan
