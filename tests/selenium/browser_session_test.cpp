/*
 * Tests launching a browser through its WebDriver, from refused requests to a full session. Most
 * of the launch behaviour runs against a fake driver that records the requests it gets, and one
 * test uses a real browser where the build provides it. A manager provisions a driver and starts
 * it, then retries session creation until it succeeds or time runs out. The session it returns
 * owns the driver process until quit consumes it, so the process id has to be read before that.
 */
#include "selenium/browser_session.hpp"

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/temp_root.hpp"
#include "support/driver_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::selenium {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BrowserLaunch, RefusalsBeforeAnythingStarts) {
  testing::TempDir dir;
  const auto manager = BrowserAutomationManager::create(dir.path() / "cache").value();
  struct Case {
    BrowserLaunchRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.browser = BrowserKind::Firefox}, "Firefox and Edge are not supported by this launcher; use Chrome or Safari"},
      {{.browser = BrowserKind::Edge}, "Firefox and Edge are not supported by this launcher; use Chrome or Safari"},
      {{.user_data_dir = "/p", .headless = true, .browser = BrowserKind::Safari},
       "A persistent browser profile requires Chrome"},
      {{.headless = true, .browser = BrowserKind::Safari}, "Safari WebDriver does not support headless mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(manager.launch(c.request).error().text(), c.error);
  // No Safari driver on this system: its spawn fails.
  auto safari = manager.launch({.browser = BrowserKind::Safari});
  ASSERT_FALSE(safari);
  EXPECT_TRUE(safari.error().is<VelmoraError::Io>()) << safari.error().text();
  // Neither the refusals nor the failed Safari start may create the cache directory the manager
  // was given.
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST(BrowserLaunch, DefaultBrowserAndProfileArguments) {
  testing::TempDir home;
  // Points HOME at an empty directory, so browser preferences in the home of whoever runs the
  // tests cannot change the result.
  testing::ScopedEnv env("HOME", home.path().c_str());
  const auto detected = detect_default_browser().value();
  EXPECT_EQ(detected.kind, BrowserKind::Other);
  EXPECT_FALSE(detected.bundle_identifier);

  nlohmann::json capabilities = {{"browserName", "chrome"}};
  // Repeated slashes, "." and a trailing slash are accepted, and the path is passed on exactly as
  // written. A ".." part is refused below.
  ASSERT_TRUE(apply_chrome_user_data_directory(capabilities, "/Users/a//b/./c/"));
  EXPECT_EQ(capabilities["goog:chromeOptions"]["args"],
            nlohmann::json::array({"--user-data-dir=/Users/a//b/./c/", "--no-first-run", "--no-default-browser-check",
                                   "--disable-sync"}));
  EXPECT_EQ(capabilities["goog:chromeOptions"]["prefs"]["profile.password_manager_enabled"], false);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/Users/a/../b", "Chrome user data directory must be a normalized absolute path"},
      {"relative", "Chrome user data directory must be a normalized absolute path"},
      {"/a/\xff", "Chrome user data directory was not UTF-8"},
      {"/a/\tb", "Chrome user data directory contained control characters"},
      {"/a/\xc2\x85", "Chrome user data directory contained control characters"},
  };
  for (const auto& [path, error] : refused) {
    nlohmann::json caps;
    EXPECT_EQ(apply_chrome_user_data_directory(caps, path).error().text(), error) << path;
  }
}

// The fake driver, provisioned and launched as ChromeDriver.
class FakeDriverLaunch : public ::testing::Test {
 protected:
  // The members build on each other in this order: record lies inside dir, and the environment
  // variable is set from record before a test can start the driver, which inherits it.
  testing::TempDir dir;
  fs::path record = dir.path() / "record";
  testing::ScopedEnv record_env{"FAKE_WEBDRIVER_RECORD", record.c_str()};
  BrowserAutomationManager manager =
      BrowserAutomationManager::create(dir.path() / "cache",
                                       testing::driver_sources_for(testing::helper_path("fake_webdriver")))
          .value();

  // Reads the record again on each call, so the last entry is the latest request written so far. A
  // line holds the method, the path and the body, separated by spaces.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(FakeDriverLaunch, SessionCreationIsRetriedAndQuitEndsTheDriver) {
  // The fake driver turns down three attempts and accepts the fourth, which accounts for the four
  // recorded requests.
  testing::ScopedEnv mode("FAKE_WEBDRIVER", "refuse=3");
  const auto began = std::chrono::steady_clock::now();
  auto session = manager.launch({.user_data_dir = dir.path() / "profile", .browser = BrowserKind::Other});
  ASSERT_TRUE(session) << session.error().text();
  // Three refusals mean three pauses, so the minimum of 750ms comes to 250ms a pause.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 750ms);
  // The request named no supported browser in particular, and the launch settled on Chrome.
  EXPECT_EQ(session->browser(), BrowserKind::Chrome);
  const auto lines = requests();
  ASSERT_EQ(lines.size(), 4U);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("POST /session ")) << line;
  const auto body = nlohmann::json::parse(lines.back().substr(std::string("POST /session ").size()));
  const auto& options = body["capabilities"]["alwaysMatch"]["goog:chromeOptions"];
  EXPECT_EQ(body["capabilities"]["alwaysMatch"]["browserName"], "chrome");
  // When the tests run as root, one more argument stands first and the profile moves from index 0
  // to index 1.
  EXPECT_EQ(options["args"][0 + (::geteuid() == 0 ? 1 : 0)], "--user-data-dir=" + (dir.path() / "profile").string());

  ASSERT_TRUE(session->goto_url("example.test/x"));
  EXPECT_EQ(requests().back(), "POST /session/fake-session/url {\"url\":\"https://example.test/x\"}");
  const auto pid = *session->driver_pid();
  ASSERT_TRUE(std::move(*session).quit());
  EXPECT_EQ(requests().back(), "DELETE /session/fake-session ");
  // Signal 0 delivers nothing and merely tests whether the process exists. An unreaped process
  // would still be found, so this also shows that quit has waited for the driver.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(FakeDriverLaunch, ADriverThatNeverAcceptsFailsAfterTwentySeconds) {
  testing::ScopedEnv mode("FAKE_WEBDRIVER", "refuse=1000");
  const auto began = std::chrono::steady_clock::now();
  auto session = manager.launch({.browser = BrowserKind::Chrome});
  ASSERT_FALSE(session);
  // The error is the driver's own last answer, not a general message about running out of time.
  EXPECT_EQ(session.error().text(), "session not created: not yet");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 20s);
  // The upper bound leaves room for a slow machine while still catching a retry loop that does not
  // end.
  EXPECT_LT(took, 40s);
}

TEST(RealBrowser, LaunchNavigateScriptAndQuit) {
  // Skips instead of failing, since not every build comes with a driver for a real browser.
  if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  testing::TempDir dir;
  testing::ScopedEnv no_chrome("CHROME_BINARY", nullptr);
  auto manager = BrowserAutomationManager::create(dir.path() / "cache").value();
  auto session = manager.launch({.headless = true, .browser = BrowserKind::Auto});
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(session->endpoint().verify());
  ASSERT_TRUE(session->goto_url("data:text/html,<title>t</title><p id=x>hello</p>"));
  // The script's arguments travel as a JSON array: "x" selects the element and "!" is appended,
  // which turns hello into hello!.
  auto text = session->driver().execute_script(
      "return document.getElementById(arguments[0]).textContent + arguments[1];", nlohmann::json::array({"x", "!"}));
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "hello!");
  auto element = session->driver().find_element("#x");
  ASSERT_TRUE(element) << element.error().text;
  EXPECT_FALSE(session->driver().find_element("#missing"));
  const auto pid = *session->driver_pid();
  ASSERT_TRUE(std::move(*session).quit());
  EXPECT_EQ(::kill(pid, 0), -1);
  // Nothing of the browser is left in the driver's process group once its last members have
  // been reaped by their new parent.
  bool group_gone = false;
  for (int i = 0; i < 500 && !group_gone; ++i) {
    // A negative id addresses the whole process group, which works because the driver leads a
    // group of its own. Up to 500 rounds of 10ms give the remaining members about five seconds to
    // go.
    group_gone = ::kill(-pid, 0) != 0;
    if (!group_gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(group_gone);
  // The driver's scratch folder (the session's browser profile) went with it.
  const std::string mine = "velmora-wd-" + std::to_string(::getpid()) + "-";
  // The temporary directory may be set to somewhere other than /tmp, so both are searched. The
  // prefix holds this process's id, which keeps folders of tests running in parallel out of the
  // check.
  for (const fs::path& root : {platform::temporary_directory(), fs::path("/tmp")}) {
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(mine)) << entry.path();
    }
  }
}

}  // namespace
}  // namespace velmora::selenium
