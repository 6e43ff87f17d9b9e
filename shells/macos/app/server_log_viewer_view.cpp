/*
 * Builds the page that shows one server's log: header, find bar, status banner, transcript table
 * and footer, plus a separate page for when access is revoked. Data runs in a loop. User actions
 * and new store scans go into the view model, the model's observer schedules a refresh, and
 * refresh() copies the model's state back into the widgets, so most handlers change the model and
 * leave the widgets alone. The store's scans reach the model only once the page has been shown.
 * The observer captures the page, so the destructor must detach it before the model is closed.
 */
#include "server_log_viewer_view.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "platform/app_bundle.hpp"
#include "runner/engine_binary_locator.hpp"
#include "server_log_windows.hpp"
#include "server_ops/server_log_viewer_presentation.hpp"
#include "system_colors.hpp"
#include "transcript_typography.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace Viewer = ServerLogViewerPresentation;

// The symbols of the status table, as glyphs the bundled fonts carry.
QString glyph(std::string_view systemImage) {
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program, so the map can hold them without copying. A name missing from the table falls
  // through to the bullet below.
  static const std::map<std::string_view, QString> glyphs = {{"exclamationmark.triangle", "⚠"},
                                                             {"arrow.triangle.2.circlepath", "⟳"},
                                                             {"dot.radiowaves.left.and.right", "◉"},
                                                             {"stop.circle", "◼"},
                                                             {"xmark.octagon", "✖"},
                                                             {"clock", "◷"}};
  const auto it = glyphs.find(systemImage);
  return it == glyphs.end() ? QString("•") : it->second;
}

// The secondary case leaves the switch and takes the palette's placeholder colour, the same role
// that secondary() gives its labels, so such a status looks like the rest of the muted text.
QColor statusColor(ServerLogStatusColor color, const QPalette& palette) {
  switch (color) {
    case ServerLogStatusColor::orange:
      return systemColor(SystemColor::orange, palette);
    case ServerLogStatusColor::green:
      return systemColor(SystemColor::green, palette);
    case ServerLogStatusColor::red:
      return systemColor(SystemColor::red, palette);
    case ServerLogStatusColor::secondary:
      break;
  }
  return palette.color(QPalette::PlaceholderText);
}

// Writes a colour as style sheet text with its own alpha replaced by the given one: red 255, green
// 149, blue 0 with 0.09 becomes "rgba(255, 149, 0, 0.09)". arg() formats the fraction with a point
// whatever the locale, which the style sheet syntax needs.
QString rgba(QColor color, double alpha) {
  return QString("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

// Returns a muted label without a parent; the layout it is added to gives it one. With an empty
// style no style sheet is set, so the label keeps the inherited font.
QLabel* secondary(const QString& text, const QString& name, const QString& style = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setForegroundRole(QPalette::PlaceholderText);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// A tool button that says what it does through its tooltip and accessible name.
QToolButton* namedToolButton(const QString& symbol, const QString& help, const QString& accessibleName,
                             const QString& name) {
  auto* button = new QToolButton;
  button->setObjectName(name);
  button->setText(symbol);
  button->setToolTip(help);
  button->setAccessibleName(accessibleName);
  return button;
}

// The size in this style sheet is also search text: buildHeader() replaces "font-size: 13px" to
// enlarge one button. If the wording here changes, that replacement finds nothing and the glyph
// stays small.
QToolButton* headerButton(const QString& symbol, const QString& help, const QString& accessibleName,
                          const QString& name) {
  auto* button = namedToolButton(symbol, help, accessibleName, name);
  button->setFixedSize(26, 26);
  button->setAutoRaise(true);
  button->setStyleSheet(
      "QToolButton { border-radius: 7px; background: rgba(127, 127, 127, 0.11); font-weight: 600; font-size: 13px; }");
  return button;
}

// Ends in a semicolon so that further declarations can be appended, as refresh() does with the
// colour of a failed search.
const QString kMonospaceCaption = "font-family: monospace; font-size: 11px;";

}  // namespace

ServerLogViewerView::ServerLogViewerView(StoreBridge& bridge, ServerLogViewerTarget target, QWidget* parent)
    : QWidget(parent), bridge_(bridge), target_(std::move(target)) {
  setObjectName("server-log-viewer");
  AppStore& store = bridge_.store();
  ServerLogViewerDependencies dependencies;
  // A plain address inside the store, not a share in it, so the store has to outlive the model
  // made below.
  dependencies.actor = &store.actor();
  dependencies.client = std::make_shared<ServerLogStreamClient>(std::make_shared<EngineCommandRunner>());
  dependencies.measurer = std::make_shared<TranscriptTextMeasurer>();
  // Looked up anew for every stream, the way the store finds the engine.
  dependencies.resolveEngine = [] {
    // The error_code form returns an empty path when the working directory can't be read, where
    // the other form would throw out of the stream start. The lambda captures nothing, so it
    // doesn't depend on the page's lifetime.
    std::error_code ec;
    return EngineBinaryLocator::resolve(EngineBinaryLocator::processEnvironment(), AppBundle::main(),
                                        std::filesystem::current_path(ec).string());
  };
  // Takes a copy of target_, since the parameter was already moved from in the initializer list
  // and the page still needs its own for the names in the header.
  model_ = ServerLogViewerViewModel::make(target_, std::move(dependencies));
  // Set before the widgets exist, which works because a notification only starts a zero timer:
  // refresh() can't run from it until control is back in the event loop, after the constructor has
  // finished.
  model_->setObserver([this] { scheduleRefresh(); });

  setMinimumSize(ServerLogTabGroupWindow::minimumWidth, ServerLogTabGroupWindow::minimumHeight);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addWidget(divider());
  findBar_ = buildFindBar();
  column->addWidget(findBar_);
  banner_ = buildBanner();
  column->addWidget(banner_);

  auto* content = new QWidget;
  auto* stack = new QGridLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  table_ = new ServerLogTranscriptTable;
  noTranscript_ = new QWidget;
  noTranscript_->setObjectName("server-log-no-transcript");
  stack->addWidget(table_, 0, 0);
  stack->addWidget(noTranscript_, 0, 0);
  emptyState_ = new QWidget;
  emptyState_->setObjectName("server-log-empty-state");
  // The empty state takes no clicks or scrolls from the table under it.
  emptyState_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* emptyColumn = new QVBoxLayout(emptyState_);
  emptyColumn->setSpacing(7);
  emptyHeadline_ = new QLabel;
  emptyHeadline_->setObjectName("server-log-empty-headline");
  emptyHeadline_->setStyleSheet("font-weight: 600;");
  emptyMessage_ = secondary({}, "server-log-empty-message");
  emptyMessage_->setWordWrap(true);
  emptyColumn->addWidget(emptyHeadline_);
  emptyColumn->addWidget(emptyMessage_);
  emptyState_->setMinimumSize(420, 180);
  // Takes up the spare height of the 180-pixel minimum, so the headline and message stay together
  // at the top of the centred block.
  emptyColumn->addStretch(1);
  stack->addWidget(emptyState_, 0, 0, Qt::AlignCenter);
  column->addWidget(content, 1);
  column->addWidget(divider());
  column->addWidget(buildFooter());

  // Ctrl+F everywhere in the page; the bar's own keys only while the bar shows.
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
  // Limits the key to focus inside this page. With a window-wide context, two pages in one window
  // would both claim Ctrl+F, and Qt fires neither action when a shortcut is ambiguous.
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] { openFind(); });
  nextShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this);
  previousShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G), this);
  closeFindShortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  for (auto* shortcut : {nextShortcut_, previousShortcut_, closeFindShortcut_}) {
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  }
  connect(nextShortcut_, &QShortcut::activated, this, [this] { model_->selectFindMatch(1); });
  connect(previousShortcut_, &QShortcut::activated, this, [this] { model_->selectFindMatch(-1); });
  // Same steps as the bar's close button. Focus moves to the table because the field that probably
  // held it is about to be hidden.
  connect(closeFindShortcut_, &QShortcut::activated, this, [this] {
    model_->dismissFind();
    table_->setFocus();
  });
  // Has to come last: refresh() dereferences the widgets and shortcuts created above. It gives the
  // page a complete state before the first scan reaches the model.
  refresh();
}

// The observer goes first so that nothing close() reports can schedule a refresh of a page being
// destroyed. The table then drops its cached pages, after the model has closed.
ServerLogViewerView::~ServerLogViewerView() {
  model_->setObserver(nullptr);
  model_->close();
  table_->detach();
}

// Only the project name and the status capsule are kept as members, because they change later. The
// application name comes from the fixed target and is set once here.
QWidget* ServerLogViewerView::buildHeader() {
  auto* header = new QWidget;
  header->setObjectName("server-log-header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* symbol = secondary("›_", "server-log-symbol", "font-family: monospace; font-weight: 700; font-size: 17px;");
  row->addWidget(symbol);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  projectName_ = new QLabel;
  projectName_->setObjectName("server-log-project-name");
  projectName_->setStyleSheet("font-weight: 600;");
  names->addWidget(projectName_);
  names->addWidget(secondary(qs(target_.applicationName()), "server-log-application", kMonospaceCaption));
  row->addLayout(names);
  row->addStretch(1);
  auto* merge = headerButton("❐", "Merge all Server Logs windows into tabs", "Merge Server Logs windows into tabs",
                             "server-log-merge");
  connect(merge, &QToolButton::clicked, this, [this] {
    // The hosting window, once the page sits in one.
    if (auto* coordinator = ServerLogWindowCoordinator::shared(); coordinator && window() != this)
      coordinator->mergeAll(window());
  });
  row->addWidget(merge);
  auto* find = headerButton("⌕", "Find in the complete current transcript (Ctrl+F)", "Find in logs", "server-log-find");
  // The magnifier glyph draws small beside the others.
  find->setStyleSheet(find->styleSheet().replace("font-size: 13px", "font-size: 19px"));
  connect(find, &QToolButton::clicked, this, [this] { openFind(); });
  row->addWidget(find);
  capsule_ = new QLabel;
  capsule_->setObjectName("server-log-status");
  capsule_->setAccessibleName("Log status");
  row->addWidget(capsule_);
  return header;
}

QWidget* ServerLogViewerView::buildFindBar() {
  auto* bar = new QWidget;
  bar->setObjectName("server-log-find-bar");
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* strip = new QWidget;
  strip->setAutoFillBackground(true);
  strip->setBackgroundRole(QPalette::AlternateBase);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  row->addWidget(secondary("⌕", "server-log-find-symbol", "font-size: 19px;"));
  findField_ = new QLineEdit;
  findField_->setObjectName("server-log-find-field");
  findField_->setPlaceholderText("Find");
  findField_->setFont(ServerLogTranscriptTypography::makeFont());
  // textEdited reports the user's typing but not setText(), so when refresh() writes the model's
  // query into the field it doesn't come back here as a new query.
  connect(findField_, &QLineEdit::textEdited, this,
          [this](const QString& text) { model_->setFindQuery(text.toStdString()); });
  connect(findField_, &QLineEdit::returnPressed, this, [this] { model_->selectFindMatch(1); });
  row->addWidget(findField_, 1);
  // The help text doubles as the accessible name, since labels such as ".*" say little when read
  // aloud. Capturing by reference is fine because the helper is used only while the bar is being
  // built.
  const auto modeButton = [&](const QString& label, const QString& help, const QString& name) {
    auto* button = namedToolButton(label, help, help, name);
    button->setCheckable(true);
    button->setMinimumSize(24, 22);
    button->setStyleSheet(
        "QToolButton { font-family: monospace; font-size: 11px; font-weight: 600; padding: 0 3px; border-radius: 5px;"
        " border: 1px solid rgba(127, 127, 127, 0.2); }"
        "QToolButton:checked { color: palette(highlight); border-color: palette(highlight);"
        " background: rgba(10, 132, 255, 0.13); }");
    row->addWidget(button);
    return button;
  };
  regexButton_ = modeButton(".*", "Use regular expression", "server-log-find-regex");
  // The click has already flipped the button's own checked state, but the model decides: refresh()
  // sets the check mark again from the model's mode. Focus returns to the field so typing can go
  // on.
  connect(regexButton_, &QToolButton::clicked, this, [this] {
    model_->toggleFindMode();
    findField_->setFocus();
  });
  caseButton_ = modeButton("Aa", "Match case", "server-log-find-case");
  connect(caseButton_, &QToolButton::clicked, this, [this] {
    model_->toggleFindCaseSensitivity();
    findField_->setFocus();
  });
  findResult_ = secondary({}, "server-log-find-result", kMonospaceCaption);
  // The minimum width and right alignment keep the field and the buttons from shifting while short
  // results change, for instance as a count gains a digit.
  findResult_->setMinimumWidth(74);
  findResult_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(findResult_);
  const auto navigation = [&](const QString& symbol, const QString& help, const QString& accessibleName,
                              const QString& name) {
    auto* button = namedToolButton(symbol, help, accessibleName, name);
    button->setAutoRaise(true);
    row->addWidget(button);
    return button;
  };
  previousButton_ = navigation("⌃", "Previous match (Shift+Ctrl+G)", "Previous match", "server-log-find-previous");
  connect(previousButton_, &QToolButton::clicked, this, [this] { model_->selectFindMatch(-1); });
  nextButton_ = navigation("⌄", "Next match (Ctrl+G)", "Next match", "server-log-find-next");
  connect(nextButton_, &QToolButton::clicked, this, [this] { model_->selectFindMatch(1); });
  auto* close = navigation("✕", "Close Find", "Close Find", "server-log-find-close");
  connect(close, &QToolButton::clicked, this, [this] {
    model_->dismissFind();
    table_->setFocus();
  });
  column->addWidget(strip);
  column->addWidget(divider());
  return bar;
}

// The parts are aligned to the top so that the symbol and Retry stay level with the first line
// when a long message wraps. The contents are filled in by refresh(), which also hides the banner
// when there is nothing to explain.
QWidget* ServerLogViewerView::buildBanner() {
  auto* banner = new QWidget;
  banner->setObjectName("server-log-banner");
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(16, 9, 16, 9);
  row->setSpacing(8);
  bannerSymbol_ = new QLabel;
  row->addWidget(bannerSymbol_, 0, Qt::AlignTop);
  bannerText_ = secondary({}, "server-log-banner-text");
  bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bannerText_->setWordWrap(true);
  row->addWidget(bannerText_, 1, Qt::AlignTop);
  retryButton_ = new QPushButton("Retry");
  retryButton_->setObjectName("server-log-retry");
  connect(retryButton_, &QPushButton::clicked, this, [this] {
    // Passes the store's present scan rather than lastSnapshot_, and leaves lastSnapshot_ as it
    // is, so the next differing scan still goes through storeChanged() as usual.
    if (!model_->isClosed()) model_->retry(bridge_.store().processPresentation().snapshot);
  });
  row->addWidget(retryButton_, 0, Qt::AlignTop);
  return banner;
}

QWidget* ServerLogViewerView::buildFooter() {
  auto* footer = new QWidget;
  footer->setObjectName("server-log-footer");
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(16, 8, 16, 8);
  row->setSpacing(12);
  footerPID_ = secondary({}, "server-log-footer-pid", kMonospaceCaption);
  footerLines_ = secondary({}, "server-log-footer-lines", kMonospaceCaption);
  footerBytes_ = secondary({}, "server-log-footer-bytes", kMonospaceCaption);
  footerDropped_ = secondary({}, "server-log-footer-dropped", kMonospaceCaption);
  footerSource_ = secondary({}, "server-log-footer-source", kMonospaceCaption);
  // The source label is left out of this loop because it goes in after the stretch, which pushes
  // it to the right edge.
  for (auto* label : {footerPID_, footerLines_, footerBytes_, footerDropped_}) row->addWidget(label);
  row->addStretch(1);
  row->addWidget(footerSource_);
  return footer;
}

// Worked out from the store's discovered IDEs on each call, so the name can change while the page
// is open; storeChanged() compares it with the last one.
QString ServerLogViewerView::displayProjectName() const {
  return qs(Viewer::displayProjectName(target_, bridge_.store().discovery().overviewIDEs()));
}

// Refreshes at once instead of waiting for the observer's timer: the bar must be visible and the
// field must hold the model's query before it takes focus and its text is selected for overtyping.
void ServerLogViewerView::openFind() {
  if (!model_->isClosed()) model_->presentFind();
  refresh();
  findField_->setFocus();
  findField_->selectAll();
}

// Qt sends this on every show, including after the page was hidden, but only the first one counts.
// The flag must be set before storeChanged(), which otherwise returns before it hands the scan to
// the model.
void ServerLogViewerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  storeChanged();
}

void ServerLogViewerView::storeChanged() {
  const QString title = displayProjectName();
  // Runs even before the page has been shown, so its host can have the title early. The new title
  // is stored before the callback, so a nested call finds no change and stops. The callback is
  // optional, and calling an empty one would throw.
  if (title != title_) {
    title_ = title;
    projectName_->setText(title);
    if (onTitleChange) onTitleChange(title);
  }
  if (!appeared_) return;
  // The model follows every new scan; the first look streams at once.
  const auto& snapshot = bridge_.store().processPresentation().snapshot;
  // Lets through the first scan and then only changes: scans A, A, B reach the model as A and B.
  // The scan is copied into lastSnapshot_ because the reference follows the store.
  if (lastSnapshot_ && *lastSnapshot_ == snapshot) return;
  lastSnapshot_ = snapshot;
  model_->update(snapshot);
}

// Merges bursts: if the model reports fifty changes before the event loop runs again, the first
// starts the timer and the other forty-nine return here. With the page as the timer's context, a
// pending refresh is dropped when the page is destroyed.
void ServerLogViewerView::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void ServerLogViewerView::refresh() {
  // Cleared first, so a change reported while this refresh is running schedules another one
  // instead of being lost.
  refreshPending_ = false;
  const ServerLogViewerViewModel& m = *model_;
  const auto status = ServerLogStatusPresentation::of(m.status());
  const QColor color = statusColor(status.color, palette());
  capsule_->setText(glyph(status.systemImage) + " " + qs(status.capsuleTitle));
  capsule_->setAccessibleDescription(qs(status.capsuleTitle));
  capsule_->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 11px; padding: 5px 9px;"
                                  " font-size: 11px; font-weight: 600; }")
                              .arg(color.name(), rgba(color, 0.09)));

  // The find bar and its keys.
  const bool findShown = m.isFindPresented();
  findBar_->setVisible(findShown);
  // While the bar is hidden these keys are switched off, which leaves Escape and the others free
  // for whatever else in the window handles them.
  for (auto* shortcut : {nextShortcut_, previousShortcut_, closeFindShortcut_}) shortcut->setEnabled(findShown);
  // Writes only on a difference. Setting the same text again would move the cursor to the end and
  // clear the undo history while the user is typing.
  if (findField_->text().toStdString() != m.findQuery()) findField_->setText(qs(m.findQuery()));
  // setChecked() doesn't emit clicked, so copying the model's mode into the buttons can't toggle
  // it again.
  regexButton_->setChecked(m.findMode() == ServerLogSearchMode::regularExpression);
  caseButton_->setChecked(m.isFindCaseSensitive());
  findResult_->setText(qs(m.findResultLabel()));
  findResult_->setToolTip(qs(m.findResultHelp()));
  findResult_->setStyleSheet(kMonospaceCaption +
                             (m.searchResult().error
                                  ? QString(" color: %1;").arg(systemColor(SystemColor::red, palette()).name())
                                  : QString()));
  previousButton_->setEnabled(m.canNavigateFindMatches());
  nextButton_->setEnabled(m.canNavigateFindMatches());

  // The banner explains every state that is not connecting, streaming or waiting.
  const auto detail = m.status().detailMessage();
  banner_->setVisible(detail.has_value());
  if (detail) {
    bannerSymbol_->setText(glyph(status.systemImage));
    bannerSymbol_->setStyleSheet(QString("color: %1;").arg(color.name()));
    bannerText_->setText(qs(*detail));
    // The selector names the banner itself; a bare background rule would be inherited as a style
    // by its label and button, and each would paint the tint again.
    banner_->setStyleSheet(QString("QWidget#server-log-banner { background: %1; }").arg(rgba(color, 0.055)));
    retryButton_->setVisible(status.offersRetry);
  }

  const auto& snapshot = m.transcriptSnapshot();
  // Both are needed: the transcript is what rows are read from, and the snapshot says how far they
  // reach. Without them the table is hidden and not updated.
  const bool hasTable = m.transcript() && snapshot;
  table_->setVisible(hasTable);
  noTranscript_->setVisible(!hasTable);
  if (hasTable) {
    table_->update(m.transcript(), snapshot, m.searchResult(), m.selectedFindMatch(), m.findNavigationRevision(),
                   m.hasActiveFindQuery());
  }
  // Not the opposite of hasTable. Without a snapshot the message lies over the blank widget; with
  // a transcript and a snapshot of 0 lines it lies over the visible table; from 1 line on it is
  // hidden.
  const bool empty = !snapshot || snapshot->lineCount == 0;
  emptyState_->setVisible(empty);
  if (empty) {
    emptyHeadline_->setText(qs(status.emptyStateHeadline));
    emptyMessage_->setText(qs(status.emptyStateMessage));
  }

  const auto footer = Viewer::footer(m.displayedPID(), snapshot, m.sourceLabel());
  // Fields the footer lacks are hidden and also emptied, so an old PID, drop count or source
  // doesn't linger in a hidden label.
  footerPID_->setVisible(footer.pid.has_value());
  footerPID_->setText(qs(footer.pid.value_or("")));
  footerLines_->setText(qs(footer.lines));
  footerBytes_->setText(qs(footer.bytes));
  footerDropped_->setVisible(footer.dropped.has_value());
  footerDropped_->setText(qs(footer.dropped.value_or("")));
  footerSource_->setVisible(footer.source.has_value());
  footerSource_->setText(qs(footer.source.value_or("")));
  footerSource_->setToolTip(qs(footer.source.value_or("")));
}

// A static page with no model or stream behind it; its text is fixed when it is made, so a
// different account state needs a new page. It is returned without a parent, for the caller to
// place.
QWidget* makeServerLogAccessRevokedView(const ServerLogViewerTarget& target, const AccountAuthState& state) {
  auto* view = new QWidget;
  view->setObjectName("server-log-access");
  view->setMinimumSize(ServerLogTabGroupWindow::minimumWidth, ServerLogTabGroupWindow::minimumHeight);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(12);
  column->addStretch(1);
  // Centres twice: the text inside the label, and the label in the column. It returns the label so
  // that the caller can go on to name and style it.
  const auto centred = [&](QLabel* label) {
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    return label;
  };
  centred(secondary("🔒", "server-log-access-symbol", "font-size: 28px;"));
  auto* title = centred(new QLabel(qs(Viewer::accessTitle)));
  title->setObjectName("server-log-access-title");
  title->setStyleSheet("font-weight: 600;");
  auto* message = centred(secondary(qs(Viewer::accessMessage(state)), "server-log-access-message"));
  message->setWordWrap(true);
  // Wrapping needs this limit, or a long message could run as wide as the window.
  message->setMaximumWidth(420);
  auto* project = centred(new QLabel(qs(target.displayTitle())));
  project->setObjectName("server-log-access-project");
  project->setStyleSheet("font-size: 11px; font-weight: 600;");
  centred(secondary(qs(target.applicationName()), "server-log-access-application", kMonospaceCaption));
  // Pairs with the stretch at the top, and the two share the spare height equally, which centres
  // the block vertically.
  column->addStretch(1);
  return view;
}

}  // namespace velmora::mac
