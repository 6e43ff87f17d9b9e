/*
 * Draws one project card and fills it with controls from a model that is replaced as a whole. The
 * constructor and update() store the model, and build() then throws away the old content widget
 * and lays out header, actions, install row and metrics again from that model, calling
 * serverControls() for the server group. Clicks leave through the shared table of callbacks or
 * through helpers that open a page or a folder; they never change the model, so a new state shows
 * only after the next update(). The background is painted separately, from the same model and the
 * palette.
 */
#include "overview_card.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "overview_card/overview_card_rules.hpp"
#include "overview_controls.hpp"
#include "overview_object_names.hpp"
#include "paint_cache.hpp"
#include "project_logo_view.hpp"
#include "projects_help_icon.hpp"
#include "server_log_windows.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace N = OverviewObjectNames;
namespace P = OverviewAppearancePalette;

// A rectangle with its own radius at the top and at the bottom corners.
QPainterPath cardShape(QRectF r, qreal top, qreal bottom) {
  // The outline runs clockwise from the top left. Qt counts arc angles counter-clockwise from
  // three o'clock, so each corner sweeps -90 degrees, starting at 90, 0, 270 and 180 in turn. Each
  // arc's box has sides of twice the radius, and the lines stop one radius short of the corner so
  // that they meet the arcs. The radii are taken as given: the caller must keep top plus bottom
  // within the height.
  QPainterPath path;
  path.moveTo(r.left() + top, r.top());
  path.lineTo(r.right() - top, r.top());
  path.arcTo(QRectF(r.right() - 2 * top, r.top(), 2 * top, 2 * top), 90, -90);
  path.lineTo(r.right(), r.bottom() - bottom);
  path.arcTo(QRectF(r.right() - 2 * bottom, r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 0, -90);
  path.lineTo(r.left() + bottom, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bottom, 2 * bottom, 2 * bottom), 270, -90);
  path.lineTo(r.left(), r.top() + top);
  path.arcTo(QRectF(r.left(), r.top(), 2 * top, 2 * top), 180, -90);
  path.closeSubpath();
  return path;
}

// Puts one lifecycle state on a button: symbol, spinner, enabled flag and texts. The glyph comes
// from the caller because the restart segment keeps a fixed arrow while the primary button's
// symbol follows its action.
void applyLifecycleButton(const OverviewCircleButton& button, const OverviewLifecycleButtonInputs& in,
                          std::string_view glyph) {
  button.glyph->setSymbol(qs(glyph));
  button.glyph->setLoading(in.isLoading);
  // A loading button is disabled even when its inputs call it enabled, so a second click cannot
  // send the same action while the first is under way.
  button.button->setEnabled(in.isEnabled && !in.isLoading);
  setControlTexts(button.button, lifecycleButtonTexts(in));
}

}  // namespace

// The outer layout is made once and stays for the card's life; build() only swaps the single
// content widget inside it, so the layout must exist before build() runs. The object name is also
// set only here, from the group the card starts with; update() does not renew it.
OverviewProjectCard::OverviewProjectCard(OverviewCardModel model, std::shared_ptr<const OverviewCardActions> actions,
                                         QWidget* parent)
    : QFrame(parent), model_(std::move(model)), actions_(std::move(actions)) {
  // Reads model_, not the parameter, which has already been moved from.
  setObjectName(N::forEntry(N::card, model_.group.id()));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  build();
}

// Returns whether anything changed. An equal model leaves the widgets alone, which matters because
// build() destroys them all, and with them keyboard focus, an open menu or a title being edited.
bool OverviewProjectCard::update(OverviewCardModel model) {
  if (model == model_) return false;
  model_ = std::move(model);
  build();
  // The base class must be named: update(OverviewCardModel) hides the QWidget overload without
  // arguments. The repaint is needed because the new model may change the logo or the corner
  // radii, which belong to the card's own surface and not to its children.
  QFrame::update();
  return true;
}

// The corners depend on the layout: 14 all round with detailed metrics, otherwise 17 at the top
// and 31 at the bottom. Dark or light is judged from the palette's window colour, so the card
// follows the palette it is given.
void OverviewProjectCard::paintEvent(QPaintEvent*) {
  const bool detailed = model_.showsDetailedMetrics;
  const qreal top = detailed ? 14 : 17, bottom = detailed ? 14 : 31;
  const bool dark = palette().color(QPalette::Window).lightnessF() < 0.5;
  const auto logo = projectLogoImage(model_.group.ide);
  QColor border = P::label(palette());
  border.setAlphaF(0.12);
  // The surface (the project's watermark under a white wash, clipped to the card) and its border
  // are drawn once per size, appearance and logo: cards repaint often and most look alike.
  const QString key = QString("card|%1|%2|%3|%4|%5")
                          .arg(dark)
                          .arg(detailed)
                          .arg(logo ? logo->cacheKey() : 0)
                          .arg(palette().color(QPalette::Window).rgba())
                          .arg(border.rgba());
  // Cards with equal keys can share one image. A new input to the drawing below that can differ
  // between cards therefore needs a place in the key, or a card could show another one's surface.
  const QImage surface = cachedPaint(*this, key, [&](QPainter& s) {
    // The one-point border is centred on its path, half inside and half outside. Insetting by 0.5
    // puts the whole stroke within the widget instead of cutting off its outer half.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Each radius is capped at half the height, so the two corners on a side cannot overlap. In a
    // compact card 40 high, r is 39 high: the bottom radius drops from 31 to 19.5, the top stays
    // 17, and together they take 36.5.
    const QPainterPath shape = cardShape(r, std::min(top, r.height() / 2), std::min(bottom, r.height() / 2));
    s.setClipPath(shape);
    s.fillPath(shape, palette().color(QPalette::Window));
    paintProjectWatermark(s, r, model_.group.ide, dark);
    // The clip has to go before the border is drawn, since it follows the same outline and would
    // cut away the outer half of the stroke. The wash needs no clip because it fills the shape
    // itself.
    s.setClipping(false);
    s.fillPath(shape, QColor(255, 255, 255, qRound(255 * (dark ? 0.1 : 0.6))));
    s.setPen(QPen(border, 1));
    s.drawPath(shape);
  });
  QPainter p(this);
  p.drawImage(QPointF(0, 0), surface);
}

// Builds the server group as a fixed-size holder whose children are placed by coordinates, as a
// plain row would not let them overlap. The holder has no parent yet; build() hands it to a
// layout, which adopts it. The click handlers hold copies of the entry, the callbacks and the
// dry-run flag, so a click acts on the state its button was drawn from.
QWidget* OverviewProjectCard::serverControls() {
  const auto& m = model_;
  const auto& entry = m.group.ide;
  const auto& state = m.lifecycleControls;
  const bool running = !m.group.servers.empty();
  const bool replacesRestartWithWeb = !m.showsDetailedMetrics;
  auto* holder = new QWidget;
  holder->setObjectName(N::forEntry(N::serverControls, entry.id()));
  holder->setFixedSize(68, 40);
  if (const auto help = serverControlsGroupHelp(state, entry, running, state.isServerStarting, state.isServerStopping,
                                                replacesRestartWithWeb))
    holder->setToolTip(qs(*help));
  holder->setAccessibleName("Server");
  const auto actions = actions_;
  const bool dryRun = m.dryRun;
  // The primary lifecycle button (start, stop or force stop, as the state says) at `x`.
  const auto addPrimary = [&](bool drawsSurface, int x) {
    // The symbol starts empty and is filled in by applyLifecycleButton below. The caller passes no
    // surface of its own when a shared capsule already lies behind the button.
    auto primary = makeCircleButton("", 14, drawsSurface, {42, 40}, holder);
    primary.button->move(x, 0);
    primary.button->setObjectName(N::forEntry(N::serverPrimary, entry.id()));
    // These inputs choose the glyph and are also captured by the handler, so the action that runs
    // is the one the button shows.
    const auto in = primaryButtonInputs(state, state.isServerStopping);
    applyLifecycleButton(primary, in, lifecycleGlyph(in.action));
    QObject::connect(primary.button, &QAbstractButton::clicked, primary.button, [actions, entry, in, dryRun] {
      if (actions->runServerAction) actions->runServerAction(in.action, entry, dryRun);
    });
    return primary;
  };
  switch (serverControlsChoice(state)) {
    case OverviewServerControlsChoice::nothing:
      break;
    case OverviewServerControlsChoice::applicationDropdown: {
      auto chooser = makeCircleButton("chevron.down", 13, true, {42, 40}, holder);
      // At 26 the 42-wide button ends at 68, the holder's right edge. The standalone button uses
      // the same offset, so the main control keeps its place whichever of them is shown.
      chooser.button->move(26, 0);
      chooser.button->setObjectName(N::forEntry(N::serverApplication, entry.id()));
      const bool hasApplications = !entry.selectableApplications().empty();
      chooser.button->setEnabled(state.applicationSelectionEnabled && hasApplications);
      setControlTexts(chooser.button, applicationDropdownTexts(state.applicationSelectionEnabled, hasApplications));
      // The menu belongs to the button and goes with it at the next build(). It is opened with
      // popup(), which returns at once, so no nested event loop is left running inside the click
      // handler.
      auto* menu = new QMenu(chooser.button);
      for (const auto& name : entry.selectableApplications())
        QObject::connect(menu->addAction(qs(name)), &QAction::triggered, menu, [actions, entry, name] {
          if (actions->setSelectedApplicationName) actions->setSelectedApplicationName(name, entry);
        });
      QObject::connect(chooser.button, &QAbstractButton::clicked, menu, [menu, button = chooser.button] {
        menu->popup(button->mapToGlobal(QPoint(0, button->height())));
      });
      break;
    }
    case OverviewServerControlsChoice::standaloneButton:
      addPrimary(true, 26);
      break;
    case OverviewServerControlsChoice::segmentedGroup: {
      // Overlapping circular segments on one capsule, 26 points apart: the log segment (with a
      // target, while the server runs), restart (or web) and the primary action.
      const bool showsLog = running && m.serverLogTarget.has_value();
      // Without the log, the secondary segment spans 0 to 32 and the primary 26 to 68. With it,
      // the log starts at 0, both others shift by 26, and the primary ends at 94, the widened
      // holder's edge. Neighbours 26 apart with a 32-wide segment overlap by 6.
      const int lead = showsLog ? 26 : 0;
      holder->setFixedSize(68 + lead, 40);
      // The capsule is created before the segments because later siblings are stacked above
      // earlier ones; made last, it would cover them. Its width of 62 plus the lead leaves 3
      // points free at either end of the holder.
      auto* capsule = new OverviewActionCapsule(holder);
      capsule->setAttribute(Qt::WA_TransparentForMouseEvents);
      capsule->setGeometry(1 + 2, 4, 62 + lead, 32);
      if (showsLog) {
        auto* log = makeServerLogViewerButton(*m.serverLogTarget, ServerLogViewerButtonPresentation::secondarySegment);
        log->setParent(holder);
        log->move(0, 0);
      }
      auto secondary = makeCircleButton("", 14, false, {32, 40}, holder);
      secondary.button->move(lead, 0);
      if (replacesRestartWithWeb) {
        secondary.button->setObjectName(N::forEntry(N::serverWeb, entry.id()));
        secondary.glyph->setSymbol("network");
        const auto endpoint = cardServerEndpoint(OverviewProcessGrouping::serverEndpoint(entry, m.group.servers),
                                                 m.runtimeStatus, m.browserTarget);
        // readyURL only tells whether the server's page is ready; the address that opens is
        // browserTarget. If the card is not actionable or the page is not ready, the target is
        // empty, and the enabled flag, the texts and the click all follow from that one value.
        const std::optional<Url> target =
            m.isActionable && endpoint && endpoint->readyURL ? m.browserTarget : std::nullopt;
        const bool enabled = isWebTargetOpenable(target, true);
        secondary.button->setEnabled(enabled);
        setControlTexts(secondary.button, webSegmentTexts(enabled));
        QObject::connect(secondary.button, &QAbstractButton::clicked, secondary.button,
                         [target] { openServerPage(target); });
      } else {
        secondary.button->setObjectName(N::forEntry(N::serverRestart, entry.id()));
        applyLifecycleButton(secondary, restartSegmentInputs(state), "arrow.clockwise");
        QObject::connect(secondary.button, &QAbstractButton::clicked, secondary.button, [actions, entry, dryRun] {
          if (actions->runServerAction) actions->runServerAction(OverviewServerAction::restart, entry, dryRun);
        });
      }
      // Added last, so it lies over the secondary segment where the two overlap.
      addPrimary(false, 26 + lead).glyph->setDisc(true);
      break;
    }
  }
  return holder;
}

// Rebuilds all content from model_. Deleting the old content widget also removes it from the outer
// layout and destroys its buttons and menus; the connections end with them, as each uses a child
// widget as its context. The rows are added to the column from top to bottom, so the order of the
// sections here is their order on screen.
void OverviewProjectCard::build() {
  delete content_;
  content_ = new QWidget(this);
  layout()->addWidget(content_);
  const auto& m = model_;
  const auto& entry = m.group.ide;
  const auto& id = entry.id();
  const auto actions = actions_;
  const auto metricsSource = OverviewProcessGrouping::resourceMetricsSource(m.group.servers, m.group.relatedProcesses);
  const auto endpoint = cardServerEndpoint(OverviewProcessGrouping::serverEndpoint(entry, m.group.servers),
                                           m.runtimeStatus, m.browserTarget);
  const bool compactStorage = usesCompactStorage(m.lifecycleControls.mode, endpoint.has_value(),
                                                 metricsSource.has_value(), m.runtimeInstallProgress.has_value());
  // Decides where the storage capsule goes, and makeStorage runs exactly once per build: in the
  // header without detailed metrics, in the footer with them, or alone in a last row when detailed
  // metrics meet compact storage. A change to one of these conditions has to keep the other two in
  // step.
  const bool footer = m.showsDetailedMetrics && !compactStorage;

  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, footer ? 6 : 11);
  column->setSpacing(0);

  // The storage capsule: reveals the project folder.
  const auto makeStorage = [&] {
    const auto label = storageLabel(entry.fields().diskUsage, true, m.showsDetailedMetrics, !m.showsLightningSwitch);
    auto* capsule = new OverviewCapsule(qs(label.value), m.showsDetailedMetrics ? "internaldrive" : "", true);
    if (label.isPending) capsule->setTextColor(P::secondaryLabel(palette()));
    capsule->setObjectName(N::forEntry(N::space, id));
    capsule->setEnabled(m.isActionable);
    const auto& usage = entry.fields().diskUsage;
    // A missing disk usage is read out as pending rather than as a size of zero.
    setControlTexts(capsule, {"Space", "Open folder for " + entry.displayName(),
                              usage ? IdeDiscoveryDiskUsage::storageSizeLabel(usage->usedBytes) : "Space pending", ""});
    QObject::connect(capsule, &QAbstractButton::clicked, capsule,
                     [root = entry.projectRoot()] { revealProjectFolder(root); });
    return capsule;
  };

  // 1. Header: status, title, and the storage capsule when there is no footer.
  auto* header = new QHBoxLayout;
  // The gap below the header is 17 with detailed metrics and 9 without.
  header->setContentsMargins(6, 6, 6, 6 + (m.showsDetailedMetrics ? 11 : 3));
  header->setSpacing(4);
  QWidget* status = nullptr;
  // Every case must set status, because it is dereferenced right after the switch. The indicators
  // made here are given the same 22 by 22 size, so the title does not shift when the state
  // changes.
  switch (statusIndicator(m.isAuthoritativeBuildActive, m.isActionable)) {
    case OverviewStatusIndicator::buildInProgress: {
      auto* hammer = new OverviewGlyph("hammer.fill", 11);
      hammer->setFixedSize(22, 22);
      hammer->setColor(systemColor(SystemColor::orange, palette()));
      setControlTexts(hammer, {"Project build in progress", "Project status", "Build in progress", ""});
      status = hammer;
      break;
    }
    case OverviewStatusIndicator::statusDot: {
      auto* dot = new OverviewStatusDot(m.runtimeStatus);
      // Invisible while an Application must be chosen; it keeps its place.
      if (m.needsApplicationSelection) {
        auto* effect = new QWidget;
        effect->setFixedSize(22, 22);
        effect->setAccessibleName("");
        delete dot;
        status = effect;
        setAccessibleValue(status, "");
      } else {
        status = dot;
      }
      break;
    }
    case OverviewStatusIndicator::refreshing: {
      auto* spinner = new OverviewGlyph("", 8);
      spinner->setFixedSize(22, 22);
      spinner->setLoading(true);
      setControlTexts(spinner, {"Refreshing project information", "Project status", "Refreshing", ""});
      status = spinner;
      break;
    }
  }
  status->setObjectName(N::forEntry(N::serverStatus, id));
  header->addWidget(status);
  // A new name goes only to the callback. The card's model keeps the old one until update() brings
  // another.
  auto* title = new OverviewEditableTitle(entry, [actions, entry](const std::string& name) {
    if (actions->setDisplayName) actions->setDisplayName(name, entry);
  });
  title->setObjectName(N::forEntry(N::title, id));
  title->setEnabled(m.isActionable);
  header->addWidget(title, 1);
  if (!m.showsDetailedMetrics) header->addWidget(makeStorage());
  column->addLayout(header);

  // 2. Actions: the workspace group and the server group.
  auto* actionsRow = new QHBoxLayout;
  actionsRow->setContentsMargins(12, 0, 12, 0);
  actionsRow->setSpacing(0);
  auto* workspace = new QWidget;
  workspace->setAccessibleName("Workspace");
  auto* workspaceRow = new QHBoxLayout(workspace);
  workspaceRow->setContentsMargins(0, 0, 0, 0);
  workspaceRow->setSpacing(7);
  auto copy = makeCircleButton("doc.on.doc.fill", 12, true, {32, 40});
  copy.button->setObjectName(N::forEntry(N::copyPath, id));
  copy.button->setEnabled(m.isActionable);
  const std::string copyHelp = copyFolderPathHelp(entry.displayName());
  setControlTexts(copy.button, {copyHelp, copyHelp, m.isActionable ? "Ready" : "Unavailable", ""});
  QObject::connect(copy.button, &QAbstractButton::clicked, copy.button,
                   [root = entry.projectRoot()] { copyProjectFolderPath(root); });
  workspaceRow->addWidget(copy.button);
  if (showsOpenIDEControls(entry, m.isOpeningIDE, m.isIDEOpen, m.isClosingIDE)) {
    const bool openEnabled = canOpenIDE(entry, m.isClosingIDE, m.isIDEOpenActionable);
    // While the IDE is open or closing, the open and close buttons share one capsule. Otherwise
    // the open button stands alone and draws its own surface, and no close button is made.
    const bool shared = m.isIDEOpen || m.isClosingIDE;
    auto open = makeCircleButton("IJ", 10, !shared, {42, 40});
    open.button->setObjectName(N::forEntry(N::openIDE, id));
    open.glyph->setDisc(m.isIDEOpen);
    open.glyph->setLoading(m.isOpeningIDE);
    open.button->setEnabled(openEnabled && !m.isOpeningIDE);
    setControlTexts(open.button,
                    openIDEButtonTexts(openEnabled, m.isOpeningIDE, m.isIDEOpen,
                                       openIDEDisabledHelpText(m.isClosingIDE, m.isIDEOpenActionable, m.isActionable)));
    QObject::connect(open.button, &QAbstractButton::clicked, open.button, [actions, entry] {
      if (actions->openIDE) actions->openIDE(entry);
    });
    auto* ide = new QWidget;
    auto* ideRow = new QHBoxLayout(ide);
    ideRow->setContentsMargins(0, 0, 0, 0);
    // The negative spacing makes the two buttons overlap like the server segments: 42 plus 32
    // minus 6 gives 68. The capsule is not in this row's layout, so it is placed by hand, from 5
    // to 67 within that width.
    ideRow->setSpacing(-6);
    if (shared) {
      auto* capsule = new OverviewActionCapsule(ide);
      capsule->setAttribute(Qt::WA_TransparentForMouseEvents);
      capsule->setGeometry(5, 4, 62, 32);
    }
    ideRow->addWidget(open.button);
    if (shared) {
      // The IDE cannot be closed from here while the model counts as running. An ongoing close is
      // kept apart from this flag, so the texts can tell the two reasons for a disabled button
      // apart.
      const bool closeEnabled = m.isActionable && !m.isRunning;
      auto close = makeCircleButton("xmark", 11, false, {32, 40});
      close.button->setObjectName(N::forEntry(N::closeIDE, id));
      close.glyph->setLoading(m.isClosingIDE);
      close.button->setEnabled(closeEnabled && !m.isClosingIDE);
      setControlTexts(close.button, closeIDEButtonTexts(entry.displayName(), closeEnabled, m.isClosingIDE));
      QObject::connect(close.button, &QAbstractButton::clicked, close.button, [actions, entry] {
        if (actions->closeIDE) actions->closeIDE(entry);
      });
      ideRow->addWidget(close.button);
    }
    workspaceRow->addWidget(ide);
  }
  actionsRow->addWidget(workspace);
  actionsRow->addStretch(1);
  actionsRow->addSpacing(9);
  // The switch belongs to the selected application, so it is left out while one still has to be
  // chosen.
  if (m.showsLightningSwitch && !m.needsApplicationSelection) {
    // Writing is held back while the project runs, its IDE opens or closes, or an environment or
    // port save is pending.
    const bool interactive = !m.isRunning && !m.isOpeningIDE && !m.isClosingIDE && !m.isEnvironmentSavePending &&
                             !m.isApplicationPortSavePending;
    const auto fast = applicationPropertiesSwitch(entry, entry.fastServerMode(entry.applicationName()),
                                                  m.fastServerModeEnabled, m.isFastServerModeUpdating, interactive);
    auto* jumperButton = new FastServerModeJumper(m.fastServerModeEnabled, m.isFastServerModeUpdating);
    struct {
      QAbstractButton* button;
    } jumper{jumperButton};
    jumper.button->setObjectName(N::forEntry(N::fastServerMode, id));
    jumper.button->setEnabled(fast.isControllable && !m.isFastServerModeUpdating);
    setControlTexts(jumper.button, fast.texts);
    QObject::connect(jumper.button, &QAbstractButton::clicked, jumper.button,
                     [actions, entry, on = m.fastServerModeEnabled, fast, updating = m.isFastServerModeUpdating] {
                       // The button is enabled by isControllable, not by this flag, so a click can
                       // arrive when writing is not allowed; it is dropped here. An accepted click
                       // sends the opposite of the value the switch was built with and leaves the
                       // model alone.
                       if (!fast.isInteractiveWrite || updating) return;
                       if (actions->setFastServerModeApplicationProperties)
                         actions->setFastServerModeApplicationProperties(!on, entry);
                     });
    actionsRow->addWidget(jumper.button);
    if (fast.warningSummary) {
      // The warning sits over the switch's top trailing corner.
      auto* warning = new ProjectsHoverHelpIcon({*fast.warningSummary,
                                                 std::nullopt,
                                                 {},
                                                 "Overview lightning properties warning",
                                                 "ide-fast-server-mode-warning-" + id,
                                                 "exclamationmark.triangle.fill",
                                                 systemColor(SystemColor::orange, palette()),
                                                 false},
                                                jumper.button);
      // The icon is a child of the switch and not an item of the row, so it takes no room there.
      // The width is read before any layout has run, so the switch must set its own size when
      // constructed.
      warning->move(jumper.button->width() - 16, -2);
    }
    actionsRow->addSpacing(11);
  }
  actionsRow->addWidget(serverControls());
  column->addLayout(actionsRow);

  // 3. The runtime install row.
  if (m.runtimeInstallProgress) {
    auto* install = new PortableRuntimeInstallProgressView(*m.runtimeInstallProgress);
    install->setObjectName(N::forEntry(N::runtimeInstallProgress, id));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 11, 6, 0);
    row->addWidget(install);
    column->addLayout(row);
  }

  // 4. The metrics footer, or the storage capsule alone in the corner.
  if (footer) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 11, 6, 0);
    row->setSpacing(4);
    if (metricsSource) {
      if (const auto cpu = cpuMetricLabel(metricsSource->entry, !m.showsLightningSwitch)) {
        auto* capsule = new OverviewCapsule(qs(*cpu), "cpu", false);
        capsule->setObjectName(N::forEntry(N::cpu, id));
        // The help and spoken value use the entry's own CPU label and fall back to the text on the
        // capsule when there is none.
        const std::string full = metricsSource->entry.cpuPercentLabel().value_or(*cpu);
        setControlTexts(capsule, {"CPU", "CPU " + full, full, ""});
        row->addWidget(capsule);
      }
      if (const auto memory = memoryMetricLabel(metricsSource->entry, !m.showsLightningSwitch)) {
        auto* capsule = new OverviewCapsule(qs(*memory), "memorychip", false);
        capsule->setObjectName(N::forEntry(N::memory, id));
        // memoryBytes is dereferenced without a check here, so memoryMetricLabel must return a
        // label only when the value is set.
        const std::string full = IdeDiscoveryDiskUsage::storageSizeLabel(*metricsSource->entry.memoryBytes);
        setControlTexts(capsule, {"RAM", "RAM " + full, full, ""});
        row->addWidget(capsule);
      }
    }
    row->addStretch(1);
    row->addWidget(makeStorage());
    if (endpoint) {
      // Opening needs both a ready page and a target. On port 8080 the badge then reads "Open
      // server page on port 8080" and gets a click handler; otherwise it reads "Server port 8080"
      // and gets none. Its colour depends on readyURL alone.
      const bool linked = endpoint->readyURL.has_value() && m.browserTarget.has_value();
      auto* badge = new OverviewCapsule("", "network", linked);
      badge->setRound(true);
      // Drawn ready once the server page can be opened.
      if (!endpoint->readyURL) badge->setTextColor(P::secondaryLabel(palette()));
      badge->setObjectName(N::forEntry(N::endpoint, id));
      badge->setEnabled(m.isActionable);
      const std::string label = linked ? "Open server page on port " + endpoint->port : "Server port " + endpoint->port;
      setControlTexts(badge, {"Web", label, linked ? "Opens in the default browser" : "", ""});
      if (linked)
        QObject::connect(badge, &QAbstractButton::clicked, badge,
                         [target = m.browserTarget] { openServerPage(target); });
      row->addWidget(badge);
    }
    column->addLayout(row);
  } else if (m.showsDetailedMetrics) {
    // The stretch pushes the capsule to the right corner, where the footer would have it too. The
    // row has no top margin, unlike the footer's 11.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(6, 0, 6, 0);
    row->addStretch(1);
    row->addWidget(makeStorage());
    column->addLayout(row);
  }
}

}  // namespace velmora::mac
