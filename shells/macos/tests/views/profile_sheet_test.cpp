// The profile and security sheet and the support form over a real store on the manual actor: the
// loading, failure and loaded cards; the hero; "Save Changes" and the display-name suggestion
// through typing; the change forms' messages as focus moves; the session filter, the 12-row cap
// and the revoke controls; hidden routine events; pending changes; "Log Out" closing the sheet
// before it signs out; the photo menu by keyboard; the support form's attachments across batches,
// refusals and previews, and a send whose failure shows the store's sentence. With
// VELMORA_SCREENSHOT_DIR set, profile-account.png, profile-security.png and support-form.png are
// saved there at the screen's scale ("-dark" with VELMORA_SCREENSHOT_APPEARANCE=dark).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "appearance_bridge.hpp"
#include "profile/account_profile_settings_view.hpp"
#include "profile/account_support_view.hpp"
#include "qt_application.hpp"
#include "account_client/account_client.hpp"
#include "notifications/system_notification_delivery.hpp"
#include "platform/desktop_notifications/freedesktop_notifications.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"
#include "shell/build_mode.hpp"
#include "support/account_service.hpp"
#include "support/notification_bus.hpp"
#include "support/store_harness.hpp"
#include <nlohmann/json.hpp>

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::isoAfter;
using testing::application;
using testing::FakeAccountService;

// Does nothing unless the directory variable is set, so tests can call it without a condition of
// their own. A failed save is reported through EXPECT, so the test goes on to its remaining
// checks.
void saveScreenshot(QWidget& widget, const std::string& name) {
  const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
  if (!dir) return;
  // The appearance only changes the file name here: "profile-security" becomes
  // "profile-security-dark.png" for exactly "dark", and any other value keeps the plain name. The
  // fixture's constructor reads the same variable and applies the dark look itself, so the two
  // conditions have to stay alike.
  const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
  const bool dark = appearance && std::string_view(appearance) == "dark";
  const auto file = fs::path(dir) / (name + (dark ? "-dark" : "") + ".png");
  // The layout requests the last changes posted, settled as the window's next turns settle them.
  QTest::qWait(100);
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()))) << file;
}

// Typing that reaches the input as key events, any character included.
void type(QWidget* widget, const QString& text) {
  // Each UTF-16 unit goes out as its own press and release, with the unit as the event's text and
  // no meaningful key code. That is how U+200D or an accented letter can be typed without a key
  // for it. A character beyond the basic plane would arrive as two separate surrogate events.
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Searches the whole subtree and returns null when no child has both the type and the object name;
// the tests use that null to prove that a control is absent. When several widgets share a name,
// one of them is returned, so cards that may be in both panes are checked through
// SheetFixture::visible instead.
template <class T>
T* named(QWidget& root, const std::string& name) {
  return root.findChild<T*>(QString::fromStdString(name));
}

// Carries the same identifier, address and names as kAda, so details built from it belong to the
// account that the fixture signs in. A test that needs another account changes the id on a copy.
AccountUser ada() {
  AccountUser user;
  user.id = "user-1";
  user.email = "ada@example.com";
  user.firstName = "Ada";
  user.lastName = "Lovelace";
  return user;
}

// Gives the three alert channels three different states, so a row that reads the wrong channel
// would show. No pending requests are filled in; a test adds its own before handing the details to
// the store.
AccountProfileDetailsResponse detailsOf(AccountUser user, bool verified = true) {
  AccountProfileDetailsResponse details;
  details.profile.user = std::move(user);
  details.profile.currentEmailVerified = verified;
  details.profile.securityNotifications.telegram.status = AccountSecurityTelegramStatus::notConnected;
  details.profile.securityNotifications.webex.status = AccountSecurityRelayChannelStatus::enabled;
  details.profile.securityNotifications.teams.status = AccountSecurityRelayChannelStatus::disabled;
  return details;
}

// Varies just what the session list decides on: the id, which ends up in the row and revoke button
// names, the state, which the filter reads, and whether it is the current session. The rest is the
// same for all rows.
AccountLoginSecuritySession session(std::string id, AccountLoginSecuritySessionState state, bool current = false) {
  AccountLoginSecuritySession s;
  s.id = std::move(id);
  s.state = state;
  s.current = current;
  s.platform = "macos";
  s.appVersion = "3.1 (812)";
  s.createdAt = "2026-01-02T03:04:05Z";
  return s;
}


// The id is the one that the scripted session names as its user, and "pw-1" is the password the
// passkey test types. The null photo revision means an account without a photo, which is why the
// photo menu starts out with its add action alone.
const nlohmann::json kAda = {{"id", "user-1"},          {"email", "ada@example.com"}, {"password", "pw-1"},
                             {"first_name", "Ada"},     {"last_name", "Lovelace"},
                             {"profile_photo_revision", nullptr}};

// A store signed in through a stored session against the fake account service. `scripted` replaces
// keys of the service's script; `prepare` completes the store's dependencies.
struct SheetFixture {
  // By the time the body runs, the members exist: the service is listening under an origin, the CA
  // file is in the environment and the session store is empty. The body then writes the session,
  // completes the dependencies, and makes and starts the store, in that order, because the store
  // has to find the session when it starts.
  explicit SheetFixture(nlohmann::json routes = nlohmann::json::array(), nlohmann::json scripted = nlohmann::json::object(),
                        const std::function<void(AppStoreDependencies&)>& prepare = {})
      : service(script(std::move(routes), std::move(scripted))) {
    application();
    if (const char* appearance = std::getenv("VELMORA_SCREENSHOT_APPEARANCE");
        appearance && std::string_view(appearance) == "dark")
      ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::dark);
    // The stored session carries the origin it belongs to, so it is written in the client's
    // normalized form of the service's address. "at-1" and "rt-1" repeat the tokens in script(),
    // and the access token has an hour left, so it does not expire during a test.
    const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
    EXPECT_TRUE(sessions->writeSession(
        {"at-1", isoAfter(std::chrono::hours(1)), "rt-1", isoAfter(std::chrono::hours(24 * 30)), std::nullopt, origin}));
    auto d = h.dependencies();
    testing::useAccountService(d, service, sessions);
    d.imageDecoding = std::make_shared<QtImageDecoding>();
    // Runs after useAccountService, so a test can replace the client factories installed there,
    // and before the dependencies are moved into the store, after which a change to them would
    // have no effect.
    if (prepare) prepare(d);
    h.answer("scan-processes", testing::scanSnapshotJSON(testing::nowUnixMilliseconds(), {}));
    h.make(std::move(d));
    h.store->startApplicationServicesIfNeeded();
    // A failed sign-in is reported but does not leave the constructor, so the test body still runs
    // and its later checks may fail as a consequence; look at this failure first. The settle that
    // follows has no sheet to refresh yet.
    EXPECT_TRUE(h.runUntil([&] { return h.store->accountAuthState().isAuthenticated(); }));
    settle();
  }
  // The sheet was built on *h.store, so it has to go before the harness releases the store. In a
  // test that opened no sheet the pointer is null and the delete does nothing.
  ~SheetFixture() {
    delete sheet;
    h.release();
  }
  // Static, so that a test can build a fresh script for a running service: script() with an empty
  // route array drops the failing routes and keeps the same user and session.
  static nlohmann::json script(nlohmann::json routes, nlohmann::json scripted = nlohmann::json::object()) {
    nlohmann::json out = {{"users", {kAda}},
                          {"sessions", {{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"user", "user-1"}}}},
                          {"routes", std::move(routes)}};
    // Replaces top-level keys whole and merges nothing inside them. A test that passes "users"
    // must therefore supply the complete user, as the alert test does with its changed copy of
    // kAda, while a new key such as "device_keys" is simply added.
    out.update(scripted);
    return out;
  }
  // Waits for the operations that have a busy flag, then refreshes an open sheet. With no flag up
  // it returns without waiting for anything, so it only covers work already begun; for a request
  // without a flag here, the tests wait on the service's log with runUntil. Running out of time is
  // not reported here, the checks after it show it.
  void settle() {
    h.runUntil([&] {
      return !h.store->accountSession().isAccountAuthBusy() && !h.store->accountSession().isPasskeyOperationBusy() &&
             !h.store->accountProfileSettings().isAccountProfileOperationBusy() &&
             !h.store->accountProfileSettings().isAccountProfilePhotoLoading() &&
             !h.store->notifications().isSystemNotificationAuthorizationBusy();
    });
    if (sheet) changed();
  }
  // The sheet has no parent, so the fixture's destructor owns it. Its window must be active, not
  // just shown, because the focus changes that several tests rely on are delivered to the active
  // window.
  AccountProfileSettingsView& open() {
    sheet = new AccountProfileSettingsView(*h.store, nullptr);
    sheet->show();
    sheet->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet));
    return *sheet;
  }
  // The store changed: the window refreshes the sheet.
  void changed() {
    // The tests have no main window to pass store changes on, so this stands in for it. The events
    // processed afterwards let posted work such as layout finish before a check reads the widgets.
    // It needs an open sheet; settle() tests for that, other callers open one first.
    sheet->refresh();
    QApplication::processEvents();
  }
  // Some cards are in both panes: visible when one of them is.
  bool visible(const std::string& name) {
    // isVisibleTo asks whether the widget would show if the sheet did, so a card scrolled out of
    // view still counts and a card in a hidden pane does not. No widget of that name gives false
    // as well, so false does not tell hidden from absent.
    for (auto* widget : sheet->findChildren<QWidget*>(QString::fromStdString(name)))
      if (widget->isVisibleTo(sheet)) return true;
    return false;
  }
  // An absent label and an empty one both give an empty string. The checks compare with a sentence
  // that is not empty, so a missing label fails them.
  QString text(const std::string& name) {
    if (auto* label = named<QLabel>(*sheet, name)) return label->text();
    return {};
  }
  // Another account signs in on this Mac.
  void signIn(const AccountUser& user) {
    // Sets the authenticated state on the store directly, without a request to the service or a
    // change to the stored session. The sheet learns of it at the next changed().
    AccountAuthState state;
    state.value = AccountAuthState::Authenticated{AccountProfile{service.origin(), user, isoAfter(std::chrono::hours(2))}};
    h.store->setAccountAuthState(state);
  }
  // The JSON body of the last request to `line` ("METHOD path").
  nlohmann::json lastBody(const std::string& line) const {
    // Runs through the whole log so that the last match wins. With no match the result is null,
    // and a body that is not JSON gives a discarded value instead of an exception. Reading a key
    // with value() throws on both, so the tests that do so first assert that the request was made.
    nlohmann::json body;
    for (const auto& r : service.requests())
      if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == line)
        body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    return body;
  }
  // "METHOD path" of every request so far.
  std::vector<std::string> requests(const std::string& prefix = "") const {
    // The match is by prefix, not by whole path: "GET /v1/account/profile" also takes in "GET
    // /v1/account/profile/security-requests". An expected count therefore covers the paths below
    // the named one too. An empty prefix returns the full log, in order.
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      auto line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (line.rfind(prefix, 0) == 0) out.push_back(std::move(line));
    }
    return out;
  }
  // The order of these members matters. The service comes first because the next one asks it for
  // its CA file, and the environment is set before the harness exists. Destruction runs backwards,
  // so the harness goes while the certificate setting and the service are still there.
  FakeAccountService service;
  testing::ScopedEnv trust{"SSL_CERT_FILE", service.caFile().string()};
  testing::StoreHarness h;
  // Kept in memory, so no test touches a real credential store. The fixture and the store share
  // this one object, which lets the log-out test read it afterwards to see that the session is
  // gone.
  std::shared_ptr<AccountSessionStore> sessions =
      std::make_shared<AccountSessionStore>("s", "a", AccountSessionStore::Mode::inMemory());
  AccountProfileSettingsView* sheet = nullptr;
};

TEST(ProfileSheet, ShowsLoadingFailureAndLoadedCardsFromTheService) {
  // The service fails the profile at first.
  SheetFixture f(nlohmann::json::array(
      {{{"method", "GET"}, {"path", "/v1/account/profile"}, {"status", 503},
        {"body", R"({"code":"unavailable","message":"The account service is unavailable."})"}}}));
  // The store was already settled once in the fixture, against the failing route. Emptying the
  // details makes the sheet start from nothing, and the loading checks have to come before
  // settle(), which lets the 503 arrive and turns the body into the failure card.
  f.h.store->accountProfileSettings().accountProfileDetails.set(std::nullopt);
  auto& sheet = f.open();
  EXPECT_EQ(sheet.bodyPresentation(), AccountProfileBodyPresentation::loading);
  EXPECT_TRUE(f.visible("profile-loading"));
  // The fields already show what the signed-in profile holds.
  EXPECT_EQ(named<QLineEdit>(sheet, "profile-display-name")->text(), "Ada Lovelace");
  EXPECT_EQ(f.text("profile-hero-name"), "ada@example.com");
  f.settle();
  EXPECT_EQ(sheet.bodyPresentation(), AccountProfileBodyPresentation::failure);
  EXPECT_TRUE(f.visible("profile-failure"));
  EXPECT_FALSE(f.visible("profile-personal-information"));
  EXPECT_TRUE(f.visible("profile-inline-error"));

  f.service.setScript(SheetFixture::script(nlohmann::json::array()));
  // Counted after the failures so far and before the click, so that exactly one more means the
  // retry sent a single request. As requests() matches by prefix, it also means that the retry
  // asked for nothing below that path.
  const auto before = f.requests("GET /v1/account/profile").size();
  auto* retry = named<QPushButton>(sheet, "profile-security-retry");
  ASSERT_TRUE(retry->isEnabled());
  retry->click();
  f.settle();
  EXPECT_EQ(f.requests("GET /v1/account/profile").size(), before + 1);
  EXPECT_TRUE(f.visible("profile-personal-information"));
  EXPECT_FALSE(f.visible("profile-failure"));
  EXPECT_TRUE(f.visible("profile-verified"));
  EXPECT_EQ(named<QLineEdit>(sheet, "profile-first-name")->text(), "Ada");
  // The pane scrolled to its end, where Log Out is.
  if (auto* scroll = named<QScrollArea>(sheet, "profile-scroll")) scroll->verticalScrollBar()->setValue(10'000);
  saveScreenshot(sheet, "profile-account");
}

TEST(ProfileSheet, SaveChangesSendsTheTypedNamesOnce) {
  SheetFixture f;
  auto& sheet = f.open();
  f.settle();
  auto* save = named<QPushButton>(sheet, "profile-personal-information-save");
  auto* first = named<QLineEdit>(sheet, "profile-first-name");
  auto* display = named<QLineEdit>(sheet, "profile-display-name");
  EXPECT_FALSE(save->isEnabled());
  first->selectAll();
  // The trailing space tests the trimming: the suggestion has one space between the names,
  // "Augusta Lovelace", and the request further down carries "Augusta". The display name follows
  // because it was not edited by hand here.
  QTest::keyClicks(first, "Augusta ");
  EXPECT_EQ(display->text(), "Augusta Lovelace");
  EXPECT_TRUE(save->isEnabled());
  // A zero-width joiner typed into a name keeps it unsavable.
  auto* last = named<QLineEdit>(sheet, "profile-last-name");
  // Moves the cursor to the end without selecting, so the joiner is appended to "Lovelace" and the
  // single Backspace below removes exactly that character and makes the name savable again.
  last->end(false);
  type(last, QString::fromUtf8("\u200D"));
  EXPECT_FALSE(save->isEnabled());
  QTest::keyClick(last, Qt::Key_Backspace);
  EXPECT_TRUE(save->isEnabled());
  save->click();
  f.settle();
  ASSERT_EQ(f.requests("PATCH /v1/account/profile").size(), 1u);
  const auto body = f.lastBody("PATCH /v1/account/profile");
  EXPECT_EQ(body.value("first_name", ""), "Augusta");
  EXPECT_EQ(body.value("display_name", ""), "Augusta Lovelace");
}

TEST(ProfileSheet, ChangeFormMessagesWaitForTheFieldToBeLeft) {
  SheetFixture f;
  auto& sheet = f.open();
  f.settle();
  sheet.selectPane(AccountProfilePane::security);
  QApplication::processEvents();
  auto* email = named<QLineEdit>(sheet, "profile-new-email");
  email->setFocus();
  // The account's own address in another case. That it counts as the same address shows that the
  // comparison ignores case. The message must stay hidden while the field has focus and appear
  // once focus moves on to the password.
  QTest::keyClicks(email, "ADA@example.com");
  EXPECT_FALSE(f.visible("profile-new-email-error"));
  named<QLineEdit>(sheet, "profile-email-current-password")->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(f.visible("profile-new-email-error"));
  EXPECT_TRUE(f.text("profile-new-email-error").endsWith("Enter a different email address."));
  auto* request = named<QPushButton>(sheet, "profile-email-change-request");
  email->setText("grace@example.com");
  QTest::keyClicks(email, " ");  // the edit reaches the form
  QTest::keyClicks(named<QLineEdit>(sheet, "profile-email-current-password"), "current-secret");
  EXPECT_TRUE(request->isEnabled());
  QTest::mouseClick(request, Qt::LeftButton);
  f.h.runUntil([&] { return !f.requests("POST /v1/account/profile/email-change-requests").empty(); });
  ASSERT_EQ(f.requests("POST /v1/account/profile/email-change-requests").size(), 1u);
  const auto sent = f.lastBody("POST /v1/account/profile/email-change-requests");
  EXPECT_EQ(sent.value("current_password", ""), "current-secret");
  EXPECT_EQ(sent.value("new_email", ""), "grace@example.com");
  EXPECT_EQ(named<QLineEdit>(sheet, "profile-email-current-password")->text(), "");
  EXPECT_EQ(email->text(), "grace@example.com ");

  auto* fresh = named<QLineEdit>(sheet, "profile-password-new");
  fresh->setFocus();
  // Exactly 14 characters, one short of the 15 that the message asks for, so this checks the
  // boundary. Moving focus to the confirmation releases this field's message; the confirmation's
  // own message waits until focus leaves it too, and then asks for a value because it is still
  // empty.
  QTest::keyClicks(fresh, "fourteen-chars");
  auto* confirm = named<QLineEdit>(sheet, "profile-password-confirm");
  confirm->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(f.text("profile-password-new-error").endsWith("Use at least 15 characters."));
  EXPECT_FALSE(f.visible("profile-password-confirm-error"));  // hidden while it has focus
  named<QLineEdit>(sheet, "profile-password-current")->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(f.text("profile-password-confirm-error").endsWith("Confirm your new password."));
  // Switching panes keeps what was typed.
  sheet.selectPane(AccountProfilePane::account);
  sheet.selectPane(AccountProfilePane::security);
  EXPECT_EQ(named<QLineEdit>(sheet, "profile-password-new")->text(), "fourteen-chars");
}

// Revealing a password builds its input anew: the new one is what the form tracks and fills.
TEST(ProfileSheet, ARevealedPasswordInputIsTheOneTheFormTracks) {
  SheetFixture f;
  auto& sheet = f.open();
  f.settle();
  sheet.selectPane(AccountProfilePane::security);
  QApplication::processEvents();
  auto* confirm = named<QLineEdit>(sheet, "profile-password-confirm");
  confirm->setFocus();
  QTest::keyClicks(confirm, "mismatch");
  // Leaving the confirmation first brings its message up. The later check that it is hidden again
  // thus shows that the new input took over the focus, and that the form follows that input and
  // not the one it replaced.
  named<QLineEdit>(sheet, "profile-password-current")->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(f.text("profile-password-confirm-error").endsWith("Passwords do not match."));
  QTest::mouseClick(named<QAbstractButton>(sheet, "profile-password-confirm-visibility-toggle"), Qt::LeftButton);
  QTest::qWait(20);
  // Looked up again because the toggle replaced the widget; the earlier pointer must not be used
  // from here on. The wait before it lets the replacement happen. The new input has to take over
  // the text and the focus as well as show its characters.
  auto* revealed = named<QLineEdit>(sheet, "profile-password-confirm");
  ASSERT_NE(revealed, nullptr);
  EXPECT_EQ(revealed->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(revealed->text(), "mismatch");
  EXPECT_TRUE(revealed->hasFocus());
  EXPECT_FALSE(f.visible("profile-password-confirm-error"));  // hidden again while it has focus
  // A request empties the form, and with it the revealed input.
  named<QLineEdit>(sheet, "profile-password-current")->setText("current-secret");
  // At 22 characters this is over the minimum of 15, and the confirmation gets the same text, so
  // the form becomes valid. If the form still followed the replaced input, it would go on seeing
  // "mismatch" and the button would stay disabled.
  named<QLineEdit>(sheet, "profile-password-new")->setText("a-long-enough-password");
  revealed->setText("a-long-enough-password");
  auto* request = named<QPushButton>(sheet, "profile-password-change-request");
  ASSERT_TRUE(request->isEnabled());
  QTest::mouseClick(request, Qt::LeftButton);
  // Read before any wait: the form empties its inputs while handling the click, not when the
  // answer comes. The settle at the end lets the request finish before the fixture is taken down.
  EXPECT_EQ(revealed->text(), "");
  EXPECT_EQ(named<QLineEdit>(sheet, "profile-password-new")->text(), "");
  f.settle();
}

TEST(ProfileSheet, SessionsAreFilteredCappedAndRevokedOnlyWhenTheConnectionIsReady) {
  SheetFixture f;
  // Makes 22 sessions: the current one, twenty other active ones and one revoked. That is well
  // above the cap of 12, while the Revoked filter leaves a single row.
  std::vector<AccountLoginSecuritySession> sessions{session("this", AccountLoginSecuritySessionState::active, true)};
  for (int i = 0; i < 20; ++i) sessions.push_back(session("s" + std::to_string(i), AccountLoginSecuritySessionState::active));
  sessions.push_back(session("old", AccountLoginSecuritySessionState::revoked));
  f.h.store->accountLoginSecurity().accountLoginSecuritySessions.set(sessions);
  f.h.store->accountLoginSecurity().accountLoginSecurityIsSupported.set(true);
  AccountLoginSecurityEvent routine;
  routine.id = "e1";
  routine.eventType = "session_refresh";
  routine.outcome = "succeeded";
  routine.risk = "low";
  routine.createdAt = "not a date";
  // Copied from the routine event, so it keeps the unreadable creation date; that is where the
  // "Date unavailable" text checked at the end comes from. The outcome, the risk and the type are
  // what set it apart from the hidden one.
  AccountLoginSecurityEvent failed = routine;
  failed.id = "e2";
  failed.eventType = "login_failed";
  failed.outcome = "failed";
  failed.risk = "elevated";
  failed.country = "DE";
  f.h.store->accountLoginSecurity().accountLoginSecurityEvents.set({routine, failed});
  auto& sheet = f.open();
  f.settle();
  sheet.selectPane(AccountProfilePane::security);
  QApplication::processEvents();

  // Counts by the start of the object name, so a child widget inside a row must not be given a
  // name with this prefix or it would count as a row. The revoke buttons begin differently and
  // stay out of the count.
  auto rows = [&] {
    return sheet.findChildren<QWidget*>(QRegularExpression("^profile-login-security-session-row-")).size();
  };
  EXPECT_EQ(rows(), 12);
  // The connection is not ready yet: no revoke anywhere.
  EXPECT_FALSE(named<QPushButton>(sheet, "profile-login-security-revoke-s0")->isEnabled());
  EXPECT_FALSE(named<QPushButton>(sheet, "profile-login-security-revoke-all")->isEnabled());
  // The current session has no revoke button at all, unlike the others, whose buttons are there
  // but disabled until the connection is ready. Its own way out is Log Out.
  EXPECT_EQ(named<QPushButton>(sheet, "profile-login-security-revoke-this"), nullptr);
  f.h.store->accountDeviceServices().accountDeviceConnectionState.set(AccountDeviceConnectionState::ready);
  f.changed();
  EXPECT_TRUE(named<QPushButton>(sheet, "profile-login-security-revoke-others")->isEnabled());
  auto* revoke = named<QPushButton>(sheet, "profile-login-security-revoke-s3");
  ASSERT_TRUE(revoke && revoke->isEnabled());
  revoke->click();
  auto* dialog = named<QMessageBox>(sheet, "profile-revoke-session-confirmation");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(), "The selected device will need to authenticate again.");
  named<QPushButton>(*dialog, "profile-revoke-session-confirmation-confirm")->click();
  // The store takes the revoke (busy at once); the sheet's rows wait for its answer.
  EXPECT_TRUE(f.h.store->accountLoginSecurity().isAccountLoginSecurityBusy() ||
              f.h.store->accountLoginSecurity().accountLoginSecurityErrorMessage().has_value());
  // The flag, the message and the list are put back by hand, so the filter checks start from the
  // same 22 sessions whichever way the revoke went.
  f.h.store->accountLoginSecurity().isAccountLoginSecurityBusy.set(false);
  f.h.store->accountLoginSecurity().accountLoginSecurityErrorMessage.set(std::nullopt);
  f.h.store->accountLoginSecurity().accountLoginSecuritySessions.set(sessions);
  f.changed();

  auto* filter = named<QToolButton>(sheet, "profile-login-security-session-filter");
  filter->menu()->findChild<QAction*>("profile-login-security-session-filter-Revoked")->trigger();
  QApplication::processEvents();
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(filter->text().endsWith("Revoked"));
  // An expired session is not a revoked one: with the Revoked filter still on, this list gives no
  // rows and the note, and switching to All brings its single row back. The filter outlives the
  // change of the list.
  f.h.store->accountLoginSecurity().accountLoginSecuritySessions.set({session("gone", AccountLoginSecuritySessionState::expired)});
  f.changed();
  EXPECT_EQ(f.text("profile-login-security-note"), "No revoked sessions.");
  filter->menu()->findChild<QAction*>("profile-login-security-session-filter-All")->trigger();
  QApplication::processEvents();
  EXPECT_EQ(rows(), 1);

  // Only the notable event shows; its row reads the risk and the country.
  EXPECT_EQ(named<QWidget>(sheet, "profile-login-security-event-e1"), nullptr);
  auto* event = named<QWidget>(sheet, "profile-login-security-event-e2");
  ASSERT_NE(event, nullptr);
  QStringList texts;
  for (auto* label : event->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Login Failed")) << texts.join("|").toStdString();
  EXPECT_TRUE(texts.contains(QString::fromUtf8("Elevated risk \u00B7 DE")));
  EXPECT_TRUE(texts.contains("Date unavailable"));
}

// The texts of the alert row whose channel is `name`, from one of its controls.
QStringList alertRowTexts(QWidget* control, const QString& name) {
  // Climbs from the control to the nearest ancestor that has a label reading exactly `name` and
  // returns the texts of all labels below it. The nearest one is the row itself as long as the row
  // carries that label. A null control, or no such ancestor, gives an empty list, so a contains()
  // check on it fails.
  for (QWidget* row = control; row; row = row->parentWidget()) {
    QStringList texts;
    for (auto* label : row->findChildren<QLabel*>()) texts << label->text();
    if (texts.contains(name)) return texts;
  }
  return {};
}

TEST(ProfileSheet, SecurityAlertRowsShowTheServicesChannelsAndSwitchThroughTheStore) {
  // Declared before the fixture so that they outlive it: the store's notification delivery talks
  // to this bus, and its clients sign with these proofs. A private bus also lets the test stop the
  // notification server later without touching the desktop's own.
  testing::PrivateNotificationBus bus;
  const auto proofs = std::make_shared<testing::SoftwareDeviceProofSource>();
  auto user = kAda;
  user["security_notifications"] = {{"webex", {{"status", "disabled"}}}, {"teams", {{"status", "enabled"}}}};
  user["telegram_recipient_preview"] = "@ada_l";
  // The first channel change fails.
  SheetFixture f(nlohmann::json::array({{{"method", "PUT"}, {"path", "/v1/account/security/notification-channels"},
                                         {"status", 503}, {"times", 1},
                                         {"body", R"({"code":"unavailable","message":"Try again later."})"}}}),
                 {{"users", {user}}, {"device_keys", proofs->deviceKeys()}}, [&](AppStoreDependencies& d) {
                   d.systemNotificationDelivery = std::make_shared<MacOSSystemNotificationDelivery>(
                       AppBundle::forExecutable("/opt/Velmora.app/Contents/MacOS/VelmoraMac"),
                       freedesktopNotificationService(bus.address()));
                   // One factory for all three client slots, so that requests from each of them
                   // can carry a proof by the same device keys that the script gave to the
                   // service. The check for "verified" further down depends on this pairing.
                   const auto factory =
                       makeAccountClientFactory(AccountOriginAccessPolicy::production, proofs, *d.accountProductionOrigin);
                   d.accountAuthenticationClientFactory = factory;
                   d.accountValidationClientFactory = factory;
                   d.accountPasskeyClientFactory = factory;
                 });
  // Permitted notifications drain the engine's outbox: it is empty.
  f.h.answer("list-native-macos-lifecycle-notifications",
             R"({"schema_version":"velmora_native_macos_notification_batch.v1","notifications":[]})");
  auto& store = *f.h.store;
  store.notifications().refreshSystemNotificationAuthorization();
  auto& sheet = f.open();
  f.settle();
  sheet.selectPane(AccountProfilePane::security);
  QApplication::processEvents();
  // Finds the switch by name at each call, because a refresh may build the rows anew. Pointers
  // taken before a changed() or settle() are fetched again before they are used.
  const auto toggle = [&](const char* name) { return named<QCheckBox>(sheet, name); };

  // This Mac: permitted by the desktop's notification server and on by default; off and on again.
  auto* mac = toggle("profile-system-security-notifications");
  ASSERT_NE(mac, nullptr);
  EXPECT_TRUE(mac->isChecked() && mac->isEnabled());
  EXPECT_TRUE(alertRowTexts(mac, "System Notifications").contains("Shows security alerts in macOS on this Mac"));
  mac->click();
  EXPECT_FALSE(store.notifications().systemSecurityNotificationsEnabled());
  EXPECT_FALSE(NativeSystemNotificationPreference::load(NativeSystemNotificationPreference::securityAlertsKey, true,
                                                        *f.h.defaults));
  f.changed();
  EXPECT_FALSE(toggle("profile-system-security-notifications")->isChecked());
  toggle("profile-system-security-notifications")->click();
  f.settle();
  EXPECT_TRUE(toggle("profile-system-security-notifications")->isChecked());

  // Telegram not connected in Settings: "Set Up" instead of a switch.
  auto* setUp = named<QPushButton>(sheet, "profile-telegram-open-settings");
  ASSERT_NE(setUp, nullptr);
  EXPECT_EQ(toggle("profile-telegram-security-notifications"), nullptr);
  EXPECT_TRUE(alertRowTexts(setUp, "Telegram").contains("Connect Telegram in Settings, then enable security alerts here"));
  // Webex off with the account's address; Teams on, with its information icon.
  EXPECT_FALSE(toggle("profile-webex-security-notifications")->isChecked());
  EXPECT_TRUE(alertRowTexts(toggle("profile-webex-security-notifications"), "Webex").contains("ada@example.com"));
  EXPECT_TRUE(toggle("profile-teams-security-notifications")->isChecked());
  EXPECT_NE(named<QWidget>(sheet, "profile-teams-security-notifications-info"), nullptr);

  // Connected in Settings and this Mac registered: the switch binds and unbinds through the service.
  auto binding = store.telegramBinding();
  // The three values stand for a finished Telegram set-up. The client and binding ids are the ones
  // expected back in the PUT body, next to the device id. Being connected is not enough to enable
  // the switch: it also needs the device id, which is set in a second step so that both states can
  // be checked.
  binding.phase = TelegramNotificationBindingPhase::connected;
  binding.clientID = "client-7";
  binding.bindingID = "binding-9";
  store.telegramBinding.set(binding);
  f.changed();
  ASSERT_NE(toggle("profile-telegram-security-notifications"), nullptr);
  EXPECT_FALSE(toggle("profile-telegram-security-notifications")->isEnabled()) << "this Mac has no device id yet";
  store.accountDeviceServices().currentAccountDeviceID.set(proofs->deviceID());
  f.changed();
  auto* telegram = toggle("profile-telegram-security-notifications");
  EXPECT_FALSE(telegram->isChecked());
  EXPECT_TRUE(telegram->isEnabled());
  EXPECT_TRUE(alertRowTexts(telegram, "Telegram").contains("Use the Telegram account already connected in Settings"));
  telegram->click();
  f.settle();
  ASSERT_EQ(f.requests("PUT /v1/account/notification-bindings/telegram").size(), 1u);
  // Compares the whole object, so an additional field in the request would fail this as much as a
  // missing one.
  EXPECT_EQ(f.lastBody("PUT /v1/account/notification-bindings/telegram"),
            (nlohmann::json{{"device_id", proofs->deviceID()}, {"client_id", "client-7"}, {"binding_id", "binding-9"}}));
  for (const auto& r : f.service.requests()) {
    if (r["path"] == "/v1/account/notification-bindings/telegram") {
      EXPECT_EQ(r["proof"], "verified");
    }
  }
  telegram = toggle("profile-telegram-security-notifications");
  EXPECT_TRUE(telegram->isChecked());
  EXPECT_TRUE(alertRowTexts(telegram, "Telegram").contains("@ada_l"));
  telegram->click();
  f.settle();
  EXPECT_EQ(f.requests("DELETE /v1/account/notification-bindings/telegram").size(), 1u);
  EXPECT_FALSE(toggle("profile-telegram-security-notifications")->isChecked());

  // A failed change leaves Webex where the service has it and shows the store's sentence; the retry
  // sends both channels, Teams kept on.
  toggle("profile-webex-security-notifications")->click();
  f.settle();
  EXPECT_FALSE(toggle("profile-webex-security-notifications")->isChecked());
  const auto error = store.accountProfileSettings().accountProfileErrorMessage();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(f.visible("profile-inline-error"));
  toggle("profile-webex-security-notifications")->click();
  f.settle();
  EXPECT_EQ(f.lastBody("PUT /v1/account/security/notification-channels"),
            (nlohmann::json{{"webex_enabled", true}, {"teams_enabled", true}}));
  EXPECT_TRUE(toggle("profile-webex-security-notifications")->isChecked());
  EXPECT_TRUE(toggle("profile-teams-security-notifications")->isChecked());
  // The condition is repeated here because the scrolling only serves the picture. Just the scroll
  // area that contains the alerts is moved, since ensureWidgetVisible works on a descendant of the
  // area.
  if (std::getenv("VELMORA_SCREENSHOT_DIR")) {
    auto* alerts = named<QWidget>(sheet, "profile-security-alerts");
    for (auto* area : sheet.findChildren<QScrollArea*>())
      if (area->isAncestorOf(alerts)) area->ensureWidgetVisible(alerts, 0, 0);
    saveScreenshot(sheet, "profile-security-alerts");
  }

  // A server that offers none of them: Telegram unavailable, Webex disabled, no Teams row.
  auto details = *store.accountProfileSettings().accountProfileDetails();
  auto& channels = details.profile.securityNotifications;
  channels.telegram = {AccountSecurityTelegramStatus::unavailable, std::nullopt};
  channels.webex = channels.teams = AccountSecurityRelayChannel::unavailable();
  store.accountProfileSettings().accountProfileDetails.set(details);
  f.changed();
  EXPECT_EQ(toggle("profile-telegram-security-notifications"), nullptr);
  EXPECT_TRUE(f.visible("profile-security-alerts"));
  QStringList telegramTexts;
  // Collects the labels of the whole card, because with Telegram unavailable there is neither a
  // switch nor a button from which alertRowTexts could start.
  for (auto* label : named<QWidget>(sheet, "profile-security-alerts")->findChildren<QLabel*>()) telegramTexts << label->text();
  EXPECT_TRUE(telegramTexts.contains("Telegram security alerts are unavailable on this server"));
  EXPECT_TRUE(telegramTexts.contains("Unavailable"));
  EXPECT_FALSE(toggle("profile-webex-security-notifications")->isEnabled());
  EXPECT_EQ(toggle("profile-teams-security-notifications"), nullptr);

  // No notification server: this Mac's switch is disabled and asks for the permission.
  bus.stopServer();
  store.notifications().refreshSystemNotificationAuthorization();
  f.settle();
  mac = toggle("profile-system-security-notifications");
  // Unchecked although the preference was left on above: without permission the switch shows what
  // can be delivered, not what was chosen.
  EXPECT_FALSE(mac->isEnabled() || mac->isChecked());
  EXPECT_TRUE(alertRowTexts(mac, "System Notifications").contains("Requires permission in macOS Notifications"));

  // "Set Up" leaves the sheet for the Settings page.
  channels.telegram = {AccountSecurityTelegramStatus::notConnected, std::nullopt};
  store.accountProfileSettings().accountProfileDetails.set(details);
  binding.phase = TelegramNotificationBindingPhase::disconnected;
  store.telegramBinding.set(binding);
  f.changed();
  named<QPushButton>(sheet, "profile-telegram-open-settings")->click();
  EXPECT_EQ(store.selection(), AppStore::Selection::settings);
  EXPECT_FALSE(sheet.isVisible());
}

TEST(ProfileSheet, PendingChangesShowTheirCardsAndTheSecurityBadge) {
  SheetFixture f;
  auto details = detailsOf(ada());
  AccountSecurityRequest email;
  email.id = "11111111-2222-4333-8444-555555555555";
  email.kind = AccountSecurityRequestKind::emailChange;
  email.newEmailPreview = "g***@example.com";
  email.canResend = true;
  email.expiresAt = "2026-01-03T10:00:00Z";
  email.confirmations = {{AccountSecurityConfirmationPurpose::currentEmail, AccountSecurityConfirmationStatus::confirmed},
                         {AccountSecurityConfirmationPurpose::newEmail, AccountSecurityConfirmationStatus::pending}};
  // A copy that differs in id and status only. Of the two requests just the open one may count, so
  // the badge reads (1), the refresh identity holds one id and the completed request gets no card.
  AccountSecurityRequest done = email;
  done.id = "99999999-2222-4333-8444-555555555555";
  done.status = AccountSecurityRequestStatus::completed;
  details.pendingSecurityRequests = {email, done};
  auto& sheet = f.open();
  f.settle();
  // Set after settle(), because opening the sheet loads the profile from the service and that
  // answer could replace the details made here.
  f.h.store->accountProfileSettings().accountProfileDetails.set(details);
  f.changed();
  EXPECT_TRUE(named<QPushButton>(sheet, "profile-pane-security")->text().endsWith("(1)"));
  EXPECT_EQ(sheet.pendingSecurityRequestRefreshIdentity(), "account:" + email.id);
  sheet.selectPane(AccountProfilePane::security);
  QApplication::processEvents();
  EXPECT_TRUE(f.visible("profile-pending-" + email.id));
  EXPECT_EQ(named<QWidget>(sheet, "profile-pending-" + done.id), nullptr);
  EXPECT_TRUE(f.text("profile-confirmation-status-" + email.id + "-current_email").endsWith("Current email confirmed"));
  EXPECT_NE(named<QWidget>(sheet, "profile-confirmation-status-" + email.id + "-new_email"), nullptr);
  EXPECT_NE(named<QPushButton>(sheet, "profile-pending-" + email.id + "-resend"), nullptr);
  EXPECT_EQ(named<QPushButton>(sheet, "profile-pending-" + email.id + "-cancel"), nullptr);
  saveScreenshot(sheet, "profile-security");
  // The automatic refresh comes after three seconds on the Security pane, not at once.
  const auto refreshes = [&] { return f.requests("GET /v1/account/profile/security-requests").size(); };
  // After one second the count must be unchanged; after three and a half in all, the three-second
  // refresh is due, and runUntil gives its request time to reach the service. Exactly one more
  // shows that it did not fire twice. Shorter waits would miss the refresh, much longer ones would
  // let the next one in.
  const auto before = refreshes();
  QTest::qWait(1000);
  EXPECT_EQ(refreshes(), before);
  QTest::qWait(2500);
  f.h.runUntil([&] { return refreshes() > before; });
  EXPECT_EQ(refreshes(), before + 1);
}

TEST(ProfileSheet, LogOutClosesTheSheetThenSignsOutWithTheSessionsToken) {
  SheetFixture f;
  // Marks the sheet as presented in the store, so that the check after the confirmation can see
  // the store's flag cleared as well as the window closed.
  f.h.store->accountProfileSettings().presentAccountProfileSettings();
  ASSERT_TRUE(f.h.store->accountProfileSettings().isAccountProfileSettingsPresented());
  auto& sheet = f.open();
  f.settle();
  named<QPushButton>(sheet, "profile-logout")->click();
  auto* dialog = named<QMessageBox>(sheet, "profile-logout-confirmation");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Log out of Velmora?");
  named<QPushButton>(*dialog, "profile-logout-confirmation-confirm")->click();
  // Both checks come straight after the click, before runUntil lets the sign-out proceed. That is
  // what proves the order: the sheet is closed first.
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_FALSE(f.h.store->accountProfileSettings().isAccountProfileSettingsPresented());
  EXPECT_TRUE(f.h.runUntil([&] { return !f.h.store->accountAuthState().isAuthenticated(); }));
  // A wait of its own, because the store may be signed out before the request has reached the
  // service. The request must still carry the old access token "at-1", although the store no
  // longer holds an authenticated state.
  f.h.runUntil([&] { return !f.requests("POST /v1/auth/logout").empty(); });
  ASSERT_EQ(f.requests("POST /v1/auth/logout").size(), 1u);
  for (const auto& r : f.service.requests())
    if (r["path"] == "/v1/auth/logout") {
      EXPECT_EQ(r["headers"].value("authorization", ""), "Bearer at-1");
    }
  EXPECT_FALSE(f.sessions->readSession()->has_value());
}

TEST(ProfileSheet, ThePhotoMenuAddsChangesAndRemovesThePhoto) {
  SheetFixture f;
  auto& sheet = f.open();
  f.settle();
  auto* menu = named<QToolButton>(sheet, "profile-photo-menu");
  ASSERT_TRUE(menu->isVisibleTo(&sheet));
  EXPECT_EQ(menu->accessibleName(), "Profile avatar");
  ASSERT_EQ(menu->menu()->actions().size(), 1);
  EXPECT_EQ(menu->menu()->actions().front()->objectName(), "profile-photo-add");
  EXPECT_EQ(menu->menu()->actions().front()->text(), QString::fromUtf8("Add Photo\u2026"));
  // Space opens the menu from the keyboard.
  menu->setFocus();
  // The menu runs its own event loop: watch for it to show, however long a loaded machine takes.
  bool opened = false;
  // Started before the key press, since the press may not return while the menu is open. Each tick
  // does nothing until the menu shows; then it records that, stops and closes the menu, which ends
  // the menu's loop and lets the test go on.
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [menu, &opened, &watch] {
    if (!menu->menu()->isVisible()) return;
    opened = true;
    watch.stop();
    menu->menu()->close();
  });
  watch.start();
  QTest::keyClick(menu, Qt::Key_Space);
  QTRY_VERIFY_WITH_TIMEOUT(opened, 10000);
  watch.stop();

  // A chosen photo goes up as a PNG; the menu then offers Change and Remove.
  testing::TempDir dir;
  QImage picture(1600, 1200, QImage::Format_RGB32);
  picture.fill(QColor(200, 80, 40));
  const auto path = dir.path() / "me.jpg";
  ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "JPG"));
  // Taken before the file is chosen and passed along with it, so the choice stays tied to the
  // account and photo it was made for.
  const auto identity = f.h.store->accountProfileSettings().currentAccountProfilePhotoIdentityForAction();
  ASSERT_TRUE(identity.has_value());
  sheet.choosePhotoFile(path.string(), *identity);
  // The upload reaching the service does not yet mean that the store has the photo, so that is
  // waited for separately. The last settle() refreshes the sheet, without which the menu would
  // still show its earlier actions.
  f.h.runUntil([&] { return !f.requests("PUT /v1/account/profile/photo").empty(); });
  f.settle();
  f.h.runUntil([&] { return f.h.store->accountProfileSettings().hasAccountProfilePhoto(); });
  f.settle();
  ASSERT_EQ(f.requests("PUT /v1/account/profile/photo").size(), 1u);
  QStringList items;
  for (auto* action : menu->menu()->actions())
    if (!action->isSeparator()) items << action->objectName();
  EXPECT_EQ(items, (QStringList{"profile-photo-change", "profile-photo-remove"}));
  EXPECT_EQ(menu->accessibleName(), "Profile photo");

  // Triggering the action only asks; the DELETE is sent after the confirmation in the dialog, so a
  // test that skipped the dialog would wait for a request that does not come.
  menu->menu()->findChild<QAction*>("profile-photo-remove")->trigger();
  auto* dialog = named<QMessageBox>(sheet, "profile-photo-removal-confirmation");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->text(), "Your initials will be shown on every signed-in device.");
  named<QPushButton>(*dialog, "profile-photo-removal-confirmation-confirm")->click();
  f.h.runUntil([&] { return !f.requests("DELETE /v1/account/profile/photo").empty(); });
  EXPECT_EQ(f.requests("DELETE /v1/account/profile/photo").size(), 1u);
}

TEST(ProfileSheet, AddPasskeyHandsThePasswordToTheStoreAndEmptiesTheField) {
  SheetFixture f;
  auto& sheet = f.open();
  f.settle();
  sheet.selectPane(AccountProfilePane::security);
  f.settle();  // the pane loads the passkeys
  auto* add = named<QPushButton>(sheet, "settings-add-passkey");
  EXPECT_FALSE(add->isEnabled());
  auto* password = named<QLineEdit>(sheet, "settings-passkey-current-password");
  QTest::keyClicks(password, "pw-1");
  ASSERT_TRUE(add->isEnabled());
  add->click();
  // The password leaves the card before the store starts.
  EXPECT_EQ(named<QLineEdit>(sheet, "settings-passkey-current-password")->text(), "");
  EXPECT_FALSE(add->isEnabled());
  // The store runs the add (this fake service offers no passkey registration) and ends with its sentence.
  f.settle();
  EXPECT_TRUE(f.h.store->accountSession().passkeyErrorMessage().has_value());
  // The store's passkey error shows in the card.
  f.h.store->accountSession().passkeyErrorMessage.set("Passkeys are not available on this Mac.");
  f.changed();
  auto* error = named<QLabel>(sheet, "settings-passkey-error");
  ASSERT_TRUE(error->isVisibleTo(&sheet));
  EXPECT_EQ(error->accessibleName(), "Passkey error: Passkeys are not available on this Mac.");
  EXPECT_TRUE(f.visible("settings-passkey-empty-state"));
}

// ---- The support form ---------------------------------------------------------------------------

struct SupportFixture : SheetFixture {
  // The base is complete by now, so the store is signed in and the sheet can be opened; the form
  // is reached through the sheet's own button, as a user would. The view pointer comes from the
  // sheet and is not deleted here.
  SupportFixture() {
    open();
    settle();
    QTest::mouseClick(named<QPushButton>(*sheet, "profile-support-open"), Qt::LeftButton);
    support = sheet->supportView();
  }
  SheetFixture& f = *this;
  void waitForFiles() {
    // Keeps the Qt event loop running while the files are prepared, and allows 20 seconds because
    // the largest test file comes close to 50 MiB. Checks on the attachments or the error have to
    // come after this wait.
    QTRY_VERIFY_WITH_TIMEOUT(!support->isPreparingFiles(), 20000);
  }
  // Writes exactly `size` bytes, which the budget test relies on to hit the limit to the byte. A
  // name used twice in a test overwrites the earlier file.
  fs::path file(const std::string& name, std::size_t size) {
    const auto path = dir.path() / name;
    testing::writeFile(path, std::string(size, 'x'));
    return path;
  }
  fs::path image(const std::string& name, int width, int height, const char* format) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(QColor(40, 120, 200));
    const auto path = dir.path() / name;
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()), format));
    return path;
  }
  // A member of the derived fixture, so the directory is removed before the base destructor
  // deletes the sheet. The form must not need the files at that point.
  testing::TempDir dir;
  AccountSupportView* support = nullptr;
};

TEST(SupportForm, AttachmentsStayWithinFiftyMiBAcrossBatches) {
  SupportFixture f;
  ASSERT_NE(f.support, nullptr);
  const std::string firstRequest = f.support->requestID();
  f.support->attachFiles({f.image("photo.JPG", 4000, 3000, "JPG"), f.file("notes.txt", 1000)});
  f.waitForFiles();
  ASSERT_EQ(f.support->attachments().size(), 2u);
  // A changed draft is a different request, so attaching gives it a new identifier. The same rule
  // is checked for removal at the end of this test.
  EXPECT_NE(f.support->requestID(), firstRequest);
  const auto& photo = f.support->attachments()[0];
  EXPECT_EQ(photo.attachment.contentType(), "image/jpeg");
  // The preview fits the picture into 144 and keeps its proportions: 4000 by 3000 is 4 to 3, and
  // 144 times 3/4 is 108. The uppercase extension of the file must still lead to image/jpeg.
  EXPECT_EQ(photo.previewImage.size(), QSize(144, 108));
  EXPECT_EQ(f.support->attachments()[1].attachment.contentType(), "text/plain");
  EXPECT_TRUE(f.support->attachments()[1].previewImage.isNull());
  auto* attach = named<QPushButton>(*f.support, "support-attach-files");
  EXPECT_EQ(attach->toolTip(), "Attach more files");
  QTest::keyClicks(named<QLineEdit>(*f.support, "support-subject"), "The server does not start");
  QTest::keyClicks(named<QPlainTextEdit>(*f.support, "support-message"), "Since this morning the build stops.");
  for (auto* scroll : f.support->findChildren<QScrollArea*>()) scroll->verticalScrollBar()->setValue(10'000);
  QApplication::processEvents();
  saveScreenshot(*f.support, "support-form");
  named<QLineEdit>(*f.support, "support-subject")->clear();

  // What is left of the budget refuses the next batch whole.
  const auto left = 52'428'800 - f.support->attachmentBytes();
  f.support->attachFiles({f.file("a.bin", 10), f.file("big.bin", left)});
  f.waitForFiles();
  EXPECT_EQ(f.support->attachments().size(), 2u);
  EXPECT_EQ(f.support->filePreparationError(), "Attached files must be 50 MiB or smaller in total.");
  EXPECT_TRUE(named<QLabel>(*f.support, "support-file-preparation-error")->isVisibleTo(f.support));
  // The same size on its own is accepted, so the limit is inclusive, and an accepted batch clears
  // the earlier refusal's message.
  f.support->attachFiles({f.file("exact.bin", left)});
  f.waitForFiles();
  EXPECT_EQ(f.support->attachmentBytes(), 52'428'800u);
  EXPECT_FALSE(f.support->filePreparationError().has_value());

  // Removing gives the draft a new request identifier; an unknown id changes nothing.
  const std::string before = f.support->requestID();
  f.support->removeAttachment("no-such-id");
  EXPECT_EQ(f.support->requestID(), before);
  // Three files are attached here, so two remain. The identifier changes because the draft did,
  // unlike with the unknown id just above.
  f.support->removeAttachment(f.support->attachments().front().id);
  EXPECT_NE(f.support->requestID(), before);
  EXPECT_EQ(f.support->attachments().size(), 2u);
}

TEST(SupportForm, LinksFoldersAndCraftedImagesAreHandledWithoutHarm) {
  SupportFixture f;
  const auto target = f.file("real.txt", 3);
  fs::create_symlink(target, f.dir.path() / "link.txt");
  fs::create_directory(f.dir.path() / "folder");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. The form has to recognise it as no regular file before it reads, or the preparation
  // would hang until the wait runs out.
  ASSERT_EQ(::mkfifo((f.dir.path() / "pipe").c_str(), 0600), 0);
  for (const auto* name : {"link.txt", "folder", "pipe"}) {
    f.support->attachFiles({f.dir.path() / name});
    f.waitForFiles();
    EXPECT_EQ(f.support->filePreparationError(),
              "Choose readable regular files. Folders and symbolic links cannot be attached.")
        << name;
  }
  EXPECT_TRUE(f.support->attachments().empty());
  // A PNG claiming more pixels than the bound, and a truncated one: attached, without a preview.
  const auto wide = f.image("wide.png", 40, 10, "PNG");
  std::string bytes = testing::readFile(wide);
  // In a PNG the width is at bytes 16 to 19, most significant byte first: 8 bytes of signature,
  // then 4 for the length and 4 for the type of the header chunk come before it. All four bytes
  // are written, so the old width of 40 is fully replaced.
  bytes[16] = 0;  // width 0x4E21 = 20,001 in the header
  bytes[17] = 0;
  bytes[18] = 0x4E;
  bytes[19] = 0x21;
  testing::writeFile(wide, bytes);
  const auto truncated = f.image("cut.png", 300, 300, "PNG");
  // The signature and the header chunk take the first 33 bytes, so the 300 by 300 size can still
  // be read while the pixel data is cut short. The decoding therefore has to fail later than at
  // the header, and the file is still attached as it is.
  testing::writeFile(truncated, testing::readFile(truncated).substr(0, 60));
  f.support->attachFiles({wide, truncated});
  f.waitForFiles();
  ASSERT_EQ(f.support->attachments().size(), 2u);
  EXPECT_TRUE(f.support->attachments()[0].previewImage.isNull());
  EXPECT_TRUE(f.support->attachments()[1].previewImage.isNull());
  EXPECT_FALSE(f.support->filePreparationError().has_value());
}

TEST(SupportForm, SendNeedsAValidDraftThenShowsTheServicesReferenceOrItsSentence) {
  SupportFixture f;
  auto* send = named<QPushButton>(*f.support, "support-send");
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClicks(named<QLineEdit>(*f.support, "support-subject"), "Build fails");
  EXPECT_FALSE(send->isEnabled());
  type(named<QPlainTextEdit>(*f.support, "support-message"), QString::fromUtf8("caf\u00E9"));
  EXPECT_TRUE(send->isEnabled());
  // The count is in UTF-8 bytes, not characters: "café" has four letters, but the accented one
  // takes two bytes, so the label reads 5.
  EXPECT_EQ(named<QLabel>(*f.support, "support-message-count")->text(), "5 / 5,000");

  // The service refuses first: its sentence shows and the draft stays.
  f.service.setScript(SheetFixture::script(nlohmann::json::array(
      {{{"method", "POST"}, {"path", "/support/app"}, {"status", 503},
        {"body", R"({"code":"unavailable","message":"Support is offline for maintenance."})"}}})));
  send->click();
  f.h.runUntil([&] { return f.support->submissionError().has_value(); });
  // The sentence comes from the store and not from the body of the answer, whose "Support is
  // offline for maintenance." must not appear. Script and expectation differ so that the check can
  // tell the two apart.
  EXPECT_EQ(f.support->submissionError(), "Support mail service is temporarily unavailable.");
  EXPECT_TRUE(named<QLabel>(*f.support, "support-error")->isVisibleTo(f.support));
  EXPECT_EQ(named<QLineEdit>(*f.support, "support-subject")->text(), "Build fails");

  f.service.setScript(SheetFixture::script(nlohmann::json::array()));
  send->click();
  f.h.runUntil([&] { return named<QLabel>(*f.support, "support-reference")->isVisibleTo(f.support); });
  EXPECT_EQ(named<QLabel>(*f.support, "support-reference")->text(), "Reference SR-1");
  const auto posts = f.requests("POST /support/app");
  // One refused and one accepted request, so neither click sent its message twice. The draft
  // survives the first and is cleared after the second.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(named<QLineEdit>(*f.support, "support-subject")->text(), "");  // the draft is gone
}

TEST(SupportForm, ClosingWithADraftAsksFirst) {
  SupportFixture f;
  QTest::keyClicks(named<QLineEdit>(*f.support, "support-subject"), "Half a thought");
  // The close button only asks while there is a draft; the form goes away after the answer in the
  // dialog.
  QTest::mouseClick(named<QPushButton>(*f.support, "support-close"), Qt::LeftButton);
  auto* discard = named<QMessageBox>(*f.support, "support-discard-confirmation");
  ASSERT_NE(discard, nullptr);
  named<QPushButton>(*discard, "support-discard")->click();
  EXPECT_FALSE(f.support->isVisible());
}

TEST(SupportForm, ADraftOfAnotherAccountIsWipedAndClosed) {
  SupportFixture f;
  // A guarded pointer, because the refresh could delete the form: it would then turn null and the
  // assertion below would stop the test before the form is used.
  QPointer<AccountSupportView> support(f.support);
  QTest::keyClicks(named<QLineEdit>(*support, "support-subject"), "Secret subject");
  auto other = ada();
  // Only the id differs, while the address and the names stay the same. The form must therefore
  // recognise the other account by its id, then hide and empty the draft so that its text does not
  // pass to the new account.
  other.id = "user-2";
  f.signIn(other);
  f.changed();
  ASSERT_TRUE(support);
  EXPECT_FALSE(support->isVisible());
  EXPECT_EQ(named<QLineEdit>(*support, "support-subject")->text(), "");
}

}  // namespace
}  // namespace velmora::mac
