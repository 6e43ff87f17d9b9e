#pragma once
// The running applications and the application bundles on disk, as the macOS workspace lists
// them. Here an application is a process whose executable lies in a ".app" bundle
// ("<bundle>.app/Contents/MacOS/<name>"), its identifier and version are the bundle's
// "Contents/Info.json" keys, and its launch date is its start time (/proc/<pid>/stat with the boot
// time). Info files are read without blocking and only when they are small regular files: a bundle
// is another program's folder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac {

struct ApplicationBundleInfo {
  std::string url;  // the bundle's folder
  std::optional<std::string> bundleIdentifier;  // "CFBundleIdentifier"
  std::optional<std::string> bundleVersion;     // "CFBundleVersion"
  std::optional<std::string> executable;        // "CFBundleExecutable"
  std::optional<std::chrono::system_clock::time_point> modifiedAt;  // the bundle folder's
};

struct RunningApplicationProcess {
  std::int32_t processID = 0;
  ApplicationBundleInfo bundle;
  bool isTerminated = false;  // ended or ending
  std::optional<std::chrono::system_clock::time_point> launchDate;
};

// The bundle at `url`: its Info keys when the folder and a readable Info.json exist; none otherwise.
std::optional<ApplicationBundleInfo> readApplicationBundle(const std::string& url);
// A bundle that can be launched: its Info names an executable in "Contents/MacOS" that may be run.
bool hasRunnableExecutable(const ApplicationBundleInfo& bundle);

// Every process that runs from an application bundle, by ascending process id.
std::vector<RunningApplicationProcess> runningApplicationProcesses();
std::optional<RunningApplicationProcess> runningApplicationProcess(std::int32_t processID);

}  // namespace velmora::mac
