/*
 * Draws a small icon and shows its help in a separate top-level window. Hovering starts a delay
 * that leads to present(preview); for scrollable help a click leads to present(pinned) or close().
 * presentation_ and popover_ change together: present() replaces the window when the mode changes,
 * and close() and the event filter clear both. The window has no parent, so the icon owns it and
 * deletes it.
 */
#include "projects_help_icon.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "text/text.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

// Plain text format shows any markup in the help literally instead of interpreting it.
QLabel* wrapping(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QFont caption = label->font();
  caption.setPointSizeF(10);
  label->setFont(caption);
  return label;
}

}  // namespace

// With items the text is ignored, and the content is 380 wide instead of 280. The fixed width
// gives the wrapping labels a definite width to compute their height from. The caller takes
// ownership of the returned widget.
QWidget* makeHelpPopoverContent(const std::optional<std::string>& title, const std::string& text,
                                const std::vector<ProjectsHoverHelpItem>& items) {
  auto* content = new QWidget;
  content->setObjectName("help-popover-content");
  content->setFixedWidth(items.empty() ? 280 : 380);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(items.empty() ? 0 : 10);
  // A title of blanks counts as no title, so it leaves no empty line.
  if (title && !trimmed(*title).empty()) {
    auto* heading = wrapping(qs(trimmed(*title)));
    heading->setObjectName("help-popover-title");
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    heading->setFont(bold);
    column->addWidget(heading);
  }
  if (items.empty()) column->addWidget(wrapping(qs(text)));
  for (const auto& item : items) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* bullet = wrapping("•");
    QFont bold = bullet->font();
    bold.setBold(true);
    bullet->setFont(bold);
    row->addWidget(bullet, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    const std::string itemTitle = trimmed(item.title);
    if (!itemTitle.empty()) {
      auto* heading = wrapping(qs(itemTitle));
      heading->setObjectName("help-item-title");
      // Paths read better in the monospaced design.
      QFont font = itemTitle.find('/') != std::string::npos ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                                            : heading->font();
      font.setPointSizeF(10);
      font.setWeight(QFont::DemiBold);
      heading->setFont(font);
      texts->addWidget(heading);
    }
    auto* detail = wrapping(qs(item.detail));
    detail->setObjectName("help-item-detail");
    // Under a title the detail steps back to the secondary colour; without one it is the row's
    // whole text and keeps the normal colour.
    if (!itemTitle.empty()) {
      QPalette secondary = detail->palette();
      secondary.setColor(QPalette::WindowText, OverviewAppearancePalette::secondaryLabel(detail->palette()));
      detail->setPalette(secondary);
    }
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    column->addLayout(row);
  }
  return content;
}

ProjectsHoverHelpIcon::ProjectsHoverHelpIcon(Content content, QWidget* parent)
    : QWidget(parent), content_(std::move(content)) {
  setFixedSize(18, 18);
  setAttribute(Qt::WA_Hover);
  setObjectName(qs(content_.accessibilityIdentifier));
  setAccessibleName(qs(content_.accessibilityLabel));
  setAccessibleDescription(qs(content_.allowsScrolling
                                  ? "Hover to preview; click to keep open and scroll. Press Escape or click outside "
                                    "to close."
                                  : content_.text));
  // Only scrollable help takes the focus, and with it the focus ring drawn in paintEvent.
  setFocusPolicy(content_.allowsScrolling ? Qt::StrongFocus : Qt::NoFocus);
  // One shot per hover: enterEvent starts it, and leaving, hiding or closing within the 200 ms
  // cancels it.
  delay_.setSingleShot(true);
  delay_.setInterval(200);
  QObject::connect(&delay_, &QTimer::timeout, this, [this] { present(Presentation::preview); });
}

// The popover was created without a parent, so nothing else deletes it with the icon. The QPointer
// is null if it is already gone.
ProjectsHoverHelpIcon::~ProjectsHoverHelpIcon() { delete popover_; }

void ProjectsHoverHelpIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color =
      content_.foregroundColor.isValid() ? content_.foregroundColor : palette().color(QPalette::WindowText);
  const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  // The prefix also matches longer symbol names that begin this way; other names get the circled
  // "i". The shape fills 2 to 16 of the 18 points, so the mark's line runs from y 7.32 to 11.52
  // and its dot sits at 13.76.
  if (content_.systemImage.starts_with("exclamationmark.triangle")) {
    QPainterPath triangle;
    triangle.moveTo(r.center().x(), r.top());
    triangle.lineTo(r.right(), r.bottom());
    triangle.lineTo(r.left(), r.bottom());
    triangle.closeSubpath();
    p.fillPath(triangle, color);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.38),
               QPointF(r.center().x(), r.top() + r.height() * 0.68));
    p.drawPoint(QPointF(r.center().x(), r.top() + r.height() * 0.84));
  } else {
    p.setPen(QPen(color, 1.3));
    p.drawEllipse(r);
    p.drawLine(QPointF(r.center().x(), r.center().y() - 1), QPointF(r.center().x(), r.bottom() - 3.5));
    p.drawPoint(QPointF(r.center().x(), r.top() + 3.5));
  }
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
  }
}

// Shows the popover in the given mode. Asking again for the mode already shown keeps the window
// there is, and a preview does not replace a pinned popover, which matters because hovering
// restarts the delay while it is pinned.
void ProjectsHoverHelpIcon::present(Presentation presentation) {
  if (presentation_ == Presentation::pinned && presentation == Presentation::preview) return;
  const bool pinned = presentation == Presentation::pinned;
  // Preview and pinned differ in window flags and contents, so a change of mode needs a new
  // window. The pointer is cleared by hand because deleteLater leaves it set until the event loop
  // deletes the window.
  if (popover_ && (presentation_ != presentation)) {
    popover_->deleteLater();
    popover_ = nullptr;
  }
  presentation_ = presentation;
  if (popover_) return;
  // The preview never takes the pointer; a pinned popover closes on a click outside (a popup).
  popover_ = new QFrame(nullptr, pinned ? Qt::Popup : (Qt::ToolTip | Qt::FramelessWindowHint));
  popover_->setObjectName(qs(content_.accessibilityIdentifier + (pinned ? "-popover" : "-preview")));
  popover_->setFrameShape(QFrame::StyledPanel);
  if (!pinned) popover_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* column = new QVBoxLayout(popover_);
  column->setContentsMargins(0, 0, 0, 0);
  QWidget* content = makeHelpPopoverContent(content_.popoverTitle, content_.text, content_.items);
  if (content_.allowsScrolling) {
    if (pinned) {
      auto* closeButton = new QPushButton("Close");
      closeButton->setObjectName(qs(content_.accessibilityIdentifier + "-close"));
      QObject::connect(closeButton, &QPushButton::clicked, this, [this] { close(); });
      column->addWidget(closeButton, 0, Qt::AlignRight);
    }
    auto* area = new QScrollArea;
    area->setWidget(content);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const QScreen* screen = this->screen();
    const int available = screen ? screen->availableGeometry().height() : 800;
    // Long help is capped at two thirds of the screen's free height and scrolls beyond that: with
    // 900 points free the cap is 600, and content 450 high is shown whole. Without a screen 800 is
    // assumed.
    area->setFixedSize(content->width() + 16, std::min(content->sizeHint().height(), available * 2 / 3));
    column->addWidget(area);
    // Only scrollable help is watched; the filter turns Escape and the popup's own hiding into a
    // closed state.
    popover_->installEventFilter(this);
  } else {
    column->addWidget(content);
  }
  popover_->adjustSize();
  // Centred 2 points below the icon: a popover 280 wide starts at x 9 - 140 = -131 relative to the
  // icon. The size must be settled by adjustSize first.
  popover_->move(mapToGlobal(QPoint(width() / 2 - popover_->width() / 2, height() + 2)));
  popover_->show();
}

// Can be called in any state. Deletion is deferred because the call may come from the popover's
// own Close button or from an event the popover is still receiving.
void ProjectsHoverHelpIcon::close() {
  delay_.stop();
  presentation_ = Presentation::closed;
  if (popover_) popover_->deleteLater();
  popover_ = nullptr;
}

void ProjectsHoverHelpIcon::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  delay_.start();
}

// Ends a preview, or one still waiting for its delay; a pinned popover stays when the pointer
// leaves.
void ProjectsHoverHelpIcon::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  delay_.stop();
  if (presentation_ == Presentation::preview) close();
}

// Hover-only help ignores clicks. For scrollable help a click during the preview pins it, and a
// click while pinned closes it.
void ProjectsHoverHelpIcon::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  if (!content_.allowsScrolling) return;
  if (presentation_ == Presentation::pinned)
    close();
  else
    present(Presentation::pinned);
}

void ProjectsHoverHelpIcon::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Without this a preview could appear for an icon that is no longer shown.
  delay_.stop();
  if (content_.allowsScrolling) close();
}

bool ProjectsHoverHelpIcon::eventFilter(QObject* watched, QEvent* event) {
  // A window already replaced or closed is no longer popover_, so its late Hide event does not
  // disturb the state of a newer one.
  if (watched == popover_) {
    // Returning true consumes the key, so Escape does not also act on something else.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      close();
      return true;
    }
    // A click outside closes the popup window; the state follows.
    if (event->type() == QEvent::Hide && presentation_ == Presentation::pinned) {
      presentation_ = Presentation::closed;
      popover_->deleteLater();
      popover_ = nullptr;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::mac
