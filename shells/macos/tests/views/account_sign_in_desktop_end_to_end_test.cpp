// The production app on a virtual X display without a stored session, driven through the
// accessibility bus as a user's assistive technology would, its keys typed through the bus's
// keyboard: the sign-in screen asks the service for its documents, a wrong password shows
// "Incorrect password." and stays, the right one opens the workspace with the session stored.
// The password reaches no output of the app and no accessible text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusArgument>
#include <QDBusVariant>
#include <chrono>
#include <deque>
#include <thread>

#include "accessibility_bus.hpp"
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
using testing::find;
using testing::waitFor;
using nlohmann::json;

constexpr const char* kRunVariable = "VELMORA_SIGN_IN_E2E";
const std::string kWrong = "wrong-horse-staple";
const std::string kRight = "correct-horse-battery";
// AT-SPI's roles of a text field and of a password field.
constexpr std::uint32_t kText = 61;
constexpr std::uint32_t kPasswordText = 40;

std::vector<json> requestsTo(const fs::path& stateDir, const std::string& method, const std::string& path) {
  std::vector<json> out;
  for (auto& request : testing::readJSONLines(stateDir / "requests.jsonl"))
    if (request["method"] == method && request["path"] == path) out.push_back(std::move(request));
  return out;
}

TEST(SignInEndToEnd, AWrongPasswordStaysAndTheRightOneOpensTheWorkspaceThroughTheAccessibilityBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service(
      json{{"users", json::array({{{"id", "user-1"}, {"email", "ann@example.com"}, {"password", kRight}}})}});
  testing::TempDir dir;
  const fs::path executable = testing::productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  testing::VirtualScreen screen("1600x1200");
  ASSERT_FALSE(screen.display().empty());
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  const fs::path appLog = dir.path() / "app.log";
  const auto run = testing::runThisTestOnScreen(
      screen, "SignInEndToEnd.DISABLED_Run",
      {std::string(kRunVariable) + "=1", "VELMORA_SIGN_IN_E2E_APP=" + executable.string(),
       "VELMORA_SIGN_IN_E2E_HOME=" + home.string(), "VELMORA_SIGN_IN_E2E_CA=" + service.caFile().string(),
       "VELMORA_SIGN_IN_E2E_STATE=" + service.caFile().parent_path().string(),
       "VELMORA_SIGN_IN_E2E_LOG=" + appLog.string(), "HOME=" + dir.path().string(),
       "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()},
      dir.path() / "run.log", 150, {"/usr/bin/dbus-run-session", "--"});
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;

  const fs::path state = service.caFile().parent_path();
  EXPECT_FALSE(requestsTo(state, "GET", "/v1/legal/documents").empty());
  const auto logins = requestsTo(state, "POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  const auto body = [&](std::size_t i) { return json::parse(logins[i]["body"].get<std::string>()); };
  EXPECT_EQ(body(0)["email"], "ann@example.com");
  EXPECT_EQ(body(0)["password"], kWrong);
  EXPECT_EQ(body(1)["password"], kRight);
  {
    const testing::ScopedEnv scopedHome("HOME", home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    const auto saved = store.readSession();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->has_value()) << "the session is stored";
  }
  const std::string output = testing::readFile(appLog) + run.output;
  EXPECT_EQ(output.find(kWrong), std::string::npos);
  EXPECT_EQ(output.find(kRight), std::string::npos);
}

QDBusConnection accessibilityBus() { return testing::accessibilityBus("sign-in-e2e-a11y"); }

// The first element below `root` of `role`.
std::optional<AccessibleElement> waitForRole(AccessibilityTree& tree, const AccessibleElement& root, std::uint32_t role) {
  std::optional<AccessibleElement> found;
  eventually([&] {
    std::deque<AccessibleElement> queue{root};
    for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
      const auto element = queue.front();
      queue.pop_front();
      const auto states = tree.states(element);
      if (tree.role(element) == role && states && states->has(codex::state::showing)) {
        found = element;
        return true;
      }
      if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
    }
    return false;
  });
  return found;
}

// Types `text` as key presses through the accessibility bus's keyboard, into the focused field.
bool type(const std::string& text) {
  auto call = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                             "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent");
  call << 0 << QString::fromStdString(text) << 4u;  // ATSPI_KEY_STRING: the whole string
  const auto reply = accessibilityBus().call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

// The Return key, by its key symbol.
bool pressReturn() {
  auto call = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                             "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent");
  call << 0xff0d << QString() << 3u;  // ATSPI_KEY_SYM
  return accessibilityBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

bool focus(const AccessibleElement& element) {
  auto extents = QDBusMessage::createMethodCall(QString::fromStdString(element.bus), QString::fromStdString(element.path),
                                                "org.a11y.atspi.Component", "GetExtents");
  extents << 0u;  // screen coordinates
  const auto box = accessibilityBus().call(extents, QDBus::Block, 5000);
  if (box.type() != QDBusMessage::ReplyMessage || box.arguments().isEmpty()) return false;
  const QDBusArgument argument = box.arguments().value(0).value<QDBusArgument>();
  int x = 0, y = 0, width = 0, height = 0;
  argument.beginStructure();
  argument >> x >> y >> width >> height;
  argument.endStructure();
  auto click = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                                              "org.a11y.atspi.DeviceEventController", "GenerateMouseEvent");
  click << x + width / 2 << y + height / 2 << QString("b1c");
  const bool clicked = accessibilityBus().call(click, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  std::this_thread::sleep_for(200ms);
  return clicked;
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

// The run itself, inside its own session bus on the virtual screen; started by the test above.
TEST(SignInEndToEnd, DISABLED_Run) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by the end-to-end test only";
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  const fs::path state = std::getenv("VELMORA_SIGN_IN_E2E_STATE");
  auto set = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  set << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
  ASSERT_EQ(QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  auto tree = codex::atspiAccessibility();

  platform::SpawnRequest request;
  request.program = std::getenv("VELMORA_SIGN_IN_E2E_APP");
  request.argv = {request.program};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_") && !variable.starts_with("SSL_CERT_"))
      request.env.push_back(variable);
  request.env.push_back(std::string("HOME=") + std::getenv("VELMORA_SIGN_IN_E2E_HOME"));
  request.env.push_back(std::string("SSL_CERT_FILE=") + std::getenv("VELMORA_SIGN_IN_E2E_CA"));
  request.env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  platform::UniqueFd log(::open(std::getenv("VELMORA_SIGN_IN_E2E_LOG"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = platform::Stdio::from_fd(log.get());
  request.err = platform::Stdio::from_fd(log.get());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child.has_value());
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    }
  } stop{child->pid};

  std::optional<AccessibleElement> app;
  ASSERT_TRUE(eventually([&] { return (app = tree->application(child->pid)).has_value(); }, 40s));
  ASSERT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "the sign-in screen";
  ASSERT_TRUE(eventually([&] { return !requestsTo(state, "GET", "/v1/legal/documents").empty(); }));
  const auto email = waitFor(*tree, *app, "Email", kText);
  ASSERT_TRUE(email);
  ASSERT_TRUE(focus(*email));
  ASSERT_TRUE(type("ann@example.com"));
  ASSERT_TRUE(eventually([&] { return tree->text(*email) == "ann@example.com"; })) << tree->text(*email).value_or("");
  ASSERT_TRUE(pressReturn());  // Return continues

  const auto password = waitForRole(*tree, *app, kPasswordText);
  ASSERT_TRUE(password) << "the password step";
  ASSERT_TRUE(focus(*password));
  ASSERT_TRUE(type(kWrong));
  ASSERT_TRUE(pressReturn());
  ASSERT_TRUE(eventually([&] { return accessibleTexts(*tree, *app).find("Incorrect password.") != std::string::npos; }))
      << "the store's sentence";
  ASSERT_TRUE(waitForRole(*tree, *app, kPasswordText)) << "still on the password step";
  EXPECT_EQ(accessibleTexts(*tree, *app).find(kWrong), std::string::npos);

  const auto again = waitForRole(*tree, *app, kPasswordText);
  ASSERT_TRUE(focus(*again));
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

}  // namespace
}  // namespace velmora::mac
