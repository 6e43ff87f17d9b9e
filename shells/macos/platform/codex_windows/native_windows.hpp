#pragma once
// The window server as the Codex router sees it: the top-level windows front to back with their
// owner's pid, frame in root coordinates (device pixels), on-screen state and name, and the one
// window change it makes, activation. An interface, so the routing flows run on scripted windows;
// `x11NativeWindows()` is the real one over the app's X11 window list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac::codex {

struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const WindowFrame&) const = default;
};

struct NativeWindow {
  std::uint32_t id = 0;  // the XID: the window number
  std::uint32_t ownerPID = 0;
  // 0 for a normal window; kinds that float, dock or sit on the desktop have others.
  std::int64_t layer = 0;
  WindowFrame frame;
  bool isOnscreen = false;
  std::optional<std::string> name;
  bool operator==(const NativeWindow&) const = default;
};

class NativeWindowSystem {
 public:
  virtual ~NativeWindowSystem() = default;
  // Every window front to back; absent when no window list can be read (no X display).
  virtual std::optional<std::vector<NativeWindow>> windows() = 0;
  // Asks for `id` to become the active window; true once the request was handled.
  virtual bool activate(std::uint32_t id, std::uint32_t userTime) = 0;
  // The active window; absent with none or no display.
  virtual std::optional<std::uint32_t> activeWindow() = 0;
};

std::unique_ptr<NativeWindowSystem> x11NativeWindows();

}  // namespace velmora::mac::codex
