/*
 * Turns the store's state into plain values, then turns those values into widgets.
 * OverviewPageInputs::read collects sections, card models, totals and rail models in one pass, and
 * present reduces their layout to a Skeleton. If that equals the last one, cards and rails are
 * updated in place; otherwise rebuild lays the page out again around the widgets that stay.
 * Between refreshes, a card's resize feeds its height back to the rail beside it through
 * cardHeights_ and railModels_. User actions go the other way, through callbacks into the store,
 * so a store given to the constructor has to outlive the page.
 */
#include "overview_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "overview/overview_resource_totals.hpp"
#include "overview_card/overview_card_rules.hpp"
#include "overview_controls.hpp"
#include "overview_object_names.hpp"
#include "shell/main_content.hpp"
#include "shell/projects_page_model.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace N = OverviewObjectNames;

// Collects one card's state from the store's parts into a value. dryRun comes in as an argument
// because read loads the settings once, which gives the cards of one pass the same setting.
OverviewCardModel cardModel(AppStore& store, const OverviewIDEGroup& group, bool dryRun) {
  const auto& entry = group.ide;
  OverviewCardModel m(group);
  m.showsLightningSwitch = store.showsOverviewLightningSwitch();
  m.showsDetailedMetrics = store.showsOverviewDetailedMetrics();
  m.isActionable = store.discovery().isIDEActionable(entry);
  m.isIDEOpenActionable = store.ideSessions().canOpenIDEFromOverview(entry);
  m.dryRun = dryRun;
  m.isRunning = store.foreground().isRunning();
  m.isAuthoritativeBuildActive = store.projectBuilds().isBuildPresentationActive(entry);
  // The store may have no controls state for an entry. The mode is then set to hidden explicitly,
  // so the card does not depend on whatever mode a fresh model starts with.
  if (auto state = store.serverLifecycle().overviewServerLifecycleControlsState(entry))
    m.lifecycleControls = std::move(*state);
  else
    m.lifecycleControls.mode = OverviewServerLifecycleControlsMode::hidden;
  m.runtimeStatus = store.serverLifecycle().projectRuntimeStatus(entry, group.servers);
  m.browserTarget = serverPageTarget(store, group);
  m.needsApplicationSelection = OverviewProcessGrouping::needsApplicationSelectionForOverviewControls(
      entry, store.idePreferences().selectedApplicationOverride(entry));
  m.isEnvironmentSavePending = store.ideEngineSettings().isEnvironmentSavePending(entry);
  m.isApplicationPortSavePending = store.ideEngineSettings().isApplicationPortSavePending(entry);
  m.fastServerModeEnabled = store.fastServerMode().isFastServerModeApplicationPropertiesEnabled(entry);
  m.isFastServerModeUpdating = store.fastServerMode().isFastServerModeApplicationPropertiesUpdating(entry);
  const auto& sessions = store.ideSessions();
  m.isOpeningIDE = sessions.isIDEOpenOperationActive(entry);
  m.isIDEOpen = sessions.isIDEOpen(entry);
  // Closing is tracked by a key derived from the entry, not by the group id used for the maps on
  // this page, so the lookup has to go through closingIDEKey as well.
  m.isClosingIDE = sessions.closingIDEKeys().contains(sessions.closingIDEKey(entry));
  m.runtimeInstallProgress = sessions.runtimeInstallProgress(entry);
  return m;
}

// Builds the panel that takes the place of the sections when there are none. Both states share the
// layout and differ in object name, glyph and texts. The panel is created without a parent:
// rebuild's addWidget gives it one, and the next rebuild deletes it.
QWidget* emptyState(bool discovering) {
  auto* panel = new QWidget;
  panel->setObjectName(discovering ? N::discovering : N::emptyState);
  panel->setMinimumHeight(150);
  panel->setAutoFillBackground(true);
  // The selector uses the object name set above, so that name has to be assigned first. Selecting
  // by name also keeps the background and the rounded corners off the widgets inside the panel.
  panel->setStyleSheet(
      QString("QWidget#%1 { background: palette(alternate-base); border-radius: 14px; }").arg(panel->objectName()));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(10);
  column->addStretch(1);
  auto* symbol = new OverviewGlyph(discovering ? "" : "rectangle.stack.badge.plus", 24);
  symbol->setFixedSize(32, 32);
  symbol->setColor(OverviewAppearancePalette::secondaryLabel(panel->palette()));
  if (discovering) symbol->setLoading(true);
  column->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* title = new QLabel(discovering ? "Looking for projects…" : "No IDEs discovered");
  title->setObjectName("overview-empty-title");
  QFont headline = title->font();
  headline.setBold(true);
  title->setFont(headline);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* detail = new QLabel(discovering ? "Velmora is discovering the Zedorizid projects on this Mac."
                                        : "Discovered Zedorizid projects will appear here automatically.");
  detail->setObjectName("overview-empty-detail");
  detail->setWordWrap(true);
  detail->setAlignment(Qt::AlignHCenter);
  // Changes the text colour in a copy of the label's own palette, so its other colours stay as
  // they were.
  QPalette secondary = detail->palette();
  secondary.setColor(QPalette::WindowText, OverviewAppearancePalette::secondaryLabel(panel->palette()));
  detail->setPalette(secondary);
  column->addWidget(detail);
  column->addStretch(1);
  return panel;
}

}  // namespace

// Wires the cards and rails to the store. The callbacks hold a raw pointer to it and are shared
// with the cards, and the destructor still calls visibilityChanged, so the store must live longer
// than the page. No card exists yet after this; the first present creates them.
OverviewPage::OverviewPage(AppStore& store, QWidget* parent) : WorkspacePage(parent) {
  setObjectName(N::page);
  installOverviewAccessibility();
  auto actions = std::make_shared<OverviewCardActions>();
  AppStore* s = &store;
  // Loads the settings at each call instead of capturing them once. A config path or dry-run
  // switch changed after the page was built therefore applies to the next click.
  const auto settings = [s] { return StoredCommandSettings::load(s->userDefaults()); };
  actions->setDisplayName = [s](const std::string& name, const IdeDiscoveryEntry& entry) {
    s->idePreferences().setDisplayName(name, entry);
  };
  actions->setSelectedApplicationName = [s](const std::string& name, const IdeDiscoveryEntry& entry) {
    s->idePreferences().setSelectedApplicationName(name, entry);
  };
  actions->setFastServerModeApplicationProperties = [s, settings](bool on, const IdeDiscoveryEntry& entry) {
    // Asked again at the time of the click, because the card's own isActionable is as old as the
    // last refresh.
    if (s->discovery().isIDEActionable(entry))
      s->fastServerMode().setFastServerModeApplicationPropertiesEnabled(on, entry, settings().dryRun);
  };
  actions->openIDE = [s, settings](const IdeDiscoveryEntry& entry) {
    s->ideSessions().openIDEFromOverview(entry, settings().dryRun);
  };
  actions->closeIDE = [s, settings](const IdeDiscoveryEntry& entry) {
    if (!s->discovery().isIDEActionable(entry)) return;
    // One load serves both arguments, so the config path and the dry-run flag come from the same
    // reading.
    const auto current = settings();
    s->ideSessions().closeIDE(entry, current.configPath, current.dryRun);
  };
  // Here the caller supplies dryRun, while the config path is still read from the settings at the
  // time of the action.
  actions->runServerAction = [s, settings](OverviewServerAction action, const IdeDiscoveryEntry& entry, bool dryRun) {
    (void)s->serverLifecycle().runOverviewServerAction(action, entry, settings().configPath, dryRun);
  };
  actions_ = std::move(actions);
  auto rail = std::make_shared<CodexSessionRailActions>();
  rail->onCreate = [s](const std::string& projectRoot) { s->codexSessions().openNewSession(projectRoot); };
  rail->onOpen = [s](const CodexSessionSummary& session) { s->codexSessions().open(session); };
  pageActions_.rail = std::move(rail);
  pageActions_.visibilityChanged = [s](bool visible) { s->setOverviewVisible(visible); };
  buildFrame();
}

// Builds the page without a store: the caller supplies the actions and feeds it through present.
// With the default page argument there is no visibility callback, which is why each call of it is
// preceded by a test.
OverviewPage::OverviewPage(std::shared_ptr<const OverviewCardActions> actions, QWidget* parent,
                           OverviewPageActions page)
    : WorkspacePage(parent), actions_(std::move(actions)), pageActions_(std::move(page)) {
  setObjectName(N::page);
  installOverviewAccessibility();
  buildFrame();
}

// Reports the page as gone here, because a hide that happens during the base class's destruction
// no longer reaches this class's hideEvent. A page hidden earlier reports false a second time, so
// the callback must accept repeated values.
OverviewPage::~OverviewPage() {
  if (pageActions_.visibilityChanged) pageActions_.visibilityChanged(false);
}

void OverviewPage::showEvent(QShowEvent* event) {
  WorkspacePage::showEvent(event);
  if (pageActions_.visibilityChanged) pageActions_.visibilityChanged(true);
}

void OverviewPage::hideEvent(QHideEvent* event) {
  WorkspacePage::hideEvent(event);
  if (pageActions_.visibilityChanged) pageActions_.visibilityChanged(false);
}

// Receives the events of the cards, on which rebuild installs the page as a filter. A resize that
// leaves the height alone, such as a wider window with no change in wrapping, stops at the
// comparison and costs no rail update. The event is not consumed, so the card still handles it.
bool OverviewPage::eventFilter(QObject* watched, QEvent* event) {
  // A card's new height changes how many session cells its rail has room for.
  if (event->type() == QEvent::Resize)
    for (const auto& [id, card] : cards_)
      if (card == watched) {
        const double height = card->height();
        // The lookup enters 0 for a card measured for the first time, so its first real height
        // counts as a change.
        if (cardHeights_[id] != height) {
          cardHeights_[id] = height;
          // The rail may be missing, either because the shortcuts are off or because rebuild has
          // installed the filter but not yet placed the rail. The height is stored in any case,
          // and sized picks it up when the rail is made.
          if (const auto rail = rails_.find(id); rail != rails_.end() && railModels_.contains(id))
            rail->second->update(sized(id, railModels_.at(id)));
        }
        break;
      }
  return WorkspacePage::eventFilter(watched, event);
}

// Takes the model by value and fills in the slots, so the stored entry in railModels_ stays as
// read from the store and can be sized again after the next resize. Heights are not dropped with
// their card, so a card that comes back starts from its last one.
CodexSessionRailModel OverviewPage::sized(const std::string& id, CodexSessionRailModel model) const {
  const auto height = cardHeights_.find(id);
  model.maximumSessionSlots =
      codexRailSessionSlots(height == cardHeights_.end() ? std::nullopt : std::optional<double>(height->second));
  return model;
}

// Replaces the stored models before touching the rails, so a resize that arrives later sizes the
// new data. A rail without a model in this pass keeps what it shows.
void OverviewPage::updateRails(std::map<std::string, CodexSessionRailModel> models) {
  railModels_ = std::move(models);
  for (const auto& [id, rail] : rails_)
    if (const auto it = railModels_.find(id); it != railModels_.end() && rail->update(sized(id, it->second)))
      ++rebuilds_;
}

// Builds the parts that last as long as the page. rebuild empties and fills stack_ but never
// replaces it, so content_ and stack_ stay valid for the other methods.
void OverviewPage::buildFrame() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget;
  content_->setObjectName("overview-content");
  content_->setMaximumWidth(1152);
  stack_ = new QVBoxLayout(content_);
  stack_->setSpacing(24);
  area->setWidget(content_);
  outer->addWidget(area);
}

// The height depends on the width once a wrapped text is in the layout; otherwise the size hint is
// the answer and width is ignored.
std::optional<double> OverviewPage::naturalContentHeight(int width) const {
  return content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
}

OverviewPageInputs OverviewPageInputs::read(AppStore& store) {
  OverviewPageInputs inputs;
  const bool dryRun = StoredCommandSettings::load(store.userDefaults()).dryRun;
  const auto snapshot = store.projectBuilds().processSnapshotForBuildPresentation();
  inputs.sections = OverviewProcessGrouping(snapshot, store.discovery().overviewPresentationIDEs()).productSections();
  // emplace keeps the first model if a group id occurs twice, which matches rebuild, where the
  // first card of an id wins.
  for (const auto& section : inputs.sections)
    for (const auto& group : section.ideGroups) inputs.cards.emplace(group.id(), cardModel(store, group, dryRun));
  inputs.resourceTotalsMode = store.overviewResourceTotalsMode();
  // Prefers the snapshot of the process presentation and falls back to the one used for grouping,
  // so totals can still be computed before the former exists.
  inputs.resourceTotalsSnapshot =
      store.processPresentation().snapshot ? store.processPresentation().snapshot : snapshot;
  inputs.showsLightningSwitch = store.showsOverviewLightningSwitch();
  // With at least one section on the page, a running discovery is not announced; the cards stay in
  // view.
  inputs.isDiscovering = inputs.sections.empty() && store.isRefreshingIDEDiscovery();
  const auto& codex = store.codexSessions();
  inputs.showsCodexShortcuts = codex.showsCodexOverviewShortcuts();
  if (!inputs.showsCodexShortcuts) return inputs;
  const auto sessions = codexSessionsByProjectID(inputs.sections, codex.sessions());
  for (const auto& section : inputs.sections)
    for (const auto& group : section.ideGroups) {
      const auto& entry = group.ide;
      const auto& root = entry.projectRoot();
      CodexSessionRailModel rail;
      rail.projectName = entry.displayName();
      rail.projectRoot = root;
      if (const auto it = sessions.find(group.id()); it != sessions.end()) rail.sessions = it->second;
      rail.isCreateAvailable = codex.canCreateSession(root);
      rail.isCreating = codex.sessionCreationState().isCreating(root);
      rail.creationFailureMessage = codex.sessionCreationState().failureMessage(root);
      // The lookup cannot fail, because the loop above entered a model for each group of these
      // same sections.
      rail.isEnabled = inputs.cards.at(group.id()).isActionable;
      inputs.rails.emplace(group.id(), std::move(rail));
    }
  return inputs;
}

// Decides between updating in place and laying out anew. inputs.cards must hold exactly the ids
// listed in the sections: a listed id without a model, or a model without a listed id, makes one
// of the at() lookups throw. The totals belong to the skeleton, so a difference in them also leads
// to a rebuild, though cards with equal values survive it untouched.
void OverviewPage::present(OverviewPageInputs inputs) {
  const auto& sections = inputs.sections;
  const auto placement = pageTotals(sections, inputs.resourceTotalsMode);
  const auto totalsOf = [&](const std::vector<OverviewIDEGroup>& groups) {
    std::vector<IdeDiscoveryEntry> ides;
    for (const auto& group : groups) ides.push_back(group.ide);
    return OverviewResourceTotals(ides, inputs.resourceTotalsSnapshot);
  };

  Skeleton skeleton;
  skeleton.compactTotals = !inputs.showsLightningSwitch;
  skeleton.isDiscovering = inputs.isDiscovering;
  skeleton.showsCodexShortcuts = inputs.showsCodexShortcuts;
  auto& models = inputs.cards;
  std::vector<OverviewIDEGroup> all;
  for (const auto& section : sections) {
    skeleton.sections.emplace_back(section.id, section.productName);
    // The reference points into skeleton.cardIDs and holds until the next emplace_back there, so
    // it must not be used beyond this pass of the loop.
    auto& ids = skeleton.cardIDs.emplace_back();
    for (const auto& group : section.ideGroups) {
      ids.push_back(group.id());
      all.push_back(group);
    }
    const bool sectionTotals =
        std::find(placement.sectionIDs.begin(), placement.sectionIDs.end(), section.id) != placement.sectionIDs.end();
    skeleton.sectionTotals.push_back(sectionTotals ? std::optional(totalsOf(section.ideGroups)) : std::nullopt);
  }
  if (placement.overall) skeleton.overallTotals = totalsOf(all);

  if (skeleton_ && *skeleton_ == skeleton) {
    // Same sections and cards: only the cards whose value changed rebuild themselves.
    for (auto& [id, model] : models)
      if (cards_.at(id)->update(std::move(model))) ++rebuilds_;
    updateRails(std::move(inputs.rails));
    return;
  }
  // Has to precede rebuild, which reads railModels_ to decide which rails stay and what they show.
  railModels_ = std::move(inputs.rails);
  rebuild(skeleton, models);
  // Stored last, since rebuild still reads the local value by reference.
  skeleton_ = std::move(skeleton);
}

// Empties the page and lays it out from the skeleton, reusing cards and rails by id. Models are
// moved out of the map as their cards are placed, so the caller must not read them afterwards.
void OverviewPage::rebuild(const Skeleton& skeleton, std::map<std::string, OverviewCardModel>& models) {
  ++layoutRevision_;
  // Cards that stay are kept (detached first); the rest of the page is laid out again.
  std::map<std::string, OverviewProjectCard*> kept;
  for (auto& [id, card] : cards_) {
    if (models.contains(id)) {
      // Without this, deleting the old section widget below would delete the card with it.
      card->setParent(nullptr);
      kept.emplace(id, card);
    } else {
      delete card;
    }
  }
  cards_.clear();
  // Rails that stay keep their ordinal registries.
  std::map<std::string, CodexSessionRail*> keptRails;
  for (auto& [id, rail] : rails_) {
    if (skeleton.showsCodexShortcuts && railModels_.contains(id)) {
      rail->setParent(nullptr);
      keptRails.emplace(id, rail);
    } else {
      delete rail;
    }
  }
  rails_.clear();
  // Deleting a section widget also deletes its title, totals and rail holders. The closing stretch
  // has no widget, and deleting null does nothing.
  while (QLayoutItem* item = stack_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const bool hasSections = !skeleton.sections.empty();
  stack_->setContentsMargins(12, pageTopMargin(hasSections, skeleton.overallTotals.has_value()), 12, 12);
  if (!hasSections) stack_->addWidget(emptyState(skeleton.isDiscovering));
  if (skeleton.overallTotals)
    stack_->addWidget(new OverviewResourceTotalsView(*skeleton.overallTotals, skeleton.compactTotals, "overall", 0));
  // sections, cardIDs and sectionTotals run in parallel; present adds one element to each per
  // section.
  for (std::size_t i = 0; i < skeleton.sections.size(); ++i) {
    const auto& [id, name] = skeleton.sections[i];
    auto* section = new QWidget;
    section->setObjectName(qs(N::section + id));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* title = new QLabel(qs(name));
    title->setObjectName(qs(N::sectionTitle + id));
    QFont font = title->font();
    font.setPixelSize(24);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignHCenter);
    // Lets the title become narrower than its text, so a long product name cannot force the page
    // wider than its window.
    title->setMinimumWidth(1);
    column->addWidget(title);
    if (skeleton.sectionTotals[i])
      column->addWidget(new OverviewResourceTotalsView(*skeleton.sectionTotals[i], skeleton.compactTotals, id, 8));
    auto* cards = new QVBoxLayout;
    cards->setSpacing(12);
    for (const auto& cardID : skeleton.cardIDs[i]) {
      // An id listed twice keeps its first card.
      if (cards_.contains(cardID)) continue;
      OverviewProjectCard* card = nullptr;
      if (auto it = kept.find(cardID); it != kept.end()) {
        card = it->second;
        // What has been placed leaves the map, so the entries left at the end are the ones to
        // delete.
        kept.erase(it);
        if (card->update(std::move(models.at(cardID)))) ++rebuilds_;
      } else {
        card = new OverviewProjectCard(std::move(models.at(cardID)), actions_);
        ++rebuilds_;
      }
      cards_.emplace(cardID, card);
      // Qt does not install the same filter twice on an object, so repeating this for a kept card
      // does not double its events.
      card->installEventFilter(this);
      if (!skeleton.showsCodexShortcuts || !railModels_.contains(cardID)) {
        cards->addWidget(card);
        continue;
      }
      // The rail 9 points right of the card, both aligned to the top.
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      // The card takes the spare width. Top alignment leaves it its own height beside a taller
      // rail; stretched to the row, it would report the rail's height back to the slot
      // calculation.
      row->addWidget(card, 1, Qt::AlignTop);
      CodexSessionRail* rail = nullptr;
      if (auto it = keptRails.find(cardID); it != keptRails.end()) {
        rail = it->second;
        keptRails.erase(it);
        if (rail->update(sized(cardID, railModels_.at(cardID)))) ++rebuilds_;
      } else {
        rail = new CodexSessionRail(sized(cardID, railModels_.at(cardID)), pageActions_.rail);
        ++rebuilds_;
      }
      rails_.emplace(cardID, rail);
      // The host's own element around the rail, named for the entry.
      auto* holder = new QWidget;
      holder->setObjectName(qs("overview-codex-shortcuts-" + cardID));
      auto* holding = new QVBoxLayout(holder);
      holding->setContentsMargins(0, 0, 0, 0);
      holding->addWidget(rail);
      row->addWidget(holder, 0, Qt::AlignTop);
      cards->addLayout(row);
    }
    column->addLayout(cards);
    stack_->addWidget(section);
  }
  // These widgets were detached and found no place, so no parent would ever delete them.
  for (auto& [id, card] : kept) delete card;
  for (auto& [id, rail] : keptRails) delete rail;
  stack_->addStretch(1);
}

}  // namespace velmora::mac
