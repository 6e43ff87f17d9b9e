/*
 * Draws the Devices page from a snapshot of store state and rebuilds nearly all of its widgets
 * whenever that snapshot differs. While the page is visible one timer asks the store for fresh
 * devices and clone requests, and another redraws so that ages and freshness move on. A rebuild
 * settles the selection, reuses the sidebar if its rows read the same, then adds the selected
 * device's card and the clone requests. Handlers that lead to a rebuild change a member first and
 * post the rebuild with a zero-delay timer, because it deletes the very widget whose signal is
 * running.
 */
#include "devices_page.hpp"

#include "devices_clone_requests.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShowEvent>
#include <chrono>
#include <cmath>

#include "account_devices/account_device_policies.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "devices_page/device_presentation.hpp"
#include "devices_page/devices_selection.hpp"
#include "remote_control/device_actions.hpp"
#include "remote_control/device_session_wire.hpp"
#include "text/text.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

// Deletes at once instead of with deleteLater, so it must not run inside a signal of a widget it
// removes. A widget takes its own children and layout with it; a nested layout has to be emptied
// first, because deleting a layout leaves its widgets alive.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) delete widget;
    if (QLayout* child = item->layout()) clearLayout(child);
    delete item;
  }
}

// Fonts and colours are set on each label directly: a style sheet per label costs a style
// resolution each, which a page of a thousand rows cannot afford.
QLabel* text(const QString& value, const QString& objectName, const QString& style = {}, bool secondary = false,
             bool wraps = false) {
  // `style` looks like a style sheet but is only searched for three things: a pixel size,
  // "font-weight: 600" and "monospace". Other declarations in it have no effect. "font-size: 18px;
  // font-weight: 600;" gives an 18 pixel demi-bold font.
  auto* l = new QLabel(value);
  l->setObjectName(objectName);
  l->setWordWrap(wraps);
  if (!style.isEmpty()) {
    QFont font = l->font();
    // Static, so the pattern is compiled once and not for each label.
    static const QRegularExpression size("font-size: (\\d+)px");
    if (const auto match = size.match(style); match.hasMatch()) font.setPixelSize(match.captured(1).toInt());
    if (style.contains("font-weight: 600")) font.setWeight(QFont::DemiBold);
    if (style.contains("monospace")) font.setFamily("monospace");
    l->setFont(font);
  }
  if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

// Neutral leaves the switch for the grey below, which also serves a value outside the listed ones.
QString toneColour(AccountDevicePresentationTone tone) {
  switch (tone) {
    case AccountDevicePresentationTone::warning: return "#ff9500";
    case AccountDevicePresentationTone::success: return "#34c759";
    case AccountDevicePresentationTone::failure: return "#ff3b30";
    case AccountDevicePresentationTone::neutral: break;
  }
  return "#8e8e93";
}

QLabel* pill(const QString& value, AccountDevicePresentationTone tone, const QString& objectName) {
  auto* l = text("● " + value, objectName, "font-weight: 600;");
  // Colours the text through a copy of the label's palette, which avoids a style sheet on each
  // pill.
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, QColor(toneColour(tone)));
  l->setPalette(palette);
  return l;
}

AccountInstant nowInstant() {
  // The cast fixes the resolution at microseconds whatever tick the system clock has.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Whole units are cut, not rounded: 59 seconds is "just now", 3599 seconds is "59 min ago" and
// 7500 seconds is "2 hr ago". A time a full second or more ahead of this clock reads "in the
// future", and a missing one "never".
std::string relative(const std::optional<AccountInstant>& at, AccountInstant now) {
  if (!at) return "never";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  if (seconds < 0) return "in the future";
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " hr ago";
  return std::to_string(seconds / 86400) + " days ago";
}

QFrame* divider(bool vertical) {
  auto* line = new QFrame;
  line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

QWidget* centredState(const QString& symbol, const QString& title, const QString& message, const QString& objectName) {
  auto* box = new QWidget;
  box->setObjectName(objectName);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(18, 38, 18, 38);
  column->setSpacing(10);
  column->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  for (QLabel* l : {text(symbol, "devices-state-symbol", "font-size: 34px;", true), text(title, "devices-state-title",
                                                                                         "font-size: 15px; font-weight: 600;"),
                    text(message, "devices-state-message", "font-size: 12px;", true, true)}) {
    l->setAlignment(Qt::AlignHCenter);
    column->addWidget(l);
  }
  // The same limit as the detail column's content, so states and cards are equally wide at most.
  box->setMaximumWidth(880);
  return box;
}

QWidget* synchronizationError(const std::string& message) {
  auto* l = text("⚠ " + qs(message), "devices-synchronization-error", {}, false, true);
  // A real style sheet is used here because the rounded border and tinted background cannot come
  // from a font or palette role, and a page shows one such label at most.
  l->setStyleSheet("color: #ff9500; font-size: 12px; padding: 10px 12px; border-radius: 10px;"
                   "background: rgba(255,149,0,0.09); border: 0.5px solid rgba(255,149,0,0.32);");
  return l;
}

QString glyphFor(const AccountDevicePresentation& device) {
  return device.isWindowsPlatform ? "▭" : "▣";
}

}  // namespace

namespace {
// sizeHint() adds up these heights and paintEvent() steps by them; both must use the same values
// or the last rows are cut off.
constexpr int kSectionHeight = 24;
constexpr int kRowHeight = 26;
}  // namespace

// Holds its own copy of the sections and paints them as one widget, so a long project list needs
// no label per row.
DeviceProjectList::DeviceProjectList(std::vector<AccountDeviceProjectSection> sections, QWidget* parent)
    : QWidget(parent), sections_(std::move(sections)) {
  // The fixed vertical policy makes layouts keep exactly the height from sizeHint().
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QStringList lines;
  for (const auto& section : sections_) {
    lines << qs(section.productName);
    for (const auto& project : section.projects)
      lines << qs(project.source.title + ", " + project.source.applicationName + ", " + project.status.displayName());
  }
  // Painted text is invisible to assistive technologies, so the accessible name carries the same
  // headings and rows, one per line.
  setAccessibleName(lines.join("\n"));
}

// Two sections with three projects and one project need 2 * 24 + 4 * 26 = 152 pixels. The width of
// 400 is a mere wish, as the widget expands sideways.
QSize DeviceProjectList::sizeHint() const {
  int height = 0;
  for (const auto& section : sections_) height += kSectionHeight + kRowHeight * static_cast<int>(section.projects.size());
  return {400, height};
}

// Walks down with `y` in the same order as sizeHint(). The font is set before each measurement,
// because the widths come from the painter's current font.
void DeviceProjectList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colours = palette();
  QFont base = font();
  base.setPixelSize(13);
  QFont small = base;
  small.setPixelSize(12);
  QFont heading = small;
  heading.setWeight(QFont::DemiBold);
  const QColor secondary = colours.color(QPalette::PlaceholderText);
  const int w = width();
  int y = 0;
  for (const auto& section : sections_) {
    painter.setFont(heading);
    painter.setPen(secondary);
    painter.drawText(QRect(0, y, w, kSectionHeight), Qt::AlignLeft | Qt::AlignVCenter, qs(section.productName));
    y += kSectionHeight;
    for (const auto& project : section.projects) {
      const QRect row(0, y, w, kRowHeight);
      // From the right: status, size, Application; the title takes what is left.
      painter.setFont(heading);
      const QString status = "● " + qs(project.status.displayName());
      const int statusWidth = painter.fontMetrics().horizontalAdvance(status);
      painter.setPen(QColor(toneColour(project.status.tone())));
      painter.drawText(row, Qt::AlignRight | Qt::AlignVCenter, status);
      // `right` is the right edge of the space still free, with 10 pixels between columns. At
      // width 600 a status 80 wide leaves 510; a size label 60 wide then covers 450 to 510 and
      // leaves 440.
      int right = w - statusWidth - 10;
      painter.setFont(small);
      painter.setPen(secondary);
      for (const auto& detail : {project.sizeLabel().value_or(""), project.source.applicationName}) {
        // An unknown size is skipped altogether, so it leaves no empty gap before the application
        // name.
        if (detail.empty()) continue;
        const QString value = qs(detail);
        const int width = painter.fontMetrics().horizontalAdvance(value);
        painter.drawText(QRect(right - width, y, width, kRowHeight), Qt::AlignRight | Qt::AlignVCenter, value);
        right -= width + 10;
      }
      painter.setFont(base);
      painter.setPen(colours.color(QPalette::WindowText));
      // In a very narrow widget `right` can fall below zero; the clamp then leaves the title no
      // room instead of a negative width.
      const QString title = painter.fontMetrics().elidedText(qs(project.source.title), Qt::ElideRight, std::max(0, right));
      painter.drawText(QRect(0, y, std::max(0, right), kRowHeight), Qt::AlignLeft | Qt::AlignVCenter, title);
      y += kRowHeight;
    }
  }
}

// Sets the timers up without starting them; showEvent() does that, so a page that was never shown
// asks the store for nothing.
DevicesPage::DevicesPage(AppStore& store, QWidget* parent) : WorkspacePage(parent), store_(store) {
  setObjectName("page-devices");
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // Asks the store for new data and draws nothing itself. What arrives is drawn when refresh()
  // finds a difference, or at the next timed redraw.
  refreshTimer_.setInterval(2500);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    store_.accountDeviceServices().refreshAccountDevices();
    store_.accountDeviceClones().refreshAccountDeviceCloneRequests();
  });
  redrawTimer_.setInterval(5000);
  // Rebuilds without comparing, since "5 min ago" and a snapshot's freshness change with the clock
  // while the store's data stays equal.
  connect(&redrawTimer_, &QTimer::timeout, this, [this] { rebuild(); });
}

// Gathers the store values whose change must redraw the page. A new value that the page draws
// belongs here too, otherwise refresh() takes the page for current and the value waits for the
// timed redraw. The first part is filled by position, so its order must follow the struct's
// fields.
DevicesPage::Inputs DevicesPage::Inputs::of(const AppStore& store) {
  const auto& d = store.accountDeviceServices();
  Inputs inputs{d.accountDevices(),
                d.currentAccountDeviceID(),
                d.isAccountDevicesBusy(),
                d.accountDeviceConnectionState(),
                d.accountDevicesActionError(),
                d.accountDevicesServiceError(),
                d.accountDeviceRenameTargetIDs(),
                d.accountDeviceUnlinkTargetIDs(),
                std::nullopt};
  // Left empty until this device's public identity is present, so its arrival counts as a change.
  if (const auto& identity = d.currentAccountDevicePublicIdentity()) inputs.pairingCode = identity->pairingCode();
  const auto& clones = store.accountDeviceClones();
  inputs.cloneRequests = clones.accountDeviceCloneRequests();
  inputs.cloneMessages = clones.accountDeviceCloneMessages();
  inputs.cloneBusy = clones.accountDeviceCloneBusyIDs();
  inputs.cloneProgress = clones.accountDeviceCloneProgressStates();
  inputs.actionPending = d.accountDeviceActionTargetIDs();
  inputs.actionMessages = d.accountDeviceActionMessages();
  return inputs;
}

void DevicesPage::refresh(AppStore&) {
  auto inputs = Inputs::of(store_);
  // Equal inputs keep the widgets, and with them the scroll position and a text selection. Before
  // the first build `shown_` is empty, so that call goes through.
  if (shown_ && *shown_ == inputs) return;
  rebuild(std::move(inputs));
}

void DevicesPage::showEvent(QShowEvent* event) {
  WorkspacePage::showEvent(event);
  // Asks at once, as the timer's first tick comes only after 2.5 seconds.
  store_.accountDeviceServices().refreshAccountDevices();
  store_.accountDeviceClones().refreshAccountDeviceCloneRequests();
  refreshTimer_.start();
  redrawTimer_.start();
}

void DevicesPage::hideEvent(QHideEvent* event) {
  // A hidden page neither asks for data nor redraws; showEvent() catches up.
  refreshTimer_.stop();
  redrawTimer_.stop();
  WorkspacePage::hideEvent(event);
}

void DevicesPage::resizeEvent(QResizeEvent* event) {
  WorkspacePage::resizeEvent(event);
  // Only crossing the 840 pixel limit matters: going from 900 to 850 keeps the page, going on to
  // 830 swaps the sidebar for the picker.
  if ((width() >= 840) != wideLayout_) rebuild();
}

// Builds the page anew from the store; `inputs` is a snapshot the caller already took, to save
// taking it twice. Selection and sidebar reuse are settled before the old widgets go, and painting
// is off in between.
void DevicesPage::rebuild(std::optional<Inputs> inputs) {
  // A redraw replaces every button: one held down (a mouse press, or an assistive technology's
  // press, which clicks 100 ms later) would lose its click, so the redraw waits for its release.
  for (auto* button : findChildren<QAbstractButton*>()) {
    if (!button->isDown()) continue;
    // The flag keeps one retry pending however many redraws are asked for meanwhile. The retry
    // comes back here and waits another 150 ms if a button is still down.
    if (!rebuildAfterRelease_) {
      rebuildAfterRelease_ = true;
      QTimer::singleShot(150, this, [this] {
        rebuildAfterRelease_ = false;
        rebuild();
      });
    }
    // Leaves before `shown_` changes, so the page still counts as out of date. The given inputs
    // are dropped and the retry reads the store again.
    return;
  }
  shown_ = inputs ? std::move(*inputs) : Inputs::of(store_);
  // A width of zero counts as wide.
  wideLayout_ = width() >= 840 || width() == 0;
  const auto& services = store_.accountDeviceServices();
  const auto now = nowInstant();
  const auto& devices = services.accountDevices();
  const auto currentID = services.currentAccountDeviceID();
  const auto ordered = DevicesSelectionPolicy::orderedDeviceIDs(devices, currentID);
  // The policy compares the new order with the previous one, so the stored order may be
  // overwritten only after this call.
  const auto reconciled = DevicesSelectionPolicy::reconciledSelection(selectedDeviceID_, previousOrderedDeviceIDs_, ordered);
  selectedDeviceID_ = reconciled;
  previousOrderedDeviceIDs_ = ordered;
  const auto page = AccountDevicesPagePresentation::make(devices, currentID, now);
  // Puts the presentations in the policy's order, which the sidebar, the picker and the fallback
  // to the first device share. An id without a presentation is left out.
  std::vector<AccountDevicePresentation> presentations;
  for (const auto& id : ordered)
    for (const auto& p : page.devices)
      if (p.id() == id) presentations.push_back(p);
  const auto error = AccountDeviceErrorPresentationPolicy::visibleError(services.accountDevicesActionError(),
                                                                        services.accountDevicesServiceError());
  // Hides the half-built page. Each way out below this line must switch updates on again, as both
  // do.
  setUpdatesEnabled(false);
  // Rows read the same: the sidebar stays as it is (only its selection may move).
  std::string sidebarKey = selectedDeviceID_.value_or("") + "\n";
  // The key starts with the selected id, so a changed selection gives a new sidebar as well. A
  // further text shown in a row has to join the key, or a kept sidebar would show the old one.
  for (const auto& p : presentations)
    sidebarKey += p.id() + "\t" + p.displayName + "\t" + p.platformDisplayName + "\t" +
                  std::string(displayName(p.connectionStatus)) + "\t" + (p.isCurrent ? "1" : "0") + "\n";
  QWidget* keptSidebar = nullptr;
  if (sidebar_ && wideLayout_ && sidebarKey == sidebarKey_ && !presentations.empty()) {
    // Detached first, because clearLayout() would delete it along with the old body. The test for
    // an empty list matters too: that path returns without putting the sidebar back into a layout.
    keptSidebar = sidebar_;
    keptSidebar->setParent(nullptr);
  } else {
    // The old sidebar, if there is one, is deleted just below, so the pointer must not survive it.
    sidebar_ = nullptr;
  }
  clearLayout(layout_);
  if (presentations.empty()) {
    QWidget* state = nullptr;
    // With no devices an error comes before the loading state, and loading before "No devices
    // yet", so the list is called empty only when no error is shown and no loading is under way.
    if (error) {
      state = synchronizationError(*error);
    } else if (services.isAccountDevicesBusy() ||
               services.accountDeviceConnectionState() == AccountDeviceConnectionState::securing) {
      const bool securing = services.accountDeviceConnectionState() == AccountDeviceConnectionState::securing;
      state = centredState("⟳", "Loading devices…",
                           securing ? "Device synchronization continues automatically in the background."
                                    : "Device information will appear as soon as account synchronization completes.",
                           "devices-loading-state");
    } else {
      state = centredState("▭", "No devices yet", "Velmora devices connected to your account will appear here.",
                           "devices-empty-state");
    }
    layout_->addWidget(state, 0, Qt::AlignHCenter | Qt::AlignTop);
    layout_->addStretch(1);
    setUpdatesEnabled(true);
    return;
  }
  // Starts at the first device so that a missing selection still shows a card. The pointer goes
  // into the local vector, which must not change from here on.
  const AccountDevicePresentation* selected = &presentations.front();
  for (const auto& p : presentations)
    if (selectedDeviceID_ && p.id() == *selectedDeviceID_) selected = &p;

  auto* body = new QWidget;
  // The same code fills both shapes: sidebar and details side by side, or picker above details.
  QBoxLayout* split = wideLayout_ ? static_cast<QBoxLayout*>(new QHBoxLayout(body)) : new QVBoxLayout(body);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);
  if (wideLayout_) {
    sidebar_ = keptSidebar ? keptSidebar : sidebar(presentations);
    sidebarKey_ = sidebarKey;
    split->addWidget(sidebar_);
    split->addWidget(divider(true));
  } else {
    auto* picker = new QComboBox;
    picker->setObjectName("devices-compact-picker");
    for (const auto& p : presentations)
      picker->addItem(qs(p.displayName + (p.isCurrent ? " (This Mac)" : "")), qs(p.id()));
    // The picker was filled in the vector's order, so the distance from its start is the index:
    // the third device gives 2. Set before the signal is connected, or filling the picker would
    // itself cause a rebuild.
    picker->setCurrentIndex(static_cast<int>(selected - presentations.data()));
    connect(picker, &QComboBox::currentIndexChanged, this, [this, picker](int index) {
      // The item's data holds the device id, so the choice does not depend on positions that a
      // later update may move.
      selectedDeviceID_ = picker->itemData(index).toString().toStdString();
      identityExpanded_ = false;
      QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(18, 10, 18, 10);
    row->addWidget(picker);
    split->addLayout(row);
    split->addWidget(divider(false));
  }
  auto* scroll = new QScrollArea;
  scroll->setObjectName(qs("devices-detail-scroll-" + selected->id()));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* detail = new QWidget;
  detail->setObjectName(qs("devices-detail-" + selected->id()));
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(wideLayout_ ? 26 : 18, 20, wideLayout_ ? 26 : 18, 20);
  column->setSpacing(16);
  if (error) column->addWidget(synchronizationError(*error));
  column->addWidget(deviceCard(*selected));
  // The section's handlers refer to this page's own set, which outlives the widgets. The redraw is
  // posted because the clicked disclosure is among the widgets a rebuild deletes.
  if (auto* requests = cloneRequestsSection(store_, expandedCloneIdentityIDs_,
                                            [this] { QTimer::singleShot(0, this, [this] { rebuild(); }); }))
    column->addWidget(requests);
  column->addStretch(1);
  // The extra 52 are the wide layout's two side margins of 26, which leaves 880 for the content.
  detail->setMaximumWidth(880 + 52);
  scroll->setWidget(detail);
  split->addWidget(scroll, 1);
  layout_->addWidget(body);
  setUpdatesEnabled(true);
}

QWidget* DevicesPage::sidebar(const std::vector<AccountDevicePresentation>& devices) {
  auto* side = new QWidget;
  side->setObjectName("devices-sidebar");
  side->setFixedWidth(240);
  // One style sheet on the container covers all rows, which spares one per button.
  side->setStyleSheet(
      "QPushButton { text-align: left; padding: 6px 8px; border-radius: 6px; border: none; }"
      "QPushButton:checked { background: palette(highlight); color: palette(highlighted-text); }");
  auto* column = new QVBoxLayout(side);
  column->setContentsMargins(12, 14, 12, 14);
  column->setSpacing(4);
  bool otherHeader = false;
  auto* rows = new QButtonGroup(side);
  for (const auto& device : devices) {
    // The heading goes in once, before the first device that is not this Mac, so the split relies
    // on the order putting this Mac first.
    if (!device.isCurrent && !otherHeader) {
      otherHeader = true;
      column->addSpacing(8);
      auto* header = text("Other Devices", "devices-sidebar-other-section", "font-size: 11px; font-weight: 600;", true);
      column->addWidget(header);
    }
    auto* row = new QPushButton;
    row->setObjectName(qs("devices-sidebar-device-" + device.id()));
    row->setFlat(true);
    row->setCheckable(true);
    // Set before the signal is connected below, so building the sidebar does not trigger a
    // rebuild.
    row->setChecked(selectedDeviceID_ && *selectedDeviceID_ == device.id());
    const std::string subtitle = device.currentDeviceDisplayLabel().value_or(device.platformDisplayName) + " · " +
                                 std::string(displayName(device.connectionStatus));
    row->setText(glyphFor(device) + "  " + qs(device.displayName) + "\n     " + qs(subtitle));
    const std::string id = device.id();
    // Checked however it became checked: a click, the keyboard or an assistive technology's
    // toggle (which emits no click). One row is checked at a time.
    rows->addButton(row);
    connect(row, &QPushButton::toggled, this, [this, id](bool checked) {
      // Moving the selection toggles two rows; the one being unchecked is ignored, so there is a
      // single rebuild.
      if (!checked) return;
      selectedDeviceID_ = id;
      // An open rename field and an open identity belong to the device being left, so both are
      // closed.
      renamingDeviceID_.reset();
      identityExpanded_ = false;
      QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    column->addWidget(row);
  }
  column->addStretch(1);
  return side;
}

// Builds the selected device's card. `device` belongs to a list that ends with rebuild(), so the
// handlers capture copies of the id or the source and not the reference.
QWidget* DevicesPage::deviceCard(const AccountDevicePresentation& device) {
  auto& services = store_.accountDeviceServices();
  auto* frame = new QFrame;
  frame->setObjectName("devices-card");
  frame->setStyleSheet("QFrame#devices-card { background: palette(alternate-base); border-radius: 10px; }");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(12);

  // Header: name (or its rename field), badge, actions.
  const bool renamePending = services.accountDeviceRenameTargetIDs().contains(device.id());
  const bool unlinkPending = services.accountDeviceUnlinkTargetIDs().contains(device.id());
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(text(glyphFor(device), "devices-card-symbol", "font-size: 26px;"));
  header->setAlignment(Qt::AlignVCenter);
  // With no rename under way the optional is empty and equals no id, so the title shows.
  if (renamingDeviceID_ == device.id()) {
    // Starts from the device's source name, not from the display name prepared for the page.
    auto* field = new QLineEdit(qs(device.source.displayName));
    field->setObjectName("devices-rename-field");
    field->setPlaceholderText("Device name");
    const AccountDevice source = device.source;
    connect(field, &QLineEdit::returnPressed, this, [this, field, source] {
      // The text is read here, before the posted rebuild deletes the field.
      store_.accountDeviceServices().renameAccountDevice(source, field->text().toStdString());
      renamingDeviceID_.reset();
      QTimer::singleShot(0, this, [this] { rebuild(); });
    });
    header->addWidget(field, 1);
  } else {
    header->addWidget(text(qs(device.displayName), "devices-card-title", "font-size: 18px; font-weight: 600;"), 1);
  }
  if (const auto label = device.currentDeviceDisplayLabel()) {
    auto* badge = text(qs(*label), "devices-this-mac-badge");
    badge->setStyleSheet("font-size: 11px; font-weight: 600; padding: 2px 8px; border-radius: 8px;"
                         "background: rgba(0,122,255,0.14); color: #0a84ff;");
    header->addWidget(badge);
  }
  auto* rename = new QPushButton(renamePending ? "Renaming…" : "Rename device");
  rename->setObjectName("devices-rename-button");
  // A pending rename or unlink locks both buttons, so the two cannot run against each other.
  rename->setEnabled(!renamePending && !unlinkPending);
  connect(rename, &QPushButton::clicked, this, [this, id = device.id()] {
    renamingDeviceID_ = id;
    QTimer::singleShot(0, this, [this] { rebuild(); });
  });
  header->addWidget(rename);
  // Only another device whose fresh, active snapshot lists the action; checked again on the click,
  // as the snapshot may have gone stale since the card was drawn.
  const auto canRefresh = [](const AccountDevice& source, bool isCurrent) {
    return !isCurrent && source.session &&
           AccountDeviceSessionFreshness::allowsAction(*source.session, AccountDeviceActionID::refreshSnapshot, nowInstant());
  };
  if (canRefresh(device.source, device.isCurrent)) {
    auto* snapshot = new QPushButton("⟳ Request Snapshot");
    snapshot->setObjectName("devices-request-snapshot-button");
    snapshot->setToolTip("Request Snapshot");
    snapshot->setAccessibleName("Request Snapshot");
    snapshot->setEnabled(!services.accountDeviceActionTargetIDs().contains(device.id()));
    // The session tested on the click is the copy from when the card was drawn, while the time is
    // read anew. If it has expired by then, the click does nothing.
    connect(snapshot, &QPushButton::clicked, this, [this, canRefresh, source = device.source, isCurrent = device.isCurrent] {
      if (canRefresh(source, isCurrent)) store_.accountDeviceServices().requestAccountDeviceSnapshotRefresh(source);
    });
    header->addWidget(snapshot);
  }
  auto* unlink = new QPushButton(unlinkPending ? "Unlinking" : "Unlink");
  unlink->setObjectName("devices-unlink-button");
  unlink->setEnabled(!renamePending && !unlinkPending);
  connect(unlink, &QPushButton::clicked, this, [this, source = device.source] { confirmUnlink(source); });
  header->addWidget(unlink);
  column->addLayout(header);

  // Status line: platform, version, build, freshness, last seen.
  std::string facts = device.platformDisplayName;
  // A missing version or build drops its part together with the separator.
  if (device.applicationVersion.version) facts += " · Velmora " + *device.applicationVersion.version;
  if (const auto build = device.applicationVersion.userFacingBuild()) facts += " · Build " + *build;
  auto* status = new QHBoxLayout;
  status->setSpacing(12);
  status->addWidget(pill(qs(std::string(displayName(device.connectionStatus))), tone(device.connectionStatus),
                         "devices-connection-status"));
  status->addWidget(text(qs(facts), "devices-card-facts", "font-size: 12px;", true), 1);
  status->addWidget(text(qs("Last seen " + relative(device.lastSeenAt, nowInstant())), "devices-last-seen",
                         "font-size: 12px;", true));
  column->addLayout(status);

  // Projects by product, with their bounded status counts.
  column->addWidget(divider(false));
  if (device.projects.empty()) {
    // Tells a device that published a session without projects from one that has no session at
    // all.
    column->addWidget(text(device.source.session ? "No projects" : "No active IDE snapshot", "devices-no-projects",
                           "font-size: 12px;", true));
  } else {
    // At most four statuses are named and the rest is summed up: with 12 projects, visible counts
    // of 5, 3, 2 and 1 and a remainder of 1, the line starts with "12 projects" and ends with
    // "+1".
    const auto counts = device.projectSummary.boundedStatusCounts(4);
    std::string summary = std::to_string(device.projectSummary.total) +
                          (device.projectSummary.total == 1 ? " project" : " projects");
    for (const auto& entry : counts.visible) summary += " · " + std::to_string(entry.count) + " " + entry.status.displayName();
    if (counts.remainingProjectCount > 0) summary += " · +" + std::to_string(counts.remainingProjectCount);
    column->addWidget(text(qs(summary), "devices-project-summary", "font-size: 12px; font-weight: 600;"));
    auto* list = new DeviceProjectList(device.projectSections);
    list->setObjectName("devices-project-list");
    column->addWidget(list);
    // Sits inside the branch with projects, and is null when this Mac may not request a clone, so
    // the card then simply ends with the list.
    if (auto* ask = cloneRequestButtons(store_, device.source)) column->addWidget(ask);
  }

  // Transfer identity: a one-line trust status, expandable to the fingerprints and this Mac's code.
  column->addWidget(divider(false));
  const auto trusted = AccountClonePeerTrustPersistence::load(store_.userDefaults());
  // The stored peers are keyed by normalized id, so the device's id is normalized before the
  // lookup. No entry is passed on as nullopt, which is how the trust status learns that nothing
  // was confirmed.
  const auto entry = trusted.find(AccountClonePeerTrustPersistence::normalizedDeviceID(device.id()));
  const auto trust = AccountDeviceTransferTrustStatus::of(
      device.source, device.isCurrent,
      entry == trusted.end() ? std::nullopt : std::optional<AccountDeviceTransferFingerprints>(entry->second));
  auto* identityHeader = new QHBoxLayout;
  auto* disclosure = new QPushButton((identityExpanded_ ? "▾ " : "▸ ") + QString("Transfer Identity"));
  disclosure->setObjectName("devices-transfer-identity-toggle");
  disclosure->setFlat(true);
  disclosure->setToolTip(identityExpanded_ ? "Collapse transfer identity details."
                                           : "Expand to show device and transfer fingerprints.");
  connect(disclosure, &QPushButton::clicked, this, [this] {
    // One flag serves the whole page, which works because just one card shows at a time and
    // changing the selection clears it.
    identityExpanded_ = !identityExpanded_;
    QTimer::singleShot(0, this, [this] { rebuild(); });
  });
  identityHeader->addWidget(disclosure);
  identityHeader->addWidget(pill(qs(trust.text), trust.tone, "devices-transfer-identity-status"), 1);
  column->addLayout(identityHeader);
  if (identityExpanded_) {
    const auto identity = AccountDeviceTransferIdentity::make(device.source);
    const auto mono = QString("font-family: monospace; font-size: 11px;");
    const std::pair<QString, std::string> rows[] = {
        {"Device ID", device.id()},
        {"Encryption fingerprint", identity ? identity->fingerprints.encryption : "Unavailable"},
        {"Signing fingerprint", identity ? identity->fingerprints.signing : "Unavailable"}};
    for (const auto& [name, value] : rows) {
      column->addWidget(text(name, "devices-identity-label", "font-size: 11px;", true));
      auto* valueLabel = text(qs(value), "devices-identity-value", mono);
      valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
      column->addWidget(valueLabel);
    }
    const auto& local = services.currentAccountDevicePublicIdentity();
    // The code appears only on this Mac's own card, and only once its identity can be built and
    // its public identity is present. It is the code that the other device's pairing prompt asks
    // for.
    if (device.isCurrent && identity && local) {
      auto* codeRow = new QHBoxLayout;
      codeRow->addWidget(text("Pairing code", "devices-identity-label", "font-size: 11px;", true));
      codeRow->addWidget(text(qs(local->pairingCode()), "devices-pairing-code",
                              "font-family: monospace; font-size: 15px; font-weight: 600; letter-spacing: 1px;"),
                         1);
      auto* copy = new QPushButton("Copy pairing code");
      copy->setObjectName("devices-copy-pairing-code");
      copy->setToolTip("Copy pairing code to the clipboard.");
      // The code is copied into the handler because the services may replace the identity later.
      // The button keeps its new text until the next rebuild makes a fresh one.
      connect(copy, &QPushButton::clicked, this, [copy, code = local->pairingCode()] {
        QGuiApplication::clipboard()->setText(qs(code));
        copy->setText("Pairing code copied");
      });
      codeRow->addWidget(copy);
      column->addLayout(codeRow);
    }
  }
  const auto& actionMessages = services.accountDeviceActionMessages();
  // An empty message is treated like none, so no blank line is added.
  if (const auto m = actionMessages.find(device.id()); m != actionMessages.end() && !m->second.empty())
    column->addWidget(text(qs(m->second), "devices-action-message", "font-size: 12px;", true, true));
  return frame;
}

void DevicesPage::confirmUnlink(const AccountDevice& device) {
  const std::string trimmed(text::trim(device.displayName));
  // A name made of blanks would leave the button reading just "Unlink", so a general name takes
  // its place.
  const std::string name = trimmed.empty() ? "Unnamed device" : trimmed;
  const auto& services = store_.accountDeviceServices();
  QMessageBox box(this);
  box.setObjectName("devices-unlink-confirmation");
  box.setText("Unlink device?");
  // Stays null for this Mac, and the box then offers nothing but Cancel.
  QPushButton* unlink = nullptr;
  // This Mac's card offers no unlink here: signing out is where this Mac leaves the account.
  if (!services.isCurrentAccountDevice(device))
    unlink = box.addButton(qs("Unlink " + name), QMessageBox::DestructiveRole);
  box.addButton(QMessageBox::Cancel);
  box.exec();
  // The null test comes first so that a box without an unlink button cannot match. Cancel and
  // Escape leave the device linked.
  if (unlink != nullptr && box.clickedButton() == unlink) store_.accountDeviceServices().unlinkAccountDevice(device);
}

}  // namespace velmora::mac
