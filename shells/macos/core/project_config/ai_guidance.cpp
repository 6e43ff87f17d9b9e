/*
 * Supplies the rules and texts of the AI guidance page and moves its model through loading and
 * switching. A load runs from beginLoad to apply or failLoad. A switch starts with requestToggle,
 * which claims pendingItemID_, goes on to finishToggle, finishDryRun or failToggle, and ends with
 * endToggle, which releases the claim. New catalogs enter through apply, which settles the
 * selection against the new items before storing them.
 */
#include "project_config/ai_guidance.hpp"

#include <algorithm>
#include <map>

#include "text/text.hpp"

namespace velmora::mac {

namespace {
std::string trimmedGuidanceText(std::string_view text) { return std::string(text::trim(text)); }
const std::string kBuildAccelerator = "build-accelerator";
// The switch's disabled state, its hint and requestToggle all ask this, so what the row shows and
// what the model accepts follow one rule.
bool isRuntimeOwned(const std::string& id) { return ProjectAIGuidancePresentation::runtimeOwnedItemIDs().contains(id); }
}  // namespace

namespace ProjectAIGuidancePresentation {

const std::set<std::string>& runtimeOwnedItemIDs() {
  static const std::set<std::string> ids{kBuildAccelerator};
  return ids;
}

bool hasSelectableApplication(const std::string& name, const IdeDiscoveryEntry& entry) {
  const auto trimmed = trimmedGuidanceText(name);
  if (trimmed.empty()) return false;
  const auto& list = entry.selectableApplications();
  // An exact, case-sensitive match. Only the given name is trimmed, not the entries of the list.
  return std::ranges::find(list, trimmed) != list.end();
}

// Groups appear in the order in which their category is first met, and items keep their order
// within a group. Categories "B", "A", "B " give B with two items, then A with one.
std::vector<ProjectAIGuidanceItemGroup> groups(const std::vector<ApplicationAgentsGuidanceItem>& items) {
  std::vector<ProjectAIGuidanceItemGroup> out;
  std::map<std::string, std::size_t> index;
  for (const auto& item : items) {
    auto key = trimmedGuidanceText(item.category);
    if (key.empty()) key = "General";
    // out.size() is the slot a new group is about to take, so it must be read before the
    // push_back. For a known key, emplace changes nothing and returns the existing slot. Positions
    // are stored because push_back may move the groups in memory.
    auto [at, inserted] = index.emplace(key, out.size());
    if (inserted) out.push_back({key, {}});
    out[at->second].items.push_back(item);
  }
  return out;
}

std::optional<std::string> resolvedSelection(const std::optional<std::string>& current,
                                             const std::vector<ApplicationAgentsGuidanceItem>& items) {
  if (items.empty()) return std::nullopt;
  // A selection survives as long as its id is still listed; otherwise the first item takes its
  // place.
  if (current && std::ranges::any_of(items, [&](const auto& i) { return i.id == *current; })) return current;
  return items.front().id;
}

}  // namespace ProjectAIGuidancePresentation

namespace ProjectAIGuidanceItemTexts {

bool isToggleDisabled(const ApplicationAgentsGuidanceItem& item, bool isMutationPending) {
  // One pending change disables the switches of all items, matching the refusal in requestToggle.
  return !item.canToggle || isRuntimeOwned(item.id) || isMutationPending;
}

std::string toggleAccessibilityLabel(const ApplicationAgentsGuidanceItem& item) { return item.title + " guidance"; }

std::string toggleAccessibilityValue(const ApplicationAgentsGuidanceItem& item, bool isPending) {
  std::string value;
  switch (item.state) {
    case ApplicationAgentsGuidanceItemState::enabled:
      value = "Enabled";
      break;
    case ApplicationAgentsGuidanceItemState::disabled:
      value = "Disabled";
      break;
    case ApplicationAgentsGuidanceItemState::missing:
      // Only in this state does `enabled` decide the text, as the default; the other two states
      // ignore it.
      value = item.enabled ? "Enabled by default" : "Disabled by default";
      break;
  }
  return isPending ? value + ", updating" : value;
}

std::string toggleAccessibilityHint(const ApplicationAgentsGuidanceItem& item, bool isMutationPending,
                                    bool isPending) {
  // The order sets the priority: this item's own update, then another item's, then the action on
  // offer, then the reason there is none.
  if (isPending) return "Update in progress";
  if (isMutationPending) return "Another guidance update is in progress";
  // The hint names what pressing will do, so an enabled item offers to disable.
  if (item.canToggle && !isRuntimeOwned(item.id)) return item.enabled ? "Disable this guidance" : "Enable this guidance";
  if (item.id == kBuildAccelerator) return "Build Accelerator is managed in Performance.";
  return "This guidance is read-only.";
}

std::optional<std::string> summaryLine(const ApplicationAgentsGuidanceItem& item) {
  auto summary = trimmedGuidanceText(item.summary);
  if (summary.empty()) return std::nullopt;
  return summary;
}

std::string selectionAccessibilityLabel(const ApplicationAgentsGuidanceItem& item) {
  if (auto summary = summaryLine(item)) return item.title + ", " + *summary;
  return item.title;
}

std::optional<std::string> defaultStateNote(const ApplicationAgentsGuidanceItem& item) {
  if (item.state != ApplicationAgentsGuidanceItemState::missing) return std::nullopt;
  if (item.enabled) return "Enabled by default. Velmora will add this rule during project guidance synchronization.";
  return "Disabled by default. Velmora will record the disabled setting during project guidance synchronization. "
         "Turn on the switch to add this rule.";
}

std::string contentText(const ApplicationAgentsGuidanceItem& item) {
  auto content = trimmedGuidanceText(item.content);
  return content.empty() ? "No guidance text available." : content;
}

std::string detailAccessibilityLabel(const ApplicationAgentsGuidanceItem& item, const std::string& applicationName) {
  return item.title + " guidance for " + applicationName;
}

std::string copyPromptToolTip(bool isCopied) { return isCopied ? "Prompt text copied" : "Copy prompt text"; }

std::string copyPromptAccessibilityLabel(const ApplicationAgentsGuidanceItem& item, bool isCopied) {
  return isCopied ? item.title + " AGENTS.md prompt copied" : "Copy " + item.title + " AGENTS.md prompt";
}

std::string copyPromptAnnouncement(const ApplicationAgentsGuidanceItem& item) {
  return item.title + " AGENTS.md prompt copied";
}

}  // namespace ProjectAIGuidanceItemTexts

bool ProjectAIGuidanceFileActionsState::hasValidReportedPath(const std::string& agentsPath) {
  const auto path = text::trim(agentsPath);
  // Only the form is checked: the path must start with "/" or "~", so "project/AGENTS.md" fails.
  // The empty test has to come first because front() needs a character.
  return !path.empty() && (path.front() == '/' || path.front() == '~');
}

ProjectAIGuidanceFileActionsState ProjectAIGuidanceFileActionsState::resolve(
    const ApplicationAgentsGuidanceCatalogReport& report) {
  const bool valid = hasValidReportedPath(report.agentsPath);
  // Revealing needs both an existing file and a usable path, while copying needs only the path and
  // so can be enabled before the file exists. The tooltip follows the file's existence alone.
  return {report.fileExists && valid, valid,
          report.fileExists ? "Show AGENTS.md in Finder" : "AGENTS.md will be available after guidance is applied"};
}

std::string ProjectAIGuidancePageModel::trimmedApplicationName() const {
  return trimmedGuidanceText(applicationName_);
}

bool ProjectAIGuidancePageModel::isApplicationSelectable() const {
  return ProjectAIGuidancePresentation::hasSelectableApplication(applicationName_, entry_);
}

std::string ProjectAIGuidancePageModel::requestIdentity() const {
  // The identity changes with the entry, the trimmed name or whether the name is selectable, as in
  // "id|App|true". Added spaces around the name leave it the same.
  return entry_.id() + "|" + trimmedApplicationName() + "|" + (isApplicationSelectable() ? "true" : "false");
}

const ApplicationAgentsGuidanceCatalogReport* ProjectAIGuidancePageModel::loadedCatalog() const {
  const auto* loaded = std::get_if<Loaded>(&loadState_);
  // Points into loadState_, so it holds only until the next beginLoad, apply or failLoad. Null
  // while loading and after a failure.
  return loaded ? &loaded->catalog : nullptr;
}

const ApplicationAgentsGuidanceItem* ProjectAIGuidancePageModel::selectedItem() const {
  const auto* catalog = loadedCatalog();
  if (!catalog) return nullptr;
  // Resolved again on each call, because select() stores an id without checking it. An unknown id
  // falls back to the first item here, and selectedItemID_ itself is left alone.
  const auto id = ProjectAIGuidancePresentation::resolvedSelection(selectedItemID_, catalog->items);
  if (!id) return nullptr;
  for (const auto& item : catalog->items)
    if (item.id == *id) return &item;
  return nullptr;
}

bool ProjectAIGuidancePageModel::showsFileActions() const {
  return isApplicationSelectable() && loadedCatalog() != nullptr;
}

void ProjectAIGuidancePageModel::beginLoad() {
  // The selection and any pending switch are kept, so a reload can return to the same item and
  // does not release a change that is still running.
  loadState_ = Loading{};
  mutationErrorMessage_.reset();
  mutationNoticeMessage_.reset();
}

void ProjectAIGuidancePageModel::apply(ApplicationAgentsGuidanceCatalogReport catalog) {
  // Must run before the move below, which takes the items out of `catalog`.
  selectedItemID_ = ProjectAIGuidancePresentation::resolvedSelection(selectedItemID_, catalog.items);
  loadState_ = Loaded{std::move(catalog)};
}

bool ProjectAIGuidancePageModel::requestToggle(const ApplicationAgentsGuidanceItem& item) {
  if (!item.canToggle || isRuntimeOwned(item.id) || pendingItemID_) return false;
  // This claim is the gate for changes: until endToggle is called with the same id, further
  // requests return false.
  pendingItemID_ = item.id;
  mutationErrorMessage_.reset();
  mutationNoticeMessage_.reset();
  return true;
}

void ProjectAIGuidancePageModel::finishToggle(const ApplicationAgentsGuidanceItem& item, bool enabled,
                                              ApplicationAgentsGuidanceCatalogReport catalog) {
  // Taken before the report is handed over to apply.
  const bool changed = catalog.changed;
  apply(std::move(catalog));
  // Tells a real change from a request that AGENTS.md already met. apply leaves the messages
  // alone, so a notice is set here in both cases.
  mutationNoticeMessage_ = changed ? item.title + " was " + (enabled ? "enabled" : "disabled") + " in AGENTS.md."
                                   : "AGENTS.md already matched this setting.";
}

void ProjectAIGuidancePageModel::finishDryRun(std::optional<ApplicationAgentsGuidanceCatalogReport> reread) {
  // Without a re-read, the catalog on show stays as it is, and the notice appears all the same.
  if (reread) apply(std::move(*reread));
  mutationNoticeMessage_ = "Dry Run is on. No changes were written to AGENTS.md.";
}

void ProjectAIGuidancePageModel::endToggle(const std::string& itemID) {
  // An empty optional never equals an id, so a repeated call does nothing, and a late call for
  // another item cannot release the current claim.
  if (pendingItemID_ == itemID) pendingItemID_.reset();
}

double projectAIGuidanceListWidth(double detailContentWidth) {
  // A width of 800 gives 288. At 600 the product is 216 and is raised to 260; at 1200 it is 432
  // and is cut to 360.
  return std::clamp(0.36 * detailContentWidth, 260.0, 360.0);
}

}  // namespace velmora::mac
