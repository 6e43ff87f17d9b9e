#pragma once
// A header pinned over the top of a scroll view whose backdrop blurs the scrolled content more
// strongly towards the top. The blur needs a platform backdrop layer with a variable blur filter;
// this desktop has none, so the blur is never supported here and the header always takes its
// plain form: a column, 16 points apart, of the header above the content. The masks the blur
// would use, and when they are rebuilt, are kept as functions of their own.

#include <QAbstractScrollArea>
#include <QImage>
#include <QWidget>
#include <optional>

namespace velmora::mac {

namespace VariableBackdropBlurMasks {
inline constexpr int width = 16;
inline constexpr int height = 512;
// x² × (3 − 2x) for x clamped to 0…1.
double smoothstep(double x);
// Rows run from the top edge (row 0) to the bottom edge; only alpha is written, the same across a row.
QImage blurMask(double viewHeight, double transition, double rest);
QImage coverageMask(double viewHeight);
}  // namespace VariableBackdropBlurMasks

// The blurred backdrop's view: never takes the pointer or the focus. Without a backdrop there is
// no filter to take the masks, so the view stays empty and its layout makes none.
class VariableBackdropBlurView final : public QWidget {
 public:
  struct MaskGeometry {
    double transition;
    double rest;
    bool operator==(const MaskGeometry&) const = default;
  };
  explicit VariableBackdropBlurView(double transitionHeight, QWidget* parent = nullptr);
  // Probed once per process: no backdrop layer exists on this desktop.
  static bool isSupported();
  // The masks to make in a layout pass of a view `height` tall, when they must be made: the
  // height is positive and differs from the one they were last made for.
  static std::optional<MaskGeometry> maskGeometry(double height, double maskHeight, double transitionHeight);
  double transitionHeight() const { return transitionHeight_; }
  double maskHeight() const { return maskHeight_; }
  // A new transition height makes the next layout pass rebuild the masks.
  void setTransitionHeight(double transitionHeight);

 private:
  double transitionHeight_;
  double maskHeight_ = 0;
};

class ProgressiveScrollHeader final : public QWidget {
 public:
  ProgressiveScrollHeader(QWidget* header, QAbstractScrollArea* content, double transitionHeight,
                          QWidget* parent = nullptr);
  // The blurred form needs the blur, full transparency and normal contrast.
  static bool usesBackdropBlur(bool reducedTransparency, bool increasedContrast, bool blurSupported);
  static constexpr int spacing = 16;
  // What the blurred form's backdrop fades over; the plain form does not use it.
  double transitionHeight() const { return transitionHeight_; }

 private:
  double transitionHeight_;
};

}  // namespace velmora::mac
