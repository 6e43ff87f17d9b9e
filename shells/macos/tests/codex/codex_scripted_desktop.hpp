/*
 * Keeps one in-memory model of processes and windows, which the test edits through the script
 * methods and the code under test reads and changes through the interface overrides. Opening,
 * focusing, closing and routing also append log lines, so readers of the log and readers of the
 * live state see the same story. Calls worth checking afterwards are recorded and handed out as
 * copies. One mutex guards everything: public methods take it, and the private helpers expect it
 * to be held. A process has to be added before a window can be put in it.
 */
#pragma once
// A scripted desktop for the routing flows: Codex processes with their windows as the accessibility
// tree, the window list and the process list show them, the one activation, the route hand-offs,
// and the Codex log lines each change writes (real files under a logs root of the test's). One
// model behind all four platform interfaces, so a focus changes what every reader sees.
//
// Each window is a frame named "ChatGPT" with a header (the conversation title as a label and an
// enabled "Project: <name>" button) and a menu bar File > New Window. Safe from any thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex_fixtures.hpp"
#include "platform/codex_windows/accessibility.hpp"
#include "platform/codex_windows/codex_launch.hpp"
#include "platform/codex_windows/codex_processes.hpp"
#include "platform/codex_windows/native_windows.hpp"

namespace velmora::mac::testing::codex {

namespace platform = velmora::mac::codex;

// The mutex is not recursive, so a public method that locks must not call another one that does.
// Shared work goes into locate() and the helpers whose names end in Locked.
class ScriptedCodexDesktop final : public platform::AccessibilityTree,
                                   public platform::NativeWindowSystem,
                                   public platform::CodexProcesses,
                                   public platform::CodexLauncher {
 public:
  struct Window {
    // Comes from a counter shared by all processes, so it is unique across them. The first window
    // gets 0x400001, and 0 is left free to mean no window.
    std::uint32_t xid = 0;
    // The counter value itself. Log lines refer to a window by this number and not by its xid.
    std::int64_t renderer = 0;
    std::string thread;  // the conversation its owner sync names ("" for a new window's home)
    std::string title;
    std::string project;
    platform::WindowFrame frame;
    bool minimized = false;
  };
  struct Process {
    pid_t pid = 0;
    // Without a value, launchDateStillMatches() answers false for whatever date it is asked about.
    std::optional<platform::LaunchDate> launch;
    std::vector<Window> windows;
    // When false, the accessibility tree doesn't know the process, while running() and windows()
    // still list it.
    bool registered = true;
    // When true, activate() still reports success but changes nothing, so a caller learns of the
    // refusal by reading the active window.
    bool refusesFocus = false;
    bool opensWindows = true;  // File > New Window adds one
  };

  explicit ScriptedCodexDesktop(std::filesystem::path logsRoot) : logsRoot_(std::move(logsRoot)) {}

  // ---- Script -----------------------------------------------------------------------------------
  static platform::LaunchDate launchedAMinuteAgo() {
    // The system clock may tick finer than microseconds, and chrono converts implicitly only where
    // no precision is lost, hence the floor.
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) - std::chrono::minutes(1);
  }
  void addProcess(pid_t pid, std::optional<platform::LaunchDate> launch = launchedAMinuteAgo()) {
    std::lock_guard guard(mutex_);
    // Assignment replaces an earlier process with the same pid together with its windows, and
    // writes no log line.
    processes_[pid] = Process{pid, launch, {}, true, false, true};
  }
  // A window showing `thread` (its owner sync logged), placed apart from the others.
  std::uint32_t addWindow(pid_t pid, const std::string& thread, const std::string& title, const std::string& project) {
    std::lock_guard guard(mutex_);
    // at() throws std::out_of_range for a pid that was not added.
    return addWindowLocked(processes_.at(pid), thread, title, project);
  }
  // Closes the window: the app logs its renderer's removal.
  void closeWindow(pid_t pid, std::uint32_t xid) {
    std::lock_guard guard(mutex_);
    auto& windows = processes_.at(pid).windows;
    const auto window = std::ranges::find(windows, xid, &Window::xid);
    if (window == windows.end()) return;
    // Logged before the erase, because the line needs the renderer of the window the iterator
    // points to.
    logLocked(pid, removalLine(stamp(), window->renderer));
    // Cleared directly and not through activateLocked(), which would log a loss of focus for a
    // window already logged as removed.
    if (active_ == xid) active_.reset();
    windows.erase(window);
  }
  // Titles and projects the process shows for a thread once a route opens it.
  void knowThread(const std::string& thread, std::string title, std::string project) {
    std::lock_guard guard(mutex_);
    // Read when openInProcess() routes to the thread. A window that already shows it keeps its
    // title and project.
    threads_[thread] = {std::move(title), std::move(project)};
  }
  // The callback runs with the mutex held, so it must not call back into this object's locking
  // methods. Its edits reach the readers but write no log lines.
  template <class Change>
  void change(pid_t pid, Change&& change) {
    std::lock_guard guard(mutex_);
    change(processes_.at(pid));
  }
  // No X display: no window list at all (Wayland alone).
  void removeDisplay() {
    std::lock_guard guard(mutex_);
    // Makes windows() return nullopt, which differs from the empty list of a display without
    // windows. Nothing here sets the flag back.
    hasDisplay_ = false;
  }
  void setEnabled(bool enabled) {
    std::lock_guard guard(mutex_);
    // Turning this off makes application() answer nullopt. Elements handed out earlier still
    // resolve, since locate() doesn't look at the flag.
    enabled_ = enabled;
  }
  void setActive(std::optional<std::uint32_t> xid) {
    std::lock_guard guard(mutex_);
    // Logs the focus change as a real one would. Unlike activate() it leaves a minimized window
    // minimized and ignores refusesFocus; nullopt means that no window is active.
    activateLocked(xid);
  }

  // ---- What happened ----------------------------------------------------------------------------
  std::optional<std::uint32_t> active() const {
    std::lock_guard guard(mutex_);
    return active_;
  }
  std::vector<std::string> openedURLs() const {
    std::lock_guard guard(mutex_);
    return openedURLs_;
  }
  std::vector<std::pair<pid_t, std::string>> delivered() const {
    std::lock_guard guard(mutex_);
    return delivered_;
  }
  std::size_t windowCount(pid_t pid) const {
    std::lock_guard guard(mutex_);
    return processes_.at(pid).windows.size();
  }
  // Counts calls of application() and children(), the two that walk the tree, including those that
  // find nothing. Names, roles and states are not counted.
  int treeReads() const {
    std::lock_guard guard(mutex_);
    return treeReads_;
  }
  std::uint32_t xidShowing(pid_t pid, const std::string& thread) const {
    std::lock_guard guard(mutex_);
    for (const auto& window : processes_.at(pid).windows)
      if (window.thread == thread) return window.xid;
    // No window is given the xid 0, so this can't be mistaken for a match.
    return 0;
  }

  // ---- AccessibilityTree ------------------------------------------------------------------------
  bool isEnabled() override {
    std::lock_guard guard(mutex_);
    return enabled_;
  }
  std::optional<platform::AccessibleElement> application(pid_t pid) override {
    std::lock_guard guard(mutex_);
    ++treeReads_;
    const auto it = processes_.find(pid);
    if (!enabled_ || it == processes_.end() || !it->second.registered) return std::nullopt;
    return platform::AccessibleElement{bus(pid), "/app"};
  }
  std::optional<std::vector<platform::AccessibleElement>> children(const platform::AccessibleElement& element,
                                                                   std::size_t maximumCount) override {
    std::lock_guard guard(mutex_);
    ++treeReads_;
    const auto found = locate(element);
    if (!found) return std::nullopt;
    std::vector<platform::AccessibleElement> out;
    const auto& [process, window, part] = *found;
    // A null window stands for the application element, whose children are its windows. For a
    // window, the part is the path below it, and empty for the frame itself.
    if (!window) {
      for (const auto& w : process->windows) out.push_back({element.bus, path(w)});
    } else if (part.empty()) {
      out = {{element.bus, path(*window) + "/m"}, {element.bus, path(*window) + "/h"}};
    } else if (part == "/h") {
      out = {{element.bus, path(*window) + "/h/t"}, {element.bus, path(*window) + "/h/p"}};
    } else if (part == "/m") {
      out = {{element.bus, path(*window) + "/m/f"}};
    } else if (part == "/m/f") {
      out = {{element.bus, path(*window) + "/m/f/n"}};
    }
    // Too long a list is refused whole and not cut short: three windows with a maximum of 2 give
    // nullopt. Leaves such as the title label give an empty list instead.
    if (out.size() > maximumCount) return std::nullopt;
    return out;
  }
  std::optional<platform::AccessibleElement> parent(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    const auto cut = element.path.rfind('/');
    // Cuts the last path segment, so "/w4194305/h/t" leads to "/w4194305/h". The application and
    // the windows have their one slash at position 0 and thus no parent, so climbing from a button
    // ends at its window.
    if (!locate(element) || cut == 0 || cut == std::string::npos) return std::nullopt;
    return platform::AccessibleElement{element.bus, element.path.substr(0, cut)};
  }
  std::optional<std::uint32_t> role(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    const auto found = locate(element);
    if (!found) return std::nullopt;
    const auto& [process, window, part] = *found;
    if (!window) return 75;  // application
    if (part.empty()) return platform::role::frame;
    if (part == "/h") return 39;  // panel
    if (part == "/h/t") return platform::role::label;
    if (part == "/h/p") return platform::role::pushButton;
    if (part == "/m") return platform::role::menuBar;
    return platform::role::menuItem;
  }
  std::optional<std::string> name(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    const auto found = locate(element);
    if (!found) return std::nullopt;
    const auto& [process, window, part] = *found;
    if (!window) return "ChatGPT";
    if (part.empty()) return "ChatGPT";
    if (part == "/h/t") return window->title;
    if (part == "/h/p") return "Project: " + window->project;
    if (part == "/m/f") return "File";
    if (part == "/m/f/n") return "New Window";
    // Reached by the header and the menu bar, which exist but have no name. nullopt is kept for
    // elements that can't be found.
    return "";
  }
  std::optional<std::string> description(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    if (!locate(element)) return std::nullopt;
    return "";
  }
  std::optional<std::string> text(const platform::AccessibleElement&) override { return std::nullopt; }
  std::optional<platform::AccessibleStates> states(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    const auto found = locate(element);
    if (!found) return std::nullopt;
    const auto& [process, window, part] = *found;
    // Set on each element found, which is what makes the project button count as enabled. The
    // shifts are done in 32 bits, so they hold for state numbers below 32.
    std::uint64_t bits = (1u << platform::state::enabled) | (1u << platform::state::sensitive);
    // The application also has an empty part, so the window pointer has to be tested first.
    if (window && part.empty()) {
      if (active_ == window->xid) bits |= 1u << platform::state::active;
      if (window->minimized) bits |= 1u << platform::state::iconified;
    }
    return platform::AccessibleStates{bits};
  }
  std::optional<platform::WindowFrame> extents(const platform::AccessibleElement& element) override {
    std::lock_guard guard(mutex_);
    const auto found = locate(element);
    // An element inside a window reports the frame of the whole window; the application has none.
    if (!found || !std::get<1>(*found)) return std::nullopt;
    return std::get<1>(*found)->frame;
  }
  std::optional<std::vector<std::string>> actions(const platform::AccessibleElement&) override {
    // The same list for each element, even one that can't be found. What an action does is decided
    // by doAction().
    return std::vector<std::string>{"press"};
  }
  bool doAction(const platform::AccessibleElement& element, int) override {
    std::lock_guard guard(mutex_);
    const auto found = locate(element);
    // File > New Window is the one item that acts, whatever action index is passed.
    if (!found || std::get<2>(*found) != "/m/f/n") return false;
    auto& process = *std::get<0>(*found);
    // Success with no new window, so a caller can't take the answer as proof that one opened.
    if (!process.opensWindows) return true;
    // Adding may reallocate the window vector and leave the window pointer from locate() dangling,
    // so only the process is used from here on.
    const auto xid = addWindowLocked(process, "", "", "");
    activateLocked(xid);
    return true;
  }

  // ---- NativeWindowSystem -----------------------------------------------------------------------
  std::optional<std::vector<platform::NativeWindow>> windows() override {
    std::lock_guard guard(mutex_);
    if (!hasDisplay_) return std::nullopt;
    std::vector<platform::NativeWindow> out;
    // Gathers by ascending pid and then in the order the windows were added. Minimized windows are
    // listed too, told apart by the fifth field.
    for (const auto& [pid, process] : processes_)
      for (const auto& window : process.windows)
        out.push_back({window.xid, static_cast<std::uint32_t>(pid), 0, window.frame, !window.minimized, "ChatGPT"});
    // Front to back: the active window first.
    std::stable_partition(out.begin(), out.end(), [&](const auto& window) { return window.id == active_; });
    return out;
  }
  bool activate(std::uint32_t id, std::uint32_t) override {
    std::lock_guard guard(mutex_);
    // Counts attempts, so refused ones and those for an unknown xid are included.
    ++activations_;
    for (auto& [pid, process] : processes_)
      for (auto& window : process.windows)
        if (window.xid == id) {
          if (process.refusesFocus) return true;
          // Restored before it becomes active, so no reader finds the window both active and
          // minimized.
          window.minimized = false;
          activateLocked(id);
          return true;
        }
    return false;
  }
  std::optional<std::uint32_t> activeWindow() override {
    std::lock_guard guard(mutex_);
    return active_;
  }
  int activations() const {
    std::lock_guard guard(mutex_);
    return activations_;
  }

  // ---- CodexProcesses ---------------------------------------------------------------------------
  std::vector<platform::CodexProcess> running() override {
    std::lock_guard guard(mutex_);
    std::vector<platform::CodexProcess> out;
    for (const auto& [pid, process] : processes_) out.push_back({pid, "/Applications/ChatGPT.app", process.launch});
    return out;
  }
  bool launchDateStillMatches(pid_t pid, platform::LaunchDate launchDate) override {
    std::lock_guard guard(mutex_);
    const auto it = processes_.find(pid);
    // A pid that now belongs to a process with another launch date fails here, as does one that is
    // gone.
    return it != processes_.end() && it->second.launch == launchDate;
  }
  bool watch(pid_t) override { return true; }
  // Returns at once, whatever duration is passed, and no scripted process is ever reported as
  // exited.
  std::vector<pid_t> exited(std::chrono::milliseconds) override { return {}; }

  // ---- CodexLauncher ----------------------------------------------------------------------------
  std::expected<pid_t, std::string> openURL(const std::string& url) override {
    std::lock_guard guard(mutex_);
    // Recorded and nothing more: no window opens or changes, and 1 is a fixed answer.
    openedURLs_.push_back(url);
    return 1;
  }
  std::optional<std::filesystem::path> applicationForURL(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> applicationForBundleIdentifier(const std::string&) override {
    return std::nullopt;
  }
  // A launch starts one process that opens the route in its one window.
  std::expected<pid_t, std::string> launchBundle(const std::filesystem::path& bundle, const std::string& route) override {
    std::lock_guard guard(mutex_);
    launches_.emplace_back(bundle.string(), route);
    // The launch is already in the list, so the first one gets pid 901 and the second 902.
    const pid_t pid = 900 + static_cast<pid_t>(launches_.size());
    processes_[pid] = Process{pid, std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()),
                              {}, true, false, true};
    auto& process = processes_.at(pid);
    const auto xid = addWindowLocked(process, "", "", "");
    activateLocked(xid);
    // Only a new-session route is applied. After another route the window stays without a
    // conversation and logs no owner sync, though launches() still shows the route.
    if (route.starts_with(newPrefix)) showNewSessionLocked(pid, process.windows.back(), route.substr(std::string(newPrefix).size()));
    return pid;
  }
  std::vector<std::pair<std::string, std::string>> launches() const {
    std::lock_guard guard(mutex_);
    return launches_;
  }
  // Where a new session's project is recorded as Codex's selected one.
  void recordSelectedProjectsIn(std::filesystem::path stateFile) {
    std::lock_guard guard(mutex_);
    stateFile_ = std::move(stateFile);
  }
  // The route opens in the process's active window, as the app does with a route it is sent.
  std::expected<void, std::string> openInProcess(pid_t pid, const std::function<bool()>& stillSameProcess,
                                                 const std::string& route) override {
    // Called before the mutex is taken, so the check may itself use launchDateStillMatches()
    // without a deadlock. When it fails, nothing is recorded as delivered.
    if (!stillSameProcess()) return std::unexpected(std::string("not the same process"));
    std::lock_guard guard(mutex_);
    delivered_.emplace_back(pid, route);
    auto& process = processes_.at(pid);
    const std::string prefix = "codex://threads/";
    // Other routes are recorded and reported as delivered but change no window.
    if (!route.starts_with(prefix)) return {};
    if (route.starts_with(newPrefix)) {
      for (auto& window : process.windows)
        if (window.xid == active_) showNewSessionLocked(pid, window, route.substr(std::string(newPrefix).size()));
      return {};
    }
    const auto thread = route.substr(prefix.size());
    // If the active window belongs to another process or none is active, nothing changes, yet the
    // delivery still succeeds.
    for (auto& window : process.windows)
      if (window.xid == active_) {
        window.thread = thread;
        const auto known = threads_.find(thread);
        // A thread that knowThread() was not told of leaves the window's old title and project in
        // place; the owner sync is logged either way.
        if (known != threads_.end()) std::tie(window.title, window.project) = known->second;
        logLocked(pid, ownerSyncLine(stamp(), window.renderer, thread, "/local/" + thread));
      }
    return {};
  }

 private:
  // One bus name per process, so pid 42 is ":1.42". The name in an element thus tells which
  // process it belongs to.
  static std::string bus(pid_t pid) { return ":1." + std::to_string(pid); }
  static std::string path(const Window& window) { return "/w" + std::to_string(window.xid); }

  using Located = std::tuple<Process*, Window*, std::string>;
  // Turns an element back into model pointers by its bus and path: ":1.42" with "/w4194305/m/f"
  // gives process 42, its first window and the part "/m/f". The pointers lead into processes_, so
  // they hold only under the mutex and until the window vector changes. A closed window is no
  // longer found, which is how old elements go stale.
  std::optional<Located> locate(const platform::AccessibleElement& element) {
    for (auto& [pid, process] : processes_) {
      if (element.bus != bus(pid) || !process.registered) continue;
      if (element.path == "/app") return Located{&process, nullptr, ""};
      for (auto& window : process.windows) {
        const auto root = path(window);
        if (element.path == root) return Located{&process, &window, ""};
        // The added slash keeps a longer window number that begins with the same digits from
        // matching.
        if (element.path.starts_with(root + "/")) {
          const auto part = element.path.substr(root.size());
          for (const char* known : {"/h", "/h/t", "/h/p", "/m", "/m/f", "/m/f/n"})
            if (part == known) return Located{&process, &window, part};
        }
      }
    }
    return std::nullopt;
  }

  // UTC with three digits of milliseconds and a Z, as in 2026-03-04T12:00:00.007Z.
  static std::string stamp() {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(now - day);
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return out;
  }
  // Each process has one file per UTC day, such as 2026/03/04/codex-desktop-scripted-42-t0-1.log
  // under the logs root. Holding the mutex keeps the lines of different threads in the order of
  // the changes they report.
  void logLocked(pid_t pid, const std::string& line) {
    const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    char day[32];
    std::snprintf(day, sizeof day, "%04d/%02u/%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    std::filesystem::create_directories(logsRoot_ / day);
    append(logsRoot_ / day / ("codex-desktop-scripted-" + std::to_string(pid) + "-t0-1.log"), line + "\n");
  }
  std::uint32_t addWindowLocked(Process& process, const std::string& thread, const std::string& title,
                                const std::string& project) {
    // The third window overall gets xid 0x400003, renderer 3 and a frame starting at 300, 150, so
    // no two windows share a position, even across processes.
    const auto number = ++lastWindow_;
    Window window{static_cast<std::uint32_t>(0x400000 + number), number, thread, title, project,
                  {100.0 * number, 50.0 * number, 720, 540}, false};
    process.windows.push_back(window);
    // Logged as not focused, the same form activateLocked() writes for a window that loses focus.
    // Callers that want the new window in front activate it afterwards.
    logLocked(process.pid, rendererLine(stamp(), window.renderer, true, false));
    if (!thread.empty())
      logLocked(process.pid, ownerSyncLine(stamp(), window.renderer, thread, "/local/" + thread));
    return window.xid;
  }
  static constexpr const char* newPrefix = "codex://threads/new?path=";
  // The route's root (percent-escapes of "/" only, as the tests' roots need) becomes the window's
  // project and Codex's selected project.
  void showNewSessionLocked(pid_t pid, Window& window, std::string root) {
    for (std::size_t at; (at = root.find("%2F")) != std::string::npos;) root.replace(at, 3, "/");
    // The last group is padded to 12 digits: xid 4194305 has 7, so it becomes 000004194305. The id
    // depends on the window alone, so a second new session in the same window gets the same one.
    window.thread = "client-new-thread:99999999-8888-4777-8666-" + std::string(12 - std::to_string(window.xid).size(), '0') +
                    std::to_string(window.xid);
    window.project = std::filesystem::path(root).filename().string();
    window.title = "";
    // Written before the owner sync is logged, so whoever reads that line finds the selection
    // already on disk. The root goes into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    if (!stateFile_.empty())
      write(stateFile_, R"({"local-projects":{"p":{"id":"p","name":")" + window.project + R"(","rootPaths":[")" + root +
                            R"("]}},"selected-project":{"type":"local","projectId":"p"}})");
    logLocked(pid, ownerSyncLine(stamp(), window.renderer, window.thread, "/"));
  }
  // Logs a loss of focus for the old window and a gain for the new one, each in the log of its own
  // process. Their order follows the order of processes and windows, not the order of the events.
  // Activating the window that is already active logs the gain again without a loss.
  void activateLocked(std::optional<std::uint32_t> xid) {
    for (auto& [pid, process] : processes_)
      for (auto& window : process.windows) {
        if (active_ && window.xid == *active_ && xid != active_)
          logLocked(pid, rendererLine(stamp(), window.renderer, true, false));
        if (xid && window.xid == *xid) logLocked(pid, rendererLine(stamp(), window.renderer, true, true));
      }
    // Set last, because the loop compares with the old value to find the window that loses focus.
    active_ = xid;
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::filesystem::path logsRoot_;
  std::map<pid_t, Process> processes_;
  // Title and project by thread id.
  std::map<std::string, std::pair<std::string, std::string>> threads_;
  std::optional<std::uint32_t> active_;
  bool enabled_ = true;
  bool hasDisplay_ = true;
  // Not reduced when a window closes, so numbers are not reused.
  std::int64_t lastWindow_ = 0;
  std::vector<std::string> openedURLs_;
  std::vector<std::pair<pid_t, std::string>> delivered_;
  std::vector<std::pair<std::string, std::string>> launches_;
  std::filesystem::path stateFile_;
  int treeReads_ = 0;
  int activations_ = 0;
};

}  // namespace velmora::mac::testing::codex
