#include "appearance_bridge.hpp"

#include <QApplication>

namespace velmora::mac {

namespace {

std::optional<ColorScheme>& applied() {
  static std::optional<ColorScheme> scheme;
  return scheme;
}

const QPalette& systemPalette() {
  static const QPalette palette = QApplication::palette();
  return palette;
}

}  // namespace

QPalette ApplicationAppearanceBridge::palette(ColorScheme scheme) {
  if (scheme == ColorScheme::light) {
    QPalette light(QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
    light.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    light.setColor(QPalette::PlaceholderText, QColor(0x6e, 0x6e, 0x73));
    return light;
  }
  QPalette dark(QColor(0x32, 0x32, 0x34), QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf7));
  dark.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf7));
  dark.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf7));
  dark.setColor(QPalette::Base, QColor(0x28, 0x28, 0x2a));
  dark.setColor(QPalette::AlternateBase, QColor(0x2c, 0x2c, 0x2e));
  dark.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::PlaceholderText, QColor(0x98, 0x98, 0x9d));
  dark.setColor(QPalette::Link, QColor(0x41, 0x9c, 0xff));
  return dark;
}

void ApplicationAppearanceBridge::apply(ApplicationAppearanceMode mode, std::optional<ColorScheme> proofColorScheme) {
  systemPalette();
  std::optional<ColorScheme> target = proofColorScheme;
  if (!target) {
    if (mode == ApplicationAppearanceMode::light) target = ColorScheme::light;
    if (mode == ApplicationAppearanceMode::dark) target = ColorScheme::dark;
  }
  if (applied() == target) return;
  applied() = target;
  QApplication::setPalette(target ? palette(*target) : systemPalette());
}

std::optional<ColorScheme> ApplicationAppearanceBridge::current() { return applied(); }

}  // namespace velmora::mac
