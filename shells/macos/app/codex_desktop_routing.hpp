#pragma once
// The Codex window router over this desktop: the accessibility bus (AT-SPI), the X11 window list
// and its activation, the Codex processes in /proc and the XDG handler of codex: URLs. Without an
// X display (Wayland alone) nothing can be proved and every route is refused.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "codex_sessions/codex_window_routing.hpp"
#include "support/main_actor.hpp"

namespace velmora::mac {

// Needs a running QApplication; the facilities it makes live until the process ends.
std::shared_ptr<CodexWindowRouting> makeDesktopCodexWindowRouter(MainActor& actor, std::function<void()> beep,
                                                                 const std::map<std::string, std::string>& environment);

}  // namespace velmora::mac
