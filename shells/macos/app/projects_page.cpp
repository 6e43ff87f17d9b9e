/*
 * Shows the projects in a sidebar beside the selected project's detail, the detail alone with a
 * picker when narrow, or an empty state. refresh() reads the list, reconciles the selection and
 * calls present(), which compares what was read with what is built and rebuilds the sidebar, the
 * whole detail or single parts. Fast-changing values go through updateFigures() into existing
 * widgets. The built... members and parts_ record what is on screen, so code that replaces widgets
 * must keep them in step.
 */
#include "projects_page.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QTimer>

#include "projects_page_widgets.hpp"

namespace velmora::mac {

using namespace projects_page_widgets;


// A selection passed in is used by pointer and must outlive the view; it then keeps the chosen
// project beyond this widget. Without one the view uses its own. The sidebar is not made here:
// buildSidebar() inserts it before the divider once a wide layout needs it.
IDEProjectListView::IDEProjectListView(AppStore& store, ProjectsSelectionState* selection, QWidget* parent)
    : WorkspacePage(parent), store_(store), selection_(selection ? selection : &ownSelection_) {
  setObjectName(N::page);
  installOverviewAccessibility();
  stack_ = new QStackedLayout(this);
  emptyHolder_ = new QWidget;
  auto* emptyLayout = new QVBoxLayout(emptyHolder_);
  emptyLayout->setContentsMargins(24, 24, 24, 24);
  stack_->addWidget(emptyHolder_);
  content_ = new QWidget;
  auto* line = new QHBoxLayout(content_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  divider_ = new ProjectsDivider(Qt::Vertical);
  detailHolder_ = new QWidget;
  auto* detailLayout = new QVBoxLayout(detailHolder_);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  line->addWidget(divider_);
  line->addWidget(detailHolder_, 1);
  stack_->addWidget(content_);
  layout_ = ProjectsPageLayout::of(std::max(1, width()));
  refreshTimer_ = new QTimer(this);
  // Every 30 seconds. The configuration path is loaded at each tick, so a changed setting applies
  // from the next check on.
  refreshTimer_->setInterval(30'000);
  QObject::connect(refreshTimer_, &QTimer::timeout, this, [this] {
    if (refreshEntry_)
      refreshTask_ = store_.database().refreshDatabaseAccess(
          *refreshEntry_, StoredCommandSettings::load(store_.userDefaults()).configPath);
  });
}

// Checks the selected project's database access at once and then periodically. present() calls
// this on each pass, so the identity comparison is what keeps an ordinary refresh from restarting
// the check and its timer.
void IDEProjectListView::refreshDatabaseAccessIfNeeded(const std::optional<OverviewIDEGroup>& group) {
  auto identity = IDEProjectDatabaseAccessRefreshIdentity::read(store_, group);
  if (refreshIdentity_ == identity) return;
  // Stored before the blocked test, so a blocked state is also remembered and not worked through
  // again on each pass.
  refreshIdentity_ = std::move(identity);
  refreshTimer_->stop();
  refreshEntry_.reset();
  // A check of the selection that is gone no longer decides anything.
  if (refreshTask_) refreshTask_->cancel();
  refreshTask_.reset();
  // With the timer stopped and no entry kept, nothing is checked until the identity changes.
  if (refreshIdentity_->isBlocked || !group) return;
  refreshEntry_ = group->ide;
  refreshTask_ = store_.database().refreshDatabaseAccess(*refreshEntry_,
                                                         StoredCommandSettings::load(store_.userDefaults()).configPath);
  refreshTimer_->start();
}

void IDEProjectListView::refresh(AppStore& store) {
  (void)store;
  auto list = ProjectsListModel::read(store_);
  // The ids are compared in order, so an added, removed or moved project counts as a change, and
  // so does the first read. This must come before list_ is replaced.
  const bool orderChanged = !shown_ || list.orderedProjectIDs() != list_.orderedProjectIDs();
  list_ = std::move(list);
  shown_ = true;
  if (orderChanged) reconcileSelection();
  present(false);
}

// Lets the policy settle which project is selected after the list changed. It does not call
// chosen, which is kept for a choice made through select().
void IDEProjectListView::reconcileSelection() {
  const auto current = list_.orderedProjectIDs();
  auto reconciled = ProjectsSelectionPolicy::reconciledSelection(selection_->selectedProjectID,
                                                                 selection_->previousOrderedProjectIDs, current);
  if (reconciled != selection_->selectedProjectID) selection_->selectedProjectID = std::move(reconciled);
  // Replaced only after the policy has run; earlier, it would see the same order twice.
  selection_->previousOrderedProjectIDs = current;
}

// The way in for both the sidebar rows and the compact picker. Choosing the current project does
// nothing, and the callback runs after the page already shows the new one.
void IDEProjectListView::select(const std::string& projectID) {
  if (selection_->selectedProjectID == projectID) return;
  selection_->selectedProjectID = projectID;
  present(false);
  if (selection_->chosen) selection_->chosen();
}

void IDEProjectListView::resizeEvent(QResizeEvent* event) {
  WorkspacePage::resizeEvent(event);
  // Only a changed layout value needs work, and before the first refresh there is no list to show.
  if (ProjectsPageLayout::of(event->size().width()) != layout_ && shown_) present(false);
}

// Brings the widgets in line with list_, the selection and the width. With force the sidebar, when
// wide, and the detail are built again even if their keys match.
void IDEProjectListView::present(bool force) {
  // A page resized while hidden gets its resize event only when shown: the width decides now.
  layout_ = ProjectsPageLayout::of(width());
  const bool empty = list_.orderedGroups.empty();
  if (empty) {
    detail_.reset();
    const auto texts = EmptyIDEProjectStateTexts::noProjects(list_.isRefreshingProjects);
    // Built again when the loading flag flips, or when the page comes back from showing projects.
    if (force || builtEmpty_ != list_.isRefreshingProjects || stack_->currentWidget() != emptyHolder_) {
      auto* holder = emptyHolder_->layout();
      while (QLayoutItem* item = holder->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      auto* state = emptyState(texts);
      holder->addWidget(state);
      // The holder may already be on screen, and a child added to a visible parent is not shown by
      // itself.
      state->show();
      builtEmpty_ = list_.isRefreshingProjects;
    }
    stack_->setCurrentWidget(emptyHolder_);
    // Forgetting the built detail makes the next project that appears get a fresh one. The empty
    // group below also stops the access checks.
    builtDetailFor_.reset();
    refreshDatabaseAccessIfNeeded(std::nullopt);
    return;
  }
  builtEmpty_.reset();
  stack_->setCurrentWidget(content_);
  const bool wide = layout_.layoutMode == ProjectsWorkspaceLayoutMode::wide;
  // The key covers the rows and the refresh spinner but not the selection, which is handled more
  // cheaply below. In the compact layout the sidebar is left as it is and compared again on return
  // to wide.
  const auto sidebarKey = std::pair{list_.sections, list_.isRefreshingProjects};
  if (wide && (force || !sidebar_ || builtSidebarFor_ != sidebarKey)) {
    buildSidebar();
  } else if (wide && builtSidebarSelection_ != selection()) {
    // Another selection only moves the highlight between the rows there are: the two rows it
    // leaves and reaches are told and painted again, the rest are left alone.
    for (auto* child : sidebar_->findChildren<QAbstractButton*>())
      if (auto* row = dynamic_cast<ProjectsSidebarRow*>(child)) {
        const bool selected = row->projectID() == selection();
        // Selected and checked are compared separately, so a row whose checked state alone differs
        // is also set again.
        if (row->isSelected() != selected || row->isChecked() != selected) row->setSelected(selected);
      }
    builtSidebarSelection_ = selection();
  }
  if (sidebar_) sidebar_->setVisible(wide);
  divider_->setVisible(wide);
  const auto group = list_.selectedGroup(selection());
  refreshDatabaseAccessIfNeeded(group);
  detail_.emplace(ProjectsDetailModel::read(store_, *group));
  // The built page's object name carries its project id, so this tells whether another project was
  // selected.
  const bool sameProject = detailPage_ && detailPage_->objectName() == N::forEntry(N::detail, detail_->group.id());
  // The whole detail is built again for another project, another layout or a forced pass. In the
  // compact layout builtSidebarSelection_ stands for the selection shown by the header's picker.
  if (force || !builtDetailFor_ || !sameProject || builtDetailFor_->second != layout_ ||
      (!wide && builtSidebarSelection_ != selection())) {
    buildDetail();
  } else if (builtDetailFor_->first != withoutFigures(*detail_)) {
    // The key moves on only if every changed part was rebuilt. When one was held back, the old key
    // stays and the next pass finds the difference again.
    if (updateParts(*detail_)) builtDetailFor_->first = withoutFigures(*detail_);
  }
  // Runs on each path, also after a full build, since the figures are left out of the comparison
  // and would otherwise go stale.
  updateFigures(*detail_);
}

// Reduces the model to what one part shows, so that comparing two results tells whether that part
// must be rebuilt. A field a part starts to display must be copied here too, or its changes will
// not reach the screen. For example, a change in deleteProgress differs only for the danger zone.
ProjectsDetailModel IDEProjectListView::partModel(const ProjectsDetailModel& m, DetailPart part) const {
  // The fields the part reads; the rest keep their first values, so they never make it differ.
  ProjectsDetailModel p(OverviewIDEGroup{m.group.ide, {}, {}});
  p.selectedApplicationName = m.selectedApplicationName;
  // Dry Run is left out for the AI guidance, whose switch operation reads the setting when it is
  // used. The other parts compare it, since actions such as the header's capture it when they are
  // built.
  if (part == DetailPart::aiGuidance) return p;
  p.dryRun = m.dryRun;
  // Of the header facts, those the part reads.
  const auto& f = m.header;
  auto& facts = p.header;
  // The header takes the facts whole; the other parts take a selection, so a fact none of them
  // reads rebuilds the header alone.
  if (part == DetailPart::header) facts = f;
  // A change of isRunning, for instance, rebuilds the header, configuration, performance and
  // database parts, but leaves the danger zone and the AI guidance alone.
  if (part == DetailPart::configuration) {
    facts.hasProjectRoot = f.hasProjectRoot;
    facts.isOpeningIDE = f.isOpeningIDE;
    facts.isIDEOpen = f.isIDEOpen;
    facts.isClosingIDE = f.isClosingIDE;
  }
  if (part == DetailPart::configuration || part == DetailPart::performance || part == DetailPart::databaseAndProcesses)
    facts.isRunning = f.isRunning;
  if (part == DetailPart::configuration || part == DetailPart::performance) {
    facts.isMinimalUIThemeUpdating = f.isMinimalUIThemeUpdating;
    facts.isRestoreInProgress = f.isRestoreInProgress;
  }
  if (part == DetailPart::performance) {
    facts.isBuildAcceleratorUpdating = f.isBuildAcceleratorUpdating;
    facts.isOpeningIDE = f.isOpeningIDE;
    facts.isIDEOpen = f.isIDEOpen;
    facts.isClosingIDE = f.isClosingIDE;
  }
  if (part == DetailPart::dangerZone) {
    facts.isRestoreInProgress = f.isRestoreInProgress;
    facts.isBuildAcceleratorUpdating = f.isBuildAcceleratorUpdating;
  }
  // The larger values follow, per part. Some are copied for more than one part, such as database
  // for performance and for the database section, and a change then rebuilds each of them.
  switch (part) {
    case DetailPart::header:
      p.webResources = m.webResources;
      p.lifecycle = m.lifecycle;
      p.runtimeStatus = m.runtimeStatus;
      p.needsApplicationSelection = m.needsApplicationSelection;
      p.browserTarget = m.browserTarget;
      p.logTarget = m.logTarget;
      p.notificationDelivery = m.notificationDelivery;
      p.detailedMessages = m.detailedMessages;
      p.runtimeInstallProgress = m.runtimeInstallProgress;
      break;
    case DetailPart::configuration:
      p.configuration = m.configuration;
      p.cloneProgress = m.cloneProgress;
      p.isCloningProject = m.isCloningProject;
      p.maintenanceProgress = m.maintenanceProgress;
      p.blocksMaintenance = m.blocksMaintenance;
      p.isAPDAccessEnabled = m.isAPDAccessEnabled;
      p.needsApplicationSelection = m.needsApplicationSelection;
      p.powerSaveMode = m.powerSaveMode;
      p.lightweightIDE = m.lightweightIDE;
      p.isLightweightIDEUpdating = m.isLightweightIDEUpdating;
      p.lightweightIDEUpdateMessage = m.lightweightIDEUpdateMessage;
      break;
    case DetailPart::performance:
      p.performanceGroups = m.performanceGroups;
      p.buildAccelerator = m.buildAccelerator;
      p.isBuildAcceleratorControlBusy = m.isBuildAcceleratorControlBusy;
      p.buildAcceleratorMessage = m.buildAcceleratorMessage;
      p.fastServerMode = m.fastServerMode;
      p.isFastServerModeUpdating = m.isFastServerModeUpdating;
      p.serverLaunchProfile = m.serverLaunchProfile;
      p.database = m.database;
      p.configuration = m.configuration;  // the Minimal UI Theme switch
      break;
    case DetailPart::databaseAndProcesses:
      p.databaseAccess = m.databaseAccess;
      p.database = m.database;
      p.sqlBundles = m.sqlBundles;
      p.databaseRestoreBackupPath = m.databaseRestoreBackupPath;
      p.databaseRestoreState = m.databaseRestoreState;
      p.isRestoreBlocked = m.isRestoreBlocked;
      break;
    case DetailPart::dangerZone:
      p.deleteProgress = m.deleteProgress;
      break;
    case DetailPart::aiGuidance:
      break;
  }
  return p;
}

// The second half of a part's key: what it shows from the project list rather than from its own
// project. Two projects during a refresh give five strings, id and name twice and then
// "refreshing", so renaming another project rebuilds the header.
std::vector<std::string> IDEProjectListView::partContext(DetailPart part) const {
  // The header's compact picker lists the projects, its spinner following the refresh.
  std::vector<std::string> context;
  if (part != DetailPart::header) return context;
  for (const auto& group : list_.orderedGroups) {
    context.push_back(group.id());
    context.push_back(group.ide.displayName());
  }
  // Added in both cases, as an empty string when idle, so the list keeps its shape.
  context.push_back(list_.isRefreshingProjects ? "refreshing" : "");
  return context;
}

// Makes the lasting frame of a part and registers it as not yet built. The holder stays in the
// page's layout while buildPart() swaps what is inside, so a part keeps its place among the
// others.
QWidget* IDEProjectListView::partHolder(DetailPart part) {
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  parts_[part] = BuiltPart{holder, std::nullopt, {}};
  return holder;
}

// Creates a part's widgets, or returns null when the part has nothing to show, as performance does
// without groups.
QWidget* IDEProjectListView::partContent(DetailPart part, const ProjectsDetailModel& m) {
  switch (part) {
    case DetailPart::header:
      return header(m);
    case DetailPart::configuration:
      return configurationSection(m);
    case DetailPart::performance:
      return m.performanceGroups.empty() ? nullptr
                                         : pageSection("projects-page-performance", "gauge.with.dots.needle.67percent",
                                                       "Performance", performanceSection(m));
    case DetailPart::databaseAndProcesses: {
      // Database and Process Monitor side by side from 820 points, the database 350 wide.
      auto* pair = new QWidget;
      // Decided at build time only. The content width belongs to the layout value, and a changed
      // layout rebuilds the whole detail, so this choice is then made afresh.
      auto* pairLayout = layout_.detailContentWidth >= 820 ? static_cast<QBoxLayout*>(new QHBoxLayout(pair))
                                                           : static_cast<QBoxLayout*>(new QVBoxLayout(pair));
      pairLayout->setContentsMargins(0, 0, 0, 0);
      pairLayout->setSpacing(16);
      auto* database = databaseSection(m);
      if (layout_.detailContentWidth >= 820) database->setFixedWidth(350);
      pairLayout->addWidget(database, 0, Qt::AlignTop);
      pairLayout->addWidget(processesSection(m), 1, Qt::AlignTop);
      return pair;
    }
    case DetailPart::aiGuidance:
      return projectAISection(m);
    case DetailPart::dangerZone:
      return pageSection(N::dangerZone, "exclamationmark.triangle", "Danger Zone", dangerZone(m),
                         systemColor(SystemColor::red, palette()));
  }
  return nullptr;
}

// Replaces the content of one part in its holder. The holder must have been registered by
// partHolder(); otherwise nothing happens.
void IDEProjectListView::buildPart(DetailPart part, const ProjectsDetailModel& m) {
  auto& built = parts_[part];
  if (!built.holder) return;
  auto* column = built.holder->layout();
  // The new part is laid out before the old one goes, so no frame shows the holder empty.
  QWidget* content = partContent(part, m);
  QWidget* old = nullptr;
  // Removing the layout item does not remove its widget, so the two are handled apart: the item is
  // deleted now, the widget retired at the end.
  if (QLayoutItem* item = column->takeAt(0)) {
    old = item->widget();
    delete item;
  }
  if (content) {
    column->addWidget(content);
    // A widget added to a shown one is shown only at the next turn of the event loop: at once, so
    // no frame is painted without it. A page being built is shown and laid out with its page.
    if (built.holder->isVisible()) {
      content->show();
      column->activate();
    }
  }
  // A holder shows with its page unless it was hidden; showing it again lays it out at once, at the
  // size it has before its page is laid out: only a part that was absent and is back is shown.
  const bool hidden = built.holder->testAttribute(Qt::WA_WState_ExplicitShowHide) && built.holder->isHidden();
  // Hiding the holder of an absent part keeps an empty widget from taking space in the column.
  if (!content)
    built.holder->hide();
  else if (hidden)
    built.holder->show();
  if (old) retire(old);
  // Recorded from the same model the content was made from, so the next updateParts() compares
  // against what is really shown.
  built.builtFor = partModel(m, part);
  built.context = partContext(part);
}

// Rebuilds the parts whose key differs and leaves the others alone. Returns false if a part was
// held back because of a pressed mouse button; a short timer then tries again.
bool IDEProjectListView::updateParts(const ProjectsDetailModel& m) {
  // A control under a pressed mouse button keeps its widget until the button is released: a part
  // built again meanwhile would take the press, and the click would be lost.
  const bool pressing = QGuiApplication::mouseButtons() != Qt::NoButton;
  QWidget* pressed = pressing ? QApplication::widgetAt(QCursor::pos()) : nullptr;
  bool complete = true;
  QString focused;
  // The focus is remembered by object name, because the widget itself may be replaced; a control
  // without a name cannot get it back.
  if (detailPage_ && detailPage_->isAncestorOf(focusWidget())) focused = focusWidget()->objectName();
  bool changed = false;
  for (auto& [part, built] : parts_) {
    if (!built.holder || (built.builtFor == partModel(m, part) && built.context == partContext(part))) continue;
    bool held = false;
    if (pressing)
      for (auto* button : built.holder->findChildren<QAbstractButton*>()) held = held || button->isDown();
    // Two tests are needed: a button can still be down, and the pointer can be on a control that
    // is not a button, such as a picker or a text field.
    if (held || (pressed && built.holder->isAncestorOf(pressed))) {
      complete = false;
      continue;
    }
    ++detailPartBuilds_;
    changed = true;
    buildPart(part, m);
  }
  if (changed) {
    // The focus is given back only if the rebuild took it away. If it still rests on a control of
    // this page, it is left there.
    if (!focused.isEmpty() && !(focusWidget() && detailPage_->isAncestorOf(focusWidget())))
      if (auto* again = detailPage_->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
    updateTabOrder();
  }
  if (!complete) {
    // Created once and started again by each incomplete pass, so a retry follows about every 30 ms
    // until the button is released.
    if (!pressedRetry_) {
      pressedRetry_ = new QTimer(this);
      pressedRetry_->setSingleShot(true);
      pressedRetry_->setInterval(30);
      QObject::connect(pressedRetry_, &QTimer::timeout, this, [this] {
        if (shown_) present(false);
      });
    }
    pressedRetry_->start();
  }
  return complete;
}

// Writes the quickly changing values into the widgets there are, without building parts again.
void IDEProjectListView::updateFigures(const ProjectsDetailModel& m) {
  // A field with the focus is skipped so typing is not overwritten, and equal text is not set
  // again, which would move the cursor.
  if (detailPage_)
    for (const auto& [prefix, text] : {std::pair{N::loginUsername, &m.loginUsername}, std::pair{N::loginPassword, &m.loginPassword}})
      if (auto* field = detailPage_->findChild<QLineEdit*>(N::forEntry(prefix, m.group.id()));
          field && !field->hasFocus() && field->text() != qs(*text))
        field->setText(qs(*text));
  const ProjectsProcessPresentation presentation(m.group.servers, m.group.relatedProcesses);
  if (resources_) {
    const auto summary = presentation.resourceSummaryText();
    resources_->setText(qs(summary.value_or("CPU")));
    // Without figures the line keeps its height, invisible.
    QPalette palette = resources_->palette();
    palette.setColor(QPalette::WindowText,
                     summary ? P::secondaryLabel(palette) : QColor(Qt::transparent));
    resources_->setPalette(palette);
    // A single space rather than an empty name: with an empty one the label's own text, the
    // invisible "CPU", would be read out.
    resources_->setAccessibleName(summary ? qs(*summary) : " ");
  }
  auto key = std::pair{presentation.items, list_.processMonitorErrorMessage};
  // The rows are built again only when the process items or the monitor's error text changed, not
  // on each refresh.
  if (!processList_ || shownProcesses_ == key) return;
  shownProcesses_ = std::move(key);
  auto* column = processList_->layout();
  // Old rows are taken out before the new ones are filled in; the tab order is then renewed, as it
  // still referred to the old rows.
  while (QLayoutItem* item = column->takeAt(0)) {
    retire(item->widget());
    delete item;
  }
  fillProcessRows(*column, presentation, m, store_, list_.processMonitorErrorMessage);
  updateTabOrder();
}

// Builds the centred panel for a page without projects: a spinner while they are being looked for,
// otherwise a symbol. The equal stretches above and below keep it in the middle.
QWidget* IDEProjectListView::emptyState(const EmptyIDEProjectStateTexts& texts) {
  auto* panel = new QWidget;
  panel->setObjectName(N::emptyState);
  panel->setAccessibleName(qs(texts.title));
  panel->setAccessibleDescription(qs(texts.message));
  auto* column = new QVBoxLayout(panel);
  column->setSpacing(10);
  column->addStretch(1);
  if (texts.isLoading) {
    auto* spinner = new OverviewGlyph("", 14);
    spinner->setObjectName("projects-empty-progress");
    spinner->setFixedSize(20, 20);
    spinner->setColor(P::secondaryLabel(panel->palette()));
    spinner->setLoading(true);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
  } else {
    column->addWidget(textLabel(symbolGlyph("circle.dashed"), "projects-empty-symbol", true, 2.0, QFont::Light), 0,
                      Qt::AlignHCenter);
  }
  auto* title = textLabel(qs(texts.title), "projects-empty-title", false, 1.05, QFont::DemiBold);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* message = textLabel(qs(texts.message), "projects-empty-message", true);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignHCenter);
  // Added without a layout alignment, unlike the title, so the label gets the full width to wrap
  // in; the text is centred inside the label instead.
  column->addWidget(message);
  column->addStretch(1);
  return panel;
}

// Builds the sidebar anew from list_ and puts it in place of the old one. Focus and scroll
// position are read from the old widget first, since they are lost once it is retired.
void IDEProjectListView::buildSidebar() {
  ++sidebarBuilds_;
  builtSidebarFor_ = std::pair{list_.sections, list_.isRefreshingProjects};
  builtSidebarSelection_ = selection();
  // The rows keep the keyboard focus across a rebuild (a status change, a new selection).
  QString focused;
  if (sidebar_ && sidebar_->isAncestorOf(focusWidget())) focused = focusWidget()->objectName();
  int scroll = 0;
  // The cast relies on sidebar_ holding the scroll area that this method stores in it.
  if (sidebar_) scroll = static_cast<QScrollArea*>(sidebar_)->verticalScrollBar()->value();
  retire(sidebar_);
  auto* area = new QScrollArea;
  area->setObjectName(N::sidebar);
  area->setFixedWidth(int(ProjectsPageLayout::kSidebarWidth));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBar(new ProjectsScrollBar(Qt::Vertical));
  area->setAccessibleName("Projects");
  std::size_t count = 0;
  for (const auto& section : list_.sections) count += section.rows.size();
  setAccessibleValue(area, qs(ProjectsSidebarTexts::projectCountLabel(count)));
  auto* list = new QWidget;
  list->setObjectName("projects-sidebar-list");
  list->setAccessibleName("Projects");
  makeAccessibleProjectList(list);
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(6, 10, 6, 10);
  column->setSpacing(0);
  for (const auto& section : list_.sections) {
    auto* title = textLabel(qs(section.productName), qs("projects-sidebar-section-" + section.id), true, 1.25,
                            QFont::DemiBold);
    title->setContentsMargins(10, 6, 10, 8);
    title->setAccessibleName(qs(section.productName));
    column->addWidget(title);
    for (const auto& rowModel : section.rows) {
      const bool selected = selection() == rowModel.id;
      auto* rowButton = new ProjectsSidebarRow(rowModel, selected);
      // The id is captured by value, because the row model belongs to list_, which the next
      // refresh replaces.
      QObject::connect(rowButton, &QAbstractButton::clicked, this, [this, id = rowModel.id] { select(id); });
      column->addWidget(rowButton);
    }
  }
  column->addStretch(1);
  area->setWidget(list);
  if (list_.isRefreshingProjects) {
    // A child of the scroll area and not of the list, so it stays in the corner while the rows
    // scroll. Its left edge is 26 from the right, which leaves 12 beside its 14 points, and clicks
    // pass through to what lies below.
    auto* spinner = new OverviewGlyph("", 10, area);
    spinner->setObjectName(N::sidebarRefreshing);
    spinner->setFixedSize(14, 14);
    spinner->setLoading(true);
    spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner->setToolTip("Updating projects");
    spinner->setAccessibleName("Updating projects");
    spinner->move(int(ProjectsPageLayout::kSidebarWidth) - 26, 12);
  }
  // Index 0 puts it left of the divider and the detail, which the constructor added.
  static_cast<QHBoxLayout*>(content_->layout())->insertWidget(0, area);
  area->setVisible(layout_.layoutMode == ProjectsWorkspaceLayoutMode::wide);
  sidebar_ = area;
  area->verticalScrollBar()->setValue(scroll);
  // Works as long as a row gets the same object name in each build; if the row is gone, no focus
  // is set.
  if (!focused.isEmpty())
    if (auto* again = area->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
  updateTabOrder();
}

// Chains the page's focusable widgets, sidebar first, then the detail. It has to run after each
// rebuild, because new widgets do not take over the tab position of those they replace. Children
// are visited in tree order, so a rebuilt part keeps its turn through its holder.
void IDEProjectListView::updateTabOrder() {
  QList<QWidget*> chain;
  for (QWidget* part : {sidebar_, detailPage_}) {
    if (!part) continue;
    // A picker's popup list is a child window of its own: the chain stays within the page's window.
    for (QWidget* widget : part->findChildren<QWidget*>())
      if ((widget->focusPolicy() & Qt::TabFocus) && widget->window() == part->window()) chain.push_back(widget);
  }
  // Links neighbours pair by pair; with fewer than two widgets there is nothing to link.
  for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

// Builds the whole detail page for detail_: the header part, a divider and a scroll area with the
// sections. The header stays outside the scroll area, so it remains visible while the rest
// scrolls.
void IDEProjectListView::buildDetail() {
  ++detailBuilds_;
  const auto& m = *detail_;
  builtDetailFor_.emplace(withoutFigures(m), layout_);
  // The picker built below shows this selection; present() compares it to notice another one.
  if (layout_.layoutMode == ProjectsWorkspaceLayoutMode::compact) builtSidebarSelection_ = selection();
  // The same project keeps its scroll position and the focused control across a rebuild.
  QString focused;
  int scroll = 0;
  // Another project starts at the top and without a restored focus.
  const bool sameProject = detailPage_ && detailPage_->objectName() == N::forEntry(N::detail, m.group.id());
  if (detailPage_ && sameProject) {
    if (detailPage_->isAncestorOf(focusWidget())) focused = focusWidget()->objectName();
    if (auto* area = detailPage_->findChild<QScrollArea*>("projects-page-scroll"))
      scroll = area->verticalScrollBar()->value();
  }
  // Only the detail's holder waits for the new page: the page's updates turned back on would repaint
  // the whole window, the sidebar with it, on every switch.
  detailHolder_->setUpdatesEnabled(false);
  retire(detailPage_);
  auto* page = new QWidget;
  page->setObjectName(N::forEntry(N::detail, m.group.id()));
  page->setAccessibleName(qs(m.group.ide.displayName()));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The registered holders belong to the page just retired, so they must be forgotten before new
  // ones are registered.
  parts_.clear();
  // The holder is registered first, as buildPart() does nothing without it.
  column->addWidget(partHolder(DetailPart::header));
  buildPart(DetailPart::header, m);
  column->addWidget(new ProjectsDivider(Qt::Horizontal));
  auto* area = new QScrollArea;
  area->setObjectName("projects-page-scroll");
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBar(new ProjectsScrollBar(Qt::Vertical));
  // A scroll position kept needs the range of the filled page before the page is shown.
  if (auto* filled = sections(m, scroll == 0 ? area : nullptr); area->widget() != filled) area->setWidget(filled);
  column->addWidget(area, 1);
  detailHolder_->layout()->addWidget(page);
  detailPage_ = page;
  // Set only after the content is in the area, since a scroll bar limits its value to the range it
  // has.
  area->verticalScrollBar()->setValue(scroll);
  if (!focused.isEmpty())
    if (auto* again = page->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
  updateTabOrder();
  detailHolder_->setUpdatesEnabled(true);
}

// Builds the band above the sections. The switches and the status badge are made once, then placed
// in the picker's row when compact or in the title's row when wide; the product line, resource
// line and actions follow in both layouts.
QWidget* IDEProjectListView::header(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const bool compact = layout_.layoutMode == ProjectsWorkspaceLayoutMode::compact;
  auto* band = new QWidget;
  band->setObjectName("projects-header");
  band->setMinimumHeight(136);
  auto* column = new QVBoxLayout(band);
  const int inset = int(ProjectsPageLayout::sideInset(layout_.layoutMode));
  column->setContentsMargins(inset, 14, inset, 6);
  column->setSpacing(6);

  // Notifications, Detailed (with its help) and the status badge.
  auto* status = new QWidget;
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(20);
  auto* switches = new QWidget;
  switches->setObjectName(N::forEntry(N::headerNotifications, entry.id()));
  auto* switchRow = new QHBoxLayout(switches);
  switchRow->setContentsMargins(0, 0, 0, 0);
  switchRow->setSpacing(12);
  // The preference and action callbacks capture the store's address and copies of the entry, not
  // the view, so the store must outlive these widgets.
  AppStore* s = &store_;
  switchRow->addWidget(switchControl("Notifications", m.notificationDelivery, N::forEntry(N::notifications, entry.id()),
                                     "Notifications", kNotificationsHelp, [s, entry](bool on) {
                                       (void)s->idePreferences().setNotificationDeliveryPreference(on, entry);
                                     }));
  auto* detailed = new QWidget;
  auto* detailedRow = new QHBoxLayout(detailed);
  detailedRow->setContentsMargins(0, 0, 0, 0);
  detailedRow->setSpacing(4);
  detailedRow->addWidget(switchControl(
      "Detailed", m.detailedMessages, N::forEntry(N::detailedMessages, entry.id()), "Detailed", kDetailedHelp,
      [s, entry](bool on) { (void)s->idePreferences().setDetailedMessagesPreference(on, entry); }));
  ProjectsHoverHelpIcon::Content help;
  help.text = kDetailedHelp;
  help.popoverTitle = "Detailed notifications";
  help.accessibilityLabel = "Detailed notifications information";
  help.accessibilityIdentifier = "ide-detailed-messages-information-" + entry.id();
  help.systemImage = "info.circle";
  help.foregroundColor = P::secondaryLabel(band->palette());
  detailedRow->addWidget(new ProjectsHoverHelpIcon(help));
  switchRow->addWidget(detailed);
  statusRow->addWidget(switches);
  auto* badge = new ProjectsStatusBadge(m.runtimeStatus, m.needsApplicationSelection);
  badge->setObjectName(N::forEntry(N::headerStatus, entry.id()));
  statusRow->addWidget(badge);

  if (compact) {
    column->addWidget(textLabel("Project", "projects-header-caption", true, 0.85, QFont::DemiBold));
    auto* picker = new QComboBox;
    picker->setObjectName(N::compactPicker);
    picker->setAccessibleName("Selected project");
    for (const auto& group : list_.orderedGroups)
      picker->addItem(qs(group.ide.displayName()), qs(group.id()));
    // findData returns -1 for an id that is not listed; the first project is then shown.
    picker->setCurrentIndex(std::max(0, picker->findData(qs(entry.id()))));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setMinimumContentsLength(8);
    // activated fires for a user's choice and not for the index set above, so building the picker
    // selects nothing. The id is read from the item data, as two projects may share a display
    // name.
    QObject::connect(picker, &QComboBox::activated, this,
                     [this, picker](int index) { select(picker->itemData(index).toString().toStdString()); });
    auto* pickerRow = new QWidget;
    auto* pickerLine = new QHBoxLayout(pickerRow);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->setSpacing(10);
    pickerLine->addWidget(picker, 1);
    if (list_.isRefreshingProjects) {
      auto* spinner = new OverviewGlyph("", 10);
      spinner->setFixedSize(14, 14);
      spinner->setLoading(true);
      spinner->setToolTip("Updating projects");
      pickerLine->addWidget(spinner);
    }
    pickerLine->addSpacing(8);
    pickerLine->addWidget(status);
    column->addWidget(pickerRow);
  } else {
    auto* titleRow = new QWidget;
    auto* titleLine = new QHBoxLayout(titleRow);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(12);
    auto* title = new OverviewEditableTitle(
        entry, [s, entry](const std::string& name) { s->idePreferences().setDisplayName(name, entry); });
    title->setObjectName(N::forEntry(N::headerTitle, entry.id()));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.55);
    big.setWeight(QFont::Bold);
    title->setFont(big);
    // The labels inside the title get the enlarged font one by one, in addition to the title
    // widget itself.
    for (auto* label : title->findChildren<QLabel*>()) label->setFont(big);
    titleLine->addWidget(title, 1);
    titleLine->addSpacing(8);
    titleLine->addWidget(status);
    column->addWidget(titleRow);
  }

  // Product, version and storage; the company; the resource summary (kept, invisible, without figures).
  auto* metadata = new QWidget;
  metadata->setObjectName(N::forEntry(N::headerActions, entry.id()));
  auto* meta = new QVBoxLayout(metadata);
  meta->setContentsMargins(0, 0, 0, 0);
  meta->setSpacing(4);
  const auto& fields = entry.fields();
  std::optional<std::string> storage;
  // Without a known disk usage the storage stays empty and is passed on as absent.
  if (fields.diskUsage) storage = IdeDiscoveryDiskUsage::storageSizeLabel(fields.diskUsage->usedBytes);
  std::string product = ProjectsProductPresentation::productStorageValue(entry.productName(), fields.productVersion, storage);
  // A missing or blank company name adds nothing, so no separator is left hanging at the end.
  if (const auto company = fields.companyName ? nonBlank(*fields.companyName) : std::nullopt) product += " · " + *company;
  meta->addWidget(textLabel(qs(product), N::forEntry(N::headerProduct, entry.id()), true));
  auto* resources = textLabel("CPU", N::forEntry(N::headerResources, entry.id()), true, 0.9);
  resources->setFont(overviewCaptionMonospaced());
  // Remembered so that updateFigures() can replace the placeholder text; each build of the header
  // points it at the new label.
  resources_ = resources;
  meta->addWidget(resources);
  meta->addWidget(actionSlot(m));
  if (m.runtimeInstallProgress) {
    auto* progress = new PortableRuntimeInstallProgressView(*m.runtimeInstallProgress);
    progress->setObjectName(N::forEntry(N::runtimeInstallProgress, entry.id()));
    meta->addWidget(progress);
  }
  column->addWidget(metadata);
  return band;
}

// Builds the two groups of header actions: building, web resources and server control leading; web
// page, log and IDE trailing.
QWidget* IDEProjectListView::actionSlot(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.header;
  if (!ProjectsHeaderActions::hasProjectHeaderActions(f)) {
    auto* placeholder = new QWidget;
    // Keeps a height of 44 when there are no actions, so the header does not collapse there.
    placeholder->setFixedHeight(44);
    return placeholder;
  }
  AppStore* s = &store_;
  // Fixed at build time, which works because Dry Run is part of the header's key and a change
  // rebuilds the buttons. The configuration path is not in that key and is therefore loaded at the
  // moment of the click.
  const bool dryRun = m.dryRun;
  const auto configPath = [s] { return StoredCommandSettings::load(s->userDefaults()).configPath; };
  std::vector<QWidget*> leading;
  if (ProjectsHeaderActions::showsBuild(f)) {
    const auto build = ProjectsHeaderActions::build(f);
    // One button both starts and cancels. Which it does is captured with the state it was built
    // from, and the header is rebuilt when that fact changes.
    leading.push_back(ideActionButton(build, N::forEntry(N::headerBuild, entry.id()), [s, entry, building = f.isBuildingProject, dryRun] {
      if (building)
        s->projectBuilds().cancelProjectBuild(entry);
      else
        s->projectBuilds().runIDEProjectBuildTask(IDEProjectBuildTask::build, entry, dryRun);
    }));
  }
  if (f.webResourcesShown) {
    auto* web = new ProjectWebResourcesButton(
        m.webResources, entry.id(), [s, entry, dryRun] { s->webResources().toggleProjectWebResources(entry, dryRun); });
    leading.push_back(tall(web));
    // A 12-point gap before the lifecycle controls.
    if (f.lifecycleShown) static_cast<QHBoxLayout*>(leading.back()->layout())->addSpacing(12);
  }
  const auto& state = m.lifecycle;
  // The Application picker and the server buttons exclude each other; any other mode adds neither.
  if (state.mode == OverviewServerLifecycleControlsMode::applicationDropdown) {
    auto* picker = new QComboBox;
    picker->setObjectName(N::forEntry(N::headerApplication, entry.id()));
    picker->setAccessibleName("Application");
    picker->setMinimumHeight(32);
    for (const auto& name : entry.selectableApplications()) picker->addItem(qs(name));
    // A name that is not among the choices gives index -1, which leaves the picker without a
    // current item instead of showing a wrong one.
    picker->setCurrentIndex(picker->findText(qs(m.selectedApplicationName)));
    picker->setEnabled(state.applicationSelectionEnabled);
    // Reacts to the user's choice only; setting the current index above writes no preference.
    QObject::connect(picker, &QComboBox::activated, picker, [s, entry, picker](int index) {
      s->idePreferences().setSelectedApplicationName(picker->itemText(index).toStdString(), entry);
    });
    leading.push_back(picker);
  } else if (state.mode == OverviewServerLifecycleControlsMode::lifecycleActions) {
    const auto run = [s, entry, configPath](OverviewServerAction action, bool dry) {
      (void)s->serverLifecycle().runOverviewServerAction(action, entry, configPath(), dry);
    };
    if (state.restartVisible)
      leading.push_back(serverActionButton(
          OverviewServerAction::restart, false, state.restartEnabled,
          state.inProgressAction == OverviewServerAction::restart, state.restartPresentation,
          state.restartActionDisabledReason, N::forEntry(N::headerRestart, entry.id()),
          [run, dryRun] { run(OverviewServerAction::restart, dryRun); }));
    // Inside this test the primary action has a value, so an absent running action does not
    // compare equal and the button shows no progress.
    if (state.primaryAction)
      leading.push_back(serverActionButton(
          *state.primaryAction, true, state.primaryEnabled, state.inProgressAction == state.primaryAction,
          std::nullopt, state.primaryActionDisabledReason, N::forEntry(N::headerPrimary, entry.id()),
          [run, action = *state.primaryAction, dryRun] { run(action, dryRun); }));
  }

  std::vector<QWidget*> trailing;
  if (m.browserTarget) {
    trailing.push_back(tall(makeOpenServerWebUIButton(m.browserTarget, OpenServerWebUIButtonPresentation::labeled)));
  }
  if (m.logTarget) {
    trailing.push_back(tall(makeServerLogViewerButton(*m.logTarget, ServerLogViewerButtonPresentation::labeled)));
  }
  if (ProjectsHeaderActions::showsIDEGroup(f)) {
    trailing.push_back(ideActionButton(ProjectsHeaderActions::openIDE(f), N::forEntry(N::headerOpenIDE, entry.id()),
                                       [s, entry, dryRun] { s->ideSessions().openIDE(entry, dryRun); }));
    if (ProjectsHeaderActions::showsCloseIDE(f))
      trailing.push_back(
          ideActionButton(ProjectsHeaderActions::closeIDE(f), N::forEntry(N::headerCloseIDE, entry.id()),
                          [s, entry, configPath, dryRun] { s->ideSessions().closeIDE(entry, configPath(), dryRun); }));
  }
  auto* slot = new QWidget;
  slot->setObjectName("projects-header-action-slot");
  // The groups share a row with at least 12 between them, or stack 2 apart when they do not fit.
  // Both flows are added even if one has no buttons, because this layout expects exactly two
  // items.
  auto* groups = new ProjectsGroupsLayout(12, 2, slot);
  groups->setContentsMargins(0, 0, 0, 0);
  groups->addWidget(flowOf(ProjectsHeaderActionFlowAlignment::leading, leading));
  groups->addWidget(flowOf(ProjectsHeaderActionFlowAlignment::trailing, trailing));
  return slot;
}

}  // namespace velmora::mac
