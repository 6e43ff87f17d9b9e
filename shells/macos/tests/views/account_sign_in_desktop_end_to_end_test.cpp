// The production app on a virtual X display, driven through the accessibility bus as a user's
// assistive technology would, its keys typed through the bus's keyboard. Without a stored session
// the sign-in screen asks the service for its documents, a wrong password shows "Incorrect
// password." and stays, the right one opens the workspace with the session stored; "Create
// account" offers the Terms of Use, whose sheet shows the service's document; a sign-in the
// service holds back is finished with its e-mailed code. With the service down a stored session
// meets Retry and Clear Local Session. No password reaches the app's output or an accessible text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "accessibility_bus.hpp"
#include "account/legal_document_store.hpp"
#include "digest/sha256.hpp"
#include "platform/codex_windows/accessibility.hpp"
#include "platform/spawn.hpp"
#include "private_state/account_session_store.hpp"
#include "production_bundle.hpp"
#include "support/account_service.hpp"
#include "support/json_lines.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codex::AccessibilityTree;
using codex::AccessibleElement;
using testing::eventually;
using testing::LaunchedCopy;
using testing::launchCopy;
using testing::find;
using testing::press;
using testing::waitFor;
using JSON = nlohmann::json;

constexpr const char* kRunVariable = "VELMORA_SIGN_IN_E2E";
const std::string kWrong = "wrong-horse-staple";
const std::string kRight = "correct-horse-battery";
// AT-SPI's roles of a text field and of a password field.
constexpr std::uint32_t kText = 61;
constexpr std::uint32_t kPasswordText = 40;

std::vector<JSON> requestsTo(const fs::path& stateDir, const std::string& method, const std::string& path) {
  std::vector<JSON> out;
  for (auto& request : testing::readJSONLines(stateDir / "requests.jsonl"))
    if (request["method"] == method && request["path"] == path) out.push_back(std::move(request));
  return out;
}

// The sealed copy's run of `scenario` (one of the disabled runs below) inside a session bus of its
// own on a virtual screen, with `home` as the app's home; the app's output goes to `appLog`.
testing::LoggedRun runOnScreen(const std::string& scenario, const fs::path& executable, const fs::path& home,
                               const fs::path& state, const fs::path& ca, const fs::path& dir, const fs::path& appLog) {
  testing::VirtualScreen screen("1600x1200");
  EXPECT_FALSE(screen.display().empty());
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  return testing::runThisTestOnScreen(
      screen, "SignInEndToEnd.DISABLED_" + scenario,
      {std::string(kRunVariable) + "=" + scenario, "VELMORA_SIGN_IN_E2E_APP=" + executable.string(),
       "VELMORA_SIGN_IN_E2E_HOME=" + home.string(), "VELMORA_SIGN_IN_E2E_CA=" + ca.string(),
       "VELMORA_SIGN_IN_E2E_STATE=" + state.string(), "VELMORA_SIGN_IN_E2E_LOG=" + appLog.string(),
       "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string()},
      dir / "run.log", 150, {"/usr/bin/dbus-run-session", "--"});
}

std::optional<StoredAccountSession> desktopStoredSession(const fs::path& home) {
  const testing::ScopedEnv scopedHome("HOME", home.string());
  AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                            AccountSessionStore::Mode::keychain());
  const auto saved = store.readSession();
  return saved ? *saved : std::nullopt;
}

TEST(SignInEndToEnd, AWrongPasswordStaysAndTheRightOneOpensTheWorkspaceThroughTheAccessibilityBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service(
      JSON{{"users", JSON::array({{{"id", "user-1"}, {"email", "ann@example.com"}, {"password", kRight}}})}});
  testing::TempDir dir;
  const fs::path executable = testing::productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const fs::path appLog = dir.path() / "app.log";
  const fs::path state = service.stateDirectory();
  const auto run = runOnScreen("Run", executable, home, state, service.caFile(), dir.path(), appLog);
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;

  EXPECT_FALSE(requestsTo(state, "GET", "/v1/legal/documents").empty());
  const auto logins = requestsTo(state, "POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  const auto body = [&](std::size_t i) { return JSON::parse(logins[i]["body"].get<std::string>()); };
  EXPECT_EQ(body(0)["email"], "ann@example.com");
  EXPECT_EQ(body(0)["password"], kWrong);
  EXPECT_EQ(body(1)["password"], kRight);
  EXPECT_TRUE(desktopStoredSession(home).has_value()) << "the session is stored";
  const std::string output = testing::readFile(appLog) + run.output;
  EXPECT_EQ(output.find(kWrong), std::string::npos);
  EXPECT_EQ(output.find(kRight), std::string::npos);
}

// "Create account" shows the Terms of Use link, whose sheet holds the service's document; in a
// second start, a sign-in held for an e-mailed code is finished by typing the code.
TEST(SignInEndToEnd, TheTermsOpenFromCreateAccountAndAHeldSignInFinishesWithItsCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  const std::string terms = "# Terms of Use\n\nThe service's own terms, revision seven.\n";
  const std::string privacy = "# Privacy Policy\n\nThe policy.\n";
  const auto document = [](AccountLegalDocumentKind kind, const std::string& text) {
    return JSON{{"title", fixedTitle(kind)},        {"version", "2026-12-01"},
                {"url", canonicalURL(kind)},        {"body_sha256", digest::sha256_hex(text)},
                {"body_markdown", text}};
  };
  testing::FakeAccountService service(JSON{
      {"users", JSON::array({{{"id", "user-2"}, {"email", "bob@example.com"}, {"password", kRight}, {"step_up", true}}})},
      {"legal",
       {{"etag", "\"r7\""},
        {"terms_of_use", document(AccountLegalDocumentKind::termsOfUse, terms)},
        {"privacy_policy", document(AccountLegalDocumentKind::privacyPolicy, privacy)}}}});
  testing::TempDir dir;
  const fs::path executable = testing::productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const fs::path appLog = dir.path() / "app.log";
  const fs::path state = service.stateDirectory();
  {
    const fs::path termsHome = dir.path() / "terms-home";
    fs::create_directories(termsHome);
    const auto terms = runOnScreen("TermsRun", executable, termsHome, state, service.caFile(), dir.path() / "terms",
                                   dir.path() / "terms-app.log");
    EXPECT_TRUE(terms.exitedZero) << terms.output;
    EXPECT_NE(terms.output.find("[  PASSED  ] 1 test"), std::string::npos) << terms.output;
  }
  const auto run = runOnScreen("HeldRun", executable, home, state, service.caFile(), dir.path(), appLog);
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;

  const auto logins = requestsTo(state, "POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(JSON::parse(logins[0]["body"].get<std::string>())["email"], "bob@example.com");
  const auto decisions = requestsTo(state, "POST", "/v1/auth/pending-logins/email-decisions");
  ASSERT_EQ(decisions.size(), 1u);
  const auto decision = JSON::parse(decisions[0]["body"].get<std::string>());
  EXPECT_EQ(decision["confirmation_code"], "123456");
  EXPECT_EQ(decision["decision"], "approve");
  EXPECT_TRUE(desktopStoredSession(home).has_value()) << "the session is stored";
  EXPECT_EQ((testing::readFile(appLog) + run.output).find(kRight), std::string::npos);
}

// With the service gone a stored session shows the reconnect card; Clear Local Session forgets it
// and brings the sign-in screen.
TEST(SignInEndToEnd, WithTheServiceDownAStoredSessionOffersRetryAndClearLocalSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path ca = dir.path() / "ca.pem";
  std::string origin;
  {
    testing::FakeAccountService service;
    origin = service.origin();
    fs::copy_file(service.caFile(), ca);
  }  // stopped: its port refuses connections now
  {
    const testing::ScopedEnv scopedHome("HOME", home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    ASSERT_TRUE(store.writeSession({"at_down_3b7e91c2", testing::accountTimestampAfter(std::chrono::hours(1)),
                                    "rt_down_6f20d4a8", testing::accountTimestampAfter(std::chrono::hours(480)),
                                    std::nullopt, origin}));
  }
  const fs::path executable = testing::productionBundle(dir.path() / "bundle", origin);
  const fs::path appLog = dir.path() / "app.log";
  const auto run = runOnScreen("ServiceDownRun", executable, home, dir.path(), ca, dir.path(), appLog);
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
  EXPECT_FALSE(desktopStoredSession(home).has_value()) << "Clear Local Session forgets the stored session";
  EXPECT_EQ((testing::readFile(appLog) + run.output).find("at_down_3b7e91c2"), std::string::npos);
}

QDBusConnection accessibilityBus() { return testing::accessibilityBus("sign-in-e2e-a11y"); }

// The first element below `root` of `role` (and `name`, when given) that is showing.
std::optional<AccessibleElement> waitForRole(AccessibilityTree& tree, const AccessibleElement& root, std::uint32_t role,
                                             std::optional<std::string> name = std::nullopt) {
  std::optional<AccessibleElement> found;
  eventually([&] {
    std::deque<AccessibleElement> queue{root};
    for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
      const auto element = queue.front();
      queue.pop_front();
      const auto states = tree.states(element);
      if (tree.role(element) == role && (!name || tree.name(element) == name) && states &&
          states->has(codex::state::showing)) {
        found = element;
        return true;
      }
      if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
    }
    return false;
  });
  return found;
}

// Key presses and clicks through the accessibility bus's keyboard and mouse.
bool type(const std::string& text) { return testing::typeKeys(accessibilityBus(), text); }
bool pressReturn() { return testing::pressReturnKey(accessibilityBus()); }
bool focus(AccessibilityTree& tree, const AccessibleElement& element) {
  return testing::clickMiddle(accessibilityBus(), tree, element);
}

// Every name and text the application shows to assistive technologies.
std::string accessibleTexts(AccessibilityTree& tree, const AccessibleElement& root) {
  std::string out;
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 4096; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    out += tree.name(element).value_or("") + "\n" + tree.text(element).value_or("") + "\n";
    if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
  }
  return out;
}

bool runs(const char* scenario) {
  const char* value = std::getenv(kRunVariable);
  return value && std::string(value) == scenario;
}

// The runs themselves, each inside its own session bus on the virtual screen; started by the tests
// above.
TEST(SignInEndToEnd, DISABLED_Run) {
  if (!runs("Run")) GTEST_SKIP() << "started by the end-to-end test only";
  const fs::path state = std::getenv("VELMORA_SIGN_IN_E2E_STATE");
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_SIGN_IN_E2E"));
  auto& tree = copy.tree;
  auto& app = copy.app;
  ASSERT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "the sign-in screen";
  ASSERT_TRUE(eventually([&] { return !requestsTo(state, "GET", "/v1/legal/documents").empty(); }));
  const auto email = waitFor(*tree, *app, "Email", kText);
  ASSERT_TRUE(email);
  ASSERT_TRUE(focus(*tree, *email));
  ASSERT_TRUE(type("ann@example.com"));
  ASSERT_TRUE(eventually([&] { return tree->text(*email) == "ann@example.com"; })) << tree->text(*email).value_or("");
  ASSERT_TRUE(pressReturn());  // Return continues

  const auto password = waitForRole(*tree, *app, kPasswordText);
  ASSERT_TRUE(password) << "the password step";
  ASSERT_TRUE(focus(*tree, *password));
  ASSERT_TRUE(type(kWrong));
  ASSERT_TRUE(pressReturn());
  ASSERT_TRUE(eventually([&] { return accessibleTexts(*tree, *app).find("Incorrect password.") != std::string::npos; }))
      << "the store's sentence";
  ASSERT_TRUE(waitForRole(*tree, *app, kPasswordText)) << "still on the password step";
  EXPECT_EQ(accessibleTexts(*tree, *app).find(kWrong), std::string::npos);

  const auto again = waitForRole(*tree, *app, kPasswordText);
  ASSERT_TRUE(focus(*tree, *again));
  // Select what is there and type over it.
  auto call = QDBusMessage::createMethodCall(QString::fromStdString(again->bus), QString::fromStdString(again->path),
                                             "org.a11y.atspi.EditableText", "DeleteText");
  call << 0 << 1024;
  accessibilityBus().call(call, QDBus::Block, 5000);
  ASSERT_TRUE(type(kRight));
  ASSERT_TRUE(pressReturn());
  ASSERT_TRUE(eventually([&] { return requestsTo(state, "POST", "/v1/auth/login").size() == 2; }));
  EXPECT_TRUE(waitFor(*tree, *app, "Profile and security", codex::role::pushButton)) << "the workspace";
  EXPECT_EQ(accessibleTexts(*tree, *app).find(kRight), std::string::npos);
}

// The element below `root` named `name` of `role` that is showing, pressed once it is enabled:
// a screen that is rebuilt replaces its buttons, so each try looks the button up again.
bool pressShowing(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name, std::uint32_t role) {
  return eventually([&] {
    const auto element = find(tree, root, name, role);
    const auto states = element ? tree.states(*element) : std::nullopt;
    return states && states->has(codex::state::showing) && states->has(codex::state::enabled) &&
           tree.doAction(*element, 0);
  });
}

TEST(SignInEndToEnd, DISABLED_TermsRun) {
  if (!runs("TermsRun")) GTEST_SKIP() << "started by the end-to-end test only";
  const fs::path state = std::getenv("VELMORA_SIGN_IN_E2E_STATE");
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_SIGN_IN_E2E"));
  auto& tree = copy.tree;
  auto& app = copy.app;
  ASSERT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "the sign-in screen";
  ASSERT_TRUE(eventually([&] { return !requestsTo(state, "GET", "/v1/legal/documents").empty(); }));
  ASSERT_TRUE(pressShowing(*tree, *app, "New to Velmora? Create account", codex::role::pushButton));
  ASSERT_TRUE(pressShowing(*tree, *app, "Terms of Use", codex::role::pushButton)) << "the acknowledgement row's link";
  ASSERT_TRUE(eventually([&] {
    return accessibleTexts(*tree, *app).find("The service's own terms, revision seven.") != std::string::npos;
  })) << "the sheet shows the service's document" << accessibleTexts(*tree, *app);
  ASSERT_TRUE(pressShowing(*tree, *app, "Done", codex::role::pushButton));
  EXPECT_TRUE(eventually([&] {
    const auto online = find(*tree, *app, "View online", codex::role::pushButton);
    const auto states = online ? tree->states(*online) : std::nullopt;
    return !states || !states->has(codex::state::showing);
  })) << "Done closes the sheet";
}

TEST(SignInEndToEnd, DISABLED_HeldRun) {
  if (!runs("HeldRun")) GTEST_SKIP() << "started by the end-to-end test only";
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_SIGN_IN_E2E"));
  auto& tree = copy.tree;
  auto& app = copy.app;
  ASSERT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "the sign-in screen";
  const auto email = waitForRole(*tree, *app, kText, "Email");
  ASSERT_TRUE(email);
  ASSERT_TRUE(focus(*tree, *email));
  ASSERT_TRUE(type("bob@example.com"));
  ASSERT_TRUE(eventually([&] { return tree->text(*email) == "bob@example.com"; })) << tree->text(*email).value_or("");
  ASSERT_TRUE(pressReturn());
  const auto password = waitForRole(*tree, *app, kPasswordText);
  ASSERT_TRUE(password) << "the password step";
  ASSERT_TRUE(focus(*tree, *password));
  ASSERT_TRUE(type(kRight));
  ASSERT_TRUE(pressReturn());

  // The code, a digit at a time: each goes where the focus is, and the focus moves on by itself.
  std::vector<AccessibleElement> boxes;
  for (int i = 1; i <= 6; ++i) {
    const auto box = waitFor(*tree, *app, "Email confirmation code digit " + std::to_string(i) + " of 6");
    ASSERT_TRUE(box) << "the code's box " << i;
    boxes.push_back(*box);
  }
  ASSERT_TRUE(eventually([&] {
    const auto states = tree->states(boxes[0]);
    return states && states->has(codex::state::focused);
  })) << "the first box has the focus";
  const std::string code = "123456";
  for (std::size_t i = 0; i < code.size(); ++i) {
    ASSERT_TRUE(type(code.substr(i, 1)));
    ASSERT_TRUE(eventually([&] { return tree->text(boxes[i]) == code.substr(i, 1); })) << "box " << i + 1;
  }
  ASSERT_TRUE(pressShowing(*tree, *app, "Approve", codex::role::pushButton));
  EXPECT_TRUE(waitFor(*tree, *app, "Profile and security", codex::role::pushButton)) << "the workspace";
  EXPECT_EQ(accessibleTexts(*tree, *app).find(kRight), std::string::npos);
}

TEST(SignInEndToEnd, DISABLED_ServiceDownRun) {
  if (!runs("ServiceDownRun")) GTEST_SKIP() << "started by the end-to-end test only";
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_SIGN_IN_E2E"));
  auto& tree = copy.tree;
  auto& app = copy.app;
  const auto retry = waitForRole(*tree, *app, codex::role::pushButton, "Retry");
  ASSERT_TRUE(retry) << "the reconnect card";
  ASSERT_TRUE(waitForRole(*tree, *app, codex::role::pushButton, "Clear Local Session"));
  // Retry checks again and, the service still gone, brings a new card.
  ASSERT_TRUE(press(*tree, *retry));
  ASSERT_TRUE(eventually([&] {
    const auto again = waitForRole(*tree, *app, codex::role::pushButton, "Retry");
    return again && again->path != retry->path;
  })) << "the card after the check";
  ASSERT_TRUE(pressShowing(*tree, *app, "Clear Local Session", codex::role::pushButton));
  EXPECT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "signed out";
}

}  // namespace
}  // namespace velmora::mac
