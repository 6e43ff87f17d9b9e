#pragma once

#include <QImage>
#include <QString>
#include <functional>

class QColor;
class QPainter;
class QPen;
class QRectF;
class QWidget;

namespace velmora::mac {

// What a widget paints the same way every time, drawn once into an image per key and then only
// copied: an antialiased fill or stroke of a tall shape costs the raster engine a hand-over to its
// worker threads on every paint, which dominates a page of cards repainting. `key` must name
// everything the drawing depends on besides the widget's size and pixel ratio, which are added.
// `banded`: `draw` is called again for each band of a few rows, clipped to it, so that even the
// first drawing of a tall shape stays on this thread (`draw` must paint the same each time).
QImage cachedPaint(const QWidget& widget, const QString& key, const std::function<void(QPainter&)>& draw,
                   bool banded = false);

// An antialiased rounded rectangle, copied from that cache onto `p`, which paints `widget`
// untransformed.
void paintCachedRoundedRect(QPainter& p, const QWidget& widget, const QRectF& rect, qreal radius, const QColor& fill,
                            const QPen& pen);

}  // namespace velmora::mac
