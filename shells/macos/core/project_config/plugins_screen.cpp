/*
 * Holds the state of a screen for switching IDE plug-ins on and off, and builds the texts it
 * shows. A load puts the catalog in snapshot_ and copies its enabled ids into both initial_ and
 * draft_; switches then change only draft_, either at once or after a pending plan is confirmed.
 * beginSave compares the two sets and returns the difference for the caller to send. List and
 * lookup results are computed from snapshot_ on each call, and the pointers they return point into
 * it, so they must not be kept across finishLoad or failLoad.
 */
#include "project_config/plugins_screen.hpp"

#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "support/unicode.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::mac {

namespace {

// Case-insensitive order in the user's locale.
bool pluginNameLess(const std::string& a, const std::string& b) {
  // Built once per thread, on the first call there, because creating a collator is costly. A later
  // change of the default locale does not reach a thread that already has one.
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getDefault(), status));
    // Secondary strength ignores case but still tells accents apart: "Git" and "git" compare
    // equal, "resume" and "résumé" do not.
    if (c) c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  // Without a collator the order comes from comparing case-folded strings, which follows no
  // locale's rules.
  if (!collator) return unicode::caseFolded(a) < unicode::caseFolded(b);
  UErrorCode status = U_ZERO_ERROR;
  return collator->compareUTF8(a, b, status) == UCOL_LESS;
}

std::string lowerQuery(std::string_view text) { return text::unicode_lower(text); }

// Expects a query that is already lower-cased, as visiblePlugins passes it; only the fields are
// lowered here. The query must occur whole within one field, so words split between name and
// vendor do not match.
bool pluginMatches(const IDEPlugin& p, const std::string& query) {
  if (query.empty()) return true;
  for (const std::string* field : {&p.name, &p.id})
    if (lowerQuery(*field).find(query) != std::string::npos) return true;
  for (const auto* field : {&p.vendor, &p.description})
    if (lowerQuery(field->value_or("")).find(query) != std::string::npos) return true;
  return false;
}

std::vector<std::string> sortedList(const std::set<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

std::string pluginErrorMessage(const EngineCallError& error) { return describe(error); }

void IDEPluginsScreenModel::setSearchText(std::string text) {
  searchText_ = std::move(text);
  // Must follow the assignment, because the visible ids are worked out from the stored text.
  reconcileSelection();
}

void IDEPluginsScreenModel::setListFilter(IDEPluginListFilter filter) {
  listFilter_ = filter;
  reconcileSelection();
}

void IDEPluginsScreenModel::reconcileSelection() {
  selectedPluginID_ = IDEPluginSelectionPolicy::resolvedPluginID(selectedPluginID_, visiblePluginIDs());
}

void IDEPluginsScreenModel::beginLoad() {
  isLoading_ = true;
  errorMessage_.reset();
}

// The order matters: ids are read from the parameter before it is moved into snapshot_, and
// reconcileSelection runs last because it filters the stored catalog. Making draft_ equal to
// initial_ drops unsaved switches, so canSave is false after a load.
void IDEPluginsScreenModel::finishLoad(IDEPluginSnapshot snapshot) {
  initial_ = snapshot.enabledPluginIDs();
  draft_ = initial_;
  selectedPluginID_ = snapshot.plugins.empty() ? std::nullopt : std::optional(snapshot.plugins.front().id);
  snapshot_ = std::move(snapshot);
  isLoading_ = false;
  reconcileSelection();
}

// Dropping the catalog empties the list and makes canSave false, whatever initial_ and draft_
// still hold.
void IDEPluginsScreenModel::failLoad(std::string message) {
  snapshot_.reset();
  errorMessage_ = std::move(message);
  isLoading_ = false;
}

std::map<std::string, const IDEPlugin*> IDEPluginsScreenModel::pluginsByID() const {
  std::map<std::string, const IDEPlugin*> map;
  // If two plug-ins share an id, emplace keeps the first and ignores the second.
  if (snapshot_)
    for (const auto& p : snapshot_->plugins) map.emplace(p.id, &p);
  return map;
}

// Keeps catalog order. The status filter tests the enabled flag as loaded, not draft_, so a row
// does not leave the list when its switch is flipped.
std::vector<const IDEPlugin*> IDEPluginsScreenModel::visiblePlugins() const {
  std::vector<const IDEPlugin*> out;
  if (!snapshot_) return out;
  const auto query = lowerQuery(text::trim(searchText_));
  for (const auto& p : snapshot_->plugins)
    if (includes(listFilter_, p.enabled) && pluginMatches(p, query)) out.push_back(&p);
  return out;
}

std::vector<std::string> IDEPluginsScreenModel::visiblePluginIDs() const {
  std::vector<std::string> ids;
  for (const auto* p : visiblePlugins()) ids.push_back(p->id);
  return ids;
}

// select stores an id without checking it, so the id is resolved against the visible list again
// here. The result is null when nothing resolves.
const IDEPlugin* IDEPluginsScreenModel::selectedPlugin() const {
  const auto id = IDEPluginSelectionPolicy::resolvedPluginID(selectedPluginID_, visiblePluginIDs());
  if (!id) return nullptr;
  const auto map = pluginsByID();
  const auto found = map.find(*id);
  return found == map.end() ? nullptr : found->second;
}

void IDEPluginsScreenModel::applyPlan(const IDEPluginDependencyPlan& plan) {
  draft_ = IDEPluginDependencyPlanner::applying(plan, draft_);
  errorMessage_.reset();
}

// Does nothing during a save, without a catalog, or when the draft already has the wanted state.
// The plan is computed against draft_, so earlier unsaved switches count. If it touches no other
// plug-in it is applied at once; otherwise draft_ stays as it is until confirmPendingChange.
void IDEPluginsScreenModel::stage(const IDEPlugin& plugin, bool targetEnabled) {
  if (isSaving_ || targetEnabled == draft_.contains(plugin.id) || !snapshot_) return;
  auto plan = IDEPluginDependencyPlanner::plan(plugin.id, targetEnabled, snapshot_->plugins, draft_);
  if (plan.additionalPluginIDs().empty()) {
    applyPlan(plan);
    return;
  }
  // The plug-in is copied, so the alert texts can still name it if the catalog is replaced. A
  // newer staged change overwrites one that is waiting.
  pendingChange_ = PendingIDEPluginChange{plugin, std::move(plan)};
}

void IDEPluginsScreenModel::confirmPendingChange() {
  if (!pendingChange_) return;
  const auto plan = pendingChange_->plan;
  applyPlan(plan);
  pendingChange_.reset();
}

std::optional<IDEPluginChangeRequest> IDEPluginsScreenModel::beginSave() {
  // Also guarantees that snapshot_ is set for the revision below and that at least one of the two
  // lists is not empty.
  if (!canSave()) return std::nullopt;
  isSaving_ = true;
  errorMessage_.reset();
  std::set<std::string> enabled, disabled;
  // set_difference needs both inputs sorted the same way, which std::set provides. With initial_
  // {a, b} and draft_ {b, c}, enabled becomes {c} and disabled becomes {a}.
  std::ranges::set_difference(draft_, initial_, std::inserter(enabled, enabled.end()));
  std::ranges::set_difference(initial_, draft_, std::inserter(disabled, disabled.end()));
  return IDEPluginChangeRequest{snapshot_->revision, sortedList(enabled), sortedList(disabled)};
}

// draft_ is left alone, so the same changes can be saved again.
void IDEPluginsScreenModel::failSave(std::string message) {
  errorMessage_ = std::move(message);
  isSaving_ = false;
}

std::string IDEPluginsScreenModel::ideSubtitle() const {
  if (!snapshot_) return projectName_;
  std::string out = snapshot_->ideName;
  if (snapshot_->ideVersion) out += " " + *snapshot_->ideVersion;
  return out + " \u00B7 " + projectName_;
}

// Counts the whole catalog, not the rows left by filter and search.
std::string IDEPluginsScreenModel::countText() const {
  return std::to_string(snapshot_ ? snapshot_->plugins.size() : 0) + " available";
}

std::string IDEPluginsScreenModel::footerHint(bool isIDEOpen) const {
  return isIDEOpen ? "Restart the IDE after Save to apply changes." : "Changes are written only when you choose Save.";
}

std::string IDEPluginsScreenModel::dependencyAlertTitle() const {
  if (!pendingChange_) return "Plugin dependencies";
  return pendingChange_->plan.targetEnabled ? "Enable Required Plugins?" : "Disable Dependent Plugins?";
}

std::string IDEPluginsScreenModel::dependencyConfirmationTitle() const {
  if (!pendingChange_) return "Continue";
  // The number is the size of affectedPluginIDs, while the alert message names only
  // additionalPluginIDs.
  return std::string(pendingChange_->plan.targetEnabled ? "Enable " : "Disable ") +
         std::to_string(pendingChange_->plan.affectedPluginIDs.size()) + " Plugins";
}

std::string IDEPluginsScreenModel::dependencyAlertMessage() const {
  if (!pendingChange_) return {};
  const auto map = pluginsByID();
  std::vector<std::string> names;
  // An id that the catalog does not hold is left out of the message, as it has no name to show.
  for (const auto& id : pendingChange_->plan.additionalPluginIDs())
    if (auto found = map.find(id); found != map.end()) names.push_back(found->second->name);
  const auto summary = summarizedPluginNames(names);
  const auto& name = pendingChange_->plugin.name;
  if (pendingChange_->plan.targetEnabled)
    return "Enabling \u201C" + name + "\u201D also enables " + summary + " because they are required.";
  return "Disabling \u201C" + name + "\u201D also disables " + summary + " because they depend on it.";
}

std::pair<std::string, std::string> IDEPluginsScreenModel::emptyListTexts() const {
  if (searchText_.empty()) return {"No plugins in this filter", "Choose another status."};
  return {"No matching plugins", "Try another name or plugin id."};
}

// Looks one level deep: a plug-in that needs pluginID only through another is not listed. Enabled
// state plays no part.
std::vector<std::string> IDEPluginsScreenModel::directDependentIDs(const std::string& pluginID) const {
  std::vector<const IDEPlugin*> dependents;
  if (snapshot_)
    for (const auto& p : snapshot_->plugins)
      if (std::ranges::find(p.requiredPluginIDs, pluginID) != p.requiredPluginIDs.end()) dependents.push_back(&p);
  // Names that differ only in case compare equal under the collator, and the stable sort then
  // keeps their catalog order.
  std::ranges::stable_sort(dependents, [](const IDEPlugin* a, const IDEPlugin* b) {
    return pluginNameLess(a->name, b->name);
  });
  std::vector<std::string> ids;
  for (const auto* p : dependents) ids.push_back(p->id);
  return ids;
}

std::string summarizedPluginNames(const std::vector<std::string>& names) {
  std::string out;
  // Eight names give six quoted ones and ", and 2 more"; exactly six give no tail.
  const std::size_t shown = std::min<std::size_t>(names.size(), 6);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += "\u201C" + names[i] + "\u201D";
  }
  if (names.size() > 6) out += ", and " + std::to_string(names.size() - 6) + " more";
  return out;
}

std::optional<std::string> pluginMetadataLine(const IDEPlugin& plugin) {
  std::vector<std::string> parts;
  if (plugin.version) parts.push_back(std::string(text::trim("Version " + *plugin.version)));
  if (plugin.vendor) parts.push_back(std::string(text::trim(*plugin.vendor)));
  // Empty parts go before joining, so a blank vendor leaves no dangling separator.
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00B7 " + parts[i];
  return out;
}

// Splits on Unicode white space, so "  git tool box" gives the words git, tool and box, and the
// result "GT".
std::string pluginInitials(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(name.size());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole code point and makes c negative for malformed bytes. Those bytes
    // count as part of the word and are copied unchanged.
    U8_NEXT(name.data(), i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // The exchange leaves word empty, so a run of spaces adds no empty words.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(name, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.empty()) return "P";
  std::string initials;
  for (std::size_t w = 0; w < std::min<std::size_t>(words.size(), 2); ++w)
    initials += unicode::characterPrefix(words[w], 1);
  return text::unicode_upper(initials);
}

std::array<PluginTileColor, 2> pluginFallbackColors(IDEPluginSource source) {
  // Every source other than user shares the second pair, including one added to the enum later.
  if (source == IDEPluginSource::user) return {{{0.84, 0.39, 0.16}, {0.58, 0.18, 0.10}}};
  return {{{0.10, 0.48, 0.66}, {0.04, 0.25, 0.46}}};
}

// The separator is an element of its own, so the result has either one part or three.
std::vector<std::string> pluginRowDetailParts(const IDEPlugin& plugin) {
  std::vector<std::string> parts{std::string(displayName(plugin.source))};
  if (plugin.version && !plugin.version->empty()) {
    parts.emplace_back("\u00B7");
    parts.push_back(*plugin.version);
  }
  return parts;
}

std::pair<std::string, std::optional<std::string>> pluginRelationshipLine(
    const std::string& id, const std::map<std::string, const IDEPlugin*>& pluginsByID,
    const std::set<std::string>& enabledPluginIDs) {
  const auto found = pluginsByID.find(id);
  // Tested before the enabled set, so an id outside the catalog is never reported as disabled; the
  // id itself serves as the name.
  if (found == pluginsByID.end()) return {id, "Provided by IDE"};
  if (!enabledPluginIDs.contains(id)) return {found->second->name, "Disabled"};
  return {found->second->name, std::nullopt};
}

std::string pluginWarningsTitle(std::size_t count) {
  return "Some plugin metadata could not be read (" + std::to_string(count) + ")";
}

}  // namespace velmora::mac
