#pragma once
// What the server lifecycle's sources share: trimmed names, whether an action launches the server,
// and an action's title as the status line and alerts name it.

#include <string>
#include <string_view>

#include "overview/overview_server_controls.hpp"
#include "server_ops/server_action_progress.hpp"
#include "text/text.hpp"

namespace velmora::mac::server_lifecycle {

inline std::string trimmed(std::string_view text) { return std::string(velmora::text::trim(text)); }

// A Start or Restart launches the server (and runs its Build first).
inline bool startsServer(OverviewServerAction action) {
  return action == OverviewServerAction::start || action == OverviewServerAction::restart;
}

inline std::string actionTitle(OverviewServerAction action) { return std::string(texts(action).title); }

}  // namespace velmora::mac::server_lifecycle
