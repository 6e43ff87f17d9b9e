// The Security pane: its sections in order, and the pending security changes with their
// confirmations, resend and cancel.

#include "profile/account_profile_settings_view.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "profile/profile_components.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;

}  // namespace

// Stacks the Security pane from the cards made by the other build methods and fills the pending
// changes card itself. The widgets are kept in members, so buildPendingSection() has to run before
// refreshPending() touches them. Each refresh reads the requests, updates visibility and count,
// and recreates the request cards only if their key changed. The buttons on a card hand the
// request's id to the store and alter nothing locally; the result shows up through a later
// refresh.
QWidget* AccountProfileSettingsView::buildSecurityPane() {
  auto* pane = new QWidget;
  pane->setObjectName("profile-security-pane");
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  securityLoading_ = makeLoadingCard();
  securityFailure_ = makeFailureCard();
  column->addWidget(securityLoading_);
  column->addWidget(securityFailure_);

  column->addWidget(buildPendingSection());

  credentialRow_ = buildCredentialRow();
  column->addWidget(credentialRow_);

  // Passkeys and alerts share one row with equal stretch, so both get the same width. The top
  // alignment keeps the shorter card at its own height instead of stretching it to match its
  // neighbour.
  servicesRow_ = new QWidget;
  auto* services = new QHBoxLayout(servicesRow_);
  services->setContentsMargins(0, 0, 0, 0);
  services->setSpacing(16);
  services->addWidget(buildPasskeysSection(), 1, Qt::AlignTop);
  services->addWidget(buildAlertsSection(), 1, Qt::AlignTop);
  column->addWidget(servicesRow_);
  column->addWidget(buildSessionsSection());
  column->addWidget(buildEventsSection());
  return pane;
}

QWidget* AccountProfileSettingsView::buildPendingSection() {
  pendingSection_ = new ProfileSettingsSection("Pending Security Changes",
                                               "Open the secure links sent to your email addresses",
                                               P::secondaryLabel(palette()), "clock.badge.exclamationmark");
  pendingSection_->setObjectName("profile-pending-security-changes");
  // The zero is only a starting text; refreshPending() replaces it with the number of requests.
  pendingBadge_ = makeProfileBadge("0", profileAccentColor(palette()), "profile-pending-count");
  pendingSection_->setHeaderAccessory(pendingBadge_);
  pendingList_ = new ProfileRowList(10);
  pendingSection_->content()->addWidget(pendingList_);
  return pendingSection_;
}

// Visibility and badge are set on every call, ahead of the early return, because they also depend
// on state that the row key does not hold, such as the body presentation.
void AccountProfileSettingsView::refreshPending() {
  const auto pending = pendingRequests();
  const bool busy = store_.accountProfileSettings().isAccountProfileOperationBusy();
  // Two conditions must hold: the body shows the details, and there is at least one request. An
  // empty list hides the whole card instead of showing an empty state.
  pendingSection_->setVisible(bodyPresentation() == AccountProfileBodyPresentation::details && !pending.empty());
  pendingBadge_->setText(QString::number(pending.size()));
  // Holds what the cards draw, so a change in any of it rebuilds them. A request that can be
  // resent but not cancelled adds "10" after its email preview. The busy word leads because the
  // buttons take their enabled state only when they are built. With no requests the key is just
  // "busy" or "idle", and the loop below then adds no cards.
  std::string key = busy ? "busy" : "idle";
  for (const auto& request : pending)
    key += "|" + request.id + std::to_string(static_cast<int>(request.kind)) + request.newEmailPreview.value_or("") +
           std::to_string(request.canResend) + std::to_string(request.canCancel) + request.expiresAt +
           std::to_string(request.confirmations.size()) +
           [&] {
             // Adds purpose and status for each confirmation, so a link confirmed in one mailbox
             // redraws its card even if the request is otherwise unchanged.
             std::string c;
             for (const auto& confirmation : request.confirmations)
               c += std::to_string(static_cast<int>(confirmation.purpose)) +
                    std::to_string(static_cast<int>(confirmation.status));
             return c;
           }();
  if (!pendingList_->replaceRows(std::move(key))) return;
  for (const auto& request : pending) {
    // Only two presentations exist: any kind other than emailChange is shown as a password change.
    const bool isEmail = request.kind == AccountSecurityRequestKind::emailChange;
    auto* card = new QFrame;
    // Must be set before the style sheet, which reads it back for its selector. Selecting by this
    // name limits the background and border to the card's own frame, so the labels and widgets
    // inside do not inherit them.
    card->setObjectName(qs("profile-pending-" + request.id));
    card->setStyleSheet(QStringLiteral("#%1 { background: rgba(127,127,127,0.06); border: 1px solid "
                                       "rgba(255,149,0,0.14); border-radius: 13px; }")
                            .arg(card->objectName()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);
    auto* title = new QLabel(isEmail ? "Email change" : "Password change");
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    // The default text suits a password change, where one link goes to the current address. An
    // email change names the new address when a preview exists, and otherwise says that both
    // addresses received a link.
    std::string detail = "Secure link sent to your current email";
    if (isEmail)
      detail = request.newEmailPreview ? "New address " + *request.newEmailPreview
                                       : "Secure links sent to both email addresses";
    auto* texts = new QWidget;
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(2);
    textColumn->addWidget(title);
    textColumn->addWidget(makeProfileCaption(detail));
    auto* refreshOne = makeProfileButton("", "arrow.clockwise", ProfileButtonLook::compact,
                                         "profile-pending-" + request.id + "-refresh", true);
    refreshOne->setToolTip("Refresh this request");
    refreshOne->setAccessibleName(isEmail ? "Refresh email change" : "Refresh password change");
    refreshOne->setEnabled(!busy);
    // Copies the id, here and in the resend and cancel handlers, because the request belongs to a
    // list that is gone when this method returns.
    connect(refreshOne, &QPushButton::clicked, this,
            [this, id = request.id] { store_.accountProfileSettings().refreshAccountSecurityRequest(id); });
    auto* symbol = new QLabel(symbolGlyph(isEmail ? "envelope.fill" : "key.fill"));
    symbol->setFixedSize(30, 30);
    symbol->setAlignment(Qt::AlignCenter);
    auto* header = new QWidget;
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(10);
    headerRow->addWidget(symbol);
    headerRow->addWidget(texts, 1);
    headerRow->addWidget(makeProfileBadge("Waiting", systemColor(SystemColor::orange, palette())));
    headerRow->addWidget(refreshOne);
    column->addWidget(header);
    for (const auto& confirmation : request.confirmations) {
      const bool current = confirmation.purpose == AccountSecurityConfirmationPurpose::currentEmail;
      // Makes the object name unique within a request that has one confirmation per address:
      // request r1 gives profile-confirmation-status-r1-current_email and the same with new_email.
      // Both branches below use the same name, so the status can be found under it before and
      // after confirmation.
      const std::string purpose = current ? "current_email" : "new_email";
      // A confirmed address is reduced to one line. Any other status is treated as still waiting
      // and keeps the hint about opening the link.
      if (confirmation.status == AccountSecurityConfirmationStatus::confirmed) {
        auto* done = new QLabel(symbolGlyph("checkmark.circle.fill") + "  " +
                                (current ? "Current email confirmed" : "New email confirmed"));
        done->setObjectName(qs("profile-confirmation-status-" + request.id + "-" + purpose));
        column->addWidget(done);
      } else {
        auto* waiting = new QWidget;
        waiting->setObjectName(qs("profile-confirmation-status-" + request.id + "-" + purpose));
        auto* waitingColumn = new QVBoxLayout(waiting);
        waitingColumn->setContentsMargins(0, 0, 0, 0);
        waitingColumn->setSpacing(2);
        waitingColumn->addWidget(new QLabel(symbolGlyph("circle.dashed") + "  " +
                                            (current ? "Check your current email" : "Check your new email")));
        waitingColumn->addWidget(makeProfileCaption("Open the secure link in the email from Velmora"));
        column->addWidget(waiting);
      }
    }
    auto* actions = new QWidget;
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(
        makeProfileCaption("Expires " + profileUserDate(request.expiresAt, UserFacingDateTimeFormatter::Style::dateAndTime)));
    // The stretch takes the free width, leaving the expiry on the left and the buttons on the
    // right, whichever of them are present.
    actionRow->addStretch(1);
    // What the request does not permit is left out entirely, here and for Cancel below, while a
    // running operation only disables the button. A request with both flags false shows just its
    // expiry in this row.
    if (request.canResend) {
      auto* resend = makeProfileButton("Resend Link", "", ProfileButtonLook::glass,
                                       "profile-pending-" + request.id + "-resend");
      resend->setEnabled(!busy);
      connect(resend, &QPushButton::clicked, this,
              [this, id = request.id] { store_.accountProfileSettings().resendAccountSecurityRequest(id); });
      actionRow->addWidget(resend);
    }
    if (request.canCancel) {
      auto* cancel = makeProfileButton("Cancel", "", ProfileButtonLook::glass,
                                       "profile-pending-" + request.id + "-cancel");
      cancel->setEnabled(!busy);
      connect(cancel, &QPushButton::clicked, this,
              [this, id = request.id] { store_.accountProfileSettings().cancelAccountSecurityRequest(id); });
      actionRow->addWidget(cancel);
    }
    column->addWidget(actions);
    // Styled before the layout measures it, so the first frame is laid out right.
    card->ensurePolished();
    pendingList_->rows()->addWidget(card);
  }
}

}  // namespace velmora::mac
