/*
 * Builds the transcript font from two system fonts, the family from one and the size from another,
 * and measures UTF-8 text with it.
 */
#include "transcript_typography.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QString>

namespace velmora::mac {

QFont ServerLogTranscriptTypography::makeFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // A platform without a fixed system font (the offscreen one) gets the fontconfig monospace match.
  if (!QFontInfo(font).fixedPitch()) {
    font.setFamily("monospace");
    font.setStyleHint(QFont::Monospace);
  }
  font.setPointSizeF(QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF());
  font.setWeight(QFont::Normal);
  return font;
}

// The metrics are taken once here, so a later change of the system font does not reach this
// measurer.
TranscriptTextMeasurer::TranscriptTextMeasurer() : metrics_(ServerLogTranscriptTypography::makeFont()) {}

double TranscriptTextMeasurer::width(std::string_view text) const {
  const QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The conversion works on local data; only the shared metrics need the lock.
  std::lock_guard guard(lock_);
  return metrics_.horizontalAdvance(string);
}

}  // namespace velmora::mac
