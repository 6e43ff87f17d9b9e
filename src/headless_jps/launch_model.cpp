#include "headless_jps/launch_model.hpp"

namespace velmora::headless_jps {

namespace {

class UnbuiltLaunchModel final : public LaunchModel {
 public:
  Result<LaunchStatusInputs> discover_build_main_launch(const std::filesystem::path&,
                                                        const std::optional<std::filesystem::path>&,
                                                        const std::optional<std::string>&) override {
    return VelmoraError::message(std::string(kLaunchModelNotBuilt));
  }
};

}  // namespace

LaunchModel& engine_launch_model() {
  static UnbuiltLaunchModel model;
  return model;
}

}  // namespace velmora::headless_jps
