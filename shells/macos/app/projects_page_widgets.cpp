#include "projects_page_widgets.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <algorithm>

namespace velmora::mac::projects_page_widgets {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QString drawnSymbol(const std::string& systemImage) {
  if (systemImage == "xmark.circle") return "xmark";
  if (systemImage == "skull.fill") return "skull";
  if (systemImage == "hammer" || systemImage == "scope") return "IJ";
  for (const char* drawn : {"play.fill", "stop.fill", "arrow.clockwise", "xmark", "hammer.fill", "doc.on.doc.fill",
                            "globe", "checkmark.circle.fill"})
    if (systemImage == drawn) return drawn;
  return {};
}

QLabel* textLabel(const QString& text, const QString& objectName, bool secondary, qreal pointScale,
                  QFont::Weight weight) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(1);
  QFont font = label->font();
  if (pointScale != 1.0) font.setPointSizeF(font.pointSizeF() * pointScale);
  font.setWeight(weight);
  label->setFont(font);
  if (secondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, P::secondaryLabel(palette));
    label->setPalette(palette);
  }
  return label;
}

ProjectsActionButton* ideActionButton(const ProjectsIDEActionButtonState& state, const QString& objectName,
                                      std::function<void()> action) {
  auto* button = new ProjectsActionButton(qs(state.title), state.systemImage, false);
  button->setObjectName(objectName);
  button->setEnabled(state.isPressable());
  button->setLoading(state.isLoading);
  const auto title = state.resolvedActionTitle();
  setControlTexts(button, {title, title, state.accessibilityValue(), ""});
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(action));
  return button;
}

ProjectsActionButton* serverActionButton(OverviewServerAction action, bool primary, bool isEnabled, bool isLoading,
                                         std::optional<OverviewServerRestartPresentation> restartPresentation,
                                         const std::optional<std::string>& disabledReason, const QString& objectName,
                                         std::function<void()> run) {
  const auto face =
      ProjectsServerActionButtonPresentation::of(action, isEnabled, isLoading, restartPresentation, disabledReason);
  auto* button = new ProjectsActionButton(qs(face.title), face.systemImage, primary);
  button->setObjectName(objectName);
  button->setEnabled(face.isPressable);
  button->setLoading(isLoading);
  setControlTexts(button, {face.toolTip, face.accessibilityLabel, face.accessibilityValue, face.accessibilityHint});
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(run));
  return button;
}

void paintStatusDot(QPainter& p, QPointF centre, qreal diameter, ProjectRuntimeStatus status, const QPalette& pal) {
  p.setPen(QPen(P::withAlpha(pal.color(QPalette::Window), 0.85), 1));
  p.setBrush(color(status, pal));
  p.drawEllipse(centre, diameter / 2, diameter / 2);
}

QWidget* symbolTitle(const std::string& symbol, const QString& title, const QColor& color, qreal scale,
                     const QString& objectName) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* text = textLabel(title, objectName + "-title", false, scale, QFont::DemiBold);
  text->setAccessibleName(title);
  QList<QLabel*> labels{text};
  if (const QString glyph = symbolGlyph(symbol); glyph != "•") {
    labels.push_front(textLabel(glyph, objectName + "-symbol", false, scale));
    labels.front()->setAccessibleName(" ");
  }
  for (auto* label : labels) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    line->addWidget(label);
  }
  line->addStretch(1);
  return row;
}

QWidget* pageSection(const QString& objectName, const std::string& symbol, const QString& title, QWidget* content,
                     std::optional<QColor> color) {
  auto* section = new QWidget;
  section->setObjectName(objectName);
  section->setAccessibleName(title);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(symbolTitle(symbol, title, color.value_or(P::label(section->palette())), 1.2, objectName));
  column->addWidget(content);
  return section;
}

ProjectsSurface* surface(const QString& objectName, const std::string& symbol, const QString& title,
                         bool destructive) {
  auto* card = new ProjectsSurface(destructive);
  card->setObjectName(objectName);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  const QColor tint = destructive ? systemColor(SystemColor::red, card->palette()) : P::label(card->palette());
  column->addWidget(symbolTitle(symbol, title, tint, 1.0, objectName));
  return card;
}

namespace {
QHBoxLayout* surfaceHeaderLine(ProjectsSurface* card) {
  auto* header = card->layout()->itemAt(0)->widget();
  return static_cast<QHBoxLayout*>(header->layout());
}
}  // namespace

void setSurfaceHeaderHelp(ProjectsSurface* card, ProjectsHoverHelpIcon::Content help) {
  auto* line = surfaceHeaderLine(card);
  // After the title, before the closing stretch.
  line->insertWidget(line->count() - 1, new ProjectsHoverHelpIcon(std::move(help)), 0, Qt::AlignVCenter);
}

void setSurfaceHeaderAccessory(ProjectsSurface* card, QWidget* accessory) {
  auto* line = surfaceHeaderLine(card);
  line->addSpacing(12);
  line->addWidget(accessory, 0, Qt::AlignVCenter);
}

void setSurfaceShowsContent(ProjectsSurface* card, bool showsContent) {
  static_cast<QVBoxLayout*>(card->layout())->setSpacing(showsContent ? 8 : 0);
}

std::optional<ProjectsHoverHelpIcon::Content> rowHelp(const std::string& text, std::optional<std::string> popoverTitle,
                                                      std::vector<ProjectsHoverHelpItem> items,
                                                      std::string accessibilityLabel, std::string identifier,
                                                      bool warning, bool scrollable, const QPalette& palette) {
  auto normalized = nonBlank(text);
  if (!normalized) return std::nullopt;
  ProjectsHoverHelpIcon::Content content;
  content.text = *normalized;
  content.popoverTitle = std::move(popoverTitle);
  content.items = std::move(items);
  content.accessibilityLabel = std::move(accessibilityLabel);
  content.accessibilityIdentifier = std::move(identifier);
  content.systemImage = warning ? "exclamationmark.triangle" : "info.circle";
  content.foregroundColor = warning ? systemColor(SystemColor::orange, palette) : P::secondaryLabel(palette);
  content.allowsScrolling = scrollable;
  return content;
}

QWidget* labeledRow(const QString& title, bool trailingControl, LabeledRowIcons icons, QWidget* control) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* label = new QWidget;
  auto* labelLine = new QHBoxLayout(label);
  labelLine->setContentsMargins(0, 0, 0, 0);
  labelLine->setSpacing(6);
  auto* text = textLabel(title, "projects-row-title", true);
  labelLine->addWidget(text);
  for (auto* icon : {&icons.help, &icons.warning})
    if (*icon) labelLine->addWidget(new ProjectsHoverHelpIcon(std::move(**icon)), 0, Qt::AlignVCenter);
  line->addWidget(label, 0, Qt::AlignVCenter);
  if (trailingControl) line->addStretch(1);
  line->addWidget(control, 0, Qt::AlignVCenter);
  if (!trailingControl) line->addStretch(1);
  return holder;
}

QWidget* twoColumnSettingsRow(QWidget* leading, QWidget* trailing, int topSpacing) {
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, topSpacing, 0, 0);
  column->setSpacing(10);
  column->addWidget(new ProjectsDivider(Qt::Horizontal));
  auto* pair = new QWidget;
  auto* line = new QHBoxLayout(pair);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(24);
  line->addWidget(leading, 1);
  line->addWidget(trailing, 1);
  column->addWidget(pair);
  return holder;
}

QWidget* row(std::initializer_list<QWidget*> widgets, int spacing, bool stretchAtEnd) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  for (auto* widget : widgets) line->addWidget(widget);
  if (stretchAtEnd) line->addStretch(1);
  return holder;
}

QWidget* tall(QWidget* control) {
  auto* holder = new QWidget;
  holder->setMinimumHeight(44);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(control, 0, Qt::AlignVCenter);
  return holder;
}

QWidget* flowOf(ProjectsHeaderActionFlowAlignment alignment, const std::vector<QWidget*>& widgets) {
  auto* holder = new QWidget;
  auto* flow = new ProjectsFlowLayout(alignment, 8, 2, holder);
  flow->setContentsMargins(0, 0, 0, 0);
  for (auto* widget : widgets) flow->addWidget(widget);
  return holder;
}

QCheckBox* switchControl(const QString& text, bool on, const QString& objectName, const QString& label,
                         const QString& help, std::function<void(bool)> write) {
  auto* box = new QCheckBox(text);
  box->setObjectName(objectName);
  box->setChecked(on);
  setControlTexts(box, {help.toStdString(), label.toStdString(), on ? "On" : "Off", help.toStdString()});
  QObject::connect(box, &QCheckBox::toggled, box, std::move(write));
  return box;
}

ProjectsFolderActionRouter projectsFolderActionRouter() {
  ProjectsFolderActionRouter router;
  router.directoryExists = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  };
  router.selectInFileViewer = [](const std::string& path) { return OverviewWorkspace::shared().revealFolder(qs(path)); };
  router.openDirectory = [](const std::string& path) {
    (void)OverviewWorkspace::shared().openURL(QUrl::fromLocalFile(qs(path)));
  };
  router.copyPathToPasteboard = [](const std::string& path) { OverviewWorkspace::shared().copyText(qs(path)); };
  return router;
}

ProjectsFileActionRouter projectsFileActionRouter() {
  ProjectsFileActionRouter router;
  router.revealablePathExists = [](const std::string& path) { return ProjectsFileActionRouter::isRevealablePath(path); };
  router.revealFile = [](const std::string& path) { (void)OverviewWorkspace::shared().revealFolder(qs(path)); };
  router.copyPathToPasteboard = [](const std::string& path) { OverviewWorkspace::shared().copyText(qs(path)); };
  return router;
}

void retire(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

ProjectsDetailModel withoutFigures(ProjectsDetailModel m) {
  // The login fields keep what is typed; an outside change reaches them in place.
  m.loginUsername.clear();
  m.loginPassword.clear();
  for (auto* processes : {&m.group.servers, &m.group.relatedProcesses})
    for (auto& process : *processes) {
      process.cpuTenthsPercent.reset();
      process.memoryBytes.reset();
      process.memoryTenthsPercent.reset();
    }
  return m;
}

void fillProcessRows(QLayout& column, const ProjectsProcessPresentation& presentation, const ProjectsDetailModel& m,
                     AppStore& store, const std::optional<std::string>& monitorError) {
  const auto& entry = m.group.ide;
  if (monitorError && nonBlank(*monitorError)) {
    auto* error = textLabel(symbolGlyph("exclamationmark.triangle.fill") + "  Process refresh failed\n" +
                                qs(*monitorError),
                            N::monitorError);
    error->setWordWrap(true);
    QPalette red = error->palette();
    red.setColor(QPalette::WindowText, systemColor(SystemColor::red, red));
    error->setPalette(red);
    error->setAccessibleName("Process refresh failed");
    setAccessibleValue(error, qs(*monitorError));
    column.addWidget(error);
  }
  if (presentation.items.empty()) {
    auto* empty = textLabel(symbolGlyph("checkmark.circle") + "  No active processes", N::noProcesses, true);
    empty->setMinimumHeight(54);
    empty->setAccessibleName("No active processes");
    column.addWidget(empty);
  }
  if (!presentation.items.empty()) {
    // The column titles over the rows, in the rows' widths.
    auto* header = new QWidget;
    header->setObjectName("projects-process-header");
    auto* titles = new QHBoxLayout(header);
    titles->setContentsMargins(2, 0, 2, 0);
    titles->setSpacing(4);
    for (const auto& [title, width] : {std::pair{"Role", 62}, std::pair{"Process", 0}, std::pair{"PID", 54},
                                       std::pair{"Port", 52}, std::pair{"CPU", 58}, std::pair{"RAM", 82},
                                       std::pair{"", 36}}) {
      auto* label = textLabel(title, "projects-process-column", true, 0.8, QFont::DemiBold);
      label->setAccessibleName(" ");
      if (width > 0) {
        label->setFixedWidth(width);
        label->setAlignment(std::string_view(title) == "Role" ? Qt::AlignLeft : Qt::AlignCenter);
      }
      titles->addWidget(label, width > 0 ? 0 : 1);
    }
    column.addWidget(header);
  }
  AppStore* s = &store;
  for (std::size_t i = 0; i < presentation.items.size(); ++i) {
    const auto& item = presentation.items[i];
    auto* line = new QWidget;
    line->setObjectName(qs("projects-process-" + item.id()));
    auto* cells = new QHBoxLayout(line);
    cells->setContentsMargins(2, 2, 2, 2);
    cells->setSpacing(4);
    auto* role = textLabel(qs(item.role), "projects-process-role", true, 0.85, QFont::DemiBold);
    role->setFixedWidth(62);
    cells->addWidget(role);
    cells->addWidget(new MiddleElidedLabel(qs(item.title), "projects-process-title"), 1);
    using T = ProjectsProcessRowTexts;
    line->setToolTip(qs(T::helpText(item)));
    line->setAccessibleName(qs(T::roleText(item)));
    setAccessibleValue(line, qs(T::accessibilityValue(item)));
    for (const auto& [text, name, width] :
         {std::tuple{std::to_string(item.entry.pid), "projects-process-pid", 54},
          std::tuple{T::port(item.entry), "projects-process-port", 52},
          std::tuple{T::cpu(item.entry), "projects-process-cpu", 58},
          std::tuple{T::memory(item.entry), "projects-process-ram", 82}}) {
      auto* figure = textLabel(qs(text), name, true);
      figure->setFont(overviewCaptionMonospaced());
      figure->setFixedWidth(width);
      figure->setAlignment(Qt::AlignCenter);
      cells->addWidget(figure);
    }
    const auto action = T::actionHelpText(item);
    auto* stop = new ProjectsActionButton("", "xmark", false, true);
    stop->setObjectName(qs("projects-process-stop-" + item.id()));
    setControlTexts(stop, {action, action, "Ready", ""});
    QObject::connect(stop, &QAbstractButton::clicked, stop, [s, entry, process = item.entry] {
      const auto settings = StoredCommandSettings::load(s->userDefaults());
      s->terminateProcess(process, entry, settings.configPath, settings.dryRun);
    });
    cells->addWidget(stop);
    column.addWidget(line);
  }
}

// ---- The sidebar's rows as a list ----------------------------------------------------------------

namespace {

class ProjectListAccessible final : public QAccessibleWidget {
 public:
  explicit ProjectListAccessible(QWidget* list) : QAccessibleWidget(list, QAccessible::List) {}
};

class ProjectRowAccessible final : public QAccessibleWidget {
 public:
  explicit ProjectRowAccessible(QAbstractButton* row) : QAccessibleWidget(row, QAccessible::ListItem) {
    addControllingSignal(QStringLiteral("clicked(bool)"));
  }
  QAccessible::State state() const override {
    auto state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = button()->isChecked();
    return state;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (button()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && button()->isEnabled()) {
      button()->setFocus(Qt::OtherFocusReason);
      button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

}  // namespace

void makeAccessibleProjectList(QWidget* list) {
  QAccessible::registerAccessibleInterface(new ProjectListAccessible(list));
}

void ProjectsSidebarRow::makeAccessibleListRow(ProjectsSidebarRow* row) {
  QAccessible::registerAccessibleInterface(new ProjectRowAccessible(row));
}

void ProjectsSidebarRow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    click();
    return;
  }
  if ((key != Qt::Key_Up && key != Qt::Key_Down) || !parentWidget()) {
    QAbstractButton::keyPressEvent(event);
    return;
  }
  // The rows in their order in the list, this one among them.
  QList<QAbstractButton*> rows;
  for (auto* child : parentWidget()->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
    if (child->objectName().startsWith(N::sidebarProject) && !child->isHidden()) rows.push_back(child);
  std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  const auto at = rows.indexOf(this);
  const auto next = at + (key == Qt::Key_Up ? -1 : 1);
  if (at < 0 || next < 0 || next >= rows.size()) return;
  rows[next]->setFocus(Qt::TabFocusReason);
  rows[next]->click();
}

}  // namespace velmora::mac::projects_page_widgets
