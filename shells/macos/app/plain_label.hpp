#pragma once
// The plain-text labels the configuration views, sheets and AI guidance build their text from.

#include <QFont>
#include <QString>
#include <optional>

class QLabel;

namespace velmora::mac {

// A plain-text label at `scale` times the default point size, in the secondary label colour when
// `secondary`; `weight`, when given, is set on its font (else the font keeps the inherited one).
QLabel* scaledPlainLabel(const QString& text, qreal scale, bool secondary, std::optional<QFont::Weight> weight);

}  // namespace velmora::mac
