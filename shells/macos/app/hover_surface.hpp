#pragma once
// The round or capsule surface behind the app's small icon buttons: a filled shape with a shadow,
// a faint highlight while the pointer is over it, and a stronger, outlined look when disabled so
// it stays visible. Here the surface is the button itself: its whole `hitSize` rectangle takes
// clicks and hovering, and the content (the icon) sits centred on it.

#include <QAbstractButton>
#include <QColor>
#include <QSizeF>
#include <optional>

#include "appearance_bridge.hpp"

namespace velmora::mac {

enum class AppleMailHoverShape { circle, capsule };
enum class AppleMailHoverEffect { full, inset };

// Display settings of the desktop the look depends on. Linux desktops have no common switch for
// them: increased contrast is read from GTK_THEME naming a high-contrast theme (GNOME's
// "HighContrast" and "HighContrastInverse"); reduced transparency has no source and is off.
struct DisplayAccessibility {
  bool increasedContrast = false;
  bool reducedTransparency = false;
  static DisplayAccessibility current();
  static DisplayAccessibility fromGtkTheme(const char* gtkTheme);
};

struct AppleMailHoverSurfaceConstants {
  double minimumDisabledSurfaceOpacity;
  double disabledOutlineOpacity;
  qreal disabledOutlineWidth;
  bool operator==(const AppleMailHoverSurfaceConstants&) const = default;
  // Increased contrast decides first, then the colour scheme.
  static AppleMailHoverSurfaceConstants of(ColorScheme scheme, bool increasedContrast);
};

class AppleMailHoverSurface final : public QAbstractButton {
 public:
  struct Configuration {
    AppleMailHoverShape shape = AppleMailHoverShape::circle;
    QSizeF hitSize{32, 32};
    std::optional<QSizeF> surfaceSize;
    std::optional<QSizeF> hoverSize;
    AppleMailHoverEffect hoverEffect = AppleMailHoverEffect::inset;
    QColor surfaceColor;
    bool drawsSurface = true;
    double surfaceOpacity = 1, disabledSurfaceOpacity = 1;
    double shadowOpacity = 0, disabledShadowOpacity = 0;
    qreal shadowRadius = 0, disabledShadowRadius = 0;
    qreal shadowY = 0, disabledShadowY = 0;
  };

  // The surface takes `content` as its child; the content never takes the pointer itself.
  AppleMailHoverSurface(Configuration configuration, QWidget* content, QWidget* parent = nullptr);

  const Configuration& configuration() const { return configuration_; }
  bool isHovering() const { return isHovering_; }
  // The display settings in use; the desktop's own unless set.
  void setDisplayAccessibility(DisplayAccessibility settings);

  // For a circle a square of side min(w, h) × 0.76; for a capsule max(w − 8, h × 0.76) by max(h − 8, 0).
  static QSizeF defaultHoverSize(AppleMailHoverShape shape, QSizeF surfaceSize);
  static QSizeF currentHoverSize(const Configuration& configuration);
  // The fill opacity of the surface: as configured when enabled, raised to the scheme's floor
  // (and at most 1) when disabled.
  static double surfaceFillOpacity(const Configuration& configuration, bool enabled,
                                   const AppleMailHoverSurfaceConstants& constants);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setHovering(bool hovering);

  Configuration configuration_;
  DisplayAccessibility accessibility_;
  bool isHovering_ = false;
};

// The separator colour of the scheme the palette shows.
QColor separatorColor(const QPalette& palette);

}  // namespace velmora::mac
