#pragma once
// `set-lightweight-ide` and `inspect-lightweight-ide`: the Lightweight IDE mode on or off for one
// project's selected Studio profile, and its inspection, each answered with one
// "lightweight_ide.v1" report. A real set takes the project lock, then the profile locks, re-checks
// selection, pointer and locks at four named stages, refuses while a Studio uses either profile,
// proves every layer in a dry run, writes the ownership pointer when needed and applies the layers
// to the owner profile in a fixed order. A failed layer leaves the earlier ones applied or
// restored; repeating the request completes the rest. Dry runs and inspections take no lock and
// write nothing. Runs on the calling thread.

#include <optional>
#include <string>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"
#include "lightweight_ide_commands/report.hpp"

namespace velmora::lightweight_ide {

struct SetRequest {
  std::string project_root;
  bool enabled = false;
  bool dry_run = false;
};

Result<LightweightIdeReport> set_lightweight_ide(const SetRequest& request);
Result<LightweightIdeReport> set_lightweight_ide_for_selected_ide(const SetRequest& request, std::string_view build,
                                                                  std::string_view ide_app_path);
Result<LightweightIdeReport> inspect_lightweight_ide(const std::string& project_root);
Result<LightweightIdeReport> inspect_lightweight_ide_for_selected_ide(const std::string& project_root,
                                                                      std::string_view build,
                                                                      std::string_view ide_app_path);
Result<LightweightIdeReport> inspect_lightweight_ide_from_context(const LightweightIdeContext& context,
                                                                  int runtime_status);

// The set flow on an already resolved selected context.
Result<LightweightIdeReport> set_lightweight_ide_for_context(LightweightIdeContext selected, bool enabled,
                                                             bool dry_run);

}  // namespace velmora::lightweight_ide
