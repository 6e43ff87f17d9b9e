#include "appearance_bridge.hpp"

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace velmora::mac {

namespace {

// Fusion outlines a check box or radio button with a shade darker than the window: on a dark
// window an unchecked box is a dark square on dark, nearly invisible. In a dark palette the box gets
// a light outline (about 3:1 against the window).
class VisibleIndicatorStyle final : public QProxyStyle {
 public:
  VisibleIndicatorStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if ((element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) ||
        option->palette.color(QPalette::Window).lightnessF() >= 0.5)
      return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor edge(255, 255, 255, (option->state & State_Enabled) ? 110 : 60);
    painter->setPen(QPen(edge, 1));
    painter->setBrush(Qt::NoBrush);
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    if (element == PE_IndicatorRadioButton)
      painter->drawEllipse(box);
    else
      painter->drawRoundedRect(box, 2, 2);
    painter->restore();
  }
};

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
  // Placeholders at about 6:1 against the field.
  dark.setColor(QPalette::PlaceholderText, QColor(0xa8, 0xa8, 0xad));
  dark.setColor(QPalette::Link, QColor(0x41, 0x9c, 0xff));
  // The text colours above were set for every state; a disabled control's text is dimmed, as the
  // light palette's is, or a disabled button reads as an enabled one.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    dark.setColor(QPalette::Disabled, role, QColor(0x7c, 0x7c, 0x80));
  return dark;
}

void ApplicationAppearanceBridge::apply(ApplicationAppearanceMode mode, std::optional<ColorScheme> proofColorScheme) {
  systemPalette();
  std::optional<ColorScheme> target = proofColorScheme;
  if (!target) {
    if (mode == ApplicationAppearanceMode::light) target = ColorScheme::light;
    if (mode == ApplicationAppearanceMode::dark) target = ColorScheme::dark;
  }
  if (!dynamic_cast<VisibleIndicatorStyle*>(QApplication::style())) QApplication::setStyle(new VisibleIndicatorStyle);
  if (applied() == target) return;
  applied() = target;
  QApplication::setPalette(target ? palette(*target) : systemPalette());
}

std::optional<ColorScheme> ApplicationAppearanceBridge::current() { return applied(); }

}  // namespace velmora::mac
