// The production app on a virtual X display, driven through the accessibility bus as a user's
// assistive technology would: signed in through a stored session against the fake account
// service, "Profile and security" opens the sheet with the address from the service, a changed
// first name goes out with "Save Changes", and "Log Out" with its confirmation signs out with the
// session's token, removes the stored session and brings back the sign-in screen. No token reaches
// the app's output.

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
#include <thread>

#include "account_client/account_client.hpp"
#include "platform/codex_windows/accessibility.hpp"
#include "platform/spawn.hpp"
#include "private_state/account_session_store.hpp"
#include "production_bundle.hpp"
#include "support/account_service.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using testing::isoAfter;
using namespace std::chrono_literals;
using codex::AccessibilityTree;
using codex::AccessibleElement;
using nlohmann::json;

constexpr const char* kRunVariable = "VELMORA_PROFILE_SHEET_E2E";
const std::string kAccess = "at_profile_sheet_7c41d2";
const std::string kRefresh = "rt_profile_sheet_93be06";


std::vector<json> requestsOf(const fs::path& stateDir) {
  std::vector<json> out;
  std::istringstream lines(testing::readFile(stateDir / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);)
    if (auto parsed = json::parse(line, nullptr, false); !parsed.is_discarded()) out.push_back(std::move(parsed));
  return out;
}

std::vector<json> requestsTo(const fs::path& stateDir, const std::string& method, const std::string& path) {
  std::vector<json> out;
  for (auto& request : requestsOf(stateDir))
    if (request["method"] == method && request["path"] == path) out.push_back(request);
  return out;
}

TEST(ProfileSheetEndToEnd, TheSheetSavesANameAndLogsOutThroughTheAccessibilityBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  testing::FakeAccountService service(
      {{"users", {{{"id", "user-1"}, {"email", "ada@example.com"}, {"password", "pw-1"}, {"first_name", "Ada"},
                   {"last_name", "Lovelace"}}}},
       {"sessions", {{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"user", "user-1"}}}}});
  testing::TempDir dir;
  const fs::path executable = testing::productionBundle(dir.path() / "bundle", service.origin());
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The stored session, where the production app keeps it.
  {
    const testing::ScopedEnv scopedHome("HOME", home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
    ASSERT_TRUE(store.writeSession(
        {kAccess, isoAfter(std::chrono::hours(1)), kRefresh, isoAfter(std::chrono::hours(24 * 30)), std::nullopt, origin}));
  }
  testing::VirtualScreen screen("1600x1200");
  ASSERT_FALSE(screen.display().empty());
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  const fs::path appLog = dir.path() / "app.log";
  const auto run = testing::runThisTestOnScreen(
      screen, "ProfileSheetEndToEnd.DISABLED_Run",
      {std::string(kRunVariable) + "=1", "VELMORA_PROFILE_E2E_APP=" + executable.string(),
       "VELMORA_PROFILE_E2E_HOME=" + home.string(), "VELMORA_PROFILE_E2E_CA=" + service.caFile().string(),
       "VELMORA_PROFILE_E2E_STATE=" + service.caFile().parent_path().string(),
       "VELMORA_PROFILE_E2E_LOG=" + appLog.string(), "HOME=" + dir.path().string(),
       "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()},
      dir.path() / "run.log", 150, {"/usr/bin/dbus-run-session", "--"});
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;

  const auto saves = requestsTo(service.caFile().parent_path(), "PATCH", "/v1/account/profile");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(json::parse(saves[0]["body"].get<std::string>()).value("first_name", ""), "Augusta");
  const auto logouts = requestsTo(service.caFile().parent_path(), "POST", "/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["headers"]["authorization"], "Bearer " + kAccess);
  {
    const testing::ScopedEnv scopedHome("HOME", home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    const auto saved = store.readSession();
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->has_value());
  }
  const std::string output = testing::readFile(appLog);
  EXPECT_EQ(output.find(kAccess), std::string::npos);
  EXPECT_EQ(output.find(kRefresh), std::string::npos);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The first element below `root` (breadth first, bounded) named `name`, of `role` when given.
std::optional<AccessibleElement> find(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name,
                                      std::optional<std::uint32_t> role = std::nullopt) {
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    if (tree.name(element) == name && (!role || tree.role(element) == role)) return element;
    if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
  }
  return std::nullopt;
}

std::optional<AccessibleElement> waitFor(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name,
                                         std::optional<std::uint32_t> role = std::nullopt) {
  std::optional<AccessibleElement> found;
  eventually([&] { return (found = find(tree, root, name, role)).has_value(); });
  return found;
}

bool press(AccessibilityTree& tree, const AccessibleElement& element) {
  return eventually([&] {
    const auto states = tree.states(element);
    return states && states->has(codex::state::enabled) && tree.doAction(element, 0);
  });
}

QDBusConnection accessibilityBus() {
  auto call = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  return QDBusConnection::connectToBus(reply.arguments().value(0).toString(), "profile-e2e-a11y");
}

// Replaces the text of an editable element, as a screen reader's edit does.
bool setText(const AccessibleElement& element, const QString& text) {
  auto call = QDBusMessage::createMethodCall(QString::fromStdString(element.bus), QString::fromStdString(element.path),
                                             "org.a11y.atspi.EditableText", "SetTextContents");
  call << text;
  const auto reply = accessibilityBus().call(call, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
}

// The run itself, inside its own session bus on the virtual screen; started by the test above.
TEST(ProfileSheetEndToEnd, DISABLED_Run) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by the end-to-end test only";
  static int argc = 1;
  static char name[] = "mac_views_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  const fs::path state = std::getenv("VELMORA_PROFILE_E2E_STATE");
  auto set = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
  set << QString("org.a11y.Status") << QString("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
  ASSERT_EQ(QDBusConnection::sessionBus().call(set, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  auto tree = codex::atspiAccessibility();

  platform::SpawnRequest request;
  request.program = std::getenv("VELMORA_PROFILE_E2E_APP");
  request.argv = {request.program};
  for (auto& variable : platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_") && !variable.starts_with("SSL_CERT_"))
      request.env.push_back(variable);
  request.env.push_back(std::string("HOME=") + std::getenv("VELMORA_PROFILE_E2E_HOME"));
  request.env.push_back(std::string("SSL_CERT_FILE=") + std::getenv("VELMORA_PROFILE_E2E_CA"));
  request.env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  request.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  platform::UniqueFd log(::open(std::getenv("VELMORA_PROFILE_E2E_LOG"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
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
  const auto profile = waitFor(*tree, *app, "Profile and security", codex::role::pushButton);
  ASSERT_TRUE(profile) << "the signed-in window's profile button";
  ASSERT_TRUE(press(*tree, *profile));
  ASSERT_TRUE(waitFor(*tree, *app, "ada@example.com")) << "the sheet shows the service's address";
  // The text field, not the field's title above it (a label of the same name).
  std::optional<AccessibleElement> firstName;
  eventually([&] {
    std::deque<AccessibleElement> queue{*app};
    for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
      const auto element = queue.front();
      queue.pop_front();
      const auto role = tree->role(element);
      if (tree->name(element) == "First name" && role != codex::role::label && role != codex::role::staticText) {
        firstName = element;
        return true;
      }
      if (const auto children = tree->children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
    }
    return false;
  });
  ASSERT_TRUE(firstName);
  ASSERT_TRUE(eventually([&] { return tree->text(*firstName) == "Ada"; }))
      << tree->text(*firstName).value_or("<no text>") << " role " << tree->role(*firstName).value_or(0);
  ASSERT_TRUE(setText(*firstName, "Augusta"));
  const auto save = waitFor(*tree, *app, "Save Changes", codex::role::pushButton);
  ASSERT_TRUE(save);
  ASSERT_TRUE(press(*tree, *save));
  ASSERT_TRUE(eventually([&] { return !requestsTo(state, "PATCH", "/v1/account/profile").empty(); }));

  const auto logout = waitFor(*tree, *app, "Log Out", codex::role::pushButton);
  ASSERT_TRUE(logout);
  ASSERT_TRUE(press(*tree, *logout));
  // The confirmation's own "Log Out", in the dialog titled with the question.
  std::optional<AccessibleElement> confirm;
  ASSERT_TRUE(eventually([&] {
    const auto dialog = find(*tree, *app, "Log out of Velmora?");
    return dialog && (confirm = find(*tree, *dialog, "Log Out", codex::role::pushButton)).has_value();
  }));
  ASSERT_TRUE(press(*tree, *confirm));
  ASSERT_TRUE(eventually([&] { return !requestsTo(state, "POST", "/v1/auth/logout").empty(); }));
  EXPECT_TRUE(waitFor(*tree, *app, "Sign in to Velmora")) << "the sign-in screen is back";
}

}  // namespace
}  // namespace velmora::mac
