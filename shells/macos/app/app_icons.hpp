#pragma once
// The app's icons and its title font, made once per process from the bundle's resources:
// "Velmora.icns" becomes the application icon, "velmora-menu.png" the 24-point tray icon (its
// transparent border trimmed to a 7-point margin and the rest fitted into an 18-point square),
// and "Fonts/Inter-Regular.ttf" is registered for this process. Missing or unreadable resources
// never stop the app: the icon stays the default one, the tray shows a drawn slider symbol as a
// mask image (which the tray host may recolour), and titles use the system font.

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <optional>

#include "platform/app_bundle.hpp"

namespace velmora::mac {

namespace VelmoraAppIcons {
// From the running program's bundle, on first use.
const std::optional<QIcon>& cachedApplicationIcon();
const QIcon& cachedMenuBarIcon();

std::optional<QIcon> applicationIcon(const AppBundle& bundle);
QIcon menuBarIcon(const AppBundle& bundle);
// The 24-point icon drawn from the artwork, in pixels of `scale` per point.
QImage menuBarImage(const QImage& artwork, qreal scale);
// The stand-in for the "slider.horizontal.3" symbol: three sliders, black on transparent.
QImage sliderSymbolImage(qreal scale);

// The bounds of the pixels whose alpha reaches `alphaThreshold`, in the image's points, grown by
// `padding` and clipped to the image; the zero rectangle when no pixel is visible.
QRectF visibleContentRect(const QImage& image, int alphaThreshold, qreal padding);
// `size` scaled to fit `target` and centred in it; `target` itself when either is empty.
QRectF aspectFitRect(QSizeF size, QRectF target);
}  // namespace VelmoraAppIcons

namespace VelmoraFontCatalog {
// Registers the bundle's Inter once and tells whether it can be used.
bool isInterRegularAvailable();
// Registers the Inter file of this bundle; true when a 13-point Inter can then be made.
bool registerInterRegular(const AppBundle& bundle);
// Emphasised editable project titles: Inter at the headline size when available, else the
// system font of that size with regular weight.
QFont editableProjectTitleFont(bool interAvailable);
inline constexpr qreal headlinePointSize = 13;
}  // namespace VelmoraFontCatalog

}  // namespace velmora::mac
