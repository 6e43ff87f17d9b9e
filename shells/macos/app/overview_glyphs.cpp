// The drawn parts of the overview's controls: the glyphs of the circular buttons with their spinner
// and focus ring, the circular button itself, the Fast Server Mode jumper, the capsule behind a
// row of buttons and the status dot. The palette, texts and the other controls are in
// overview_controls.cpp.

#include "overview_controls.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "paint_cache.hpp"
#include "system_colors.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;
using P::withAlpha;

namespace {

// Works in QRectF so an odd size keeps its half pixel: a 27 x 27 disc in a 32 x 32 widget starts
// at x = 16 - 13.5 = 2.5.
QRectF centred(QSizeF size, QRectF bounds) {
  return {bounds.center().x() - size.width() / 2, bounds.center().y() - size.height() / 2, size.width(), size.height()};
}

QPainterPath roundedRect(QRectF rect, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// Draws eight spokes around the painter's origin, so the caller must translate to the centre
// first. Opacity climbs from 0.25 at spoke 0 to 1.0 at spoke 7, and each phase step turns the
// whole set by 45 degrees, which makes eight steps one full turn.
void drawSpinner(QPainter& p, qreal radius, int phase, const QColor& color) {
  for (int i = 0; i < 8; ++i) {
    const qreal angle = (i * 45 - phase * 45) * M_PI / 180;
    p.setPen(QPen(withAlpha(color, 0.25 + 0.75 * (i / 7.0)), std::max<qreal>(1.5, radius * 0.28), Qt::SolidLine,
                  Qt::RoundCap));
    p.drawLine(QPointF(std::cos(angle) * radius * 0.5, std::sin(angle) * radius * 0.5),
               QPointF(std::cos(angle) * radius, std::sin(angle) * radius));
  }
}

}  // namespace

// Picks the shape by exact name and draws it in units of h, half the side, with y growing
// downwards. Filled shapes rely on the default set here (no pen, brush in the colour), while
// outlined ones swap in a pen and clear the brush. The painter's pen, brush and sometimes font are
// left changed, so a caller that draws more afterwards must set its own.
void drawOverviewSymbol(QPainter& p, const QString& symbol, qreal s, const QColor& color, const QColor& cutout) {
  const qreal h = s / 2;
  // The floor keeps strokes readable at small sizes: at s = 13 the width is 1.69, while below
  // about s = 10.8 it stays at 1.4.
  QPen pen(color, std::max<qreal>(1.4, s * 0.13), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  if (symbol == "play.fill") {
    QPainterPath path;
    path.moveTo(-h * 0.6, -h * 0.8);
    path.lineTo(h * 0.85, 0);
    path.lineTo(-h * 0.6, h * 0.8);
    path.closeSubpath();
    p.drawPath(path);
  } else if (symbol == "stop.fill") {
    p.drawPath(roundedRect({-h * 0.7, -h * 0.7, h * 1.4, h * 1.4}, s * 0.12));
  } else if (symbol == "arrow.clockwise") {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF circle(-h * 0.75, -h * 0.75, h * 1.5, h * 1.5);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at 80
    // and sweeping -300 runs clockwise round to 140, leaving a 60 degree gap just left of the top.
    // The filled head drawn next sits at the 80 degree end.
    p.drawArc(circle, 80 * 16, -300 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath head;
    head.moveTo(h * 0.05, -h * 1.05);
    head.lineTo(h * 0.55, -h * 0.72);
    head.lineTo(h * 0.05, -h * 0.38);
    head.closeSubpath();
    p.drawPath(head);
  } else if (symbol == "network" || symbol == "globe") {
    p.setPen(QPen(color, std::max<qreal>(1.2, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), h * 0.85, h * 0.85);
    p.drawEllipse(QPointF(0, 0), h * 0.38, h * 0.85);
    p.drawLine(QPointF(-h * 0.85, 0), QPointF(h * 0.85, 0));
  } else if (symbol == "chevron.down") {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{QPointF(-h * 0.6, -h * 0.25), QPointF(0, h * 0.35), QPointF(h * 0.6, -h * 0.25)});
  } else if (symbol == "doc.on.doc.fill") {
    // The rear sheet is painted first and fainter, so the solid front sheet that overlaps it reads
    // as a separate page.
    p.setBrush(withAlpha(color, 0.55));
    p.drawPath(roundedRect({-h * 0.45, -h * 0.85, h * 1.2, h * 1.4}, s * 0.1));
    p.setBrush(color);
    p.drawPath(roundedRect({-h * 0.8, -h * 0.5, h * 1.2, h * 1.4}, s * 0.1));
  } else if (symbol == "xmark") {
    p.setPen(pen);
    p.drawLine(QPointF(-h * 0.55, -h * 0.55), QPointF(h * 0.55, h * 0.55));
    p.drawLine(QPointF(h * 0.55, -h * 0.55), QPointF(-h * 0.55, h * 0.55));
  } else if (symbol == "bolt.fill" || symbol == "bolt") {
    QPainterPath bolt;
    bolt.moveTo(h * 0.15, -h * 0.95);
    bolt.lineTo(-h * 0.55, h * 0.1);
    bolt.lineTo(-h * 0.02, h * 0.1);
    bolt.lineTo(-h * 0.2, h * 0.95);
    bolt.lineTo(h * 0.55, -h * 0.15);
    bolt.lineTo(h * 0.02, -h * 0.15);
    bolt.closeSubpath();
    // Both bolts share one path: the plain name strokes its outline, the other keeps the fill set
    // at the top of the function.
    if (symbol == "bolt") {
      p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
    }
    p.drawPath(bolt);
  } else if (symbol == "skull") {
    // Head, eyes, nose and teeth in an 18-point frame.
    const qreal k = s / 18;
    p.drawPath(roundedRect({-7 * k, -8 * k, 14 * k, 14 * k}, 5 * k));
    // The eyes, nose and teeth are not real holes but shapes painted over the head, so they look
    // cut out only when cutout matches the surface behind the glyph.
    p.setBrush(withAlpha(cutout, 0.95));
    p.drawEllipse(QPointF(-3.2 * k, -2.2 * k), 1.7 * k, 1.7 * k);
    p.drawEllipse(QPointF(3.2 * k, -2.2 * k), 1.7 * k, 1.7 * k);
    p.drawPath(roundedRect({-1.6 * k, 0.4 * k, 3.2 * k, 2.6 * k}, 1 * k));
    // Three teeth centred at -2.8, 0 and 2.8 units. They run from 4.6 to 7.6 while the head ends
    // at 6, so they cross its lower edge and notch the jaw.
    for (int i = -1; i <= 1; ++i) p.drawPath(roundedRect({(i * 2.8 - 0.7) * k, 4.6 * k, 1.4 * k, 3 * k}, 0.7 * k));
  } else if (symbol == "hammer.fill") {
    // The tilt applies to the handle and head alone; without the restore it would carry over into
    // whatever the caller draws next.
    p.save();
    p.rotate(-40);
    p.drawPath(roundedRect({-h * 0.15, -h * 0.3, h * 0.3, h * 1.3}, s * 0.05));
    p.drawPath(roundedRect({-h * 0.7, -h * 0.75, h * 1.3, h * 0.5}, s * 0.06));
    p.restore();
  } else if (symbol == "square.and.pencil") {
    p.setPen(QPen(color, std::max<qreal>(1.1, s * 0.08)));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect({-h * 0.85, -h * 0.55, h * 1.4, h * 1.4}, s * 0.1));
    p.drawLine(QPointF(-h * 0.2, h * 0.2), QPointF(h * 0.8, -h * 0.8));
  } else if (symbol == "cpu" || symbol == "memorychip" || symbol == "internaldrive") {
    p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    if (symbol == "internaldrive") {
      p.drawPath(roundedRect({-h * 0.9, -h * 0.5, h * 1.8, h * 1.0}, s * 0.12));
      p.drawPoint(QPointF(h * 0.5, 0));
    } else {
      // The half width separates the two chips: 0.6 gives a square of 1.2h by 1.2h, 0.85 a wider
      // body of 1.7h by 1.2h. The outer pins at 0.4h fall inside either one.
      const qreal w = symbol == "cpu" ? 0.6 : 0.85;
      p.drawRect(QRectF(-h * w, -h * 0.6, h * 2 * w, h * 1.2));
      for (int i = -1; i <= 1; ++i) {
        p.drawLine(QPointF(i * h * 0.4, -h * 0.6), QPointF(i * h * 0.4, -h * 0.9));
        p.drawLine(QPointF(i * h * 0.4, h * 0.6), QPointF(i * h * 0.4, h * 0.9));
      }
    }
  } else if (symbol == "checkmark.circle.fill" || symbol == "arrow.down.circle") {
    const bool check = symbol == "checkmark.circle.fill";
    if (check) {
      p.drawEllipse(QPointF(0, 0), h * 0.9, h * 0.9);
      // The tick is stroked in the cutout colour on top of the filled disc, so it has to come
      // after the ellipse.
      p.setPen(QPen(cutout, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF{QPointF(-h * 0.4, 0), QPointF(-h * 0.1, h * 0.3), QPointF(h * 0.45, -h * 0.35)});
    } else {
      p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(0, 0), h * 0.9, h * 0.9);
      p.drawLine(QPointF(0, -h * 0.45), QPointF(0, h * 0.4));
      p.drawPolyline(QPolygonF{QPointF(-h * 0.35, h * 0.1), QPointF(0, h * 0.45), QPointF(h * 0.35, h * 0.1)});
    }
  } else if (symbol == "checkmark") {
    p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{QPointF(-h * 0.7, 0), QPointF(-h * 0.2, h * 0.55), QPointF(h * 0.75, -h * 0.6)});
  } else if (symbol == "pause.fill") {
    p.drawPath(roundedRect({-h * 0.65, -h * 0.8, h * 0.45, h * 1.6}, s * 0.06));
    p.drawPath(roundedRect({h * 0.2, -h * 0.8, h * 0.45, h * 1.6}, s * 0.06));
  } else if (symbol == "plus") {
    p.setPen(QPen(color, std::max<qreal>(1.2, s * 0.14), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(-h * 0.75, 0), QPointF(h * 0.75, 0));
    p.drawLine(QPointF(0, -h * 0.75), QPointF(0, h * 0.75));
  } else if (symbol == "ellipsis") {
    for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(i * h * 0.62, 0), s * 0.09, s * 0.09);
  } else if (symbol == "exclamationmark.circle.fill") {
    // The circle in `color`, the mark in `cutout` (the palette's two styles).
    p.drawEllipse(QPointF(0, 0), h * 0.95, h * 0.95);
    p.setPen(QPen(cutout, std::max<qreal>(1.0, s * 0.16), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -h * 0.5), QPointF(0, h * 0.12));
    // With a round cap, a point is painted as a dot as wide as the pen, which forms the foot of
    // the mark.
    p.drawPoint(QPointF(0, h * 0.5));
  } else if (symbol == "rectangle.stack.badge.plus") {
    p.setPen(QPen(color, s * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect({-h * 0.9, -h * 0.3, h * 1.5, h * 1.1}, s * 0.08));
    p.drawLine(QPointF(-h * 0.7, -h * 0.5), QPointF(h * 0.4, -h * 0.5));
    p.drawLine(QPointF(h * 0.7, -h * 0.95), QPointF(h * 0.7, -h * 0.35));
    p.drawLine(QPointF(h * 0.4, -h * 0.65), QPointF(h * 1.0, -h * 0.65));
  } else if (symbol == "key.horizontal.fill" || symbol == "key.radiowaves.forward") {
    // A key lying to the right: the bow with its hole, the blade and two bits below it; the
    // passkey's key is shorter, with two waves going out ahead of it.
    const bool waves = symbol == "key.radiowaves.forward";
    const qreal k = s / 18;
    p.save();
    // Moves the shorter key left to make room for the waves. The restore below undoes this, so the
    // arcs are placed in unshifted coordinates.
    if (waves) p.translate(-4 * k, 0);
    QPainterPath key;
    key.addEllipse(QPointF(-4.4 * k, 0), 4.6 * k, 4.6 * k);
    // The blade's right end, from which both bits are measured back, so changing it moves them
    // along. The blade's width adds 1.5 units because it starts at -1.5.
    const qreal tip = waves ? 4.6 * k : 8.6 * k;
    key.addRoundedRect(QRectF(-1.5 * k, -1.6 * k, tip + 1.5 * k, 3.2 * k), 1 * k, 1 * k);
    key.addRect(QRectF(tip - 2.8 * k, 0, 2.0 * k, 4.2 * k));
    key.addRect(QRectF(tip - 6.2 * k, 0, 1.8 * k, 3.4 * k));
    // The bow, blade and bits overlap. Under the default odd-even rule the overlaps would turn
    // into gaps; winding fill joins them into one solid shape.
    key.setFillRule(Qt::WindingFill);
    QPainterPath hole;
    hole.addEllipse(QPointF(-5.7 * k, 0), 1.55 * k, 1.55 * k);
    // This hole is truly subtracted, so the background shows through it and the cutout colour is
    // not needed.
    p.drawPath(key.simplified().subtracted(hole));
    p.restore();
    if (waves) {
      p.setPen(QPen(color, std::max<qreal>(1.1, 1.45 * k), Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Both arcs share the centre x = 2.6 units and span -45 to 45 degrees, so they open to the
      // right. At s = 18 their right edges lie at 6 and 9.
      for (const qreal r : {3.4 * k, 6.4 * k})
        p.drawArc(QRectF(QPointF(2.6 * k - r, -r), QSizeF(2 * r, 2 * r)), -45 * 16, 90 * 16);
    }
  } else if (symbol == "envelope.open.fill") {
    // The open flap behind a letter standing out of the envelope, then its front.
    const qreal k = s / 18;
    QPainterPath flap;
    flap.moveTo(-8 * k, -1.5 * k);
    flap.lineTo(0, -8.5 * k);
    flap.lineTo(8 * k, -1.5 * k);
    flap.closeSubpath();
    p.setBrush(withAlpha(color, 0.55));
    p.drawPath(flap);
    // The letter stays paper-white in both appearances.
    p.setBrush(QColor(255, 255, 255, 240));
    // Painted between the flap and the front: it hides part of the flap, and the front's V-shaped
    // top edge then covers its lower corners.
    p.drawPath(roundedRect({-5.2 * k, -5.6 * k, 10.4 * k, 9 * k}, 0.8 * k));
    p.setPen(QPen(withAlpha(color, 0.45), std::max<qreal>(0.8, 0.9 * k), Qt::SolidLine, Qt::RoundCap));
    for (const qreal y : {-3.4 * k, -1.4 * k}) p.drawLine(QPointF(-3.2 * k, y), QPointF(3.2 * k, y));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath front;
    front.moveTo(-8 * k, -1.5 * k);
    front.lineTo(0, 3.6 * k);
    front.lineTo(8 * k, -1.5 * k);
    front.lineTo(8 * k, 6.2 * k);
    // The curves round off the two bottom corners; the upper ones stay sharp where the front meets
    // the flap.
    front.quadTo(8 * k, 7.5 * k, 6.7 * k, 7.5 * k);
    front.lineTo(-6.7 * k, 7.5 * k);
    front.quadTo(-8 * k, 7.5 * k, -8 * k, 6.2 * k);
    front.closeSubpath();
    p.drawPath(front);
  } else if (symbol == "info.circle.fill") {
    // The circle in `color`, the letter in `cutout`.
    p.drawEllipse(QPointF(0, 0), h * 0.95, h * 0.95);
    p.setBrush(cutout);
    p.drawEllipse(QPointF(0, -h * 0.48), s * 0.075, s * 0.075);
    p.drawPath(roundedRect({-s * 0.065, -h * 0.2, s * 0.13, h * 0.72}, s * 0.05));
  } else if (symbol == "exclamationmark.triangle.fill") {
    QPainterPath triangle;
    triangle.moveTo(0, -h * 0.92);
    triangle.lineTo(h * 0.98, h * 0.8);
    triangle.lineTo(-h * 0.98, h * 0.8);
    triangle.closeSubpath();
    // Stroking the filled triangle in its own colour with round joins softens the corners. It also
    // grows the shape by half the pen, 0.9 on each side at s = 18.
    p.setPen(QPen(color, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(triangle);
    p.setPen(QPen(cutout, std::max<qreal>(1.0, s * 0.13), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, -h * 0.36), QPointF(0, h * 0.2));
    p.drawPoint(QPointF(0, h * 0.52));
  } else if (symbol == "paperplane") {
    p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath plane;
    plane.moveTo(h * 0.9, -h * 0.85);
    plane.lineTo(-h * 0.9, -h * 0.1);
    plane.lineTo(-h * 0.15, h * 0.15);
    plane.lineTo(h * 0.1, h * 0.9);
    plane.closeSubpath();
    p.drawPath(plane);
    p.drawLine(QPointF(-h * 0.15, h * 0.15), QPointF(h * 0.9, -h * 0.85));
  } else if (symbol == "IJ") {
    // This one is real text in the system's fixed-width font. The box is twice the side in both
    // directions, which leaves the two letters room around the centre. The point size must be
    // positive, so s must be too.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(s);
    font.setBold(true);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(-s, -s, 2 * s, 2 * s).translated(0.3, 0), Qt::AlignCenter, "IJ");
  } else {
    // An unknown name ends up here as a small dot, so a misspelt symbol shows on screen instead of
    // failing.
    p.drawEllipse(QPointF(0, 0), h * 0.3, h * 0.3);
  }
}

// Uses the palette's highlight colour and leaves the painter with that pen and no brush, so it
// suits the end of a paint routine.
void drawFocusRing(QPainter& p, QRectF rect, const QPalette& palette, bool round) {
  QPen pen(palette.color(QPalette::Highlight), 2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The pen is 2 wide and centred on the outline, so an inset of 1.5 leaves its outer edge 0.5
  // inside the rectangle and nothing is clipped at the widget's border.
  const QRectF r = rect.adjusted(1.5, 1.5, -1.5, -1.5);
  if (round)
    p.drawEllipse(r);
  else
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- Glyph and circular buttons -------------------------------------------------------------------

OverviewGlyph::OverviewGlyph(QString symbol, qreal pointSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), pointSize_(pointSize) {
  // The default side, matching the disc and surface sizes of the circular buttons. The jumper
  // shrinks its glyph afterwards.
  setFixedSize(32, 32);
  // Clicks and hover pass through to the button underneath, which would otherwise lose them
  // wherever the glyph covers it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// The list holds bare pointers, so a glyph destroyed while loading must leave it or the next tick
// would touch freed memory.
OverviewGlyph::~OverviewGlyph() { spinners().removeOne(this); }

// Every spinner turns on one shared clock at 8 steps a second, and only while it is on screen, so
// a page of refreshing cards costs one timer and few repaints.
QList<OverviewGlyph*>& OverviewGlyph::spinners() {
  // Holds the glyphs that are loading now. It does not own them; setLoading and the destructor
  // keep it current.
  static QList<OverviewGlyph*> list;
  return list;
}

// Advances one shared step from 0 to 7 and copies it to every listed glyph, so spinners started at
// different moments turn in unison from their next tick.
void OverviewGlyph::tick() {
  static int phase = 0;
  phase = (phase + 1) % 8;
  for (OverviewGlyph* glyph : spinners()) {
    glyph->phase_ = phase;
    // One scrolled out of view or in a minimized window shows no change; it is drawn with the
    // current step once it shows again.
    if (glyph->isVisible() && !glyph->window()->isMinimized() && !glyph->visibleRegion().isEmpty()) glyph->update();
  }
}

// While loading, the new symbol is stored but not seen, because paintEvent draws the spinner in
// its place.
void OverviewGlyph::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  update();
}

void OverviewGlyph::setColor(std::optional<QColor> color) {
  // Skips the repaint when nothing changed, as the jumper sets the colour again on every enabled
  // or palette change.
  if (color_ == color) return;
  color_ = color;
  update();
}

// Enrols the glyph in the shared clock or removes it. The clock is created on the first call, even
// one passing false, and is a child of the application object, so that must already exist.
void OverviewGlyph::setLoading(bool loading) {
  static QTimer* clock = [] {
    auto* timer = new QTimer(qApp);
    // 125 ms is eight steps a second, and with eight steps to a turn the spinner goes round once a
    // second.
    timer->setInterval(125);
    QObject::connect(timer, &QTimer::timeout, &OverviewGlyph::tick);
    return timer;
  }();
  loading_ = loading;
  // Removing first keeps a glyph in the list at most once, even if loading is set to true twice in
  // a row. The single removal in the destructor depends on that.
  spinners().removeOne(this);
  if (loading) spinners().push_back(this);
  // The clock runs while at least one glyph is loading. An active timer is not started again,
  // since that would reset its interval and delay the step of the spinners already turning.
  if (spinners().isEmpty())
    clock->stop();
  else if (!clock->isActive())
    clock->start();
  update();
}

// Draws in three layers: the cached disc and symbol, then the spinner if loading, then the focus
// ring. The parent widget is taken to be the button, and its enabled state and focus decide the
// look; without a parent the glyph uses its own state and shows no ring.
void OverviewGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QWidget* button = parentWidget();
  const bool enabled = button ? button->isEnabled() : isEnabled();
  const QPalette& palette = this->palette();
  const QRectF bounds = rect();
  // The disc and the symbol look the same on every card: drawn once per symbol, size and colours
  // (a spinner, which turns, is drawn over its disc each time).
  const QColor discFill = withAlpha(P::label(palette), enabled ? 0.14 : 0.07);
  const QColor discEdge = withAlpha(P::separator(palette), enabled ? 0.9 : 0.48);
  // A colour given through setColor wins in both states, so whoever sets one must also handle the
  // disabled look.
  const QColor color = color_ ? *color_ : (enabled ? P::label(palette) : P::disabledLabel(palette));
  const QColor cutout = P::glyphCutout(palette);
  const QString symbol = loading_ ? QString() : symbol_;
  // The key has to name whatever the drawing below depends on. If a new input is used there but
  // left out here, an old image will be shown for it. Without a disc its two colours are written
  // as 0, so they do not split the cache.
  const QString key = QString("glyph|%1|%2|%3|%4|%5|%6|%7")
                          .arg(disc_ ? discFill.rgba() : 0)
                          .arg(disc_ ? discEdge.rgba() : 0)
                          .arg(symbol)
                          .arg(pointSize_)
                          .arg(color.rgba())
                          .arg(cutout.rgba())
                          .arg(disc_);
  p.drawImage(QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& s) {
                if (disc_) {
                  s.setBrush(discFill);
                  s.setPen(QPen(discEdge, 1));
                  s.drawEllipse(centred({27, 27}, bounds));
                }
                // The symbol is blank while loading, so the cached image then holds at most the
                // disc.
                if (symbol.isEmpty()) return;
                s.translate(bounds.center());
                // The skull ignores the requested size: it is laid out on an 18-unit frame, so at
                // 18 one unit is one pixel.
                drawOverviewSymbol(s, symbol, symbol == "skull" ? 18 : pointSize_, color, cutout);
              }));
  if (loading_) {
    p.translate(bounds.center());
    drawSpinner(p, 6.5, phase_, P::label(palette));
    // Returns to widget coordinates; otherwise the focus ring below would be drawn shifted by half
    // the widget's size.
    p.resetTransform();
  }
  // Kept out of the cached image because focus is not part of the key.
  if (button && button->hasFocus()) drawFocusRing(p, bounds, palette, true);
}

// Sets up one look for the circular buttons: the caller chooses the frame that takes clicks, while
// the surface stays 32 and the hover shape 24 across. The result holds plain pointers, so with no
// parent given the caller is responsible for the button.
OverviewCircleButton makeCircleButton(const QString& symbol, qreal pointSize, bool drawsSurface, QSize frame,
                                      QWidget* parent) {
  AppleMailHoverSurface::Configuration c;
  c.shape = AppleMailHoverShape::circle;
  c.hitSize = QSizeF(frame);
  c.surfaceSize = QSizeF(32, 32);
  c.hoverSize = QSizeF(24, 24);
  c.hoverEffect = AppleMailHoverEffect::inset;
  c.drawsSurface = drawsSurface;
  c.surfaceOpacity = 0.98;
  c.disabledSurfaceOpacity = 0.86;
  c.shadowOpacity = 0.22;
  c.disabledShadowOpacity = 0.08;
  c.shadowRadius = 8;
  c.disabledShadowRadius = 3;
  c.shadowY = 3;
  c.disabledShadowY = 1;
  auto* glyph = new OverviewGlyph(symbol, pointSize);
  auto* button = new AppleMailHoverSurface(c, glyph, parent);
  // Reachable both by Tab and by clicking, which is what lets the glyph's focus ring appear.
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  return {button, glyph};
}

// The on state is fixed here and has no setter, so showing the other position takes a new jumper.
FastServerModeJumper::FastServerModeJumper(bool isOn, bool isLoading, QWidget* parent)
    : QAbstractButton(parent), isOn_(isOn) {
  setFixedSize(42, 40);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  glyph_ = new OverviewGlyph(isOn ? "bolt.fill" : "bolt", 13, this);
  // 26 is the diameter of the knob that paintEvent draws with radius 13.
  glyph_->setFixedSize(26, 26);
  // Centre of the 42 x 40 widget, 7 to the side, minus half the glyph: x is 15 when on and 1 when
  // off, y is 7. The 7 must match the knob's offset in paintEvent, or the bolt will slide off the
  // knob.
  glyph_->move(QPoint(21 + (isOn ? 7 : -7) - 13, 20 - 13));
  glyph_->setLoading(isLoading);
  refreshGlyph();
}

// Paints the track, the knob's shadow and the knob. The bolt or spinner is a child widget, which
// Qt paints after its parent, so it lands on top.
void FastServerModeJumper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const bool enabled = isEnabled();
  const QColor yellow = P::isDark(pal) ? QColor(255, 214, 10) : QColor(255, 204, 0);
  // The 32-high track leaves 4 free above and below in the 40-high widget. The half pixel inset
  // keeps the 1-wide border inside, giving a track from y = 4.5 to 35.5.
  const QRectF track = centred({42, 32}, rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Disabled is tested first, so a switch that is on but disabled loses its yellow and shows its
  // state by the knob's side and the bolt's shape.
  p.setBrush(!enabled ? withAlpha(P::controlSurface(pal), 0.62)
                      : (isOn_ ? withAlpha(yellow, 0.72) : withAlpha(P::controlSurface(pal), 0.88)));
  p.setPen(QPen(
      !enabled ? withAlpha(P::separator(pal), 0.54)
               : (isOn_ ? withAlpha(systemColor(SystemColor::orange, pal), 0.72) : withAlpha(P::separator(pal), 0.78)),
      1));
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // QRect's centre comes in whole pixels, here (20, 19), so a half is added: the knob's x is 27.5
  // when on and 13.5 when off.
  const QPointF knob(rect().center().x() + (isOn_ ? 7 : -7) + 0.5, rect().center().y() + 0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(P::shadow(pal), enabled ? (isOn_ ? 0.22 : 0.14) : 0.08));
  // Slightly larger than the knob and shifted down, so once the knob covers it mainly a lower rim
  // remains.
  p.drawEllipse(knob + QPointF(0, isOn_ ? 2 : 1.5), 13.5, 13.5);
  p.setBrush(withAlpha(P::raisedControlSurface(pal), enabled ? 1 : 0.92));
  p.setPen(QPen(withAlpha(P::separator(pal), enabled ? 0.7 : 0.48), 0.75));
  p.drawEllipse(knob, 13, 13);
  if (hasFocus()) drawFocusRing(p, track, pal, false);
}

void FastServerModeJumper::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // The glyph stores a finished colour, not a role, so it must be worked out again when the button
  // is enabled or disabled or the appearance switches.
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) refreshGlyph();
}

void FastServerModeJumper::refreshGlyph() {
  const QPalette& pal = palette();
  glyph_->setColor(isEnabled() ? (isOn_ ? P::label(pal) : P::secondaryLabel(pal)) : P::disabledLabel(pal));
}

void OverviewActionCapsule::paintEvent(QPaintEvent*) {
  const QColor shadow = withAlpha(P::shadow(palette()), 0.08);
  const QColor surface = withAlpha(P::raisedControlSurface(palette()), 0.97);
  const QColor edge = withAlpha(P::separator(palette()), 0.62);
  // The three colours carry the appearance, so a change of palette leads to a new image.
  const QString key = QString("capsule|%1|%2|%3").arg(shadow.rgba()).arg(surface.rgba()).arg(edge.rgba());
  QPainter p(this);
  p.drawImage(QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& c) {
                // The extra pixel at the bottom is for the shadow: in a 40-high widget the capsule
                // runs from 1 to 38 and its shadow, 1.5 lower, ends at 39.5.
                const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -2);
                const qreal radius = r.height() / 2;
                c.setPen(Qt::NoPen);
                c.setBrush(shadow);
                c.drawRoundedRect(r.translated(0, 1.5), radius, radius);
                c.setBrush(surface);
                c.setPen(QPen(edge, 0.75));
                c.drawRoundedRect(r, radius, radius);
              }));
}

// ---- Status dot ------------------------------------------------------------------------------------

OverviewStatusDot::OverviewStatusDot(ProjectRuntimeStatus status, QWidget* parent) : QWidget(parent), status_(status) {
  setFixedSize(22, 22);
  // The length is passed along with the pointer, so the text need not end in a null character.
  const QString text = QString::fromUtf8(serverStatusText(status).data(), serverStatusText(status).size());
  // The dot shows its status by colour alone, so the same status is also given in words for the
  // tooltip and assistive technologies.
  setControlTexts(this, {text.toStdString(), "Server status", text.toStdString(), ""});
}

void OverviewStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // Looked up on each paint, so the dot follows a change of appearance.
  p.setBrush(color(status_, palette()));
  // The 9-wide dot sits 6.5 in from each edge of the 22 x 22 widget, which leaves a larger area
  // for the pointer to bring up the tooltip.
  p.drawEllipse(centred({9, 9}, rect()));
}

}  // namespace velmora::mac
