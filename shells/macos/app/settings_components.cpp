/*
 * Builds the widgets that settings pages are made of: the scrolling page, the groups of rows, the
 * switch, badges, icons and feedback lines. The make functions return widgets without a parent, so
 * the caller must put them into a layout or delete them. A toggle row is a snapshot of its spec:
 * changes go out through the callback, and nothing here reads the spec again. Painted shapes take
 * their colours from the palette at each paint, whereas label text and divider colours are set
 * once, at construction.
 */
#include "settings_components.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

// Expects a font sized in points, since pointSizeF() is -1 for one sized in pixels. A 13-point
// base at 1.55 gives 20.15 points.
QFont scaledFont(const QFont& base, qreal scale, QFont::Weight weight) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

// Draws a 34-pixel rounded tile with either a text symbol or, for system notifications, a bell
// built from curves.
class ChannelLogo final : public QWidget {
 public:
  explicit ChannelLogo(SettingsChannelLogo logo) : logo_(logo) {
    setFixedSize(34, 34);
    setAccessibleName({});
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel is left free on every side so the smoothed edge is not cut off by the widget's
    // bounds.
    const QRectF box(0.5, 0.5, 33, 33);
    QColor fill;
    QColor glyph;
    QString symbol;
    switch (logo_) {
      case SettingsChannelLogo::systemNotifications:
        // This tile is tinted from the palette's label colour and so follows light and dark
        // appearance; the other channels keep fixed colours with a white symbol.
        fill = P::withAlpha(P::label(palette()), 0.07);
        glyph = P::withAlpha(P::label(palette()), 0.72);
        break;
      case SettingsChannelLogo::telegram:
        fill = QColor(0x2a, 0xab, 0xee);
        glyph = Qt::white;
        symbol = QStringLiteral("➤");
        break;
      case SettingsChannelLogo::webex:
        fill = QColor(0x00, 0x7a, 0xff);
        glyph = Qt::white;
        symbol = QStringLiteral("▶");
        break;
      case SettingsChannelLogo::teams:
        fill = QColor::fromRgbF(0.31f, 0.35f, 0.79f);
        glyph = Qt::white;
        symbol = QStringLiteral("T");
        break;
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 9, 9);
    p.fillPath(shape, fill);
    if (logo_ == SettingsChannelLogo::systemNotifications) {
      // A bell: the dome, its rim and the clapper.
      QPainterPath bell;
      // The outline runs from 10.5 to 23.5, centred on 17, the middle of the tile. It is filled
      // half a pixel higher, which leaves a gap above the clapper.
      bell.moveTo(10.5, 21.5);
      bell.cubicTo(12, 20, 11.5, 17, 12, 14.5);
      bell.cubicTo(12.6, 11.5, 14.5, 9.5, 17, 9.5);
      bell.cubicTo(19.5, 9.5, 21.4, 11.5, 22, 14.5);
      bell.cubicTo(22.5, 17, 22, 20, 23.5, 21.5);
      bell.closeSubpath();
      p.fillPath(bell.translated(0, -0.5), glyph);
      p.setPen(Qt::NoPen);
      p.setBrush(glyph);
      p.drawEllipse(QRectF(15, 22, 4, 3));
      // The bell is complete and has no symbol, so the text drawing below is skipped.
      return;
    }
    p.setPen(glyph);
    p.setFont(scaledFont(font(), logo_ == SettingsChannelLogo::systemNotifications ? 1.2 : 1.35, QFont::DemiBold));
    p.drawText(box, Qt::AlignCenter, symbol);
  }

 private:
  SettingsChannelLogo logo_;
};

}  // namespace

// ---- The switch -------------------------------------------------------------------------------------

SettingsSwitch::SettingsSwitch(QWidget* parent) : QCheckBox(parent) {
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

// Replaces the check box's drawing entirely; the checked state and the toggled signal still come
// from QCheckBox. Every measure derives from the widget's size.
void SettingsSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(1, 1, width() - 2, height() - 2);
  const bool on = isChecked();
  QColor fill = on ? palette().color(QPalette::Highlight) : P::withAlpha(P::label(palette()), 0.12);
  if (!isEnabled()) fill = P::withAlpha(fill, 0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const qreal knob = track.height() - 4;
  // The knob keeps 2 pixels from the track's edge on either side. For a track from 1 to 39 that is
  // 22 high, the knob is 18 wide and starts at 3 when off and at 19 when on.
  const qreal x = on ? track.right() - knob - 2 : track.left() + 2;
  p.setBrush(isEnabled() ? QColor(Qt::white) : P::withAlpha(Qt::white, P::isDark(palette()) ? 0.35 : 0.75));
  p.setPen(QPen(P::withAlpha(Qt::black, 0.12), 0.5));
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) drawFocusRing(p, track, palette(), true);
}

// ---- Page, group, divider ---------------------------------------------------------------------------

QWidget* makeSettingsPage(const std::string& title, const std::string& identifier, QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(qs(identifier));
  scroll->setFrameShape(QFrame::NoFrame);
  // The canvas takes the viewport's width, so long text wraps instead of running off the side,
  // where no scroll bar would reach it.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget;
  canvas->setAutoFillBackground(true);
  canvas->setBackgroundRole(QPalette::AlternateBase);
  auto* centring = new QHBoxLayout(canvas);
  centring->setContentsMargins(26, 24, 26, 24);
  auto* stack = new QWidget;
  // Caps the column's width on wide windows. A canvas 1000 wide has 948 inside its margins: the
  // column takes 700 and the two stretches beside it share the other 248.
  stack->setMaximumWidth(700);
  auto* column = new QVBoxLayout(stack);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  auto* heading = new QLabel(qs(title));
  heading->setObjectName("settings-page-title");
  heading->setFont(scaledFont(heading->font(), 1.55, QFont::DemiBold));
  heading->setAccessibleName(qs(title));
  column->addWidget(heading);
  column->addWidget(content);
  // Takes up spare height, so short content stays directly under the heading.
  column->addStretch(1);
  centring->addStretch(0);
  // The column alone has a stretch factor, so it grows to its maximum before the side stretches
  // receive anything.
  centring->addWidget(stack, 1, Qt::AlignTop);
  centring->addStretch(0);
  // The canvas is handed over once its layout is in place, as QScrollArea requires for the content
  // to show. The scroll area then owns it.
  scroll->setWidget(canvas);
  return scroll;
}

SettingsGroup::SettingsGroup(const std::optional<std::string>& title, QWidget* parent) : QFrame(parent) {
  setObjectName("settings-group");
  column_ = new QVBoxLayout(this);
  // Without margins or spacing, rows and dividers meet the group's edges and each row brings its
  // own padding.
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  // A group without a title starts directly with its first row and has no divider above it.
  if (title) {
    auto* heading = makeSettingsHeadline(*title);
    heading->setContentsMargins(16, 13, 16, 13);
    column_->addWidget(heading);
    addDivider();
  }
}

void SettingsGroup::addDivider() { column_->addWidget(makeSettingsRowDivider()); }

void SettingsGroup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset is half the width of the 0.5 pen, which keeps the whole stroke inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
  p.setPen(QPen(P::withAlpha(P::separator(palette()), 0.65), 0.5));
  p.setBrush(palette().color(QPalette::Base));
  p.drawRoundedRect(box, 12, 12);
}

QWidget* makeSettingsRowDivider() {
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  // Indents the line by the same 16 pixels as the rows' text and lets it run to the right edge.
  row->setContentsMargins(16, 0, 0, 0);
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setObjectName("settings-row-divider");
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  // The line is a filled frame one pixel high, so its colour is the background role, painted
  // because autoFillBackground is on.
  palette.setColor(QPalette::Window, P::separator(palette));
  line->setPalette(palette);
  row->addWidget(line);
  return holder;
}

QLabel* makeSettingsHeadline(const std::string& text, const std::string& identifier) {
  auto* label = new QLabel(qs(text));
  // An empty identifier leaves the label without an object name.
  if (!identifier.empty()) label->setObjectName(qs(identifier));
  label->setFont(scaledFont(label->font(), 1.0, QFont::DemiBold));
  label->setAccessibleName(qs(text));
  // Gives assistive technology the heading role in words, as a plain QLabel is announced only as
  // text.
  label->setAccessibleDescription(QStringLiteral("heading"));
  return label;
}

// ---- Rows -------------------------------------------------------------------------------------------

SettingsInformationIcon::SettingsInformationIcon(const std::string& text, const std::string& accessibilityLabel,
                                                 const std::string& identifier, QWidget* parent)
    : QLabel(symbolGlyph("info.circle"), parent) {
  setObjectName(qs(identifier));
  setFixedSize(18, 18);
  setAlignment(Qt::AlignCenter);
  // The explanation is given twice: as a tooltip for the pointer and as the accessible description
  // for screen readers.
  setToolTip(qs(text));
  setAccessibleName(qs(accessibilityLabel));
  setAccessibleDescription(qs(text));
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, P::secondaryLabel(palette));
  setPalette(palette);
}

// Lays out the texts on the left and the switch on the right. The spec is read only during this
// call, so anything needed later has to be copied.
QWidget* makeSettingsToggleRow(const SettingsToggleRowSpec& spec) {
  auto* row = new QWidget;
  row->setObjectName(qs(spec.identifier + "-row"));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(16, 12, 16, 12);
  line->setSpacing(16);
  auto* toggle = new SettingsSwitch;
  toggle->setObjectName(qs(spec.identifier));
  // Set before the signal is connected, so showing the initial state does not call setOn.
  toggle->setChecked(spec.isOn);
  // A busy row is locked as well, so the value cannot be toggled again while a change is pending.
  toggle->setEnabled(spec.isEnabled && !spec.isBusy);
  toggle->setAccessibleName(qs(spec.title));
  if (spec.accessibilityHelp) toggle->setAccessibleDescription(qs(*spec.accessibilityHelp));
  // The callback is copied because the spec may be gone by the time of a click. An empty one is
  // not connected, as calling it would throw. toggled also reports changes made in code, not just
  // clicks.
  if (spec.setOn) QObject::connect(toggle, &QCheckBox::toggled, toggle, [set = spec.setOn](bool on) { set(on); });
  // Reads spec.badge unchecked, so it may be called only where the badge is known to be set. It
  // makes a new widget at each call.
  const auto badge = [&spec]() -> QWidget* {
    auto* shown = new SettingsStatusBadge(*spec.badge, SettingsTone::accent);
    shown->setObjectName(qs(spec.identifier + "-badge"));
    return shown;
  };
  auto* labels = new QWidget;
  // With an information text, the title, the icon and any badge share one line. The supporting
  // text is laid out only in the other form, beneath the title.
  if (spec.informationText) {
    auto* titleLine = new QHBoxLayout(labels);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(7);
    titleLine->addWidget(new QLabel(qs(spec.title)));
    titleLine->addWidget(new SettingsInformationIcon(*spec.informationText, spec.informationAccessibilityLabel,
                                                     spec.identifier + "-info"));
    if (spec.badge) titleLine->addWidget(badge());
    titleLine->addStretch(1);
  } else {
    auto* texts = new QVBoxLayout(labels);
    texts->setContentsMargins(0, 0, 16, 0);
    texts->setSpacing(4);
    if (spec.badge) {
      auto* titleHolder = new QWidget;
      auto* titleLine = new QHBoxLayout(titleHolder);
      titleLine->setContentsMargins(0, 0, 0, 0);
      titleLine->setSpacing(8);
      titleLine->addWidget(new QLabel(qs(spec.title)));
      titleLine->addWidget(badge());
      titleLine->addStretch(1);
      texts->addWidget(titleHolder);
    } else {
      texts->addWidget(new QLabel(qs(spec.title)));
    }
    if (spec.supportingText) {
      auto* supporting = new QLabel(qs(*spec.supportingText));
      supporting->setWordWrap(true);
      supporting->setFont(scaledFont(supporting->font(), 0.85, QFont::Normal));
      QPalette palette = supporting->palette();
      palette.setColor(QPalette::WindowText, P::secondaryLabel(palette));
      supporting->setPalette(palette);
      texts->addWidget(supporting);
    }
  }
  // The texts take all spare width, which holds the switch at the right edge, centred against one
  // or several lines.
  line->addWidget(labels, 1);
  line->addWidget(toggle, 0, Qt::AlignVCenter);
  return row;
}

QColor settingsToneColor(SettingsTone tone, const QPalette& palette) {
  switch (tone) {
    case SettingsTone::green: return systemColor(SystemColor::green, palette);
    case SettingsTone::orange: return systemColor(SystemColor::orange, palette);
    case SettingsTone::red: return systemColor(SystemColor::red, palette);
    case SettingsTone::accent: return palette.color(QPalette::Highlight);
    case SettingsTone::secondary: return P::secondaryLabel(palette);
  }
  // Reached only for a value outside the enumerators; it falls back to the secondary colour.
  return P::secondaryLabel(palette);
}

SettingsStatusBadge::SettingsStatusBadge(const std::string& text, SettingsTone tone, QWidget* parent)
    : QLabel(qs(text), parent), tone_(tone) {
  setFont(scaledFont(font(), 0.8, QFont::DemiBold));
  setContentsMargins(7, 3, 7, 3);
  setAccessibleName(qs(text));
  QPalette palette = this->palette();
  // The text has the tone at full strength; paintEvent() fills the capsule behind it with the same
  // tone at 12 percent.
  palette.setColor(QPalette::WindowText, settingsToneColor(tone, palette));
  setPalette(palette);
  // Keeps the capsule tight around its text when a layout has room to spare.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SettingsStatusBadge::paintEvent(QPaintEvent* event) {
  {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(P::withAlpha(settingsToneColor(tone_, palette()), 0.12));
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A radius of half the height makes the ends full semicircles at any text size.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  }
  QLabel::paintEvent(event);
}

QWidget* makeSettingsInlineFeedback(const std::string& message, SettingsTone tone, QWidget* actions) {
  auto* holder = new QWidget;
  holder->setObjectName("settings-inline-feedback");
  auto* line = new QHBoxLayout(holder);
  // There is no top margin, so the message sits close under the row it belongs to, aligned with
  // its 16-pixel sides.
  line->setContentsMargins(16, 0, 16, 12);
  line->setSpacing(12);
  auto* text = new QLabel(qs(message));
  text->setObjectName("settings-inline-feedback-message");
  text->setWordWrap(true);
  text->setFont(scaledFont(text->font(), 0.85, QFont::Normal));
  QPalette palette = text->palette();
  palette.setColor(QPalette::WindowText, settingsToneColor(tone, palette));
  text->setPalette(palette);
  line->addWidget(text, 1);
  // The actions are optional; when given, the holder takes them over. Top alignment keeps them
  // beside the first line when the message wraps.
  if (actions) line->addWidget(actions, 0, Qt::AlignTop);
  return holder;
}

QWidget* makeSettingsChannelLogo(SettingsChannelLogo logo) { return new ChannelLogo(logo); }

QPushButton* makeSettingsSecondaryButton(const std::string& title, const std::string& systemImage,
                                         const std::string& identifier, std::function<void()> action) {
  // Without an image name there is neither a glyph nor the two spaces that separate it from the
  // title.
  const QString glyph = systemImage.empty() ? QString() : symbolGlyph(systemImage) + QStringLiteral("  ");
  auto* button = new QPushButton(glyph + qs(title));
  button->setObjectName(qs(identifier));
  // The name leaves the glyph out, so a screen reader says only the title.
  button->setAccessibleName(qs(title));
  // The button keeps the action for as long as it lives. An empty action leaves the button without
  // an effect instead of throwing at the click.
  if (action) QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
  return button;
}

}  // namespace velmora::mac
