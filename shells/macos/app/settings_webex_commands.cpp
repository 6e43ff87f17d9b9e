/*
 * Builds the card that lists the Webex bot's text commands and the button that copies one of them.
 * The list function lays out a heading and then a row per command reference, handing each row's
 * button the same copy action and the same announcement label. A press runs the copy action, gives
 * the button its copied look and starts that button's own timer, whose timeout restores the normal
 * look. The copied state is thus separate for each button, while the shared label holds just the
 * latest copy.
 */
#include "settings_webex_commands.hpp"

#include <QAccessible>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "settings_components.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
using Command = NotificationsSettingsPresentation::WebexCommandReference;

constexpr int kCopiedMilliseconds = 2000;

class Card final : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 0.5-wide pen is centred on the path, so a 0.25 inset keeps the whole stroke inside the
    // widget. At a width of 100 the path runs from 0.25 to 99.75 and the stroke covers 0 to 100.
    const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    p.setPen(QPen(P::withAlpha(P::label(palette()), 0.08), 0.5));
    p.setBrush(P::withAlpha(P::label(palette()), 0.035));
    p.drawRoundedRect(box, 10, 10);
  }
};

// The label has no parent yet, so the caller must place it in a layout. A null identifier leaves
// the object name unset, as for the command summaries.
QLabel* secondaryFootnote(const std::string& text, const char* identifier) {
  auto* label = new QLabel(qs(text));
  if (identifier) label->setObjectName(identifier);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, P::secondaryLabel(palette));
  label->setPalette(palette);
  return label;
}

}  // namespace

WebexCommandCopyButton::WebexCommandCopyButton(Command command, std::function<void(const std::string&)> copyCommand,
                                               QLabel* announcement, QWidget* parent)
    : QToolButton(parent),
      command_(std::move(command)),
      copyCommand_(std::move(copyCommand)),
      announcement_(announcement) {
  setObjectName(qs("settings-webex-command-" + command_.id + "-copy"));
  setAutoRaise(true);
  setFixedSize(28, 28);
  setCursor(Qt::PointingHandCursor);
  reset_.setSingleShot(true);
  QObject::connect(&reset_, &QTimer::timeout, this, [this] { show(false); });
  QObject::connect(this, &QToolButton::clicked, this, [this] { copyDisplayedCommand(); });
  show(false);
}

// An empty command does nothing at all: no copy, no check mark and no announcement.
void WebexCommandCopyButton::copyDisplayedCommand() {
  if (command_.command.empty()) return;
  if (copyCommand_) copyCommand_(command_.command);
  show(true);
  // A new press starts the 2 s again.
  reset_.start(kCopiedMilliseconds);
  if (announcement_) {
    announcement_->setText(qs(command_.command + " copied"));
    announcement_->setAccessibleName(announcement_->text());
    // Raised on each press, so copying the same command twice notifies again although the label's
    // name is unchanged.
    QAccessibleEvent event(announcement_, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

// Sets glyph, tooltip and accessible name together so they agree. This overload hides
// QWidget::show() for callers using this class; it changes the look, not the visibility.
void WebexCommandCopyButton::show(bool copied) {
  copied_ = copied;
  setText(copied ? QStringLiteral("✓") : QStringLiteral("❏"));
  setToolTip(copied ? QStringLiteral("Command copied") : QStringLiteral("Copy command"));
  setAccessibleName(copied ? qs(command_.command + " copied") : qs("Copy " + command_.command));
}

QWidget* makeWebexCommandList(std::function<void(const std::string&)> copyCommand) {
  auto* outer = new QWidget;
  auto* margin = new QVBoxLayout(outer);
  margin->setContentsMargins(10, 10, 10, 10);
  auto* card = new Card;
  card->setObjectName("settings-webex-commands");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget;
  auto* headerColumn = new QVBoxLayout(header);
  headerColumn->setContentsMargins(16, 16, 16, 16);
  headerColumn->setSpacing(4);
  headerColumn->addWidget(makeSettingsHeadline("Bot commands", "settings-webex-commands-title"));
  headerColumn->addWidget(secondaryFootnote(
      "Send one of these messages in your Webex chat with the Velmora bot. They show information or open controls; use "
      "the buttons returned in Webex for server actions.",
      "settings-webex-commands-description"));
  // Where a copy is announced to assistive technology (this toolkit has no announcement of its own).
  auto* announcement = new QLabel;
  announcement->setObjectName("settings-webex-copy-announcement");
  // Zero height keeps the label out of sight without hiding the widget, which stays in the layout
  // as the source of the accessibility event.
  announcement->setFixedHeight(0);
  headerColumn->addWidget(announcement);
  column->addWidget(header);

  for (const auto& command : NotificationsSettingsPresentation::webexCommandReferences()) {
    // Placed before each row, so the first divider parts the header from the commands and none
    // follows the last row.
    column->addWidget(makeSettingsRowDivider());
    auto* row = new QWidget;
    row->setObjectName(qs("settings-webex-command-" + command.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(16);
    auto* texts = new QWidget;
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* text = new QLabel(qs(command.command));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setWeight(QFont::DemiBold);
    text->setFont(mono);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(QStringLiteral("QLabel { padding: 5px 9px; border-radius: 7px; background: rgba(127,127,127,0.14); }"));
    // Maximum width keeps the tinted background as wide as the command instead of stretching it
    // across the row.
    text->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    stack->addWidget(text);
    stack->addWidget(secondaryFootnote(command.summary, nullptr));
    line->addWidget(texts, 1);
    line->addWidget(new WebexCommandCopyButton(command, copyCommand, announcement), 0, Qt::AlignVCenter);
    column->addWidget(row);
  }
  margin->addWidget(card);
  return outer;
}

}  // namespace velmora::mac
