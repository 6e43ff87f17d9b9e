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
// docks, -1 for the desktop; `isNormal` says the window's type is _NET_WM_WINDOW_TYPE_NORMAL (or
// it names none). `x` and `y` place the client area in root coordinates, in pixels like the size. A
// window that goes away while it is read is left out. Each call opens its own connection to
// $DISPLAY and closes it; safe from one thread at a time.

#include <cstdint>
#include <expected>
#include <optional>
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
  bool isNormal = true;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowServerWindow&) const = default;
};

// The list front to back; empty with no display. Fails only when libX11 cannot be loaded, with the
// dynamic linker's reason.
std::expected<std::vector<WindowServerWindow>, std::string> windowServerWindows();
// The same list, absent where no X display can be opened (no $DISPLAY, as under Wayland alone):
// a caller that must tell "no windows" from "no window list" asks this one.
std::expected<std::optional<std::vector<WindowServerWindow>>, std::string> windowServerWindowsOnDisplay();

// Asks the window manager to activate the client window `id` (a _NET_ACTIVE_WINDOW request from a
// pager, with the user's event time or 0). False with no display or when the server refused it;
// true says the request was handled, not that the window is in front: read activeWindow() for that.
std::expected<bool, std::string> requestWindowActivation(std::uint32_t id, std::uint32_t userTime);
// The window manager's _NET_ACTIVE_WINDOW; absent with no display or no active window.
std::expected<std::optional<std::uint32_t>, std::string> activeWindow();

}  // namespace velmora::mac
