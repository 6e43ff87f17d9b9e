// The Database section: a row per SQL cleanup bundle (generate its scripts, run them, cancel a
// running apply, with the apply and generation status lines), the message saying why SQL is
// unavailable for the selection, and the restore row (a backup path typed as a draft or picked,
// the restore and its progress).

#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QLineEdit>
#include <QProgressBar>

#include "projects_page.hpp"
#include "projects_page_widgets.hpp"

namespace velmora::mac {

using namespace projects_page_widgets;

namespace {

ProjectsActionButton* databaseButton(const QString& title, const std::string& symbol, bool enabled, bool destructive,
                                     bool loading, const QString& objectName, std::function<void()> run) {
  auto* button = new ProjectsActionButton(title, symbol, false, true);
  button->setObjectName(objectName);
  button->setEnabled(enabled && !loading);
  button->setDestructive(destructive);
  button->setLoading(loading);
  setControlTexts(button, {title.toStdString(), title.toStdString(),
                           loading ? "In progress" : (enabled ? "Ready" : "Unavailable"), ""});
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(run));
  return button;
}

// A status line's mark: a spinner while working, else a coloured symbol.
QWidget* databaseStatusMark(bool working, const QString& glyph, const QColor& color) {
  if (working) {
    auto* spinner = new OverviewGlyph("", 9);
    spinner->setFixedSize(13, 13);
    spinner->setLoading(true);
    spinner->setAccessibleName(" ");
    return spinner;
  }
  auto* mark = textLabel(glyph, "projects-database-status-mark");
  QPalette ink = mark->palette();
  ink.setColor(QPalette::WindowText, color);
  mark->setPalette(ink);
  mark->setAccessibleName(" ");
  return mark;
}

QLabel* databaseTinted(QLabel* label, const QColor& color) {
  QPalette ink = label->palette();
  ink.setColor(QPalette::WindowText, color);
  label->setPalette(ink);
  return label;
}

QProgressBar* databaseProgressBar(int width, int value, int total) {
  auto* progress = new QProgressBar;
  progress->setTextVisible(false);
  progress->setFixedHeight(6);
  if (width > 0) progress->setFixedWidth(width);
  progress->setRange(0, total);
  progress->setValue(value);
  return progress;
}

QWidget* databaseStatusLine(const QString& objectName, int spacing) {
  auto* line = new QWidget;
  line->setObjectName(objectName);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(26, 0, 0, 0);
  layout->setSpacing(spacing);
  return line;
}

// The bundle's variant word; hovering it shows its description in a bubble just below, over the
// rows beneath, taking no pointer events.
class ProjectsSQLFieldLabel final : public QLabel {
 public:
  ProjectsSQLFieldLabel(const QString& title, QString description) : QLabel(title), description_(std::move(description)) {
    setObjectName("projects-database-sql-title");
    setTextFormat(Qt::PlainText);
    QFont semibold = font();
    semibold.setWeight(QFont::DemiBold);
    setFont(semibold);
    setMinimumWidth(42);
    setToolTip(description_);
    setAccessibleDescription(description_);
    setAttribute(Qt::WA_Hover);
  }
  ~ProjectsSQLFieldLabel() override { delete bubble_; }
  QWidget* bubble() const { return bubble_; }

 protected:
  void enterEvent(QEnterEvent* event) override {
    QLabel::enterEvent(event);
    if (bubble_ || !window()) return;
    auto* bubble = new QLabel(description_, window());
    bubble->setObjectName("projects-database-sql-description");
    bubble->setTextFormat(Qt::PlainText);
    bubble->setWordWrap(true);
    bubble->setFixedWidth(280);
    bubble->setContentsMargins(10, 8, 10, 8);
    bubble->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont caption = bubble->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    bubble->setFont(caption);
    bubble->setAutoFillBackground(false);
    bubble->setStyleSheet(QString("QLabel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                              .arg(palette().color(QPalette::Window).name(), P::separator(palette()).name()));
    auto* shadow = new QGraphicsDropShadowEffect(bubble);
    shadow->setBlurRadius(12);
    shadow->setOffset(0, 5);
    shadow->setColor(QColor(0, 0, 0, 46));
    bubble->setGraphicsEffect(shadow);
    bubble->adjustSize();
    bubble->move(mapTo(window(), QPoint(-2, 24)));
    bubble->raise();
    bubble->show();
    bubble_ = bubble;
  }
  void leaveEvent(QEvent* event) override {
    QLabel::leaveEvent(event);
    delete bubble_;
  }
  void hideEvent(QHideEvent* event) override {
    QLabel::hideEvent(event);
    delete bubble_;
  }

 private:
  QString description_;
  QPointer<QLabel> bubble_;
};

}  // namespace

QWidget* IDEProjectListView::databaseSection(const ProjectsDetailModel& m) {
  using R = ProjectsDatabaseReadiness;
  auto* card = new ProjectsSurface;
  card->setObjectName("projects-database-content");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(0);
  const auto& d = m.database;
  const bool showsRows = R::databaseSelectionIsReady(d) && d.capability && d.capability->cleanupSQLSupported;
  if (showsRows)
    for (const auto& bundle : m.sqlBundles) column->addWidget(sqlBundleRow(m, bundle, R::canGenerateSQL(d)));
  if (const auto message = R::sqlUnavailableMessage(d)) {
    auto* label = textLabel(qs(*message), "projects-database-sql-unavailable", true, 0.85);
    label->setWordWrap(true);
    label->setContentsMargins(0, showsRows ? 8 : 0, 0, 8);
    column->addWidget(label);
  }
  column->addWidget(restoreRow(m, R::canRestoreDatabase(d), R::restoreUnavailableMessage(d)));
  PageSectionHeader header;
  header.helpText = "Supports MSSQL and H2";
  header.helpAccessibilityLabel = "Database information";
  header.helpAccessibilityIdentifier = "projects-database-support-info";
  return pageSection(N::database, "cylinder.split.1x2", "Database", card, std::nullopt, std::move(header));
}

QWidget* IDEProjectListView::sqlBundleRow(const ProjectsDetailModel& m,
                                          const ProjectsDetailModel::SQLBundleState& state, bool canUseSQL) {
  const auto& entry = m.group.ide;
  ProjectsSQLFieldRow r;
  r.bundle = &state.bundle;
  r.projectName = entry.displayName();
  r.status = state.status;
  r.isPreparingApply = state.isPreparingApply;
  r.generationState = state.generationState;
  r.isRunningCommand = m.header.isRunning;
  r.canUseSQL = canUseSQL;
  SqlController* sql = &store_.sql();
  UserDefaults* defaults = &store_.userDefaults();
  const auto configPath = [defaults] { return StoredCommandSettings::load(*defaults).configPath; };
  const auto& bundle = state.bundle;
  SQLFieldRowActions actions;
  actions.cancel = [sql, bundle, entry] { sql->cancelIDEProjectSQLApply(bundle, entry); };
  actions.run = [sql, bundle, entry, configPath] { sql->runIDEProjectSQLApply(bundle, entry, configPath()); };
  actions.scripts = [sql, bundle, entry, configPath] { sql->runIDEProjectSQLBundle(bundle, entry, configPath()); };
  actions.showInFinder = [](const std::string& directory) { projectsFileActionRouter().showFileInFinder(directory); };
  return sqlFieldRow(r, std::move(actions));
}

QWidget* projects_page_widgets::sqlFieldRow(const ProjectsSQLFieldRow& r, SQLFieldRowActions actions) {
  const auto& bundle = *r.bundle;
  auto* holder = new QWidget;
  holder->setObjectName(qs("projects-database-sql-" + bundle.id));
  holder->setToolTip(qs(r.helpText()));
  holder->setMinimumHeight(38);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 5, 0, 5);
  column->setSpacing(7);

  auto* identity = new QWidget;
  auto* identityLine = new QHBoxLayout(identity);
  identityLine->setContentsMargins(0, 0, 0, 0);
  identityLine->setSpacing(8);
  auto* symbol = textLabel(symbolGlyph(bundle.systemImage), "projects-database-sql-symbol", true);
  symbol->setFixedWidth(18);
  symbol->setAccessibleName(" ");
  identityLine->addWidget(symbol);
  identityLine->addWidget(new ProjectsSQLFieldLabel(qs(r.variant()), qs(r.bundleDescription())));
  identity->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

  auto* buttons = new QWidget;
  auto* actionLine = new QHBoxLayout(buttons);
  actionLine->setContentsMargins(0, 0, 0, 0);
  actionLine->setSpacing(6);
  if (r.isApplyActive())
    actionLine->addWidget(databaseButton("Cancel", "xmark", true, true, false,
                                         qs("projects-database-sql-cancel-" + bundle.id), std::move(actions.cancel)));
  actionLine->addWidget(databaseButton("Run SQL", "play.fill", r.actionsEnabled(), false, r.isPreparingApply,
                                       qs("projects-database-sql-run-" + bundle.id), std::move(actions.run)));
  actionLine->addWidget(databaseButton("Scripts", "arrow.down.to.line", r.actionsEnabled(), false, r.isGenerating(),
                                       qs("projects-database-sql-scripts-" + bundle.id), std::move(actions.scripts)));
  buttons->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* main = new QWidget;
  auto* groups = new ProjectsGroupsLayout(8, 8, main);
  groups->setContentsMargins(0, 0, 0, 0);
  groups->addWidget(identity);
  groups->addWidget(buttons);
  column->addWidget(main);

  const QPalette& pal = holder->palette();
  if (r.showsApplyStatus()) {
    const auto& status = *r.status;
    using Ph = SQLApplyJobPhase;
    const auto text = ProjectsSQLFieldRow::applyStatusText(status);
    auto* line = databaseStatusLine("projects-database-sql-apply-status", 8);
    const QColor tint = status.phase == Ph::completed ? systemColor(SystemColor::green, pal)
                        : (status.phase == Ph::failed || status.phase == Ph::stale) ? systemColor(SystemColor::red, pal)
                                                                                     : P::secondaryLabel(pal);
    const QString glyph = status.phase == Ph::cancelled ? "⊗" : status.phase == Ph::completed ? "✓" : "⚠";
    line->layout()->addWidget(databaseStatusMark(r.isApplyActive(), glyph,
                                         status.phase == Ph::cancelled ? P::secondaryLabel(pal) : tint));
    if (const auto value = ProjectsSQLFieldRow::applyProgressValue(status)) {
      auto* progress = databaseProgressBar(96, int(*value), int(status.totalScripts));
      progress->setAccessibleName("SQL execution progress");
      setAccessibleValue(progress, qs(text));
      line->layout()->addWidget(progress);
    }
    auto* label = databaseTinted(new MiddleElidedLabel(qs(text), "projects-database-sql-apply-text"), tint);
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    label->setFont(caption);
    static_cast<QHBoxLayout*>(line->layout())->addWidget(label, 1);
    line->setAccessibleName(qs(text));
    column->addWidget(line);
  }
  if (r.generationState) {
    const auto& g = *r.generationState;
    using Ph = SQLGenerationOperationPhase;
    auto* line = databaseStatusLine("projects-database-sql-generation-status", 8);
    const QColor tint = g.phase == Ph::succeeded ? systemColor(SystemColor::green, pal)
                        : g.phase == Ph::failed  ? systemColor(SystemColor::red, pal)
                                                 : P::secondaryLabel(pal);
    auto* layout = static_cast<QHBoxLayout*>(line->layout());
    layout->addWidget(databaseStatusMark(g.isActive(), g.phase == Ph::succeeded ? "✓" : "⚠", tint));
    if (g.isActive() && g.totalSteps >= 1)
      layout->addWidget(databaseProgressBar(96, int(std::min(g.currentStep, g.totalSteps)), int(g.totalSteps)));
    auto* message = databaseTinted(textLabel(qs(g.message), "projects-database-sql-generation-text", false, 0.85), tint);
    message->setWordWrap(true);
    layout->addWidget(message, 1);
    if (r.showsGeneratedScripts()) {
      auto* show = new ProjectsActionButton("Show in Finder", "folder", false, true);
      show->setObjectName(qs("projects-database-sql-show-" + bundle.id));
      setControlTexts(show, {"Show generated SQL scripts in Finder", "Show in Finder", "Ready", ""});
      QObject::connect(show, &QAbstractButton::clicked, show,
                       [directory = g.outputDirectory, reveal = actions.showInFinder] { reveal(directory); });
      layout->addSpacing(8);
      layout->addWidget(show);
    }
    column->addWidget(line);
  }
  return holder;
}

QWidget* IDEProjectListView::restoreRow(const ProjectsDetailModel& m, bool canRestoreDatabase,
                                        const std::optional<std::string>& unavailableMessage) {
  const auto& entry = m.group.ide;
  ProjectsRestoreRow r;
  r.projectName = entry.displayName();
  r.state = m.databaseRestoreState;
  r.isRunningCommand = m.header.isRunning || m.isRestoreBlocked;
  r.canUseDatabase = canRestoreDatabase;
  r.unavailableMessage = unavailableMessage;
  const auto draftPath = restoreDraft_.value(entry.id(), m.databaseRestoreBackupPath);
  auto* holder = new QWidget;
  holder->setObjectName("projects-database-restore-row");
  holder->setToolTip(qs(r.helpText()));
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 5, 0, 0);
  column->setSpacing(6);

  auto* identity = textLabel(symbolGlyph("arrow.counterclockwise.circle") + "  Restore", "projects-database-restore-title",
                             false, 1.0, QFont::DemiBold);
  identity->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* buttons = new QWidget;
  auto* buttonLine = new QHBoxLayout(buttons);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  buttonLine->setSpacing(8);
  auto* pick = databaseButton("Select file…", "folder", !r.isActive(), false, false, "projects-database-restore-picker",
                              [this, entry] { chooseBackupFile(entry); });
  setControlTexts(pick, {"Choose an MSSQL or H2 backup file", "Choose database backup file",
                         r.isActive() ? "Unavailable" : "Ready", ""});
  buttonLine->addWidget(pick);
  DatabaseController* database = &store_.database();
  auto* restore = databaseButton("Restore…", "arrow.counterclockwise", r.canRestore(draftPath), true, false,
                                 "projects-database-restore", [this, database, entry] {
                                   commitRestoreDraft(entry);
                                   database->requestIDEProjectDatabaseRestore(entry);
                                 });
  buttonLine->addWidget(restore);
  buttons->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* header = new QWidget;
  header->setMinimumHeight(38);
  auto* groups = new ProjectsGroupsLayout(8, 8, header);
  groups->setContentsMargins(0, 0, 0, 0);
  groups->addWidget(identity);
  groups->addWidget(buttons);
  column->addWidget(header);

  auto* field = new QLineEdit(qs(draftPath));
  field->setObjectName("projects-database-restore-path");
  field->setPlaceholderText("Backup file");
  field->setMinimumWidth(120);
  field->setEnabled(!r.isActive());
  field->setToolTip(qs("Backup file for " + entry.displayName()));
  field->setAccessibleName("Database backup file");
  QObject::connect(field, &QLineEdit::textEdited, this, [this, entry, r, restore = QPointer<QAbstractButton>(restore),
                                                         confirmed = m.databaseRestoreBackupPath](
                                                          const QString& text) {
    restoreDraft_.update(text.toStdString(), entry.id(), confirmed);
    // The Restore button follows the typed path.
    if (restore) restore->setEnabled(r.canRestore(text.toStdString()));
  });
  // Return and the end of editing commit the draft.
  QObject::connect(field, &QLineEdit::editingFinished, this, [this, entry] { commitRestoreDraft(entry); });
  column->addWidget(field);

  if (r.state) column->addWidget(restoreStatusView(*r.state));
  return holder;
}

QWidget* projects_page_widgets::restoreStatusView(const DatabaseRestoreRowState& state) {
  using Ph = DatabaseRestoreOperationPhase;
  auto* status = new QWidget;
  const QPalette& pal = status->palette();
  const QColor tint = state.phase == Ph::succeeded             ? systemColor(SystemColor::green, pal)
                      : state.phase == Ph::succeededWithWarnings ? systemColor(SystemColor::orange, pal)
                      : state.phase == Ph::failed                ? systemColor(SystemColor::red, pal)
                                                                 : P::secondaryLabel(pal);
  status->setObjectName("projects-database-restore-status");
  auto* lines = new QVBoxLayout(status);
  lines->setContentsMargins(26, 0, 0, 0);
  lines->setSpacing(6);
  auto* first = new QWidget;
  auto* firstLine = new QHBoxLayout(first);
  firstLine->setContentsMargins(0, 0, 0, 0);
  firstLine->setSpacing(6);
  firstLine->addWidget(databaseStatusMark(state.isActive(), state.phase == Ph::succeeded ? "✓" : "⚠", tint));
  auto* message = databaseTinted(textLabel(qs(state.message), "projects-database-restore-message", false, 0.85), tint);
  message->setWordWrap(true);
  firstLine->addWidget(message, 1);
  lines->addWidget(first);
  if (state.phase == Ph::restoring && state.progress) {
    const auto percent = ProjectsRestoreRow::clampedPercent(state.progress->percent);
    auto* progress = databaseProgressBar(0, int(percent), 100);
    progress->setObjectName("projects-database-restore-progress");
    progress->setAccessibleName("Database restore progress");
    setAccessibleValue(progress, qs(std::to_string(percent) + " percent"));
    lines->addWidget(progress);
    auto* figures = new QWidget;
    auto* figureLine = new QHBoxLayout(figures);
    figureLine->setContentsMargins(0, 0, 0, 0);
    figureLine->setSpacing(8);
    auto* shown = textLabel(qs(std::to_string(percent) + "%"), "projects-database-restore-percent", false, 0.85,
                            QFont::DemiBold);
    figureLine->addWidget(shown);
    figureLine->addStretch(1);
    figureLine->addWidget(textLabel(qs(ProjectsRestoreRow::remainingTimeText(state.progress->estimatedRemainingSeconds)),
                                    "projects-database-restore-remaining", true, 0.85));
    lines->addWidget(figures);
  }
  return status;
}

void IDEProjectListView::commitRestoreDraft(const IdeDiscoveryEntry& entry) {
  const auto state = store_.database().databaseRestoreState(entry);
  if (state && state->isActive()) return;
  const auto confirmed = store_.database().databaseRestoreBackupPath(entry);
  const auto committed = restoreDraft_.takeCommit(
      entry.id(), confirmed, [](const std::string& text) { return std::string(velmora::text::trim(text)); });
  if (committed) store_.database().setDatabaseRestoreBackupPath(*committed, entry);
}

void IDEProjectListView::chooseBackupFile(const IdeDiscoveryEntry& entry) {
  auto* panel = new QFileDialog(this, "Choose Database Backup");
  panel->setObjectName("projects-database-restore-panel");
  panel->setLabelText(QFileDialog::Accept, "Choose Backup");
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setNameFilter("Supported files: .bak, .mv.db, .h2.db (*.bak *.mv.db *.h2.db)");
  panel->setOption(QFileDialog::DontResolveSymlinks);
  panel->setOption(QFileDialog::DontUseNativeDialog);
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  const auto draft = restoreDraft_.value(entry.id(), store_.database().databaseRestoreBackupPath(entry));
  if (const auto path = nonBlank(draft)) panel->setDirectory(QFileInfo(qs(*path)).absolutePath());
  QObject::connect(panel, &QFileDialog::fileSelected, this, [this, entry](const QString& file) {
    if (file.isEmpty()) return;
    restoreDraft_.cancel();
    store_.database().setDatabaseRestoreBackupPath(file.toStdString(), entry);
    present(true);
  });
  panel->open();
}

}  // namespace velmora::mac
