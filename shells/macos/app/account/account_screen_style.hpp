#pragma once
// The look the account screens share, with the few builders they all use: the atmospheric window
// background behind the sign-in card, the card surface, the buttons and fields, the secondary text,
// the emptying of rebuilt rows. There is no system glass here: surfaces are painted
// translucent, and with Reduce Transparency opaque; increased contrast only strengthens borders.
// Neither setting is read from the desktop; both start off and the screens (and tests) set them.

#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <optional>

namespace velmora::mac {

struct AccountScreenSettings {
  bool reduceTransparency = false;
  bool increasedContrast = false;
};

// The signed-out window's background: a base with three soft glows and a light wash.
class AuthAtmosphericBackground final : public QWidget {
 public:
  explicit AuthAtmosphericBackground(QWidget* parent = nullptr);
  void setReduceTransparency(bool value);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void paintGlows(QPainter& p) const;
  bool reduceTransparency_ = false;
  // The glows for the current size, appearance and setting: a repaint of the card over them
  // blits this instead of drawing the gradients again.
  QPixmap cache_;
  QString cacheKey_;
};

// A rounded card (the sign-in card with radius 32); its children are laid out by the caller.
class AccountCardSurface final : public QWidget {
 public:
  explicit AccountCardSurface(qreal radius, QWidget* parent = nullptr);
  void setSettings(AccountScreenSettings settings);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal radius_;
  AccountScreenSettings settings_;
};

// What the account sheets paint behind a panel or a symbol: nothing, the accent colour at an
// opacity, or the thin material (the base colour, translucent, with a hairline edge).
struct AccountSurfaceFill {
  enum class Kind { none, accent, thinMaterial } kind = Kind::none;
  qreal opacity = 0;
  static AccountSurfaceFill accent(qreal opacity) { return {Kind::accent, opacity}; }
  static AccountSurfaceFill thinMaterial() { return {Kind::thinMaterial, 0}; }
};

// A rounded panel of the account sheets; its children are laid out by the caller.
class AccountPanelSurface final : public QWidget {
 public:
  AccountPanelSurface(qreal radius, AccountSurfaceFill fill, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal radius_;
  AccountSurfaceFill fill_;
};

// A symbol of the app's set in the accent colour (or `color`), centred in a `frame`-point square on
// a circle of `disc`; decoration only, so assistive technologies pass over it.
class AccountSymbolBadge final : public QWidget {
 public:
  AccountSymbolBadge(QString symbol, qreal pointSize, int frame, AccountSurfaceFill disc, QWidget* parent = nullptr,
                     std::optional<QColor> color = std::nullopt);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString symbol_;
  qreal pointSize_;
  AccountSurfaceFill disc_;
  std::optional<QColor> color_;
};

// A symbol of the app's set as a button's icon, in `color`, sharp at 1x and 2x.
QIcon accountSymbolIcon(const QString& symbol, qreal pointSize, const QColor& color);

// The prominent accent-filled button of the account screens.
void styleAccountPrimaryButton(QPushButton* button, int height = 44);
// A bordered secondary button and a link-styled one.
void styleAccountBorderedButton(QPushButton* button);
void styleAccountLinkButton(QPushButton* button);
// The rounded single-line field of the account forms.
void styleAccountTextField(QWidget* field);
// The account screens' secondary text: the colour on a label, and a new wrapped label in it.
void setAccountSecondaryColor(QLabel* label);
QLabel* makeAccountSecondaryText(const QString& text, QWidget* parent);
// Empties a layout whose rows are built again (all but `keep`): each row leaves the view at once, so
// a lookup by name finds only the new ones, and is deleted later, since its own button may be the
// one whose click is being handled.
void discardAccountRows(QLayout* layout, const QWidget* keep = nullptr);
QColor accountAccentColor();

}  // namespace velmora::mac
