// The AI guidance section.

#include "projects_ai_section.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "paint_cache.hpp"
#include "plain_label.hpp"
#include "project_config_object_names.hpp"
#include "shell/main_content.hpp"
#include "system_colors.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace {

namespace C = ProjectConfigObjectNames;
namespace P = OverviewAppearancePalette;
namespace T = ProjectAIGuidanceItemTexts;

QString aiText(const std::string& text) { return QString::fromStdString(text); }

// One of the drawn symbols as a button icon.
QIcon drawnIcon(const QString& symbol, const QPalette& pal) {
  // 32 device pixels at ratio 2 make a 16 by 16 icon, and the translate to (8, 8) puts the origin
  // at its middle. The colours are taken from the palette now, so an icon made earlier doesn't
  // follow a later palette change.
  QPixmap pixmap(QSize(32, 32));
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(8, 8);
  drawOverviewSymbol(p, symbol, 13, P::secondaryLabel(pal), pal.color(QPalette::Button));
  return QIcon(pixmap);
}

// A one-point line in the separator colour.
class AIGuidanceDivider final : public QWidget {
 public:
  AIGuidanceDivider() { setFixedWidth(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), P::separator(palette()));
  }
};

// Wrapping is on by default here; a caller that needs a single line must turn it off again, as the
// heading in stateMessage does.
QLabel* aiLabel(const QString& text, qreal scale = 1.0, bool secondary = false, QFont::Weight weight = QFont::Normal) {
  auto* label = scaledPlainLabel(text, scale, secondary, weight);
  label->setWordWrap(true);
  return label;
}

// A rounded rectangle behind its content: fill and border colours with their opacities.
class AIGuidanceCard final : public QWidget {
 public:
  AIGuidanceCard(QColor fill, qreal fillAlpha, QColor border, qreal borderAlpha, qreal lineWidth, qreal radius)
      : fill_(fill), fillAlpha_(fillAlpha), border_(border), borderAlpha_(borderAlpha), lineWidth_(lineWidth),
        radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The pen is centred on the path, so the rectangle is drawn in by half the line width to keep
    // the whole stroke inside the widget. A line of 1 moves each edge in by 0.5.
    const qreal half = lineWidth_ / 2;
    paintCachedRoundedRect(p, *this, QRectF(rect()).adjusted(half, half, -half, -half), radius_,
                           P::withAlpha(fill_, fillAlpha_), QPen(P::withAlpha(border_, borderAlpha_), lineWidth_));
  }

 private:
  QColor fill_;
  qreal fillAlpha_;
  QColor border_;
  qreal borderAlpha_;
  qreal lineWidth_;
  qreal radius_;
};

// The centred state panel; a button only with both a title and an action.
QWidget* stateMessage(const std::string& symbol, const std::string& title, const std::string& message, bool loading,
                      const char* objectName, const std::optional<std::string>& actionTitle = std::nullopt,
                      std::function<void()> action = nullptr) {
  auto* panel = new QWidget;
  panel->setObjectName(objectName);
  panel->setMinimumHeight(160);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 22, 0, 22);
  column->setSpacing(9);
  // This stretch and the one at the end share the spare height, which keeps the content in the
  // vertical middle when the panel is taller than it needs.
  column->addStretch(1);
  if (loading) {
    // While loading, the spinner takes the symbol's place and the symbol argument is not used.
    auto* spinner = new OverviewGlyph("", 9);
    spinner->setFixedSize(18, 18);
    spinner->setLoading(true);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
  } else {
    column->addWidget(aiLabel(aiText(symbol), 1.8, true), 0, Qt::AlignHCenter);
  }
  // The title is one line, centred across the panel: a wrapped label given only its own guessed
  // width broke it in two and cut both halves.
  auto* heading = aiLabel(aiText(title), 1.05, false, QFont::DemiBold);
  heading->setWordWrap(false);
  heading->setAlignment(Qt::AlignCenter);
  heading->setObjectName(QString::fromUtf8(objectName) + "-title");
  column->addWidget(heading);
  auto* text = aiLabel(aiText(message), 0.92, true);
  text->setAlignment(Qt::AlignCenter);
  text->setObjectName(QString::fromUtf8(objectName) + "-message");
  column->addWidget(text);
  if (actionTitle && action) {
    auto* button = new QPushButton(aiText(*actionTitle));
    button->setObjectName(C::aiTryAgain);
    // The button is its own context object, so the connection and the stored action go away with
    // it when the next render replaces the panel.
    QObject::connect(button, &QPushButton::clicked, button, std::move(action));
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
  return panel;
}

QWidget* banner(bool error, const std::string& message, const QPalette& pal) {
  // One tint serves as fill, border and, for an error, the icon colour; the card's two opacities
  // keep the fill much fainter than the border.
  const QColor tint = error ? systemColor(SystemColor::red, pal) : pal.color(QPalette::Highlight);
  auto* card = new AIGuidanceCard(tint, 0.06, tint, 0.18, 0.7, 10);
  card->setObjectName(error ? C::aiMutationError : C::aiNotice);
  auto* line = new QHBoxLayout(card);
  line->setContentsMargins(11, 11, 11, 11);
  line->setSpacing(8);
  auto* icon = aiLabel(error ? "\u26A0" : "\u2139", 1.0, !error);
  if (error) {
    QPalette red = icon->palette();
    red.setColor(QPalette::WindowText, tint);
    icon->setPalette(red);
  }
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  if (error) texts->addWidget(aiLabel("AI guidance was not updated", 0.92, false, QFont::DemiBold));
  texts->addWidget(aiLabel(aiText(message), error ? 0.85 : 0.92, true));
  line->addLayout(texts, 1);
  // An error's accessible name joins the fixed heading and the message, so the card can be read as
  // one phrase; a notice has no heading and uses the message alone.
  card->setAccessibleName(aiText(error ? "AI guidance was not updated: " + message : message));
  return card;
}

// Both buttons with titles when they fit, else icons only.
class AIGuidanceFileActions final : public QWidget {
 public:
  AIGuidanceFileActions(const ApplicationAgentsGuidanceCatalogReport& report, const ProjectAIGuidanceInputs& inputs) {
    const auto state = ProjectAIGuidanceFileActionsState::resolve(report);
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    reveal_ = new QPushButton;
    reveal_->setObjectName(C::aiShowInFinder);
    reveal_->setEnabled(state.revealEnabled);
    setControlTexts(reveal_, {state.revealToolTip, "Show AGENTS.md in Finder", "", ""});
    copy_ = new QPushButton;
    copy_->setObjectName(C::aiCopyPath);
    copy_->setEnabled(state.copyEnabled);
    setControlTexts(copy_, {"Copy the AGENTS.md file path", "Copy AGENTS.md file path", "", ""});
    for (auto* b : {reveal_, copy_}) line->addWidget(b);
    // The path and the callback are copied into the connection because the report belongs to the
    // model and may be replaced while these buttons still exist. An unset callback makes the click
    // do nothing.
    QObject::connect(reveal_, &QPushButton::clicked, this,
                     [show = inputs.showFileInFinder, path = report.agentsPath] { if (show) show(path); });
    QObject::connect(copy_, &QPushButton::clicked, this,
                     [copy = inputs.copyFilePath, path = report.agentsPath] { if (copy) copy(path); });
    // The titles must be set before the measurement: fullWidth_ is the width needed with both
    // titles, and it stays fixed from here on.
    arrange(true);
    fullWidth_ = sizeHint().width();
  }
  bool showsTitles() const { return titles_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // Compares with the stored width and not the current size hint, which shrinks once the titles
    // are gone. If fullWidth_ were 230, a width of 229 would give icons only and 230 would bring
    // the titles back.
    arrange(event->size().width() >= fullWidth_);
  }
  // Reports a width smaller than the titles need. With the layout's own minimum the parent could
  // not squeeze this widget below fullWidth_, and the icon form would not be reached.
  QSize minimumSizeHint() const override { return {60, QWidget::minimumSizeHint().height()}; }

 private:
  void arrange(bool titles) {
    titles_ = titles;
    reveal_->setText(titles ? "\u2197 Show in Finder" : "\u2197");
    copy_->setIcon(drawnIcon("doc.on.doc.fill", palette()));
    copy_->setText(titles ? "Copy Path" : "");
  }
  QPushButton* reveal_;
  QPushButton* copy_;
  int fullWidth_ = 0;
  bool titles_ = true;
};

}  // namespace

namespace {
// Ends at once with a cancellation error in the same result type as a real call, so the task
// bodies need no separate path for a store that is gone: they leave the model's load and error
// state as it was.
Async<EngineResult<ApplicationAgentsGuidanceCatalogReport>> cancelledGuidanceCall() {
  co_return std::unexpected(EngineCallError(CancellationError{}));
}
}  // namespace

// The store must already be owned by a shared_ptr when this is called. Otherwise weak_from_this
// gives an empty pointer and both operations would end as cancelled every time.
void bindStoreGuidanceOperations(ProjectAIGuidanceInputs& inputs, AppStore& store) {
  // The section's tasks may outlive the store: a call then ends as cancelled.
  std::weak_ptr<AppStore> weak = store.weak_from_this();
  inputs.actor = &store.actor();
  inputs.inspect = [weak](TaskHandle task, IdeDiscoveryEntry entry) {
    const auto s = weak.lock();
    if (!s) return cancelledGuidanceCall();
    return s->agentGuidance().inspectApplicationAgentsGuidanceCatalog(std::move(task), std::move(entry));
  };
  inputs.setEnabled = [weak](TaskHandle task, std::string id, bool enabled, IdeDiscoveryEntry entry) {
    const auto s = weak.lock();
    if (!s) return cancelledGuidanceCall();
    // Read at each call and not when the operation is bound, so a changed dry-run setting applies
    // from the next toggle on.
    const bool dryRun = StoredCommandSettings::load(s->userDefaults()).dryRun;
    return s->agentGuidance().setApplicationAgentsGuidanceItem(std::move(task), std::move(id), enabled,
                                                               std::move(entry), dryRun);
  };
}

// The model is built from inputs_, not from the parameter, which has been moved from by then. This
// needs inputs_ to be declared before model_ in the class.
ProjectAIGuidanceView::ProjectAIGuidanceView(ProjectAIGuidanceInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), model_(inputs_.entry, inputs_.applicationName) {
  setObjectName(aiText(identity()));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  surface_ = new AIGuidanceCard(P::controlSurface(palette()), 0.66, P::separator(palette()), 0.6, 1, 15);
  surface_->setObjectName(C::aiGuidance);
  auto* surfaceColumn = new QVBoxLayout(surface_);
  surfaceColumn->setContentsMargins(16, 16, 16, 16);
  column->addWidget(surface_);
  // Made without a parent because it is meant to sit outside this view, in the section's header.
  // Until a layout adopts it, the view has to delete it itself.
  accessory_ = new QWidget;
  auto* accessoryLine = new QHBoxLayout(accessory_);
  accessoryLine->setContentsMargins(0, 0, 0, 0);
  copyReset_ = new QTimer(this);
  copyReset_->setSingleShot(true);
  copyReset_->setInterval(2000);
  connect(copyReset_, &QTimer::timeout, this, [this] {
    copyFeedback_.resetElapsed(copyFeedback_.generation());
    render();
  });
  render();
}

// Only the load is cancelled here. A toggle that has started is left to run, and its body finds
// the view gone through the QPointer. The accessory is deleted only while it has no parent, since
// a parent that adopted it deletes it.
ProjectAIGuidanceView::~ProjectAIGuidanceView() {
  if (loadTask_) loadTask_->cancel();
  if (accessory_ && !accessory_->parent()) delete accessory_;
}

std::string ProjectAIGuidanceView::identity() const {
  return "projects-ai-" + inputs_.entry.id() + "-" + inputs_.applicationName;
}

// Loading waits for the first time the view is shown, so a section that is built but never opened
// reads nothing. The flag is set before the application check, so later shows don't start a load
// either; a further load comes from the Try Again button.
void ProjectAIGuidanceView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (loadStarted_) return;
  loadStarted_ = true;
  if (model_.isApplicationSelectable()) loadGuidance();
}

void ProjectAIGuidanceView::loadGuidance() {
  if (!inputs_.inspect || !inputs_.actor) return;
  model_.beginLoad();
  render();
  // The earlier task is cancelled before the new one starts. loadBody checks for that after its
  // wait, so a late answer from the old load can't overwrite the newer one.
  if (loadTask_) loadTask_->cancel();
  // The lambda only starts the coroutine. loadBody takes its arguments by value, so its frame owns
  // them and doesn't depend on the lambda's captures, which may be gone by the time it resumes.
  loadTask_ = startTask(*inputs_.actor, [self = QPointer(this), inputs = inputs_](TaskHandle task) {
    return loadBody(self, inputs, std::move(task));
  });
}

Async<void> ProjectAIGuidanceView::loadBody(QPointer<ProjectAIGuidanceView> self, ProjectAIGuidanceInputs inputs,
                                            TaskHandle task) {
  auto result = co_await inputs.inspect(task, inputs.entry);
  // The view may have been destroyed during the wait, so self has to be tested again before any
  // use.
  if (!self || task->isCancelled()) co_return;
  if (result) {
    self->model_.apply(std::move(*result));
  } else {
    // A cancelled call is not a failure: the state is left alone and no error panel appears.
    if (std::holds_alternative<CancellationError>(result.error())) co_return;
    self->model_.failLoad(describe(result.error()));
  }
  self->render();
}

void ProjectAIGuidanceView::requestToggle(const ApplicationAgentsGuidanceItem& item, bool enabled) {
  // With an operation or the actor missing, or when the model turns the request down, no task
  // starts; the render redraws the controls from the model. The model is asked last, so it doesn't
  // record a request that could not be started.
  if (!inputs_.setEnabled || !inputs_.actor || !model_.requestToggle(item)) {
    render();
    return;
  }
  // Drawn before the task starts, so the pending state recorded by the model is on screen while
  // the call runs.
  render();
  (void)startTask(*inputs_.actor, [self = QPointer(this), inputs = inputs_, item, enabled](TaskHandle task) {
    return toggleBody(self, inputs, item, enabled, std::move(task));
  });
}

Async<void> ProjectAIGuidanceView::toggleBody(QPointer<ProjectAIGuidanceView> self, ProjectAIGuidanceInputs inputs,
                                              ApplicationAgentsGuidanceItem item, bool enabled, TaskHandle task) {
  // The call uses the copied inputs, so the change goes ahead even if the view is destroyed
  // meanwhile; self is needed only to show the outcome.
  auto result = co_await inputs.setEnabled(task, item.id, enabled, inputs.entry);
  if (self && !task->isCancelled()) {
    if (result && result->dryRun) {
      // A dry run's catalog is not shown: the file as it is now is.
      auto reread = co_await inputs.inspect(task, inputs.entry);
      // The second wait gives the view another chance to go away or the task to be cancelled, so
      // both checks are repeated. A reread that fails for any reason but cancellation still
      // finishes the dry run, with no catalog to show.
      if (self && !task->isCancelled()) {
        if (reread)
          self->model_.finishDryRun(std::move(*reread));
        else if (!std::holds_alternative<CancellationError>(reread.error()))
          self->model_.finishDryRun(std::nullopt);
      }
    } else if (result) {
      self->model_.finishToggle(item, enabled, std::move(*result));
    } else if (!std::holds_alternative<CancellationError>(result.error())) {
      self->model_.failToggle(describe(result.error()));
    }
  }
  // Reached on success, failure and cancellation alike. As long as the view lives, endToggle must
  // run, or the pending mark set by requestToggle could outlast its task.
  if (self) {
    self->model_.endToggle(item.id);
    self->render();
  }
}

void ProjectAIGuidanceView::copyPrompt(const ApplicationAgentsGuidanceItem& item) {
  const auto content = T::contentText(item);
  // Tests the item's own content, the same test that disables the button in detail(). For text of
  // spaces only, nothing is copied and no feedback is shown.
  if (text::trim(item.content).empty()) return;
  if (inputs_.copyPromptText) inputs_.copyPromptText(content);
  // The id is recorded together with the feedback because detail() shows the copied state only
  // when both agree. It must be set before render().
  copyItemID_ = item.id;
  copyFeedback_.copied();
  // Starting a running timer begins its interval again. A second copy 1.5 seconds after the first
  // keeps the feedback until 3.5 seconds after the first.
  copyReset_->start();
  render();
  // No announcement request in this toolkit: the copied label becomes the button's name.
  if (auto* button = findChild<QPushButton*>(aiText(C::aiCopyPrompt + item.id))) {
    QAccessibleEvent event(button, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

QWidget* ProjectAIGuidanceView::toggle(const ApplicationAgentsGuidanceItem& item, const std::string& objectName) {
  // Two different questions: pending is true only for the item being changed and gives it the
  // spinner, while inFlight is true for a change to any item and goes into the disabled check of
  // every switch.
  const bool pending = model_.pendingItemID() == item.id;
  const bool inFlight = model_.isMutationPending();
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  auto* box = new QCheckBox;
  box->setObjectName(aiText(objectName));
  box->setChecked(item.enabled);
  box->setEnabled(!T::isToggleDisabled(item, inFlight));
  const auto hint = T::toggleAccessibilityHint(item, inFlight, pending);
  setControlTexts(box, {hint, T::toggleAccessibilityLabel(item), T::toggleAccessibilityValue(item, pending), hint});
  // clicked comes only from the user, so the setChecked calls in this method can't start a change.
  // For an item that is off, a click arrives with on = true, the box is put back to off, and
  // requestToggle is asked for true.
  connect(box, &QCheckBox::clicked, this, [this, item, box](bool on) {
    // The switch shows the catalog's value until a newer catalog arrives.
    {
      const QSignalBlocker block(box);
      box->setChecked(item.enabled);
    }
    // Deferred until the click has been handled, because requestToggle renders and that replaces
    // the box whose signal is still running. With this view as context, the call is dropped if the
    // view is destroyed first.
    QTimer::singleShot(0, this, [this, item, on] { requestToggle(item, on); });
  });
  line->addWidget(box);
  if (pending) {
    auto* spinner = new OverviewGlyph("", 8);
    spinner->setFixedSize(16, 16);
    spinner->setLoading(true);
    line->addWidget(spinner);
  }
  return holder;
}

QWidget* ProjectAIGuidanceView::detail(const ApplicationAgentsGuidanceItem& item, bool showsToggle) {
  auto* panel = new AIGuidanceCard(palette().color(QPalette::Base), 0.45, P::separator(palette()), 0.32, 0.65, 12);
  panel->setObjectName(aiText(C::aiDetail + item.id));
  panel->setAccessibleName(aiText(T::detailAccessibilityLabel(item, model_.trimmedApplicationName())));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(13);
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  auto* title = aiLabel(aiText(item.title), 1.15, false, QFont::DemiBold);
  title->setTextInteractionFlags(Qt::TextSelectableByMouse);
  titles->addWidget(title);
  titles->addWidget(aiLabel(aiText(item.category), 0.85, true));
  header->addLayout(titles, 1);
  // Building the panel for another item ends the feedback left by the last copy, so it doesn't
  // reappear on returning to the first item. Generation 0 is skipped, since there is no feedback
  // to end.
  if (copyItemID_ != item.id && copyFeedback_.generation() != 0) {
    copyFeedback_.itemChanged();
    copyItemID_ = item.id;
  }
  const bool copied = copyFeedback_.isCopied() && copyItemID_ == item.id;
  auto* copy = new QPushButton;
  copy->setIcon(drawnIcon(copied ? "checkmark.circle.fill" : "doc.on.doc.fill", palette()));
  copy->setObjectName(aiText(C::aiCopyPrompt + item.id));
  copy->setFlat(true);
  copy->setFixedSize(28, 28);
  copy->setEnabled(!text::trim(item.content).empty());
  setControlTexts(copy, {T::copyPromptToolTip(copied), T::copyPromptAccessibilityLabel(item, copied), "", ""});
  connect(copy, &QPushButton::clicked, this, [this, item] { copyPrompt(item); });
  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  actions->addWidget(copy);
  // The two-column layout passes false because each row of its list already carries a switch; the
  // compact layout has no rows, so the switch sits here.
  if (showsToggle) actions->addWidget(toggle(item, C::aiDetailToggle + item.id));
  header->addLayout(actions);
  column->addLayout(header);
  if (T::summaryLine(item)) column->addWidget(aiLabel(aiText(item.summary), 0.92, true));
  if (const auto note = T::defaultStateNote(item)) column->addWidget(aiLabel(aiText("\u21BB " + *note), 0.85, true));
  auto* content = aiLabel(aiText(T::contentText(item)), 0.92);
  content->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  content->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(content);
  column->addStretch(1);
  return panel;
}

QWidget* ProjectAIGuidanceView::loadedContent(const ApplicationAgentsGuidanceCatalogReport& catalog) {
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  // The banners come before the check for an empty catalog, so the outcome of a change is still
  // shown when no items are left.
  if (model_.mutationErrorMessage()) column->addWidget(banner(true, *model_.mutationErrorMessage(), palette()));
  if (model_.mutationNoticeMessage()) column->addWidget(banner(false, *model_.mutationNoticeMessage(), palette()));
  if (catalog.items.empty()) {
    column->addWidget(stateMessage("\u2717", "No AI guidance available",
                                   "No guidance items were reported for " + model_.trimmedApplicationName() + ".",
                                   false, C::aiEmpty));
    return holder;
  }
  // May be null. Both layouts then leave out the detail panel but keep the means to choose an
  // item.
  const auto* selected = model_.selectedItem();
  if (inputs_.layoutMode == ProjectsDetailLayoutMode::twoColumn) {
    auto* wide = new QWidget;
    wide->setObjectName(C::aiWide);
    auto* line = new QHBoxLayout(wide);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(16);
    auto* list = new QWidget;
    list->setObjectName(C::aiItemList);
    list->setAccessibleName("AI guidance items");
    // The cast drops the fraction, so a computed 260.7 becomes 260.
    list->setFixedWidth(static_cast<int>(projectAIGuidanceListWidth(inputs_.detailContentWidth)));
    auto* groups = new QVBoxLayout(list);
    groups->setContentsMargins(0, 0, 0, 0);
    groups->setSpacing(16);
    for (const auto& group : ProjectAIGuidancePresentation::groups(catalog.items)) {
      auto* stack = new QVBoxLayout;
      stack->setSpacing(7);
      stack->addWidget(aiLabel(aiText(group.category), 0.85, true, QFont::DemiBold));
      for (const auto& item : group.items) {
        const bool isSelected = model_.selectedItemID() == item.id;
        const QColor accent = palette().color(QPalette::Highlight);
        auto* row = new AIGuidanceCard(isSelected ? accent : P::controlSurface(palette()), isSelected ? 0.12 : 0.28,
                                       isSelected ? accent : P::separator(palette()), isSelected ? 0.66 : 0.28,
                                       isSelected ? 1.2 : 0.65, 10);
        row->setObjectName(aiText(C::aiItem + item.id));
        row->setMinimumHeight(58);
        auto* rowLine = new QHBoxLayout(row);
        rowLine->setContentsMargins(10, 9, 10, 9);
        rowLine->setSpacing(8);
        auto* select = new QPushButton;
        select->setObjectName(aiText("projects-ai-select-" + item.id));
        select->setFlat(true);
        select->setCursor(Qt::PointingHandCursor);
        select->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* selectColumn = new QVBoxLayout(select);
        selectColumn->setContentsMargins(0, 0, 0, 0);
        selectColumn->setSpacing(4);
        auto* rowTitle = aiLabel(aiText(item.title), 0.92, false, QFont::Medium);
        // The labels lie on top of the button and would take the clicks meant for it; letting
        // mouse events through makes the whole area select the item.
        rowTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
        selectColumn->addWidget(rowTitle);
        if (const auto summary = T::summaryLine(item)) {
          auto* rowSummary = aiLabel(aiText(*summary), 0.8, true);
          rowSummary->setAttribute(Qt::WA_TransparentForMouseEvents);
          selectColumn->addWidget(rowSummary);
        }
        // A push button sizes itself from its own text and icon and ignores a layout placed inside
        // it. Without this minimum the title and summary could be cut off.
        select->setMinimumHeight(selectColumn->sizeHint().height());
        setControlTexts(select, {"", T::selectionAccessibilityLabel(item), isSelected ? "Selected" : "",
                                 "Show the full guidance text"});
        // The id is copied because the loop's item is gone by the time of a click. The selection
        // changes at once, but the render waits for the event loop since it replaces this very
        // button.
        connect(select, &QPushButton::clicked, this, [this, id = item.id] {
          model_.select(id);
          QTimer::singleShot(0, this, [this] { render(); });
        });
        rowLine->addWidget(select, 1);
        rowLine->addWidget(toggle(item, C::aiToggle + item.id));
        stack->addWidget(row);
      }
      groups->addLayout(stack);
    }
    groups->addStretch(1);
    line->addWidget(list, 0, Qt::AlignTop);
    line->addWidget(new AIGuidanceDivider);
    if (selected)
      line->addWidget(detail(*selected, false), 1, Qt::AlignTop);
    else
      line->addStretch(1);
    column->addWidget(wide);
  } else {
    auto* compact = new QWidget;
    compact->setObjectName(C::aiCompact);
    auto* stack = new QVBoxLayout(compact);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    auto* picker = new QComboBox;
    picker->setObjectName(C::aiCompactPicker);
    picker->setAccessibleName("Selected AI guidance item");
    // Each entry carries the item's id as data, and selection goes by that id, so two items with
    // the same title are still told apart.
    for (const auto& item : catalog.items) picker->addItem(aiText(item.title), aiText(item.id));
    if (selected) picker->setCurrentIndex(picker->findData(aiText(selected->id)));
    // activated is sent only for a user's choice, so the setCurrentIndex above doesn't select and
    // render again. The render is deferred because it replaces the picker.
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
      model_.select(picker->itemData(index).toString().toStdString());
      QTimer::singleShot(0, this, [this] { render(); });
    });
    stack->addWidget(picker);
    if (selected) stack->addWidget(detail(*selected, true));
    column->addWidget(compact);
  }
  return holder;
}

void ProjectAIGuidanceView::setLayout(ProjectsDetailLayoutMode layoutMode, double detailContentWidth) {
  // Only a real change rebuilds the content. Repeated calls with the same mode and width return
  // here, which keeps the existing widgets and their keyboard focus.
  if (inputs_.layoutMode == layoutMode && inputs_.detailContentWidth == detailContentWidth) return;
  inputs_.layoutMode = layoutMode;
  inputs_.detailContentWidth = detailContentWidth;
  render();
}

// Rebuilds the whole content from the model, so every change of state has to be followed by a
// call. Widgets made earlier, and pointers to them, don't survive it.
void ProjectAIGuidanceView::render() {
  if (content_) {
    // Hiding takes the old content out of the layout's calculations at once, while deleteLater
    // puts off the deletion, as one of its own children may still be handling an event.
    content_->hide();
    content_->deleteLater();
  }
  const auto name = model_.trimmedApplicationName();
  // Checked first, so without a usable application name the request to choose one wins over any
  // catalog or load error.
  if (!model_.isApplicationSelectable()) {
    content_ = stateMessage("?", "Application required",
                            "Select an Application in Configuration to manage its AI guidance.", false,
                            C::aiMissingApplication);
  } else if (const auto* catalog = model_.loadedCatalog()) {
    content_ = loadedContent(*catalog);
  } else if (const auto* failed = std::get_if<ProjectAIGuidancePageModel::Failed>(&model_.loadState())) {
    // The retry is deferred because loadGuidance renders at once and so replaces the panel holding
    // the button that was clicked.
    content_ = stateMessage("\u26A0", "AI guidance could not be loaded", failed->message, false, C::aiError,
                            std::string("Try Again"), [this] { QTimer::singleShot(0, this, [this] { loadGuidance(); }); });
  } else {
    content_ = stateMessage("\u2726", "Loading AI guidance", "Reading guidance for " + name + ".", true, C::aiLoading);
  }
  surface_->layout()->addWidget(content_);
  renderAccessory();
}

void ProjectAIGuidanceView::renderAccessory() {
  if (!accessory_) return;
  // Only direct children are scheduled; each takes its own buttons with it. The accessory itself
  // stays, because the header's layout holds it.
  for (auto* child : accessory_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->deleteLater();
  const auto* catalog = model_.loadedCatalog();
  accessory_->setVisible(model_.showsFileActions());
  if (model_.showsFileActions() && catalog) accessory_->layout()->addWidget(new AIGuidanceFileActions(*catalog, inputs_));
}

QWidget* makeProjectAIGuidanceSection(ProjectAIGuidanceInputs inputs) {
  auto* section = new QWidget;
  section->setObjectName(C::aiSection);
  section->setAccessibleName("AGENTS.md");
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* view = new ProjectAIGuidanceView(std::move(inputs));
  auto* header = new QHBoxLayout;
  header->addWidget(aiLabel("AGENTS.md", 1.2, false, QFont::DemiBold));
  header->addStretch(1);
  // Adopting the accessory gives it a parent once the header joins the section's layout. From then
  // on the section owns it, and the view's destructor leaves it alone.
  header->addWidget(view->headerAccessory());
  column->addLayout(header);
  column->addWidget(view);
  return section;
}

}  // namespace velmora::mac
