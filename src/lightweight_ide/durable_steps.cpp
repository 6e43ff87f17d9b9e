/*
 * Turns completed confined-file updates into a running number for one observer, picking them out
 * of the stage hook by stage name.
 */
#include "lightweight_ide/durable_steps.hpp"

#include <memory>
#include <string_view>

#include "confined_fs/stage_hook.hpp"

namespace velmora::lightweight_ide {

void observe_durable_steps(std::function<void(std::size_t step)> observer) {
  if (!observer) {
    confined_fs::set_stage_hook({});
    return;
  }
  // Shared because copying a std::function copies its captures.
  auto steps = std::make_shared<std::size_t>(0);
  confined_fs::set_stage_hook([steps, observer = std::move(observer)](std::string_view stage, std::string_view) {
    if (stage == confined_fs::kUpdateCompletedStage) observer(++*steps);
  });
}

}  // namespace velmora::lightweight_ide
