/*
 * Resolves a URL scheme to a desktop entry, turns that entry's Exec line into an argument vector
 * and spawns it; a route can also go to an already running process over the session bus. A lookup
 * runs from the environment map to base directories, to list files, to the first entry
 * usableHandler accepts. Nothing is cached: each lookup reads the files again, so a changed
 * association counts from the next call. Lookups that find nothing return an empty optional, while
 * launching and sending return an error text.
 */
#include "platform/codex_windows/codex_launch.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/codex_windows/codex_processes.hpp"
#include "platform/codex_windows/session_bus.hpp"
#include "platform/spawn.hpp"

namespace velmora::mac::codex {
namespace fs = std::filesystem;

namespace {

// One limit for desktop entries, mimeapps.list and mimeinfo.cache; a file above 262144 bytes is
// treated like an unreadable one.
constexpr std::uintmax_t kMaximumEntryBytes = 256 * 1024;
// The bus daemon answers at once; the application answers Open from its own event loop, which a
// loaded machine can keep busy for seconds.
constexpr int kCallTimeoutMilliseconds = 2000;
constexpr int kOpenTimeoutMilliseconds = 5000;
const char* const kCodexBusName = "com.openai.codex";

using Groups = std::map<std::string, std::map<std::string, std::string>>;

// Declared early because usableHandler calls it; the definition stands in a later unnamed
// namespace block, which is the same namespace within this file.
std::expected<std::vector<std::string>, std::string> execWords(const std::string& exec);

// "\r" is in the set so that lines ending in CRLF parse like plain ones; getline has already taken
// the "\n".
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A desktop entry or mimeapps.list: groups of key=value lines; absent when unreadable.
std::optional<Groups> readKeyFile(const fs::path& file) {
  std::error_code error;
  // Tested before opening, since opening a FIFO would block. A failing file_size returns the
  // largest uintmax_t, so the size test refuses that case too.
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMaximumEntryBytes || error)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Groups groups;
  std::string group;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // A lone "[" fails the second test, so size() - 2 cannot wrap. "[]" gives an empty group name,
    // and the keys under it are skipped below.
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos || group.empty()) continue;
    // Only the first "=" splits: "Exec=env A=1 app" gives the value "env A=1 app". emplace keeps
    // the first value when a key repeats within a group.
    groups[group].emplace(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
  }
  return groups;
}

// The string escapes of a desktop entry value.
std::string unescapedValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      // Unknown escapes keep their backslash, because Exec has a second level of quoting that
      // execWords resolves: a backslash before a quote must reach it intact.
      default: out.push_back('\\'); out.push_back(value[i]);
    }
  }
  return out;
}

// Blank items vanish, so the usual trailing separator does no harm: "a.desktop;;b.desktop;" gives
// two items.
std::vector<std::string> splitList(const std::string& value, char separator) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(value);
  while (std::getline(in, item, separator))
    if (!trimmed(item).empty()) out.push_back(trimmed(item));
  return out;
}

// An unset variable and an empty one look the same to callers; both lead to the defaults.
std::string variable(const std::map<std::string, std::string>& environment, const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

// An XDG base directory variable: absolute entries only, else the default.
std::vector<fs::path> baseDirectories(const std::map<std::string, std::string>& environment, const char* name,
                                      const std::string& fallback) {
  std::vector<fs::path> out;
  for (const auto& entry : splitList(variable(environment, name), ':'))
    if (!entry.empty() && entry.front() == '/') out.emplace_back(entry);
  // The fallback goes in as one path even when it contains colons; directories() splits it for the
  // data directories.
  if (out.empty()) out.emplace_back(fallback);
  return out;
}

struct Directories {
  std::vector<fs::path> config;        // XDG_CONFIG_HOME, then XDG_CONFIG_DIRS
  std::vector<fs::path> applications;  // XDG_DATA_HOME/applications, then each XDG_DATA_DIRS/applications
};

// The order is the precedence: the user's directories come before the system ones, and the
// searches stop at the first match.
Directories directories(const std::map<std::string, std::string>& environment) {
  const std::string home = variable(environment, "HOME");
  Directories out;
  for (auto& dir : baseDirectories(environment, "XDG_CONFIG_HOME", home + "/.config")) out.config.push_back(dir);
  for (auto& dir : baseDirectories(environment, "XDG_CONFIG_DIRS", "/etc/xdg")) out.config.push_back(dir);
  for (auto& dir : baseDirectories(environment, "XDG_DATA_HOME", home + "/.local/share"))
    out.applications.push_back(dir / "applications");
  for (auto& dir : baseDirectories(environment, "XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    // Entries from the variable are already split, but the fallback still arrives whole:
    // "/usr/local/share:/usr/share" becomes two applications folders here.
    for (const auto& each : splitList(dir.string(), ':')) out.applications.push_back(fs::path(each) / "applications");
  }
  return out;
}

std::optional<fs::path> desktopEntryFile(const Directories& dirs, const std::string& id) {
  // A desktop file id never climbs out of the applications folder.
  if (id.empty() || id.find('/') != std::string::npos || id.starts_with('.')) return std::nullopt;
  // The first folder holding the id wins, so a user's entry hides a system entry of the same name.
  // If that entry turns out to be unusable, the hidden one is not tried in its place.
  for (const auto& dir : dirs.applications) {
    std::error_code error;
    if (fs::is_regular_file(dir / id, error)) return dir / id;
  }
  return std::nullopt;
}

// Serves only to find the bundle; the spawn gets the Exec word itself. A program with a slash is
// returned unchecked, a bare name is looked up along PATH.
std::optional<fs::path> programPath(const std::string& program, const std::map<std::string, std::string>& environment) {
  if (program.find('/') != std::string::npos) return fs::path(program);
  for (const auto& dir : splitList(variable(environment, "PATH"), ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Decides whether an entry can handle anything at all. The bundle is optional: when the Exec line
// does not split or its program is not found, the handler is still returned without one, and
// expandedExec reports the quoting error later.
std::optional<SchemeHandler> usableHandler(const fs::path& file, const std::map<std::string, std::string>& environment) {
  const auto groups = readKeyFile(file);
  if (!groups) return std::nullopt;
  const auto entry = groups->find("Desktop Entry");
  if (entry == groups->end()) return std::nullopt;
  const auto& keys = entry->second;
  const auto value = [&](const char* key) -> std::optional<std::string> {
    const auto found = keys.find(key);
    if (found == keys.end()) return std::nullopt;
    return unescapedValue(found->second);
  };
  // A missing key is an empty optional, which differs from any string: no Type means refused, no
  // Hidden means accepted.
  if (value("Type") != "Application" || value("Hidden") == "true") return std::nullopt;
  auto exec = value("Exec");
  if (!exec || exec->empty()) return std::nullopt;
  SchemeHandler handler{file, *exec, value("Name"), value("Icon"), std::nullopt};
  if (const auto words = execWords(*exec)) {
    if (const auto program = programPath(words->front(), environment)) {
      std::error_code error;
      // Links are followed because the program may be a link into a bundle: "/usr/bin/app"
      // pointing to "/opt/App.app/Contents/MacOS/app" shows its bundle only once resolved. If
      // resolving fails, the path is used as found.
      const auto resolved = fs::weakly_canonical(*program, error);
      handler.bundle = bundleOfExecutable(error ? *program : resolved);
    }
  }
  return handler;
}

// A missing file, group or key all give an empty list, so the search simply moves on to the next
// file.
std::vector<std::string> listedIDs(const fs::path& file, const char* group, const std::string& type) {
  const auto groups = readKeyFile(file);
  if (!groups) return {};
  const auto found = groups->find(group);
  if (found == groups->end()) return {};
  const auto entry = found->second.find(type);
  if (entry == found->second.end()) return {};
  return splitList(entry->second, ';');
}

// Reaps a child we never wait for ourselves, so it leaves no zombie behind.
void reapInBackground(platform::SpawnedChild child) {
  try {
    // The thread takes over the pidfd, keeping it open until waitid returns. If waiting on the
    // descriptor fails, the plain pid is used instead.
    std::thread([fd = std::move(child.pidfd), pid = child.pid]() {
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info, WEXITED) != 0)
        ::waitpid(pid, nullptr, 0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays unreaped until we exit, which is harmless.
  }
}

// Needs at least one word in `argv`: expandedExec refuses an empty result and launchBundle passes
// two. It returns without waiting for the program to finish, so a pid says nothing about how the
// program fares.
std::expected<pid_t, std::string> spawnDetached(const std::vector<std::string>& argv) {
  platform::SpawnRequest request;
  request.program = argv.front();
  request.argv = argv;
  request.env = platform::current_environment();
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  request.new_session = true;
  auto child = platform::spawn(request);
  if (!child) return std::unexpected("could not start " + argv.front() + ": " + child.error().text());
  // Read before the child is moved into the reaping thread.
  const pid_t pid = child->pid;
  reapInBackground(std::move(*child));
  return pid;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> out;
  for (const auto& entry : platform::current_environment()) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) out.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return out;
}

class SystemCodexLauncher final : public CodexLauncher {
 public:
  std::expected<pid_t, std::string> openURL(const std::string& url) override {
    const auto scheme = url.substr(0, url.find(':'));
    const auto handler = schemeHandler(scheme, currentEnvironment());
    if (!handler) return std::unexpected("no application is registered for " + scheme + ": URLs");
    auto arguments = expandedExec(*handler, url);
    if (!arguments) return std::unexpected(handler->desktopEntry.string() + ": " + arguments.error());
    return spawnDetached(*arguments);
  }

  std::optional<fs::path> applicationForBundleIdentifier(const std::string& identifier) override {
    // The namespace is spelled out because the member of the same name hides the free function.
    return codex::applicationForBundleIdentifier(identifier, currentEnvironment());
  }

  // Empty both when no handler exists and when the handler's program lies in no bundle.
  std::optional<fs::path> applicationForURL(const std::string& url) override {
    const auto handler = schemeHandler(url.substr(0, url.find(':')), currentEnvironment());
    if (!handler) return std::nullopt;
    return handler->bundle;
  }

  std::expected<pid_t, std::string> launchBundle(const fs::path& bundle, const std::string& route) override {
    auto executable = bundleExecutable(bundle);
    if (!executable) return std::unexpected(executable.error());
    // No Exec line is involved here, so a "%" in the route reaches the program unchanged.
    return spawnDetached({executable->string(), route});
  }

  std::expected<void, std::string> openInProcess(pid_t pid, const std::function<bool()>& stillSameProcess,
                                                 const std::string& route) override {
    // Turns the well-known name into the owner's unique connection name, such as ":1.42". The bus
    // does not hand out a unique name twice, so the pid query and the message below concern the
    // same connection.
    const auto owner = sessionBusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetNameOwner", {QString::fromLatin1(kCodexBusName)}, kCallTimeoutMilliseconds);
    if (!owner || owner->toString().isEmpty()) return std::unexpected(std::string("no process owns ") + kCodexBusName);
    const QString unique = owner->toString();
    const auto ownerPID =
        sessionBusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", {unique}, kCallTimeoutMilliseconds);
    if (!ownerPID || ownerPID->toLongLong() != pid)
      return std::unexpected(std::string(kCodexBusName) + " is not owned by pid " + std::to_string(pid));
    // A matching number is not enough, since pids are reused; the callback ties the pid to the
    // process the caller picked. It runs last so that little time passes before sending.
    if (!stillSameProcess()) return std::unexpected("pid " + std::to_string(pid) + " is no longer that process");
    // Addressed to the unique name that was checked, so a new owner of the well-known name never gets it.
    const QByteArray uniqueName = unique.toUtf8();
    auto bus = QDBusConnection::sessionBus();
    auto message = QDBusMessage::createMethodCall(unique, QStringLiteral("/com/openai/codex"),
                                                  QStringLiteral("org.freedesktop.Application"), QStringLiteral("Open"));
    // Open takes a list of URIs and a map of platform data; the map must be sent even when empty,
    // or the signature would not match.
    message << QStringList{QString::fromStdString(route)} << QVariantMap{};
    // Blocks the calling thread until the reply or the timeout. A timeout arrives as an error
    // message, yet the application may still act on the route afterwards, so sending again can
    // open it twice.
    const auto reply = bus.call(message, QDBus::Block, kOpenTimeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage)
      return std::unexpected("Open on " + uniqueName.toStdString() + " failed: " + reply.errorMessage().toStdString());
    return {};
  }
};

}  // namespace

std::optional<SchemeHandler> schemeHandler(const std::string& scheme,
                                           const std::map<std::string, std::string>& environment) {
  if (scheme.empty()) return std::nullopt;
  const std::string type = "x-scheme-handler/" + scheme;
  const auto dirs = directories(environment);
  std::vector<fs::path> lists;
  for (const auto& dir : dirs.config) lists.push_back(dir / "mimeapps.list");
  for (const auto& dir : dirs.applications) lists.push_back(dir / "mimeapps.list");
  // Defaults first, then added associations, then the cache of what entries declare.
  for (const char* group : {"Default Applications", "Added Associations"}) {
    // Groups are the outer loop, so a default in the last list outranks an added association in
    // the first. An entry that is missing or unusable lets the next id have its turn.
    for (const auto& list : lists) {
      for (const auto& id : listedIDs(list, group, type)) {
        if (const auto file = desktopEntryFile(dirs, id))
          if (auto handler = usableHandler(*file, environment)) return handler;
      }
    }
  }
  for (const auto& dir : dirs.applications) {
    // An id from one folder's cache is still looked up in all folders, so a user's entry can stand
    // in for the system one the cache was built from.
    for (const auto& id : listedIDs(dir / "mimeinfo.cache", "MIME Cache", type)) {
      if (const auto file = desktopEntryFile(dirs, id))
        if (auto handler = usableHandler(*file, environment)) return handler;
    }
  }
  return std::nullopt;
}

namespace {

// The Exec line's words with its quoting resolved (field codes still in them).
std::expected<std::vector<std::string>, std::string> execWords(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string counts as a word: `app "" %u` gives
  // three words.
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Inside quotes a backslash escapes only the four characters listed below and is otherwise
    // literal; outside quotes it is always literal.
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        word.push_back(exec[++i]);
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // The word was just moved from; clear() gives it a known empty state again.
      word.clear();
      inWord = false;
    } else if (c == '"') {
      // Quotes may open in the middle of a word: `--title="a b"` is the single word `--title=a b`.
      quoted = true;
      inWord = true;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) return std::unexpected("unbalanced quote in Exec");
  if (inWord) words.push_back(std::move(word));
  // Success means at least one word, which usableHandler relies on when it takes front().
  if (words.empty()) return std::unexpected("empty Exec");
  return words;
}

}  // namespace

std::optional<fs::path> applicationForBundleIdentifier(const std::string& identifier,
                                                       const std::map<std::string, std::string>& environment) {
  // An empty identifier gives ".desktop", which desktopEntryFile refuses for its leading dot.
  const auto file = desktopEntryFile(directories(environment), identifier + ".desktop");
  if (!file) return std::nullopt;
  const auto handler = usableHandler(*file, environment);
  if (!handler || !handler->bundle) return std::nullopt;
  const auto info = readBundleInfo(*handler->bundle);
  // The file name alone proves nothing; the bundle must claim the identifier itself. A bundle
  // without one compares unequal.
  if (!info || info->identifier != identifier) return std::nullopt;
  return handler->bundle;
}

// Expands each word on its own: `app --title=%c %u` with the name "My App" gives three arguments,
// the second being "--title=My App" with its space kept.
std::expected<std::vector<std::string>, std::string> expandedExec(const SchemeHandler& handler,
                                                                  const std::string& url) {
  // Split first: quoting is resolved before field codes, so a URL is always one argument.
  const auto split = execWords(handler.exec);
  if (!split) return std::unexpected(split.error());
  const auto& words = *split;
  std::vector<std::string> out;
  bool tookURL = false;
  for (const auto& text : words) {
    // A lone %i stands for two arguments, or none without an icon.
    if (text == "%i") {
      if (handler.icon && !handler.icon->empty()) {
        out.emplace_back("--icon");
        out.push_back(*handler.icon);
      }
      continue;
    }
    std::string argument;
    bool dropped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        argument.push_back(text[i]);
        continue;
      }
      if (i + 1 == text.size()) return std::unexpected("a lone % in Exec");
      const char code = text[++i];
      switch (code) {
        case '%': argument.push_back('%'); break;
        case 'u': case 'U': case 'f': case 'F':
          // The scan runs over the Exec word, not the result, so "%20" in the URL is never read as
          // a field code.
          argument += url;
          tookURL = true;
          break;
        case 'c': argument += handler.name.value_or(""); break;
        case 'k': argument += handler.desktopEntry.string(); break;
        case 'd': case 'D': case 'n': case 'N': case 'v': case 'm':
          dropped = true;
          break;
        // A %i inside a longer word ends here too, since only the lone one is handled above.
        default: return std::unexpected(std::string("unknown field code %") + code + " in Exec");
      }
    }
    // A lone "%d" disappears, while "--x%d" stays as "--x". A quoted empty word also stays,
    // because nothing was dropped from it.
    if (dropped && argument.empty()) continue;
    out.push_back(std::move(argument));
  }
  if (out.empty()) return std::unexpected("empty Exec");
  if (!tookURL) return std::unexpected("Exec takes no URL (%u, %U, %f or %F)");
  return out;
}

std::expected<fs::path, std::string> bundleExecutable(const fs::path& bundle) {
  const auto info = readBundleInfo(bundle);
  if (!info) return std::unexpected(bundle.string() + " has no readable Contents/Info.json");
  // The name must be a single path component; "../other" or "." would lead out of the MacOS folder
  // or name the folder itself.
  if (!info->executable || info->executable->empty() || info->executable->find('/') != std::string::npos ||
      *info->executable == "." || *info->executable == "..")
    return std::unexpected(bundle.string() + " names no executable");
  const fs::path executable = bundle / "Contents" / "MacOS" / *info->executable;
  struct stat status {};
  // stat follows links, so a link to a regular file passes. The file type is tested as well
  // because X_OK also holds for a searchable directory.
  if (::stat(executable.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || ::access(executable.c_str(), X_OK) != 0)
    return std::unexpected(executable.string() + " is not an executable file");
  return executable;
}

std::unique_ptr<CodexLauncher> systemCodexLauncher() { return std::make_unique<SystemCodexLauncher>(); }

}  // namespace velmora::mac::codex
