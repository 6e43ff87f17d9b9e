#pragma once
// What the end-to-end runs of the sealed app on a virtual display share: the built engine behind a
// recording shim (each run's argument list is written down, then the shim becomes the engine), a
// home of its own with fresh preferences, a Studio installation that is never started, and the
// launch of this binary as the sealed app in private namespaces on a screen of its own.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/build_mode.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

using EngineWords = std::vector<std::string>;

// A shim at `shim` that appends each argument list to `log` (the words tab-ended, one line a run,
// in one write) and then execs the built engine.
inline std::filesystem::path writeRecordingEngine(const std::filesystem::path& shim, const std::filesystem::path& log) {
  writeFile(shim, "#!/bin/sh\nline=''\nfor word in \"$@\"; do line=\"$line$word\t\"; done\nprintf '%s\\n' "
                  "\"$line\" >> '" +
                      log.string() + "'\nexec '" + engineBinary() + "' \"$@\"\n");
  std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  return shim;
}

inline std::vector<EngineWords> recordedRuns(const std::filesystem::path& log) {
  std::vector<EngineWords> runs;
  if (!std::filesystem::exists(log)) return runs;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    EngineWords words;
    for (std::size_t start = 0, tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      words.push_back(line.substr(start, tab - start));
    runs.push_back(std::move(words));
  }
  return runs;
}

// The runs but the process scans, one line each.
inline std::string describeRuns(const std::vector<EngineWords>& runs) {
  std::string text;
  for (const auto& words : runs) {
    if (!words.empty() && words.front() == "scan-processes") continue;
    for (const auto& word : words) text += word + " ";
    text += "\n";
  }
  return text;
}

// A Studio installation of an exact supported build.
inline std::filesystem::path writeStudioBundle(const std::filesystem::path& bundle) {
  writeFile(bundle / "Contents/Info.plist", "<plist><string>JetBrains</string></plist>\n");
  writeFile(bundle / "Contents/MacOS/idea", "#!/bin/sh\n");
  std::filesystem::permissions(bundle / "Contents/MacOS/idea", std::filesystem::perms::owner_all);
  writeFile(bundle / "Contents/Resources/product-info.json",
            R"({"version":"2024.1","productCode":"IC","buildNumber":"223.8836.41"})");
  return bundle;
}

// A home of its own for the run: HOME, a private TMPDIR and the caches below it while it lives.
class FreshAppHome {
 public:
  FreshAppHome() {
    std::filesystem::create_directories(home / "tmp");
    ::chmod((home / "tmp").c_str(), 0700);
  }
  TempDir dir;
  const std::filesystem::path home = dir.path();

 private:
  ScopedEnv homeVariable_{"HOME", home.string()};
  ScopedEnv tmpVariable_{"TMPDIR", (home / "tmp").string()};
  ScopedEnv cacheVariable_{"XDG_CACHE_HOME", (home / "cache").string()};
};

// The sealed app's host on that home with nothing stored (every switch at its default), reaching
// the engine through `engine`, with `extra` in its environment.
inline StoreHost freshAppHost(MainActor& actor, const std::filesystem::path& home, const std::filesystem::path& engine,
                              std::map<std::string, std::string> extra = {}) {
  StoreHost host;
  host.actor = &actor;
  host.userDefaults = std::make_shared<UserDefaults>(home / "Library/Preferences/com.dunmere.velmora.json");
  host.bundle = AppBundle::forExecutable(std::filesystem::read_symlink("/proc/self/exe").string());
  host.environment = {{"HOME", home.string()},
                      {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                      {"VELMORA_CLI_PATH", engine.string()}};
  host.environment.merge(extra);
  host.processName = "VelmoraMac";
  host.homeDirectory = home.string();
  host.currentDirectory = home.string();
  return host;
}

// The disabled tests of `filter` run by this binary as the sealed app, in private namespaces, on a
// virtual display of its own; they see `marker`=1.
inline LoggedRun runAsTheSignedAppOnAScreen(const std::filesystem::path& dir, const std::string& filter,
                                            const std::string& marker, const std::string& size, int limitSeconds) {
  const VirtualScreen screen(size);
  if (screen.display().empty()) return {};
  auto launcher = privateNamespacesLauncher();
  launcher.insert(launcher.end(),
                  {"/usr/bin/env", "-u", "QT_SCALE_FACTOR", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + screen.display()});
  return runAsTheSignedApp(dir, filter, marker, limitSeconds, launcher);
}

}  // namespace velmora::mac::testing
