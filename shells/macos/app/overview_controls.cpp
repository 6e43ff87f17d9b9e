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

namespace velmora::mac {

namespace {

const char* kValueProperty = "velmoraAccessibleValue";

bool dark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(color.alphaF() * alpha);
  return color;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Buttons report their value and keep their press action; other widgets report theirs as text.
class ValuedAccessible final : public QAccessibleWidget {
 public:
  explicit ValuedAccessible(QWidget* widget)
      : QAccessibleWidget(widget,
                          qobject_cast<QAbstractButton*>(widget) ? QAccessible::Button : QAccessible::StaticText) {
    if (role() == QAccessible::Button) addControllingSignal(QStringLiteral("clicked(bool)"));
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return widget()->property(kValueProperty).toString();
    if (t == QAccessible::Help) return widget()->toolTip();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (role() == QAccessible::Button && widget()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& name) override {
    if (name == pressAction()) {
      if (auto* button = qobject_cast<QAbstractButton*>(widget()); button && button->isEnabled()) button->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }
};

QAccessibleInterface* valuedAccessibleFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && widget->property(kValueProperty).isValid()) return new ValuedAccessible(widget);
  return nullptr;
}

QRectF centred(QSizeF size, QRectF bounds) {
  return {bounds.center().x() - size.width() / 2, bounds.center().y() - size.height() / 2, size.width(), size.height()};
}

QPainterPath roundedRect(QRectF rect, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The glyph of a symbol in a square of side `s` centred on the origin.
void drawSymbol(QPainter& p, const QString& symbol, qreal s, const QColor& color, const QColor& cutout) {
  const qreal h = s / 2;
  QPen pen(color, std::max<qreal>(1.4, s * 0.13), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  if (symbol == "play.fill") {
    QPainterPath path;
    path.moveTo(-h * 0.6, -h * 0.8);
    path.lineTo(h * 0.85, 0);
    path.lineTo(-h * 0.6, h * 0.8);
    path.closeSubpath();
    p.drawPath(path);
  } else if (symbol == "stop.fill") {
    p.drawPath(roundedRect({-h * 0.7, -h * 0.7, h * 1.4, h * 1.4}, s * 0.12));
  } else if (symbol == "arrow.clockwise") {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF circle(-h * 0.75, -h * 0.75, h * 1.5, h * 1.5);
    p.drawArc(circle, 80 * 16, -300 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    QPainterPath head;
    head.moveTo(h * 0.05, -h * 1.05);
    head.lineTo(h * 0.55, -h * 0.72);
    head.lineTo(h * 0.05, -h * 0.38);
    head.closeSubpath();
    p.drawPath(head);
  } else if (symbol == "network" || symbol == "globe") {
    p.setPen(QPen(color, std::max<qreal>(1.2, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(0, 0), h * 0.85, h * 0.85);
    p.drawEllipse(QPointF(0, 0), h * 0.38, h * 0.85);
    p.drawLine(QPointF(-h * 0.85, 0), QPointF(h * 0.85, 0));
  } else if (symbol == "chevron.down") {
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF{QPointF(-h * 0.6, -h * 0.25), QPointF(0, h * 0.35), QPointF(h * 0.6, -h * 0.25)});
  } else if (symbol == "doc.on.doc.fill") {
    p.setBrush(withAlpha(color, 0.55));
    p.drawPath(roundedRect({-h * 0.45, -h * 0.85, h * 1.2, h * 1.4}, s * 0.1));
    p.setBrush(color);
    p.drawPath(roundedRect({-h * 0.8, -h * 0.5, h * 1.2, h * 1.4}, s * 0.1));
  } else if (symbol == "xmark") {
    p.setPen(pen);
    p.drawLine(QPointF(-h * 0.55, -h * 0.55), QPointF(h * 0.55, h * 0.55));
    p.drawLine(QPointF(h * 0.55, -h * 0.55), QPointF(-h * 0.55, h * 0.55));
  } else if (symbol == "bolt.fill" || symbol == "bolt") {
    QPainterPath bolt;
    bolt.moveTo(h * 0.15, -h * 0.95);
    bolt.lineTo(-h * 0.55, h * 0.1);
    bolt.lineTo(-h * 0.02, h * 0.1);
    bolt.lineTo(-h * 0.2, h * 0.95);
    bolt.lineTo(h * 0.55, -h * 0.15);
    bolt.lineTo(h * 0.02, -h * 0.15);
    bolt.closeSubpath();
    if (symbol == "bolt") {
      p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.08), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
    }
    p.drawPath(bolt);
  } else if (symbol == "skull") {
    // Head, eyes, nose and teeth in an 18-point frame.
    const qreal k = s / 18;
    p.drawPath(roundedRect({-7 * k, -8 * k, 14 * k, 14 * k}, 5 * k));
    p.setBrush(withAlpha(cutout, 0.95));
    p.drawEllipse(QPointF(-3.2 * k, -2.2 * k), 1.7 * k, 1.7 * k);
    p.drawEllipse(QPointF(3.2 * k, -2.2 * k), 1.7 * k, 1.7 * k);
    p.drawPath(roundedRect({-1.6 * k, 0.4 * k, 3.2 * k, 2.6 * k}, 1 * k));
    for (int i = -1; i <= 1; ++i) p.drawPath(roundedRect({(i * 2.8 - 0.7) * k, 4.6 * k, 1.4 * k, 3 * k}, 0.7 * k));
  } else if (symbol == "hammer.fill") {
    p.save();
    p.rotate(-40);
    p.drawPath(roundedRect({-h * 0.15, -h * 0.3, h * 0.3, h * 1.3}, s * 0.05));
    p.drawPath(roundedRect({-h * 0.7, -h * 0.75, h * 1.3, h * 0.5}, s * 0.06));
    p.restore();
  } else if (symbol == "square.and.pencil") {
    p.setPen(QPen(color, std::max<qreal>(1.1, s * 0.08)));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect({-h * 0.85, -h * 0.55, h * 1.4, h * 1.4}, s * 0.1));
    p.drawLine(QPointF(-h * 0.2, h * 0.2), QPointF(h * 0.8, -h * 0.8));
  } else if (symbol == "cpu" || symbol == "memorychip" || symbol == "internaldrive") {
    p.setPen(QPen(color, std::max<qreal>(1.0, s * 0.09)));
    p.setBrush(Qt::NoBrush);
    if (symbol == "internaldrive") {
      p.drawPath(roundedRect({-h * 0.9, -h * 0.5, h * 1.8, h * 1.0}, s * 0.12));
      p.drawPoint(QPointF(h * 0.5, 0));
    } else {
      const qreal w = symbol == "cpu" ? 0.6 : 0.85;
      p.drawRect(QRectF(-h * w, -h * 0.6, h * 2 * w, h * 1.2));
      for (int i = -1; i <= 1; ++i) {
        p.drawLine(QPointF(i * h * 0.4, -h * 0.6), QPointF(i * h * 0.4, -h * 0.9));
        p.drawLine(QPointF(i * h * 0.4, h * 0.6), QPointF(i * h * 0.4, h * 0.9));
      }
    }
  } else if (symbol == "checkmark.circle.fill" || symbol == "arrow.down.circle") {
    const bool check = symbol == "checkmark.circle.fill";
    if (check) {
      p.drawEllipse(QPointF(0, 0), h * 0.9, h * 0.9);
      p.setPen(QPen(cutout, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF{QPointF(-h * 0.4, 0), QPointF(-h * 0.1, h * 0.3), QPointF(h * 0.45, -h * 0.35)});
    } else {
      p.setPen(QPen(color, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(0, 0), h * 0.9, h * 0.9);
      p.drawLine(QPointF(0, -h * 0.45), QPointF(0, h * 0.4));
      p.drawPolyline(QPolygonF{QPointF(-h * 0.35, h * 0.1), QPointF(0, h * 0.45), QPointF(h * 0.35, h * 0.1)});
    }
  } else if (symbol == "rectangle.stack.badge.plus") {
    p.setPen(QPen(color, s * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect({-h * 0.9, -h * 0.3, h * 1.5, h * 1.1}, s * 0.08));
    p.drawLine(QPointF(-h * 0.7, -h * 0.5), QPointF(h * 0.4, -h * 0.5));
    p.drawLine(QPointF(h * 0.7, -h * 0.95), QPointF(h * 0.7, -h * 0.35));
    p.drawLine(QPointF(h * 0.4, -h * 0.65), QPointF(h * 1.0, -h * 0.65));
  } else if (symbol == "IJ") {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(s);
    font.setBold(true);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(-s, -s, 2 * s, 2 * s).translated(0.3, 0), Qt::AlignCenter, "IJ");
  } else {
    p.drawEllipse(QPointF(0, 0), h * 0.3, h * 0.3);
  }
}

void drawSpinner(QPainter& p, qreal radius, int phase, const QColor& color) {
  for (int i = 0; i < 8; ++i) {
    const qreal angle = (i * 45 - phase * 45) * M_PI / 180;
    p.setPen(QPen(withAlpha(color, 0.25 + 0.75 * (i / 7.0)), std::max<qreal>(1.5, radius * 0.28), Qt::SolidLine,
                  Qt::RoundCap));
    p.drawLine(QPointF(std::cos(angle) * radius * 0.5, std::sin(angle) * radius * 0.5),
               QPointF(std::cos(angle) * radius, std::sin(angle) * radius));
  }
}

}  // namespace

void drawFocusRing(QPainter& p, QRectF rect, const QPalette& palette, bool round) {
  QPen pen(palette.color(QPalette::Highlight), 2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF r = rect.adjusted(1.5, 1.5, -1.5, -1.5);
  if (round)
    p.drawEllipse(r);
  else
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// ---- Palette -------------------------------------------------------------------------------------

namespace OverviewAppearancePalette {
QColor controlSurface(const QPalette& p) { return dark(p) ? QColor(30, 30, 30) : QColor(255, 255, 255); }
QColor raisedControlSurface(const QPalette& p) { return dark(p) ? QColor(44, 44, 46) : QColor(255, 255, 255); }
QColor separator(const QPalette& p) { return dark(p) ? QColor(255, 255, 255, 56) : QColor(0, 0, 0, 40); }
QColor label(const QPalette& p) { return dark(p) ? QColor(255, 255, 255, 235) : QColor(0, 0, 0, 222); }
// Chosen for at least 4.5:1 against the card in both appearances.
QColor secondaryLabel(const QPalette& p) { return dark(p) ? QColor(174, 174, 178) : QColor(92, 92, 97); }
// Controls stay at least 3:1 against their surface when disabled.
QColor disabledLabel(const QPalette& p) { return dark(p) ? QColor(128, 128, 133) : QColor(138, 138, 142); }
QColor shadow(const QPalette&) { return QColor(0, 0, 0); }
QColor glyphCutout(const QPalette& p) { return controlSurface(p); }
}  // namespace OverviewAppearancePalette

namespace P = OverviewAppearancePalette;

// ---- Accessibility --------------------------------------------------------------------------------

void installOverviewAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(valuedAccessibleFactory);
    return true;
  }();
  (void)installed;
}

void setAccessibleValue(QWidget* widget, const QString& value) {
  installOverviewAccessibility();
  const bool first = !widget->property(kValueProperty).isValid();
  widget->setProperty(kValueProperty, value);
  // Qt's own factory answers first for buttons, so the value-reporting interface is registered for
  // the widget itself (the cache drops it with the widget).
  if (first) QAccessible::registerAccessibleInterface(new ValuedAccessible(widget));
  if (QAccessible::isActive()) {
    QAccessibleValueChangeEvent event(widget, value);
    QAccessible::updateAccessibility(&event);
  }
}

QString accessibleValue(const QWidget* widget) { return widget->property(kValueProperty).toString(); }

void setControlTexts(QWidget* widget, const OverviewControlTexts& texts) {
  widget->setToolTip(qs(texts.help));
  widget->setAccessibleName(qs(texts.accessibilityLabel));
  widget->setAccessibleDescription(qs(texts.accessibilityHint));
  setAccessibleValue(widget, qs(texts.accessibilityValue));
}

// ---- Workspace -----------------------------------------------------------------------------------

OverviewWorkspace& OverviewWorkspace::shared() {
  static OverviewWorkspace workspace{[](const QUrl& url) { return QDesktopServices::openUrl(url); },
                                     [](const QString& folder) {
                                       QDBusMessage call = QDBusMessage::createMethodCall(
                                           "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowFolders");
                                       call << QStringList{QUrl::fromLocalFile(folder).toString()} << QString();
                                       const QDBusMessage reply =
                                           QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
                                       return reply.type() == QDBusMessage::ReplyMessage;
                                     },
                                     [](const QString& text) { QApplication::clipboard()->setText(text); }};
  return workspace;
}

void openServerPage(const std::optional<Url>& url) {
  // Checked again at the press: only a credential-free loopback address opens.
  if (!isWebTargetOpenable(url, true)) return;
  OverviewWorkspace::shared().openURL(QUrl(qs(url->absoluteString)));
}

void revealProjectFolder(const std::string& projectRoot) {
  const auto folder = existingProjectFolder(projectRoot);
  if (!folder) return;
  auto& workspace = OverviewWorkspace::shared();
  if (!workspace.revealFolder(qs(*folder))) workspace.openURL(QUrl::fromLocalFile(qs(*folder)));
}

void copyProjectFolderPath(const std::string& projectRoot) {
  if (const auto folder = existingProjectFolder(projectRoot)) OverviewWorkspace::shared().copyText(qs(*folder));
}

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
  QObject::connect(button, &QAbstractButton::clicked, button, [url] { openServerPage(url); });
  return button;
}

// ---- Glyph and circular buttons -------------------------------------------------------------------

OverviewGlyph::OverviewGlyph(QString symbol, qreal pointSize, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), pointSize_(pointSize) {
  setFixedSize(32, 32);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

OverviewGlyph::~OverviewGlyph() { spinners().removeOne(this); }

// Every spinner turns on one shared clock at 8 steps a second, and only while it is on screen, so
// a page of refreshing cards costs one timer and few repaints.
QList<OverviewGlyph*>& OverviewGlyph::spinners() {
  static QList<OverviewGlyph*> list;
  return list;
}

void OverviewGlyph::tick() {
  static int phase = 0;
  phase = (phase + 1) % 8;
  for (OverviewGlyph* glyph : spinners()) {
    glyph->phase_ = phase;
    // One scrolled out of view or in a minimized window shows no change; it is drawn with the
    // current step once it shows again.
    if (glyph->isVisible() && !glyph->window()->isMinimized() && !glyph->visibleRegion().isEmpty()) glyph->update();
  }
}

void OverviewGlyph::setSymbol(const QString& symbol) {
  symbol_ = symbol;
  update();
}

void OverviewGlyph::setColor(std::optional<QColor> color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void OverviewGlyph::setLoading(bool loading) {
  static QTimer* clock = [] {
    auto* timer = new QTimer(qApp);
    timer->setInterval(125);
    QObject::connect(timer, &QTimer::timeout, &OverviewGlyph::tick);
    return timer;
  }();
  loading_ = loading;
  spinners().removeOne(this);
  if (loading) spinners().push_back(this);
  if (spinners().isEmpty())
    clock->stop();
  else if (!clock->isActive())
    clock->start();
  update();
}

void OverviewGlyph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QWidget* button = parentWidget();
  const bool enabled = button ? button->isEnabled() : isEnabled();
  const QPalette& palette = this->palette();
  const QRectF bounds = rect();
  // The disc and the symbol look the same on every card: drawn once per symbol, size and colours
  // (a spinner, which turns, is drawn over its disc each time).
  const QColor discFill = withAlpha(P::label(palette), enabled ? 0.14 : 0.07);
  const QColor discEdge = withAlpha(P::separator(palette), enabled ? 0.9 : 0.48);
  const QColor color = color_ ? *color_ : (enabled ? P::label(palette) : P::disabledLabel(palette));
  const QColor cutout = P::glyphCutout(palette);
  const QString symbol = loading_ ? QString() : symbol_;
  const QString key = QString("glyph|%1|%2|%3|%4|%5|%6|%7")
                          .arg(disc_ ? discFill.rgba() : 0)
                          .arg(disc_ ? discEdge.rgba() : 0)
                          .arg(symbol)
                          .arg(pointSize_)
                          .arg(color.rgba())
                          .arg(cutout.rgba())
                          .arg(disc_);
  p.drawImage(QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& s) {
                if (disc_) {
                  s.setBrush(discFill);
                  s.setPen(QPen(discEdge, 1));
                  s.drawEllipse(centred({27, 27}, bounds));
                }
                if (symbol.isEmpty()) return;
                s.translate(bounds.center());
                drawSymbol(s, symbol, symbol == "skull" ? 18 : pointSize_, color, cutout);
              }));
  if (loading_) {
    p.translate(bounds.center());
    drawSpinner(p, 6.5, phase_, P::label(palette));
    p.resetTransform();
  }
  if (button && button->hasFocus()) drawFocusRing(p, bounds, palette, true);
}

OverviewCircleButton makeCircleButton(const QString& symbol, qreal pointSize, bool drawsSurface, QSize frame,
                                      QWidget* parent) {
  AppleMailHoverSurface::Configuration c;
  c.shape = AppleMailHoverShape::circle;
  c.hitSize = QSizeF(frame);
  c.surfaceSize = QSizeF(32, 32);
  c.hoverSize = QSizeF(24, 24);
  c.hoverEffect = AppleMailHoverEffect::inset;
  c.drawsSurface = drawsSurface;
  c.surfaceOpacity = 0.98;
  c.disabledSurfaceOpacity = 0.86;
  c.shadowOpacity = 0.22;
  c.disabledShadowOpacity = 0.08;
  c.shadowRadius = 8;
  c.disabledShadowRadius = 3;
  c.shadowY = 3;
  c.disabledShadowY = 1;
  auto* glyph = new OverviewGlyph(symbol, pointSize);
  auto* button = new AppleMailHoverSurface(c, glyph, parent);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  return {button, glyph};
}

FastServerModeJumper::FastServerModeJumper(bool isOn, bool isLoading, QWidget* parent)
    : QAbstractButton(parent), isOn_(isOn) {
  setFixedSize(42, 40);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  glyph_ = new OverviewGlyph(isOn ? "bolt.fill" : "bolt", 13, this);
  glyph_->setFixedSize(26, 26);
  glyph_->move(QPoint(21 + (isOn ? 7 : -7) - 13, 20 - 13));
  glyph_->setLoading(isLoading);
  refreshGlyph();
}

void FastServerModeJumper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const bool enabled = isEnabled();
  const QColor yellow = dark(pal) ? QColor(255, 214, 10) : QColor(255, 204, 0);
  const QRectF track = centred({42, 32}, rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setBrush(!enabled ? withAlpha(P::controlSurface(pal), 0.62)
                      : (isOn_ ? withAlpha(yellow, 0.72) : withAlpha(P::controlSurface(pal), 0.88)));
  p.setPen(QPen(
      !enabled ? withAlpha(P::separator(pal), 0.54)
               : (isOn_ ? withAlpha(systemColor(SystemColor::orange, pal), 0.72) : withAlpha(P::separator(pal), 0.78)),
      1));
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const QPointF knob(rect().center().x() + (isOn_ ? 7 : -7) + 0.5, rect().center().y() + 0.5);
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(P::shadow(pal), enabled ? (isOn_ ? 0.22 : 0.14) : 0.08));
  p.drawEllipse(knob + QPointF(0, isOn_ ? 2 : 1.5), 13.5, 13.5);
  p.setBrush(withAlpha(P::raisedControlSurface(pal), enabled ? 1 : 0.92));
  p.setPen(QPen(withAlpha(P::separator(pal), enabled ? 0.7 : 0.48), 0.75));
  p.drawEllipse(knob, 13, 13);
  if (hasFocus()) drawFocusRing(p, track, pal, false);
}

void FastServerModeJumper::changeEvent(QEvent* event) {
  QAbstractButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) refreshGlyph();
}

void FastServerModeJumper::refreshGlyph() {
  const QPalette& pal = palette();
  glyph_->setColor(isEnabled() ? (isOn_ ? P::label(pal) : P::secondaryLabel(pal)) : P::disabledLabel(pal));
}

void OverviewActionCapsule::paintEvent(QPaintEvent*) {
  const QColor shadow = withAlpha(P::shadow(palette()), 0.08);
  const QColor surface = withAlpha(P::raisedControlSurface(palette()), 0.97);
  const QColor edge = withAlpha(P::separator(palette()), 0.62);
  const QString key = QString("capsule|%1|%2|%3").arg(shadow.rgba()).arg(surface.rgba()).arg(edge.rgba());
  QPainter p(this);
  p.drawImage(QPointF(0, 0), cachedPaint(*this, key, [&](QPainter& c) {
                const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -2);
                const qreal radius = r.height() / 2;
                c.setPen(Qt::NoPen);
                c.setBrush(shadow);
                c.drawRoundedRect(r.translated(0, 1.5), radius, radius);
                c.setBrush(surface);
                c.setPen(QPen(edge, 0.75));
                c.drawRoundedRect(r, radius, radius);
              }));
}

// ---- Status dot ------------------------------------------------------------------------------------

OverviewStatusDot::OverviewStatusDot(ProjectRuntimeStatus status, QWidget* parent) : QWidget(parent), status_(status) {
  setFixedSize(22, 22);
  const QString text = QString::fromUtf8(serverStatusText(status).data(), serverStatusText(status).size());
  setControlTexts(this, {text.toStdString(), "Server status", text.toStdString(), ""});
}

void OverviewStatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color(status_, palette()));
  p.drawEllipse(centred({9, 9}, rect()));
}

// ---- Capsules --------------------------------------------------------------------------------------

QFont overviewCaptionMonospaced() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPointSizeF(9);
  return font;
}

OverviewCapsule::OverviewCapsule(QString text, QString symbol, bool clickable, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), clickable_(clickable) {
  setText(text);
  setFont(overviewCaptionMonospaced());
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
  if (clickable) setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize OverviewCapsule::sizeHint() const {
  const QFontMetrics metrics(font());
  if (round_) return {20, 20};
  const int symbolWidth = symbol_.isEmpty() ? 0 : 12 + (text().isEmpty() ? 0 : 5);
  return {7 + symbolWidth + metrics.horizontalAdvance(text()) + 7, metrics.height() + 6};
}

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
  if (hovering_ && isEnabled()) p.setOpacity(0.78);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = r.height() / 2;
  p.setBrush(withAlpha(P::controlSurface(palette()), 0.94));
  p.setPen(QPen(withAlpha(P::separator(palette()), 0.9), 0.75));
  p.drawRoundedRect(r, radius, radius);
  const QColor textColor = textColor_ ? *textColor_ : P::label(palette());
  qreal x = 7;
  if (!symbol_.isEmpty()) {
    p.save();
    p.translate(round_ ? r.center().x() : x + 6, r.center().y());
    drawSymbol(p, symbol_, 10, P::secondaryLabel(palette()), P::glyphCutout(palette()));
    p.restore();
    x += 12 + 5;
  }
  if (!round_ && !text().isEmpty()) {
    p.setPen(textColor);
    p.setFont(font());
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
  row->setContentsMargins(6, 8, 6, bottomInset);
  row->setSpacing(0);
  struct Metric {
    const char* name;
    const char* key;
    const char* symbol;
    std::string value, full;
  };
  const Metric metrics[] = {{"CPU", "cpu", "cpu", totals.cpuLabel(compact), totals.cpuLabel(false)},
                            {"RAM", "ram", "memorychip", totals.memoryLabel(compact), totals.memoryLabel(false)},
                            {"Space", "space", "internaldrive", totals.spaceLabel(compact), totals.spaceLabel(false)}};
  // The strip is drawn light in both appearances; its texts are dark.
  QPalette light = palette();
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, QColor(0, 0, 0, 222));
  setPalette(light);
  for (const auto& metric : metrics) {
    const bool unavailable = metric.full == "\u2014";
    auto* capsule = new OverviewCapsule(qs(metric.value), metric.symbol, false);
    capsule->setPalette(light);
    capsule->setTextColor(QColor(0, 0, 0, 199));
    capsule->setObjectName(qs("overview-resource-total-" + scopeID + "-" + metric.key));
    setControlTexts(capsule, {unavailable ? std::string(metric.name) + ": data unavailable"
                                          : std::string(metric.name) + " " + metric.full,
                              metric.name, unavailable ? "Data unavailable" : metric.full, ""});
    row->addWidget(capsule);
    row->addStretch(1);
  }
}

void OverviewResourceTotalsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -layout()->contentsMargins().bottom()), 10, 10);
}

// ---- Install row -----------------------------------------------------------------------------------

PortableRuntimeInstallProgressView::PortableRuntimeInstallProgressView(const PortableRuntimeInstallProgress& progress,
                                                                       QWidget* parent)
    : QWidget(parent) {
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
    if (const auto percent = progress.displayPercent()) {
      auto* label = new QLabel(QString::number(*percent) + "%");
      label->setFont(overviewCaptionMonospaced());
      label->setAlignment(Qt::AlignRight);
      column->addWidget(label);
    }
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
  if (auto* bar = findChild<QWidget*>("overview-install-bar")) {
    const QRectF track = QRectF(bar->geometry());
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(P::label(palette()), 0.12));
    p.drawRoundedRect(track, 2, 2);
    p.setBrush(accent);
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
  label_->setToolTip(qs(displayName_));
  auto pencil = makeCircleButton("square.and.pencil", 12, false, {22, 22}, this);
  rename_ = pencil.button;
  renameGlyph_ = pencil.glyph;
  rename_->setObjectName(OverviewObjectNames::forEntry(OverviewObjectNames::rename, id_));
  rename_->setToolTip("Rename display title");
  rename_->setAccessibleName(qs("Rename " + displayName_));
  pencil.glyph->setFixedSize(22, 22);
  QObject::connect(rename_, &QAbstractButton::clicked, this, [this] { beginEditing(); });
  rename_->installEventFilter(this);
  layoutTitle();
}

void OverviewEditableTitle::layoutTitle() {
  const bool showsRename = !isEditing() && (hovering_ || rename_->hasFocus());
  // The pencil stays in the focus chain; it is drawn only while hovered or focused.
  QColor pencil = P::secondaryLabel(palette());
  pencil.setAlphaF(showsRename ? 0.95 : 0);
  renameGlyph_->setColor(pencil);
  const QFontMetrics metrics(label_->font());
  const int textWidth = metrics.horizontalAdvance(qs(displayName_)) + 1;
  const int available = std::max(0, width() - (showsRename ? 27 : 0));
  const int shown = std::min(available, textWidth);
  // Elided in the middle, so the end of a long name that tells projects apart stays in sight.
  label_->setText(metrics.elidedText(qs(displayName_), Qt::ElideMiddle, shown));
  label_->setGeometry(0, 0, shown, 22);
  label_->setVisible(!isEditing());
  rename_->setGeometry(std::min(shown + 5, std::max(0, width() - 22)), 0, 22, 22);
  rename_->setVisible(!isEditing());
  if (editor_) editor_->setGeometry(0, 0, std::max(80, width()), 22);
}

QSize OverviewEditableTitle::sizeHint() const {
  const QFontMetrics metrics(label_->font());
  return {metrics.horizontalAdvance(qs(displayName_)) + 28, 22};
}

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
  if (!isEnabled() || editor_) return;
  draft_.begin(id_, displayName_);
  editor_ = new QLineEdit(qs(displayName_), this);
  editor_->setObjectName(OverviewObjectNames::forEntry(OverviewObjectNames::titleEditor, id_));
  editor_->setFont(label_->font());
  editor_->setFrame(false);
  editor_->setAccessibleName(qs("Rename " + displayName_));
  editor_->installEventFilter(this);
  QObject::connect(editor_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { draft_.update(id_, text.toStdString()); });
  hovering_ = false;
  layoutTitle();
  editor_->show();
  editor_->selectAll();
  editor_->setFocus(Qt::OtherFocusReason);
}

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
  editor_ = nullptr;
  hovering_ = false;
  layoutTitle();
  if (title && setDisplayName_) setDisplayName_(*title);
}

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
