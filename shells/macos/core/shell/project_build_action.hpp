#pragma once
// The Build / Cancel Build control of a project row: its title, symbol, enabling and what a press
// runs, decided from the store each time the row is drawn.

#include <string>

#include "store/app_store.hpp"

namespace velmora::mac {

struct ProjectBuildAction {
  bool isShown = false;     // the project has a folder
  bool isBuilding = false;  // the control cancels, spinning
  bool isEnabled = false;
  std::string title;
  std::string systemImage;
  std::string identifier;  // "projects-header-build-<id>"
  bool operator==(const ProjectBuildAction&) const = default;

  static ProjectBuildAction of(const AppStore& store, const IdeDiscoveryEntry& entry);
  // Whether the Build may start now (the row's own conditions on top of the store's).
  static bool canRunProjectBuildTask(const AppStore& store, const IdeDiscoveryEntry& entry);
  // What a press runs, as the control was drawn: Cancel Build while building, else Build.
  static void press(AppStore& store, const IdeDiscoveryEntry& entry, bool wasBuilding, bool dryRun);
};

}  // namespace velmora::mac
