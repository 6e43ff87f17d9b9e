/*
 * Turns the store's clone state into freshly built widgets and keeps none of them between draws.
 * The section makes one row per request, looking up devices, busy ids, messages and progress by
 * id, while the set of opened identities stays with the caller. Action handlers hold the store by
 * reference and the request or device by value, and pass the click to the store's transfer
 * service; the result shows when the caller draws again. The caller takes ownership of a returned
 * widget, and a null result means there is nothing to add.
 */
#include "devices_clone_requests.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <QLocale>
#include <QTimeZone>
#include <algorithm>

#include "account_devices/account_clone_request_presentation.hpp"
#include "account_devices/account_device_records.hpp"
#include "account_devices/device_transfer_identity.hpp"
#include "preferences/user_facing_date_time.hpp"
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
  // Plain text keeps markup in a device name, title or message from being interpreted; it shows as
  // typed.
  l->setTextFormat(Qt::PlainText);
  // The colour is cut out of the style before the role is set, since a style sheet colour would
  // win over the palette. "font-size: 11px; color: palette(placeholder-text);" leaves just the
  // font size. The cut matches the declaration letter for letter, so callers must keep this
  // spacing and the closing semicolon.
  if (style.contains("palette(placeholder-text)")) {
    style.replace("color: palette(placeholder-text);", "");
    l->setForegroundRole(QPalette::PlaceholderText);
  }
  if (!style.isEmpty()) l->setStyleSheet(style);
  return l;
}

// Exact id first; ids that differ only in letter case name the same device.
const AccountDevice* findDevice(const std::vector<AccountDevice>& devices, const std::string& id) {
  // The result points into the caller's vector and is good for as long as that vector is
  // unchanged.
  for (const auto& d : devices)
    if (d.id == id) return &d;
  for (const auto& d : devices)
    if (text::ascii_iequals(d.id, id)) return &d;
  return nullptr;
}

// A missing device and a name of blanks both give the fallback, so a request still reads "Source
// device to Target device" when neither end is listed.
std::string deviceName(const AccountDevice* device, const std::string& fallback) {
  const std::string name(device ? text::trim(device->displayName) : std::string_view());
  return name.empty() ? fallback : name;
}

// The first that holds: this Mac, a peer whose published fingerprints are the trusted ones, a
// trusted peer whose keys changed since, a peer never confirmed.
std::pair<const char*, QString> trustStatus(const std::string& deviceID,
                                            const std::optional<AccountDeviceTransferIdentity>& identity,
                                            const std::map<std::string, AccountDeviceTransferFingerprints>& trusted,
                                            const std::optional<std::string>& currentDeviceID) {
  // The empty colour tells identityBlock to use the secondary text colour. This test comes first
  // because this Mac needs no entry among the trusted peers.
  if (currentDeviceID && text::ascii_iequals(*currentDeviceID, deviceID)) return {"Current device identity", {}};
  // Entries are keyed by the normalized id, so a lookup with the raw id could miss a trusted peer.
  const auto entry = trusted.find(AccountClonePeerTrustPersistence::normalizedDeviceID(deviceID));
  if (entry == trusted.end()) return {"Peer confirmation required", "#ff9500"};
  // Both an identity and equal fingerprints are needed. A trusted peer with no identity to compare
  // falls through to the reconfirmation line, so a missing key does not read as trusted.
  if (identity && identity->fingerprints == entry->second) return {"Explicitly trusted peer identity", "#34c759"};
  return {"Peer fingerprints changed - reconfirmation required", "#ff9500"};
}

QString statusColour(Status status) {
  // Orange waits for somebody's acceptance, green can start, blue is under way or done, and
  // whatever is not listed is grey.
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
  // With no default case, a compiler that checks enum switches can point out a newly added stage.
  // The empty string below serves values outside the listed ones.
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

// The button comes without a parent or a handler: the caller connects it and a layout adopts it.
QPushButton* action(const QString& title, const std::string& objectName, bool enabled) {
  auto* b = new QPushButton(title);
  b->setObjectName(str(objectName));
  b->setEnabled(enabled);
  return b;
}

// Role, device id, both fingerprints (selectable) and the trust status of one end of a request.
QWidget* identityBlock(const char* role, const std::string& deviceID,
                       const std::optional<AccountDeviceTransferIdentity>& identity,
                       const std::map<std::string, AccountDeviceTransferFingerprints>& trusted,
                       const std::optional<std::string>& currentDeviceID) {
  auto* box = new QWidget;
  // The role is compared by its text, so a value other than exactly "Source" is named as the
  // target.
  box->setObjectName(QString("devices-clone-request-identity-") + (std::string_view(role) == "Source" ? "source" : "target"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  const QString mono = "font-family: monospace; font-size: 10px;";
  // Applies to the two fingerprint lines: secondary when an identity exists, red when they read
  // "Unavailable". The device id line keeps the normal text colour.
  const QString missing = identity ? " color: palette(placeholder-text);" : " color: #ff3b30;";
  const std::string r(role);
  const std::pair<std::string, QString> lines[] = {
      {r + " device ID: " + deviceID, mono},
      {r + " encryption fingerprint: " + (identity ? identity->fingerprints.encryption : "Unavailable"), mono + missing},
      {r + " signing fingerprint: " + (identity ? identity->fingerprints.signing : "Unavailable"), mono + missing}};
  for (const auto& [line, style] : lines) {
    auto* l = label(str(line), "devices-clone-request-identity-line", style);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(l);
  }
  // The identity passed here is the one printed above, so the trust line speaks of the
  // fingerprints the user sees.
  const auto [status, colour] = trustStatus(deviceID, identity, trusted, currentDeviceID);
  column->addWidget(label(status, "devices-clone-request-trust",
                          mono + " font-weight: 600;" +
                              (colour.isEmpty() ? QString(" color: palette(placeholder-text);") : " color: " + colour + ";")));
  return box;
}

// Builds one request's row from top to bottom: header, ready note, database line, identity,
// message, progress, buttons. The references and pointers into the store serve this build alone;
// what a later click needs is copied into its handler, because the store may have replaced its
// lists by then.
QWidget* row(AppStore& store, const AccountDeviceCloneRequest& request, bool identityExpanded,
             const std::function<void()>& toggleIdentity) {
  auto& clones = store.accountDeviceClones();
  const auto& devices = store.accountDeviceServices().accountDevices();
  const auto me = store.accountDeviceServices().currentAccountDeviceID();
  // While the request is busy its action buttons are disabled, and the last button slot shows a
  // cancel button or a spinner instead.
  const bool busy = clones.accountDeviceCloneBusyIDs().contains(request.id);
  const AccountDevice* source = findDevice(devices, request.sourceDeviceID);
  const AccountDevice* target = findDevice(devices, request.targetDeviceID);
  auto* frame = new QFrame;
  frame->setObjectName(str("devices-clone-request-" + request.id));
  // Matches by prefix because each row's object name ends in its own request id.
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
  titles->addWidget(label(str(deviceName(source, "Source device") + " to " + deviceName(target, "Target device")),
                          "devices-clone-request-route", "font-size: 11px; color: palette(placeholder-text);"));
  header->addLayout(titles, 1);
  auto* trailing = new QVBoxLayout;
  trailing->setSpacing(2);
  auto* statusLine = new QHBoxLayout;
  statusLine->setSpacing(6);
  statusLine->addWidget(label(str(Presentation::statusLabel(request)), "devices-clone-request-status",
                              "font-size: 11px; font-weight: 600; color: " + statusColour(request.status) + ";"));
  if (Presentation::canDismiss(request)) {
    auto* dismiss = action("✕", "devices-clone-request-dismiss", !busy);
    dismiss->setToolTip("Dismiss clone request");
    dismiss->setAccessibleName("Dismiss clone request");
    dismiss->setFlat(true);
    dismiss->setFixedSize(20, 20);
    // The row's frame is the connection's context, here and for the buttons below, so a handler
    // goes away with its row.
    QObject::connect(dismiss, &QPushButton::clicked, frame, [&store, request] {
      store.deviceTransfer().dismissAccountDeviceCloneRequest(request);
    });
    statusLine->addWidget(dismiss);
  }
  trailing->addLayout(statusLine);
  // Serves as a yes or no test for a finished request; the time shown is the request's own
  // updatedAt. When the formatter yields no text, the line is left out.
  if (Presentation::terminalUpdatedAt(request)) {
    const auto when = UserFacingDateTimeFormatter::string(request.updatedAt, UserFacingDateTimeFormatter::Style::dateAndTime,
                                                          QLocale::system().name().toStdString(),
                                                          QTimeZone::systemTimeZoneId().toStdString());
    if (when) {
      auto* finished = label(str("Finished " + *when), "devices-clone-request-finished",
                             "font-size: 10px; color: palette(placeholder-text);");
      finished->setAlignment(Qt::AlignRight);
      trailing->addWidget(finished);
    }
  }
  header->addLayout(trailing);
  // Comes after addLayout because a layout can align an item only once it contains it.
  header->setAlignment(trailing, Qt::AlignTop);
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

  // Stays enabled while the request is busy, since opening the identity changes nothing in the
  // store.
  auto* disclosure = action((identityExpanded ? "▾ " : "▸ ") + QString("Transfer Identity"),
                            "clone-request-transfer-identity-" + request.id, true);
  disclosure->setFlat(true);
  disclosure->setStyleSheet("text-align: left; font-size: 12px; padding: 0;");
  disclosure->setAccessibleDescription(identityExpanded ? "Collapse transfer identity details."
                                                        : "Expand to show device and transfer fingerprints.");
  QObject::connect(disclosure, &QPushButton::clicked, frame, toggleIdentity);
  details->addWidget(disclosure, 0, Qt::AlignLeft);
  if (identityExpanded) {
    // The trusted fingerprints are loaded only for an open disclosure, so collapsed rows cost no
    // read of the user defaults, and each redraw of an open one picks up a changed trust.
    const auto trusted = AccountClonePeerTrustPersistence::load(store.userDefaults());
    const auto identityOf = [](const AccountDevice* device) {
      // An end that is not in the device list has no identity, so its fingerprints read
      // "Unavailable" while its id still shows from the request.
      return device ? AccountDeviceTransferIdentity::make(*device) : std::nullopt;
    };
    auto* identities = new QVBoxLayout;
    identities->setContentsMargins(20, 6, 0, 0);
    identities->setSpacing(5);
    identities->addWidget(identityBlock("Source", request.sourceDeviceID, identityOf(source), trusted, me));
    identities->addWidget(identityBlock("Target", request.targetDeviceID, identityOf(target), trusted, me));
    details->addLayout(identities);
  }

  const auto& messages = clones.accountDeviceCloneMessages();
  if (const auto m = messages.find(request.id); m != messages.end() && !m->second.empty()) {
    auto* message = label(str(m->second), "devices-clone-request-message", secondary);
    message->setWordWrap(true);
    details->addWidget(message);
  }
  const auto& states = clones.accountDeviceCloneProgressStates();
  const auto progress = states.find(request.id);
  // Null both when no progress is recorded and when the progress carries no stage. It points into
  // the store's map, so it must not be captured by a handler.
  const AccountCloneTransferStage* stage =
      progress != states.end() && progress->second.accountCloneStage ? &*progress->second.accountCloneStage : nullptr;
  if (progress != states.end()) {
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    if (stage) {
      const bool cancelling = *stage == AccountCloneTransferStage::cancelling;
      const QString colour = cancelling ? "#ff9500" : "#0a84ff";
      line->addWidget(label(stageName(*stage), "devices-clone-request-stage",
                            "font-size: 10px; font-weight: 600; padding: 3px 7px; border-radius: 8px; color: " + colour +
                                "; background: " + (cancelling ? "rgba(255,149,0,0.12)" : "rgba(10,132,255,0.12)") + ";"));
    }
    auto* bar = new QProgressBar;
    bar->setObjectName("devices-clone-request-progress");
    bar->setMaximumWidth(220);
    bar->setTextVisible(false);
    // With a known fraction the bar runs from 0 to 1000, so 0.425 becomes 425; the cast cuts the
    // rest off. Without one the range is 0 to 0, which Qt draws as a bar of unknown length.
    bar->setRange(0, progress->second.fractionCompleted ? 1000 : 0);
    if (progress->second.fractionCompleted) bar->setValue(static_cast<int>(*progress->second.fractionCompleted * 1000));
    bar->setAccessibleName(str(progress->second.message));
    bar->setAccessibleDescription(str(progress->second.accessibilityValue()));
    line->addWidget(bar);
    // A displayPercent of 42 adds " 42%" to the message; without one the message stands alone.
    line->addWidget(label(str(progress->second.message + (progress->second.displayPercent
                                                              ? " " + std::to_string(*progress->second.displayPercent) + "%"
                                                              : std::string())),
                          "devices-clone-request-progress-text", secondary),
                    1);
    details->addLayout(line);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  // The spinner goes through here too with an empty function. It is no QPushButton, so the cast
  // fails and that function is never connected.
  const auto add = [&](QWidget* b, std::function<void()> run) {
    if (auto* button = qobject_cast<QPushButton*>(b)) QObject::connect(button, &QPushButton::clicked, frame, std::move(run));
    buttons->addWidget(b);
  };
  // Each permission is asked on its own, so several buttons can stand side by side. The id of this
  // device may be missing and goes to the checks as an optional.
  if (Presentation::canAccept(request, me))
    add(action("Accept", "devices-clone-request-accept", !busy),
        [&store, request] { store.deviceTransfer().acceptAccountDeviceCloneRequest(request); });
  // Reject and cancel share one store call and differ in the decision word, which goes along with
  // this device's id as it was when the row was drawn.
  if (Presentation::canReject(request, me))
    add(action("Reject", "devices-clone-request-reject", !busy),
        [&store, request, id = me.value_or("")] { store.deviceTransfer().submitAccountDeviceCloneDecision(request, "reject", id); });
  if (Presentation::canCancel(request, me))
    add(action("Cancel", "devices-clone-request-cancel", !busy),
        [&store, request, id = me.value_or("")] { store.deviceTransfer().submitAccountDeviceCloneDecision(request, "cancel", id); });
  if (Presentation::canPrepareTransfer(request, me))
    add(action(str(std::string(Presentation::prepareEncryptedCloneTitle)), "devices-clone-request-prepare", !busy),
        [&store, request] { store.deviceTransfer().prepareAccountDeviceCloneTransfer(request); });
  if (Presentation::canDownloadTransfer(request, me))
    add(action(str(std::string(Presentation::downloadEncryptedCloneTitle)), "devices-clone-request-download", !busy),
        [&store, request] { store.deviceTransfer().downloadAccountDeviceCloneTransfer(request, std::nullopt, false); });
  // A running operation with progress can be cancelled until it reaches the finalizing or
  // cancelling stage. From then on the button stays as a disabled label: upload gives an enabled
  // "Cancel operation", finalizing a disabled "Finalizing".
  if (busy && progress != states.end()) {
    const bool finalizing = stage && *stage == AccountCloneTransferStage::finalizing;
    const bool cancelling = stage && *stage == AccountCloneTransferStage::cancelling;
    const char* title = finalizing ? "Finalizing" : cancelling ? "Cancelling" : "Cancel operation";
    auto* cancel = action(title, "devices-clone-request-cancel-operation", !finalizing && !cancelling);
    cancel->setStyleSheet("color: #ff3b30;");
    add(cancel, [&store, request] { store.deviceTransfer().cancelAccountDeviceCloneOperation(request); });
  } else if (busy) {
    // Busy but with no progress recorded: there is no stage to name, so a small endless bar stands
    // in for the cancel button.
    auto* spinner = new QProgressBar;
    spinner->setObjectName("devices-clone-request-busy");
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 16);
    add(spinner, {});
  }
  buttons->addStretch(1);
  details->addLayout(buttons);
  column->addLayout(details);
  return frame;
}

}  // namespace

// The set is held by reference in the rows' handlers, so it must outlive the returned widget.
QWidget* cloneRequestsSection(AppStore& store, std::set<std::string>& expandedIdentityIDs,
                              const std::function<void()>& redraw) {
  const auto& requests = store.accountDeviceClones().accountDeviceCloneRequests();
  // A row's disclosure ends with its request.
  std::erase_if(expandedIdentityIDs, [&](const std::string& id) {
    return std::none_of(requests.begin(), requests.end(), [&](const auto& r) { return r.id == id; });
  });
  // The pruning above runs before this return, so a list that became empty also empties the set.
  if (requests.empty()) return nullptr;
  auto* frame = new QFrame;
  frame->setObjectName("devices-clone-requests");
  frame->setStyleSheet("QFrame#devices-clone-requests { background: palette(alternate-base); border-radius: 10px; }");
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(20, 18, 20, 18);
  column->setSpacing(8);
  column->addWidget(label("Clone Requests", "devices-clone-requests-title", "font-size: 14px; font-weight: 600;"));
  for (const auto& request : requests) {
    const bool expanded = expandedIdentityIDs.contains(request.id);
    // The click flips the state the row was drawn with, captured as `expanded`. `redraw` is called
    // from inside the button's own click, so it must put off any rebuild that deletes the row
    // until the handler has returned.
    column->addWidget(row(store, request, expanded, [&expandedIdentityIDs, redraw, id = request.id, expanded] {
      if (expanded) expandedIdentityIDs.erase(id);
      else expandedIdentityIDs.insert(id);
      redraw();
    }));
  }
  return frame;
}

QWidget* cloneRequestButtons(AppStore& store, const AccountDevice& device) {
  const auto me = store.accountDeviceServices().currentAccountDeviceID();
  // The loop below dereferences the device's session without a test of its own, so it relies on
  // canRequestClone refusing a device that has none.
  if (!Presentation::canRequestClone(device, me)) return nullptr;
  auto* box = new QWidget;
  box->setObjectName("devices-clone-request-buttons");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  const auto& busy = store.accountDeviceClones().accountDeviceCloneBusyIDs();
  const auto& messages = store.accountDeviceClones().accountDeviceCloneMessages();
  for (const auto& ide : device.session->ideInstances) {
    // One key made from the device and project ids finds the button's message and busy mark and
    // also names the button, so two projects of one device do not share a state.
    const std::string key = Presentation::cloneRequestButtonID(device.id, ide.id);
    auto* line = new QHBoxLayout;
    line->addWidget(label(str(ide.title), "devices-clone-request-project"), 1);
    if (const auto m = messages.find(key); m != messages.end())
      line->addWidget(label(str(m->second), "devices-clone-request-button-message", "font-size: 11px; color: palette(placeholder-text);"));
    auto* ask = action(str(std::string(Presentation::requestCloneTitle)), key, !busy.contains(key));
    // The device is copied into the handler because the list it came from may be replaced before
    // the click.
    QObject::connect(ask, &QPushButton::clicked, box, [&store, device, id = ide.id] {
      store.deviceTransfer().requestAccountDeviceCloneToCurrentDevice(device, id, false);
    });
    line->addWidget(ask);
    column->addLayout(line);
  }
  return box;
}

}  // namespace velmora::mac
