#pragma once
// Handing a Codex route to the system and launching the Codex app, as LaunchServices does on macOS:
// the handler of a URL scheme is the `x-scheme-handler/<scheme>` entry of the XDG MIME database
// (mimeapps.list defaults and associations, then mimeinfo.cache), its desktop entry's Exec line is
// split and its field codes expanded without any shell, and the program is started detached (a
// session of its own, reaped by a thread of ours). An application's bundle is the ".app" folder
// holding its executable. Sending a route to one running process goes over the session bus
// (org.freedesktop.Application.Open), only once the bus name's owner is proved to be that process.
// An interface, so the routing flows run on scripted launches; `systemCodexLauncher()` is the real
// one.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac::codex {

struct SchemeHandler {
  std::filesystem::path desktopEntry;
  std::string exec;  // the entry's Exec line, unescaped
  std::optional<std::string> name;
  std::optional<std::string> icon;
  // The ".app" folder holding the Exec line's program, when it lies in one.
  std::optional<std::filesystem::path> bundle;
};

// The handler the XDG MIME database names for `scheme` in this environment (HOME and the XDG_*
// variables); absent when none is registered or its entry cannot be used.
std::optional<SchemeHandler> schemeHandler(const std::string& scheme,
                                           const std::map<std::string, std::string>& environment);

// The application of a bundle identifier: the desktop entry named "<identifier>.desktop" (the
// freedesktop application id) whose Exec program lies in a bundle whose Info.json names that
// identifier; absent otherwise.
std::optional<std::filesystem::path> applicationForBundleIdentifier(
    const std::string& identifier, const std::map<std::string, std::string>& environment);

// The Exec line split into arguments with its field codes expanded for the one URL: %u %U %f %F
// the URL, %i "--icon" and the icon, %c the name, %k the entry's path, %% a "%"; the deprecated
// codes go. An error names what is wrong: bad quoting, an unknown field code, or no code taking
// the URL (then the program could never receive it).
std::expected<std::vector<std::string>, std::string> expandedExec(const SchemeHandler& handler,
                                                                  const std::string& url);

// The executable of a bundle: "Contents/MacOS/<CFBundleExecutable>" when it is an executable
// regular file.
std::expected<std::filesystem::path, std::string> bundleExecutable(const std::filesystem::path& bundle);

class CodexLauncher {
 public:
  virtual ~CodexLauncher() = default;
  // Starts the scheme handler with `url`; the started pid, or why nothing was started.
  virtual std::expected<pid_t, std::string> openURL(const std::string& url) = 0;
  // The handler's bundle for the URL's scheme, without starting anything.
  virtual std::optional<std::filesystem::path> applicationForURL(const std::string& url) = 0;
  // The bundle of the application with this bundle identifier (see above).
  virtual std::optional<std::filesystem::path> applicationForBundleIdentifier(const std::string& identifier) = 0;
  // Starts the bundle's executable with `route` as its only argument; the started pid.
  virtual std::expected<pid_t, std::string> launchBundle(const std::filesystem::path& bundle,
                                                         const std::string& route) = 0;
  // Sends `route` to the process that owns the session bus name "com.openai.codex", once that
  // owner's pid is `pid` and `stillSameProcess` holds (the caller's launch-date check).
  virtual std::expected<void, std::string> openInProcess(pid_t pid, const std::function<bool()>& stillSameProcess,
                                                         const std::string& route) = 0;
};

std::unique_ptr<CodexLauncher> systemCodexLauncher();

}  // namespace velmora::mac::codex
