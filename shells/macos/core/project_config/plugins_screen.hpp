#pragma once
// The IDE plug-ins screen without a toolkit: the catalog as loaded, the user's draft of enabled
// plug-ins, the filter and search, the staged change that waits for a dependency confirmation,
// the request that Save sends (only the difference, with the catalog's revision), and the texts
// the screen and its rows show.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_client/ide_plugin_client.hpp"
#include "ide_config/plugin_dependency_planner.hpp"

namespace velmora::mac {

// A failed load or save: the run's trimmed standard error, else the failure's own words.
std::string pluginErrorMessage(const EngineCallError& error);

struct PendingIDEPluginChange {
  IDEPlugin plugin;
  IDEPluginDependencyPlan plan;
  bool operator==(const PendingIDEPluginChange&) const = default;
};

class IDEPluginsScreenModel {
 public:
  explicit IDEPluginsScreenModel(std::string projectName) : projectName_(std::move(projectName)) {}

  const std::optional<IDEPluginSnapshot>& snapshot() const { return snapshot_; }
  const std::set<std::string>& initialEnabledPluginIDs() const { return initial_; }
  const std::set<std::string>& draftEnabledPluginIDs() const { return draft_; }
  const std::optional<std::string>& selectedPluginID() const { return selectedPluginID_; }
  const std::string& searchText() const { return searchText_; }
  IDEPluginListFilter listFilter() const { return listFilter_; }
  bool isLoading() const { return isLoading_; }
  bool isSaving() const { return isSaving_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  const std::optional<PendingIDEPluginChange>& pendingChange() const { return pendingChange_; }

  // Search and filter changes keep the selection among the visible plug-ins.
  void setSearchText(std::string text);
  void setListFilter(IDEPluginListFilter filter);
  void select(const std::optional<std::string>& pluginID) { selectedPluginID_ = pluginID; }

  void beginLoad();
  void finishLoad(IDEPluginSnapshot snapshot);
  void failLoad(std::string message);

  std::map<std::string, const IDEPlugin*> pluginsByID() const;
  std::vector<const IDEPlugin*> visiblePlugins() const;
  std::vector<std::string> visiblePluginIDs() const;
  const IDEPlugin* selectedPlugin() const;
  bool isDraftEnabled(const std::string& id) const { return draft_.contains(id); }

  // A row's switch: applied at once, or staged for confirmation when it drags others along.
  void stage(const IDEPlugin& plugin, bool targetEnabled);
  void confirmPendingChange();
  void cancelPendingChange() { pendingChange_.reset(); }

  bool canSave() const { return snapshot_ && initial_ != draft_ && !isSaving_; }
  // The request Save sends; the screen is saving from then on.
  std::optional<IDEPluginChangeRequest> beginSave();
  void failSave(std::string message);

  std::string ideSubtitle() const;
  std::string countText() const;  // "N available"
  std::string footerHint(bool isIDEOpen) const;
  std::string dependencyAlertTitle() const;
  std::string dependencyConfirmationTitle() const;
  std::string dependencyAlertMessage() const;
  // Title and hint of the empty list.
  std::pair<std::string, std::string> emptyListTexts() const;
  std::vector<std::string> directDependentIDs(const std::string& pluginID) const;

 private:
  void reconcileSelection();
  void applyPlan(const IDEPluginDependencyPlan& plan);

  std::string projectName_;
  std::optional<IDEPluginSnapshot> snapshot_;
  std::set<std::string> initial_;
  std::set<std::string> draft_;
  std::optional<std::string> selectedPluginID_;
  std::string searchText_;
  IDEPluginListFilter listFilter_ = IDEPluginListFilter::all;
  bool isLoading_ = true;
  bool isSaving_ = false;
  std::optional<std::string> errorMessage_;
  std::optional<PendingIDEPluginChange> pendingChange_;
};

// The names, each of the first six in curly quotes, joined by ", ", then ", and N more".
std::string summarizedPluginNames(const std::vector<std::string>& names);
// "Version x · vendor", blank parts dropped; none when nothing is left.
std::optional<std::string> pluginMetadataLine(const IDEPlugin& plugin);

// Rows, icons and relationship lines.
// The first characters of the name's first two words, upper-cased; "P" for a blank name.
std::string pluginInitials(const std::string& name);
struct PluginTileColor {
  double red, green, blue;
  bool operator==(const PluginTileColor&) const = default;
};
std::array<PluginTileColor, 2> pluginFallbackColors(IDEPluginSource source);
// The row's second line: the source, then "·" and the version when it has one.
std::vector<std::string> pluginRowDetailParts(const IDEPlugin& plugin);
// A relationship line's name and note ("Provided by IDE", "Disabled", or none).
std::pair<std::string, std::optional<std::string>> pluginRelationshipLine(
    const std::string& id, const std::map<std::string, const IDEPlugin*>& pluginsByID,
    const std::set<std::string>& enabledPluginIDs);
std::string pluginWarningsTitle(std::size_t count);

}  // namespace velmora::mac
