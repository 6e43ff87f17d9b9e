#pragma once
// The Projects page's own widgets and small builders: labels, action and sidebar buttons, the
// status badge, surfaces and sections, switch cells and the process rows.

#include "projects_page.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "engine_client/ide_discovery_disk_usage.hpp"
#include "hover_surface.hpp"
#include "overview_controls.hpp"
#include "paint_cache.hpp"
#include "projects_controls.hpp"
#include "projects_help_icon.hpp"
#include "projects_layouts.hpp"
#include "projects_object_names.hpp"
#include "projects_page/action_routers.hpp"
#include "projects_page/process_presentation.hpp"
#include "server_log_windows.hpp"
#include "shell/main_content.hpp"
#include "system_colors.hpp"
#include "text/text.hpp"
#include "qt_text.hpp"

namespace velmora::mac::projects_page_widgets {

namespace N = ProjectsObjectNames;
namespace P = OverviewAppearancePalette;

// The drawn glyph closest to a symbol name, for the ones the page's buttons carry; empty when
// there is none (the button shows its title alone).
QString drawnSymbol(const std::string& systemImage);

QLabel* textLabel(const QString& text, const QString& objectName, bool secondary = false, qreal pointScale = 1.0,
                  QFont::Weight weight = QFont::Normal);

// A label that elides its text in the middle, so both ends of a folder or project name survive.
class MiddleElidedLabel final : public QLabel {
 public:
  MiddleElidedLabel(QString text, QString objectName) : full_(std::move(text)) {
    setObjectName(objectName);
    setTextFormat(Qt::PlainText);
    setToolTip(full_);
    setAccessibleName(full_);
    setMinimumWidth(1);
    setText(full_);
  }
  const QString& fullText() const { return full_; }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()}; }
  QSize minimumSizeHint() const override { return {1, QLabel::sizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    const QString elided = fontMetrics().elidedText(full_, Qt::ElideMiddle, width());
    if (elided != text()) setText(elided);
  }

 private:
  QString full_;
};

// The page's bordered button: a bezel around a drawn symbol (a spinner while loading) and its
// title, at least 44 points tall; prominent in the accent colour for a primary lifecycle action.
class ProjectsActionButton final : public QAbstractButton {
 public:
  ProjectsActionButton(const QString& title, const std::string& systemImage, bool prominent, bool small = false)
      : prominent_(prominent), small_(small) {
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The glyph sits in a holder of its own: it draws a focus ring of its own only for a circular
    // button that is its parent, and this button draws its ring around the bezel.
    holder_ = new QWidget(this);
    holder_->setAttribute(Qt::WA_TransparentForMouseEvents);
    holder_->setFixedSize(16, 16);
    glyph_ = new OverviewGlyph(drawnSymbol(systemImage), small ? 11 : 13, holder_);
    glyph_->setFixedSize(16, 16);
    hasGlyph_ = !drawnSymbol(systemImage).isEmpty();
    holder_->setVisible(hasGlyph_);
    setAttribute(Qt::WA_Hover);
  }
  // Red title and symbol while enabled.
  void setDestructive(bool destructive) {
    destructive_ = destructive;
    update();
  }
  void setLoading(bool loading) {
    glyph_->setLoading(loading);
    holder_->setVisible(hasGlyph_ || loading);
    relayout();
  }
  QSize sizeHint() const override {
    const int glyph = showsGlyph() ? (text().isEmpty() ? 16 : 24) : 0;
    const int textWidth = text().isEmpty() ? 0 : fontMetrics().horizontalAdvance(text()) + 2;
    return {6 + 2 * kPadding + std::max(18, glyph + textWidth), small_ ? 30 : 44};
  }
  // A card's small button may give way (its title elided); a header button keeps its size.
  QSize minimumSizeHint() const override { return small_ ? QSize(48, 30) : sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF bezel = bezelRect();
    const bool enabled = isEnabled();
    QColor fill = prominent_ ? pal.color(QPalette::Highlight) : P::raisedControlSurface(pal);
    if (!enabled) fill = P::withAlpha(prominent_ ? P::controlSurface(pal) : fill, 0.6);
    if (enabled && (isDown() || underMouse())) fill = fill.darker(isDown() ? 118 : 106);
    paintCachedRoundedRect(p, *this, bezel.adjusted(0.5, 0.5, -0.5, -0.5), 7, fill, QPen(P::separator(pal), 1));
    const QColor ink = !enabled      ? P::disabledLabel(pal)
                       : prominent_    ? pal.color(QPalette::HighlightedText)
                       : destructive_  ? systemColor(SystemColor::red, pal)
                                       : P::label(pal);
    glyph_->setColor(ink);
    p.setPen(ink);
    if (!text().isEmpty()) {
      const qreal left = showsGlyph() ? holder_->geometry().right() + 8 : bezel.left() + kPadding;
      const qreal room = bezel.right() - kPadding - left;
      p.drawText(QRectF(left, bezel.top(), room, bezel.height()), Qt::AlignVCenter | Qt::AlignLeft,
                 fontMetrics().elidedText(text(), Qt::ElideRight, int(room)));
    }
    if (hasFocus()) drawFocusRing(p, bezel.adjusted(-3, -3, 3, 3), pal, false);
  }
  void resizeEvent(QResizeEvent* event) override {
    QAbstractButton::resizeEvent(event);
    relayout();
  }
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  static constexpr int kPadding = 11;
  bool showsGlyph() const { return hasGlyph_ || glyph_->isLoading(); }
  void relayout() {
    const QRectF bezel = bezelRect();
    const int x = text().isEmpty() ? int(bezel.center().x()) - 8 : int(bezel.left()) + kPadding;
    holder_->move(x, int(bezel.center().y()) - 8);
  }
  QRectF bezelRect() const {
    const qreal h = small_ ? 24 : 30;
    return {3, (height() - h) / 2, width() - 6.0, h};
  }
  bool prominent_;
  bool small_;
  bool destructive_ = false;
  bool hasGlyph_ = false;
  QWidget* holder_;
  OverviewGlyph* glyph_;
};

// A performance cell, with a separator along its trailing edge (all but a row's last cell) and
// along its bottom (all cells outside the last row).
class ProjectsPerformanceCell final : public QWidget {
 public:
  ProjectsPerformanceCell(int index, int count, int columns) : index_(index), count_(count), columns_(columns) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(P::withAlpha(P::separator(palette()), 0.62), 1));
    using D = ProjectsPerformanceGridCellDividers;
    if (D::showsTrailingDivider(index_, count_, columns_)) p.drawLine(width() - 1, 5, width() - 1, height() - 5);
    if (D::showsBottomDivider(index_, count_, columns_)) p.drawLine(5, height() - 1, width() - 5, height() - 1);
  }

 private:
  int index_, count_, columns_;
};

// A one-point separator in the appearance's separator colour.
class ProjectsDivider final : public QWidget {
 public:
  explicit ProjectsDivider(Qt::Orientation orientation) {
    if (orientation == Qt::Vertical)
      setFixedWidth(1);
    else
      setFixedHeight(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A scroll bar that copies its drawing at rest from a shared cache: the style's fills of a
// page-tall groove otherwise hand over to the raster engine's worker threads on every paint.
class ProjectsScrollBar final : public QScrollBar {
 public:
  explicit ProjectsScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

 protected:
  void paintEvent(QPaintEvent* event) override;
};

ProjectsActionButton* ideActionButton(const ProjectsIDEActionButtonState& state, const QString& objectName,
                                      std::function<void()> action);

ProjectsActionButton* serverActionButton(OverviewServerAction action, bool primary, bool isEnabled, bool isLoading,
                                         std::optional<OverviewServerRestartPresentation> restartPresentation,
                                         const std::optional<std::string>& disabledReason, const QString& objectName,
                                         std::function<void()> run);

// The coloured status dot, with a thin ring of the window colour.
void paintStatusDot(QPainter& p, QPointF centre, qreal diameter, ProjectRuntimeStatus status, const QPalette& pal);

// One project of the sidebar: its mark (the build hammer, the status dot or nothing), its name
// elided in the middle and, without a status, the line asking for an Application.
// The sidebar's list to accessibility: a list of the rows below.
void makeAccessibleProjectList(QWidget* list);

// One project of the sidebar: a list row to accessibility (selectable, saying whether it is
// selected, its press selecting it), chosen with a click, Return or Space; the arrow keys move the
// selection to the row above or below.
class ProjectsSidebarRow final : public QAbstractButton {
 public:
  ProjectsSidebarRow(ProjectsSidebarRowModel row, bool selected) : row_(std::move(row)), selected_(selected) {
    setObjectName(N::forEntry(N::sidebarProject, row_.id));
    makeAccessibleListRow(this);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(qs(row_.displayName));
    setCheckable(true);
    setSelected(selected);
  }
  const std::string& projectID() const { return row_.id; }
  bool isSelected() const { return selected_; }
  void setSelected(bool selected) {
    selected_ = selected;
    setChecked(selected);
    const auto status = ProjectsSidebarTexts::accessibilityStatusLabel(row_.status, row_.showsStatus,
                                                                       row_.isAuthoritativeBuildActive, row_.applicationName);
    setAccessibleName(qs(ProjectsSidebarTexts::accessibilityLabel(row_.displayName, row_.productName, status, selected)));
    update();
  }
  QSize sizeHint() const override { return {236, 54}; }
  QSize minimumSizeHint() const override { return {60, 54}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF r = QRectF(rect()).adjusted(6, 3, -6, -3);
    if (selected_)
      p.fillPath(rounded(r), P::withAlpha(pal.color(QPalette::Highlight), P::isDark(pal) ? 0.42 : 0.2));
    else if (underMouse())
      p.fillPath(rounded(r), P::withAlpha(P::controlSurface(pal), 0.7));
    const QPointF mark(r.left() + 3 + 8 + 5.5, r.center().y());
    if (row_.isAuthoritativeBuildActive) {
      p.save();
      p.translate(mark);
      drawOverviewSymbol(p, "hammer.fill", 11, systemColor(SystemColor::orange, pal), pal.color(QPalette::Window));
      p.restore();
    } else if (row_.showsStatus)
      paintStatusDot(p, mark, 11, row_.status, pal);
    const qreal textLeft = mark.x() + 5.5 + 9;
    const QRectF textRect(textLeft, r.top(), r.right() - textLeft - 6, r.height());
    QFont name = font();
    name.setWeight(QFont::Medium);
    p.setFont(name);
    p.setPen(P::label(pal));
    const QFontMetrics nameMetrics(name);
    const QString title = nameMetrics.elidedText(qs(row_.displayName), Qt::ElideMiddle, int(textRect.width()));
    if (row_.showsStatus) {
      p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, title);
    } else {
      const qreal lineHeight = nameMetrics.height();
      QFont caption = font();
      caption.setPointSizeF(caption.pointSizeF() * 0.85);
      const qreal captionHeight = QFontMetricsF(caption).height();
      const qreal top = textRect.center().y() - (lineHeight + 3 + captionHeight) / 2;
      p.drawText(QRectF(textRect.left(), top, textRect.width(), lineHeight), Qt::AlignLeft, title);
      p.setFont(caption);
      p.setPen(P::secondaryLabel(pal));
      p.drawText(QRectF(textRect.left(), top + lineHeight + 3, textRect.width(), captionHeight), Qt::AlignLeft,
                 QFontMetrics(caption).elidedText("Application selection required", Qt::ElideRight,
                                                  int(textRect.width())));
    }
    if (hasFocus()) drawFocusRing(p, r.adjusted(-1, -1, 1, 1), pal, false);
  }
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static void makeAccessibleListRow(ProjectsSidebarRow* row);
  static QPainterPath rounded(const QRectF& r) {
    QPainterPath path;
    path.addRoundedRect(r, 8, 8);
    return path;
  }
  ProjectsSidebarRowModel row_;
  bool selected_;
};

// The header's status capsule: 92 by 26 points, dot and word; invisible while an Application
// must be chosen, keeping its place.
class ProjectsStatusBadge final : public QWidget {
 public:
  ProjectsStatusBadge(ProjectRuntimeStatus status, bool invisible) : status_(status), invisible_(invisible) {
    setFixedSize(92, 26);
    if (!invisible) {
      setAccessibleName("Server status");
      setAccessibleValue(this, qs(std::string(serverStatusText(status))));
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (invisible_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor tint = color(status_, pal);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    paintCachedRoundedRect(p, *this, r, r.height() / 2, P::withAlpha(tint, 0.12), QPen(P::withAlpha(tint, 0.32), 0.9));
    QFont word = font();
    word.setPointSizeF(word.pointSizeF() * 0.85);
    word.setWeight(QFont::DemiBold);
    const QString text = qs(std::string(displayName(status_)));
    QFontMetricsF metrics(word);
    // A long word shrinks to 80 % rather than wrapping.
    const qreal room = width() - 8 - 6 - 16;
    if (metrics.horizontalAdvance(text) > room) {
      word.setPointSizeF(word.pointSizeF() * 0.8);
      metrics = QFontMetricsF(word);
    }
    const qreal total = 8 + 6 + metrics.horizontalAdvance(text);
    const qreal left = (width() - total) / 2;
    paintStatusDot(p, {left + 4, r.center().y()}, 8, status_, pal);
    p.setFont(word);
    p.setPen(P::label(pal));
    p.drawText(QRectF(left + 14, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text);
  }

 private:
  ProjectRuntimeStatus status_;
  bool invisible_;
};

// A rounded card: the control background with a separator border, or red for destructive work.
// Increased contrast (the desktop's setting) strengthens the border.
class ProjectsSurface final : public QFrame {
 public:
  struct Look {
    QColor background;
    QColor border;
    qreal borderWidth;
  };
  explicit ProjectsSurface(bool destructive = false,
                           bool increasedContrast = DisplayAccessibility::current().increasedContrast)
      : destructive_(destructive), increasedContrast_(increasedContrast) {}
  static Look look(bool destructive, bool increasedContrast, const QPalette& palette);
  Look look() const { return look(destructive_, increasedContrast_, palette()); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool destructive_;
  bool increasedContrast_;
};

// A red box under a control that failed: the title in callout semibold, the message verbatim
// below it. Assistive technology reads one element: the title as its name, the message as its
// value.
class ProjectsInlineError final : public QWidget {
 public:
  ProjectsInlineError(const QString& title, const QString& message, const QString& objectName);
  const QString& title() const { return title_; }
  const QString& message() const { return message_; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {80, heightForWidth(80)}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Geometry {
    QRectF glyph, title, message;
    int height;
  };
  Geometry geometry(int width) const;

  QString title_;
  QString message_;
};

QWidget* symbolTitle(const std::string& symbol, const QString& title, const QColor& color, qreal scale,
                     const QString& objectName);

// What a page section's header may carry beyond its title: a second title (shown only with its
// symbol), an information icon after the titles, and controls at the trailing end, which move
// under the titles, right-aligned, when one line has no room for both.
struct PageSectionHeader {
  std::optional<std::string> secondaryTitle;
  std::optional<std::string> secondarySystemImage;
  std::optional<std::string> helpText;
  std::optional<std::string> helpAccessibilityLabel;
  std::optional<std::string> helpAccessibilityIdentifier;
  QWidget* accessory = nullptr;
};

// A titled page section: the symbol and title line, then the content.
QWidget* pageSection(const QString& objectName, const std::string& symbol, const QString& title, QWidget* content,
                     std::optional<QColor> color = std::nullopt, PageSectionHeader header = {});

// A card with a header line (headline font) and its body below.
ProjectsSurface* surface(const QString& objectName, const std::string& symbol, const QString& title,
                         bool destructive = false);

// A surface's header: an information icon after its title, controls at its trailing end, and
// whether the body shows (false: the header alone, with no space below it).
void setSurfaceHeaderHelp(ProjectsSurface* card, ProjectsHoverHelpIcon::Content help);
void setSurfaceHeaderAccessory(ProjectsSurface* card, QWidget* accessory);
void setSurfaceShowsContent(ProjectsSurface* card, bool showsContent);

// A label (with its information and warning icons) beside one control, in one of six arrangements:
// `standard` a 144-point label column with the control taking the rest; the two inline cells the
// control right after the label or at the row's trailing end; `performanceCell` the control under
// the label; `performanceToggleCell` a 20-point high control at the trailing end that also takes
// clicks within 10 points around it; `performanceSubrow` the control at the trailing end.
enum class ProjectsLabeledRowLayout {
  standard,
  inlineTwoColumnCell,
  inlineTwoColumnTrailingControl,
  performanceCell,
  performanceToggleCell,
  performanceSubrow
};
// An icon without an accessibility label is announced as "<title> information" (help) or by its
// text (warning); without an identifier it is "projects-row-information" / "projects-row-warning".
struct LabeledRowIcons {
  std::optional<ProjectsHoverHelpIcon::Content> help;
  std::optional<ProjectsHoverHelpIcon::Content> warning;
};
QWidget* labeledRow(const QString& title, ProjectsLabeledRowLayout layout, LabeledRowIcons icons, QWidget* control);
// An information or warning icon for a row, none when its text is blank (the text trimmed).
std::optional<ProjectsHoverHelpIcon::Content> rowHelp(const std::string& text, std::optional<std::string> popoverTitle,
                                                      std::vector<ProjectsHoverHelpItem> items,
                                                      std::string accessibilityLabel, std::string identifier,
                                                      bool warning, bool scrollable, const QPalette& palette);

// Two settings side by side in equal columns, under a divider with `topSpacing` above it.
QWidget* twoColumnSettingsRow(QWidget* leading, QWidget* trailing, int topSpacing);

QWidget* row(std::initializer_list<QWidget*> widgets, int spacing, bool stretchAtEnd = true);

// A running deletion: the project with "Deleting project", the status line with its percentage and
// counts, a red bar (indeterminate without a fraction) and Cancel while it can still be cancelled.
QWidget* deleteProgressView(const std::string& projectID, const std::string& projectName,
                            const ProjectDeleteProgressState& progress, std::function<void()> cancel);

// One SQL cleanup bundle of the Database section: its name, Cancel (while applying), Run SQL and
// Scripts, then the apply and the generation status lines.
struct SQLFieldRowActions {
  std::function<void()> cancel, run, scripts;
  std::function<void(const std::string&)> showInFinder;
};
QWidget* sqlFieldRow(const ProjectsSQLFieldRow& row, SQLFieldRowActions actions);
// The restore's status: its mark and message, and while restoring its percentage and time left.
QWidget* restoreStatusView(const DatabaseRestoreRowState& state);

// A running clone's bar and caption in a 150 by 24 box.
QWidget* cloneProgressBar(const std::string& projectName, const ProjectCloneProgressState& progress);

// A control in a row at least 44 points tall, centred in it.
QWidget* tall(QWidget* control);

QWidget* flowOf(ProjectsHeaderActionFlowAlignment alignment, const std::vector<QWidget*>& widgets);

QCheckBox* switchControl(const QString& text, bool on, const QString& objectName, const QString& label,
                         const QString& help, std::function<void(bool)> write);

inline constexpr const char* kDetailedHelp =
    "Adds the current Git branch and any available build, startup, and server error details to notifications for "
    "this project.";
inline constexpr const char* kNotificationsHelp =
    "Send this instance's monitoring notifications through Telegram, Webex, and Teams when enabled in Settings.";

// The folder routes on the desktop: the file manager (else the folder opened) and the clipboard.
ProjectsFolderActionRouter projectsFolderActionRouter();
ProjectsFileActionRouter projectsFileActionRouter();

// Takes a widget out of the page at once and deletes it when control returns to the event loop: it
// may be the row or picker whose signal is rebuilding it.
void retire(QWidget* widget);

// The model without the figures each scan changes, which are updated in place.
ProjectsDetailModel withoutFigures(ProjectsDetailModel m);

void fillProcessRows(QLayout& column, const ProjectsProcessPresentation& presentation, const ProjectsDetailModel& m,
                     AppStore& store, const std::optional<std::string>& monitorError);

}  // namespace velmora::mac::projects_page_widgets
