#pragma once
// The seam to the JPS launch model: what the broker client asks of it. Until the model is built
// every question fails with kLaunchModelNotBuilt, so passive inspection reports `unavailable`
// with that text and a broker Build ends before any request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "headless_jps/launch_status.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kLaunchModelNotBuilt = "the JPS launch model is not built in this engine";

class LaunchModel {
 public:
  virtual ~LaunchModel() = default;
  // The validated launch of the project's selection (no IDE and no Application: its default),
  // as far as a status takes it.
  virtual Result<LaunchStatusInputs> discover_build_main_launch(const std::filesystem::path& project_root,
                                                                const std::optional<std::filesystem::path>& ide,
                                                                const std::optional<std::string>& application) = 0;
};

// The model this engine has: every answer is kLaunchModelNotBuilt.
LaunchModel& engine_launch_model();

}  // namespace velmora::headless_jps
