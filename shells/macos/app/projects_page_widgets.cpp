/*
 * Builds the pieces the project pages are put together from: text labels, buttons, cards, settings
 * rows, the process table and the sidebar's list rows. The builders return widgets without a
 * parent, and the layout that receives one takes it over; click handlers are tied to the control
 * they serve. A card starts with a header row ending in a stretch, and the header helpers count on
 * that shape, so help goes in before an accessory. Painted widgets take their colours from the
 * palette while painting, partly through cached images. The sidebar rows add keyboard movement and
 * list roles for assistive technology.
 */
#include "projects_page_widgets.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QStyleOptionSlider>
#include <QKeyEvent>
#include <algorithm>
#include "qt_text.hpp"

namespace velmora::mac::projects_page_widgets {

// Maps a symbol's name to that of a drawn icon, or to an empty string when there is none. Matching
// is exact: hammer and scope both give IJ, while hammer.fill passes through unchanged.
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
  // Names and messages can contain markup characters. As plain text they appear as typed, where Qt
  // would otherwise guess whether to read them as rich text.
  label->setTextFormat(Qt::PlainText);
  // Lets a layout squeeze the label below the width of its text; without it a long text would hold
  // the whole row open.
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
  // The presentation decides the title, the symbol, the texts and whether the button can be
  // pressed. Use its isPressable below and not the isEnabled argument, which is just one of the
  // things it was given.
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

// Leaves its pen and brush set on the painter, so a caller that goes on drawing must set its own.
// The ring in the window's colour is centred on the edge: a dot of diameter 8 covers 9 points
// across.
void paintStatusDot(QPainter& p, QPointF centre, qreal diameter, ProjectRuntimeStatus status, const QPalette& pal) {
  p.setPen(QPen(P::withAlpha(pal.color(QPalette::Window), 0.85), 1));
  p.setBrush(color(status, pal));
  p.drawEllipse(centre, diameter / 2, diameter / 2);
}

// Builds a header row of an optional symbol, the title and a closing stretch. pageSection and the
// card helpers insert before the last item, so the stretch must stay last and the layout must stay
// a QHBoxLayout.
QWidget* symbolTitle(const std::string& symbol, const QString& title, const QColor& color, qreal scale,
                     const QString& objectName) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* text = textLabel(title, objectName + "-title", false, scale, QFont::DemiBold);
  text->setAccessibleName(title);
  QList<QLabel*> labels{text};
  // A bullet from symbolGlyph is taken as no symbol, and the title then stands alone. Otherwise
  // the glyph goes in front, with a space as its accessible name: an empty name would make Qt
  // offer the glyph itself as the name.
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

namespace {

// A section's header with controls at its trailing end: on one line beside the titles while both
// fit, else the controls on a line of their own under them, right-aligned.
class SectionHeaderWithAccessory final : public QWidget {
 public:
  // The grid has three columns: titles, a gap and the controls. arrange(true) has an effect
  // although oneLine_ is already true; its guard lets the call through because the grid is still
  // empty.
  SectionHeaderWithAccessory(QWidget* titles, QWidget* accessory) : titles_(titles), accessory_(accessory) {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(0);
    grid_->setVerticalSpacing(8);
    // The header may narrow to the wider of the two, where the controls take a line of their own.
    grid_->setSizeConstraint(QLayout::SetNoConstraint);
    titles_->setParent(this);
    accessory_->setParent(this);
    arrange(true);
  }
  // Reports the narrowest usable width, that of the two-line form. With titles of 180 and controls
  // of 120 that is 180, while one line needs 180 + 12 + 120 = 312. A larger minimum would stop the
  // header from getting narrow enough to switch.
  QSize minimumSizeHint() const override {
    return {std::max(titles_->sizeHint().width(), accessory_->sizeHint().width()), grid_->minimumSize().height()};
  }
  QSize sizeHint() const override { return grid_->sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The choice rests on size hints and not on the widgets' present sizes, so it doesn't depend
    // on the arrangement in force. With the same titles and controls, a width of 312 gives one
    // line and 311 gives two.
    arrange(titles_->sizeHint().width() + 12 + accessory_->sizeHint().width() <= event->size().width());
  }

 private:
  void arrange(bool oneLine) {
    if (oneLine == oneLine_ && grid_->count() > 0) return;
    oneLine_ = oneLine;
    grid_->removeWidget(titles_);
    grid_->removeWidget(accessory_);
    // The gap column must be reset, because the grid keeps a column's stretch and minimum width
    // after its widgets are gone.
    grid_->setColumnStretch(1, 0);
    grid_->setColumnMinimumWidth(1, 0);
    grid_->addWidget(titles_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    if (oneLine) {
      grid_->setColumnMinimumWidth(1, 12);
      grid_->setColumnStretch(1, 1);
      grid_->addWidget(accessory_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    } else {
      grid_->addWidget(accessory_, 1, 0, 1, 3, Qt::AlignRight | Qt::AlignVCenter);
    }
    updateGeometry();
  }

  QWidget* titles_;
  QWidget* accessory_;
  QGridLayout* grid_;
  bool oneLine_ = true;
};

}  // namespace

QWidget* pageSection(const QString& objectName, const std::string& symbol, const QString& title, QWidget* content,
                     std::optional<QColor> color, PageSectionHeader header) {
  auto* section = new QWidget;
  section->setObjectName(objectName);
  section->setAccessibleName(title);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  const QColor tint = color.value_or(P::label(section->palette()));
  auto* titles = symbolTitle(symbol, title, tint, 1.2, objectName);
  auto* line = static_cast<QHBoxLayout*>(titles->layout());
  // The second title shows only with its symbol.
  if (header.secondaryTitle && header.secondarySystemImage) {
    auto* dash = textLabel("-", objectName + "-title-separator", false, 1.2, QFont::DemiBold);
    dash->setAccessibleName(" ");
    auto* second =
        symbolTitle(*header.secondarySystemImage, qs(*header.secondaryTitle), tint, 1.2, objectName + "-secondary");
    for (auto* part : {static_cast<QWidget*>(dash), second}) {
      QPalette palette = part->palette();
      palette.setColor(QPalette::WindowText, tint);
      part->setPalette(palette);
      line->insertWidget(line->count() - 1, part);
    }
    section->setAccessibleName(title + " - " + qs(*header.secondaryTitle));
  }
  if (header.helpText) {
    ProjectsHoverHelpIcon::Content help;
    help.text = *header.helpText;
    help.accessibilityLabel = header.helpAccessibilityLabel.value_or("Section information");
    help.accessibilityIdentifier = header.helpAccessibilityIdentifier.value_or("projects-page-section-information");
    help.systemImage = "info.circle";
    help.foregroundColor = P::secondaryLabel(section->palette());
    line->insertWidget(line->count() - 1, new ProjectsHoverHelpIcon(std::move(help)), 0, Qt::AlignVCenter);
  }
  // This has to come after the insertions above, which count on the trailing stretch as the last
  // item. takeAt hands the item over without deleting it, hence the delete.
  if (header.accessory) {
    // The titles keep their own width: the trailing stretch goes with the line's room.
    delete line->takeAt(line->count() - 1);
    titles->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* headerLine = new SectionHeaderWithAccessory(titles, header.accessory);
    headerLine->setObjectName(objectName + "-header");
    column->addWidget(headerLine);
  } else {
    column->addWidget(titles);
  }
  column->addWidget(content);
  return section;
}

// More contrast strengthens the border and leaves the background as it is: red goes from 0.28 to
// 0.72 and its line from 0.65 to 1.2, while an ordinary card keeps a line of 1.
ProjectsSurface::Look ProjectsSurface::look(bool destructive, bool increasedContrast, const QPalette& palette) {
  if (destructive) {
    const QColor red = systemColor(SystemColor::red, palette);
    return {P::withAlpha(red, 0.14), P::withAlpha(red, increasedContrast ? 0.72 : 0.28),
            increasedContrast ? 1.2 : 0.65};
  }
  return {P::withAlpha(P::controlSurface(palette), 0.66),
          P::withAlpha(P::separator(palette), increasedContrast ? 0.95 : 0.6), 1.0};
}

void ProjectsSurface::paintEvent(QPaintEvent*) {
  const Look colours = look();
  // The border lies inside the card's edge.
  const qreal inset = colours.borderWidth / 2;
  QPainter p(this);
  paintCachedRoundedRect(p, *this, QRectF(rect()).adjusted(inset, inset, -inset, -inset), 15, colours.background,
                         QPen(colours.border, colours.borderWidth));
}

void ProjectsDivider::paintEvent(QPaintEvent*) {
  const QColor colour = P::separator(palette());
  QPainter(this).drawImage(QPointF(0, 0), cachedPaint(
                                              *this, QString("projects-divider|%1").arg(colour.rgba()),
                                              [&](QPainter& p) { p.fillRect(rect(), colour); }, true));
}

// Draws from a cached image while the bar is idle and leaves the rest to the style. The mouse test
// covers a button held anywhere in the application, so dragging elsewhere also takes the direct
// way.
void ProjectsScrollBar::paintEvent(QPaintEvent* event) {
  // Hovered or pressed, the style draws a part lit or sunk that only the bar itself knows.
  if (underMouse() || QGuiApplication::mouseButtons() != Qt::NoButton) {
    QScrollBar::paintEvent(event);
    return;
  }
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_All;
  option.activeSubControls = QStyle::SC_None;
  // The key has to name whatever changes the picture; a value left out would show a stale bar. The
  // last number packs two flags: right to left counts 2 and upside down 1, so the four cases give
  // 0 to 3.
  const QString key = QString("projects-scroll-bar|%1|%2|%3|%4|%5|%6|%7|%8|%9")
                          .arg(style()->name())
                          .arg(int(option.state))
                          .arg(int(option.orientation))
                          .arg(option.minimum)
                          .arg(option.maximum)
                          .arg(option.sliderPosition)
                          .arg(option.pageStep)
                          .arg(option.palette.cacheKey())
                          .arg(int(option.direction) * 2 + int(option.upsideDown));
  QPainter(this).drawImage(QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& p) {
                             p.setRenderHint(QPainter::Antialiasing, false);
                             style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &p, this);
                           }));
}

namespace {
QFont scaledFont(QFont font, qreal scale, QFont::Weight weight) {
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

constexpr int kInlineErrorPadding = 12;
constexpr int kInlineErrorGlyphSpacing = 9;
}  // namespace

ProjectsInlineError::ProjectsInlineError(const QString& title, const QString& message, const QString& objectName)
    : title_(title), message_(message) {
  setObjectName(objectName);
  // One element: the texts are painted, not child labels.
  setAccessibleName(title);
  setAccessibleValue(this, message);
  // Layouts ask heightForWidth only when the size policy says so. Without the flag they would go
  // by the hint for 320 points, and a message wrapped in a narrower column would be cut off.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Lays out the mark, the title and the message for a given width. Painting and heightForWidth both
// use it, so the room asked for matches what is drawn. At width 320 with a mark 14 wide, the texts
// start at 12 + 14 + 9 = 35 and are 320 - 35 - 12 = 273 wide.
ProjectsInlineError::Geometry ProjectsInlineError::geometry(int width) const {
  const QFontMetricsF glyph(font());
  const QString mark = symbolGlyph("exclamationmark.triangle.fill");
  const qreal left = kInlineErrorPadding + glyph.horizontalAdvance(mark) + kInlineErrorGlyphSpacing;
  const qreal textWidth = std::max<qreal>(1, width - left - kInlineErrorPadding);
  const auto wrapped = [&](const QFont& font, const QString& text) {
    return QFontMetricsF(font).boundingRect(QRectF(0, 0, textWidth, 1e6), Qt::TextWordWrap, text).height();
  };
  Geometry g;
  g.glyph = QRectF(kInlineErrorPadding, kInlineErrorPadding, glyph.horizontalAdvance(mark), glyph.height());
  g.title = QRectF(left, kInlineErrorPadding, textWidth, wrapped(scaledFont(font(), 0.92, QFont::DemiBold), title_));
  g.message = QRectF(left, g.title.bottom() + 2, textWidth, wrapped(scaledFont(font(), 0.85, QFont::Normal), message_));
  g.height = static_cast<int>(std::ceil(std::max(g.glyph.bottom(), g.message.bottom()) + kInlineErrorPadding));
  return g;
}

void ProjectsInlineError::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QColor red = systemColor(SystemColor::red, pal);
  p.setPen(QPen(P::withAlpha(red, 0.18), 0.7));
  p.setBrush(P::withAlpha(red, 0.06));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.35, 0.35, -0.35, -0.35), 10, 10);
  const Geometry g = geometry(width());
  p.setFont(font());
  p.setPen(red);
  p.drawText(g.glyph, Qt::AlignLeft | Qt::AlignTop, symbolGlyph("exclamationmark.triangle.fill"));
  p.setFont(scaledFont(font(), 0.92, QFont::DemiBold));
  p.setPen(P::label(pal));
  p.drawText(g.title, Qt::TextWordWrap, title_);
  p.setFont(scaledFont(font(), 0.85, QFont::Normal));
  p.setPen(P::secondaryLabel(pal));
  p.drawText(g.message, Qt::TextWordWrap, message_);
}

int ProjectsInlineError::heightForWidth(int width) const { return geometry(width).height; }

QSize ProjectsInlineError::sizeHint() const { return {320, heightForWidth(320)}; }

// Makes a card whose first item is its header row; callers append content below it. The header
// helpers find the row by that position, so nothing may be inserted above it.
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

// Call this before setSurfaceHeaderAccessory: afterwards the last item is the accessory, and the
// icon would land next to it and not beside the title.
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

// Returns nothing for blank text, so a row without help gets no icon. A caller that dereferences
// the result at once must pass text known not to be blank. Empty labels and identifiers are
// allowed when the content goes to labeledRow, which fills them in.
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

namespace {

// Clicks within `margin` points around a button, on its row or the cell that holds the row, press
// the button.
class EnlargedHitArea final : public QObject {
 public:
  EnlargedHitArea(QAbstractButton* button, int margin) : QObject(button), button_(button), margin_(margin) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonRelease || !button_->isEnabled() || !button_->isVisible()) return false;
    auto* surface = static_cast<QWidget*>(watched);
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    // Both the row and its cell hold the button.
    const QRect button(button_->mapTo(surface, QPoint(0, 0)), button_->size());
    // A point on the button itself is left to the button, or one click could toggle it twice. For
    // a button starting at x 200 with a margin of 10, a release at 195 counts and one at 185
    // doesn't.
    if (button.contains(at) || !button.adjusted(-margin_, -margin_, margin_, margin_).contains(at)) return false;
    button_->click();
    // Stops the event here, so the cell behind the row doesn't see the same release and press the
    // button again.
    return true;
  }

 private:
  QAbstractButton* button_;
  int margin_;
};

class PerformanceToggleRow final : public QWidget {
 public:
  using QWidget::QWidget;
  // Watches the row at once; the cell is added in showEvent, since the row has no parent yet when
  // labeledRow calls this.
  void enlargeHitArea(QAbstractButton* button) {
    hitArea_ = new EnlargedHitArea(button, 10);
    installEventFilter(hitArea_);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // The area reaches past the row into its cell's padding.
    if (hitArea_ && parentWidget() && parentWidget() != watchedParent_) {
      parentWidget()->installEventFilter(hitArea_);
      watchedParent_ = parentWidget();
    }
  }

 private:
  EnlargedHitArea* hitArea_ = nullptr;
  QWidget* watchedParent_ = nullptr;
};

}  // namespace

// Puts a titled label and a control together in one of the layouts and returns the holder, which
// takes over the control. The icons are passed by value because their contents are completed and
// then moved out here.
QWidget* labeledRow(const QString& title, ProjectsLabeledRowLayout layout, LabeledRowIcons icons, QWidget* control) {
  using enum ProjectsLabeledRowLayout;
  auto* label = new QWidget;
  auto* labelLine = new QHBoxLayout(label);
  labelLine->setContentsMargins(0, 0, 0, 0);
  labelLine->setSpacing(6);
  labelLine->addWidget(textLabel(title, "projects-row-title", true, 0.92));
  if (icons.help) {
    if (icons.help->accessibilityLabel.empty()) icons.help->accessibilityLabel = title.toStdString() + " information";
    if (icons.help->accessibilityIdentifier.empty()) icons.help->accessibilityIdentifier = "projects-row-information";
  }
  if (icons.warning) {
    if (icons.warning->accessibilityLabel.empty()) icons.warning->accessibilityLabel = icons.warning->text;
    if (icons.warning->accessibilityIdentifier.empty()) icons.warning->accessibilityIdentifier = "projects-row-warning";
  }
  for (auto* icon : {&icons.help, &icons.warning})
    if (*icon) labelLine->addWidget(new ProjectsHoverHelpIcon(std::move(**icon)), 0, Qt::AlignVCenter);
  // Where the label fills its room, its texts and icons keep to the leading edge.
  if (layout != inlineTwoColumnCell) labelLine->addStretch(1);

  QWidget* holder = layout == performanceToggleCell ? new PerformanceToggleRow : new QWidget;
  // This stacked form returns early, so the case of the same name in the switch isn't reached and
  // just completes the list of values.
  if (layout == performanceCell) {
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(label);
    column->addWidget(control, 0, Qt::AlignRight);
    return holder;
  }
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, layout == standard ? 14 : 0, 0, 0);
  switch (layout) {
    case standard:
      line->setSpacing(16);
      label->setFixedWidth(144);
      line->addWidget(label, 0, Qt::AlignVCenter);
      line->addWidget(control, 1, Qt::AlignVCenter);
      break;
    case inlineTwoColumnCell:
      line->setSpacing(12);
      line->addWidget(label, 0, Qt::AlignVCenter);
      line->addWidget(control, 0, Qt::AlignVCenter);
      line->addStretch(1);
      break;
    case performanceToggleCell:
      control->setFixedHeight(20);
      // The enlarged area needs something that can be clicked, so other controls just get the
      // fixed height. A QCheckBox counts as a button here. The case then shares the trailing
      // layout below.
      if (auto* button = qobject_cast<QAbstractButton*>(control))
        static_cast<PerformanceToggleRow*>(holder)->enlargeHitArea(button);
      [[fallthrough]];
    case inlineTwoColumnTrailingControl:
    case performanceSubrow:
      // The label takes the room between them (the spacing is more than the 8 points at least).
      line->setSpacing(12);
      line->addWidget(label, 1, Qt::AlignVCenter);
      line->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
      break;
    case performanceCell:
      break;
  }
  return holder;
}

// The two cells have the same stretch and share the width evenly, provided neither needs more than
// half: 500 points leave 238 each beside the gap of 24. The spacing on top belongs to the row,
// above the divider.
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
  // The state is set before the connection is made, so building a switch doesn't call write. A
  // later setChecked that changes the state does send toggled, so an outside update to a built
  // switch is written back unless its signals are blocked.
  box->setChecked(on);
  setControlTexts(box, {help.toStdString(), label.toStdString(), on ? "On" : "Off", help.toStdString()});
  QObject::connect(box, &QCheckBox::toggled, box, std::move(write));
  return box;
}

ProjectsFolderActionRouter projectsFolderActionRouter() {
  ProjectsFolderActionRouter router;
  router.directoryExists = [](const std::string& path) {
    // The form with an error code doesn't throw: a missing or unreadable path counts as not a
    // directory.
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

// Takes a widget off the page now and deletes it later. Detaching removes it from its parent at
// once, and deleteLater waits for the event loop, so a handler of the widget's own signal can
// still finish. Null is accepted.
void retire(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// Works on its own copy and blanks the login texts and the CPU and memory figures. Two models that
// differ in nothing else come out alike, for example when a process goes from 12 to 15 tenths of a
// percent.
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

// Appends to the column and clears nothing, so a refill needs an empty one. An error doesn't
// replace the table: the rows in the presentation are still shown under it.
void fillProcessRows(QLayout& column, const ProjectsProcessPresentation& presentation, const ProjectsDetailModel& m,
                     AppStore& store, const std::optional<std::string>& monitorError) {
  const auto& entry = m.group.ide;
  // A message of white space alone shows nothing; any other is shown as it came.
  if (monitorError && nonBlank(*monitorError))
    column.addWidget(new ProjectsInlineError("Process refresh failed", qs(*monitorError), N::monitorError));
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
    // The widths here repeat those of the cells further down and must be changed together: 62, 54,
    // 52, 58 and 82. Width 0 marks the process title, which takes the remaining room, and the
    // unnamed column keeps the place above the stop button.
    for (const auto& [title, width] : {std::pair{"Role", 62}, std::pair{"Process", 0}, std::pair{"PID", 54},
                                       std::pair{"Port", 52}, std::pair{"CPU", 58}, std::pair{"RAM", 82},
                                       std::pair{"", 36}}) {
      auto* label = textLabel(title, "projects-process-column", true, 0.8, QFont::DemiBold);
      label->setAccessibleName(" ");
      if (width > 0) {
        label->setFixedWidth(width);
        // The title is a C string, so comparing it directly would compare addresses; the
        // string_view makes it a comparison of text.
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
    // The process is copied as it was when the row was drawn. The settings are loaded at the
    // click, so a config path or dry-run choice changed since then applies. The store is captured
    // by pointer and must outlive the rows.
    QObject::connect(stop, &QAbstractButton::clicked, stop, [s, entry, process = item.entry] {
      const auto settings = StoredCommandSettings::load(s->userDefaults());
      s->commandGrid().terminateProcess(process, entry, settings.configPath, settings.dryRun);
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

// Presents a sidebar row, which is a button, as an item of a list: a checked row is reported as
// selected, and pressing stays available as an action while the row is enabled.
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
  // Qt takes over the interface and drops it when the widget is destroyed, so it isn't deleted
  // here.
  QAccessible::registerAccessibleInterface(new ProjectListAccessible(list));
}

void ProjectsSidebarRow::makeAccessibleListRow(ProjectsSidebarRow* row) {
  QAccessible::registerAccessibleInterface(new ProjectRowAccessible(row));
}

// Return and Enter press the row; Up and Down move to the neighbouring row and press that too, so
// the selection follows the focus. Other keys go to QAbstractButton, as do the arrows when the row
// has no parent.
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
  // Hidden rows are left out so that the arrows skip them. isHidden looks at the row's own flag,
  // so rows scrolled out of view still count.
  for (auto* child : parentWidget()->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly))
    if (child->objectName().startsWith(N::sidebarProject) && !child->isHidden()) rows.push_back(child);
  // Children are listed in the parent's own order, which need not be the order on screen, so the
  // vertical position decides.
  std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  const auto at = rows.indexOf(this);
  const auto next = at + (key == Qt::Key_Up ? -1 : 1);
  // There is no wrapping around. With three rows, Down on the third gives 3, which isn't below the
  // size, and nothing happens. The index is -1 when this row isn't among those collected, as when
  // its name lacks the sidebar prefix.
  if (at < 0 || next < 0 || next >= rows.size()) return;
  rows[next]->setFocus(Qt::TabFocusReason);
  rows[next]->click();
}

}  // namespace velmora::mac::projects_page_widgets
