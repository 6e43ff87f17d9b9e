// The production app on a virtual X display, driven through the accessibility bus as a user's
// assistive technology would: signed in through a stored session against the fake account
// service, "Profile and security" opens the sheet with the address from the service, a changed
// first name goes out with "Save Changes", and "Log Out" with its confirmation signs out with the
// session's token, removes the stored session and brings back the sign-in screen; the support
// form, its two attachments chosen in the file dialog, reaches the service as one multipart request
// whose reference the form shows. No token reaches the app's output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QImage>
#include <chrono>
#include <deque>
#include <thread>

#include "account_client/account_client.hpp"
#include "digest/sha256.hpp"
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
using testing::isoAfter;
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

constexpr const char* kRunVariable = "VELMORA_PROFILE_SHEET_E2E";
const std::string kAccess = "at_profile_sheet_7c41d2";
const std::string kRefresh = "rt_profile_sheet_93be06";


std::vector<JSON> requestsOf(const fs::path& stateDir) { return testing::readJSONLines(stateDir / "requests.jsonl"); }

std::vector<JSON> requestsTo(const fs::path& stateDir, const std::string& method, const std::string& path) {
  std::vector<JSON> out;
  for (auto& request : requestsOf(stateDir))
    if (request["method"] == method && request["path"] == path) out.push_back(request);
  return out;
}

// The production copy signed in through a stored session against the fake service, for the runs
// below, each inside its own session bus on a virtual screen.
struct SignedInCopy {
  SignedInCopy()
      : service({{"users", {{{"id", "user-1"}, {"email", "ada@example.com"}, {"password", "pw-1"}, {"first_name", "Ada"},
                             {"last_name", "Lovelace"}}}},
                 {"sessions", {{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"user", "user-1"}}}}}),
        executable(testing::productionBundle(dir.path() / "bundle", service.origin())),
        home(dir.path() / "home"),
        appLog(dir.path() / "app.log") {
    fs::create_directories(home);
    // The stored session, where the production app keeps it.
    const testing::ScopedEnv scopedHome("HOME", home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    const std::string origin = AccountClient::normalizedBaseURL(service.origin())->absoluteString;
    EXPECT_TRUE(store.writeSession(
        {kAccess, isoAfter(std::chrono::hours(1)), kRefresh, isoAfter(std::chrono::hours(24 * 30)), std::nullopt, origin}));
  }
  fs::path state() const { return service.caFile().parent_path(); }
  // Runs the disabled test `run` of this binary against the copy; true when it passed.
  void run(const std::string& runName, const std::vector<std::string>& extraEnv = {}) {
    testing::VirtualScreen screen("1600x1200");
    ASSERT_FALSE(screen.display().empty());
    fs::create_directories(dir.path() / "runtime");
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    std::vector<std::string> env{std::string(kRunVariable) + "=1",
                                 "VELMORA_PROFILE_E2E_APP=" + executable.string(),
                                 "VELMORA_PROFILE_E2E_HOME=" + home.string(),
                                 "VELMORA_PROFILE_E2E_CA=" + service.caFile().string(),
                                 "VELMORA_PROFILE_E2E_STATE=" + state().string(),
                                 "VELMORA_PROFILE_E2E_LOG=" + appLog.string(),
                                 "HOME=" + dir.path().string(),
                                 "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string()};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const auto result = testing::runThisTestOnScreen(screen, "ProfileSheetEndToEnd." + runName, env,
                                                     dir.path() / "run.log", 150, {"/usr/bin/dbus-run-session", "--"});
    EXPECT_TRUE(result.exitedZero) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  }
  void expectNoTokenInTheOutput() const {
    const std::string output = testing::readFile(appLog);
    EXPECT_EQ(output.find(kAccess), std::string::npos);
    EXPECT_EQ(output.find(kRefresh), std::string::npos);
  }
  testing::FakeAccountService service;
  testing::TempDir dir;
  fs::path executable;
  fs::path home;
  fs::path appLog;
};

TEST(ProfileSheetEndToEnd, TheSheetSavesANameAndLogsOutThroughTheAccessibilityBus) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  SignedInCopy copy;
  copy.run("DISABLED_Run");

  const auto saves = requestsTo(copy.state(), "PATCH", "/v1/account/profile");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(JSON::parse(saves[0]["body"].get<std::string>()).value("first_name", ""), "Augusta");
  const auto logouts = requestsTo(copy.state(), "POST", "/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["headers"]["authorization"], "Bearer " + kAccess);
  {
    const testing::ScopedEnv scopedHome("HOME", copy.home.string());
    AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                              AccountSessionStore::Mode::keychain());
    const auto saved = store.readSession();
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->has_value());
  }
  copy.expectNoTokenInTheOutput();
}

TEST(ProfileSheetEndToEnd, ASupportRequestWithTwoAttachmentsGoesOutAsOneMultipartRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the production signature stand-in needs a root-owned manifest";
  SignedInCopy copy;
  const fs::path files = copy.dir.path() / "attachments";
  fs::create_directories(files);
  const std::string log = "indexing stopped at 42%\nexit status 137\n";
  testing::writeFile(files / "crash log.txt", log);
  QImage picture(320, 200, QImage::Format_RGB32);
  picture.fill(QColor(40, 110, 190));
  ASSERT_TRUE(picture.save(QString::fromStdString((files / "screen.png").string()), "PNG"));
  const std::string png = testing::readFile(files / "screen.png");
  copy.run("DISABLED_SupportRun", {"VELMORA_PROFILE_E2E_FILES=" + files.string()});

  ASSERT_EQ(requestsTo(copy.state(), "POST", "/support/app").size(), 1u);
  const auto accepted = testing::readJSONLines(copy.state() / "support.jsonl");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["subject"], "Indexing never finishes");
  EXPECT_EQ(accepted[0]["text"], "Opening the project stops at 42% every time.");
  const auto sha = [](const std::string& data) { return digest::sha256_hex(data); };
  EXPECT_EQ(accepted[0]["files"],
            (JSON::array({{{"filename", "crash log.txt"}, {"content_type", "text/plain"}, {"size", log.size()}, {"sha256", sha(log)}},
                          {{"filename", "screen.png"}, {"content_type", "image/png"}, {"size", png.size()}, {"sha256", sha(png)}}})));
  copy.expectNoTokenInTheOutput();
}

QDBusConnection accessibilityBus() { return testing::accessibilityBus("profile-e2e-a11y"); }

// Replaces the text of an editable element, as a screen reader's edit does.
bool setText(const AccessibleElement& element, const QString& text) {
  return testing::setEditableText(accessibilityBus(), element, text.toStdString());
}

// The first element below `root` named `name` that is not a label or static text: the input, not
// its title.
std::optional<AccessibleElement> findInput(AccessibilityTree& tree, const AccessibleElement& root, const std::string& name) {
  std::optional<AccessibleElement> input;
  eventually([&] {
    std::deque<AccessibleElement> queue{root};
    for (int examined = 0; !queue.empty() && examined < 2048; ++examined) {
      const auto element = queue.front();
      queue.pop_front();
      const auto role = tree.role(element);
      if (tree.name(element) == name && role != codex::role::label && role != codex::role::staticText) {
        input = element;
        return true;
      }
      if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
    }
    return false;
  });
  return input;
}

// The run itself, inside its own session bus on the virtual screen; started by the test above.
TEST(ProfileSheetEndToEnd, DISABLED_Run) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by the end-to-end test only";
  const fs::path state = std::getenv("VELMORA_PROFILE_E2E_STATE");
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_PROFILE_E2E"));
  auto& tree = copy.tree;
  auto& app = copy.app;
  const auto profile = waitFor(*tree, *app, "Profile and security", codex::role::pushButton);
  ASSERT_TRUE(profile) << "the signed-in window's profile button";
  ASSERT_TRUE(press(*tree, *profile));
  ASSERT_TRUE(waitFor(*tree, *app, "ada@example.com")) << "the sheet shows the service's address";
  const auto firstName = findInput(*tree, *app, "First name");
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

// The support run: the form from the sheet's header, its texts set as a screen reader sets them,
// both files chosen in the file dialog by typing their paths into its name field, then Send.
TEST(ProfileSheetEndToEnd, DISABLED_SupportRun) {
  if (!std::getenv(kRunVariable)) GTEST_SKIP() << "started by the end-to-end test only";
  const fs::path files = std::getenv("VELMORA_PROFILE_E2E_FILES");
  LaunchedCopy copy;
  ASSERT_NO_FATAL_FAILURE(launchCopy(copy, "VELMORA_PROFILE_E2E"));
  auto& tree = *copy.tree;
  const auto& app = *copy.app;
  const auto profile = waitFor(tree, app, "Profile and security", codex::role::pushButton);
  ASSERT_TRUE(profile && press(tree, *profile));
  ASSERT_TRUE(waitFor(tree, app, "ada@example.com")) << "the sheet shows the service's address";
  const auto support = waitFor(tree, app, "Support", codex::role::pushButton);
  ASSERT_TRUE(support && press(tree, *support));
  const auto subject = findInput(tree, app, "Support subject");
  ASSERT_TRUE(subject && setText(*subject, "Indexing never finishes"));
  const auto message = findInput(tree, app, "Support message");
  ASSERT_TRUE(message && setText(*message, "Opening the project stops at 42% every time."));

  const auto attach = waitFor(tree, app, "Attach Files…", codex::role::pushButton);
  ASSERT_TRUE(attach && press(tree, *attach));
  std::optional<AccessibleElement> dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = find(tree, app, "Attach Files", codex::role::dialog)).has_value(); }))
      << "the file dialog";
  const auto fileName = findInput(tree, *dialog, "File name:");
  ASSERT_TRUE(fileName) << "the file dialog's name field";
  const std::string typed = "\"" + (files / "crash log.txt").string() + "\" \"" + (files / "screen.png").string() + "\"";
  ASSERT_TRUE(setText(*fileName, QString::fromStdString(typed)));
  const auto choose = waitFor(tree, *dialog, "Attach", codex::role::pushButton);
  ASSERT_TRUE(choose && press(tree, *choose));
  // Both files read: the capsule has turned into "Attach more files" and each card has its remove button.
  ASSERT_TRUE(waitFor(tree, app, "Attach more files", codex::role::pushButton)) << "the attachments were not added";
  EXPECT_TRUE(waitFor(tree, app, "Remove crash log.txt", codex::role::pushButton));
  EXPECT_TRUE(waitFor(tree, app, "Remove screen.png", codex::role::pushButton));

  const auto send = waitFor(tree, app, "Send", codex::role::pushButton);
  ASSERT_TRUE(send && press(tree, *send));
  EXPECT_TRUE(waitFor(tree, app, "Reference SR-1")) << "the service's reference is shown";
}

}  // namespace
}  // namespace velmora::mac
