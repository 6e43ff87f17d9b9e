#pragma once
// `watch-build-accelerator-batch`: up to 32 exact selections watched by one process, each on its
// own cadence, one "build_accelerator_observation.v1" line per observation carrying the target's
// report or a bounded diagnostic. A failing target never stops the others; the stop mechanism is
// the single watch's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_accelerator/report.hpp"
#include "error/result.hpp"
#include "jps_client/launch_model.hpp"

namespace velmora::build_accelerator::watch_batch {

struct Selection {
  std::string target_id;
  std::filesystem::path project_root;
  std::string application_name;
  std::filesystem::path ide_app_path;
};

inline constexpr std::size_t kSelectionBound = 65536;
inline constexpr std::size_t kRecordBound = 262144;
inline constexpr std::size_t kDiagnosticBound = 2036;

// The validated selections (roots canonical), or "Build Accelerator batch: {reason}".
Result<std::vector<Selection>> read_selections(std::string_view text);

namespace bounded_diagnostic {
// A text of at most 2036 bytes plus " [truncated]" when cut, control characters as spaces.
std::string bounded(std::string_view text);
}  // namespace bounded_diagnostic

Status write_observation(std::string_view target_id, const std::optional<BuildAcceleratorReport>& report,
                         const std::optional<std::string>& diagnostic);
Status observe(const std::vector<Selection>& selections, headless_jps::LaunchModel& launch_model);
Status run(std::string_view targets_json, std::int32_t parent_pid,
           headless_jps::LaunchModel& launch_model = headless_jps::engine_launch_model());

}  // namespace velmora::build_accelerator::watch_batch

namespace velmora::build_accelerator {

Status watch_build_accelerator_batch(std::string_view targets_json, std::uint32_t parent_pid,
                                     headless_jps::LaunchModel& launch_model = headless_jps::engine_launch_model());

}  // namespace velmora::build_accelerator
