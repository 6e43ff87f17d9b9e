#include "devices_clone_requests.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "account_devices/account_clone_request_presentation.hpp"
#include "text/text.hpp"

namespace velmora::mac {

namespace Presentation = AccountDeviceCloneRequestPresentation;
using Status = AccountDeviceCloneRequestStatus;

namespace {

QString str(const std::string& value) { return QString::fromStdString(value); }

// A secondary label takes the palette's secondary text colour (a style sheet has no role for it).
QLabel* label(const QString& value, const char* objectName, QString style = {}) {
  auto* l = new QLabel(value);
  l->setObjectName(objectName);
  l->setTextFormat(Qt::PlainText);
  if (style.contains("palette(placeholder-text)")) {
    style.replace("color: palette(placeholder-text);", "");
    l->setForegroundRole(QPalette::PlaceholderText);
  }
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

std::string deviceName(const std::vector<AccountDevice>& devices, const std::string& id, const std::string& fallback) {
  for (const auto& d : devices)
    if (d.id == id || text::ascii_iequals(d.id, id)) {
      const std::string name(text::trim(d.displayName));
      return name.empty() ? fallback : name;
    }
  return fallback;
}

QString statusColour(Status status) {
  switch (status) {
    case Status::pendingSourceAcceptance:
    case Status::pendingTargetAcceptance: return "#ff9500";
    case Status::readyForTransfer: return "#34c759";
    case Status::transferStarted:
    case Status::transferCompleted:
    case Status::completed: return "#0a84ff";
    default: return "#8e8e93";
  }
}

const char* stageName(AccountCloneTransferStage stage) {
  switch (stage) {
    case AccountCloneTransferStage::prepare: return "Prepare";
    case AccountCloneTransferStage::upload: return "Upload";
    case AccountCloneTransferStage::download: return "Download";
    case AccountCloneTransferStage::apply: return "Apply";
    case AccountCloneTransferStage::finalizing: return "Finalizing";
    case AccountCloneTransferStage::cancelling: return "Cancelling";
  }
  return "";
}

QPushButton* action(const QString& title, const std::string& objectName, bool enabled) {
  auto* b = new QPushButton(title);
  b->setObjectName(str(objectName));
  b->setEnabled(enabled);
  return b;
}

QWidget* row(AppStore& store, const AccountDeviceCloneRequest& request) {
  auto& clones = store.accountDeviceClones();
  const auto& devices = store.accountDeviceServices().accountDevices();
  const auto me = store.accountDeviceServices().currentAccountDeviceID();
  const bool busy = clones.accountDeviceCloneBusyIDs().contains(request.id);
  auto* frame = new QFrame;
  frame->setObjectName(str("devices-clone-request-" + request.id));
  frame->setStyleSheet("QFrame[objectName^=\"devices-clone-request-\"] { background: palette(base); border-radius: 7px; }");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  header->addWidget(label("⬇", "devices-clone-request-symbol", "font-size: 16px; font-weight: 600; color: #0a84ff;"),
                    0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  titles->addWidget(label(str(Presentation::displayTitle(request)), "devices-clone-request-title", "font-weight: 600;"));
  if (const auto subtitle = Presentation::displaySubtitle(request); !subtitle.empty())
    titles->addWidget(label(str(subtitle), "devices-clone-request-subtitle", "font-size: 11px; color: palette(placeholder-text);"));
  titles->addWidget(label(str(deviceName(devices, request.sourceDeviceID, "Source device") + " to " +
                              deviceName(devices, request.targetDeviceID, "Target device")),
                          "devices-clone-request-route", "font-size: 11px; color: palette(placeholder-text);"));
  header->addLayout(titles, 1);
  header->addWidget(label(str(Presentation::statusLabel(request)), "devices-clone-request-status",
                          "font-size: 11px; font-weight: 600; color: " + statusColour(request.status) + ";"),
                    0, Qt::AlignTop);
  if (Presentation::canDismiss(request)) {
    auto* dismiss = action("✕", "devices-clone-request-dismiss", !busy);
    dismiss->setToolTip("Dismiss clone request");
    dismiss->setAccessibleName("Dismiss clone request");
    dismiss->setFlat(true);
    QObject::connect(dismiss, &QPushButton::clicked, frame, [&store, request] {
      store.deviceTransfer().dismissAccountDeviceCloneRequest(request);
    });
    header->addWidget(dismiss, 0, Qt::AlignTop);
  }
  column->addLayout(header);

  auto* details = new QVBoxLayout;
  details->setContentsMargins(32, 0, 0, 0);
  details->setSpacing(4);
  const QString secondary = "font-size: 11px; color: palette(placeholder-text);";
  if (request.status == Status::readyForTransfer) {
    details->addWidget(label(str(std::string(Presentation::readyForTransferMessage)), "devices-clone-request-ready", secondary));
    if (request.databaseTransferRequested)
      details->addWidget(label(str(std::string(Presentation::sourceDatabaseTransferNote)), "devices-clone-request-database-note", secondary));
  }
  details->addWidget(label(str("Database: " + Presentation::databaseStatusLabel(request.databaseTransferStatus)),
                           "devices-clone-request-database", secondary));
  const auto& messages = clones.accountDeviceCloneMessages();
  if (const auto m = messages.find(request.id); m != messages.end() && !m->second.empty()) {
    auto* message = label(str(m->second), "devices-clone-request-message", secondary);
    message->setWordWrap(true);
    details->addWidget(message);
  }
  const auto& states = clones.accountDeviceCloneProgressStates();
  if (const auto p = states.find(request.id); p != states.end()) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    if (p->second.accountCloneStage) {
      const bool cancelling = *p->second.accountCloneStage == AccountCloneTransferStage::cancelling;
      const QString colour = cancelling ? "#ff9500" : "#0a84ff";
      line->addWidget(label(stageName(*p->second.accountCloneStage), "devices-clone-request-stage",
                            "font-size: 10px; font-weight: 600; padding: 3px 7px; border-radius: 8px; color: " + colour +
                                "; background: " + (cancelling ? "rgba(255,149,0,0.12)" : "rgba(10,132,255,0.12)") + ";"));
    }
    auto* bar = new QProgressBar;
    bar->setObjectName("devices-clone-request-progress");
    bar->setMaximumWidth(220);
    bar->setTextVisible(false);
    bar->setRange(0, p->second.fractionCompleted ? 1000 : 0);
    if (p->second.fractionCompleted) bar->setValue(static_cast<int>(*p->second.fractionCompleted * 1000));
    bar->setAccessibleName(str(p->second.message));
    bar->setAccessibleDescription(str(p->second.accessibilityValue()));
    line->addWidget(bar);
    line->addWidget(label(str(p->second.message + (p->second.displayPercent
                                                       ? " " + std::to_string(*p->second.displayPercent) + "%"
                                                       : std::string())),
                          "devices-clone-request-progress-text", secondary),
                    1);
    details->addLayout(line);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  const auto add = [&](QPushButton* b, std::function<void()> run) {
    QObject::connect(b, &QPushButton::clicked, frame, std::move(run));
    buttons->addWidget(b);
  };
  if (Presentation::canAccept(request, me))
    add(action("Accept", "devices-clone-request-accept", !busy),
        [&store, request] { store.deviceTransfer().acceptAccountDeviceCloneRequest(request); });
  if (Presentation::canReject(request, me))
    add(action("Reject", "devices-clone-request-reject", !busy),
        [&store, request, id = me.value_or("")] { store.deviceTransfer().submitAccountDeviceCloneDecision(request, "reject", id); });
  if (Presentation::canCancel(request, me) && !states.contains(request.id))
    add(action("Cancel Request", "devices-clone-request-cancel", !busy),
        [&store, request, id = me.value_or("")] { store.deviceTransfer().submitAccountDeviceCloneDecision(request, "cancel", id); });
  if (Presentation::canPrepareTransfer(request, me))
    add(action(str(std::string(Presentation::prepareEncryptedCloneTitle)), "devices-clone-request-prepare", !busy),
        [&store, request] { store.deviceTransfer().prepareAccountDeviceCloneTransfer(request); });
  if (Presentation::canDownloadTransfer(request, me))
    add(action(str(std::string(Presentation::downloadEncryptedCloneTitle)), "devices-clone-request-download", !busy),
        [&store, request] { store.deviceTransfer().downloadAccountDeviceCloneTransfer(request, std::nullopt, false); });
  if (busy && states.contains(request.id))
    add(action("Cancel operation", "devices-clone-request-cancel-operation", true),
        [&store, request] { store.deviceTransfer().cancelAccountDeviceCloneOperation(request); });
  buttons->addStretch(1);
  details->addLayout(buttons);
  column->addLayout(details);
  return frame;
}

}  // namespace

QWidget* cloneRequestsSection(AppStore& store) {
  const auto& requests = store.accountDeviceClones().accountDeviceCloneRequests();
  if (requests.empty()) return nullptr;
  auto* frame = new QFrame;
  frame->setObjectName("devices-clone-requests");
  frame->setStyleSheet("QFrame#devices-clone-requests { background: palette(alternate-base); border-radius: 10px; }");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(20, 18, 20, 18);
  column->setSpacing(8);
  column->addWidget(label("Clone Requests", "devices-clone-requests-title", "font-size: 14px; font-weight: 600;"));
  for (const auto& request : requests) column->addWidget(row(store, request));
  return frame;
}

QWidget* cloneRequestButtons(AppStore& store, const AccountDevice& device) {
  const auto me = store.accountDeviceServices().currentAccountDeviceID();
  if (!Presentation::canRequestClone(device, me)) return nullptr;
  auto* box = new QWidget;
  box->setObjectName("devices-clone-request-buttons");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  const auto& busy = store.accountDeviceClones().accountDeviceCloneBusyIDs();
  const auto& messages = store.accountDeviceClones().accountDeviceCloneMessages();
  for (const auto& ide : device.session->ideInstances) {
    const std::string key = Presentation::cloneRequestButtonID(device.id, ide.id);
    auto* line = new QHBoxLayout;
    line->addWidget(label(str(ide.title), "devices-clone-request-project"), 1);
    if (const auto m = messages.find(key); m != messages.end())
      line->addWidget(label(str(m->second), "devices-clone-request-button-message", "font-size: 11px; color: palette(placeholder-text);"));
    auto* ask = action(str(std::string(Presentation::requestCloneTitle)), key, !busy.contains(key));
    QObject::connect(ask, &QPushButton::clicked, box, [&store, device, id = ide.id] {
      store.deviceTransfer().requestAccountDeviceCloneToCurrentDevice(device, id, false);
    });
    line->addWidget(ask);
    column->addLayout(line);
  }
  return box;
}

}  // namespace velmora::mac
