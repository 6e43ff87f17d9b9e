/*
 * Pairs a caller-built password input with an eye button and replaces the input with a newly built
 * one on each click. The click runs setRevealsPassword, which stores the new state, calls the
 * builder, puts the result into the old widget's place in the row, carries the focus over, redraws
 * the eye and then tells the listener. Each flip deletes the old widget, so the builder has to
 * restore the text, and a pointer from content() must not be kept across a click.
 */
#include "password_visibility_field.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "overview_controls.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

// The plain 28-point eye button: an open eye while hidden, a struck-through one while revealed.
class PasswordVisibilityToggle final : public QAbstractButton {
 public:
  PasswordVisibilityToggle() {
    setFixedSize(28, 28);
    // The field keeps the keyboard; the button is reached by pointer only.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
  }
  void setRevealed(bool revealed) {
    revealed_ = revealed;
    const QString text = revealed ? "Hide password" : "Show password";
    setToolTip(text);
    setAccessibleName(text);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = isEnabled() ? P::secondaryLabel(palette()) : P::disabledLabel(palette());
    p.setPen(QPen(ink, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // An 18 by 18 point eye in the middle of the button.
    const QRectF eye(5, 9, 18, 10);
    // A quadratic curve reaches only halfway to its control point: from y 14 with the control at y
    // 5 the upper lid peaks at 9.5, and the lower one, with its control at 23, bottoms out at
    // 18.5.
    QPainterPath outline;
    outline.moveTo(eye.left(), eye.center().y());
    outline.quadTo(eye.center().x(), eye.top() - 4, eye.right(), eye.center().y());
    outline.quadTo(eye.center().x(), eye.bottom() + 4, eye.left(), eye.center().y());
    p.drawPath(outline);
    // The brush is set only now, so the outline stays hollow and just the pupil is filled.
    p.setBrush(ink);
    p.drawEllipse(eye.center(), 2.6, 2.6);
    if (revealed_) p.drawLine(QPointF(6, 23), QPointF(22, 5));
  }

 private:
  bool revealed_ = false;
};

}  // namespace

PasswordVisibilityField::PasswordVisibilityField(const QString& toggleAccessibilityIdentifier, Content content,
                                                 std::function<void(bool)> onVisibilityChange, QWidget* parent)
    : QWidget(parent), build_(std::move(content)), onVisibilityChange_(std::move(onVisibilityChange)) {
  line_ = new QHBoxLayout(this);
  line_->setContentsMargins(0, 0, 0, 0);
  line_->setSpacing(8);
  auto* toggle = new PasswordVisibilityToggle;
  toggle->setObjectName(toggleAccessibilityIdentifier);
  toggle->setRevealed(false);
  toggle_ = toggle;
  // The builder already runs here, before the caller has a pointer to this field.
  content_ = build_(false);
  line_->addWidget(content_, 0, Qt::AlignVCenter);
  line_->addWidget(toggle_, 0, Qt::AlignVCenter);
  QObject::connect(toggle_, &QAbstractButton::clicked, this, [this] { setRevealsPassword(!reveals_); });
}

void PasswordVisibilityField::setRevealsPassword(bool reveals) {
  reveals_ = reveals;
  // Has to be read while the old input still exists; afterwards nothing tells whether the user was
  // typing in it.
  const bool hadFocus = content_ && content_->hasFocus();
  auto* next = build_(reveals);
  // replaceWidget hands back the old input's layout item, which the caller must delete. That does
  // not delete the input itself, hence the second delete.
  delete line_->replaceWidget(content_, next);
  delete content_;
  content_ = next;
  if (hadFocus) content_->setFocus(Qt::OtherFocusReason);
  static_cast<PasswordVisibilityToggle*>(toggle_)->setRevealed(reveals);
  // Comes last, so a listener that asks revealsPassword() or content() gets the new state.
  if (onVisibilityChange_) onVisibilityChange_(reveals);
}

}  // namespace velmora::mac
