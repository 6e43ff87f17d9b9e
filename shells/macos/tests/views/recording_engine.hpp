#pragma once
// The built engine behind a recording shim, for the end-to-end runs that count what the app asks
// of the engine: each run's argument list is written down, then the shim becomes the engine.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace velmora::mac::testing
