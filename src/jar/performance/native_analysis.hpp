#pragma once
// Matching the native patch units against the located runtime JARs: per unit, in catalogue order,
// the variant that fits (requirements and entries by canonical digest), whether it is active,
// enable-able or unsupported and why, and with projection the entry content every JAR would have
// once every enable-able unit is applied (later units see the earlier ones' post-images).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fast_server_mode/project_inspection.hpp"
#include "jar/performance/catalog.hpp"
#include "jar/performance/runtime_jars.hpp"

namespace velmora::jar::performance {

// JAR key to (entry name to bytes).
using WorkingState = std::map<std::string, std::map<std::string, std::string>>;

struct Analysis {
  std::vector<fast_server_mode_project::FastServerModeProjectComponentReport> rows;
  WorkingState projected;
};

// Never fails: every problem is an "unsupported" row with its warning. `lookup` gives the payload
// bytes of entries that a unit adds.
Analysis analyze(const std::vector<Unit>& units, const std::map<std::string, Jar>& located,
                 const std::map<std::string, std::string>& failures, bool project,
                 const PayloadLookup& lookup = payloads::payload);

// The canonical digest of one entry of the working state, or nothing when the key or entry is absent.
std::optional<std::string> entry_hash(const WorkingState& state, std::string_view key, std::string_view name);

// A unit unsupported now that the projection can enable (after an earlier unit) is shown as
// "inactive" with the projected paths.
void merge_projected_rows(std::vector<fast_server_mode_project::FastServerModeProjectComponentReport>& current,
                          const std::vector<fast_server_mode_project::FastServerModeProjectComponentReport>& projected);

}  // namespace velmora::jar::performance
