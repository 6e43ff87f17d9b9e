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
#include "overview_controls.hpp"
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

namespace velmora::mac {

namespace {

namespace N = ProjectsObjectNames;
namespace P = OverviewAppearancePalette;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The drawn glyph closest to a symbol name, for the ones the page's buttons carry; empty when
// there is none (the button shows its title alone).
QString drawnSymbol(const std::string& systemImage) {
  if (systemImage == "xmark.circle") return "xmark";
  if (systemImage == "skull.fill") return "skull";
  if (systemImage == "hammer" || systemImage == "scope") return "IJ";
  for (const char* drawn : {"play.fill", "stop.fill", "arrow.clockwise", "xmark", "hammer.fill", "doc.on.doc.fill",
                            "globe", "checkmark.circle.fill"})
    if (systemImage == drawn) return drawn;
  return {};
}

QLabel* textLabel(const QString& text, const QString& objectName, bool secondary = false, qreal pointScale = 1.0,
                  QFont::Weight weight = QFont::Normal) {
  auto* label = new QLabel(text);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);
  label->setMinimumWidth(1);
  QFont font = label->font();
  if (pointScale != 1.0) font.setPointSizeF(font.pointSizeF() * pointScale);
  font.setWeight(weight);
  label->setFont(font);
  if (secondary) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, P::secondaryLabel(palette));
    label->setPalette(palette);
  }
  return label;
}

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
    p.setPen(QPen(P::separator(pal), 1));
    p.setBrush(fill);
    p.drawRoundedRect(bezel.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    const QColor ink = !enabled   ? P::disabledLabel(pal)
                       : prominent_ ? pal.color(QPalette::HighlightedText)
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
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), P::separator(palette())); }
};

ProjectsActionButton* ideActionButton(const ProjectsIDEActionButtonState& state, const QString& objectName,
                                      std::function<void()> action) {
  auto* button = new ProjectsActionButton(qs(state.title), state.systemImage, false);
  button->setObjectName(objectName);
  button->setEnabled(state.isPressable());
  button->setLoading(state.isLoading);
  const auto title = state.resolvedActionTitle();
  setControlTexts(button, {title, title, state.accessibilityValue(), ""});
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(action));
  return button;
}

ProjectsActionButton* serverActionButton(OverviewServerAction action, bool primary, bool isEnabled, bool isLoading,
                                         std::optional<OverviewServerRestartPresentation> restartPresentation,
                                         const std::optional<std::string>& disabledReason, const QString& objectName,
                                         std::function<void()> run) {
  const auto face =
      ProjectsServerActionButtonPresentation::of(action, isEnabled, isLoading, restartPresentation, disabledReason);
  auto* button = new ProjectsActionButton(qs(face.title), face.systemImage, primary);
  button->setObjectName(objectName);
  button->setEnabled(face.isPressable);
  button->setLoading(isLoading);
  setControlTexts(button, {face.toolTip, face.accessibilityLabel, face.accessibilityValue, face.accessibilityHint});
  QObject::connect(button, &QAbstractButton::clicked, button, std::move(run));
  return button;
}

// The coloured status dot, with a thin ring of the window colour.
void paintStatusDot(QPainter& p, QPointF centre, qreal diameter, ProjectRuntimeStatus status, const QPalette& pal) {
  p.setPen(QPen(P::withAlpha(pal.color(QPalette::Window), 0.85), 1));
  p.setBrush(color(status, pal));
  p.drawEllipse(centre, diameter / 2, diameter / 2);
}

// One project of the sidebar: its mark (the build hammer, the status dot or nothing), its name
// elided in the middle and, without a status, the line asking for an Application.
class ProjectsSidebarRow final : public QAbstractButton {
 public:
  ProjectsSidebarRow(ProjectsSidebarRowModel row, bool selected) : row_(std::move(row)), selected_(selected) {
    setObjectName(N::forEntry(N::sidebarProject, row_.id));
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(qs(row_.displayName));
    setCheckable(true);
    setChecked(selected);
    const auto status = ProjectsSidebarTexts::accessibilityStatusLabel(row_.status, row_.showsStatus,
                                                                       row_.isAuthoritativeBuildActive, row_.applicationName);
    setAccessibleName(qs(ProjectsSidebarTexts::accessibilityLabel(row_.displayName, row_.productName, status, selected)));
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

 private:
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
      setAccessibleValue(this, qs(ProjectsSidebarTexts::badgeAccessibilityValue(status)));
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
    p.setPen(QPen(P::withAlpha(tint, 0.32), 0.9));
    p.setBrush(P::withAlpha(tint, 0.12));
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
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
class ProjectsSurface final : public QFrame {
 public:
  explicit ProjectsSurface(bool destructive = false) : destructive_(destructive) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor red = systemColor(SystemColor::red, pal);
    p.setPen(destructive_ ? QPen(P::withAlpha(red, 0.28 * 1.6), 0.65) : QPen(P::withAlpha(P::separator(pal), 0.6), 1));
    p.setBrush(destructive_ ? P::withAlpha(red, 0.14) : P::withAlpha(P::controlSurface(pal), 0.66));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15, 15);
  }

 private:
  bool destructive_;
};

QWidget* symbolTitle(const std::string& symbol, const QString& title, const QColor& color, qreal scale,
                     const QString& objectName) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* text = textLabel(title, objectName + "-title", false, scale, QFont::DemiBold);
  text->setAccessibleName(title);
  QList<QLabel*> labels{text};
  if (const QString glyph = symbolGlyph(symbol); glyph != "•") {
    labels.push_front(textLabel(glyph, objectName + "-symbol", false, scale));
    labels.front()->setAccessibleName(" ");
  }
  for (auto* label : labels) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    line->addWidget(label);
  }
  line->addStretch(1);
  return row;
}

// A titled page section: the symbol and title line, then the content.
QWidget* pageSection(const QString& objectName, const std::string& symbol, const QString& title, QWidget* content,
                     std::optional<QColor> color = std::nullopt) {
  auto* section = new QWidget;
  section->setObjectName(objectName);
  section->setAccessibleName(title);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(symbolTitle(symbol, title, color.value_or(P::label(section->palette())), 1.2, objectName));
  column->addWidget(content);
  return section;
}

// A card with a header line (headline font) and its body below.
ProjectsSurface* surface(const QString& objectName, const std::string& symbol, const QString& title,
                         bool destructive = false) {
  auto* card = new ProjectsSurface(destructive);
  card->setObjectName(objectName);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  const QColor tint = destructive ? systemColor(SystemColor::red, card->palette()) : P::label(card->palette());
  column->addWidget(symbolTitle(symbol, title, tint, 1.0, objectName));
  return card;
}

QWidget* row(std::initializer_list<QWidget*> widgets, int spacing, bool stretchAtEnd = true) {
  auto* holder = new QWidget;
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(spacing);
  for (auto* widget : widgets) line->addWidget(widget);
  if (stretchAtEnd) line->addStretch(1);
  return holder;
}

// A control in a row at least 44 points tall, centred in it.
QWidget* tall(QWidget* control) {
  auto* holder = new QWidget;
  holder->setMinimumHeight(44);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(control, 0, Qt::AlignVCenter);
  return holder;
}

QWidget* flowOf(ProjectsHeaderActionFlowAlignment alignment, const std::vector<QWidget*>& widgets) {
  auto* holder = new QWidget;
  auto* flow = new ProjectsFlowLayout(alignment, 8, 2, holder);
  flow->setContentsMargins(0, 0, 0, 0);
  for (auto* widget : widgets) flow->addWidget(widget);
  return holder;
}

QCheckBox* switchControl(const QString& text, bool on, const QString& objectName, const QString& label,
                         const QString& help, std::function<void(bool)> write) {
  auto* box = new QCheckBox(text);
  box->setObjectName(objectName);
  box->setChecked(on);
  setControlTexts(box, {help.toStdString(), label.toStdString(), on ? "On" : "Off", help.toStdString()});
  QObject::connect(box, &QCheckBox::toggled, box, std::move(write));
  return box;
}

const char* kDetailedHelp =
    "Adds the current Git branch and any available build, startup, and server error details to notifications for "
    "this project.";
const char* kNotificationsHelp =
    "Send this instance's monitoring notifications through Telegram, Webex, and Teams when enabled in Settings.";

// The folder routes on the desktop: the file manager (else the folder opened) and the clipboard.
ProjectsFolderActionRouter projectsFolderActionRouter() {
  ProjectsFolderActionRouter router;
  router.directoryExists = [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  };
  router.selectInFileViewer = [](const std::string& path) { return OverviewWorkspace::shared().revealFolder(qs(path)); };
  router.openDirectory = [](const std::string& path) {
    (void)OverviewWorkspace::shared().openURL(QUrl::fromLocalFile(qs(path)));
  };
  router.copyPathToPasteboard = [](const std::string& path) { OverviewWorkspace::shared().copyText(qs(path)); };
  return router;
}

// Takes a widget out of the page at once and deletes it when control returns to the event loop: it
// may be the row or picker whose signal is rebuilding it.
void retire(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// The model without the figures each scan changes, which are updated in place.
ProjectsDetailModel withoutFigures(ProjectsDetailModel m) {
  for (auto* processes : {&m.group.servers, &m.group.relatedProcesses})
    for (auto& process : *processes) {
      process.cpuTenthsPercent.reset();
      process.memoryBytes.reset();
      process.memoryTenthsPercent.reset();
    }
  return m;
}

void fillProcessRows(QLayout& column, const ProjectsProcessPresentation& presentation, const ProjectsDetailModel& m,
                     AppStore& store, const std::optional<std::string>& monitorError) {
  const auto& entry = m.group.ide;
  if (monitorError && nonBlank(*monitorError)) {
    auto* error = textLabel(symbolGlyph("exclamationmark.triangle.fill") + "  Process refresh failed\n" +
                                qs(*monitorError),
                            N::monitorError);
    error->setWordWrap(true);
    QPalette red = error->palette();
    red.setColor(QPalette::WindowText, systemColor(SystemColor::red, red));
    error->setPalette(red);
    error->setAccessibleName("Process refresh failed");
    setAccessibleValue(error, qs(*monitorError));
    column.addWidget(error);
  }
  if (presentation.items.empty()) {
    auto* empty = textLabel(symbolGlyph("checkmark.circle") + "  No active processes", N::noProcesses, true);
    empty->setMinimumHeight(54);
    empty->setAccessibleName("No active processes");
    column.addWidget(empty);
  }
  if (!presentation.items.empty()) {
    // The column titles over the rows, in the rows' widths.
    auto* header = new QWidget;
    header->setObjectName("projects-process-header");
    auto* titles = new QHBoxLayout(header);
    titles->setContentsMargins(2, 0, 2, 0);
    titles->setSpacing(4);
    for (const auto& [title, width] : {std::pair{"Role", 62}, std::pair{"Process", 0}, std::pair{"PID", 54},
                                       std::pair{"Port", 52}, std::pair{"CPU", 58}, std::pair{"RAM", 82},
                                       std::pair{"", 36}}) {
      auto* label = textLabel(title, "projects-process-column", true, 0.8, QFont::DemiBold);
      label->setAccessibleName(" ");
      if (width > 0) {
        label->setFixedWidth(width);
        label->setAlignment(std::string_view(title) == "Role" ? Qt::AlignLeft : Qt::AlignCenter);
      }
      titles->addWidget(label, width > 0 ? 0 : 1);
    }
    column.addWidget(header);
  }
  AppStore* s = &store;
  for (std::size_t i = 0; i < presentation.items.size(); ++i) {
    const auto& item = presentation.items[i];
    auto* line = new QWidget;
    line->setObjectName(qs("projects-process-" + item.id()));
    auto* cells = new QHBoxLayout(line);
    cells->setContentsMargins(2, 2, 2, 2);
    cells->setSpacing(4);
    auto* role = textLabel(qs(item.role), "projects-process-role", true, 0.85, QFont::DemiBold);
    role->setFixedWidth(62);
    cells->addWidget(role);
    cells->addWidget(new MiddleElidedLabel(qs(item.title), "projects-process-title"), 1);
    using T = ProjectsProcessRowTexts;
    line->setToolTip(qs(T::helpText(item)));
    line->setAccessibleName(qs(T::roleText(item)));
    setAccessibleValue(line, qs(T::accessibilityValue(item)));
    for (const auto& [text, name, width] :
         {std::tuple{std::to_string(item.entry.pid), "projects-process-pid", 54},
          std::tuple{T::port(item.entry), "projects-process-port", 52},
          std::tuple{T::cpu(item.entry), "projects-process-cpu", 58},
          std::tuple{T::memory(item.entry), "projects-process-ram", 82}}) {
      auto* figure = textLabel(qs(text), name, true);
      figure->setFont(overviewCaptionMonospaced());
      figure->setFixedWidth(width);
      figure->setAlignment(Qt::AlignCenter);
      cells->addWidget(figure);
    }
    const auto action = T::actionHelpText(item);
    auto* stop = new ProjectsActionButton("", "xmark", false, true);
    stop->setObjectName(qs("projects-process-stop-" + item.id()));
    setControlTexts(stop, {action, action, "Ready", ""});
    QObject::connect(stop, &QAbstractButton::clicked, stop, [s, entry, process = item.entry] {
      const auto settings = StoredCommandSettings::load(s->userDefaults());
      s->terminateProcess(process, entry, settings.configPath, settings.dryRun);
    });
    cells->addWidget(stop);
    column.addWidget(line);
  }
}

}  // namespace

IDEProjectListView::IDEProjectListView(AppStore& store, ProjectsSelectionState* selection, QWidget* parent)
    : WorkspacePage(parent), store_(store), selection_(selection ? selection : &ownSelection_) {
  setObjectName(N::page);
  installOverviewAccessibility();
  stack_ = new QStackedLayout(this);
  emptyHolder_ = new QWidget;
  auto* emptyLayout = new QVBoxLayout(emptyHolder_);
  emptyLayout->setContentsMargins(24, 24, 24, 24);
  stack_->addWidget(emptyHolder_);
  content_ = new QWidget;
  auto* line = new QHBoxLayout(content_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  divider_ = new ProjectsDivider(Qt::Vertical);
  detailHolder_ = new QWidget;
  auto* detailLayout = new QVBoxLayout(detailHolder_);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  line->addWidget(divider_);
  line->addWidget(detailHolder_, 1);
  stack_->addWidget(content_);
  layout_ = ProjectsPageLayout::of(std::max(1, width()));
  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(30'000);
  QObject::connect(refreshTimer_, &QTimer::timeout, this, [this] {
    if (refreshEntry_) store_.refreshDatabaseAccess(*refreshEntry_, StoredCommandSettings::load(store_.userDefaults()).configPath);
  });
}

void IDEProjectListView::refreshDatabaseAccessIfNeeded(const std::optional<OverviewIDEGroup>& group) {
  auto identity = IDEProjectDatabaseAccessRefreshIdentity::read(store_, group);
  if (refreshIdentity_ == identity) return;
  refreshIdentity_ = std::move(identity);
  refreshTimer_->stop();
  refreshEntry_.reset();
  if (refreshIdentity_->isBlocked || !group) return;
  refreshEntry_ = group->ide;
  store_.refreshDatabaseAccess(*refreshEntry_, StoredCommandSettings::load(store_.userDefaults()).configPath);
  refreshTimer_->start();
}

void IDEProjectListView::refresh(AppStore& store) {
  (void)store;
  auto list = ProjectsListModel::read(store_);
  const bool orderChanged = !shown_ || list.orderedProjectIDs() != list_.orderedProjectIDs();
  list_ = std::move(list);
  shown_ = true;
  if (orderChanged) reconcileSelection();
  present(false);
}

void IDEProjectListView::reconcileSelection() {
  const auto current = list_.orderedProjectIDs();
  auto reconciled = ProjectsSelectionPolicy::reconciledSelection(selection_->selectedProjectID,
                                                                 selection_->previousOrderedProjectIDs, current);
  if (reconciled != selection_->selectedProjectID) selection_->selectedProjectID = std::move(reconciled);
  selection_->previousOrderedProjectIDs = current;
}

void IDEProjectListView::select(const std::string& projectID) {
  if (selection_->selectedProjectID == projectID) return;
  selection_->selectedProjectID = projectID;
  present(false);
}

void IDEProjectListView::resizeEvent(QResizeEvent* event) {
  WorkspacePage::resizeEvent(event);
  if (ProjectsPageLayout::of(event->size().width()) != layout_ && shown_) present(false);
}

void IDEProjectListView::present(bool force) {
  // A page resized while hidden gets its resize event only when shown: the width decides now.
  layout_ = ProjectsPageLayout::of(width());
  const bool empty = list_.orderedGroups.empty();
  if (empty) {
    detail_.reset();
    const auto texts = EmptyIDEProjectStateTexts::noProjects(list_.isRefreshingProjects);
    if (force || builtEmpty_ != list_.isRefreshingProjects || stack_->currentWidget() != emptyHolder_) {
      auto* holder = emptyHolder_->layout();
      while (QLayoutItem* item = holder->takeAt(0)) {
        delete item->widget();
        delete item;
      }
      holder->addWidget(emptyState(texts));
      builtEmpty_ = list_.isRefreshingProjects;
    }
    stack_->setCurrentWidget(emptyHolder_);
    builtDetailFor_.reset();
    refreshDatabaseAccessIfNeeded(std::nullopt);
    return;
  }
  builtEmpty_.reset();
  stack_->setCurrentWidget(content_);
  const bool wide = layout_.layoutMode == ProjectsWorkspaceLayoutMode::wide;
  const auto sidebarKey = std::pair{list_.sections, list_.isRefreshingProjects};
  if (wide && (force || !sidebar_ || builtSidebarFor_ != sidebarKey || builtSidebarSelection_ != selection()))
    buildSidebar();
  if (sidebar_) sidebar_->setVisible(wide);
  divider_->setVisible(wide);
  const auto group = list_.selectedGroup(selection());
  refreshDatabaseAccessIfNeeded(group);
  detail_.emplace(ProjectsDetailModel::read(store_, *group));
  if (force || !builtDetailFor_ || builtDetailFor_->first != withoutFigures(*detail_) ||
      builtDetailFor_->second != layout_ || (!wide && builtSidebarSelection_ != selection()))
    buildDetail();
  updateFigures(*detail_);
}

void IDEProjectListView::updateFigures(const ProjectsDetailModel& m) {
  const ProjectsProcessPresentation presentation(m.group.servers, m.group.relatedProcesses);
  if (resources_) {
    const auto summary = presentation.resourceSummaryText();
    resources_->setText(qs(summary.value_or("CPU")));
    // Without figures the line keeps its height, invisible.
    QPalette palette = resources_->palette();
    palette.setColor(QPalette::WindowText,
                     summary ? P::secondaryLabel(palette) : QColor(Qt::transparent));
    resources_->setPalette(palette);
    resources_->setAccessibleName(summary ? qs(*summary) : " ");
  }
  auto key = std::pair{presentation.items, list_.processMonitorErrorMessage};
  if (!processList_ || shownProcesses_ == key) return;
  shownProcesses_ = std::move(key);
  auto* column = processList_->layout();
  while (QLayoutItem* item = column->takeAt(0)) {
    retire(item->widget());
    delete item;
  }
  fillProcessRows(*column, presentation, m, store_, list_.processMonitorErrorMessage);
  updateTabOrder();
}

QWidget* IDEProjectListView::emptyState(const EmptyIDEProjectStateTexts& texts) {
  auto* panel = new QWidget;
  panel->setObjectName(N::emptyState);
  panel->setAccessibleName(qs(texts.title));
  panel->setAccessibleDescription(qs(texts.message));
  auto* column = new QVBoxLayout(panel);
  column->setSpacing(10);
  column->addStretch(1);
  if (texts.isLoading) {
    auto* spinner = new OverviewGlyph("", 14);
    spinner->setObjectName("projects-empty-progress");
    spinner->setFixedSize(20, 20);
    spinner->setColor(P::secondaryLabel(panel->palette()));
    spinner->setLoading(true);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
  } else {
    column->addWidget(textLabel(symbolGlyph("circle.dashed"), "projects-empty-symbol", true, 2.0, QFont::Light), 0,
                      Qt::AlignHCenter);
  }
  auto* title = textLabel(qs(texts.title), "projects-empty-title", false, 1.05, QFont::DemiBold);
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* message = textLabel(qs(texts.message), "projects-empty-message", true);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignHCenter);
  column->addWidget(message);
  column->addStretch(1);
  return panel;
}

void IDEProjectListView::buildSidebar() {
  ++sidebarBuilds_;
  builtSidebarFor_ = std::pair{list_.sections, list_.isRefreshingProjects};
  builtSidebarSelection_ = selection();
  // The rows keep the keyboard focus across a rebuild (a status change, a new selection).
  QString focused;
  if (sidebar_ && sidebar_->isAncestorOf(focusWidget())) focused = focusWidget()->objectName();
  int scroll = 0;
  if (sidebar_) scroll = static_cast<QScrollArea*>(sidebar_)->verticalScrollBar()->value();
  retire(sidebar_);
  auto* area = new QScrollArea;
  area->setObjectName(N::sidebar);
  area->setFixedWidth(int(ProjectsPageLayout::kSidebarWidth));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setAccessibleName("Projects");
  std::size_t count = 0;
  for (const auto& section : list_.sections) count += section.rows.size();
  setAccessibleValue(area, qs(ProjectsSidebarTexts::projectCountLabel(count)));
  auto* list = new QWidget;
  list->setObjectName("projects-sidebar-list");
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(6, 10, 6, 10);
  column->setSpacing(0);
  for (const auto& section : list_.sections) {
    auto* title = textLabel(qs(section.productName), qs("projects-sidebar-section-" + section.id), true, 1.25,
                            QFont::DemiBold);
    title->setContentsMargins(10, 6, 10, 8);
    title->setAccessibleName(qs(section.productName));
    column->addWidget(title);
    for (const auto& rowModel : section.rows) {
      const bool selected = selection() == rowModel.id;
      auto* rowButton = new ProjectsSidebarRow(rowModel, selected);
      QObject::connect(rowButton, &QAbstractButton::clicked, this, [this, id = rowModel.id] { select(id); });
      column->addWidget(rowButton);
    }
  }
  column->addStretch(1);
  area->setWidget(list);
  if (list_.isRefreshingProjects) {
    auto* spinner = new OverviewGlyph("", 10, area);
    spinner->setObjectName(N::sidebarRefreshing);
    spinner->setFixedSize(14, 14);
    spinner->setLoading(true);
    spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    spinner->setToolTip("Updating projects");
    spinner->setAccessibleName("Updating projects");
    spinner->move(int(ProjectsPageLayout::kSidebarWidth) - 26, 12);
  }
  static_cast<QHBoxLayout*>(content_->layout())->insertWidget(0, area);
  sidebar_ = area;
  area->verticalScrollBar()->setValue(scroll);
  if (!focused.isEmpty())
    if (auto* again = area->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
  updateTabOrder();
}

void IDEProjectListView::updateTabOrder() {
  QList<QWidget*> chain;
  for (QWidget* part : {sidebar_, detailPage_}) {
    if (!part) continue;
    for (QWidget* widget : part->findChildren<QWidget*>())
      if (widget->focusPolicy() & Qt::TabFocus) chain.push_back(widget);
  }
  for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void IDEProjectListView::buildDetail() {
  ++detailBuilds_;
  const auto& m = *detail_;
  builtDetailFor_.emplace(withoutFigures(m), layout_);
  if (layout_.layoutMode == ProjectsWorkspaceLayoutMode::compact) builtSidebarSelection_ = selection();
  // The same project keeps its scroll position and the focused control across a rebuild.
  QString focused;
  int scroll = 0;
  const bool sameProject = detailPage_ && detailPage_->objectName() == N::forEntry(N::detail, m.group.id());
  if (detailPage_ && sameProject) {
    if (detailPage_->isAncestorOf(focusWidget())) focused = focusWidget()->objectName();
    if (auto* area = detailPage_->findChild<QScrollArea*>("projects-page-scroll"))
      scroll = area->verticalScrollBar()->value();
  }
  setUpdatesEnabled(false);
  retire(detailPage_);
  auto* page = new QWidget;
  page->setObjectName(N::forEntry(N::detail, m.group.id()));
  page->setAccessibleName(qs(m.group.ide.displayName()));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header(m));
  column->addWidget(new ProjectsDivider(Qt::Horizontal));
  auto* area = new QScrollArea;
  area->setObjectName("projects-page-scroll");
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(sections(m));
  column->addWidget(area, 1);
  detailHolder_->layout()->addWidget(page);
  detailPage_ = page;
  area->verticalScrollBar()->setValue(scroll);
  if (!focused.isEmpty())
    if (auto* again = page->findChild<QWidget*>(focused)) again->setFocus(Qt::OtherFocusReason);
  updateTabOrder();
  setUpdatesEnabled(true);
}

QWidget* IDEProjectListView::header(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const bool compact = layout_.layoutMode == ProjectsWorkspaceLayoutMode::compact;
  auto* band = new QWidget;
  band->setObjectName("projects-header");
  band->setMinimumHeight(136);
  auto* column = new QVBoxLayout(band);
  const int inset = int(ProjectsPageLayout::sideInset(layout_.layoutMode));
  column->setContentsMargins(inset, 14, inset, 6);
  column->setSpacing(6);

  // Notifications, Detailed (with its help) and the status badge.
  auto* status = new QWidget;
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(20);
  auto* switches = new QWidget;
  switches->setObjectName(N::forEntry(N::headerNotifications, entry.id()));
  auto* switchRow = new QHBoxLayout(switches);
  switchRow->setContentsMargins(0, 0, 0, 0);
  switchRow->setSpacing(12);
  AppStore* s = &store_;
  switchRow->addWidget(switchControl("Notifications", m.notificationDelivery,
                                     N::forEntry(N::notifications, entry.id()), "Notifications", kNotificationsHelp,
                                     [s, entry](bool on) { (void)s->setNotificationDeliveryPreference(on, entry); }));
  auto* detailed = new QWidget;
  auto* detailedRow = new QHBoxLayout(detailed);
  detailedRow->setContentsMargins(0, 0, 0, 0);
  detailedRow->setSpacing(4);
  detailedRow->addWidget(switchControl("Detailed", m.detailedMessages, N::forEntry(N::detailedMessages, entry.id()),
                                       "Detailed", kDetailedHelp,
                                       [s, entry](bool on) { (void)s->setDetailedMessagesPreference(on, entry); }));
  ProjectsHoverHelpIcon::Content help;
  help.text = kDetailedHelp;
  help.popoverTitle = "Detailed notifications";
  help.accessibilityLabel = "Detailed notifications information";
  help.accessibilityIdentifier = "ide-detailed-messages-information-" + entry.id();
  help.systemImage = "info.circle";
  help.foregroundColor = P::secondaryLabel(band->palette());
  detailedRow->addWidget(new ProjectsHoverHelpIcon(help));
  switchRow->addWidget(detailed);
  statusRow->addWidget(switches);
  auto* badge = new ProjectsStatusBadge(m.runtimeStatus, m.needsApplicationSelection);
  badge->setObjectName(N::forEntry(N::headerStatus, entry.id()));
  statusRow->addWidget(badge);

  if (compact) {
    column->addWidget(textLabel("Project", "projects-header-caption", true, 0.85, QFont::DemiBold));
    auto* picker = new QComboBox;
    picker->setObjectName(N::compactPicker);
    picker->setAccessibleName("Selected project");
    for (const auto& group : list_.orderedGroups)
      picker->addItem(qs(group.ide.displayName()), qs(group.id()));
    picker->setCurrentIndex(std::max(0, picker->findData(qs(entry.id()))));
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setMinimumContentsLength(8);
    QObject::connect(picker, &QComboBox::activated, this,
                     [this, picker](int index) { select(picker->itemData(index).toString().toStdString()); });
    auto* pickerRow = new QWidget;
    auto* pickerLine = new QHBoxLayout(pickerRow);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->setSpacing(10);
    pickerLine->addWidget(picker, 1);
    if (list_.isRefreshingProjects) {
      auto* spinner = new OverviewGlyph("", 10);
      spinner->setFixedSize(14, 14);
      spinner->setLoading(true);
      spinner->setToolTip("Updating projects");
      pickerLine->addWidget(spinner);
    }
    pickerLine->addSpacing(8);
    pickerLine->addWidget(status);
    column->addWidget(pickerRow);
  } else {
    auto* titleRow = new QWidget;
    auto* titleLine = new QHBoxLayout(titleRow);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(12);
    auto* title = new OverviewEditableTitle(entry, [s, entry](const std::string& name) { s->setDisplayName(name, entry); });
    title->setObjectName(N::forEntry(N::headerTitle, entry.id()));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.55);
    big.setWeight(QFont::Bold);
    title->setFont(big);
    for (auto* label : title->findChildren<QLabel*>()) label->setFont(big);
    titleLine->addWidget(title, 1);
    titleLine->addSpacing(8);
    titleLine->addWidget(status);
    column->addWidget(titleRow);
  }

  // Product, version and storage; the company; the resource summary (kept, invisible, without figures).
  auto* metadata = new QWidget;
  metadata->setObjectName(N::forEntry(N::headerActions, entry.id()));
  auto* meta = new QVBoxLayout(metadata);
  meta->setContentsMargins(0, 0, 0, 0);
  meta->setSpacing(4);
  const auto& fields = entry.fields();
  std::optional<std::string> storage;
  if (fields.diskUsage) storage = IdeDiscoveryDiskUsage::storageSizeLabel(fields.diskUsage->usedBytes);
  std::string product = ProjectsProductPresentation::productStorageValue(entry.productName(), fields.productVersion, storage);
  if (const auto company = fields.companyName ? nonBlank(*fields.companyName) : std::nullopt) product += " · " + *company;
  meta->addWidget(textLabel(qs(product), N::forEntry(N::headerProduct, entry.id()), true));
  auto* resources = textLabel("CPU", N::forEntry(N::headerResources, entry.id()), true, 0.9);
  resources->setFont(overviewCaptionMonospaced());
  resources_ = resources;
  meta->addWidget(resources);
  meta->addWidget(actionSlot(m));
  if (m.runtimeInstallProgress) {
    auto* progress = new PortableRuntimeInstallProgressView(*m.runtimeInstallProgress);
    progress->setObjectName(N::forEntry(N::runtimeInstallProgress, entry.id()));
    meta->addWidget(progress);
  }
  column->addWidget(metadata);
  return band;
}

QWidget* IDEProjectListView::actionSlot(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.header;
  if (!ProjectsHeaderActions::hasProjectHeaderActions(f)) {
    auto* placeholder = new QWidget;
    placeholder->setFixedHeight(44);
    return placeholder;
  }
  AppStore* s = &store_;
  const bool dryRun = m.dryRun;
  const auto configPath = [s] { return StoredCommandSettings::load(s->userDefaults()).configPath; };
  std::vector<QWidget*> leading;
  if (ProjectsHeaderActions::showsBuild(f)) {
    const auto build = ProjectsHeaderActions::build(f);
    leading.push_back(ideActionButton(build, N::forEntry(N::headerBuild, entry.id()), [s, entry, building = f.isBuildingProject, dryRun] {
      if (building)
        s->cancelProjectBuild(entry);
      else
        s->runIDEProjectBuildTask(IDEProjectBuildTask::build, entry, dryRun);
    }));
  }
  if (f.webResourcesShown) {
    auto* web = new ProjectWebResourcesButton(m.webResources, entry.id(),
                                              [s, entry, dryRun] { s->toggleProjectWebResources(entry, dryRun); });
    leading.push_back(tall(web));
    // A 12-point gap before the lifecycle controls.
    if (f.lifecycleShown) static_cast<QHBoxLayout*>(leading.back()->layout())->addSpacing(12);
  }
  const auto& state = m.lifecycle;
  if (state.mode == OverviewServerLifecycleControlsMode::applicationDropdown) {
    auto* picker = new QComboBox;
    picker->setObjectName(N::forEntry(N::headerApplication, entry.id()));
    picker->setAccessibleName("Application");
    picker->setMinimumHeight(32);
    for (const auto& name : entry.selectableApplications()) picker->addItem(qs(name));
    picker->setCurrentIndex(picker->findText(qs(m.selectedApplicationName)));
    picker->setEnabled(state.applicationSelectionEnabled);
    QObject::connect(picker, &QComboBox::activated, picker, [s, entry, picker](int index) {
      s->setSelectedApplicationName(picker->itemText(index).toStdString(), entry);
    });
    leading.push_back(picker);
  } else if (state.mode == OverviewServerLifecycleControlsMode::lifecycleActions) {
    const auto run = [s, entry, configPath](OverviewServerAction action, bool dry) {
      (void)s->runOverviewServerAction(action, entry, configPath(), dry);
    };
    if (state.restartVisible)
      leading.push_back(serverActionButton(
          OverviewServerAction::restart, false, state.restartEnabled,
          state.inProgressAction == OverviewServerAction::restart, state.restartPresentation,
          state.restartActionDisabledReason, N::forEntry(N::headerRestart, entry.id()),
          [run, dryRun] { run(OverviewServerAction::restart, dryRun); }));
    if (state.primaryAction)
      leading.push_back(serverActionButton(
          *state.primaryAction, true, state.primaryEnabled, state.inProgressAction == state.primaryAction,
          std::nullopt, state.primaryActionDisabledReason, N::forEntry(N::headerPrimary, entry.id()),
          [run, action = *state.primaryAction, dryRun] { run(action, dryRun); }));
  }

  std::vector<QWidget*> trailing;
  if (m.browserTarget) {
    trailing.push_back(tall(makeOpenServerWebUIButton(m.browserTarget, OpenServerWebUIButtonPresentation::labeled)));
  }
  if (m.logTarget) {
    trailing.push_back(tall(makeServerLogViewerButton(*m.logTarget, ServerLogViewerButtonPresentation::labeled)));
  }
  if (ProjectsHeaderActions::showsIDEGroup(f)) {
    trailing.push_back(ideActionButton(ProjectsHeaderActions::openIDE(f), N::forEntry(N::headerOpenIDE, entry.id()),
                                       [s, entry, dryRun] { s->openIDE(entry, dryRun); }));
    if (ProjectsHeaderActions::showsCloseIDE(f))
      trailing.push_back(ideActionButton(ProjectsHeaderActions::closeIDE(f), N::forEntry(N::headerCloseIDE, entry.id()),
                                         [s, entry, configPath, dryRun] { s->closeIDE(entry, configPath(), dryRun); }));
  }
  auto* slot = new QWidget;
  slot->setObjectName("projects-header-action-slot");
  auto* groups = new ProjectsGroupsLayout(12, 2, slot);
  groups->setContentsMargins(0, 0, 0, 0);
  groups->addWidget(flowOf(ProjectsHeaderActionFlowAlignment::leading, leading));
  groups->addWidget(flowOf(ProjectsHeaderActionFlowAlignment::trailing, trailing));
  return slot;
}

QWidget* IDEProjectListView::sections(const ProjectsDetailModel& m) {
  auto* outer = new QWidget;
  outer->setObjectName("projects-page-content");
  auto* centre = new QHBoxLayout(outer);
  const int inset = int(ProjectsPageLayout::sideInset(layout_.layoutMode));
  centre->setContentsMargins(inset, 20, inset, 20);
  // At most the content width; a vertical scroll bar may take a little of it (never a sideways one).
  auto* column = new QWidget;
  column->setMaximumWidth(int(layout_.detailContentWidth));
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(28);
  stack->addWidget(configurationSection(m));
  if (!m.performanceGroups.empty())
    stack->addWidget(pageSection("projects-page-performance", "gauge.with.dots.needle.67percent", "Performance",
                                 performanceSection(m)));
  // Database and Process Monitor side by side from 820 points, the database 350 wide.
  auto* pair = new QWidget;
  auto* pairLayout = layout_.detailContentWidth >= 820 ? static_cast<QBoxLayout*>(new QHBoxLayout(pair))
                                                       : static_cast<QBoxLayout*>(new QVBoxLayout(pair));
  pairLayout->setContentsMargins(0, 0, 0, 0);
  pairLayout->setSpacing(16);
  auto* database = databaseSection(m);
  if (layout_.detailContentWidth >= 820) database->setFixedWidth(350);
  pairLayout->addWidget(database, 0, Qt::AlignTop);
  pairLayout->addWidget(processesSection(m), 1, Qt::AlignTop);
  stack->addWidget(pair);
  stack->addWidget(pageSection(N::dangerZone, "exclamationmark.triangle", "Danger Zone", dangerZone(m),
                               systemColor(SystemColor::red, column->palette())));
  stack->addStretch(1);
  centre->addStretch(0);
  centre->addWidget(column, 1, Qt::AlignTop);
  centre->addStretch(0);
  return outer;
}

QWidget* IDEProjectListView::configurationSection(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  AppStore* s = &store_;
  auto* grid = new QWidget;
  auto* layout = new ProjectsResponsiveGridLayout(16, 16, grid);
  layout->setContentsMargins(0, 0, 0, 0);

  // Workspace: the folder with its open and copy buttons, then the cleanups.
  auto* workspace = surface("projects-configuration-workspace", "folder", "Workspace");
  auto* folder = new MiddleElidedLabel(qs(entry.projectRoot()), "projects-workspace-path");
  folder->setFont(overviewCaptionMonospaced());
  workspace->layout()->addWidget(folder);
  std::vector<QWidget*> folderButtons;
  for (const auto mode : {ProjectsFolderActionMode::reveal, ProjectsFolderActionMode::copy}) {
    const bool copy = mode == ProjectsFolderActionMode::copy;
    auto* button = new ProjectsActionButton(qs(ProjectsFolderActionButtonTexts::caption(mode)),
                                            copy ? "doc.on.doc.fill" : "folder", false, true);
    button->setObjectName(N::forEntry(copy ? N::folderCopy : N::folderOpen, entry.id()));
    button->setEnabled(m.header.hasProjectRoot);
    const auto help = ProjectsFolderActionButtonTexts::helpText(mode, entry.displayName());
    setControlTexts(button, {help, help, m.header.hasProjectRoot ? "Ready" : "Unavailable", ""});
    QObject::connect(button, &QAbstractButton::clicked, button, [root = entry.projectRoot(), copy] {
      const auto router = projectsFolderActionRouter();
      copy ? router.copyProjectPath(root) : router.openProjectFolder(root);
    });
    folderButtons.push_back(button);
  }
  workspace->layout()->addWidget(flowOf(ProjectsHeaderActionFlowAlignment::leading, folderButtons));
  workspace->layout()->addWidget(maintenanceGrid(m));
  layout->addWidget(workspace);

  // Application: the Application the project uses (the full pickers and editors land later).
  auto* application = surface("projects-configuration-application", "server.rack", "Application");
  auto* picker = new QComboBox;
  picker->setObjectName(N::forEntry(N::application, entry.id()));
  picker->setAccessibleName("Application");
  for (const auto& name : entry.selectableApplications()) picker->addItem(qs(name));
  picker->setCurrentIndex(picker->findText(qs(m.selectedApplicationName)));
  picker->setEnabled(!m.header.isRunning && picker->count() > 0);
  QObject::connect(picker, &QComboBox::activated, picker, [s, entry, picker](int index) {
    s->setSelectedApplicationName(picker->itemText(index).toStdString(), entry);
  });
  application->layout()->addWidget(row({textLabel("Application", "projects-application-label", true), picker}, 12));
  layout->addWidget(application);

  // Access and IDE: their settings land with the project configuration.
  for (const auto& [id, symbol, title] :
       {std::tuple{"access", "person.crop.circle.badge.checkmark", "Access"}, std::tuple{"ide", "hammer", "IDE"}}) {
    auto* card = surface(qs(std::string("projects-configuration-") + id), symbol, title);
    auto* later = new ProjectsActionButton("Available in a later build", "", false, true);
    later->setObjectName(qs(std::string("projects-configuration-") + id + "-later"));
    later->setEnabled(false);
    setControlTexts(later, {"Available in a later build", title, "Available in a later build", ""});
    card->layout()->addWidget(row({later}, 0));
    layout->addWidget(card);
  }
  auto* section = pageSection(N::configuration, "slider.horizontal.3", "Configuration", grid);
  return section;
}

QWidget* IDEProjectListView::performanceSection(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const auto& f = m.header;
  AppStore* s = &store_;
  const bool dryRun = m.dryRun;
  const auto application = nonBlank(m.selectedApplicationName);
  const auto& selectable = entry.selectableApplications();
  const bool applicationSelectable =
      application && std::find(selectable.begin(), selectable.end(), *application) != selectable.end();
  auto* card = new ProjectsSurface;
  card->setObjectName(qs("projects-performance-content-" + entry.id()));
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  const int columns = ProjectsPerformanceLayout::columnCount(layout_.detailContentWidth);
  const int count = static_cast<int>(m.performanceGroups.size());
  const int used = std::max(1, std::min(columns, count));
  for (int c = 0; c < used; ++c) grid->setColumnStretch(c, 1);
  for (int i = 0; i < count; ++i) {
    auto* cell = new ProjectsPerformanceCell(i, count, used);
    auto* line = new QHBoxLayout(cell);
    line->setContentsMargins(12, 12, 12, 12);
    line->setSpacing(6);
    QWidget* control = nullptr;
    std::string title, help;
    switch (m.performanceGroups[i]) {
      case ProjectsPerformanceGroup::buildAccelerator: {
        title = "Build Accelerator";
        help = "Keeps a headless JPS/Gosu compiler ready for fast incremental Builds while Studio is closed.";
        const bool disabled = m.isBuildAcceleratorControlBusy || f.isRunning || f.isOpeningIDE || f.isIDEOpen ||
                              f.isClosingIDE || !applicationSelectable;
        auto* box = switchControl("", m.buildAccelerator, qs("ide-build-accelerator-" + entry.id()), "Build Accelerator",
                                  qs(f.isIDEOpen ? "Close the IDE before changing Build Accelerator." : help),
                                  [s, entry, dryRun](bool on) { s->setBuildAcceleratorEnabled(on, entry, dryRun); });
        box->setEnabled(!disabled);
        control = box;
        break;
      }
      case ProjectsPerformanceGroup::fastServerMode: {
        title = "Fast Server Mode";
        const auto mode = entry.fastServerMode(m.selectedApplicationName);
        help = mode ? mode->effectSummary()
                    : "• Skips Product Model Verification and enables Product Model bulk-loading boost.";
        auto* box = switchControl("", m.fastServerMode, qs("ide-fast-server-mode-" + entry.id()), "Fast Server Mode",
                                  qs(help), [s, entry, dryRun](bool on) { s->setFastServerModeEnabled(on, entry, dryRun); });
        box->setEnabled(!m.isFastServerModeUpdating && !f.isRunning && !f.isOpeningIDE && !f.isClosingIDE &&
                        !m.database.isEnvironmentSavePending && !m.database.isApplicationPortSavePending);
        control = box;
        break;
      }
      case ProjectsPerformanceGroup::minimalUITheme: {
        title = "Minimal UI Theme";
        auto* later = new QCheckBox;
        later->setObjectName(qs("ide-minimal-ui-theme-" + entry.id()));
        later->setEnabled(false);
        setControlTexts(later, {"Available in a later build", "Minimal UI Theme", "Available in a later build", ""});
        control = later;
        break;
      }
      case ProjectsPerformanceGroup::adaptiveMemory:
        title = "Adaptive Memory";
        control = new ServerLaunchProfileSwitch(m.serverLaunchProfile, entry, [s, entry](ServerLaunchProfile profile) {
          s->setServerLaunchProfile(profile, entry);
        });
        static_cast<QCheckBox*>(control)->setText("");
        break;
    }
    line->addWidget(textLabel(qs(title), qs("projects-performance-title-" + std::to_string(i)), true));
    if (!help.empty()) {
      ProjectsHoverHelpIcon::Content content;
      content.text = help;
      content.popoverTitle = title;
      content.accessibilityLabel = title + " information";
      content.accessibilityIdentifier = "projects-performance-information-" + std::to_string(i) + "-" + entry.id();
      content.systemImage = "info.circle";
      content.foregroundColor = P::secondaryLabel(card->palette());
      line->addWidget(new ProjectsHoverHelpIcon(content));
    }
    line->addStretch(1);
    line->addWidget(control);
    grid->addWidget(cell, i / used, i % used);
  }
  return card;
}

QWidget* IDEProjectListView::maintenanceGrid(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  auto* grid = new QWidget;
  grid->setObjectName("projects-workspace-maintenance");
  auto* line = new QHBoxLayout(grid);
  line->setContentsMargins(0, 4, 0, 0);
  line->setSpacing(8);
  for (const bool fullClean : {false, true}) {
    const bool ownProgress =
        m.maintenanceProgress && (m.maintenanceProgress->action == IDEProjectMaintenanceAction::fullClean) == fullClean;
    const bool enabled = !m.maintenanceProgress && !m.blocksMaintenance && m.header.hasProjectRoot;
    auto* button = new ProjectsActionButton(fullClean ? "gwb clean  ·  idea-gclasses" : "gwb clean",
                                            fullClean ? "folder.badge.minus" : "terminal", false, true);
    button->setObjectName(qs(N::maintenance + ProjectsMaintenanceButtonTexts::id(fullClean)));
    button->setFont(overviewCaptionMonospaced());
    button->setEnabled(enabled);
    button->setLoading(ownProgress);
    const auto help = ProjectsMaintenanceButtonTexts::helpText(
        fullClean, entry.displayName(), enabled,
        ownProgress ? std::optional(m.maintenanceProgress->message) : std::nullopt);
    setControlTexts(button, {help, ProjectsMaintenanceButtonTexts::accessibilityLabel(fullClean),
                             ProjectsMaintenanceButtonTexts::accessibilityState(ownProgress, enabled), ""});
    QObject::connect(button, &QAbstractButton::clicked, this,
                     [this, fullClean, entry] { confirmMaintenance(fullClean, entry); });
    if (fullClean)
      line->addWidget(button, 1);
    else {
      button->setMinimumWidth(std::max(124, button->sizeHint().width()));
      line->addWidget(button);
    }
  }
  return grid;
}

void IDEProjectListView::confirmMaintenance(bool fullClean, const IdeDiscoveryEntry& entry) {
  if (confirmation_) confirmation_->deleteLater();
  // The confirmation belongs to the page, so a rebuilt detail page (a new scan) keeps it open.
  auto* box = new QMessageBox(QMessageBox::Warning, "Confirm Project Cleanup",
                              qs(ProjectsMaintenanceButtonTexts::confirmationMessage(fullClean, entry.displayName())),
                              QMessageBox::NoButton, this);
  box->setObjectName(N::maintenanceConfirmation);
  box->setWindowModality(Qt::WindowModal);
  auto* run = box->addButton(qs(ProjectsMaintenanceButtonTexts::confirmButtonTitle(fullClean)), QMessageBox::DestructiveRole);
  run->setObjectName("projects-maintenance-confirm");
  auto* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setObjectName("projects-maintenance-cancel");
  box->setDefaultButton(static_cast<QPushButton*>(cancel));
  box->setAttribute(Qt::WA_DeleteOnClose);
  AppStore* s = &store_;
  QObject::connect(box, &QMessageBox::buttonClicked, this, [s, run, entry, fullClean](QAbstractButton* pressed) {
    if (pressed != run) return;
    s->runIDEMaintenanceAction(fullClean ? IDEProjectMaintenanceAction::fullClean : IDEProjectMaintenanceAction::clean,
                               entry, StoredCommandSettings::load(s->userDefaults()).dryRun);
  });
  confirmation_ = box;
  box->open();
}

QWidget* IDEProjectListView::databaseSection(const ProjectsDetailModel& m) {
  using R = ProjectsDatabaseReadiness;
  auto* card = new ProjectsSurface;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(8);
  // The SQL and restore rows arrive with the project operations; until then the section says what
  // the selection allows.
  const auto sql = R::sqlUnavailableMessage(m.database);
  const auto restore = R::restoreUnavailableMessage(m.database);
  std::vector<std::pair<std::string, const char*>> lines;
  if (sql) lines.emplace_back(*sql, "projects-database-sql-unavailable");
  if (restore) lines.emplace_back(*restore, "projects-database-restore-unavailable");
  if (!sql || !restore) lines.emplace_back("Available in a later build", "projects-database-later");
  for (const auto& [text, name] : lines) {
    auto* label = textLabel(qs(text), name, true, 0.85);
    label->setWordWrap(true);
    column->addWidget(label);
  }
  auto* section = pageSection(N::database, "cylinder.split.1x2", "Database", card);
  section->setToolTip("Supports MSSQL and H2");
  return section;
}

QWidget* IDEProjectListView::processesSection(const ProjectsDetailModel& m) {
  (void)m;
  auto* card = new ProjectsSurface;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);
  processList_ = card;
  shownProcesses_.reset();
  return pageSection(N::processes, "waveform.path.ecg", "Process Monitor", card);
}

QWidget* IDEProjectListView::dangerZone(const ProjectsDetailModel& m) {
  const auto& entry = m.group.ide;
  const bool deleting = m.deleteProgress.has_value();
  auto* card = surface("projects-danger-zone-card", "trash", deleting ? "Removing Project" : "Remove Project", true);
  AppStore* s = &store_;
  if (deleting) {
    const auto& progress = *m.deleteProgress;
    auto* message = textLabel(qs(progress.message), qs("projects-delete-progress-" + entry.id()));
    card->layout()->addWidget(message);
    auto* cancel = new ProjectsActionButton("Cancel", "xmark", false, true);
    cancel->setObjectName(qs("projects-delete-cancel-" + entry.id()));
    cancel->setEnabled(progress.isCancellable);
    QObject::connect(cancel, &QAbstractButton::clicked, cancel,
                     [s, entry] { s->cancelProjectDelete(s->projectDeleteKey(entry)); });
    card->layout()->addWidget(row({cancel}, 0));
    return card;
  }
  auto* explanation = textLabel(
      "Permanently deletes this project folder from disk after confirmation. This action cannot be undone.",
      "projects-remove-explanation");
  explanation->setWordWrap(true);
  QPalette red = explanation->palette();
  red.setColor(QPalette::WindowText, systemColor(SystemColor::red, red));
  explanation->setPalette(red);
  auto* remove = new QPushButton("Remove Project…");
  remove->setObjectName(N::forEntry(N::removeProject, entry.id()));
  remove->setEnabled(ProjectsRemoveProjectButton::isEnabled(true, m.header.isRestoreInProgress,
                                                            m.header.isBuildAcceleratorUpdating));
  const auto help = ProjectsRemoveProjectButton::helpText(entry.displayName());
  setControlTexts(remove, {help, help, remove->isEnabled() ? "Ready" : "Unavailable", ""});
  QPalette redButton = remove->palette();
  redButton.setColor(QPalette::ButtonText, systemColor(SystemColor::red, redButton));
  remove->setPalette(redButton);
  QObject::connect(remove, &QPushButton::clicked, remove, [s, entry] {
    const auto settings = StoredCommandSettings::load(s->userDefaults());
    s->requestIDEProjectDelete(entry, settings.configPath, settings.dryRun);
  });
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->setSpacing(24);
  layout->addWidget(explanation, 1);
  layout->addWidget(remove, 0, Qt::AlignVCenter);
  card->layout()->addWidget(line);
  return card;
}

}  // namespace velmora::mac
