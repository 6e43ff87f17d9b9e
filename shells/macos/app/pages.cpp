/*
 * Supplies the widgets shared by the workspace pages, the servers and commands pages themselves,
 * and the factory that picks a page for a selection. The store is read in refresh: ServersPage
 * hands the snapshot's servers to ProcessListWidget, which compares them with the last list before
 * rebuilding its rows, and both pages let CommandGridWidget renew its buttons. Clicks run commands
 * against the store with settings loaded at that moment. Widgets are mostly created without a
 * parent and get their owner from the layout or scroll area they are put into.
 */
#include "pages.hpp"

#include "devices_page.hpp"
#include "overview_page.hpp"
#include "projects_page.hpp"
#include "settings_view.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <map>

#include "overview/overview_process_grouping.hpp"
#include "platform/user_defaults.hpp"
#include "projects_page/process_list.hpp"
#include "runner/command_catalog.hpp"
#include "shell/main_content.hpp"
#include "shell/tray_menu.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// Empties a layout for refilling, going down into nested layouts, whose widgets belong to the
// surrounding widget and would otherwise stay visible. The layout passed in survives. Widgets are
// deleted at once, not later, so this must not run from a signal handler of a widget inside the
// layout.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // The item has already been taken out, so deleting the widget does not make the layout delete
    // the item as well. For a nested layout the item is the layout itself, and the delete at the
    // end of the loop frees it after its contents.
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* child = item->layout()) clearLayout(child);
    delete item;
  }
}

// Creates a label without a parent; the layout it is added to supplies one. The object name lets
// tests and style sheets find it, and an empty style leaves the inherited look alone.
QLabel* label(const QString& text, const QString& objectName, const QString& style = {}) {
  auto* l = new QLabel(text);
  l->setObjectName(objectName);
  // Long texts are cut at the card's edge rather than widening a narrow window's page.
  l->setMinimumWidth(1);
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// Secondary texts take the palette's placeholder colour through their foreground role (style
// sheets here cannot name that role), so they follow the appearance.
QLabel* secondaryLabel(const QString& text, const QString& objectName, const QString& style = {}) {
  auto* l = label(text, objectName, style);
  l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}
// The placeholder takes the object name. QLabel derives from QFrame, so a plain QFrame selector
// would also paint the background and rounded corners behind each text in the card.
const QString kCard = "QFrame#%1 { background: palette(alternate-base); border-radius: 8px; }";

// The name goes into both the object and the selector; if the two differed, the frame would have
// no background.
QFrame* card(const QString& objectName) {
  auto* frame = new QFrame;
  frame->setObjectName(objectName);
  frame->setStyleSheet(kCard.arg(objectName));
  return frame;
}

// Builds the card of one process from top to bottom: title and figures, subtitle, optional project
// hint, command, then optional evidence chips. The texts and the choice of parts come from
// ProcessRowPresentation, so this function holds layout alone. The row is not updated later;
// ProcessListWidget replaces it when the list changes.
QWidget* processRow(const ProcessScanEntry& entry) {
  const auto row = ProcessRowPresentation::of(entry);
  auto* frame = card("process-row");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* head = new QHBoxLayout;
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  names->addWidget(label(qs(row.title), "process-title", "font-weight: 600;"));
  auto* subtitle = secondaryLabel(qs(row.subtitle), "process-subtitle", "font-family: monospace; font-size: 11px;");
  // Below the title and figures, the subtitle has the card's whole width, so the PID stays in
  // sight in the narrow overview card.
  subtitle->setWordWrap(true);
  head->addLayout(names);
  // Takes up the spare width, so the figures sit at the right edge whatever the length of the
  // title.
  head->addStretch(1);
  if (row.showsMetrics) {
    for (const auto& [text, name] :
         {std::pair{row.cpuLabel, "process-cpu"}, std::pair{row.memoryLabel, "process-ram"}}) {
      // Each figure is optional by itself, so a row can show one without the other.
      if (!text) continue;
      auto* metric =
          label(qs(*text), name, "background: palette(button); border-radius: 7px; padding: 1px 6px; font-size: 10px;");
      // The figures stay whole; the names beside them give way in a narrow card.
      metric->setMinimumWidth(metric->sizeHint().width());
      head->addWidget(metric, 0, Qt::AlignTop);
    }
  }
  column->addLayout(head);
  column->addWidget(subtitle);
  if (row.projectHint) {
    auto* hint = secondaryLabel(qs(*row.projectHint), "process-project-hint", "font-size: 11px;");
    // The label may be cut at the card's edge, and the tooltip still gives the whole hint.
    hint->setToolTip(qs(*row.projectHint));
    column->addWidget(hint);
  }
  auto* command = secondaryLabel(qs(row.command), "process-command", "font-family: monospace; font-size: 11px;");
  command->setTextInteractionFlags(Qt::TextSelectableByMouse);
  command->setWordWrap(true);
  // Shows two lines of a long command and clips the rest, so one process cannot fill the page.
  // With a line spacing of 14 the limit is 14 * 2 + 2 = 30 pixels, the last 2 being slack.
  command->setMaximumHeight(command->fontMetrics().lineSpacing() * 2 + 2);
  column->addWidget(command);
  if (!row.evidenceChips.empty()) {
    // The chips scroll sideways, without indicators, when wider than the card.
    auto* strip = new QWidget;
    strip->setObjectName("evidence-chips");
    auto* chips = new QHBoxLayout(strip);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(6);
    for (const auto& chip : row.evidenceChips)
      chips->addWidget(secondaryLabel(qs(chip), "evidence-chip",
                                      "background: palette(button); border-radius: 6px; padding: 4px 7px; "
                                      "font-size: 10px;"));
    // Keeps the chips together at the left if the strip is ever wider than they need.
    chips->addStretch(1);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet("background: transparent;");
    // The area is not set to resize its widget, so the strip takes its own size hint and may be
    // wider than the view. The chips therefore have to be in place before this call.
    area->setWidget(strip);
    // A scroll area would otherwise ask for a height unrelated to its content; this pins it to one
    // row of chips.
    area->setFixedHeight(strip->sizeHint().height());
    column->addWidget(area);
  }
  return frame;
}

// The card shown in place of rows when a list is empty. It has a minimum height instead of
// vertical margins, so the single line of text sits in the middle.
QWidget* emptyState(const QString& text) {
  auto* frame = card("empty-process-state");
  frame->setMinimumHeight(58);
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(10);
  row->addWidget(secondaryLabel(symbolGlyph("circle.dashed"), "empty-symbol"));
  row->addWidget(secondaryLabel(text, "empty-title"));
  row->addStretch(1);
  return frame;
}

// Wraps content in a frameless area that scrolls vertically. The content follows the width of the
// view, and since no horizontal bar appears, whatever cannot shrink is cut off; the minimum width
// of 1 in label serves this. The area becomes the content's owner.
QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(content);
  return area;
}

// A page whose content is rebuilt only when `Inputs` differ from the last refresh.
template <class Inputs>
class ListPage : public WorkspacePage {
 public:
  ListPage(QString objectName, QWidget* parent) : WorkspacePage(parent) {
    setObjectName(objectName);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    list_ = new QVBoxLayout(content);
    list_->setContentsMargins(14, 14, 14, 14);
    list_->setSpacing(10);
    outer->addWidget(scrolling(content));
  }
  std::optional<double> naturalContentHeight(int width) const override {
    const QWidget* content = list_->parentWidget();
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  }
  void refresh(AppStore& store) override {
    auto inputs = read(store);
    if (shown_ && inputs == inputs_) return;
    shown_ = true;
    inputs_ = std::move(inputs);
    clearLayout(list_);
    build(*list_, inputs_);
    list_->addStretch(1);
  }

 protected:
  virtual Inputs read(AppStore& store) const = 0;
  virtual void build(QVBoxLayout& list, const Inputs& inputs) = 0;

 private:
  QVBoxLayout* list_;
  Inputs inputs_{};
  bool shown_ = false;
};

// The catalog commands as a grid of buttons.
class CommandGridWidget final : public QWidget {
 public:
  // Creates one button per template and keeps them in the same order, so buttons_[i] belongs to
  // templates_[i] throughout. The buttons have no click handler until the first refresh. The loop
  // reads the member, as the parameter has been moved from by then.
  CommandGridWidget(std::vector<EngineCommandTemplate> templates, bool withLifecycleState, QWidget* parent)
      : QWidget(parent), templates_(std::move(templates)), withLifecycleState_(withLifecycleState) {
    setObjectName("command-grid");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setSpacing(8);
    int index = 0;
    for (const auto& commandTemplate : templates_) {
      auto* button = new QPushButton(symbolGlyph(commandTemplate.systemImage) + "  " + qs(commandTemplate.title));
      button->setObjectName(qs("command-" + commandTemplate.id));
      button->setToolTip(qs(commandTemplate.detail));
      // Fills rows of three from the left: index 7 goes to row 7 / 3 = 2, column 7 % 3 = 1, the
      // middle of the third row.
      grid->addWidget(button, index / 3, index % 3);
      buttons_.push_back(button);
      ++index;
    }
  }
  // Renews the enabled state and the click handler of each button. It does this on every call
  // without comparing first, because the settings, the foreground run and the lifecycle state can
  // each change independently of the process list.
  void refresh(AppStore& store) {
    const auto settings = StoredCommandSettings::load(store.userDefaults());
    const auto applicationName = settings.effectiveApplicationName();
    std::optional<OverviewServerLifecycleControlsState> lifecycle;
    // Without the flag the state stays empty, and isDisabled decides from the template, the
    // project root and the foreground run.
    if (withLifecycleState_)
      lifecycle = store.commandGrid().serverCommandGridLifecycleControlsState(settings.projectRoot, applicationName);
    for (std::size_t i = 0; i < templates_.size(); ++i) {
      buttons_[i]->setEnabled(
          !CommandGrid::isDisabled(templates_[i], settings.projectRoot, store.foreground().isRunning(), lifecycle));
      // Drops the handler of the previous refresh. Without this, handlers would pile up, and after
      // three refreshes one click would run the command three times.
      buttons_[i]->disconnect();
      // The handler owns a copy of the template but refers to the store, which must outlive the
      // button. The connection ends with the button or at the next refresh.
      QObject::connect(buttons_[i], &QPushButton::clicked, [&store, commandTemplate = templates_[i]] {
        // Loaded again at the click, so a project root or dry-run switch changed since the last
        // refresh is the one used. The enabled state, by contrast, is as old as that refresh.
        const auto current = StoredCommandSettings::load(store.userDefaults());
        CommandGrid::run(store, commandTemplate, current.projectRoot, current.effectiveApplicationName(),
                         current.configPath, current.dryRun);
      });
    }
  }

 private:
  std::vector<EngineCommandTemplate> templates_;
  bool withLifecycleState_;
  std::vector<QPushButton*> buttons_;
};

// Places the process list above the command grid. Both children are created once, and refresh
// passes new data into them.
class ServersPage final : public WorkspacePage {
 public:
  explicit ServersPage(QWidget* parent) : WorkspacePage(parent) {
    setObjectName("page-servers");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    list_ = new ProcessListWidget("Servers", "server.rack");
    auto* area = scrolling(list_);
    // The list scrolls inside a band of 210 to 360 pixels, so a long list does not push the
    // commands below it out of the page.
    area->setMinimumHeight(210);
    area->setMaximumHeight(360);
    column->addWidget(area);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    // The true asks for the lifecycle state, which can then disable server commands that do not
    // fit it.
    grid_ = new CommandGridWidget(CommandCatalog::serverTemplates(), true, this);
    column->addWidget(grid_);
    column->addStretch(1);
  }
  void refresh(AppStore& store) override {
    const auto& snapshot = store.processPresentation().snapshot;
    // Before the first scan there is no snapshot; that counts as no servers, and the list shows
    // its empty state.
    list_->setEntries(snapshot ? snapshot->servers() : std::vector<ProcessScanEntry>{});
    // Called even when the list is unchanged, since the buttons depend on state that the list does
    // not contain.
    grid_->refresh(store);
  }

 private:
  ProcessListWidget* list_;
  CommandGridWidget* grid_;
};

// The command grid alone, without the lifecycle state, so its buttons depend on the project root
// and on whether a foreground command is running.
class CommandsPage final : public WorkspacePage {
 public:
  explicit CommandsPage(QWidget* parent) : WorkspacePage(parent) {
    setObjectName("page-commands");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    grid_ = new CommandGridWidget(CommandCatalog::commandsTabZedorizidTemplates(), false, this);
    column->addWidget(grid_);
    column->addStretch(1);
  }
  void refresh(AppStore& store) override { grid_->refresh(store); }

 private:
  CommandGridWidget* grid_;
};

}  // namespace

// Maps a system image name to a text character, so that an icon can be put into a label or in
// front of a button's title. Names are matched whole and exactly: "hammer" and "hammer.fill" need
// an entry each, though both give the same character.
QString symbolGlyph(const std::string& systemImage) {
  // Built at the first call and kept for the life of the program, so later calls cost one lookup.
  // Should a name be listed twice, the first entry counts and the second is silently ignored.
  static const std::map<std::string, QString> glyphs = {{"square.grid.2x2", "▦"},
                                                        {"server.rack", "☰"},
                                                        {"square.stack.3d.up", "❏"},
                                                        {"desktopcomputer.and.macbook", "▭"},
                                                        {"command", "⌘"},
                                                        {"gearshape", "⚙"},
                                                        {"info.circle", "ℹ"},
                                                        {"arrow.triangle.2.circlepath", "⟳"},
                                                        {"power", "✖"},
                                                        {"person.crop.circle.badge.checkmark", "◉"},
                                                        {"person.badge.key", "◉"},
                                                        {"arrow.counterclockwise.circle", "↺"},
                                                        {"sparkles", "✦"},
                                                        {"rectangle.portrait.and.arrow.right", "⇥"},
                                                        {"plus", "+"},
                                                        {"circle.dashed", "◌"},
                                                        {"slider.horizontal.3", "≡"},
                                                        {"folder", "⌂"},
                                                        {"cylinder.split.1x2", "⛁"},
                                                        {"waveform.path.ecg", "∿"},
                                                        {"exclamationmark.triangle", "⚠"},
                                                        {"exclamationmark.triangle.fill", "⚠"},
                                                        {"checkmark.circle", "✓"},
                                                        {"trash", "⌧"},
                                                        {"hammer", "⚒"},
                                                        {"hammer.fill", "⚒"},
                                                        {"xmark.circle", "⊗"},
                                                        {"xmark", "✕"},
                                                        {"link", "↗"},
                                                        {"paperplane", "➤"},
                                                        {"arrow.clockwise", "↻"},
                                                        {"arrow.up.forward.app", "↗"},
                                                        {"bell", "✉"},
                                                        {"paintpalette", "◐"},
                                                        {"wrench.and.screwdriver", "⚒"},
                                                        {"speedometer", "◷"},
                                                        // The profile and support sheets.
                                                        {"person.crop.circle", "◯"},
                                                        {"person.crop.circle.fill", "◉"},
                                                        {"lock.shield", "◈"},
                                                        {"lifepreserver.fill", "⊕"},
                                                        {"person.text.rectangle", "▤"},
                                                        {"envelope.badge.shield.half.filled", "✉"},
                                                        {"envelope.fill", "✉"},
                                                        {"key.fill", "⚷"},
                                                        {"bell.badge", "⚑"},
                                                        {"checkmark.seal.fill", "✓"},
                                                        {"checkmark.circle.fill", "✓"},
                                                        {"checkmark.shield", "✓"},
                                                        {"checkmark", "✓"},
                                                        {"exclamationmark.shield", "⚠"},
                                                        {"exclamationmark.circle.fill", "!"},
                                                        {"person.crop.circle.badge.clock", "◷"},
                                                        {"clock.badge.exclamationmark", "◷"},
                                                        {"line.3.horizontal.decrease", "≡"},
                                                        {"paperclip", "⌁"},
                                                        {"paperplane.fill", "➤"},
                                                        {"camera.fill", "◎"},
                                                        {"doc", "▯"},
                                                        {"photo", "▨"},
                                                        {"person.badge.key.fill", "⚷"},
                                                        {"pc", "▭"},
                                                        {"desktopcomputer", "▭"},
                                                        {"macbook", "▭"},
                                                        {"macmini", "▭"},
                                                        {"macstudio", "▭"},
                                                        {"macpro.gen3", "▭"}};
  const auto it = glyphs.find(systemImage);
  // A name without an entry gives a bullet, so a missing entry shows up as a plain dot and not as
  // a gap or an error.
  return it == glyphs.end() ? QString("•") : it->second;
}

// Sets up an empty layout. Neither rows nor the empty state appear until setEntries is called for
// the first time, even if the list is empty.
ProcessListWidget::ProcessListWidget(std::string title, std::string systemImage, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), systemImage_(std::move(systemImage)) {
  setObjectName("process-list");
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(14, 14, 14, 14);
  layout_->setSpacing(10);
}

// Replaces all rows if the list differs from the one shown, in content or in order; there is no
// update of single rows. An equal list returns early, which keeps text selected in a command from
// being lost at each refresh.
void ProcessListWidget::setEntries(const std::vector<ProcessScanEntry>& entries) {
  // entries_ starts out empty, so a first call with an empty list would compare equal and leave
  // the widget blank. shown_ lets that call through to build the empty state.
  if (shown_ && entries == entries_) return;
  shown_ = true;
  entries_ = entries;
  clearLayout(layout_);
  // The title is used to word the message, so lists with different titles can name what is
  // missing.
  if (entries_.empty()) layout_->addWidget(emptyState(qs(ProcessListView::emptyStateTitle(title_))));
  for (const auto& entry : entries_) layout_->addWidget(processRow(entry));
}

// Creates the page for a selection and fills it before handing it over. The parent owns the
// result. projectsSelection reaches just the projects page and settings just the settings page. A
// new Selection value needs a case of its own here, because the refresh after the switch requires
// a page.
WorkspacePage* makeWorkspacePage(AppStore::Selection selection, AppStore& store, QWidget* parent,
                                 ProjectsSelectionState* projectsSelection, const SettingsEnvironment* settings) {
  WorkspacePage* page = nullptr;
  switch (selection) {
    case AppStore::Selection::overview:
      page = new OverviewPage(store, parent);
      break;
    case AppStore::Selection::projects:
      page = new IDEProjectListView(store, projectsSelection, parent);
      break;
    case AppStore::Selection::servers:
      page = new ServersPage(parent);
      break;
    case AppStore::Selection::commands:
      page = new CommandsPage(parent);
      break;
    case AppStore::Selection::devices:
      page = new DevicesPage(store, parent);
      break;
    case AppStore::Selection::settings:
      page = new SettingsView(parent, settings);
      break;
  }
  // Done here and not in the constructors, several of which receive no store. The caller gets a
  // page that already shows current data.
  page->refresh(store);
  return page;
}

}  // namespace velmora::mac
