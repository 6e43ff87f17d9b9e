// The IDE plug-ins sheet.

#include "ide_plugins_sheet.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "plain_label.hpp"
#include "project_config_object_names.hpp"
#include "system_colors.hpp"

namespace velmora::mac {

namespace {

namespace C = ProjectConfigObjectNames;
namespace P = OverviewAppearancePalette;

QString pluginText(const std::string& text) { return QString::fromStdString(text); }

QLabel* pluginLabel(const QString& text, qreal scale = 1.0, bool secondary = false,
                    QFont::Weight weight = QFont::Normal) {
  return scaledPlainLabel(text, scale, secondary, weight);
}

// Starts from the label's own palette so that its other colour roles stay as they were.
void colorLabel(QLabel* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

// Equal stretches above and below hold the widgets at mid-height. The layout makes them children
// of the page, which itself has no parent until the caller places it.
QWidget* centredColumn(std::initializer_list<QWidget*> widgets, int spacing, const char* objectName) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* column = new QVBoxLayout(page);
  column->setSpacing(spacing);
  column->addStretch(1);
  for (auto* w : widgets) column->addWidget(w, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return page;
}

// A filled rectangle behind a banner.
class PluginsBanner final : public QWidget {
 public:
  // The colour is fixed at construction; a later palette change does not reach the banner.
  PluginsBanner(QColor color, qreal alpha) : color_(color), alpha_(alpha) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::withAlpha(color_, alpha_));
  }

 private:
  QColor color_;
  qreal alpha_;
};

}  // namespace

// Size is in logical units and ratio scales the backing store: 38 at ratio 2 gives 76 by 76
// pixels, while the drawing below still works in units of 38. An icon that is absent, has no data
// or does not decode leaves the image null, which selects the gradient with initials.
QPixmap idePluginIconPixmap(const IDEPlugin& plugin, int size, qreal ratio) {
  QPixmap out(QSize(size, size) * ratio);
  out.setDevicePixelRatio(ratio);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The half-unit inset keeps the one-unit border, which is centred on this frame, inside the
  // pixmap instead of cutting off its outer half.
  const QRectF frame(0.5, 0.5, size - 1, size - 1);
  QPainterPath clip;
  clip.addRoundedRect(frame, size * 0.22, size * 0.22);
  const QPalette pal;
  // Shows through wherever the icon has transparent pixels or does not fill the frame.
  p.fillPath(clip, P::controlSurface(pal));
  QImage image;
  if (plugin.icon)
    if (const auto bytes = plugin.icon->data())
      image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()));
  p.setClipPath(clip);
  if (!image.isNull()) {
    // For size 38 the frame is 37 wide and the inset 3.8, which leaves a box of 29.4. A 64 by 32
    // image is then drawn at 29.4 by 14.7, centred, with its proportions kept.
    const qreal inset = size * 0.1;
    const QRectF box = frame.adjusted(inset, inset, -inset, -inset);
    QSizeF fitted = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), image);
  } else {
    const auto colors = pluginFallbackColors(plugin.source);
    QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(colors[0].red, colors[0].green, colors[0].blue));
    gradient.setColorAt(1, QColor::fromRgbF(colors[1].red, colors[1].green, colors[1].blue));
    p.fillPath(clip, gradient);
    QFont font;
    // The font grows with the icon: about 8.8 points at size 38 and 16.7 at size 72.
    font.setPointSizeF(size * 0.31 * 0.75);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(frame, Qt::AlignCenter, pluginText(pluginInitials(plugin.name)));
  }
  // The clip follows the same outline as the border, so leaving it on would cut away the outer
  // half of the stroke.
  p.setClipping(false);
  p.setPen(QPen(P::withAlpha(P::separator(pal), 0.65), 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(clip);
  return out;
}

// One list row: icon, name and source line, and the switch.
struct IDEPluginsView::Row {
  // The id ties the row to the model; the row keeps no pointer to the plug-in itself, so it does
  // not depend on where the snapshot stores it.
  std::string id;
  // Not owned by the row: the widget is a child of the list holder, and the switch is a child of
  // the widget. buildRows deletes the widget before it drops the row, so the two go together.
  QWidget* widget = nullptr;
  QCheckBox* toggle = nullptr;
};

namespace {
class PluginRowWidget final : public QWidget {
 public:
  // A plain callback instead of a signal, set by buildRows. It may be empty, which the press
  // handler checks.
  std::function<void()> onClick;
  // Set from renderRows, which must also call update(), since changing the field alone repaints
  // nothing.
  bool selected = false;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Selection happens on the press of the left button, without waiting for the release.
    if (event->button() == Qt::LeftButton && onClick) onClick();
  }
  void paintEvent(QPaintEvent*) override {
    if (!selected) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(P::withAlpha(palette().color(QPalette::Highlight), 0.22));
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 1, -2, -1), 7, 7);
  }
};
}  // namespace

// Builds the widgets once; afterwards render() and its helpers change texts, visibility and pages,
// and only the rows and the detail page are built anew. The model reads entry_, not the parameter
// that was moved from, so entry_ has to be declared before model_ in the class.
IDEPluginsView::IDEPluginsView(AppStore& store, IdeDiscoveryEntry entry, bool isIDEOpen, QWidget* parent)
    : SaveGuardedSheet(parent, C::pluginsScreen), store_(store), entry_(std::move(entry)), isIDEOpen_(isIDEOpen),
      model_(entry_.displayName()) {
  setWindowTitle("Plugins");
  setMinimumSize(860, 620);
  resize(940, 680);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header: title, subtitle and count; the search box and the filter.
  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(20, 17, 20, 17);
  headerColumn->setSpacing(14);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  titles->addWidget(pluginLabel("Plugins", 1.4, false, QFont::DemiBold));
  subtitle_ = pluginLabel("", 0.92, true);
  titles->addWidget(subtitle_);
  titleRow->addLayout(titles);
  titleRow->addStretch(1);
  count_ = pluginLabel("", 0.85, true, QFont::Medium);
  count_->setObjectName(C::pluginsCount);
  count_->setContentsMargins(9, 5, 9, 5);
  count_->setAutoFillBackground(true);
  titleRow->addWidget(count_, 0, Qt::AlignTop);
  headerColumn->addLayout(titleRow);
  auto* controls = new QHBoxLayout;
  controls->setSpacing(10);
  search_ = new QLineEdit;
  search_->setObjectName(C::pluginsSearch);
  search_->setPlaceholderText("Search plugins");
  search_->setFixedHeight(30);
  controls->addWidget(search_, 1);
  clear_ = new QToolButton;
  clear_->setObjectName(C::pluginsSearchClear);
  clear_->setText("\u2715");
  clear_->setAutoRaise(true);
  clear_->setAccessibleName("Clear plugin search");
  // Hidden while the search box is empty; the textChanged handler below shows it once there is
  // text.
  clear_->setVisible(false);
  controls->addWidget(clear_);
  auto* segments = new QWidget;
  segments->setObjectName(C::pluginsFilter);
  segments->setAccessibleName("Plugin status");
  segments->setFixedWidth(240);
  auto* segmentLine = new QHBoxLayout(segments);
  segmentLine->setContentsMargins(0, 0, 0, 0);
  segmentLine->setSpacing(0);
  filter_ = new QButtonGroup(this);
  filter_->setExclusive(true);
  int index = 0;
  // Each button's id is its position in allIDEPluginListFilters, and the click handler uses that
  // id as an index into the same list. Adding buttons in another order would select the wrong
  // filter.
  for (const auto filter : allIDEPluginListFilters) {
    auto* segment = new QPushButton(pluginText(std::string(rawValue(filter))));
    segment->setObjectName(pluginText(std::string(C::pluginsFilter) + "-" + std::string(rawValue(filter))));
    segment->setCheckable(true);
    // Only marks the button; the model is not told, so it has to start with the same filter.
    segment->setChecked(filter == IDEPluginListFilter::all);
    filter_->addButton(segment, index++);
    segmentLine->addWidget(segment, 1);
  }
  controls->addWidget(segments);
  headerColumn->addLayout(controls);
  column->addWidget(header);
  auto line = [] {
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    return divider;
  };
  column->addWidget(line());

  // Content: loading, failed, loaded.
  auto* contentHolder = new QWidget;
  // One page shows at a time, and render() picks it from the model's state.
  content_ = new QStackedLayout(contentHolder);
  auto* spinner = new OverviewGlyph("", 14);
  spinner->setFixedSize(32, 32);
  spinner->setLoading(true);
  loadingPage_ = centredColumn({spinner, pluginLabel("Resolving IDE and reading plugins\u2026", 1.0, true)}, 12,
                               C::pluginsLoading);
  failedMessage_ = pluginLabel("", 0.92, true);
  failedMessage_->setWordWrap(true);
  // A wrapped label in a centred column takes its narrowest width unless given one.
  failedMessage_->setFixedWidth(560);
  failedMessage_->setAlignment(Qt::AlignHCenter);
  failedMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* tryAgain = new QPushButton("Try Again");
  tryAgain->setObjectName(C::pluginsTryAgain);
  failedPage_ = centredColumn({pluginLabel("\u26A0", 2.4, true), pluginLabel("Plugins could not be loaded", 1.1, false,
                                                                              QFont::DemiBold),
                               failedMessage_, tryAgain},
                              14, C::pluginsLoadError);
  loadedPage_ = new QWidget;
  auto* loaded = new QVBoxLayout(loadedPage_);
  loaded->setContentsMargins(0, 0, 0, 0);
  loaded->setSpacing(0);
  saveError_ = new PluginsBanner(systemColor(SystemColor::red, palette()), 0.07);
  saveError_->setObjectName(C::pluginsSaveError);
  auto* errorLine = new QHBoxLayout(saveError_);
  errorLine->setContentsMargins(16, 10, 16, 10);
  errorLine->setSpacing(9);
  auto* errorIcon = pluginLabel("\u26A0");
  colorLabel(errorIcon, systemColor(SystemColor::red, palette()));
  errorLine->addWidget(errorIcon, 0, Qt::AlignTop);
  saveErrorText_ = pluginLabel("", 0.92);
  saveErrorText_->setWordWrap(true);
  saveErrorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Room for three lines and two spare pixels, so a long error cannot push the list down: with a
  // line spacing of 16 this is 50.
  saveErrorText_->setMaximumHeight(saveErrorText_->fontMetrics().lineSpacing() * 3 + 2);
  colorLabel(saveErrorText_, systemColor(SystemColor::red, palette()));
  errorLine->addWidget(saveErrorText_, 1);
  loaded->addWidget(saveError_);
  warnings_ = new PluginsBanner(systemColor(SystemColor::orange, palette()), 0.08);
  warnings_->setObjectName(C::pluginsWarnings);
  auto* warningsColumn = new QVBoxLayout(warnings_);
  warningsColumn->setContentsMargins(16, 10, 16, 10);
  // The checked state drives the visibility of the text through the toggled signal. The button
  // starts unchecked, so the text below must start hidden to agree with it.
  warningsToggle_ = new QToolButton;
  warningsToggle_->setCheckable(true);
  warningsToggle_->setAutoRaise(true);
  warningsToggle_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  warningsColumn->addWidget(warningsToggle_, 0, Qt::AlignLeft);
  warningsText_ = pluginLabel("", 0.85, true);
  warningsText_->setWordWrap(true);
  warningsText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  warningsText_->setContentsMargins(0, 7, 0, 0);
  warningsText_->setVisible(false);
  warningsColumn->addWidget(warningsText_);
  loaded->addWidget(warnings_);
  auto* split = new QSplitter(Qt::Horizontal);
  auto* listColumn = new QWidget;
  listColumn->setMinimumWidth(340);
  listColumn->setMaximumWidth(470);
  auto* listStack = new QVBoxLayout(listColumn);
  listStack->setContentsMargins(0, 0, 0, 0);
  listScroll_ = new QScrollArea;
  listScroll_->setObjectName(C::pluginsList);
  listScroll_->setWidgetResizable(true);
  listScroll_->setFrameShape(QFrame::NoFrame);
  listHolder_ = new QWidget;
  listLayout_ = new QVBoxLayout(listHolder_);
  listLayout_->setContentsMargins(8, 8, 8, 8);
  listLayout_->setSpacing(0);
  // The closing stretch keeps a short list at the top. Rows are inserted by index in front of it,
  // so it has to remain the last item.
  listLayout_->addStretch(1);
  listScroll_->setWidget(listHolder_);
  listStack->addWidget(listScroll_);
  emptyTitle_ = pluginLabel("", 0.92, false, QFont::Medium);
  emptyHint_ = pluginLabel("", 0.85, true);
  // Shares the column with the scroll area; renderRows shows one of the two, depending on whether
  // a row is visible.
  empty_ = centredColumn({emptyTitle_, emptyHint_}, 10, C::pluginsEmpty);
  listStack->addWidget(empty_);
  split->addWidget(listColumn);
  detail_ = new QScrollArea;
  detail_->setMinimumWidth(420);
  detail_->setWidgetResizable(true);
  detail_->setFrameShape(QFrame::NoFrame);
  split->addWidget(detail_);
  // Extra width goes to the detail side, as the list column is capped at 470. The starting sizes
  // of 390 and 550 add up to the sheet's initial 940.
  split->setStretchFactor(1, 1);
  split->setSizes({390, 550});
  loaded->addWidget(split, 1);
  content_->addWidget(loadingPage_);
  content_->addWidget(failedPage_);
  content_->addWidget(loadedPage_);
  column->addWidget(contentHolder, 1);
  column->addWidget(line());

  // Footer: the hint, the spinner, Cancel and Save.
  auto* footer = new QWidget;
  footer->setFixedHeight(58);
  auto* footerLine = new QHBoxLayout(footer);
  footerLine->setContentsMargins(20, 0, 20, 0);
  footerLine->setSpacing(12);
  // Whether the IDE is open is fixed when the sheet is made, so the hint is composed here and
  // render() leaves it alone.
  hint_ = pluginLabel(pluginText((isIDEOpen_ ? "\u21BB " : "\u2713 ") + model_.footerHint(isIDEOpen_)), 0.92,
                      !isIDEOpen_);
  if (isIDEOpen_) colorLabel(hint_, systemColor(SystemColor::orange, palette()));
  footerLine->addWidget(hint_);
  footerLine->addStretch(1);
  saving_ = new OverviewGlyph("", 9);
  saving_->setObjectName(C::pluginsSaving);
  saving_->setFixedSize(16, 16);
  saving_->setAccessibleName("Saving plugin changes");
  footerLine->addWidget(saving_);
  cancel_ = new QPushButton("Cancel");
  cancel_->setObjectName(C::pluginsCancel);
  save_ = new QPushButton("Save");
  save_->setObjectName(C::pluginsSave);
  // Makes Return press Save, as long as render() has it enabled.
  save_->setDefault(true);
  footerLine->addWidget(cancel_);
  footerLine->addWidget(save_);
  column->addWidget(footer);

  // The model takes the text first, because both render calls read their result from it. A full
  // render() is not needed, as the search touches neither the banners nor the footer.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    model_.setSearchText(text.toStdString());
    renderRows();
    renderDetail();
    clear_->setVisible(!text.isEmpty());
  });
  // Clearing the field emits textChanged, so the model, the rows and this button are updated by
  // the handler above.
  connect(clear_, &QToolButton::clicked, this, [this] { search_->clear(); });
  // idClicked reports clicks by the user and not programmatic checks, so the initial selection
  // above never comes through here.
  connect(filter_, &QButtonGroup::idClicked, this, [this](int id) {
    model_.setListFilter(allIDEPluginListFilters[static_cast<std::size_t>(id)]);
    renderRows();
    renderDetail();
  });
  connect(tryAgain, &QPushButton::clicked, this, [this] { loadCatalog(); });
  connect(warningsToggle_, &QToolButton::toggled, warningsText_, &QWidget::setVisible);
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  render();
}

// Cancels a load still under way, as nobody is left to show it. A running save is not stopped: its
// handle is not kept, and its body checks whether the sheet still exists.
IDEPluginsView::~IDEPluginsView() {
  if (loadTask_) loadTask_->cancel();
}

void IDEPluginsView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Show events can come again after the sheet was hidden, so the flag limits the automatic load
  // to the first one. After a failure a new attempt comes from Try Again, not from showing the
  // sheet once more.
  if (!loadStarted_ && !model_.snapshot()) {
    loadStarted_ = true;
    loadCatalog();
  }
}

void IDEPluginsView::loadCatalog() {
  // The model enters its loading state and is rendered before the task starts, so the loading page
  // is up while the work runs.
  model_.beginLoad();
  render();
  // An earlier load is cancelled first; loadBody checks this after its wait and drops the outdated
  // answer instead of overwriting the newer one.
  if (loadTask_) loadTask_->cancel();
  loadTask_ = startTask(store_.actor(), [self = QPointer(this), store = &store_, entry = entry_](TaskHandle task) {
    // The coroutine is a static function that takes its values as parameters, because parameters
    // are kept in its frame. A coroutine lambda would depend on captures that can be gone when it
    // resumes.
    return loadBody(self, store, entry, std::move(task));
  });
}

Async<void> IDEPluginsView::loadBody(QPointer<IDEPluginsView> self, AppStore* store, IdeDiscoveryEntry entry,
                                     TaskHandle task) {
  auto result = co_await store->ideEngineSettings().inspectIDEPlugins(task, std::move(entry));
  // The sheet can be destroyed during the wait, so this check has to come before any use of self.
  // A null QPointer means that it is gone.
  if (!self || task->isCancelled()) co_return;
  if (result) {
    // The order matters: buildRows reads the snapshot that finishLoad stores, and render() then
    // applies filter, selection and draft to the new rows. A failed load builds no rows.
    self->model_.finishLoad(std::move(*result));
    self->buildRows();
  } else {
    self->model_.failLoad(pluginErrorMessage(result.error()));
  }
  self->render();
}

void IDEPluginsView::save() {
  // An empty result means there is nothing to start, and the sheet stays as it is. A request must
  // imply a loaded snapshot, because its path is read below without a check.
  auto request = model_.beginSave();
  if (!request) return;
  // Shows the saving state before the task starts: the spinner appears and Cancel and the switches
  // are disabled.
  render();
  (void)startTask(store_.actor(), [self = QPointer(this), store = &store_, entry = entry_, request = *request,
                                   path = model_.snapshot()->ideAppPath](TaskHandle task) {
    return saveBody(self, store, entry, request, path, std::move(task));
  });
}

// Request, path and entry arrive by value, so the change can run to its end even if the sheet goes
// away in the meantime.
Async<void> IDEPluginsView::saveBody(QPointer<IDEPluginsView> self, AppStore* store, IdeDiscoveryEntry entry,
                                     IDEPluginChangeRequest request, std::string ideAppPath, TaskHandle task) {
  auto result = co_await store->ideEngineSettings().applyIDEPluginChanges(task, std::move(request),
                                                                          std::move(ideAppPath), std::move(entry));
  // Only the sheet's existence is checked here. The store's work is finished by now, and without a
  // sheet there is nobody to tell.
  if (!self) co_return;
  if (result) {
    // Success closes the sheet, so nothing is rendered after it. On failure the sheet stays open
    // and render() shows the error in the banner above the list.
    self->accept();
    co_return;
  }
  self->model_.failSave(pluginErrorMessage(result.error()));
  self->render();
}

const QPixmap& IDEPluginsView::iconFor(const IDEPlugin& plugin, int size) {
  // The size is part of the key because one plug-in is drawn at 38 in the list and at 72 in the
  // detail page. Entries stay until buildRows clears them.
  const auto key = std::pair(plugin.id, size);
  auto found = icons_.find(key);
  if (found == icons_.end()) found = icons_.emplace(key, idePluginIconPixmap(plugin, size, devicePixelRatioF())).first;
  return found->second;
}

void IDEPluginsView::buildRows() {
  // Deleting a row's widget also deletes its switch and takes it out of the layout.
  for (auto& row : rows_) delete row->widget;
  rows_.clear();
  // Without this reset renderDetail could see the same selection and draft as before and keep a
  // page made from the old snapshot. The icons go for the same reason: an id may now carry another
  // picture.
  detailShownFor_.reset();
  icons_.clear();
  if (!model_.snapshot()) return;
  ++rowBuilds_;
  int at = 0;
  // Every plug-in gets a row, including those the filter leaves out; renderRows then hides and
  // shows rows instead of creating them on each keystroke.
  for (const auto& plugin : model_.snapshot()->plugins) {
    auto row = std::make_unique<Row>();
    row->id = plugin.id;
    auto* widget = new PluginRowWidget;
    // One height for every row keeps the list's layout cheap when many rows show again.
    widget->setFixedHeight(46);
    widget->setObjectName(pluginText(C::pluginRow + plugin.id));
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(8, 4, 8, 4);
    line->setSpacing(11);
    auto* icon = new QLabel;
    icon->setPixmap(iconFor(plugin, 38));
    icon->setFixedSize(38, 38);
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(pluginLabel(pluginText(plugin.name), 0.92, false, QFont::Medium));
    QString detail;
    for (const auto& part : pluginRowDetailParts(plugin)) detail += (detail.isEmpty() ? "" : " ") + pluginText(part);
    texts->addWidget(pluginLabel(detail, 0.85, true));
    line->addLayout(texts, 1);
    auto* toggle = new QCheckBox;
    toggle->setObjectName(pluginText(C::pluginSwitch + plugin.id));
    toggle->setAccessibleName(pluginText(plugin.name + " enabled"));
    toggle->setChecked(model_.isDraftEnabled(plugin.id));
    setAccessibleValue(toggle, toggle->isChecked() ? "On" : "Off");
    line->addWidget(toggle);
    // Uses clicked and not toggled, so that setting the switch from code does not count as a
    // request by the user. The id is captured instead of the plug-in, which is looked up again in
    // the current snapshot at each click.
    connect(toggle, &QCheckBox::clicked, this, [this, id = plugin.id, toggle](bool on) {
      // The switch shows the draft; the model decides.
      {
        const QSignalBlocker block(toggle);
        // The click has already flipped the box, so it is set back first. For a plug-in that is
        // off, the box returns to off and stage() gets true; the render() below turns it on if the
        // draft took the change, and it stays off while a confirmation is open.
        toggle->setChecked(model_.isDraftEnabled(id));
      }
      for (const auto& p : model_.snapshot()->plugins)
        if (p.id == id) model_.stage(p, on);
      // A pending change means that the model wants an answer before it alters the draft, which
      // the dialog provides.
      if (model_.pendingChange()) confirm();
      render();
    });
    // Selecting changes only the row highlight and the detail page, so these two are rendered and
    // the rest is left alone.
    widget->onClick = [this, id = plugin.id] {
      model_.select(id);
      renderRows();
      renderDetail();
    };
    listLayout_->insertWidget(at++, widget);
    row->widget = widget;
    row->toggle = toggle;
    rows_.push_back(std::move(row));
  }
}

void IDEPluginsView::renderRows() {
  const auto visible = model_.visiblePluginIDs();
  // A set makes the lookup for each row cheap; the model returns its ids as a sequence.
  const std::set<std::string> shown(visible.begin(), visible.end());
  const auto* selected = model_.selectedPlugin();
  // Only what changed is touched: a keystroke shows and hides rows, nothing else. Rows change
  // while their list is hidden, so their show and hide events and layout requests are not queued
  // one by one (each queued event is checked against every other).
  std::size_t changing = 0;
  // Counts rows in the wrong state: hidden although wanted, or showing although not. If 300 rows
  // show and 40 are to stay, 260 change.
  for (const auto& row : rows_) changing += row->widget->isHidden() == shown.contains(row->id) ? 1 : 0;
  // Up to 24 changes are made in place; from 25 the holder is hidden meanwhile. A holder that was
  // already hidden is not shown at the end.
  const bool holderShown = !listHolder_->isHidden() && changing > 24;
  if (holderShown) listHolder_->hide();
  for (const auto& row : rows_) {
    const bool show = shown.contains(row->id);
    // isHidden() reports the row's own flag. isVisible() would be false for each row while the
    // holder is hidden, and this comparison would go wrong.
    if (row->widget->isHidden() == show) row->widget->setVisible(show);
    const bool on = model_.isDraftEnabled(row->id);
    if (row->toggle->isChecked() != on) {
      const QSignalBlocker block(row->toggle);
      row->toggle->setChecked(on);
      setAccessibleValue(row->toggle, on ? "On" : "Off");
    }
    // Equal values mean a mismatch: enabled during a save, or disabled without one. Touching the
    // switch only then avoids needless change events.
    if (row->toggle->isEnabled() == model_.isSaving()) row->toggle->setEnabled(!model_.isSaving());
    // The cast is valid because buildRows puts nothing but PluginRowWidget objects into the rows.
    auto* widget = static_cast<PluginRowWidget*>(row->widget);
    const bool isSelected = selected && selected->id == row->id;
    if (widget->selected != isSelected) {
      widget->selected = isSelected;
      widget->update();
    }
  }
  if (holderShown) listHolder_->show();
  const bool none = visible.empty();
  // The list and the empty page swap places here; both tests skip the call when the state is
  // already right.
  if (listScroll_->isHidden() != none) listScroll_->setVisible(!none);
  if (empty_->isHidden() == none) empty_->setVisible(none);
  const auto [title, hint] = model_.emptyListTexts();
  emptyTitle_->setText(pluginText(title));
  emptyHint_->setText(pluginText(hint));
}

// Builds a complete new page whenever the selection or the draft has changed. The whole draft
// belongs to the comparison, since the dots and notes below depend on the state of other plug-ins
// too.
void IDEPluginsView::renderDetail() {
  const auto* plugin = model_.selectedPlugin();
  // The same plug-in in the same draft is on screen already.
  auto shown = std::pair(plugin ? std::optional(plugin->id) : std::nullopt, model_.draftEnabledPluginIDs());
  if (detailShownFor_ == shown) return;
  detailShownFor_ = std::move(shown);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  if (!plugin) {
    page->setObjectName(C::pluginsNoSelection);
    column->addStretch(1);
    for (auto* w : {pluginLabel("Select a plugin", 1.1, false, QFont::DemiBold),
                    pluginLabel("Description and dependencies will appear here.", 0.92, true)})
      column->addWidget(w, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // The scroll area takes ownership of the page and deletes the one it held before, so no
    // pointers into an old page may be kept.
    detail_->setWidget(page);
    return;
  }
  page->setObjectName(pluginText(C::pluginDetail + plugin->id));
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(22);
  auto* header = new QHBoxLayout;
  header->setSpacing(16);
  auto* icon = new QLabel;
  icon->setPixmap(iconFor(*plugin, 72));
  icon->setFixedSize(72, 72);
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(7);
  auto* name = pluginLabel(pluginText(plugin->name), 1.4, false, QFont::DemiBold);
  name->setTextInteractionFlags(Qt::TextSelectableByMouse);
  name->setWordWrap(true);
  titles->addWidget(name);
  // The badge follows the draft, so it shows a staged change before it is saved.
  const bool on = model_.isDraftEnabled(plugin->id);
  auto* badge = pluginLabel(on ? "Enabled" : "Disabled", 0.85, !on, QFont::DemiBold);
  badge->setObjectName("ide-plugin-status-badge");
  badge->setContentsMargins(8, 4, 8, 4);
  if (on) colorLabel(badge, systemColor(SystemColor::green, palette()));
  auto* status = new QHBoxLayout;
  status->setSpacing(7);
  status->addWidget(badge);
  status->addWidget(pluginLabel(pluginText(std::string(displayName(plugin->source))), 0.85, true, QFont::Medium));
  status->addStretch(1);
  titles->addLayout(status);
  if (const auto metadata = pluginMetadataLine(*plugin)) titles->addWidget(pluginLabel(pluginText(*metadata), 0.92, true));
  header->addLayout(titles, 1);
  column->addLayout(header);
  auto* about = new QVBoxLayout;
  about->setSpacing(8);
  about->addWidget(pluginLabel("About", 1.1, false, QFont::DemiBold));
  // A missing description is replaced by a sentence in the secondary style, which sets it apart
  // from text the plug-in supplied.
  auto* description = pluginLabel(
      pluginText(plugin->description.value_or("No description was provided by this plugin.")), 1.0,
      !plugin->description);
  description->setWordWrap(true);
  description->setTextInteractionFlags(Qt::TextSelectableByMouse);
  about->addWidget(description);
  column->addLayout(about);
  const auto byID = model_.pluginsByID();
  // Builds one titled section, used for both directions of the dependency. It captures local
  // variables by reference and so must not outlive this call.
  const auto relationship = [&](const std::string& title, const std::string& emptyMessage,
                                const std::vector<std::string>& ids) {
    auto* section = new QVBoxLayout;
    section->setSpacing(9);
    section->addWidget(pluginLabel(pluginText(title), 1.1, false, QFont::DemiBold));
    if (ids.empty()) {
      section->addWidget(pluginLabel(pluginText(emptyMessage), 0.92, true));
    } else {
      for (const auto& id : ids) {
        const auto [label, note] = pluginRelationshipLine(id, byID, model_.draftEnabledPluginIDs());
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        // The dot is dimmed for a plug-in that is off in the draft and turned green for one that
        // is on; staging a change therefore shows here at once.
        auto* dot = pluginLabel("\u25CF", 0.6, !model_.draftEnabledPluginIDs().contains(id));
        if (model_.draftEnabledPluginIDs().contains(id)) colorLabel(dot, systemColor(SystemColor::green, palette()));
        line->addWidget(dot);
        line->addWidget(pluginLabel(pluginText(label), 0.92));
        line->addStretch(1);
        if (note) line->addWidget(pluginLabel(pluginText(*note), 0.85, true));
        section->addLayout(line);
      }
    }
    column->addLayout(section);
  };
  relationship("Requires", "No required plugins", plugin->requiredPluginIDs);
  // Dependents are not listed in the plug-in itself, so the model is asked for them.
  relationship("Required by", "No plugins depend on this plugin", model_.directDependentIDs(plugin->id));
  auto* idColumn = new QVBoxLayout;
  idColumn->setSpacing(5);
  idColumn->addWidget(pluginLabel("Plugin ID", 0.85, true, QFont::DemiBold));
  auto* id = pluginLabel(pluginText(plugin->id), 0.85);
  id->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  id->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idColumn->addWidget(id);
  column->addLayout(idColumn);
  column->addStretch(1);
  detail_->setWidget(page);
}

void IDEPluginsView::renderBanners() {
  const auto& error = model_.errorMessage();
  // The banner sits on the loaded page, so an error without a snapshot is left to the failed page,
  // which shows the message itself.
  saveError_->setVisible(error.has_value() && model_.snapshot().has_value());
  saveErrorText_->setText(pluginText(error.value_or("")));
  const auto& snapshot = model_.snapshot();
  const bool hasWarnings = snapshot && !snapshot->warnings.empty();
  warnings_->setVisible(hasWarnings);
  if (hasWarnings) {
    warningsToggle_->setText(pluginText("\u26A0 " + pluginWarningsTitle(snapshot->warnings.size())));
    QString all;
    // The line break goes in front of every warning but the first, so the text has no empty line
    // at either end.
    for (const auto& w : snapshot->warnings) all += (all.isEmpty() ? "" : "\n") + pluginText(w);
    warningsText_->setText(all);
    QPalette pal = warningsToggle_->palette();
    // A tool button draws its text with the ButtonText role, so colorLabel, which sets WindowText,
    // would not serve here.
    pal.setColor(QPalette::ButtonText, systemColor(SystemColor::orange, pal));
    warningsToggle_->setPalette(pal);
  }
}

// Brings the sheet in line with the model and can be called after any change. Loading is tested
// first and so wins over an existing snapshot; without one the failed page shows; otherwise the
// loaded page is filled. Pages that are not showing are left as they are.
void IDEPluginsView::render() {
  subtitle_->setText(pluginText(model_.ideSubtitle()));
  count_->setVisible(model_.snapshot().has_value());
  count_->setText(pluginText(model_.countText()));
  if (model_.isLoading())
    content_->setCurrentWidget(loadingPage_);
  else if (!model_.snapshot()) {
    content_->setCurrentWidget(failedPage_);
    failedMessage_->setText(pluginText(model_.errorMessage().value_or("")));
    failedMessage_->setVisible(model_.errorMessage().has_value());
  } else {
    content_->setCurrentWidget(loadedPage_);
    renderBanners();
    renderRows();
    renderDetail();
  }
  saving_->setVisible(model_.isSaving());
  saving_->setLoading(model_.isSaving());
  // Cancel is blocked while a save runs, so this button cannot dismiss the sheet before the
  // outcome is known.
  cancel_->setEnabled(!model_.isSaving());
  save_->setEnabled(model_.canSave());
  setControlTexts(save_, {model_.canSave() ? "" : "Change a plugin to save.", "Save", "", ""});
}

// Must be called with a change pending, as the plan is read without a check; the switch handler
// tests this first.
void IDEPluginsView::confirm() {
  // A box left from an earlier question is replaced, so that two of them do not ask about the same
  // model.
  if (confirmation_) confirmation_->deleteLater();
  const bool enables = model_.pendingChange()->plan.targetEnabled;
  auto* box = new QMessageBox(QMessageBox::Warning, pluginText(model_.dependencyAlertTitle()),
                              pluginText(model_.dependencyAlertMessage()), QMessageBox::NoButton, this);
  box->setObjectName(C::pluginsConfirmation);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  auto* go = box->addButton(pluginText(model_.dependencyConfirmationTitle()),
                            enables ? QMessageBox::AcceptRole : QMessageBox::DestructiveRole);
  go->setObjectName("ide-plugins-confirm");
  // Cancel is the default button, so pressing Return does not confirm a change that affects other
  // plug-ins.
  box->setDefaultButton(static_cast<QPushButton*>(cancel));
  // The box has just the two buttons, so anything other than the confirming one withdraws the
  // change. render() then shows the draft that results.
  connect(box, &QMessageBox::buttonClicked, this, [this, go](QAbstractButton* pressed) {
    if (pressed == go)
      model_.confirmPendingChange();
    else
      model_.cancelPendingChange();
    render();
  });
  // Covers a box dismissed without a button click. Cancel can arrive through both signals, so
  // withdrawing a change that is already gone has to be harmless.
  connect(box, &QMessageBox::rejected, this, [this] {
    model_.cancelPendingChange();
    render();
  });
  confirmation_ = box;
  // open() returns at once, so the answer comes through the signals above and the change stays
  // pending until then.
  box->open();
}

IDEPluginsView* presentIDEPluginsSheet(AppStore& store, const IdeDiscoveryEntry& entry, bool isIDEOpen,
                                       QWidget* parent) {
  return openSheetOver<IDEPluginsView>(parent, store, entry, isIDEOpen);
}

}  // namespace velmora::mac
