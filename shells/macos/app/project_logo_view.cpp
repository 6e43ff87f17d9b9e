/*
 * Draws a project's logo, as a square icon or as a faint watermark, and falls back to a drawn
 * building shape when no image can be had. Both painters ask projectLogoImage, which resolves the
 * path and goes through one function-static cache, so they work from the same decoded image. The
 * watermark also keeps its own static table of grey versions, keyed by image and appearance.
 * Neither static has a lock here, so calls belong on the GUI thread.
 */
#include "project_logo_view.hpp"

#include <QDir>
#include <QHash>
#include <QImageReader>
#include <QPainterPath>

#include "projects_page/project_logo.hpp"

namespace velmora::mac {

namespace {

// The format has unmultiplied alpha, so qGray sees the true colour and the alpha passes through
// unchanged. Pure red gives 87, shown as 87 in light and 255 - 87 = 168 in dark.
QImage watermarkImage(const QImage& image, bool dark) {
  // Fully desaturated; inverted in the dark appearance.
  QImage gray = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < gray.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(gray.scanLine(y));
    for (int x = 0; x < gray.width(); ++x) {
      const int v = qGray(line[x]);
      const int shown = dark ? 255 - v : v;
      line[x] = qRgba(shown, shown, shown, qAlpha(line[x]));
    }
  }
  return gray;
}

// The "building.2" stand-in: two buildings with rows of windows, in a unit square; the boolean
// path operation is costly, so it is made once.
const QPainterPath& unitBuilding() {
  static const QPainterPath path = [] {
    const QRectF tall(0.18, 0.08, 0.36, 0.84);
    const QRectF low(0.58, 0.38, 0.26, 0.54);
    QPainterPath shape;
    shape.addRect(tall);
    shape.addRect(low);
    QPainterPath windows;
    // Columns start at 0.14, 0.43 and 0.72 of the tall building's width, so the last window ends
    // at 0.86 and the side margins match. Only the tall building gets windows.
    for (int row = 0; row < 6; ++row)
      for (int col = 0; col < 3; ++col)
        windows.addRect(tall.left() + tall.width() * (0.14 + col * 0.29),
                        tall.top() + tall.height() * (0.07 + row * 0.14), tall.width() * 0.14, tall.height() * 0.07);
    return shape.subtracted(windows);
  }();
  return path;
}

void paintBuilding(QPainter& p, const QRectF& frame, const QColor& color) {
  p.save();
  p.translate(frame.topLeft());
  p.scale(frame.width(), frame.height());
  p.fillPath(unitBuilding(), color);
  p.restore();
}

}  // namespace

std::optional<QImage> projectLogoImage(const IdeDiscoveryEntry& entry) {
  static ProjectLogoImageCache<QImage> cache;
  const auto path = ProjectLogo::displayLogoPath(std::nullopt, entry.projectRoot(), entry.fields().logoPath,
                                                 QDir::homePath().toStdString());
  if (!path) return std::nullopt;
  return cache.image(*path, [](const std::string& file) -> std::optional<QImage> {
    QImageReader reader(QString::fromStdString(file));
    // Applies the orientation stored in the file, which must be set before read().
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
  });
}

void paintProjectWatermark(QPainter& p, const QRectF& bounds, const IdeDiscoveryEntry& entry, bool dark) {
  const qreal opacity = dark ? 0.12 : 0.1;
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (const auto image = projectLogoImage(entry)) {
    const qreal w = 500;
    const qreal h = image->width() > 0 && image->height() > 0 ? w * image->height() / image->width() : w;
    // The frame runs 100 past the right edge and 30% of its height below the bottom. A 1000 by 500
    // image gives h = 250, so with right 800 and bottom 300 it spans x 400 to 900 and y 125 to
    // 375.
    const QRectF frame(bounds.right() - w + 100, bounds.bottom() - h + 0.3 * h, w, h);
    p.setOpacity(opacity);
    // Converted once per image and appearance; cards repaint often.
    static QHash<QPair<qint64, bool>, QImage> converted;
    const auto key = qMakePair(image->cacheKey(), dark);
    if (!converted.contains(key)) {
      // The whole table is dropped once it holds more than 128 entries; images still in use are
      // converted again at their next paint.
      if (converted.size() > 128) converted.clear();
      converted.insert(key, watermarkImage(*image, dark));
    }
    const QImage shown = converted.value(key);
    const QSizeF fitted = QSizeF(shown.size()).scaled(frame.size(), Qt::KeepAspectRatio);
    p.drawImage(QRectF(frame.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), shown);
  } else {
    QColor color = dark ? QColor(255, 255, 255) : QColor(0, 0, 0);
    color.setAlphaF(opacity);
    // The 54 is 30% of the 180 height, the same drop below the bottom edge as the image has.
    paintBuilding(p, QRectF(bounds.right() - 250, bounds.bottom() - 180 + 54, 250, 180), color);
  }
  p.restore();
}

IDEProjectLogoView::IDEProjectLogoView(const IdeDiscoveryEntry& entry, int size, QWidget* parent)
    : QWidget(parent), entry_(entry), size_(size) {
  setFixedSize(size, size);
  setAccessibleName(QString::fromStdString(ProjectLogo::accessibilityLabel(entry.fields().companyName)));
}

void IDEProjectLogoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (const auto image = projectLogoImage(entry_)) {
    const QSizeF fitted = QSizeF(image->size()).scaled(QSizeF(size_, size_), Qt::KeepAspectRatio);
    p.drawImage(QRectF(QPointF((size_ - fitted.width()) / 2, (size_ - fitted.height()) / 2), fitted), *image);
    return;
  }
  // For size 50 the side is 24, placed 13 in from each edge.
  const qreal side = size_ * 0.48;
  paintBuilding(p, QRectF((size_ - side) / 2, (size_ - side) / 2, side, side),
                palette().color(QPalette::PlaceholderText));
}

}  // namespace velmora::mac
