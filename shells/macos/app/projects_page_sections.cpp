// The Projects page's sections: configuration, performance, maintenance, database, processes and
// the danger zone.

#include "projects_page.hpp"

#include "project_config/adaptive_memory_info.hpp"
#include "project_config_object_names.hpp"
#include "project_config_views.hpp"
#include "projects_page_widgets.hpp"

namespace velmora::mac {

using namespace projects_page_widgets;

QWidget* IDEProjectListView::sections(const ProjectsDetailModel& m, QScrollArea* area) {
  auto* outer = new QWidget;
  outer->setObjectName("projects-page-content");
  // The area sizes the page it is given and lays it out at once, at a size the page never shows
  // (it is laid out again when shown): given while still empty, that costs nothing.
  if (area) area->setWidget(outer);
  auto* centre = new QHBoxLayout(outer);
  const int inset = int(ProjectsPageLayout::sideInset(layout_.layoutMode));
  centre->setContentsMargins(inset, 20, inset, 20);
  // At most the content width; a vertical scroll bar may take a little of it (never a sideways one).
  auto* column = new QWidget;
  column->setMaximumWidth(int(layout_.detailContentWidth));
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(28);
  for (const auto part : {DetailPart::configuration, DetailPart::performance, DetailPart::databaseAndProcesses,
                          DetailPart::aiGuidance, DetailPart::dangerZone}) {
    stack->addWidget(partHolder(part));
    buildPart(part, m);
  }
  stack->addStretch(1);
  centre->addStretch(0);
  centre->addWidget(column, 1, Qt::AlignTop);
  centre->addStretch(0);
  return outer;
}

QWidget* IDEProjectListView::configurationSection(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  auto* grid = new QWidget;
  auto* layout = new ProjectsResponsiveGridLayout(16, 16, grid);
  layout->setContentsMargins(0, 0, 0, 0);

  // Workspace: the folder, its open, copy and clone actions, a running clone's progress, then the cleanups.
  auto* workspace = surface("projects-configuration-workspace", "folder", "Workspace");
  setSurfaceHeaderAccessory(workspace, workspaceHeaderActions(m));
  auto* folder = new MiddleElidedLabel(qs(entry.projectRoot()), "projects-workspace-path");
  folder->setFont(overviewCaptionMonospaced());
  workspace->layout()->addWidget(folder);
  if (m.cloneProgress) workspace->layout()->addWidget(cloneProgressBar(entry.displayName(), *m.cloneProgress));
  workspace->layout()->addWidget(maintenanceGrid(m));
  layout->addWidget(workspace);

  // Application: the pickers, the port, the environment row with its sheets, and the company.
  auto* application = surface("projects-configuration-application", "server.rack", "Application");
  application->layout()->addWidget(makeApplicationConfiguration(store_, m));
  layout->addWidget(application);

  // Access (absent for some projects) and IDE.
  if (auto* access = accessSurface(m)) layout->addWidget(access);
  layout->addWidget(ideSurface(m));
  auto* section = pageSection(N::configuration, "slider.horizontal.3", "Configuration", grid);
  return section;
}

QWidget* IDEProjectListView::performanceSection(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.header;
  AppStore* s = &store_;
  const bool dryRun = m.dryRun;
  const auto application = nonBlank(m.selectedApplicationName);
  const auto& selectable = entry.selectableApplications();
  const bool applicationSelectable =
      application && std::find(selectable.begin(), selectable.end(), *application) != selectable.end();
  auto* card = new ProjectsSurface;
  card->setObjectName(qs("projects-performance-content-" + entry.id()));
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  const int columns = ProjectsPerformanceLayout::columnCount(layout_.detailContentWidth);
  const int count = static_cast<int>(m.performanceGroups.size());
  const int used = std::max(1, std::min(columns, count));
  for (int c = 0; c < used; ++c) grid->setColumnStretch(c, 1);
  for (int i = 0; i < count; ++i) {
    auto* cell = new ProjectsPerformanceCell(i, count, used);
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(0);
    std::optional<std::string> failure;
    QWidget* control = nullptr;
    std::string title, help;
    std::optional<ProjectsHoverHelpIcon::Content> helpIcon, warningIcon;
    switch (m.performanceGroups[i]) {
      case ProjectsPerformanceGroup::buildAccelerator: {
        title = "Build Accelerator";
        help = "Keeps a headless JPS/Gosu compiler ready for fast incremental Builds while Studio is closed.";
        const bool busy = m.isBuildAcceleratorControlBusy;
        const bool disabled = busy || f.isRunning || f.isOpeningIDE || f.isIDEOpen || f.isClosingIDE ||
                              !applicationSelectable;
        auto* box = switchControl(
            "", m.buildAccelerator, qs("ide-build-accelerator-" + entry.id()), "Build Accelerator",
            qs(f.isIDEOpen ? "Close the IDE before changing Build Accelerator." : help),
            [s, entry, dryRun](bool on) { s->buildAccelerator().setBuildAcceleratorEnabled(on, entry, dryRun); });
        box->setAccessibleDescription(qs(help));
        box->setEnabled(!disabled);
        // While a change runs the switch takes no clicks, without looking disabled.
        box->setAttribute(Qt::WA_TransparentForMouseEvents, f.isBuildAcceleratorUpdating);
        if (busy) {
          auto* holder = new QWidget;
          auto* pair = new QHBoxLayout(holder);
          pair->setContentsMargins(0, 0, 0, 0);
          pair->setSpacing(8);
          auto* spinner = new OverviewGlyph("", 9);
          spinner->setObjectName(qs("ide-build-accelerator-progress-" + entry.id()));
          spinner->setFixedSize(14, 14);
          spinner->setLoading(true);
          spinner->setAccessibleName("Updating Build Accelerator");
          pair->addWidget(spinner);
          pair->addWidget(box);
          control = holder;
        } else {
          control = box;
        }
        helpIcon = rowHelp(help, "Build Accelerator behavior", projectsBuildAcceleratorHelpItems(),
                           "Build Accelerator information", "ide-build-accelerator-information-" + entry.id(), false,
                           false, card->palette());
        if (const auto warning = ProjectsPerformanceRules::buildAcceleratorWarning(
                busy, m.buildAcceleratorMessage, applicationSelectable, m.buildAccelerator))
          warningIcon = rowHelp(*warning, std::nullopt, {}, "Build Accelerator warning",
                                "ide-build-accelerator-warning-" + entry.id(), true, false, card->palette());
        break;
      }
      case ProjectsPerformanceGroup::fastServerMode: {
        title = "Fast Server Mode";
        const auto mode = entry.fastServerMode(m.selectedApplicationName);
        help = mode ? mode->effectSummary()
                    : "• Skips Product Model Verification and enables Product Model bulk-loading boost.";
        auto* box = switchControl(
            "", m.fastServerMode, qs("ide-fast-server-mode-" + entry.id()), "Fast Server Mode", qs(help),
            [s, entry, dryRun](bool on) { s->fastServerMode().setFastServerModeEnabled(on, entry, dryRun); });
        ProjectsPerformanceRules::FastServerModeFacts facts;
        facts.isRunning = f.isRunning;
        facts.isOpeningIDE = f.isOpeningIDE;
        facts.isClosingIDE = f.isClosingIDE;
        facts.isEnvironmentSavePending = m.database.isEnvironmentSavePending;
        facts.isApplicationPortSavePending = m.database.isApplicationPortSavePending;
        facts.isApplicationVMArgumentsSavePending = m.database.isApplicationVMArgumentsSavePending;
        facts.isMinimalUIThemeUpdating = f.isMinimalUIThemeUpdating;
        facts.isRestoreInProgress = f.isRestoreInProgress;
        box->setEnabled(!m.isFastServerModeUpdating && ProjectsPerformanceRules::isFastServerModeInteractive(facts));
        control = box;
        helpIcon = rowHelp(help, "Fast Server Mode changes", projectsFastServerModeHelpItems(mode),
                           "Fast Server Mode information", "ide-fast-server-mode-information-" + entry.id(), false,
                           false, card->palette());
        // Its warnings carry the files they are about: a details view that scrolls, not a hover text
        // of thousands of characters.
        if (const auto warning = mode ? mode->warningSummary() : std::nullopt)
          warningIcon = rowHelp(*warning, "Fast Server Mode needs attention", projectsFastServerModeWarningItems(mode),
                                "Fast Server Mode warning", "ide-fast-server-mode-warning-" + entry.id(), true, true,
                                card->palette());
        break;
      }
      case ProjectsPerformanceGroup::minimalUITheme: {
        title = "Minimal UI Theme";
        control = makeMinimalUIThemeSwitch(store_, m);
        if (m.configuration.minimalUIThemeError) failure = nonBlank(*m.configuration.minimalUIThemeError);
        break;
      }
      case ProjectsPerformanceGroup::adaptiveMemory: {
        title = "Adaptive Memory";
        control = new ServerLaunchProfileSwitch(m.serverLaunchProfile, entry, [s, entry](ServerLaunchProfile profile) {
          s->idePreferences().setServerLaunchProfile(profile, entry);
        });
        static_cast<QCheckBox*>(control)->setText("");
        // The learned server heap ceiling of the selected Application, or that it is being inspected.
        const auto memory =
            ProjectsAdaptiveMemoryInfoPresentation::resolve(store_.serverMemory().serverMemoryInspection(entry));
        std::vector<ProjectsHoverHelpItem> items;
        for (const auto& item : memory.items) items.push_back({item.id, item.title, item.detail});
        help = memory.helpText;
        helpIcon = rowHelp(help, "Adaptive Memory status", std::move(items), "Adaptive Memory status",
                           "projects-adaptive-memory-information-" + entry.id(), false, false, card->palette());
        break;
      }
    }
    column->addWidget(labeledRow(qs(title), ProjectsLabeledRowLayout::performanceToggleCell,
                                 {std::move(helpIcon), std::move(warningIcon)}, control));
    if (failure) {
      column->addSpacing(8);
      column->addWidget(new ProjectsInlineError("Minimal UI Theme failed", qs(*failure),
                                                qs(ProjectConfigObjectNames::minimalUIThemeError + entry.id())));
    }
    column->addStretch(1);
    grid->addWidget(cell, i / used, i % used);
  }
  return card;
}

QWidget* IDEProjectListView::maintenanceGrid(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  auto* grid = new QWidget;
  grid->setObjectName("projects-workspace-maintenance");
  auto* line = new QHBoxLayout(grid);
  line->setContentsMargins(0, 4, 0, 0);
  line->setSpacing(8);
  for (const bool fullClean : {false, true}) {
    const bool ownProgress =
        m.maintenanceProgress && (m.maintenanceProgress->action == IDEProjectMaintenanceAction::fullClean) == fullClean;
    const bool enabled = !m.maintenanceProgress && !m.blocksMaintenance && m.header.hasProjectRoot;
    auto* button = new ProjectsActionButton(fullClean ? "gwb clean  ·  idea-gclasses" : "gwb clean",
                                            fullClean ? "folder.badge.minus" : "terminal", false, true);
    button->setObjectName(qs(N::maintenance + ProjectsMaintenanceButtonTexts::id(fullClean)));
    button->setFont(overviewCaptionMonospaced());
    button->setEnabled(enabled);
    button->setLoading(ownProgress);
    const auto help = ProjectsMaintenanceButtonTexts::helpText(
        fullClean, entry.displayName(), enabled,
        ownProgress ? std::optional(m.maintenanceProgress->message) : std::nullopt);
    setControlTexts(button, {help, ProjectsMaintenanceButtonTexts::accessibilityLabel(fullClean),
                             ProjectsMaintenanceButtonTexts::accessibilityState(ownProgress, enabled), ""});
    QObject::connect(button, &QAbstractButton::clicked, this,
                     [this, fullClean, entry] { confirmMaintenance(fullClean, entry); });
    if (fullClean)
      line->addWidget(button, 1);
    else {
      button->setMinimumWidth(std::max(124, button->sizeHint().width()));
      line->addWidget(button);
    }
  }
  return grid;
}

void IDEProjectListView::confirmMaintenance(bool fullClean, const IdeDiscoveryEntry& entry) {
  if (confirmation_) confirmation_->deleteLater();
  // The confirmation belongs to the page, so a rebuilt detail page (a new scan) keeps it open.
  auto* box = new QMessageBox(QMessageBox::Warning, "Confirm Project Cleanup",
                              qs(ProjectsMaintenanceButtonTexts::confirmationMessage(fullClean, entry.displayName())),
                              QMessageBox::NoButton, this);
  box->setObjectName(N::maintenanceConfirmation);
  box->setWindowModality(Qt::WindowModal);
  auto* run = box->addButton(qs(ProjectsMaintenanceButtonTexts::confirmButtonTitle(fullClean)), QMessageBox::DestructiveRole);
  run->setObjectName("projects-maintenance-confirm");
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setObjectName("projects-maintenance-cancel");
  box->setDefaultButton(static_cast<QPushButton*>(cancel));
  box->setAttribute(Qt::WA_DeleteOnClose);
  AppStore* s = &store_;
  QObject::connect(box, &QMessageBox::buttonClicked, this, [s, run, entry, fullClean](QAbstractButton* pressed) {
    if (pressed != run) return;
    s->ideMaintenance().runIDEMaintenanceAction(
        fullClean ? IDEProjectMaintenanceAction::fullClean : IDEProjectMaintenanceAction::clean, entry,
        StoredCommandSettings::load(s->userDefaults()).dryRun);
  });
  confirmation_ = box;
  box->open();
}

QWidget* IDEProjectListView::processesSection(const ProjectsDetailModel& m) {
  (void)m;
  auto* card = new ProjectsSurface;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);
  processList_ = card;
  shownProcesses_.reset();
  return pageSection(N::processes, "waveform.path.ecg", "Process Monitor", card);
}

QWidget* IDEProjectListView::dangerZone(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const bool deleting = m.deleteProgress.has_value();
  auto* card = surface("projects-danger-zone-card", "trash", deleting ? "Removing Project" : "Remove Project", true);
  AppStore* s = &store_;
  if (deleting) {
    card->layout()->addWidget(deleteProgressView(entry.id(), entry.displayName(), *m.deleteProgress, [s, entry] {
      s->projectDelete().cancelProjectDelete(s->projectDeleteKey(entry));
    }));
    return card;
  }
  auto* explanation = textLabel(
      "Permanently deletes this project folder from disk after confirmation. This action cannot be undone.",
      "projects-remove-explanation");
  explanation->setWordWrap(true);
  QPalette red = explanation->palette();
  red.setColor(QPalette::WindowText, systemColor(SystemColor::red, red));
  explanation->setPalette(red);
  auto* remove = new QPushButton("Remove Project…");
  remove->setObjectName(N::forEntry(N::removeProject, entry.id()));
  remove->setEnabled(ProjectsRemoveProjectButton::isEnabled(true, m.header.isRestoreInProgress,
                                                            m.header.isBuildAcceleratorUpdating));
  const auto help = ProjectsRemoveProjectButton::helpText(entry.displayName());
  setControlTexts(remove, {help, help, remove->isEnabled() ? "Ready" : "Unavailable", ""});
  QPalette redButton = remove->palette();
  redButton.setColor(QPalette::ButtonText, systemColor(SystemColor::red, redButton));
  remove->setPalette(redButton);
  QObject::connect(remove, &QPushButton::clicked, remove, [s, entry] {
    const auto settings = StoredCommandSettings::load(s->userDefaults());
    s->projectDelete().requestIDEProjectDelete(entry, settings.configPath, settings.dryRun);
  });
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(24);
  layout->addWidget(explanation, 1);
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  card->layout()->addWidget(line);
  return card;
}

}  // namespace velmora::mac
