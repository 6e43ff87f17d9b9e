/*
 * Draws a project's narrow column of session controls and keeps it in step with a model: a
 * new-session button on top, a numbered cell for each visible session and an overflow button whose
 * menu holds the rest. CodexSessionRail compares an incoming model with its own and, on a
 * difference, stores it and rebuilds the child controls, or waits until an open overflow menu has
 * closed. The controls take their data at construction, so a new session state reaches the screen
 * through a rebuild. Their clicks run through callbacks into the shared actions object.
 */
#include "codex_session_rail.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>

#include "overview_controls.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
namespace Status = CodexSessionRailStatusPresentation;
using Color = CodexRailColor;

QColor railColor(Color color, const QPalette& palette) {
  switch (color) {
    case Color::systemOrange:
      return systemColor(SystemColor::orange, palette);
    case Color::systemGreen:
      return systemColor(SystemColor::green, palette);
    case Color::systemGray:
      return systemColor(SystemColor::gray, palette);
    case Color::systemRed:
      return systemColor(SystemColor::red, palette);
    case Color::separator:
      return systemColor(SystemColor::separator, palette);
    case Color::controlBackground:
      return systemColor(SystemColor::controlBackground, palette);
    case Color::windowBackground:
      return systemColor(SystemColor::windowBackground, palette);
    case Color::secondaryLabel:
      return P::secondaryLabel(palette);
    // Accent leaves the switch and takes the palette's highlight, as would a value without a case.
    case Color::accent:
      break;
  }
  return palette.color(QPalette::Highlight);
}

QColor paint(const CodexRailPaint& p, const QPalette& palette) { return P::withAlpha(railColor(p.color, palette), p.opacity); }

QPainterPath squarePath(QRectF rect, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The square's fill, then its border stroked inside its bounds.
void drawSquare(QPainter& p, const QColor& fill, const QColor& border, qreal borderWidth) {
  const QRectF square = CodexRailSquare::square();
  p.fillPath(squarePath(square, 8), fill);
  // A pen is centred on its path, so the path moves in by half the pen's width and the corner
  // radius shrinks by the same amount. A border of 1 gives an inset of 0.5 and a radius of 7.5,
  // and its outer edge then follows the fill's radius of 8.
  const qreal inset = borderWidth / 2;
  p.setPen(QPen(border, borderWidth));
  p.setBrush(Qt::NoBrush);
  p.drawPath(squarePath(square.adjusted(inset, inset, -inset, -inset), 8 - inset));
}

// The symbol is rendered once into a pixmap, so its colour is fixed here and does not follow a
// later palette change.
QIcon symbolIcon(const QString& symbol, const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(16, 16);
  drawOverviewSymbol(p, symbol, 22, color, Qt::white);
  return QIcon(pixmap);
}

}  // namespace

// ---- The square ------------------------------------------------------------------------------------

CodexRailSquare::CodexRailSquare(QWidget* parent) : QAbstractButton(parent) {
  setFixedSize(side, side);
  // Takes focus by click as well as by Tab, so the focus ring also appears after a click.
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  installOverviewAccessibility();
}

void CodexRailSquare::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CodexRailSquare::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CodexRailSquare::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  update();
}

void CodexRailSquare::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  update();
}

// Limits presses to the rounded square: the control's margin and the cut corners do not react.
bool CodexRailSquare::hitButton(const QPoint& position) const { return squarePath(square(), 8).contains(position); }

// Changes the painter for whatever is drawn after it, so a paintEvent calls it before drawing.
// Moving the centre to the origin, scaling and moving back shrinks the square in place: 26 points
// become 25.22 around the same centre.
void CodexRailSquare::beginPressStyle(QPainter& p) const {
  if (!isDown()) return;
  p.setOpacity(0.78);
  const QPointF centre = square().center();
  p.translate(centre);
  p.scale(0.97, 0.97);
  p.translate(-centre);
}

void CodexRailSquare::drawHoverLift(QPainter& p, bool lifts) const {
  // The lift is white with an alpha of 10, from 255 * 0.04 rounded, laid over the fill and border
  // already drawn.
  if (lifts) p.fillPath(squarePath(square(), 8), QColor(255, 255, 255, qRound(255 * 0.04)));
}

void CodexRailSquare::drawFocusRing(QPainter& p) const {
  if (!hasFocus()) return;
  // Undoes the dimming of beginPressStyle so that the ring keeps its full strength; the press
  // scaling still applies.
  p.setOpacity(1);
  p.setPen(QPen(palette().color(QPalette::Highlight), 2));
  p.setBrush(Qt::NoBrush);
  // Centred on the square's outline: it reaches 1 point outside.
  p.drawPath(squarePath(square(), 9));
}

// ---- A session cell --------------------------------------------------------------------------------

CodexSessionRailCell::CodexSessionRailCell(std::string projectName, CodexSessionSummary session, std::int64_t ordinal,
                                           std::function<void(const CodexSessionSummary&)> onOpen, QWidget* parent)
    : CodexRailSquare(parent), session_(std::move(session)), ordinal_(ordinal) {
  // The parameter was moved into session_, so the code from here on reads the member.
  setObjectName(qs("codex-session-" + session_.id));
  // These texts are worked out once, including the one for the last activity, and stay as they are
  // until the rail builds a new cell.
  setControlTexts(this, {CodexSessionRailTexts::cellTooltip(
                             ordinal_, session_, CodexSessionRailTexts::lastActivityText(session_.lastActivityAt)),
                         CodexSessionRailTexts::sessionLabel(ordinal_, projectName, session_.state), session_.title,
                         CodexSessionRailTexts::sessionHint});
  QObject::connect(this, &QAbstractButton::clicked, this, [this, onOpen = std::move(onOpen)] {
    if (onOpen) onOpen(session_);
  });
}

void CodexSessionRailCell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& pal = palette();
  const auto state = session_.state;
  beginPressStyle(p);
  drawSquare(p, paint(Status::fillColor(state, P::isDark(pal)), pal), paint(Status::borderColor(state), pal), 1);
  drawHoverLift(p, isHovered());

  // The ordinal: 13 points semibold on one line, shrunk down to 0.68 of that to fit.
  QFont font = this->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  const QString number = QString::number(ordinal_);
  const qreal width = QFontMetricsF(font).horizontalAdvance(number);
  // The width available is 22. A number 24 wide gets 13 * 22 / 24 = 11.9, cut to 11 pixels; one 40
  // wide stops at the factor 0.68, whose 8.84 would be cut to 8, so the outer maximum holds it at
  // 9.
  if (width > 22) font.setPixelSize(std::max(9, static_cast<int>(13 * std::max(0.68, 22 / width))));
  p.setFont(font);
  p.setPen(P::label(pal));
  p.drawText(square().translated(0.5, 0), Qt::AlignCenter, number);

  // The badge on the bottom right corner.
  const QPointF badge = square().center() + QPointF(10.5, 10.5);
  p.setPen(Qt::NoPen);
  // The disc in the window's colour sets the small state symbol off from the square behind it.
  p.setBrush(P::withAlpha(railColor(Color::windowBackground, pal), 0.92));
  p.drawEllipse(badge, 4.5, 4.5);
  // The shift to the badge must be undone before the focus ring, which is drawn in the control's
  // own coordinates.
  p.save();
  p.translate(badge);
  drawOverviewSymbol(p, qs(Status::badgeSymbol(state)), 6, railColor(Status::badgeColor(state), pal),
                     railColor(Color::windowBackground, pal));
  p.restore();
  drawFocusRing(p);
}

// ---- The new-session button -------------------------------------------------------------------------

CodexNewSessionRailButton::CodexNewSessionRailButton(const CodexSessionRailModel& model, std::function<void()> onCreate,
                                                     QWidget* parent)
    : CodexRailSquare(parent),
      presentation_(CodexNewSessionButtonPresentation::of(model.projectName, model.isCreateAvailable, model.isCreating,
                                                          model.creationFailureMessage)) {
  setObjectName(qs("codex-new-session-" + model.projectRoot));
  // This state belongs to the button itself: Qt does not enable an explicitly disabled child when
  // its parent is enabled, so the rail's own setEnabled cannot override it.
  setEnabled(presentation_.isEnabled);
  setControlTexts(this, {CodexNewSessionButtonPresentation::tooltip, presentation_.accessibilityLabel,
                         presentation_.accessibilityValue, presentation_.accessibilityHint});
  // The progress glyph is a child widget that paints itself on top of the square; paintEvent
  // leaves out the plus sign while it is there.
  if (presentation_.showsProgress) {
    progress_ = new OverviewGlyph("", 6, this);
    progress_->setFixedSize(16, 16);
    progress_->move(6, 6);  // centred on the square
    progress_->setLoading(true);
    progress_->setColor(P::label(palette()));
  }
  QObject::connect(this, &QAbstractButton::clicked, this, [this, onCreate = std::move(onCreate)] {
    // Checks the stored presentation as well, so a click does nothing while creation is
    // unavailable, even if the widget's own state were changed from outside.
    if (presentation_.isEnabled && onCreate) onCreate();
  });
}

void CodexNewSessionRailButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& pal = palette();
  const bool hovered = isHovered();
  beginPressStyle(p);
  drawSquare(p, paint(presentation_.fill(hovered), pal), paint(presentation_.border(hovered, hasFocus()), pal),
             presentation_.borderWidth());
  // The lift follows the hover only while the rail itself is enabled, also when the button is
  // disabled by its own state.
  drawHoverLift(p, hovered && (!parentWidget() || parentWidget()->isEnabled()));
  if (!presentation_.showsProgress) {
    p.save();
    p.translate(square().center());
    drawOverviewSymbol(p, "plus", 11, P::label(pal), railColor(Color::controlBackground, pal));
    p.restore();
  }
  if (presentation_.showsFailureBadge) {
    p.save();
    // Because y grows downwards, this offset is the upper right of the square.
    p.translate(square().center() + QPointF(8, -8));
    drawOverviewSymbol(p, "exclamationmark.circle.fill", 8, railColor(Color::systemRed, pal), Qt::white);
    p.restore();
  }
  drawFocusRing(p);
}

// ---- The overflow button -----------------------------------------------------------------------------

CodexSessionRailOverflowButton::CodexSessionRailOverflowButton(
    const std::string& projectName, std::vector<CodexSessionSummary> sessions,
    std::function<std::int64_t(const CodexSessionSummary&)> ordinal,
    std::function<void(const CodexSessionSummary&)> onOpen, QWidget* parent)
    : CodexRailSquare(parent), menu_(new QMenu(this)) {
  setObjectName("codex-session-overflow");
  setControlTexts(this, {CodexSessionRailOverflowTexts::tooltip, CodexSessionRailOverflowTexts::label(projectName),
                         CodexSessionRailOverflowTexts::value(sessions.size()), CodexSessionRailOverflowTexts::hint});
  menu_->setObjectName("codex-session-overflow-menu");
  for (const auto& session : sessions) {
    const auto number = ordinal(session);
    auto* item = menu_->addAction(symbolIcon(qs(Status::badgeSymbol(session.state)),
                                             railColor(Status::badgeColor(session.state), palette())),
                                  qs(CodexSessionRailTexts::menuItemTitle(number, session)));
    item->setObjectName(qs("codex-session-overflow-item-" + session.id));
    item->setToolTip(qs(CodexSessionRailTexts::sessionLabel(number, projectName, session.state)));
    item->setStatusTip(CodexSessionRailTexts::sessionHint);
    QObject::connect(item, &QAction::triggered, this, [onOpen, session] {
      if (onOpen) onOpen(session);
    });
  }
  // popup returns at once, unlike exec, so the rail can be given a new model while the menu is
  // open; CodexSessionRail::update allows for that.
  QObject::connect(this, &QAbstractButton::clicked, this,
                   [this] { menu_->popup(mapToGlobal(square().bottomLeft().toPoint())); });
}

void CodexSessionRailOverflowButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& pal = palette();
  const bool hovered = isHovered();
  drawSquare(p, paint({Color::controlBackground, hovered ? 1.0 : 0.82}, pal),
             paint({Color::separator, hovered ? 0.9 : 0.62}, pal), 1);
  drawHoverLift(p, hovered);
  p.save();
  p.translate(square().center());
  drawOverviewSymbol(p, "ellipsis", 11, P::label(pal), railColor(Color::controlBackground, pal));
  p.restore();
  drawFocusRing(p);
}

// ---- The rail ----------------------------------------------------------------------------------------

CodexSessionRail::CodexSessionRail(CodexSessionRailModel model, std::shared_ptr<const CodexSessionRailActions> actions,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)), actions_(std::move(actions)), registry_(model_.sessions) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  // 5 points between the 26-point squares of 29-point controls.
  column_->setSpacing(2);
  column_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  setFixedWidth(CodexRailSquare::side);
  installOverviewAccessibility();
  build();
}

QSize CodexSessionRail::sizeHint() const { return {CodexRailSquare::side, column_->sizeHint().height()}; }

// Tells whether the model differed from the current one; the answer is true even when the rebuild
// is still waiting for the menu.
bool CodexSessionRail::update(CodexSessionRailModel model) {
  if (model == model_) return false;
  // Must run before model_ is replaced, or there would be nothing left to compare. A change in
  // other fields, such as isCreating, leaves the registry alone.
  if (model.sessions != model_.sessions) registry_.update(CodexSessionPresentation::sorted(model.sessions));
  model_ = std::move(model);
  if (QMenu* open = openOverflowMenu()) {
    // The flag allows a single pending rebuild. Three updates during one open menu replace model_
    // three times but connect once, and the build that follows shows the third.
    if (!rebuildsWhenTheMenuCloses_) {
      rebuildsWhenTheMenuCloses_ = true;
      // Queued: the menu and its button go with the rebuild, so not from within the menu's signal.
      QObject::connect(open, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, this, [this] {
          rebuildsWhenTheMenuCloses_ = false;
          build();
        });
      }, Qt::SingleShotConnection);
    }
    return true;
  }
  build();
  return true;
}

// Gives null both when the column has no overflow button and when its menu is closed, the two
// cases in which update may rebuild at once.
QMenu* CodexSessionRail::openOverflowMenu() const {
  for (int i = 0; i < column_->count(); ++i)
    if (auto* overflow = dynamic_cast<CodexSessionRailOverflowButton*>(column_->itemAt(i)->widget()))
      if (overflow->menu()->isVisible()) return overflow->menu();
  return nullptr;
}

void CodexSessionRail::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the registry is brought up to date here; the controls already in the column are not
  // rebuilt.
  registry_.update(CodexSessionPresentation::sorted(model_.sessions));
}

void CodexSessionRail::build() {
  // Deleting a layout item does not delete its widget, so both are freed. The widgets go
  // immediately, not through deleteLater, so a build must not start inside a signal that one of
  // them is still emitting.
  while (QLayoutItem* item = column_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto& m = model_;
  setObjectName(qs("codex-session-rail-" + m.projectRoot));
  setAccessibleName(qs(CodexSessionRailTexts::railLabel(m.projectName)));
  // Disabled, and without pointer input, while the card is not actionable.
  setEnabled(m.isEnabled);
  // Disabling alone would leave the rail in the way of the pointer; with this attribute mouse
  // events go to the widget behind it.
  setAttribute(Qt::WA_TransparentForMouseEvents, !m.isEnabled);
  // The callbacks hold their own copies of the actions pointer and the root, so they do not depend
  // on model_, which update replaces.
  const auto actions = actions_;
  const auto root = m.projectRoot;
  column_->addWidget(new CodexNewSessionRailButton(m, [actions, root] {
    if (actions && actions->onCreate) actions->onCreate(root);
  }));
  // Splits the sessions into cells and menu entries by the slot limit. Both take their numbers
  // from this one column, so the numbering agrees across the two.
  const auto column = CodexSessionRailColumn::of(m.sessions, registry_, m.maximumSessionSlots);
  const auto onOpen = [actions](const CodexSessionSummary& session) {
    if (actions && actions->onOpen) actions->onOpen(session);
  };
  for (const auto& session : column.layout.visibleSessions)
    column_->addWidget(new CodexSessionRailCell(m.projectName, session, column.ordinal(session.id), onOpen));
  if (column.layout.showsOverflow)
    column_->addWidget(new CodexSessionRailOverflowButton(
        m.projectName, column.layout.hiddenSessions,
        [column](const CodexSessionSummary& session) { return column.ordinal(session.id); }, onOpen));
  // sizeHint follows the height of the column, so a parent layout has to be told to ask again
  // after the number of controls may have changed.
  updateGeometry();
}

}  // namespace velmora::mac
