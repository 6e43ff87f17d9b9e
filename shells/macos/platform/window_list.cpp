#include "window_list.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

// Last: Xlib defines `Status` and `Bool` as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace velmora::mac {
namespace {

struct LibX11 {
  decltype(&::XOpenDisplay) openDisplay = nullptr;
  decltype(&::XCloseDisplay) closeDisplay = nullptr;
  decltype(&::XInternAtom) internAtom = nullptr;
  decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&::XFree) free = nullptr;
  decltype(&::XQueryTree) queryTree = nullptr;
  decltype(&::XGetWindowAttributes) getWindowAttributes = nullptr;
  decltype(&::XSetErrorHandler) setErrorHandler = nullptr;
  decltype(&::XTranslateCoordinates) translateCoordinates = nullptr;
  decltype(&::XSendEvent) sendEvent = nullptr;
  decltype(&::XSync) sync = nullptr;
};

// A window that went away between two requests is an error event, not the end of the app
// (Xlib's own handler exits); the window is then left out.
thread_local bool requestFailed = false;
int noteError(Display*, XErrorEvent*) {
  requestFailed = true;
  return 0;
}

std::expected<const LibX11*, std::string> libX11() {
  static std::once_flag once;
  static std::expected<LibX11, std::string> loaded = std::unexpected(std::string("libX11.so.6 not loaded"));
  std::call_once(once, [] {
    void* handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      loaded = std::unexpected("could not load libX11.so.6: " + std::string(reason ? reason : "unknown error"));
      return;
    }
    LibX11 x;
    bool complete = true;
    const auto resolve = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      complete = complete && slot != nullptr;
    };
    resolve(x.openDisplay, "XOpenDisplay");
    resolve(x.closeDisplay, "XCloseDisplay");
    resolve(x.internAtom, "XInternAtom");
    resolve(x.getWindowProperty, "XGetWindowProperty");
    resolve(x.free, "XFree");
    resolve(x.queryTree, "XQueryTree");
    resolve(x.getWindowAttributes, "XGetWindowAttributes");
    resolve(x.setErrorHandler, "XSetErrorHandler");
    resolve(x.translateCoordinates, "XTranslateCoordinates");
    resolve(x.sendEvent, "XSendEvent");
    resolve(x.sync, "XSync");
    if (!complete) {
      loaded = std::unexpected(std::string("libX11.so.6 lacks a function the window list needs"));
      return;
    }
    x.setErrorHandler(noteError);
    loaded = x;
  });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

class Connection {
 public:
  explicit Connection(const LibX11& x) : x_(x) {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') display_ = x_.openDisplay(name);
  }
  ~Connection() {
    if (display_ != nullptr) x_.closeDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return x_.internAtom(display_, name, False); }

  // A property's items (8- or 32-bit), absent when the window has none of that type.
  template <class Item>
  std::optional<std::vector<Item>> property(Window window, Atom name, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::vector<Item>> out;
    if (x_.getWindowProperty(display_, window, name, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                             &data) == Success &&
        data != nullptr) {
      if (actual == type && format == (sizeof(Item) == 1 ? 8 : 32)) {
        const auto* items = reinterpret_cast<const Item*>(data);
        out.emplace(items, items + count);
      }
      x_.free(data);
    }
    return out;
  }
  std::vector<unsigned long> cardinals(Window window, const char* name, Atom type) const {
    return property<unsigned long>(window, atom(name), type).value_or(std::vector<unsigned long>{});
  }
  std::optional<std::string> text(Window window, Atom name, Atom type) const {
    auto bytes = property<char>(window, name, type);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // Bottom to top, as the server stacks them.
  std::vector<Window> children(Window window) const {
    Window rootReturn = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (x_.queryTree(display_, window, &rootReturn, &parent, &list, &count) != 0 && list != nullptr) {
      out.assign(list, list + count);
      x_.free(list);
    }
    return out;
  }

  std::optional<std::pair<int, int>> rootPosition(Window window) const {
    int x = 0;
    int y = 0;
    Window child = 0;
    if (x_.translateCoordinates(display_, window, root(), 0, 0, &x, &y, &child) == 0) return std::nullopt;
    return std::pair{x, y};
  }

  const LibX11& library() const { return x_; }

  std::optional<XWindowAttributes> attributes(Window window) const {
    XWindowAttributes out{};
    if (x_.getWindowAttributes(display_, window, &out) == 0) return std::nullopt;
    return out;
  }

 private:
  const LibX11& x_;
  Display* display_ = nullptr;
};

// WM_NAME in the STRING encoding is ISO Latin-1.
std::string latin1ToUTF8(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::int64_t layerOf(const Connection& c, Window window) {
  const auto types = c.cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  const auto states = c.cardinals(window, "_NET_WM_STATE", XA_ATOM);
  const auto has = [&](const std::vector<unsigned long>& atoms, const char* name) {
    return std::ranges::find(atoms, c.atom(name)) != atoms.end();
  };
  if (!types.empty()) {
    const unsigned long type = types.front();
    if (type == c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return -1;
    if (type == c.atom("_NET_WM_WINDOW_TYPE_DOCK")) return 20;
    if (type != c.atom("_NET_WM_WINDOW_TYPE_NORMAL") && type != c.atom("_NET_WM_WINDOW_TYPE_DIALOG") &&
        type != c.atom("_NET_WM_WINDOW_TYPE_SPLASH"))
      return 3;
  }
  return has(states, "_NET_WM_STATE_ABOVE") ? 3 : 0;
}

std::optional<WindowServerWindow> describe(const Connection& c, Window window) {
  requestFailed = false;
  const auto attributes = c.attributes(window);
  // Input-only windows are never drawn: they are no window of the list.
  if (!attributes || requestFailed || attributes->c_class == InputOnly) return std::nullopt;
  WindowServerWindow out;
  out.id = static_cast<std::uint32_t>(window);
  if (const auto pid = c.cardinals(window, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
    out.ownerPID = static_cast<std::uint32_t>(pid.front());
  // WM_CLASS: the instance and the class, each ended by a NUL.
  if (const auto wmClass = c.text(window, XA_WM_CLASS, XA_STRING)) {
    const auto split = wmClass->find('\0');
    std::string className = split == std::string::npos ? "" : wmClass->substr(split + 1);
    if (const auto end = className.find('\0'); end != std::string::npos) className.resize(end);
    out.ownerName = latin1ToUTF8(className.empty() ? wmClass->substr(0, split) : className);
  }
  if (auto name = c.text(window, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"))) {
    out.title = std::move(*name);
  } else if (auto legacy = c.text(window, XA_WM_NAME, XA_STRING)) {
    out.title = latin1ToUTF8(*legacy);
  }
  out.layer = layerOf(c, window);
  if (const auto types = c.cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM); !types.empty())
    out.isNormal = types.front() == c.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  const auto states = c.cardinals(window, "_NET_WM_STATE", XA_ATOM);
  out.isOnscreen =
      attributes->map_state == IsViewable && std::ranges::find(states, c.atom("_NET_WM_STATE_HIDDEN")) == states.end();
  if (const auto opacity = c.cardinals(window, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL); !opacity.empty())
    out.alpha = static_cast<double>(opacity.front() & 0xFFFFFFFFul) / 4294967295.0;
  out.width = attributes->width;
  out.height = attributes->height;
  const auto position = c.rootPosition(window);
  if (!position || requestFailed) return std::nullopt;
  out.x = position->first;
  out.y = position->second;
  return out;
}

}  // namespace

std::expected<std::vector<WindowServerWindow>, std::string> windowServerWindows() {
  auto windows = windowServerWindowsOnDisplay();
  if (!windows) return std::unexpected(windows.error());
  return std::move(*windows).value_or(std::vector<WindowServerWindow>{});
}

std::expected<std::optional<std::vector<WindowServerWindow>>, std::string> windowServerWindowsOnDisplay() {
  const auto x = libX11();
  if (!x) return std::unexpected(x.error());
  const Connection connection(**x);
  if (connection.display() == nullptr) return std::nullopt;
  const Window root = connection.root();
  std::vector<Window> clients;
  if (auto stacking =
          connection.property<unsigned long>(root, connection.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    clients.assign(stacking->rbegin(), stacking->rend());
  } else if (auto listed = connection.property<unsigned long>(root, connection.atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
    clients.assign(listed->begin(), listed->end());
  } else {
    const auto children = connection.children(root);
    clients.assign(children.rbegin(), children.rend());
  }
  std::vector<WindowServerWindow> windows;
  for (const Window window : clients)
    if (auto described = describe(connection, window)) windows.push_back(std::move(*described));
  return windows;
}

std::expected<bool, std::string> requestWindowActivation(std::uint32_t id, std::uint32_t userTime) {
  const auto x = libX11();
  if (!x) return std::unexpected(x.error());
  const Connection connection(**x);
  Display* display = connection.display();
  if (display == nullptr) return false;
  requestFailed = false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = connection.atom("_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys rather than flashing the window
  event.xclient.data.l[1] = static_cast<long>(userTime);
  event.xclient.data.l[2] = 0;
  const auto& library = connection.library();
  const bool sent = library.sendEvent(display, connection.root(), False,
                                      SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  library.sync(display, False);
  return sent && !requestFailed;
}

std::expected<std::optional<std::uint32_t>, std::string> activeWindow() {
  const auto x = libX11();
  if (!x) return std::unexpected(x.error());
  const Connection connection(**x);
  if (connection.display() == nullptr) return std::nullopt;
  const auto values = connection.cardinals(connection.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (values.empty() || values.front() == None) return std::nullopt;
  return static_cast<std::uint32_t>(values.front());
}

}  // namespace velmora::mac
