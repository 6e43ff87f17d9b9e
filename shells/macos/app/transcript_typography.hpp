#pragma once
// The server log transcript's font (the monospaced system font at the small system size) and the
// measurer the transcript lays its widest line out by.

#include <QFont>
#include <QFontMetricsF>
#include <mutex>

#include "server_ops/server_log_transcript.hpp"

namespace velmora::mac {

namespace ServerLogTranscriptTypography {
QFont makeFont();
}  // namespace ServerLogTranscriptTypography

// Measures with the transcript font; safe to call from any thread.
class TranscriptTextMeasurer final : public TextMeasurer {
 public:
  TranscriptTextMeasurer();
  double width(std::string_view text) const override;

 private:
  mutable std::mutex lock_;
  QFontMetricsF metrics_;
};

}  // namespace velmora::mac
