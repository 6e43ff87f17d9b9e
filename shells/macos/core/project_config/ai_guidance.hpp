#pragma once
// The AI guidance page of a project without a toolkit: the grouping and selection rules over the
// engine's guidance catalog, the texts and enabled states of its rows, switches, detail and file
// actions, and the page's load and change machine (one change at a time; a dry run re-reads the
// catalog instead of showing the one the change returned). The engine writes AGENTS.md; nothing
// here touches it.

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine_client/ide_discovery_snapshot.hpp"
#include "workspace_client/workspace_records.hpp"

namespace velmora::mac {

struct ProjectAIGuidanceItemGroup {
  std::string category;  // trimmed; "General" for a blank one
  std::vector<ApplicationAgentsGuidanceItem> items;
  bool operator==(const ProjectAIGuidanceItemGroup&) const = default;
};

namespace ProjectAIGuidancePresentation {
// The items other parts of the app own ("build-accelerator"): shown, never switched here.
const std::set<std::string>& runtimeOwnedItemIDs();
bool hasSelectableApplication(const std::string& name, const IdeDiscoveryEntry& entry);
std::vector<ProjectAIGuidanceItemGroup> groups(const std::vector<ApplicationAgentsGuidanceItem>& items);
std::optional<std::string> resolvedSelection(const std::optional<std::string>& current,
                                             const std::vector<ApplicationAgentsGuidanceItem>& items);
}  // namespace ProjectAIGuidancePresentation

// One item's switch and row texts.
namespace ProjectAIGuidanceItemTexts {
bool isToggleDisabled(const ApplicationAgentsGuidanceItem& item, bool isMutationPending);
std::string toggleAccessibilityLabel(const ApplicationAgentsGuidanceItem& item);
std::string toggleAccessibilityValue(const ApplicationAgentsGuidanceItem& item, bool isPending);
std::string toggleAccessibilityHint(const ApplicationAgentsGuidanceItem& item, bool isMutationPending,
                                    bool isPending);
std::string selectionAccessibilityLabel(const ApplicationAgentsGuidanceItem& item);
// The trimmed summary; none when blank.
std::optional<std::string> summaryLine(const ApplicationAgentsGuidanceItem& item);
// The note of an item AGENTS.md holds no block or marker for.
std::optional<std::string> defaultStateNote(const ApplicationAgentsGuidanceItem& item);
// The trimmed content, or "No guidance text available."
std::string contentText(const ApplicationAgentsGuidanceItem& item);
std::string detailAccessibilityLabel(const ApplicationAgentsGuidanceItem& item, const std::string& applicationName);
// The copy button's tooltip and accessibility label, and the announcement of a copy.
std::string copyPromptToolTip(bool isCopied);
std::string copyPromptAccessibilityLabel(const ApplicationAgentsGuidanceItem& item, bool isCopied);
std::string copyPromptAnnouncement(const ApplicationAgentsGuidanceItem& item);
}  // namespace ProjectAIGuidanceItemTexts

// The two AGENTS.md buttons of the section header.
struct ProjectAIGuidanceFileActionsState {
  bool revealEnabled = false;
  bool copyEnabled = false;
  std::string revealToolTip;
  bool operator==(const ProjectAIGuidanceFileActionsState&) const = default;
  static bool hasValidReportedPath(const std::string& agentsPath);
  static ProjectAIGuidanceFileActionsState resolve(const ApplicationAgentsGuidanceCatalogReport& report);
};

// The copy button's feedback: copied until 2 seconds after the last copy.
class ProjectAIGuidanceCopyFeedback {
 public:
  bool isCopied() const { return isCopied_; }
  int generation() const { return generation_; }
  // A copy (of non-blank content): the generation the reset must match.
  int copied() {
    isCopied_ = true;
    return ++generation_;
  }
  // The 2-second wait of `generation` ended uninterrupted.
  void resetElapsed(int generation) {
    if (generation >= 1 && generation == generation_) isCopied_ = false;
  }
  // Shown for another item.
  void itemChanged() {
    isCopied_ = false;
    generation_ = 0;
  }

 private:
  bool isCopied_ = false;
  int generation_ = 0;
};

// The page's state and its two flows, for one project and Application.
class ProjectAIGuidancePageModel {
 public:
  struct Loading {
    bool operator==(const Loading&) const = default;
  };
  struct Loaded {
    ApplicationAgentsGuidanceCatalogReport catalog;
    bool operator==(const Loaded&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using LoadState = std::variant<Loading, Loaded, Failed>;

  ProjectAIGuidancePageModel(IdeDiscoveryEntry entry, std::string applicationName)
      : entry_(std::move(entry)), applicationName_(std::move(applicationName)) {}

  const IdeDiscoveryEntry& entry() const { return entry_; }
  std::string trimmedApplicationName() const;
  bool isApplicationSelectable() const;
  std::string requestIdentity() const;

  const LoadState& loadState() const { return loadState_; }
  const ApplicationAgentsGuidanceCatalogReport* loadedCatalog() const;
  const std::optional<std::string>& selectedItemID() const { return selectedItemID_; }
  const std::optional<std::string>& pendingItemID() const { return pendingItemID_; }
  const std::optional<std::string>& mutationErrorMessage() const { return mutationErrorMessage_; }
  const std::optional<std::string>& mutationNoticeMessage() const { return mutationNoticeMessage_; }
  bool isMutationPending() const { return pendingItemID_.has_value(); }

  void select(const std::string& itemID) { selectedItemID_ = itemID; }
  // The resolved selection's item of the loaded catalog.
  const ApplicationAgentsGuidanceItem* selectedItem() const;
  // Header file actions are shown only for a loaded catalog of a selectable Application.
  bool showsFileActions() const;

  // Loading: the view awaits the inspection between begin and finish/fail.
  void beginLoad();
  void apply(ApplicationAgentsGuidanceCatalogReport catalog);
  void failLoad(std::string message) { loadState_ = Failed{std::move(message)}; }

  // A switch: false (and nothing starts) for an item that cannot be switched here or while
  // another change runs.
  bool requestToggle(const ApplicationAgentsGuidanceItem& item);
  // The change's outcome: the returned catalog (not shown for a dry run, whose re-read is passed
  // to `finishDryRun`), or a failure text.
  void finishToggle(const ApplicationAgentsGuidanceItem& item, bool enabled,
                    ApplicationAgentsGuidanceCatalogReport catalog);
  void finishDryRun(std::optional<ApplicationAgentsGuidanceCatalogReport> reread);
  void failToggle(std::string message) { mutationErrorMessage_ = std::move(message); }
  // Last, whatever happened: frees the gate when it is still this item's.
  void endToggle(const std::string& itemID);

 private:
  IdeDiscoveryEntry entry_;
  std::string applicationName_;
  LoadState loadState_ = Loading{};
  std::optional<std::string> selectedItemID_;
  std::optional<std::string> pendingItemID_;
  std::optional<std::string> mutationErrorMessage_;
  std::optional<std::string> mutationNoticeMessage_;
};

// The list width of the wide layout: 0.36 of the content width, held between 260 and 360.
double projectAIGuidanceListWidth(double detailContentWidth);

}  // namespace velmora::mac
