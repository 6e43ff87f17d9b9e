#pragma once
// The small controls of the overview's project cards: the palette they paint with, the drawn
// glyphs of the circular buttons (with their progress spinner and focus ring), the status dot,
// the storage and metric capsules, the resource totals strip, the runtime install row and the
// editable title. Every control says what it is through its tooltip, accessible name,
// description (the hint) and an accessible value that assistive technologies read. The drawn
// glyphs, circular buttons, jumper, action capsule and status dot are in overview_glyphs.cpp.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "hover_surface.hpp"
#include "overview/overview_resource_totals.hpp"
#include "overview/project_runtime_status.hpp"
#include "overview_card/overview_card_rules.hpp"
#include "server_ops/runtime_install_progress.hpp"

namespace velmora::mac {

// The named colours of the cards, from the palette's appearance.
namespace OverviewAppearancePalette {
bool isDark(const QPalette& palette);
// The colour with its alpha scaled by `alpha`.
QColor withAlpha(QColor color, qreal alpha);
QColor controlSurface(const QPalette& palette);
QColor raisedControlSurface(const QPalette& palette);
QColor separator(const QPalette& palette);
QColor label(const QPalette& palette);
QColor secondaryLabel(const QPalette& palette);
QColor disabledLabel(const QPalette& palette);
QColor shadow(const QPalette& palette);
QColor glyphCutout(const QPalette& palette);
}  // namespace OverviewAppearancePalette

// The glyph of a symbol in a square of side `s` centred on the painter's origin; `cutout` is the
// surface colour its holes show.
void drawOverviewSymbol(QPainter& p, const QString& symbol, qreal s, const QColor& color, const QColor& cutout);
// The keyboard focus ring of a round (or capsule) control drawn in `rect`.
void drawFocusRing(QPainter& p, QRectF rect, const QPalette& palette, bool round);

// Tooltip, accessible name, description and value of a control.
void setControlTexts(QWidget* widget, const OverviewControlTexts& texts);
void setAccessibleValue(QWidget* widget, const QString& value);
QString accessibleValue(const QWidget* widget);
// Installs, once, the accessibility interface that reports the values set above.
void installOverviewAccessibility();

// The workspace's outward actions, a seam the tests replace. Each refuses what the cards' rules
// refuse: a page address that is not a credential-free loopback address, a folder that is gone.
struct OverviewWorkspace {
  std::function<bool(const QUrl&)> openURL;
  // Shows the folder in the file manager; false when no file manager answered.
  std::function<bool(const QString&)> revealFolder;
  std::function<void(const QString&)> copyText;
  static OverviewWorkspace& shared();
};
void openServerPage(const std::optional<Url>& url);
void revealProjectFolder(const std::string& projectRoot);
void copyProjectFolderPath(const std::string& projectRoot);

// The glyph inside a circular control: an SF Symbol's stand-in drawn as a path, or the spinner
// while loading; with an optional disc behind it and the focus ring of its button.
class OverviewGlyph final : public QWidget {
 public:
  OverviewGlyph(QString symbol, qreal pointSize, QWidget* parent = nullptr);
  ~OverviewGlyph() override;
  void setSymbol(const QString& symbol);
  void setColor(std::optional<QColor> color);  // none: `label` or `disabledLabel` by the button's state
  void setLoading(bool loading);
  void setDisc(bool disc) {
    disc_ = disc;
    update();
  }
  bool isLoading() const { return loading_; }
  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  qreal pointSize_;
  std::optional<QColor> color_;
  bool loading_ = false;
  bool disc_ = false;
  int phase_ = 0;
  static QList<OverviewGlyph*>& spinners();
  static void tick();
};

// A circular button of the card: the hover surface around a glyph, reachable by keyboard.
struct OverviewCircleButton {
  AppleMailHoverSurface* button;
  OverviewGlyph* glyph;
};
OverviewCircleButton makeCircleButton(const QString& symbol, qreal pointSize, bool drawsSurface, QSize frame,
                                      QWidget* parent = nullptr);

// The Fast Server Mode switch drawn as a jumper: a 42 x 32 track with a round knob that sits to
// the right when on, the bolt on the knob (a spinner while updating).
class FastServerModeJumper final : public QAbstractButton {
 public:
  FastServerModeJumper(bool isOn, bool isLoading, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {42, 40}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refreshGlyph();
  bool isOn_;
  OverviewGlyph* glyph_;
};

// The capsule behind a row of circular controls.
class OverviewActionCapsule final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class OverviewStatusDot final : public QWidget {
 public:
  explicit OverviewStatusDot(ProjectRuntimeStatus status, QWidget* parent = nullptr);
  ProjectRuntimeStatus status() const { return status_; }
  QSize sizeHint() const override { return {22, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ProjectRuntimeStatus status_;
};

// A capsule of text, optionally a button; the storage label, a metric or the port badge.
class OverviewCapsule final : public QAbstractButton {
 public:
  OverviewCapsule(QString text, QString symbol, bool clickable, QWidget* parent = nullptr);
  void setTextColor(QColor color) {
    textColor_ = color;
    update();
  }
  void setRound(bool round) {
    round_ = round;
    updateGeometry();
  }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString symbol_;
  std::optional<QColor> textColor_;
  bool clickable_;
  bool round_ = false;
  bool hovering_ = false;
};

// Three totals of a set of projects, drawn light in both appearances.
class OverviewResourceTotalsView final : public QWidget {
 public:
  OverviewResourceTotalsView(const OverviewResourceTotals& totals, bool compact, const std::string& scopeID,
                             int bottomInset, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class PortableRuntimeInstallProgressView final : public QWidget {
 public:
  explicit PortableRuntimeInstallProgressView(const PortableRuntimeInstallProgress& progress,
                                              QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The card's title: one line elided in the middle, a pencil button while hovered, and an inline
// editor (Return commits, Escape cancels) in the title's font.
class OverviewEditableTitle final : public QWidget {
 public:
  OverviewEditableTitle(const IdeDiscoveryEntry& entry, std::function<void(const std::string&)> setDisplayName,
                        QWidget* parent = nullptr);
  void beginEditing();
  bool isEditing() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {40, 22}; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutTitle();
  void finish(bool commit);

  std::string id_;
  std::string displayName_;
  std::function<void(const std::string&)> setDisplayName_;
  OverviewTitleDraft draft_;
  QLabel* label_;
  AppleMailHoverSurface* rename_;
  OverviewGlyph* renameGlyph_;
  QLineEdit* editor_ = nullptr;
  bool hovering_ = false;
};

// The button that opens the current server page in the default browser: a circular globe
// (`standalone`) or a bordered "Web" button (`labeled`), disabled unless the address is a
// credential-free loopback address (checked again on press).
enum class OpenServerWebUIButtonPresentation { standalone, labeled };
QAbstractButton* makeOpenServerWebUIButton(const std::optional<Url>& url,
                                           OpenServerWebUIButtonPresentation presentation, QWidget* parent = nullptr);

QFont overviewCaptionMonospaced();

}  // namespace velmora::mac
