/*
 * Paints the account screens' surfaces with QPainter and styles their controls, partly through
 * palettes and partly through style sheets. The window background is drawn once into a pixmap and
 * copied from there until something it depends on changes, while cards, panels and badges are
 * drawn afresh on each paint. Panels and badges share one fill routine, so a given fill looks
 * alike as a rounded rectangle and as a disc. The styling helpers keep no state and only set
 * properties on the widget they are given.
 */
#include "account/account_screen_style.hpp"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>

#include "overview_controls.hpp"

namespace velmora::mac {

namespace P = OverviewAppearancePalette;

QColor accountAccentColor() { return QColor(10, 132, 255); }

// Changes only the text role of the label's own palette. The colour is worked out once, from the
// palette at the time of the call, so after an appearance change it stays as it is until this is
// called again.
void setAccountSecondaryColor(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, P::secondaryLabel(label->palette()));
  label->setPalette(palette);
}

QLabel* makeAccountSecondaryText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  setAccountSecondaryColor(label);
  return label;
}

// Takes the first item until takeAt returns null, so an empty layout is fine. Only widgets that
// are direct items are discarded; those inside a nested layout are not, so a row of several
// widgets should be one container widget. `keep` also loses its layout item, though not its
// parent, and has to be added again.
void discardAccountRows(QLayout* layout, const QWidget* keep) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget(); w && w != keep) {
      w->hide();
      w->setParent(nullptr);
      // Once detached, the row has no parent to delete it, so this call is what frees it.
      w->deleteLater();
    }
    // Deleting the layout item does not delete the widget it refers to.
    delete item;
  }
}

AuthAtmosphericBackground::AuthAtmosphericBackground(QWidget* parent) : QWidget(parent) {
  // Qt no longer clears the widget before painting, so each paint must cover its whole area with
  // opaque pixels. The base fill in paintGlows() provides them.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// The cached pixmap needs no reset here, because the setting is part of the cache key and the next
// paint sees the difference.
void AuthAtmosphericBackground::setReduceTransparency(bool value) {
  if (value == reduceTransparency_) return;
  reduceTransparency_ = value;
  update();
}

// The key holds the size, pixel ratio, window colour and transparency setting. Any further input
// that paintGlows() comes to depend on must join it, or the old picture stays on screen.
void AuthAtmosphericBackground::paintEvent(QPaintEvent* event) {
  const qreal scale = devicePixelRatioF();
  const QString key = QString("%1x%2@%3/%4/%5")
                          .arg(width())
                          .arg(height())
                          .arg(scale)
                          .arg(palette().color(QPalette::Window).name())
                          .arg(reduceTransparency_);
  if (key != cacheKey_) {
    // The pixmap is sized in device pixels, 1800x1200 for a 900x600 widget at ratio 2. Setting its
    // ratio before the painter opens lets paintGlows() draw in widget coordinates.
    cache_ = QPixmap(size() * scale);
    cache_.setDevicePixelRatio(scale);
    QPainter glows(&cache_);
    paintGlows(glows);
    cacheKey_ = key;
  }
  QPainter p(this);
  // The target is in widget coordinates but the source is in pixmap pixels. At ratio 2 a dirty
  // area at (10, 20) of 100x50 reads from (20, 40), 200x100.
  p.drawPixmap(event->rect(), cache_, QRectF(QPointF(event->rect().topLeft()) * scale, QSizeF(event->rect().size()) * scale));
}

void AuthAtmosphericBackground::paintGlows(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = P::isDark(palette());
  const qreal w = width();
  const qreal h = height();
  const QColor base = dark ? QColor(30, 30, 32) : QColor(236, 236, 240);
  p.fillRect(rect(), base);
  // Reduced transparency weakens the glows without removing them: the first one in light mode goes
  // from 0.24 to about 0.17.
  const qreal dim = reduceTransparency_ ? 0.72 : 1.0;
  struct Glow {
    QColor color;
    qreal opacity, width, height, x, y;
  };
  // Width and height are full diameters, and x and y the centre. The sizes follow the window down
  // to a floor: the first glow is 1008 wide in a 900-wide window, but stays at 620 in a 500-wide
  // one, where 1.12 times the width is only 560.
  const Glow glows[] = {
      {QColor(10, 132, 255), (dark ? 0.34 : 0.24) * dim, std::max(w * 1.12, 620.0), std::max(h * 0.66, 440.0), w * 0.52,
       h * 0.27},
      {QColor(50, 173, 230), (dark ? 0.18 : 0.14) * dim, std::max(w * 0.82, 480.0), std::max(h * 0.48, 320.0), w * 0.76,
       h * 0.78},
      {QColor(94, 92, 230), (dark ? 0.17 : 0.10) * dim, std::max(w * 0.72, 420.0), std::max(h * 0.42, 290.0), w * 0.12,
       h * 0.72},
  };
  for (const auto& g : glows) {
    // The gradient follows the ellipse, so a glow fades out at its edge on both axes.
    p.save();
    // Moving before scaling keeps the centre in widget coordinates; the unit circle below then
    // becomes an ellipse with half the glow's size as its radii.
    p.translate(g.x, g.y);
    p.scale(g.width / 2, g.height / 2);
    QRadialGradient gradient(QPointF(0, 0), 1);
    gradient.setColorAt(0, P::withAlpha(g.color, g.opacity));
    gradient.setColorAt(0.5, P::withAlpha(g.color, g.opacity * 0.42));
    gradient.setColorAt(1, P::withAlpha(g.color, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(QPointF(0, 0), 1.0, 1.0);
    p.restore();
  }
  QLinearGradient wash(0, 0, 0, h);
  const QColor window = palette().color(QPalette::Window);
  wash.setColorAt(0, P::withAlpha(window, dark ? 0.08 : 0.16));
  wash.setColorAt(0.5, Qt::transparent);
  wash.setColorAt(1, P::withAlpha(base, dark ? 0.18 : 0.28));
  p.fillRect(rect(), wash);
}

AccountCardSurface::AccountCardSurface(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void AccountCardSurface::setSettings(AccountScreenSettings settings) {
  settings_ = settings;
  update();
}

// The card is smaller than the widget, whose margins leave room for the shadow: a 400x300 widget
// has a 364x264 card at (18, 10). Children laid out over the full widget would run past the card's
// edge.
void AccountCardSurface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = P::isDark(palette());
  // The shadow: a few widening translucent outlines below the card.
  const QRectF card = QRectF(rect()).adjusted(18, 10, -18, -26);
  // The widest shape, i = 6, reaches 12 beyond the sides and 21 below the card, inside the margins
  // of 18 and 26; larger steps would be clipped. At 0.0175 opacity each, six overlapping fills add
  // up to about 0.10. They also lie under the card and show through a translucent surface.
  for (int i = 6; i >= 1; --i) {
    QPainterPath shadow;
    shadow.addRoundedRect(card.adjusted(-i * 2, -i + 9, i * 2, i * 2 + 9), radius_ + i, radius_ + i);
    p.fillPath(shadow, P::withAlpha(QColor(0, 0, 0), (settings_.reduceTransparency ? 0.12 : 0.14) / 8));
  }
  QPainterPath shape;
  shape.addRoundedRect(card, radius_, radius_);
  const QColor surface = dark ? QColor(44, 44, 48) : QColor(255, 255, 255);
  p.fillPath(shape, settings_.reduceTransparency ? surface : P::withAlpha(surface, dark ? 0.82 : 0.78));
  // Contrast is tested first, so with both settings on the border is the strong one while the fill
  // is still opaque.
  const qreal borderAlpha = settings_.increasedContrast ? 1.0 : (settings_.reduceTransparency ? 0.78 : 0.58);
  const qreal borderWidth = settings_.increasedContrast ? 1.5 : (settings_.reduceTransparency ? 1.0 : 0.75);
  p.setPen(QPen(P::withAlpha(P::separator(palette()), borderAlpha), borderWidth));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shape);
}

namespace {

// Only the accent kind reads the opacity; the material has fixed values. It also leaves its
// hairline pen and empty brush set on the painter.
void fillAccountSurface(QPainter& p, const QPainterPath& shape, AccountSurfaceFill fill, const QPalette& palette) {
  switch (fill.kind) {
    case AccountSurfaceFill::Kind::none:
      return;
    case AccountSurfaceFill::Kind::accent:
      p.fillPath(shape, P::withAlpha(accountAccentColor(), fill.opacity));
      return;
    case AccountSurfaceFill::Kind::thinMaterial:
      p.fillPath(shape, P::withAlpha(palette.color(QPalette::Base), P::isDark(palette) ? 0.5 : 0.62));
      p.setPen(QPen(P::withAlpha(palette.color(QPalette::WindowText), 0.08), 1));
      p.setBrush(Qt::NoBrush);
      p.drawPath(shape);
      return;
  }
}

}  // namespace

AccountPanelSurface::AccountPanelSurface(qreal radius, AccountSurfaceFill fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(fill) {}

void AccountPanelSurface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // The half-point inset keeps a 1-wide edge inside the widget: a line centred on 0.5 covers 0 to
  // 1.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  fillAccountSurface(p, shape, fill_, palette());
}

AccountSymbolBadge::AccountSymbolBadge(QString symbol, qreal pointSize, int frame, AccountSurfaceFill disc,
                                       QWidget* parent, std::optional<QColor> color)
    : QWidget(parent), symbol_(std::move(symbol)), pointSize_(pointSize), disc_(disc), color_(color) {
  setFixedSize(frame, frame);
  // Clicks pass through to whatever lies beneath, so a badge can sit on top of a button.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void AccountSymbolBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath disc;
  disc.addEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  fillAccountSurface(p, disc, disc_, palette());
  // The floating-point centre of a 24-point frame is (12, 12); QRect's integer centre would be
  // (11, 11) and set the symbol off the disc.
  p.translate(QRectF(rect()).center());
  drawOverviewSymbol(p, symbol_, pointSize_, color_.value_or(accountAccentColor()), P::glyphCutout(palette()));
}

QIcon accountSymbolIcon(const QString& symbol, qreal pointSize, const QColor& color) {
  QIcon icon;
  for (const qreal scale : {1.0, 2.0}) {
    QPixmap pixmap(QSize(16, 16) * scale);
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(8, 8);
    drawOverviewSymbol(p, symbol, pointSize, color, Qt::transparent);
    // The painter must let go of the pixmap before the icon takes a copy.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

void styleAccountPrimaryButton(QPushButton* button, int height) {
  button->setMinimumHeight(height);
  button->setCursor(Qt::PointingHandCursor);
  // The blue repeats accountAccentColor() as text, here and in the field and link styles, so a
  // change of accent has to be made in each.
  button->setStyleSheet(
      "QPushButton { background: rgb(10,132,255); color: white; border: none; border-radius: 10px;"
      " font-weight: 600; padding: 0 16px; }"
      "QPushButton:pressed { background: rgb(0,110,230); }"
      "QPushButton:disabled { background: rgba(127,127,127,0.18); color: rgba(127,127,127,0.9);"
      " border: 1px solid rgba(127,127,127,0.45); }");
}

void styleAccountBorderedButton(QPushButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumHeight(30);
  button->setStyleSheet(
      "QPushButton { background: rgba(127,127,127,0.16); border: 1px solid rgba(127,127,127,0.42);"
      " border-radius: 8px; padding: 0 14px; }"
      "QPushButton:pressed { background: rgba(127,127,127,0.28); }"
      "QPushButton:disabled { color: rgba(127,127,127,0.8); }");
}

// The rules match QLineEdit only, so another kind of widget gets just the height. On focus the
// border grows from 1 to 2 while the padding drops from 8 to 7; the sum stays 9, so the text does
// not shift.
void styleAccountTextField(QWidget* field) {
  field->setFixedHeight(36);
  field->setStyleSheet(
      "QLineEdit { background: palette(base); border: 1px solid rgba(127,127,127,0.45); border-radius: 8px;"
      " padding: 0 8px; }"
      "QLineEdit:focus { border: 2px solid rgb(10,132,255); padding: 0 7px; }"
      "QLineEdit:disabled { color: rgba(127,127,127,0.9); }");
}

void styleAccountLinkButton(QPushButton* button) {
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      "QPushButton { color: rgb(10,132,255); border: none; background: transparent; padding: 0; }"
      "QPushButton:disabled { color: rgba(127,127,127,0.8); }");
}

}  // namespace velmora::mac
