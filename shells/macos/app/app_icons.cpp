/*
 * Turns bundled artwork into Qt icons and registers the bundled Inter font, falling back or
 * reporting failure where a resource cannot be used. The menu bar path measures the artwork's
 * visible pixels, fits that area into a fixed square and paints it at one and two pixels per
 * point; without artwork it paints the slider symbol instead. The cached accessors run the loading
 * functions once on the main bundle and keep the outcome, failures included, for the rest of the
 * process. Pixmaps and fonts need a running QApplication, so the first call to a cached accessor
 * must come after it is created.
 */
#include "app_icons.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "shell/about_panel.hpp"

namespace velmora::mac {

namespace {

constexpr qreal kIconPoints = 24;
const QRectF kArtworkSquare(3, 3, 18, 18);
constexpr int kArtworkAlphaThreshold = 48;
constexpr qreal kArtworkPadding = 7;
const QString kInterFamily = "Inter";

QString path(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Finds the outermost columns and rows whose alpha reaches the threshold, then converts these
// pixel bounds to points. For an image 48 pixels wide at ratio 2, visible columns 10 to 37 give x
// = 5 and width 14; a padding of 7 widens that to -2 to 26, and the clip brings it back to 0 to
// 24.
QRectF VelmoraAppIcons::visibleContentRect(const QImage& image, int alphaThreshold, qreal padding) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return {};
  // This format fixes the byte order, so alpha is the fourth byte of each pixel on any machine, as
  // the scan below expects.
  const QImage bitmap = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  int minX = bitmap.width(), minY = bitmap.height(), maxX = -1, maxY = -1;
  for (int y = 0; y < bitmap.height(); ++y) {
    const uchar* row = bitmap.constScanLine(y);
    for (int x = 0; x < bitmap.width(); ++x) {
      if (row[x * 4 + 3] < alphaThreshold) continue;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  // maxX is still -1 only when no pixel passed; without this return the inverted bounds would
  // reach the size arithmetic.
  if (maxX < 0) return {};
  const QSizeF points = image.deviceIndependentSize();
  const qreal scaleX = points.width() / image.width(), scaleY = points.height() / image.height();
  // The maxima are inclusive, hence the extra one: a single visible pixel is 1 wide, not 0.
  const QRectF visible(minX * scaleX, minY * scaleY, (maxX - minX + 1) * scaleX, (maxY - minY + 1) * scaleY);
  return visible.adjusted(-padding, -padding, padding, padding).intersected(QRectF(QPointF(0, 0), points));
}

QRectF VelmoraAppIcons::aspectFitRect(QSizeF size, QRectF target) {
  if (size.width() <= 0 || size.height() <= 0 || target.width() <= 0 || target.height() <= 0) return target;
  // The smaller ratio wins so that neither side overflows: 36 by 18 in the 18-point square scales
  // by 0.5 to 18 by 9, and centred at (12, 12) its top lies at 7.5.
  const qreal scale = std::min(target.height() / size.height(), target.width() / size.width());
  QRectF fitted(QPointF(0, 0), size * scale);
  fitted.moveCenter(target.center());
  return fitted;
}

QImage VelmoraAppIcons::menuBarImage(const QImage& artwork, qreal scale) {
  QImage icon(QSize(kIconPoints * scale, kIconPoints * scale), QImage::Format_ARGB32_Premultiplied);
  // With the ratio set before the painter opens, the drawing below is in points: at scale 2 the
  // image has 48 pixels a side but is still addressed as 24.
  icon.setDevicePixelRatio(scale);
  icon.fill(Qt::transparent);
  const QRectF visible = visibleContentRect(artwork, kArtworkAlphaThreshold, kArtworkPadding);
  // An empty visible area makes aspectFitRect return the square itself, so the whole artwork then
  // fills it.
  const QRectF destination = aspectFitRect(visible.size(), kArtworkSquare);
  // The source in the artwork's pixels; nothing visible draws the whole artwork.
  const qreal ratio = artwork.devicePixelRatio();
  const QRectF source =
      visible.isEmpty() ? QRectF(artwork.rect()) : QRectF(visible.topLeft() * ratio, visible.size() * ratio);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.drawImage(destination, artwork, source);
  return icon;
}

QImage VelmoraAppIcons::sliderSymbolImage(qreal scale) {
  QImage icon(QSize(kIconPoints * scale, kIconPoints * scale), QImage::Format_ARGB32_Premultiplied);
  icon.setDevicePixelRatio(scale);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap));
  // Three tracks, each with its knob at another place.
  const qreal knobs[] = {15, 8, 13};
  for (int i = 0; i < 3; ++i) {
    // The tracks lie at y = 7, 12 and 17, evenly around the icon's centre at 12.
    const qreal y = 7 + i * 5;
    painter.drawLine(QPointF(4, y), QPointF(20, y));
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPointF(knobs[i], y), 2.2, 2.2);
  }
  return icon;
}

std::optional<QIcon> VelmoraAppIcons::applicationIcon(const AppBundle& bundle) {
  const auto url = VelmoraAppResourceLocator::url(bundle, "Velmora", "icns");
  if (!url) return std::nullopt;
  QImageReader reader(path(*url));
  QIcon icon;
  // Every size the container holds; an unreadable file gives none.
  do {
    const QImage image = reader.read();
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  if (icon.isNull()) return std::nullopt;
  icon.setIsMask(false);
  return icon;
}

QIcon VelmoraAppIcons::menuBarIcon(const AppBundle& bundle) {
  QImage artwork;
  if (const auto url = VelmoraAppResourceLocator::url(bundle, "velmora-menu", "png")) artwork.load(path(*url));
  QIcon icon;
  for (qreal scale : {1.0, 2.0})
    icon.addPixmap(QPixmap::fromImage(artwork.isNull() ? sliderSymbolImage(scale) : menuBarImage(artwork, scale)));
  icon.setIsMask(artwork.isNull());
  return icon;
}

const std::optional<QIcon>& VelmoraAppIcons::cachedApplicationIcon() {
  static const std::optional<QIcon> icon = applicationIcon(AppBundle::main());
  return icon;
}

const QIcon& VelmoraAppIcons::cachedMenuBarIcon() {
  static const QIcon icon = menuBarIcon(AppBundle::main());
  return icon;
}

bool VelmoraFontCatalog::registerInterRegular(const AppBundle& bundle) {
  const auto url = VelmoraAppResourceLocator::url(bundle, "Inter-Regular", "ttf", std::string("Fonts"));
  if (!url) return false;
  // The file is read by its content, whatever outline format it holds.
  const int id = QFontDatabase::addApplicationFont(path(*url));
  // An id proves only that the file loaded; the family must also be named exactly as the fonts
  // here request it.
  if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(kInterFamily)) return false;
  QFont font(kInterFamily);
  font.setPointSizeF(13);
  // Qt silently substitutes another family when it cannot meet a request, so the font it really
  // chose is compared.
  return QFontInfo(font).family() == kInterFamily;
}

bool VelmoraFontCatalog::isInterRegularAvailable() {
  static const bool available = registerInterRegular(AppBundle::main());
  return available;
}

QFont VelmoraFontCatalog::editableProjectTitleFont(bool interAvailable) {
  QFont font = interAvailable ? QFont(kInterFamily) : QApplication::font();
  font.setPointSizeF(headlinePointSize);
  // Weight and slant are set explicitly because the application's font may carry its own.
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  return font;
}

}  // namespace velmora::mac
