/*
 * Turns the shared window list into NativeWindow records and forwards activation and active-window
 * queries, reducing their nested results to a single optional or bool.
 */
#include "native_windows.hpp"

#include "platform/window_list.hpp"

namespace velmora::mac::codex {
namespace {

class X11NativeWindows final : public NativeWindowSystem {
 public:
  std::optional<std::vector<NativeWindow>> windows() override {
    auto listed = windowServerWindowsOnDisplay();
    // Either layer being empty means no list could be had, which callers can tell from an empty
    // vector.
    if (!listed || !*listed) return std::nullopt;
    std::vector<NativeWindow> out;
    out.reserve((*listed)->size());
    for (const auto& window : **listed) {
      NativeWindow native;
      native.id = window.id;
      native.ownerPID = window.ownerPID;
      // Dialogs share layer 0 in the general list; here only a normal window is a standard one.
      native.layer = window.layer == 0 && !window.isNormal ? 3 : window.layer;
      native.frame = {window.x, window.y, window.width, window.height};
      native.isOnscreen = window.isOnscreen;
      if (!window.title.empty()) native.name = window.title;
      out.push_back(std::move(native));
    }
    return out;
  }

  bool activate(std::uint32_t id, std::uint32_t userTime) override {
    const auto sent = requestWindowActivation(id, userTime);
    return sent && *sent;
  }

  std::optional<std::uint32_t> activeWindow() override {
    // Qualified because the member function hides the namespace's function.
    auto active = velmora::mac::activeWindow();
    if (!active) return std::nullopt;
    return *active;
  }
};

}  // namespace

std::unique_ptr<NativeWindowSystem> x11NativeWindows() { return std::make_unique<X11NativeWindows>(); }

}  // namespace velmora::mac::codex
