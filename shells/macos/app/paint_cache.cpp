#include "paint_cache.hpp"

#include <QHash>
#include <QPen>
#include <QPainter>
#include <QWidget>

namespace velmora::mac {

namespace {
constexpr qsizetype kPaintCacheBytes = qsizetype(64) << 20;
}  // namespace

QImage cachedPaint(const QWidget& widget, const QString& key, const std::function<void(QPainter&)>& draw,
                   bool banded) {
  const qreal ratio = widget.devicePixelRatioF();
  const QString full = QString("%1x%2@%3|%4").arg(widget.width()).arg(widget.height()).arg(ratio).arg(key);
  static QHash<QString, QImage> images;
  static qsizetype bytes = 0;
  if (const auto it = images.constFind(full); it != images.constEnd()) return *it;
  QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!banded) {
      draw(painter);
    } else {
      // Eight rows a pass (sixteen device rows at twice the scale, exact at the usual scales): a
      // pass hands the raster engine too few spans to share out among its threads.
      constexpr int kBand = 8;
      for (int top = 0; top < widget.height(); top += kBand) {
        painter.save();
        painter.setClipRect(QRect(0, top, widget.width(), kBand));
        draw(painter);
        painter.restore();
      }
    }
  }
  // A page holds a few kinds of surface; the bounds only guard against an unforeseen variety (a
  // window resized through many widths), a page-tall card costing megabytes at twice the scale.
  if (images.size() > 512 || bytes + image.sizeInBytes() > kPaintCacheBytes) {
    images.clear();
    bytes = 0;
  }
  images.insert(full, image);
  bytes += image.sizeInBytes();
  return image;
}

void paintCachedRoundedRect(QPainter& p, const QWidget& widget, const QRectF& rect, qreal radius, const QColor& fill,
                            const QPen& pen) {
  const QString key = QString("rounded-rect|%1,%2,%3,%4|%5|%6|%7|%8")
                          .arg(rect.x())
                          .arg(rect.y())
                          .arg(rect.width())
                          .arg(rect.height())
                          .arg(radius)
                          .arg(fill.rgba())
                          .arg(pen.color().rgba())
                          .arg(pen.widthF());
  p.drawImage(QPointF(0, 0), cachedPaint(
                                 widget, key,
                                 [&](QPainter& image) {
                                   image.setPen(pen);
                                   image.setBrush(fill);
                                   image.drawRoundedRect(rect, radius, radius);
                                 },
                                 true));
}

}  // namespace velmora::mac
