/*
 * Provides a resolver for when Studio's logs are not read: whatever root it is asked about, it
 * hands out one shared activity that offers no generation times and answers both guard questions
 * with an indeterminate verdict and a fixed reason.
 */
#include "ide_build_activity/build_activity.hpp"

namespace velmora::ide_build_activity {
namespace {

constexpr const char* kUnavailable = "IDE build log inspection is unavailable in this build";

class UnavailableActivity final : public ProjectIdeBuildActivity {
 public:
  std::vector<std::uint64_t> jps_generation_evidence() const override { return {}; }
  IdeBuildGuardVerdict resolve_for_jps_process(const std::optional<ProcessStartWindow>&,
                                               const std::vector<std::optional<ProcessStartWindow>>&) const override {
    return {IdeBuildGuardVerdict::State::Indeterminate, kUnavailable};
  }
  IdeBuildGuardVerdict resolve_for_project_guard(const std::vector<std::optional<ProcessStartWindow>>&,
                                                 const std::vector<std::optional<ProcessStartWindow>>&,
                                                 std::uint64_t) const override {
    return {IdeBuildGuardVerdict::State::Indeterminate, kUnavailable};
  }
};

}  // namespace

BuildActivityResolver unavailable_build_activity_resolver() {
  return [](const std::filesystem::path&) -> std::shared_ptr<const ProjectIdeBuildActivity> {
    // Created on the first call and shared by later ones; this works because the object has no
    // state and is handed out as const.
    static const auto activity = std::make_shared<const UnavailableActivity>();
    return activity;
  };
}

}  // namespace velmora::ide_build_activity
