// The account sessions with their filter, refresh and revocations, and the recent security events.

#include "profile/account_profile_settings_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "overview_controls.hpp"
#include "pages.hpp"
#include "preferences/mac_hardware_family.hpp"
#include "profile/profile_components.hpp"
#include "system_colors.hpp"
#include "qt_text.hpp"

namespace velmora::mac {

namespace {

namespace P = OverviewAppearancePalette;
namespace LS = AccountLoginSecurityPresentation;

}  // namespace

// Builds the two account activity lists and fills them from the store. The build methods create
// the fixed frame and leave the lists empty; the refresh methods read the store again on each call
// and add rows when replaceRows() accepts the key they compose. They use the widgets without a
// null test, so the build methods must have run first. The chosen filter is kept in sessionFilter_
// and takes effect at once, while revocations go through confirm() to the store and show up when a
// later refresh reads the changed sessions.
QWidget* AccountProfileSettingsView::buildSessionsSection() {
  sessionsSection_ = new ProfileSettingsSection("Account Sessions",
                                                "Short-lived access, absolute session deadlines, and device-bound "
                                                "revocation",
                                                P::secondaryLabel(palette()), "person.crop.circle.badge.clock");
  sessionsSection_->setObjectName("profile-login-security-sessions");
  sessionFilterMenu_ = new QToolButton;
  sessionFilterMenu_->setObjectName("profile-login-security-session-filter");
  sessionFilterMenu_->setAccessibleName("Account session filter");
  sessionFilterMenu_->setToolTip("Filter account sessions");
  sessionFilterMenu_->setPopupMode(QToolButton::InstantPopup);
  sessionFilterMenu_->setMinimumHeight(32);
  auto* filterMenu = new QMenu(sessionFilterMenu_);
  for (const auto filter : LS::kSessionFilters) {
    // The action text is the raw value itself, and refreshSessions() finds the entry to tick by
    // comparing that text with the current filter. A translated or reworded label here would leave
    // no entry matching.
    auto* action = filterMenu->addAction(qs(std::string(LS::rawValue(filter))));
    action->setCheckable(true);
    action->setObjectName(qs("profile-login-security-session-filter-" + std::string(LS::rawValue(filter))));
    // The filter is captured by value because the loop variable is gone by the time an entry is
    // picked. Picking a checkable entry also flips its own tick, so choosing the current filter
    // again unticks it until refreshSessions() sets all the ticks afresh.
    connect(action, &QAction::triggered, this, [this, filter] {
      sessionFilter_ = filter;
      refreshSessions();
    });
  }
  sessionFilterMenu_->setMenu(filterMenu);
  sessionsRefresh_ = makeProfileButton("", "arrow.clockwise", ProfileButtonLook::compact,
                                       "profile-login-security-refresh", true);
  sessionsRefresh_->setAccessibleName("Refresh account sessions");
  sessionsRefresh_->setToolTip("Refresh account sessions");
  // A click asks the store to load and changes no row itself. refreshSessions() disables the
  // button while the store reports busy.
  connect(sessionsRefresh_, &QPushButton::clicked, this, [this] { store_.accountLoginSecurity().loadAccountLoginSecurity(); });
  auto* accessory = profileRow({sessionFilterMenu_, sessionsRefresh_}, 8);
  sessionsSection_->setHeaderAccessory(accessory);
  sessionList_ = new ProfileRowList(0);
  sessionsSection_->content()->addWidget(sessionList_);
  return sessionsSection_;
}

// The list stays empty until refreshEvents() first runs, which then supplies either rows or a
// note.
QWidget* AccountProfileSettingsView::buildEventsSection() {
  eventsSection_ = new ProfileSettingsSection("Recent Security Events",
                                              "Approximate network signals are retained for a limited period",
                                              P::secondaryLabel(palette()), "checkmark.shield");
  eventsSection_->setObjectName("profile-login-security-events");
  eventList_ = new ProfileRowList(0);
  eventsSection_->content()->addWidget(eventList_);
  return eventsSection_;
}

// Works in two stages: the refresh button, the filter label and the ticks are updated on each
// call, the rows only after replaceRows() agrees. Rows are made from scratch, not patched, so
// whatever a row shows or enables is decided while it is built.
void AccountProfileSettingsView::refreshSessions() {
  const auto& sessions = store_.accountLoginSecurity().accountLoginSecuritySessions();
  const auto supported = store_.accountLoginSecurity().accountLoginSecurityIsSupported();
  const bool busy = store_.accountLoginSecurity().isAccountLoginSecurityBusy();
  // Revoking needs the device connection to be ready; reloading and filtering do not.
  const bool ready = store_.accountDeviceServices().accountDeviceConnectionState() == AccountDeviceConnectionState::ready;
  const auto& error = store_.accountLoginSecurity().accountLoginSecurityErrorMessage();
  sessionsRefresh_->setEnabled(!busy);
  sessionFilterMenu_->setText(symbolGlyph("line.3.horizontal.decrease") + "  " +
                              qs(std::string(LS::rawValue(sessionFilter_))));
  sessionFilterMenu_->setAccessibleDescription(qs(std::string(LS::rawValue(sessionFilter_))));
  // Has to come before the key test. Picking the filter that is already set leaves the key
  // unchanged, and the early return would then leave its entry unticked.
  for (auto* action : sessionFilterMenu_->menu()->actions())
    action->setChecked(action->text().toStdString() == LS::rawValue(sessionFilter_));
  // busy and ready belong in the key because the revoke buttons take their enabled state only when
  // built; without them a button could stay disabled after an operation ended. The has_value digit
  // keeps unknown support apart from a known answer, whatever the fallback turns into. An absent
  // error and an empty one add the same text, which fits, as neither draws an error line.
  std::string key = std::to_string(static_cast<int>(sessionFilter_)) + std::to_string(supported.value_or(2)) +
                    std::to_string(supported.has_value()) + std::to_string(busy) + std::to_string(ready) +
                    error.value_or("") + "|";
  // The whole list is used, not the filtered one, because Revoke Others depends on sessions the
  // filter may hide.
  for (const auto& s : sessions)
    key += s.id + std::to_string(static_cast<int>(s.state)) + std::to_string(s.current) + s.createdAt +
           s.platform.value_or("") + s.appVersion.value_or("") + s.deviceKind.value_or("") + ";";
  if (!sessionList_->replaceRows(std::move(key))) return;
  auto* layout = sessionList_->rows();
  // The error goes first and does not end the build: sessions the store still holds are listed
  // beneath it.
  if (error && !error->empty()) {
    auto* line = new QLabel(qs(*error));
    line->setObjectName("profile-login-security-error");
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette pal = line->palette();
    pal.setColor(QPalette::WindowText, systemColor(SystemColor::red, pal));
    line->setPalette(pal);
    layout->addWidget(line);
  }
  // This comparison fails both for a known no and for an answer not yet received, so the two bulk
  // buttons wait until support is confirmed.
  if (supported == true) {
    // Looks at the unfiltered sessions, so the button reflects what it would revoke, not what is
    // listed. With this Mac and one other active session, the revoked filter lists neither, yet
    // others is true. Once the other session is revoked, others is false and the button is
    // disabled.
    const bool others = std::any_of(sessions.begin(), sessions.end(), [](const auto& s) {
      return !s.current && s.state == AccountLoginSecuritySessionState::active;
    });
    auto* revokeOthers = makeProfileButton("Revoke Others", "", ProfileButtonLook::glass,
                                           "profile-login-security-revoke-others");
    revokeOthers->setEnabled(!busy && ready && others);
    connect(revokeOthers, &QPushButton::clicked, this, [this] {
      confirm("profile-revoke-others-confirmation", "Revoke every other session?",
              "This Mac stays signed in. Every other session will need to authenticate again.", "Revoke Other Sessions",
              [this] { store_.accountLoginSecurity().revokeOtherAccountLoginSecuritySessions(); });
    });
    auto* revokeAll = makeProfileButton("Sign Out Everywhere", "", ProfileButtonLook::glass,
                                        "profile-login-security-revoke-all");
    // Does not ask for other sessions, since this Mac's own session is revoked too.
    revokeAll->setEnabled(!busy && ready);
    connect(revokeAll, &QPushButton::clicked, this, [this] {
      confirm("profile-revoke-all-confirmation", "Sign out everywhere?",
              "All sessions, including this Mac, will be revoked immediately.", "Sign Out Everywhere",
              [this] { store_.accountLoginSecurity().revokeAllAccountLoginSecuritySessions(); });
    });
    for (auto* button : {revokeOthers, revokeAll}) {
      QPalette pal = button->palette();
      pal.setColor(QPalette::ButtonText, systemColor(SystemColor::red, pal));
      button->setPalette(pal);
    }
    layout->addWidget(profileRow({revokeOthers, revokeAll}, 8, true));
  }
  const auto filtered = LS::filteredSessions(sessions, sessionFilter_);
  auto note = [&](const std::string& text) { layout->addWidget(makeProfileCaption(text, "profile-login-security-note")); };
  // The notes run from the broadest cause to the narrowest, and the first match wins. Known lack
  // of support comes first, even if sessions are held. An empty store list is next, worded by
  // whether support is confirmed. Only then is the filter the cause: two active sessions under the
  // revoked filter give "No revoked sessions."
  if (supported == false) note("Session controls are not available on this server version.");
  else if (sessions.empty())
    note(supported == true ? "Session history is not available yet." : "Account sessions will appear automatically.");
  else if (filtered.empty())
    note(sessionFilter_ == LS::SessionFilter::all      ? "No account sessions."
         : sessionFilter_ == LS::SessionFilter::active ? "No active sessions."
                                                       : "No revoked sessions.");
  else {
    const auto model = MacHardwareFamilyResolver::currentModelIdentifier();
    // The cap applies after filtering, so sessions the filter drops use up no rows. Sessions past
    // the cap get neither a row nor a note.
    for (std::size_t i = 0; i < filtered.size() && i < LS::maximumSessionRows; ++i) {
      const auto& session = filtered[i];
      const bool active = session.state == AccountLoginSecuritySessionState::active;
      auto* line = new QWidget;
      line->setObjectName(qs("profile-login-security-session-row-" + session.id));
      auto* lineRow = new QHBoxLayout(line);
      lineRow->setContentsMargins(0, 7, 0, 7);
      lineRow->setSpacing(12);
      auto* symbol = new QLabel(symbolGlyph(LS::sessionSystemImageName(session, model)));
      symbol->setObjectName("profile-login-security-session-symbol");
      // The label's text is a glyph, so the property keeps the image name itself available on the
      // widget.
      symbol->setProperty("systemImage", qs(LS::sessionSystemImageName(session, model)));
      symbol->setFixedWidth(26);
      QPalette symbolPalette = symbol->palette();
      symbolPalette.setColor(QPalette::WindowText,
                             active ? profileAccentColor(symbolPalette) : P::secondaryLabel(symbolPalette));
      symbol->setPalette(symbolPalette);
      lineRow->addWidget(symbol, 0, Qt::AlignTop);
      auto* column = new QVBoxLayout;
      column->setSpacing(4);
      auto* title = new QLabel(qs(LS::sessionTitle(session)));
      QFont bold = title->font();
      bold.setWeight(QFont::DemiBold);
      title->setFont(bold);
      // This Mac keeps the accent colour whatever its state, matching the badge text below, which
      // names the Mac in place of the state.
      QColor badgeColor = profileAccentColor(palette());
      if (!session.current) {
        badgeColor = session.state == AccountLoginSecuritySessionState::active    ? systemColor(SystemColor::green, palette())
                     : session.state == AccountLoginSecuritySessionState::revoked ? systemColor(SystemColor::red, palette())
                                                                                  : P::secondaryLabel(palette());
      }
      column->addWidget(profileRow({title, makeProfileBadge(session.current ? "This Mac" : std::string(LS::stateName(session.state)),
                                          badgeColor)},
                            7));
      column->addWidget(makeProfileCaption(
          "Created " + profileUserDate(session.createdAt, UserFacingDateTimeFormatter::Style::dateAndTime)));
      if (const auto where = LS::location(session.country, session.asn, session.ipPrefix))
        column->addWidget(makeProfileCaption(*where));
      lineRow->addLayout(column, 1);
      // Ended sessions have nothing left to revoke, and in this section the current one is ended
      // through Sign Out Everywhere.
      if (active && !session.current) {
        auto* revoke = makeProfileButton("Revoke", "", ProfileButtonLook::glass,
                                         "profile-login-security-revoke-" + session.id);
        revoke->setEnabled(!(busy || !ready));
        // session refers into the filtered list, which is gone when this call returns, so the
        // handler keeps its own copy of the id. The inner lambda copies it again for the message
        // box, which can still be open after a refresh has replaced this row and its button.
        connect(revoke, &QPushButton::clicked, this, [this, id = session.id] {
          confirm("profile-revoke-session-confirmation", "Revoke this account session?",
                  "The selected device will need to authenticate again.", "Revoke Session",
                  [this, id] { store_.accountLoginSecurity().revokeAccountLoginSecuritySession(id); });
        });
        lineRow->addWidget(revoke, 0, Qt::AlignTop);
      }
      line->ensurePolished();
      layout->addWidget(line);
    }
  }
}

void AccountProfileSettingsView::refreshEvents() {
  const auto& events = store_.accountLoginSecurity().accountLoginSecurityEvents();
  const auto supported = store_.accountLoginSecurity().accountLoginSecurityIsSupported();
  // Only whether support is known goes into the key, since that is all the closing note depends
  // on.
  std::string key = std::to_string(supported.has_value()) + "|";
  for (const auto& e : events) key += e.id + e.eventType + e.outcome + e.risk + e.createdAt + ";";
  if (!eventList_->replaceRows(std::move(key))) return;
  auto* layout = eventList_->rows();
  std::size_t shown = 0;
  for (const auto& event : events) {
    if (!LS::shouldDisplayEvent(event)) continue;
    // Events skipped above do not count towards the limit. The comparison uses the value before
    // the increment: with a maximum of 3, the fourth displayable event finds shown at 3 and ends
    // the loop with three rows drawn.
    if (shown++ == LS::maximumEventRows) break;
    // An exact match: any other risk text, even an empty one, gets the ordinary shield and the
    // secondary colour.
    const bool elevated = event.risk == "elevated";
    auto* line = new QWidget;
    line->setObjectName(qs("profile-login-security-event-" + event.id));
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 6, 0, 6);
    lineRow->setSpacing(12);
    auto* symbol = new QLabel(symbolGlyph(elevated ? "exclamationmark.shield" : "checkmark.shield"));
    symbol->setFixedWidth(26);
    QPalette pal = symbol->palette();
    pal.setColor(QPalette::WindowText, elevated ? systemColor(SystemColor::orange, pal) : P::secondaryLabel(pal));
    symbol->setPalette(pal);
    lineRow->addWidget(symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* title = new QLabel(qs(LS::eventTitle(event.eventType)));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    auto* outcome = new QLabel(qs(LS::capitalizedWords(event.outcome)));
    QPalette outcomePalette = outcome->palette();
    // Compares the raw outcome, not the capitalized label; anything but this exact word is drawn
    // in orange.
    outcomePalette.setColor(QPalette::WindowText, event.outcome == "succeeded"
                                                      ? systemColor(SystemColor::green, outcomePalette)
                                                      : systemColor(SystemColor::orange, outcomePalette));
    outcome->setPalette(outcomePalette);
    column->addWidget(profileRow({title, outcome}, 7));
    column->addWidget(makeProfileCaption(LS::eventMetadata(event)));
    lineRow->addLayout(column, 1);
    lineRow->addWidget(makeProfileCaption(profileUserDate(event.createdAt, UserFacingDateTimeFormatter::Style::dateAndTime)),
                       0, Qt::AlignTop);
    line->ensurePolished();
    layout->addWidget(line);
  }
  // Also reached when events exist but none passes shouldDisplayEvent().
  if (shown == 0)
    layout->addWidget(makeProfileCaption(supported ? "No notable security events."
                                                   : "Security events will appear automatically.",
                                         "profile-login-security-events-note"));
}

}  // namespace velmora::mac
