#pragma once
// Where Studio's Cancel-click observer records clicks on a compile task's Cancel button, one
// line per click; the IDE build watcher reads it beside Studio's own logs.

#include <filesystem>

namespace velmora::ide_runtime {

// root/.idea/settings/system/log/velmora-build-cancel-events.log; pure path construction.
std::filesystem::path idea_build_user_cancel_event_path(const std::filesystem::path& project_root);

}  // namespace velmora::ide_runtime
