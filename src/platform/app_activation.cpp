/*
 * Brings a process's windows forward and finds the process in front, calling the X server through
 * functions resolved from libX11 at run time. Both public calls take the shared table from
 * libx11(), open an X11Connection for their own duration and give up early when no display opened.
 * The connection's helpers turn Xlib's out-parameters into vectors and optionals, and windows are
 * matched to processes by _NET_WM_PID. Refused requests reach note_x_error, which sets a
 * thread-local flag that activation clears before its first request and reads after its last sync.
 */
#include "platform/app_activation.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/shared_library.hpp"

// Last: Xlib defines `Status` as a macro, which would rename ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace velmora::platform {
namespace {

// Each pointer takes its type from the Xlib header's declaration, so a call through the table is
// checked like a direct one.
struct LibX11 {
  decltype(&::XOpenDisplay) open_display;
  decltype(&::XCloseDisplay) close_display;
  decltype(&::XInternAtom) intern_atom;
  decltype(&::XGetWindowProperty) get_window_property;
  decltype(&::XFree) free;
  decltype(&::XQueryTree) query_tree;
  decltype(&::XGetWindowAttributes) get_window_attributes;
  decltype(&::XRaiseWindow) raise_window;
  decltype(&::XSetInputFocus) set_input_focus;
  decltype(&::XGetInputFocus) get_input_focus;
  decltype(&::XSendEvent) send_event;
  decltype(&::XSync) sync;
  decltype(&::XSetErrorHandler) set_error_handler;
};

// A window that went away between two requests is an error event, not the end of the process
// (Xlib's own handler exits); it only marks the request as refused.
thread_local bool x_request_failed = false;
int note_x_error(Display*, XErrorEvent*) {
  x_request_failed = true;
  return 0;
}

Result<const LibX11*> libx11() {
  static std::once_flag once;
  // Holds a placeholder error until call_once stores the outcome. The load runs once, so a failure
  // is kept and returned to later callers too.
  static Result<LibX11> loaded = VelmoraError::message("libX11.so.6 not loaded");
  std::call_once(once, [] {
    loaded = [&]() -> Result<LibX11> {
      const auto library = TRY(SharedLibrary::open("libX11.so.6"));
      LibX11 x{};
      TRY(library.resolve(x.open_display, "XOpenDisplay"));
      TRY(library.resolve(x.close_display, "XCloseDisplay"));
      TRY(library.resolve(x.intern_atom, "XInternAtom"));
      TRY(library.resolve(x.get_window_property, "XGetWindowProperty"));
      TRY(library.resolve(x.free, "XFree"));
      TRY(library.resolve(x.query_tree, "XQueryTree"));
      TRY(library.resolve(x.get_window_attributes, "XGetWindowAttributes"));
      TRY(library.resolve(x.raise_window, "XRaiseWindow"));
      TRY(library.resolve(x.set_input_focus, "XSetInputFocus"));
      TRY(library.resolve(x.get_input_focus, "XGetInputFocus"));
      TRY(library.resolve(x.send_event, "XSendEvent"));
      TRY(library.resolve(x.sync, "XSync"));
      TRY(library.resolve(x.set_error_handler, "XSetErrorHandler"));
      // Xlib has one error handler per process, so it is set here with the table, before either
      // public call opens its connection.
      x.set_error_handler(note_x_error);
      return x;
    }();
  });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// One connection for one call.
class X11Connection {
 public:
  // With DISPLAY unset or empty, or when the open fails, display_ stays null. Callers must test
  // display() before using any other member.
  explicit X11Connection(const LibX11& x) : x_(x) {
    const char* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != '\0') display_ = x_.open_display(name);
  }
  ~X11Connection() {
    if (display_ != nullptr) x_.close_display(display_);
  }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return x_.intern_atom(display_, name, False); }

  // The 32-bit values of a property, empty when it is absent or of another format.
  std::vector<unsigned long> cardinals(Window window, Atom property, Atom type) const {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length counts 32-bit units, so at most 4096 values are read. A property of another type
    // still gives Success, which is why the type is checked again below.
    if (x_.get_window_property(display_, window, property, 0, 4096, False, type, &actual, &format, &count, &after,
                               &data) == Success &&
        data != nullptr) {
      // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, so they can't be read
      // as 32-bit integers.
      if (format == 32 && actual == type) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        out.assign(values, values + count);
      }
      x_.free(data);
    }
    return out;
  }

  std::optional<pid_t> window_pid(Window window) const {
    const auto values = cardinals(window, atom("_NET_WM_PID"), XA_CARDINAL);
    if (values.empty()) return std::nullopt;
    return static_cast<pid_t>(values.front());
  }

  // XQueryTree lists children from the bottom of the stack to the top, and the raising loop in
  // activate_process_windows works on that order.
  std::vector<Window> children(Window window) const {
    Window root_return = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (x_.query_tree(display_, window, &root_return, &parent, &list, &count) != 0 && list != nullptr) {
      out.assign(list, list + count);
      x_.free(list);
    }
    return out;
  }

  std::optional<Window> parent(Window window) const {
    Window root_return = 0;
    Window parent = 0;
    Window* list = nullptr;
    unsigned int count = 0;
    if (x_.query_tree(display_, window, &root_return, &parent, &list, &count) == 0) return std::nullopt;
    // The child list comes with the answer and must be freed even though only the parent is
    // wanted.
    if (list != nullptr) x_.free(list);
    return parent;
  }

  bool mapped(Window window) const {
    XWindowAttributes attributes{};
    // IsViewable also requires every ancestor to be mapped, so a window inside a hidden frame does
    // not count.
    return x_.get_window_attributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  bool supports(Atom feature) const {
    for (const auto value : cardinals(root(), atom("_NET_SUPPORTED"), XA_ATOM))
      if (value == feature) return true;
    return false;
  }

  // The pid of a top-level window: its own _NET_WM_PID, else that of the client window a window
  // manager's frame holds.
  std::optional<pid_t> top_level_pid(Window window) const {
    if (auto pid = window_pid(window)) return pid;
    // Looks one level down only; a client nested deeper in the frame is not found.
    for (const Window child : children(window))
      if (auto pid = window_pid(child)) return pid;
    return std::nullopt;
  }

 private:
  const LibX11& x_;
  Display* display_ = nullptr;
};

}  // namespace

Result<bool> activate_process_windows(pid_t pid) {
  const LibX11& x = *TRY(libx11());
  const X11Connection connection(x);
  Display* display = connection.display();
  if (display == nullptr) return false;
  // Cleared before the scan, so a window that vanishes while being examined also makes the result
  // false.
  x_request_failed = false;
  std::vector<Window> windows;
  for (const Window top : connection.children(connection.root())) {
    // A window without a pid gives an empty optional, which never equals pid.
    if (connection.mapped(top) && connection.top_level_pid(top) == pid) windows.push_back(top);
  }
  if (windows.empty()) return false;
  const Atom active = connection.atom("_NET_ACTIVE_WINDOW");
  if (connection.supports(active)) {
    // The client window itself is what the request names, inside a frame where there is one.
    Window client = windows.front();
    // A window with its own pid is already the client. For a frame without one, the child carrying
    // pid replaces it; with several such children the last is used.
    if (!connection.window_pid(client)) {
      for (const Window child : connection.children(client))
        if (connection.window_pid(child) == pid) client = child;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = active;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with the substructure masks, because that is where a window manager listens
    // for such requests.
    x.send_event(display, connection.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // Raised from the top of the stack down, so windows.front() is raised last, ends up on top and
    // is the one given the focus.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) x.raise_window(display, *it);
    x.set_input_focus(display, windows.front(), RevertToParent, CurrentTime);
  }
  // Waits until the server has handled everything above, so that any error has reached
  // note_x_error before the flag is read.
  x.sync(display, False);
  return !x_request_failed;
}

Result<std::optional<pid_t>> frontmost_window_process() {
  const LibX11& x = *TRY(libx11());
  const X11Connection connection(x);
  Display* display = connection.display();
  if (display == nullptr) return std::nullopt;
  x.sync(display, False);
  const Atom active = connection.atom("_NET_ACTIVE_WINDOW");
  if (connection.supports(active)) {
    const auto values = connection.cardinals(connection.root(), active, XA_WINDOW);
    // A present property holding None means that no window is active.
    if (values.empty() || values.front() == None) return std::nullopt;
    return connection.top_level_pid(static_cast<Window>(values.front()));
  }
  Window focus = None;
  int revert = 0;
  x.get_input_focus(display, &focus, &revert);
  // PointerRoot means the focus follows the pointer, so there is no particular window to climb
  // from.
  if (focus == None || focus == PointerRoot) return std::nullopt;
  // Up to the top-level window, the root's child.
  for (Window window = focus;;) {
    const auto parent = connection.parent(window);
    // The root's own parent is None, so a focus on the root ends here instead of looping.
    if (!parent || *parent == None) return std::nullopt;
    if (*parent == connection.root()) return connection.top_level_pid(window);
    window = *parent;
  }
}

}  // namespace velmora::platform
