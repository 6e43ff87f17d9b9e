// Plain-text labels.

#include "plain_label.hpp"

#include <QLabel>

#include "overview_controls.hpp"

namespace velmora::mac {

QLabel* scaledPlainLabel(const QString& text, qreal scale, bool secondary, std::optional<QFont::Weight> weight) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  // The base is the label's own default font, which must be sized in points, as pointSizeF() is -1
  // for a pixel-sized one. A scale of 0.5 turns 13 points into 6.5.
  font.setPointSizeF(font.pointSizeF() * scale);
  if (weight) font.setWeight(*weight);
  label->setFont(font);
  if (secondary) {
    QPalette pal = label->palette();
    // Fixed at creation from the palette of that moment.
    pal.setColor(QPalette::WindowText, OverviewAppearancePalette::secondaryLabel(pal));
    label->setPalette(pal);
  }
  return label;
}

}  // namespace velmora::mac
