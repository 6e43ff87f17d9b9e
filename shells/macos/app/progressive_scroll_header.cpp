/*
 * Stacks a header over its scroll content and computes the alpha masks a blurred form would use.
 * maskGeometry decides when masks are due and yields a transition and rest that fit blurMask's two
 * divisors.
 */
#include "progressive_scroll_header.hpp"

#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace velmora::mac {

namespace {

template <class Alpha>
QImage mask(double viewHeight, Alpha alpha) {
  using namespace VariableBackdropBlurMasks;
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  for (int row = 0; row < height; ++row) {
    // Distance above the bottom edge: row 0 gives viewHeight and the last row gives 0.
    const double above = (1.0 - static_cast<double>(row) / (height - 1)) * viewHeight;
    const auto value = static_cast<uchar>(std::lround(255.0 * alpha(above)));
    uchar* line = image.scanLine(row);
    // Byte 3 of each RGBA pixel is alpha; the colour bytes keep the zeros from the fill.
    for (int x = 0; x < width; ++x) line[x * 4 + 3] = value;
  }
  return image;
}

}  // namespace

double VariableBackdropBlurMasks::smoothstep(double x) {
  const double t = std::clamp(x, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

QImage VariableBackdropBlurMasks::blurMask(double viewHeight, double transition, double rest) {
  // The weights add up to 1: alpha is 0.18 at d = transition and reaches 1 at d = transition +
  // rest.
  return mask(viewHeight,
              [&](double d) { return 0.18 * smoothstep(d / transition) + 0.82 * smoothstep((d - transition) / rest); });
}

QImage VariableBackdropBlurMasks::coverageMask(double viewHeight) {
  return mask(viewHeight, [](double d) { return smoothstep(d / 16); });
}

VariableBackdropBlurView::VariableBackdropBlurView(double transitionHeight, QWidget* parent)
    : QWidget(parent), transitionHeight_(transitionHeight) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

bool VariableBackdropBlurView::isSupported() {
  static const bool supported = false;
  return supported;
}

std::optional<VariableBackdropBlurView::MaskGeometry> VariableBackdropBlurView::maskGeometry(double height,
                                                                                             double maskHeight,
                                                                                             double transitionHeight) {
  if (height <= 0 || height == maskHeight) return std::nullopt;
  // Neither result can be zero. Height 100 with transition 40 gives 40 and 60; height 20 with
  // transition 40 gives 20 and 1.
  const double transition = std::min(std::max(transitionHeight, 1.0), height);
  return MaskGeometry{transition, std::max(height - transition, 1.0)};
}

void VariableBackdropBlurView::setTransitionHeight(double transitionHeight) {
  if (transitionHeight == transitionHeight_) return;
  transitionHeight_ = transitionHeight;
  // maskGeometry takes only positive heights, so a stored 0 differs from whatever height comes
  // next and new masks fall due.
  maskHeight_ = 0;
  updateGeometry();
}

bool ProgressiveScrollHeader::usesBackdropBlur(bool reducedTransparency, bool increasedContrast, bool blurSupported) {
  return !reducedTransparency && !increasedContrast && blurSupported;
}

ProgressiveScrollHeader::ProgressiveScrollHeader(QWidget* header, QAbstractScrollArea* content, double transitionHeight,
                                                 QWidget* parent)
    : QWidget(parent), transitionHeight_(transitionHeight) {
  // The blurred form needs the backdrop this desktop lacks, so the plain column is the form built.
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->addWidget(header, 0, Qt::AlignHCenter);
  // Stretch 1 against the header's 0 gives the content the spare height.
  column->addWidget(content, 1);
}

}  // namespace velmora::mac
