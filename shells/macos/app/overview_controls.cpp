/*
 * Supplies the controls that the Overview page's cards are put together from: palette colours,
 * accessible values, capsule buttons, the totals strip, the install row and a title that can be
 * renamed in place. Widgets get their texts through one path, which ends in a dynamic property on
 * the widget; a custom accessible interface reads that property back on each query. Opening pages,
 * revealing folders and copying paths go through one shared set of replaceable functions, after
 * the target has been checked. The totals strip and the install row take their contents at
 * construction, while the editable title moves between label and editor and recomputes its layout
 * after each change of state.
 */
#include "overview_controls.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>
#include <cmath>

#include "app_icons.hpp"
#include "overview_object_names.hpp"
#include "paint_cache.hpp"
#include "server_ops/authenticated_server_target.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// The presence of this dynamic property marks a widget as one that reports a value. The factory
// and setAccessibleValue both test it with isValid(), so setting it elsewhere would also opt a
// widget in.
const char* kValueProperty = "velmoraAccessibleValue";

// Buttons report their value and keep their press action; other widgets report theirs as text.
class ValuedAccessible final : public QAccessibleWidget {
 public:
  // The role is fixed here from the widget's class, and the action methods below branch on it
  // rather than on the class.
  explicit ValuedAccessible(QWidget* widget)
      : QAccessibleWidget(widget,
                          qobject_cast<QAbstractButton*>(widget) ? QAccessible::Button : QAccessible::StaticText) {
    if (role() == QAccessible::Button) addControllingSignal(QStringLiteral("clicked(bool)"));
  }
  // Value and help are read from the widget at each query, so a changed property or tooltip shows
  // up without a new interface object.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->property(kValueProperty).toString();
    if (t == QAccessible::Help) return widget()->toolTip();
    return QAccessibleWidget::text(t);
  }
  // Press is offered only while the button is enabled, and comes first in the list.
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (role() == QAccessible::Button && widget()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  // A press goes through click(), so the same clicked handlers run as for the mouse. The name is
  // consumed even when the button is disabled; it is not passed on to the base class.
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && button->isEnabled()) button->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

// A text field keeps Qt's own interface: it is editable text whose value is its text, not a label.
bool keepsItsOwnInterface(const QWidget* widget) { return qobject_cast<const QLineEdit*>(widget) != nullptr; }

// Returning nullptr passes the object on to the next factory, so widgets without the value
// property keep Qt's standard interface. The property therefore has to be set before the interface
// is first asked for.
QAccessibleInterface* valuedAccessibleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && !keepsItsOwnInterface(widget) && widget->property(kValueProperty).isValid())
    return new ValuedAccessible(widget);
  return nullptr;
}

}  // namespace

// ---- Palette -------------------------------------------------------------------------------------

namespace OverviewAppearancePalette {
// The appearance is judged from the Window colour of the palette passed in, not from a global
// setting. A widget with its own palette can thus be drawn light inside a dark window, as the
// totals strip is. A lightness of exactly 0.5 counts as light.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }
// Scales the alpha the colour already has instead of replacing it. The light separator has alpha
// 40 of 255, about 0.157; scaled by 0.9 it becomes about 0.141.
QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(color.alphaF() * alpha);
  return color;
}
QColor controlSurface(const QPalette& p) { return isDark(p) ? QColor(30, 30, 30) : QColor(255, 255, 255); }
QColor raisedControlSurface(const QPalette& p) { return isDark(p) ? QColor(44, 44, 46) : QColor(255, 255, 255); }
QColor separator(const QPalette& p) { return isDark(p) ? QColor(255, 255, 255, 56) : QColor(0, 0, 0, 40); }
QColor label(const QPalette& p) { return isDark(p) ? QColor(255, 255, 255, 235) : QColor(0, 0, 0, 222); }
// Chosen for at least 4.5:1 against the card in both appearances.
QColor secondaryLabel(const QPalette& p) { return isDark(p) ? QColor(174, 174, 178) : QColor(92, 92, 97); }
// Controls stay at least 3:1 against their surface when disabled.
QColor disabledLabel(const QPalette& p) { return isDark(p) ? QColor(128, 128, 133) : QColor(138, 138, 142); }
QColor shadow(const QPalette&) { return QColor(0, 0, 0); }
// Follows the control surface, so the parts of a symbol painted in this colour match the capsule
// behind them.
QColor glyphCutout(const QPalette& p) { return controlSurface(p); }
}  // namespace OverviewAppearancePalette

namespace P = OverviewAppearancePalette;
using P::withAlpha;

// ---- Accessibility --------------------------------------------------------------------------------

void installOverviewAccessibility() {
  // The static initialiser runs on the first call only, which lets setAccessibleValue call this
  // function every time.
  static const bool installed = [] {
    QAccessible::installFactory(valuedAccessibleFactory);
    return true;
  }();
  (void)installed;
}

// Stores the value, gives the widget its value-reporting interface the first time, and tells
// assistive technology about the change. Calling it again with a new value only updates the
// property and sends the event.
void setAccessibleValue(QWidget* widget, const QString& value) {
  installOverviewAccessibility();
  // Must be read before the property is written, since a missing property is what identifies the
  // first call. Read afterwards, it would always be false and the interface would never be
  // registered.
  const bool first = !widget->property(kValueProperty).isValid();
  widget->setProperty(kValueProperty, value);
  // Qt's own factory answers first for buttons, so the value-reporting interface is registered for
  // the widget itself (the cache drops it with the widget).
  if (first && !keepsItsOwnInterface(widget)) QAccessible::registerAccessibleInterface(new ValuedAccessible(widget));
  // The event is built only when something is listening through the accessibility bridge.
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(widget, value);
    QAccessible::updateAccessibility(&event);
  }
}

QString accessibleValue(const QWidget* widget) { return widget->property(kValueProperty).toString(); }

// The help text becomes the tooltip, which is also what ValuedAccessible returns for Help. The
// value goes last through setAccessibleValue, so any widget given texts here also becomes a
// value-reporting one.
void setControlTexts(QWidget* widget, const OverviewControlTexts& texts) {
  widget->setToolTip(qs(texts.help));
  widget->setAccessibleName(qs(texts.accessibilityLabel));
  widget->setAccessibleDescription(qs(texts.accessibilityHint));
  setAccessibleValue(widget, qs(texts.accessibilityValue));
}

// ---- Workspace -----------------------------------------------------------------------------------

OverviewWorkspace& OverviewWorkspace::shared() {
  // The three functions are given in the order open a URL, reveal a folder, copy text. The set is
  // built on the first call and handed out by reference, so replacing a member affects every later
  // caller.
  static OverviewWorkspace workspace{[](const QUrl& url) { return QDesktopServices::openUrl(url); },
                                     [](const QString& folder) {
                                       // Asks the desktop's file manager over the session bus,
                                       // using the freedesktop FileManager1 interface.
                                       QDBusMessage call = QDBusMessage::createMethodCall(
                                           "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowFolders");
                                       // ShowFolders takes a list of URIs and a startup id. The
                                       // path is turned into a file URL and the id is left empty.
                                       call << QStringList{QUrl::fromLocalFile(folder).toString()} << QString();
                                       // Blocks the calling thread until the answer comes, for at
                                       // most 2000 ms.
                                       const QDBusMessage reply =
                                           QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
                                       // An error reply or a timeout yields false, which sends
                                       // revealProjectFolder to its fallback.
                                       return reply.type() == QDBusMessage::ReplyMessage;
                                     },
                                     [](const QString& text) { QApplication::clipboard()->setText(text); }};
  return workspace;
}

// The URL is dereferenced right after the check, so the check also has to turn away an empty
// optional.
void openServerPage(const std::optional<Url>& url) {
  // Checked again at the press: only a credential-free loopback address opens.
  if (!isWebTargetOpenable(url, true)) return;
  OverviewWorkspace::shared().openURL(QUrl(qs(url->absoluteString)));
}

// The folder is looked up at the press, and nothing happens if it is not there. If the file
// manager does not answer the reveal request, the folder is opened through its file URL instead.
void revealProjectFolder(const std::string& projectRoot) {
  const auto folder = existingProjectFolder(projectRoot);
  if (!folder) return;
  auto& workspace = OverviewWorkspace::shared();
  if (!workspace.revealFolder(qs(*folder))) workspace.openURL(QUrl::fromLocalFile(qs(*folder)));
}

// When the folder does not exist, the clipboard keeps its content.
void copyProjectFolderPath(const std::string& projectRoot) {
  if (const auto folder = existingProjectFolder(projectRoot)) OverviewWorkspace::shared().copyText(qs(*folder));
}

// Both the enabled state and the URL are taken at creation. A server that moves to another address
// needs a new button, because this one goes on using the old one.
QAbstractButton* makeOpenServerWebUIButton(const std::optional<Url>& url,
                                           OpenServerWebUIButtonPresentation presentation, QWidget* parent) {
  const bool openable = isWebTargetOpenable(url, true);
  QAbstractButton* button = nullptr;
  if (presentation == OpenServerWebUIButtonPresentation::standalone) {
    auto circle = makeCircleButton("globe", 13, true, {34, 32}, parent);
    button = circle.button;
  } else {
    auto* labeled = new QPushButton("Web", parent);
    labeled->setIcon(QIcon());
    button = labeled;
  }
  button->setObjectName("open-server-web-ui");
  button->setEnabled(openable);
  setControlTexts(button, {"Open the current server page in the default browser",
                           "Open server page in the default browser", "Server page available", ""});
  // The handler holds its own copy of the URL, so the caller's optional may go away. With the
  // button as context object, the connection ends when the button is destroyed.
  QObject::connect(button, &QAbstractButton::clicked, button, [url] { openServerPage(url); });
  return button;
}

// ---- Capsules --------------------------------------------------------------------------------------

QFont overviewCaptionMonospaced() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(9);
  return font;
}

// With clickable false the capsule takes no focus, keeps the normal cursor and does not fade on
// hover, so it serves as a plain badge.
OverviewCapsule::OverviewCapsule(QString text, QString symbol, bool clickable, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), clickable_(clickable) {
  setText(text);
  setFont(overviewCaptionMonospaced());
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
  if (clickable) setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Has to agree with the offsets in paintEvent. A text 40 pixels wide with a symbol gives 7 + 12 +
// 5 + 40 + 7 = 71; a symbol alone gives 7 + 12 + 7 = 26. A round capsule ignores its text and is
// always 20 by 20.
QSize OverviewCapsule::sizeHint() const {
  const QFontMetrics metrics(font());
  if (round_) return {20, 20};
  const int symbolWidth = symbol_.isEmpty() ? 0 : 12 + (text().isEmpty() ? 0 : 5);
  return {7 + symbolWidth + metrics.horizontalAdvance(text()) + 7, metrics.height() + 6};
}

// Only a clickable capsule records the hover, so the fade in paintEvent never shows on a badge.
void OverviewCapsule::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  hovering_ = clickable_;
  update();
}

void OverviewCapsule::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  hovering_ = false;
  update();
}

void OverviewCapsule::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The opacity stays set for the rest of the painting, so surface, symbol, text and focus ring
  // fade together.
  if (hovering_ && isEnabled()) p.setOpacity(0.78);
  // The half-pixel inset keeps the outline's stroke inside the widget, where it would otherwise be
  // clipped at the edges.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = r.height() / 2;
  p.setBrush(withAlpha(P::controlSurface(palette()), 0.94));
  p.setPen(QPen(withAlpha(P::separator(palette()), 0.9), 0.75));
  p.drawRoundedRect(r, radius, radius);
  const QColor textColor = textColor_ ? *textColor_ : P::label(palette());
  qreal x = 7;
  if (!symbol_.isEmpty()) {
    p.save();
    // Moves the origin to the middle of the 12-pixel symbol slot, x = 7 + 6 = 13, or to the centre
    // of a round capsule. The surrounding save and restore keep the shift from reaching the text.
    p.translate(round_ ? r.center().x() : x + 6, r.center().y());
    drawOverviewSymbol(p, symbol_, 10, P::secondaryLabel(palette()), P::glyphCutout(palette()));
    p.restore();
    x += 12 + 5;
  }
  if (!round_ && !text().isEmpty()) {
    p.setPen(textColor);
    p.setFont(font());
    // With a symbol the text starts at 7 + 17 = 24. In the 71-pixel capsule from sizeHint that
    // leaves 71 - 24 - 6 = 41 pixels for a 40-pixel text.
    p.drawText(QRectF(x, 0, width() - x - 6, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }
  if (hasFocus()) drawFocusRing(p, rect(), palette(), round_);
}

// ---- Totals strip ----------------------------------------------------------------------------------

OverviewResourceTotalsView::OverviewResourceTotalsView(const OverviewResourceTotals& totals, bool compact,
                                                       const std::string& scopeID, int bottomInset, QWidget* parent)
    : QWidget(parent) {
  setObjectName(qs("overview-resource-totals-" + scopeID));
  setAccessibleName("Resource totals");
  auto* row = new QHBoxLayout(this);
  // The bottom margin doubles as the strip's outer gap: paintEvent reads it back from the layout
  // and ends the white background above it.
  row->setContentsMargins(6, 8, 6, bottomInset);
  row->setSpacing(0);
  struct Metric {
    const char* name;
    const char* key;
    const char* symbol;
    std::string value, full;
  };
  // Each metric carries two labels: the one shown, which follows compact, and the full one, which
  // goes to the tooltip and the accessible value whatever the layout.
  const Metric metrics[] = {{"CPU", "cpu", "cpu", totals.cpuLabel(compact), totals.cpuLabel(false)},
                            {"RAM", "ram", "memorychip", totals.memoryLabel(compact), totals.memoryLabel(false)},
                            {"Space", "space", "internaldrive", totals.spaceLabel(compact), totals.spaceLabel(false)}};
  // The strip is drawn light in both appearances; its texts are dark.
  QPalette light = palette();
  // White as the Window colour makes isDark false, so the capsules pick their light surface and
  // separator too.
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, QColor(0, 0, 0, 222));
  setPalette(light);
  for (const auto& metric : metrics) {
    // A full label that is exactly one em dash stands for missing data, and is replaced by words
    // so that a screen reader does not get a bare dash. The capsule itself still shows the
    // metric's label.
    const bool unavailable = metric.full == "\u2014";
    auto* capsule = new OverviewCapsule(qs(metric.value), metric.symbol, false);
    capsule->setPalette(light);
    capsule->setTextColor(QColor(0, 0, 0, 199));
    capsule->setObjectName(qs("overview-resource-total-" + scopeID + "-" + metric.key));
    setControlTexts(capsule, {unavailable ? std::string(metric.name) + ": data unavailable"
                                          : std::string(metric.name) + " " + metric.full,
                              metric.name, unavailable ? "Data unavailable" : metric.full, ""});
    row->addWidget(capsule);
    // A stretch follows every capsule, the last included, so spare width is shared equally: 90
    // extra pixels put 30 after each of the three.
    row->addStretch(1);
  }
}

void OverviewResourceTotalsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // With a height of 40 and a bottom inset of 8, the background is 32 pixels high.
  p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -layout()->contentsMargins().bottom()), 10, 10);
}

// ---- Install row -----------------------------------------------------------------------------------

PortableRuntimeInstallProgressView::PortableRuntimeInstallProgressView(const PortableRuntimeInstallProgress& progress,
                                                                       QWidget* parent)
    : QWidget(parent) {
  // The right end of the row takes one of three forms: "Ready" once installed, a bar when a
  // fraction is known, otherwise a spinner.
  const bool installed = progress.phase == PortableRuntimeInstallProgressPhase::installed;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(11, 8, 11, 8);
  row->setSpacing(10);
  auto* icon = new OverviewGlyph(installed ? "checkmark.circle.fill" : "arrow.down.circle", 17);
  icon->setFixedSize(20, 20);
  icon->setColor(installed ? systemColor(SystemColor::green, palette()) : palette().color(QPalette::Highlight));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  const QString title = "Installing " + qs(progress.runtimeName);
  const QString detail = qs(installProgressDetailText(progress));
  auto* titleLabel = new QLabel(title);
  QFont caption = font();
  caption.setPointSizeF(10);
  caption.setWeight(QFont::DemiBold);
  titleLabel->setFont(caption);
  auto* detailLabel = new QLabel(detail);
  detailLabel->setFont(overviewCaptionMonospaced());
  QPalette secondary = detailLabel->palette();
  secondary.setColor(QPalette::WindowText, P::secondaryLabel(palette()));
  detailLabel->setPalette(secondary);
  texts->addWidget(titleLabel);
  texts->addWidget(detailLabel);
  row->addLayout(texts, 1);
  if (installed) {
    auto* ready = new QLabel("Ready");
    QPalette green = ready->palette();
    green.setColor(QPalette::WindowText, systemColor(SystemColor::green, palette()));
    ready->setPalette(green);
    row->addWidget(ready);
  } else if (const auto fraction = progress.fractionCompleted()) {
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    // The percentage is asked for separately from the fraction, so the bar can appear without a
    // number above it.
    if (const auto percent = progress.displayPercent()) {
      auto* label = new QLabel(QString::number(*percent) + "%");
      label->setFont(overviewCaptionMonospaced());
      label->setAlignment(Qt::AlignRight);
      column->addWidget(label);
    }
    // An empty widget that only reserves room in the layout and carries the fraction. The row's
    // paintEvent finds it by its object name and draws the track and the filled part at its
    // position, so name and property must match there.
    auto* bar = new QWidget;
    bar->setFixedSize(92, 4);
    bar->setProperty("fraction", *fraction);
    bar->setObjectName("overview-install-bar");
    column->addWidget(bar);
    row->addLayout(column);
  } else {
    auto* spinner = new OverviewGlyph("", 10);
    spinner->setFixedSize(16, 16);
    spinner->setLoading(true);
    row->addWidget(spinner);
  }
  setControlTexts(this, {"", title.toStdString(), detail.toStdString(), ""});
}

void PortableRuntimeInstallProgressView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = palette().color(QPalette::Highlight);
  p.setBrush(withAlpha(accent, 0.09));
  p.setPen(QPen(withAlpha(accent, 0.2), 1));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  // Not found in the installed and spinner forms, where only the background is drawn. The layout
  // makes the bar a direct child of this view, so its geometry is already in the painter's
  // coordinates.
  if (auto* bar = findChild<QWidget*>("overview-install-bar")) {
    const QRectF track = QRectF(bar->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(P::label(palette()), 0.12));
    p.drawRoundedRect(track, 2, 2);
    p.setBrush(accent);
    // A fraction of 0.5 fills 46 of the track's 92 pixels.
    p.drawRoundedRect(QRectF(track.topLeft(), QSizeF(track.width() * bar->property("fraction").toDouble(), 4)), 2, 2);
  }
}

// ---- Editable title --------------------------------------------------------------------------------

OverviewEditableTitle::OverviewEditableTitle(const IdeDiscoveryEntry& entry,
                                             std::function<void(const std::string&)> setDisplayName, QWidget* parent)
    : QWidget(parent), id_(entry.id()), displayName_(entry.displayName()), setDisplayName_(std::move(setDisplayName)) {
  setFixedHeight(22);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  label_ = new QLabel(this);
  label_->setFont(VelmoraFontCatalog::editableProjectTitleFont(VelmoraFontCatalog::isInterRegularAvailable()));
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, P::label(this->palette()));
  label_->setPalette(palette);
  // Holds the full name, since the label may show an elided one.
  label_->setToolTip(qs(displayName_));
  auto pencil = makeCircleButton("square.and.pencil", 12, false, {22, 22}, this);
  rename_ = pencil.button;
  renameGlyph_ = pencil.glyph;
  rename_->setObjectName(OverviewObjectNames::forEntry(OverviewObjectNames::rename, id_));
  rename_->setToolTip("Rename display title");
  rename_->setAccessibleName(qs("Rename " + displayName_));
  pencil.glyph->setFixedSize(22, 22);
  QObject::connect(rename_, &QAbstractButton::clicked, this, [this] { beginEditing(); });
  // Focus changes of the pencil arrive in eventFilter, which lays the title out again so that
  // keyboard users see it too.
  rename_->installEventFilter(this);
  // Comes last because it uses the label, the button and the glyph, which must all exist by now.
  layoutTitle();
}

// Places label, pencil and editor from the current state; hover, focus, resize and both ends of an
// edit all come through here.
void OverviewEditableTitle::layoutTitle() {
  const bool showsRename = !isEditing() && (hovering_ || rename_->hasFocus());
  // The pencil stays in the focus chain; it is drawn only while hovered or focused.
  QColor pencil = P::secondaryLabel(palette());
  // Alpha 0 hides the glyph without hiding the button, which would drop it from the tab order.
  pencil.setAlphaF(showsRename ? 0.95 : 0);
  renameGlyph_->setColor(pencil);
  const QFontMetrics metrics(label_->font());
  const int textWidth = metrics.horizontalAdvance(qs(displayName_)) + 1;
  // The 27 pixels are the 22-pixel pencil and a 5-pixel gap. At width 100 a long name gets 73
  // while hovered and the pencil starts at 78; otherwise the name gets the full 100.
  const int available = std::max(0, width() - (showsRename ? 27 : 0));
  const int shown = std::min(available, textWidth);
  // Elided in the middle, so the end of a long name that tells projects apart stays in sight.
  label_->setText(metrics.elidedText(qs(displayName_), Qt::ElideMiddle, shown));
  label_->setGeometry(0, 0, shown, 22);
  label_->setVisible(!isEditing());
  // The pencil sits 5 pixels after the text but never runs past the right edge. With a long name
  // and no hover it overlaps the label, where it is fully transparent.
  rename_->setGeometry(std::min(shown + 5, std::max(0, width() - 22)), 0, 22, 22);
  rename_->setVisible(!isEditing());
  if (editor_) editor_->setGeometry(0, 0, std::max(80, width()), 22);
}

QSize OverviewEditableTitle::sizeHint() const {
  const QFontMetrics metrics(label_->font());
  // The 28 pixels are the spare pixel from layoutTitle plus the 27 for the pencil, so at this
  // width the name stays whole when the pencil appears.
  return {metrics.horizontalAdvance(qs(displayName_)) + 28, 22};
}

// Needs both an open editor and a draft that belongs to this id and name.
bool OverviewEditableTitle::isEditing() const { return editor_ && draft_.isEditing(id_, displayName_); }

void OverviewEditableTitle::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  hovering_ = true;
  layoutTitle();
}

void OverviewEditableTitle::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hovering_ = false;
  layoutTitle();
}

void OverviewEditableTitle::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutTitle();
}

void OverviewEditableTitle::beginEditing() {
  // A second request during an edit is ignored, which keeps the text typed so far.
  if (!isEnabled() || editor_) return;
  // The draft has to begin before layoutTitle runs, or isEditing would still be false and the
  // label would stay visible under the editor.
  draft_.begin(id_, displayName_);
  editor_ = new QLineEdit(qs(displayName_), this);
  editor_->setObjectName(OverviewObjectNames::forEntry(OverviewObjectNames::titleEditor, id_));
  editor_->setFont(label_->font());
  editor_->setFrame(false);
  editor_->setAccessibleName(qs("Rename " + displayName_));
  editor_->installEventFilter(this);
  // textEdited fires for the user's typing and not for text set by the program, so the draft
  // follows only real edits.
  QObject::connect(editor_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { draft_.update(id_, text.toStdString()); });
  hovering_ = false;
  layoutTitle();
  // A child created after its parent is already visible stays hidden until shown explicitly.
  editor_->show();
  editor_->selectAll();
  editor_->setFocus(Qt::OtherFocusReason);
}

// Ends the edit and restores the label. On commit the title comes from the draft, not from the
// line edit, and there may be none to report; on cancel the draft is dropped.
void OverviewEditableTitle::finish(bool commit) {
  if (!editor_) return;
  std::optional<std::string> title;
  if (commit)
    title = draft_.takeCommit(id_, displayName_);
  else
    draft_.cancel();
  // Deleted once its key event is done; it is no longer the title's editor from now on.
  editor_->hide();
  editor_->setObjectName(QString());
  editor_->removeEventFilter(this);
  editor_->deleteLater();
  // Cleared before layoutTitle so that the label and pencil come back, and so that beginEditing
  // can open a new editor.
  editor_ = nullptr;
  hovering_ = false;
  layoutTitle();
  // Called last, once the title is back in its resting state, so nothing here touches a member
  // after the callback, whatever that does to the card. displayName_ is not changed here, so the
  // label still shows the old name.
  if (title && setDisplayName_) setDisplayName_(*title);
}

// Watches two children: the pencil for focus changes, the editor for the keys that end an edit.
// Returning true for Return, Enter and Escape keeps them from the editor and from the widgets
// around it; other keys go through as usual.
bool OverviewEditableTitle::eventFilter(QObject* watched, QEvent* event) {
  if (watched == rename_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) layoutTitle();
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      finish(true);
      return true;
    }
    if (key == Qt::Key_Escape) {
      finish(false);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::mac
