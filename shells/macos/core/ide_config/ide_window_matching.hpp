#pragma once
// Which running Studio processes and on-screen windows belong to a project and its IDE
// installation, and which busy state of a project row forbids opening or focusing its IDE now.
// Pure values and functions: no state, no input or output; callable from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine_client/process_scan_records.hpp"
#include "platform/window_list.hpp"

namespace velmora::mac {

// One window of the window server's list.
struct IDEWindowSnapshot {
  std::uint32_t id = 0;
  std::uint32_t ownerPID = 0;
  std::string ownerName;
  std::string title;
  std::int64_t layer = 0;
  bool isOnscreen = true;
  double alpha = 1.0;
  double width = 0;
  double height = 0;

  IDEWindowSnapshot(std::uint32_t id, std::uint32_t ownerPID, std::string ownerName, std::string title,
                    std::int64_t layer, bool isOnscreen, double alpha, double width, double height)
      : id(id), ownerPID(ownerPID), ownerName(std::move(ownerName)), title(std::move(title)), layer(layer),
        isOnscreen(isOnscreen), alpha(alpha), width(width), height(height) {}
  IDEWindowSnapshot(std::uint32_t id, std::string ownerName, std::string title)
      : id(id), ownerName(std::move(ownerName)), title(std::move(title)) {}
  bool operator==(const IDEWindowSnapshot&) const = default;
};

// The window server's windows as the matcher reads them, in its order (front first); empty when
// there is no display or its list cannot be read.
std::vector<IDEWindowSnapshot> ideWindowSnapshots(const std::vector<WindowServerWindow>& windows);
std::vector<IDEWindowSnapshot> currentIDEWindowSnapshots();

struct IDEWindowMatcher {
  // The pids of the high-confidence Studio processes of the project (and of the IDE installation,
  // when one is given: its "ide_app_path" evidence must name it, ignoring case and a trailing "/").
  static std::set<std::uint32_t> matchingStudioPIDs(const ProcessScanSnapshot& in, std::string_view projectRoot,
                                                    const std::optional<std::string>& ideAppPath);
  static std::optional<IDEWindowSnapshot> matchingVisibleWindow(const std::vector<IDEWindowSnapshot>& in,
                                                                const std::set<std::uint32_t>& candidatePIDs);
  static bool isVisibleApplicationWindow(const IDEWindowSnapshot& window);
  // A window whose title names the project, else a new JetBrains window (not in the baseline).
  static std::optional<IDEWindowSnapshot> matchingWindow(const std::vector<IDEWindowSnapshot>& in,
                                                         const std::set<std::uint32_t>& baselineWindowIDs,
                                                         std::string_view projectRoot, std::string_view displayName);
  // The texts whose presence in a window title marks the project's window, each at least 3
  // characters and distinct ignoring case.
  static std::vector<std::string> projectNeedles(std::string_view projectRoot, std::string_view displayName);
  static bool isLikelyJetBrainsWindow(const IDEWindowSnapshot& window);
};

enum class IDEOpenOperationConflict {
  openingIDE,
  closingIDE,
  cloningProject,
  cleaningProject,
  buildingProject,
  runningMaintenance,
  deletingProject,
  restoringDatabase,
  updatingMinimalUITheme,
  updatingLightweightIDE,
  updatingBuildAccelerator,
};

// The busy states of one project row.
struct IDEOpenOperationAvailability {
  bool isOpeningIDE = false;
  bool isClosingIDE = false;
  bool isCloningProject = false;
  bool isCleaningProject = false;
  bool isBuildingProject = false;
  // The Build in progress is one Open IDE may wait for before it opens.
  bool canAwaitBuildBeforeOpeningIDE = false;
  bool isRunningMaintenance = false;
  bool isDeletingProject = false;
  bool isRestoringDatabase = false;
  bool isUpdatingMinimalUITheme = false;
  bool isUpdatingLightweightIDE = false;
  bool isApplyingExplicitBuildAcceleratorChange = false;
  bool operator==(const IDEOpenOperationAvailability&) const = default;

  // The first busy state, in a fixed precedence, that forbids opening; none when opening is fine.
  std::optional<IDEOpenOperationConflict> conflict() const;
  bool permitsOpenOrFocus() const { return !conflict(); }
};

}  // namespace velmora::mac
