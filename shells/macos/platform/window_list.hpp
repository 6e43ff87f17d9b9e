#pragma once
// The window server's list of windows, as CGWindowListCopyWindowInfo gives it on macOS: every
// application window with its owner's pid and name, title, layer, on-screen state, opacity and
// size. Here it is X11's, through libX11 loaded on first use (so an app that never asks loads
// nothing new): the clients a window manager lists in _NET_CLIENT_LIST_STACKING (front first),
// else in _NET_CLIENT_LIST, else, with no window manager, the root's top-level windows front first.
//
// Per window: `ownerPID` is _NET_WM_PID (0 when the client does not say), `ownerName` the class of
// WM_CLASS (the application's name), `title` _NET_WM_NAME (else WM_NAME), `isOnscreen` mapped and
// viewable and not _NET_WM_STATE_HIDDEN, `alpha` _NET_WM_WINDOW_OPACITY (else 1), the size in
// pixels. `layer` follows the macOS window levels of the nearest kind: 0 for normal windows and
// dialogs, 3 (floating) for windows kept above and for utility, toolbar and menu windows, 20 for
// docks, -1 for the desktop. A window that goes away while it is read is left out. Each call opens
// its own connection to $DISPLAY and closes it; safe from one thread at a time.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::mac {

struct WindowServerWindow {
  std::uint32_t id = 0;
  std::uint32_t ownerPID = 0;
  std::string ownerName;
  std::string title;
  std::int64_t layer = 0;
  bool isOnscreen = false;
  double alpha = 1.0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowServerWindow&) const = default;
};

// The list front to back; empty with no display. Fails only when libX11 cannot be loaded, with the
// dynamic linker's reason.
std::expected<std::vector<WindowServerWindow>, std::string> windowServerWindows();

}  // namespace velmora::mac
