#include "ide_runtime/build_cancel_events.hpp"

namespace velmora::ide_runtime {

std::filesystem::path idea_build_user_cancel_event_path(const std::filesystem::path& project_root) {
  return project_root / ".idea" / "settings" / "system" / "log" / "velmora-build-cancel-events.log";
}

}  // namespace velmora::ide_runtime
