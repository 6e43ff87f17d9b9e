/*
 * Draws a round or capsule button surface and keeps its hover state. Pointer and state-change
 * events feed setHovering, which asks for a repaint when the state flips; paintEvent then combines
 * the configuration, palette, contrast setting and hover flag. The shadow, fill and disabled
 * outline come from a picture cached by key, while the highlight is painted directly on top.
 * shadowImage keeps a second cache for its blurred result, so a new setting that alters the look
 * has to enter the matching key. Sizes and opacities come from static functions that need no
 * widget.
 */
#include "hover_surface.hpp"

#include <QEnterEvent>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "paint_cache.hpp"

namespace velmora::mac {

namespace {

// The window colour's lightness decides, so a custom palette counts as dark whatever the desktop
// theme is called.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

// In a 40 by 30 rectangle the circle is 30 wide and starts 5 in from the left; the capsule has end
// radius 15 and a straight stretch of 10.
QPainterPath shapePath(AppleMailHoverShape shape, const QRectF& rect) {
  QPainterPath path;
  if (shape == AppleMailHoverShape::circle) {
    const qreal side = std::min(rect.width(), rect.height());
    QRectF square(0, 0, side, side);
    square.moveCenter(rect.center());
    path.addEllipse(square);
  } else {
    const qreal radius = std::min(rect.width(), rect.height()) / 2;
    path.addRoundedRect(rect, radius, radius);
  }
  return path;
}

// A 24 by 24 size within a 32 by 32 rectangle at the origin starts at (4, 4).
QRectF centred(QSizeF size, const QRectF& within) {
  QRectF rect(QPointF(0, 0), size);
  rect.moveCenter(within.center());
  return rect;
}

// Three box passes each way: close enough to a Gaussian of the given radius for a soft shadow.
void blurAlpha(QImage& image, int radius) {
  // This is the half-width: radius 6 gives box 2, a window of 5 pixels. The floor of 1 makes radii
  // below 3 still blur.
  const int box = std::max(1, radius / 3);
  const int width = image.width(), height = image.height();
  std::vector<int> line;
  // Each line is copied before it is overwritten, because the sliding sum still needs the old
  // values of pixels already written. The byte indexing relies on a one-byte-per-pixel format.
  const auto pass = [&](bool horizontal) {
    const int count = horizontal ? height : width, length = horizontal ? width : height;
    line.resize(length);
    for (int i = 0; i < count; ++i) {
      const auto at = [&](int j) -> uchar& { return horizontal ? image.scanLine(i)[j] : image.scanLine(j)[i]; };
      for (int j = 0; j < length; ++j) line[j] = at(j);
      int sum = 0;
      for (int j = -box; j <= box; ++j) sum += line[std::clamp(j, 0, length - 1)];
      for (int j = 0; j < length; ++j) {
        at(j) = static_cast<uchar>(sum / (2 * box + 1));
        // Moving the window costs one addition and one subtraction at any radius. In the same
        // example 80 + 30 - 10 = 100, so the second pixel becomes 20.
        sum += line[std::min(j + box + 1, length - 1)] - line[std::max(j - box, 0)];
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass(true);
    pass(false);
  }
}

// A widget paints nothing beyond its own rectangle, so the part of a shadow that would spill over
// fades out towards the edges instead of ending in a hard line.
void fadeTowardsEdges(QImage& image, QPoint origin, QSize bounds, int fade) {
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    const int wy = y + origin.y();
    for (int x = 0; x < image.width(); ++x) {
      const int wx = x + origin.x();
      // Distance in widget coordinates to the nearest edge; it is negative outside the widget.
      const int inside = std::min({wx, wy, bounds.width() - 1 - wx, bounds.height() - 1 - wy});
      if (inside >= fade) continue;
      // With fade 6 an edge pixel keeps 1/7 of its alpha, so 70 becomes 10; a pixel 5 in keeps
      // 6/7.
      line[x] = inside < 0 ? 0 : static_cast<uchar>(line[x] * (inside + 1) / (fade + 1));
    }
  }
}

// The blurred, faded shadow of one shape, shared by every surface of the same geometry: the cards
// repaint many identical buttons, and the blur is the costly part of a paint.
QImage shadowImage(AppleMailHoverShape shape, const QRectF& surface, QSize bounds, double opacity, int margin,
                   QPoint origin) {
  // Each argument that shapes the result is in the key. The fade width is a constant in this
  // function and needs no entry.
  const QString key = QString("%1|%2,%3,%4,%5|%6x%7|%8|%9|%10,%11")
                          .arg(static_cast<int>(shape))
                          .arg(surface.x())
                          .arg(surface.y())
                          .arg(surface.width())
                          .arg(surface.height())
                          .arg(bounds.width())
                          .arg(bounds.height())
                          .arg(opacity)
                          .arg(margin)
                          .arg(origin.x())
                          .arg(origin.y());
  static QHash<QString, QImage> cache;
  if (const auto it = cache.constFind(key); it != cache.constEnd()) return *it;
  // The extra margin gives the blur room to spread: 32 by 32 with margin 6 becomes 44 by 44. A new
  // QImage holds undefined pixels, hence the fill.
  QImage shadow(bounds + QSize(2 * margin, 2 * margin), QImage::Format_Alpha8);
  shadow.fill(0);
  {
    // The inner block ends this painter before the blur writes to the pixels directly.
    QPainter shapePainter(&shadow);
    shapePainter.setRenderHint(QPainter::Antialiasing);
    shapePainter.fillPath(shapePath(shape, surface).translated(margin, margin),
                          QColor(0, 0, 0, qRound(255 * std::min(1.0, opacity))));
  }
  if (margin > 0) blurAlpha(shadow, margin);
  // Fading follows the blur, which would otherwise smear alpha back into the faded rim.
  fadeTowardsEdges(shadow, origin, bounds, 6);
  QImage tinted(shadow.size(), QImage::Format_ARGB32_Premultiplied);
  tinted.fill(Qt::black);
  {
    QPainter mask(&tinted);
    // DestinationIn keeps the black pixels but scales them by the shadow's alpha, turning the mask
    // into a drawable image.
    mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    mask.drawImage(0, 0, shadow);
  }
  // A few geometries exist; the bound only guards against an unforeseen variety.
  if (cache.size() > 256) cache.clear();
  cache.insert(key, tinted);
  return tinted;
}

}  // namespace

// A null name leaves the default of no increased contrast. The match is case-sensitive and accepts
// the text anywhere in the name.
DisplayAccessibility DisplayAccessibility::fromGtkTheme(const char* gtkTheme) {
  DisplayAccessibility settings;
  settings.increasedContrast = gtkTheme && QString::fromLocal8Bit(gtkTheme).contains("HighContrast");
  return settings;
}

DisplayAccessibility DisplayAccessibility::current() {
  // The environment is read once per process, so a later change of the variable has no effect.
  static const DisplayAccessibility settings = fromGtkTheme(std::getenv("GTK_THEME"));
  return settings;
}

AppleMailHoverSurfaceConstants AppleMailHoverSurfaceConstants::of(ColorScheme scheme, bool increasedContrast) {
  if (increasedContrast) return {0.96, 0.92, 1.25};
  if (scheme == ColorScheme::dark) return {0.82, 0.58, 0.75};
  return {0.72, 0.44, 0.75};
}

QColor separatorColor(const QPalette& palette) {
  return isDark(palette) ? QColor(255, 255, 255, 26) : QColor(0, 0, 0, 26);
}

AppleMailHoverSurface::AppleMailHoverSurface(Configuration configuration, QWidget* content, QWidget* parent)
    : QAbstractButton(parent), configuration_(configuration), accessibility_(DisplayAccessibility::current()) {
  // The size is fixed to the hit size, so a surrounding layout cannot stretch the clickable area.
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content) {
    // Without this the icon would take presses meant for the button beneath it.
    content->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(content, 0, Qt::AlignCenter);
  }
}

void AppleMailHoverSurface::setDisplayAccessibility(DisplayAccessibility settings) {
  accessibility_ = settings;
  update();
}

QSize AppleMailHoverSurface::sizeHint() const { return configuration_.hitSize.toSize(); }

// A 60 by 32 capsule gives 52 by 24; at 30 by 32 the width falls back to 24.32, since 22 would be
// less.
QSizeF AppleMailHoverSurface::defaultHoverSize(AppleMailHoverShape shape, QSizeF surfaceSize) {
  const qreal w = surfaceSize.width(), h = surfaceSize.height();
  if (shape == AppleMailHoverShape::circle) {
    const qreal side = std::min(w, h) * 0.76;
    return {side, side};
  }
  return {std::max(w - 8, h * 0.76), std::max(h - 8, qreal(0))};
}

// The full effect ignores a configured hoverSize; inset uses it and otherwise falls back to the
// default.
QSizeF AppleMailHoverSurface::currentHoverSize(const Configuration& configuration) {
  const QSizeF surface = configuration.surfaceSize.value_or(configuration.hitSize);
  if (configuration.hoverEffect == AppleMailHoverEffect::full) return surface;
  return configuration.hoverSize.value_or(defaultHoverSize(configuration.shape, surface));
}

double AppleMailHoverSurface::surfaceFillOpacity(const Configuration& configuration, bool enabled,
                                                 const AppleMailHoverSurfaceConstants& constants) {
  if (enabled) return configuration.surfaceOpacity;
  // With a floor of 0.72, a configured 0.5 becomes 0.72 and 0.9 stays.
  return std::min(1.0, std::max(constants.minimumDisabledSurfaceOpacity, configuration.disabledSurfaceOpacity));
}

void AppleMailHoverSurface::setHovering(bool hovering) {
  if (isHovering_ == hovering) return;
  isHovering_ = hovering;
  update();
}

void AppleMailHoverSurface::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  setHovering(isEnabled() && rect().contains(event->position().toPoint()));
}

void AppleMailHoverSurface::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  setHovering(false);
}

void AppleMailHoverSurface::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  // Disabling a button under a resting pointer brings no leave event, so the flag is cleared here.
  // After enabling, the highlight waits for the next enter event.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) setHovering(false);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
}

void AppleMailHoverSurface::paintEvent(QPaintEvent*) {
  const auto& c = configuration_;
  const bool enabled = isEnabled();
  const auto constants = AppleMailHoverSurfaceConstants::of(isDark(palette()) ? ColorScheme::dark : ColorScheme::light,
                                                            accessibility_.increasedContrast);
  const QRectF bounds = rect();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (c.drawsSurface) {
    const QRectF surface = centred(c.surfaceSize.value_or(c.hitSize), bounds);
    const double shadowOpacity = enabled ? c.shadowOpacity : c.disabledShadowOpacity;
    const qreal shadowRadius = enabled ? c.shadowRadius : c.disabledShadowRadius;
    const qreal shadowY = enabled ? c.shadowY : c.disabledShadowY;
    QColor fill = c.surfaceColor.isValid() ? c.surfaceColor : palette().color(QPalette::Base);
    // The colour's own alpha is multiplied in: alpha 0.5 at opacity 0.8 gives 0.4.
    fill.setAlphaF(fill.alphaF() * surfaceFillOpacity(c, enabled, constants));
    QColor outline = separatorColor(palette());
    outline.setAlphaF(outline.alphaF() * constants.disabledOutlineOpacity);
    const qreal width = constants.disabledOutlineWidth;
    // The shadow, the surface and a disabled outline look alike on every button of one geometry.
    const QString key = QString("hover|%1|%2,%3,%4,%5|%6|%7|%8|%9|%10|%11|%12")
                            .arg(static_cast<int>(c.shape))
                            .arg(surface.x())
                            .arg(surface.y())
                            .arg(surface.width())
                            .arg(surface.height())
                            .arg(enabled)
                            .arg(shadowOpacity)
                            .arg(shadowRadius)
                            .arg(shadowY)
                            .arg(fill.rgba())
                            .arg(outline.rgba())
                            .arg(width);
    // Whatever the lambda reads must show in the key. The widget size does so indirectly, because
    // the surface is centred: x 4 and width 24 mean a widget 32 wide.
    painter.drawImage(
        QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& p) {
          if (shadowOpacity > 0) {
            const int margin = static_cast<int>(std::ceil(shadowRadius));
            // The image carries its margin, so it starts that far outside the widget. Radius 2.5
            // with offset 1 gives margin 3 and origin (-3, -2); the fade needs the same origin.
            const QPoint origin(-margin, -margin + qRound(shadowY));
            p.drawImage(origin, shadowImage(c.shape, surface, size(), shadowOpacity, margin, origin));
          }
          p.fillPath(shapePath(c.shape, surface), fill);
          if (!enabled) {
            p.setPen(QPen(outline, width));
            p.setBrush(Qt::NoBrush);
            // A pen straddles its path, so insetting by half its width keeps the outline within
            // the surface.
            p.drawPath(shapePath(c.shape, surface.adjusted(width / 2, width / 2, -width / 2, -width / 2)));
          }
        }));
  }
  // The highlight stays out of the cached picture and also appears when drawsSurface is off.
  if (enabled && isHovering_) {
    QColor highlight = palette().color(QPalette::WindowText);
    highlight.setAlphaF(0.085);
    painter.fillPath(shapePath(c.shape, centred(currentHoverSize(c), bounds)), highlight);
  }
}

}  // namespace velmora::mac
