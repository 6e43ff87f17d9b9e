// The configuration section's Workspace header (folder and clone actions), its Access surface
// (the server login and the APD Auto-sync switch) and its IDE surface (plug-ins, Power Save Mode
// and the Lightweight IDE switch).

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProgressBar>

#include "ide_plugins_sheet.hpp"
#include "password_visibility_field.hpp"
#include "projects_ai_section.hpp"
#include "projects_page.hpp"
#include "projects_page/help_items.hpp"
#include "projects_page_widgets.hpp"

namespace velmora::mac {

using namespace projects_page_widgets;

// The page's sheet and block come from the project configuration views.
ProjectsDetailViewFactories& projectsDetailViewFactories() {
  // The function-local static is built once, on the first call, and is handed out by mutable
  // reference, so a factory replaced by a caller stays replaced for later calls.
  // presentPluginsSheet and projectAISection both test a factory before they call it, so an empty
  // one is allowed.
  static ProjectsDetailViewFactories factories{
      [](AppStore& store, const IdeDiscoveryEntry& entry, QWidget* parent) -> QDialog* {
        return presentIDEPluginsSheet(store, entry, store.ideSessions().isIDEOpen(entry), parent);
      },
      [](AppStore& store, const IdeDiscoveryEntry& entry, const std::string& applicationName,
         ProjectsDetailLayoutMode layoutMode, double detailContentWidth) -> QWidget* {
        ProjectAIGuidanceInputs inputs(entry);
        inputs.applicationName = applicationName;
        inputs.layoutMode = layoutMode;
        inputs.detailContentWidth = detailContentWidth;
        inputs.showFileInFinder = [](const std::string& path) { projectsFileActionRouter().showFileInFinder(path); };
        inputs.copyFilePath = [](const std::string& path) { projectsFileActionRouter().copyFilePath(path); };
        inputs.copyPromptText = [](const std::string& text) {
          QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        };
        bindStoreGuidanceOperations(inputs, store);
        // The inputs are moved into the section, so their fields and the store's operations must
        // be set before this line.
        return makeProjectAIGuidanceSection(std::move(inputs));
      }};
  return factories;
}

using Rules = ProjectsAccessAndIDERules;

// The running clone's bar and caption in a 150 by 24 box.
QWidget* projects_page_widgets::cloneProgressBar(const std::string& projectName, const ProjectCloneProgressState& progress) {
  auto* box = new QWidget;
  box->setObjectName("projects-clone-progress");
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->setAccessibleName(qs("Cloning " + projectName));
  setAccessibleValue(box, qs(ProjectsCloneProgressBarTexts::accessibilityValue(progress)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* bar = new QProgressBar;
  bar->setObjectName("projects-clone-progress-bar");
  bar->setFixedSize(142, 6);
  bar->setTextVisible(false);
  // A known fraction is clamped and drawn in thousandths: 0.25 gives 250 and 1.3 gives 1000.
  // Without one, the range 0 to 0 puts QProgressBar in its busy state, which shows activity but no
  // amount.
  if (progress.fractionCompleted) {
    bar->setRange(0, 1000);
    bar->setValue(int(std::clamp(*progress.fractionCompleted, 0.0, 1.0) * 1000));
  } else {
    bar->setRange(0, 0);
  }
  column->addWidget(bar);
  auto* caption = textLabel(qs(ProjectsCloneProgressBarTexts::caption(progress)), "projects-clone-progress-caption");
  QFont font = caption->font();
  font.setPointSizeF(9);
  font.setWeight(QFont::Medium);
  caption->setFont(font);
  // The caption is shown whole: the box is 150 by 24 unless the text needs more room.
  const QFontMetrics metrics(font);
  const int captionWidth = std::max(142, metrics.horizontalAdvance(caption->text()) + 2);
  caption->setFixedWidth(captionWidth);
  caption->setFixedHeight(metrics.height());
  box->setFixedSize(std::max(150, captionWidth + 8), std::max(24, 6 + 2 + metrics.height()));
  QPalette ink = caption->palette();
  ink.setColor(QPalette::WindowText, P::withAlpha(P::label(ink), 0.62));
  caption->setPalette(ink);
  column->addWidget(caption);
  return box;
}

// Builds the row for one moment of a deletion: names with the Cancel button, status with an
// optional detail, then the bar. Nothing here is updated afterwards, so new progress needs a new
// view. The project's ID goes into the object names of the view and its button, which keeps two
// deletions apart.
QWidget* projects_page_widgets::deleteProgressView(const std::string& projectID, const std::string& projectName,
                                                   const ProjectDeleteProgressState& progress,
                                                   std::function<void()> cancel) {
  using T = ProjectsDeleteProgressTexts;
  auto* view = new QWidget;
  view->setObjectName(qs("projects-delete-progress-" + projectID));
  view->setMinimumHeight(68);
  const QColor red = systemColor(SystemColor::red, view->palette());
  const auto tinted = [&](QLabel* label, qreal alpha) {
    QPalette ink = label->palette();
    ink.setColor(QPalette::WindowText, P::withAlpha(red, alpha));
    label->setPalette(ink);
    return label;
  };
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* top = new QWidget;
  auto* topLine = new QHBoxLayout(top);
  topLine->setContentsMargins(0, 0, 0, 0);
  topLine->setSpacing(12);
  auto* names = new QWidget;
  auto* nameColumn = new QVBoxLayout(names);
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->setSpacing(2);
  nameColumn->addWidget(new MiddleElidedLabel(qs(projectName), "projects-delete-project-name"));
  nameColumn->addWidget(tinted(textLabel("Deleting project", "projects-delete-caption", false, 0.85), 0.78));
  topLine->addWidget(names, 1);
  auto* cancelButton = new ProjectsActionButton("Cancel", "xmark", false, true);
  cancelButton->setObjectName(qs("projects-delete-cancel-" + projectID));
  cancelButton->setDestructive(true);
  cancelButton->setEnabled(T::canCancel(progress));
  const auto label = T::cancelAccessibilityLabel(progress, projectName);
  setControlTexts(cancelButton, {label, label, T::canCancel(progress) ? "Ready" : "Unavailable", ""});
  // With the button as context the connection ends with it. The callback is moved into the
  // connection, so cancel must not be used below.
  QObject::connect(cancelButton, &QAbstractButton::clicked, cancelButton, std::move(cancel));
  topLine->addWidget(cancelButton, 0, Qt::AlignVCenter);
  column->addWidget(top);
  const auto status = T::statusMessage(progress);
  const auto detail = T::progressDetail(progress);
  auto* statusRow = new QWidget;
  auto* statusLine = new QHBoxLayout(statusRow);
  statusLine->setContentsMargins(0, 0, 0, 0);
  statusLine->setSpacing(10);
  auto* message = tinted(textLabel(qs(status), "projects-delete-status"), 0.86);
  message->setWordWrap(true);
  statusLine->addWidget(message, 1);
  if (detail) {
    auto* figures = tinted(textLabel(qs(*detail), "projects-delete-detail", false, 0.85), 0.78);
    figures->setFont(overviewCaptionMonospaced());
    statusLine->addWidget(figures, 0, Qt::AlignTop);
  }
  column->addWidget(statusRow);
  auto* bar = new QProgressBar;
  bar->setObjectName("projects-delete-progress-bar");
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  QPalette barInk = bar->palette();
  barInk.setColor(QPalette::Highlight, red);
  bar->setPalette(barInk);
  // Uses thousandths like the clone bar. With no fraction the bar is busy, and its accessible name
  // changes too, so a screen reader doesn't promise a figure.
  if (const auto fraction = T::fraction(progress)) {
    bar->setRange(0, 1000);
    bar->setValue(int(*fraction * 1000));
    bar->setAccessibleName("Project deletion progress");
  } else {
    bar->setRange(0, 0);
    bar->setAccessibleName("Project deletion in progress");
  }
  setAccessibleValue(bar, qs(detail.value_or(status)));
  column->addWidget(bar);
  return view;
}

// Makes three buttons in the order they appear: open folder, copy path, clone. The model is read
// while building, so the click handlers copy what they need (the root, the entry, the dry-run
// flag) and hold no reference to it.
QWidget* IDEProjectListView::workspaceHeaderActions(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  AppStore* s = &store_;
  std::vector<QWidget*> buttons;
  for (const auto mode : {ProjectsFolderActionMode::reveal, ProjectsFolderActionMode::copy}) {
    const bool copy = mode == ProjectsFolderActionMode::copy;
    auto* button = new ProjectsActionButton(qs(ProjectsFolderActionButtonTexts::caption(mode)),
                                            copy ? "doc.on.doc.fill" : "folder", false, true);
    button->setObjectName(N::forEntry(copy ? N::folderCopy : N::folderOpen, entry.id()));
    button->setEnabled(m.header.hasProjectRoot);
    const auto help = ProjectsFolderActionButtonTexts::helpText(mode, entry.displayName());
    setControlTexts(button, {help, help, m.header.hasProjectRoot ? "Ready" : "Unavailable", ""});
    QObject::connect(button, &QAbstractButton::clicked, button, [root = entry.projectRoot(), copy] {
      const auto router = projectsFolderActionRouter();
      copy ? router.copyProjectPath(root) : router.openProjectFolder(root);
    });
    buttons.push_back(button);
  }
  ProjectsCloneButton clone;
  // The clone button's title, symbol, enabled state and action come from this value's methods, so
  // its fields are filled in before the first of them is called.
  clone.isCloning = m.isCloningProject;
  clone.progress = m.cloneProgress;
  clone.hasProjectRoot = m.header.hasProjectRoot;
  clone.isRunning = m.header.isRunning;
  clone.isMinimalUIThemeUpdating = m.header.isMinimalUIThemeUpdating;
  clone.isRestoreInProgress = m.header.isRestoreInProgress;
  auto* button = new ProjectsActionButton(qs(clone.title()), clone.systemImage(), false, true);
  button->setObjectName(N::forEntry(N::clone, entry.id()));
  button->setEnabled(clone.isEnabled());
  setControlTexts(button, {clone.title(), clone.title(), clone.isEnabled() ? "Ready" : "Unavailable", ""});
  // The action is fixed when the button is built, so a click does what the title promised even if
  // the clone has started or ended since. An action that is neither cancel nor clone does nothing.
  QObject::connect(button, &QAbstractButton::clicked, button, [s, entry, action = clone.action(), dryRun = m.dryRun] {
    if (action == ProjectsCloneButton::Action::cancel) s->projectClone().cancelProjectClone(entry);
    if (action == ProjectsCloneButton::Action::clone) s->projectClone().cloneProject(entry, dryRun);
  });
  buttons.push_back(button);
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  for (auto* b : buttons) line->addWidget(b);
  holder->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return holder;
}

// Returns null when the rules give this entry no Access surface, so the caller must check before
// adding it. Otherwise the card has the header alone or, when presence is full, the login row too.
QWidget* IDEProjectListView::accessSurface(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto presence = Rules::accessSurface(entry, m.needsApplicationSelection);
  if (presence == Rules::AccessSurface::absent) return nullptr;
  AppStore* s = &store_;
  auto* card = surface(N::forEntry(N::accessSurface, entry.id()), "person.badge.key", "Access");
  const QPalette& pal = card->palette();
  // The help must go in before the accessory below. setSurfaceHeaderHelp inserts before the line's
  // last item, which is the closing stretch only until an accessory is appended. The result of
  // rowHelp is dereferenced unchecked, which holds because this text is fixed and not blank.
  setSurfaceHeaderHelp(card, *rowHelp("Used only to authenticate the selected Zedorizid server for its local readiness "
                                      "check. Ready (green) appears after an authenticated non-Login screen is reached "
                                      "and the matching server process remains valid.",
                                      std::nullopt, {}, "Access information", "projects-access-readiness-info", false,
                                      false, pal));
  // The switch goes into the header before the content is decided, so a card with its header alone
  // still offers it.
  if (Rules::showsAPDAutoSync(entry)) {
    const auto& help = Rules::apdHelpText();
    auto* accessory = new QWidget;
    accessory->setObjectName(N::forEntry("ide-apd-access-header-", entry.id()));
    auto* line = new QHBoxLayout(accessory);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* label = textLabel("APD Auto-sync", "projects-apd-access-label", true);
    label->setToolTip(qs(help));
    line->addWidget(label);
    // rowHelp gives nothing for blank text and is dereferenced here at once, so the rules' help
    // text must contain something other than white space.
    line->addWidget(new ProjectsHoverHelpIcon(*rowHelp(help, "APD Auto-sync", {}, "APD Auto-sync information",
                                                       "ide-apd-access-information-" + entry.id(), false, false, pal)));
    line->addSpacing(4);
    line->addWidget(
        switchControl("", m.isAPDAccessEnabled, N::forEntry(N::apdAccess, entry.id()), "APD Auto-sync", qs(help),
                      [apd = &store_.apdAccess(), entry](bool on) { apd->setAPDAccessEnabled(on, entry); }));
    setSurfaceHeaderAccessory(card, accessory);
  }
  const bool showsContent = presence == Rules::AccessSurface::full;
  setSurfaceShowsContent(card, showsContent);
  if (!showsContent) return card;
  auto* user = new QLineEdit(qs(m.loginUsername));
  user->setObjectName(N::forEntry(N::loginUsername, entry.id()));
  user->setPlaceholderText("su");
  user->setFixedWidth(90);
  user->setAccessibleName("Zedorizid login user");
  // textEdited is sent for the user's typing and not for setText, so filling the field from
  // outside doesn't write back to the store. An edit is stored at once; there is no separate save
  // step.
  QObject::connect(user, &QLineEdit::textEdited, user,
                   [s, entry](const QString& text) { s->ideLogin().setLoginUsername(text.toStdString(), entry); });
  // The field is built again when the password is revealed or hidden, with the stored password.
  auto* password = new PasswordVisibilityField(
      N::forEntry(N::loginPassword, entry.id()) + "-visibility-toggle", [s, entry](bool revealed) -> QWidget* {
        // The password comes from the store and not from the model, because this builder runs
        // again on a later toggle, when the model may be gone and the user may have typed more. It
        // captures the store pointer and a copy of the entry for the same reason.
        auto* field = new QLineEdit(qs(s->ideLogin().loginPassword(entry)));
        field->setObjectName(N::forEntry(N::loginPassword, entry.id()));
        field->setPlaceholderText("Password");
        field->setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
        // The hints ask input methods not to predict, capitalise or remember the text. The
        // hidden-text hint is dropped while the password is revealed, in step with the echo mode.
        field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                   (revealed ? Qt::ImhNone : Qt::ImhHiddenText));
        field->setFixedWidth(90);
        field->setAccessibleName("Zedorizid login password");
        QObject::connect(field, &QLineEdit::textEdited, field, [s, entry](const QString& text) {
          s->ideLogin().setLoginPassword(text.toStdString(), entry);
        });
        return field;
      });
  card->layout()->addWidget(
      twoColumnSettingsRow(labeledRow("Login", ProjectsLabeledRowLayout::inlineTwoColumnCell, {}, user),
                           labeledRow("Password", ProjectsLabeledRowLayout::inlineTwoColumnCell, {}, password), 10));
  return card;
}

// Puts a Plugins button in the card's header when the rules show it, then one row with the two
// switches. The switches start from the model and write to the store's controllers.
QWidget* IDEProjectListView::ideSurface(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.header;
  AppStore* s = &store_;
  auto* card = surface(N::forEntry(N::ideSurface, entry.id()), "hammer", "IDE");
  const QPalette& pal = card->palette();
  if (Rules::showsPlugins(entry)) {
    auto* plugins = new ProjectsActionButton("Plugins", "puzzlepiece.extension", false, true);
    plugins->setObjectName(N::forEntry(N::plugins, entry.id()));
    setControlTexts(plugins, {"Plugins", "Plugins", "Ready", ""});
    // The page is the context and not the button, since the handler calls a method of the page.
    // The entry is copied, as the model may be gone by the click.
    QObject::connect(plugins, &QAbstractButton::clicked, this, [this, entry] { presentPluginsSheet(entry); });
    setSurfaceHeaderAccessory(card, plugins);
  }
  auto* powerSave = switchControl("", m.powerSaveMode, N::forEntry(N::powerSaveMode, entry.id()), "Power Save Mode", "",
                                  [s, entry](bool on) {
                                    if (s->idePreferences().setPowerSaveModePreference(on, entry))
                                      s->idePreferences().persistIDEPowerSaveModes();
                                  });
  // Five flags go in by position, so a swapped pair would still compile. Keep the order: running,
  // opening, open, updating, closing.
  const bool canChange = Rules::canChangeLightweightIDE(f.isRunning, f.isOpeningIDE, f.isIDEOpen,
                                                        m.isLightweightIDEUpdating, f.isClosingIDE);
  const auto help = Rules::lightweightIDEHelp(f.isIDEOpen);
  LightweightIDEController* lightweightIDE = &store_.lightweightIDE();
  auto* lightweight = switchControl("", m.lightweightIDE, N::forEntry(N::lightweightIDE, entry.id()), "Lightweight IDE",
                                    qs(help), [lightweightIDE, entry, dryRun = m.dryRun](bool on) {
                                      lightweightIDE->setLightweightIDEEnabled(on, entry, dryRun);
                                    });
  lightweight->setEnabled(canChange);
  auto* control = new QWidget;
  auto* line = new QHBoxLayout(control);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  if (m.isLightweightIDEUpdating) {
    auto* spinner = new OverviewGlyph("", 10);
    spinner->setObjectName(N::forEntry("ide-lightweight-ide-progress-", entry.id()));
    spinner->setFixedSize(14, 14);
    spinner->setLoading(true);
    spinner->setAccessibleName("Updating Lightweight IDE");
    line->addWidget(spinner);
  }
  line->addWidget(lightweight);
  LabeledRowIcons icons;
  icons.help = rowHelp(Rules::lightweightIDEHelpText(), "Lightweight IDE changes",
                       projectsLightweightIDEHelpItems(Rules::discoveredIDEBuildNumber(entry)),
                       "Lightweight IDE information", "ide-lightweight-ide-information-" + entry.id(), false, true, pal);
  if (const auto warning = Rules::lightweightIDEWarning(m.isLightweightIDEUpdating, m.lightweightIDEUpdateMessage))
    icons.warning = rowHelp(*warning, std::nullopt, {}, "Lightweight IDE warning",
                            "ide-lightweight-ide-warning-" + entry.id(), true, false, pal);
  card->layout()->addWidget(twoColumnSettingsRow(
      labeledRow("Power Save Mode", ProjectsLabeledRowLayout::inlineTwoColumnTrailingControl, {}, powerSave),
      labeledRow("Lightweight IDE", ProjectsLabeledRowLayout::inlineTwoColumnTrailingControl, std::move(icons),
                 control),
      14));
  return card;
}

// Returns a new frame on each call, with one of three things in it: the kept block, a new block
// from the factory or a placeholder card. The frame belongs to the page being built, while the
// block can move from one frame to the next.
QWidget* IDEProjectListView::projectAISection(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  // Its identity is the project and Application: another of either is a new block with nothing loaded.
  const auto identity = "projects-ai-" + entry.id() + "-" + m.selectedApplicationName;
  auto* frame = new QWidget;
  frame->setObjectName(qs(identity));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  // A rebuilt page keeps the block of the same identity, with what it loaded: a new block would read
  // the catalog again, and what that read adopts changes the store, which rebuilds the page.
  if (aiBlock_ && aiBlockIdentity_ == identity) {
    // The kept block was laid out for the earlier page, so the views inside it get the current
    // mode and width. dynamic_cast picks them out by C++ type among the block's descendants.
    for (auto* child : aiBlock_->findChildren<QWidget*>())
      if (auto* view = dynamic_cast<ProjectAIGuidanceView*>(child))
        view->setLayout(layout_.detailLayoutMode, layout_.detailContentWidth);
    // Adding the block to the new column also takes it out of its old frame. Until then it is a
    // child of that frame and would be deleted with it.
    column->addWidget(aiBlock_);
    return frame;
  }
  // The old block has to be retired while the pointer still refers to it. Clearing first would
  // leave it in its old frame with nothing here to reach it by.
  if (aiBlock_) retire(aiBlock_);
  aiBlock_.clear();
  aiBlockIdentity_.clear();
  const auto& factory = projectsDetailViewFactories().aiGuidance;
  if (QWidget* block = factory ? factory(store_, entry, m.selectedApplicationName, layout_.detailLayoutMode,
                                         layout_.detailContentWidth)
                               : nullptr) {
    // Block and identity are set together, and only for a block the factory made. With the
    // placeholder both stay empty, so the next build asks the factory again.
    aiBlock_ = block;
    aiBlockIdentity_ = identity;
    column->addWidget(block);
    return frame;
  }
  auto* card = surface("projects-ai-guidance", "sparkles", "AI Guidance");
  auto* later = new ProjectsActionButton("Available in a later build", "", false, true);
  later->setObjectName("projects-ai-guidance-later");
  later->setEnabled(false);
  setControlTexts(later, {"Available in a later build", "AI Guidance", "Available in a later build", ""});
  card->layout()->addWidget(row({later}, 0));
  column->addWidget(card);
  return frame;
}

void IDEProjectListView::presentPluginsSheet(const IdeDiscoveryEntry& entry) {
  isPluginsPresented_ = true;
  const auto& factory = projectsDetailViewFactories().plugins;
  // A second click while the sheet is open ends here, so the page has at most one sheet at a time.
  if (!factory || pluginsSheet_) return;
  // The sheet belongs to the page, so a rebuilt detail page keeps it open.
  QDialog* sheet = factory(store_, entry, this);
  if (!sheet) {
    isPluginsPresented_ = false;
    return;
  }
  // The modality has to be set before the dialog is shown, as a change on a visible window has no
  // effect until it is hidden and shown again.
  sheet->setWindowModality(Qt::WindowModal);
  // Qt deletes the sheet after it closes. The guard at the top relies on pluginsSheet_ testing
  // false from then on, or the button could not open another.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // finished comes for accepting, rejecting and closing alike, so one handler covers the three.
  QObject::connect(sheet, &QDialog::finished, this, [this] { isPluginsPresented_ = false; });
  pluginsSheet_ = sheet;
  sheet->open();
}

}  // namespace velmora::mac
