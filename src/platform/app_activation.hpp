#pragma once
// Bringing a process's windows to the front and asking which process is in front: what AppKit's
// running-application activation and the workspace's frontmost application give on macOS, here
// through X11 (libX11, loaded on first use, so runs that never activate load nothing new).
//
// A process's windows are the mapped top-level windows whose _NET_WM_PID is its pid. Activation
// asks the window manager through _NET_ACTIVE_WINDOW where it lists that in _NET_SUPPORTED, and
// otherwise raises the windows and gives the first one the input focus. Every call opens its own
// connection to $DISPLAY, waits for the server to have handled its requests and closes it; no
// call keeps state. Safe to call from one thread at a time.

#include <sys/types.h>
#include <optional>

#include "error/result.hpp"

namespace velmora::platform {

// True once the activation was sent and the server handled it; false with no display, no mapped
// window of `pid` or a request the server refused.
[[nodiscard]] Result<bool> activate_process_windows(pid_t pid);

// The pid of the window in front: the window manager's active window, else the top-level window
// that holds the input focus; none with no display or no such window. Fails only where libX11
// can't be loaded.
[[nodiscard]] Result<std::optional<pid_t>> frontmost_window_process();

}  // namespace velmora::platform
