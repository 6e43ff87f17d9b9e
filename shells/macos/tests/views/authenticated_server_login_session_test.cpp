// The hidden login browser on Qt WebEngine against a fake login server of ours on loopback: the
// proof reads a screen a script builds, the login is posted once with its exact body, no cookie
// reaches a second session, and a refused main-frame redirect invalidates the proof; the suite's
// fake server signs in as a real one; under Xvfb the browser maps no window over the app's. Tests
// run as root here, where Chromium needs its sandbox off; the app never turns it off itself.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <dlfcn.h>

#include "content_view.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "server_ops/authenticated_server_browser_registry.hpp"
#include "server_ops/authenticated_server_navigation.hpp"
#include "store_bridge.hpp"
#include "support/mac_test_support.hpp"
#include "support/store_harness.hpp"

namespace velmora::mac {
namespace {

using namespace std::chrono_literals;
using Error = AuthenticatedServerBrowserError;

bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

const std::string kPlugins = velmora::mac::testing::macBundleDir() + "/Contents/PlugIns";

class LoginSession : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELMORA_HAS_WEBENGINE
    GTEST_SKIP() << "built without the hidden login browser (VELMORA_WEBENGINE off)";
#endif
    testing::application();
    testing::destroy_application_after_the_tests();
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    other = start(dir.path() / "other.log", 1);
    server = start(dir.path() / "requests.log", other.second);
  }
  std::pair<std::unique_ptr<testing::ChildProcess>, int> start(const std::filesystem::path& record, int redirect) {
    const auto out = record.string() + ".out";
    auto child = std::make_unique<testing::ChildProcess>(
        testing::helperPath("fake_login_server"),
        std::vector<std::string>{"fake_login_server", record.string(), std::to_string(redirect)},
        std::vector<std::string>{}, out);
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(out);
      std::string word;
      if (in >> word >> port && word == "PORT") break;
      port = 0;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(port, 0);
    return {std::move(child), port};
  }
  std::unique_ptr<AuthenticatedServerLoginSession> session(const std::string& path, int port = 0) {
    const auto url = Url::parse("http://127.0.0.1:" + std::to_string(port ? port : server.second) + path);
    auto target = AuthenticatedServerTarget::make("/w/p", "Server", "local", 42, "instance-a", 1, *url);
    EXPECT_TRUE(target);
    return AuthenticatedServerBrowserSession::make(*target, kPlugins);
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Begins, waits for the proof navigation, then reads the page until `accept` holds.
  std::optional<AuthenticatedServerDOMSnapshot> prove(
      AuthenticatedServerLoginSession& s, const std::function<bool(const AuthenticatedServerDOMSnapshot&)>& accept) {
    auto& browser = static_cast<AuthenticatedServerBrowserSession&>(s);
    if (!pump([&] { return browser.navigationGuard().isProofNavigationFinished() || s.validate(); })) return {};
    std::optional<AuthenticatedServerDOMSnapshot> last;
    for (int attempt = 0; attempt < 40; ++attempt) {
      bool done = false;
      s.captureDOMSnapshot([&](std::expected<AuthenticatedServerDOMSnapshot, Error> snapshot) {
        done = true;
        if (snapshot) last = *snapshot;
      });
      pump([&] { return done; });
      if (last && accept(*last)) return last;
      pump([] { return false; }, 50ms);
    }
    return last;
  }

  testing::TempDir dir;
  std::pair<std::unique_ptr<testing::ChildProcess>, int> other, server;
};

TEST_F(LoginSession, ProvesAScriptBuiltScreenAndPostsTheLoginOnce) {
  const auto created = std::chrono::steady_clock::now();
  auto s = session("/pc/Home.do");
  ASSERT_FALSE(s->begin(30));
  const auto proved = prove(*s, [](const auto& snapshot) { return snapshot.provesLoadedNonLoginScreen(); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
  ASSERT_TRUE(proved);
  EXPECT_TRUE(proved->provesLoadedNonLoginScreen());
  EXPECT_EQ(proved->screenIdentifier, "ScreenWidget");
  EXPECT_EQ(proved->readyState, "complete");
  std::printf("proof of the script-built screen: %.2f s from the session's creation (target < 3 s)\n", seconds);
  EXPECT_FALSE(s->validate());

  // The post: "+", "&" and "=" reach the server encoded, exactly once per lease.
  auto target = *AuthenticatedServerTarget::make(
      "/w/p", "Server", "local", 42, "instance-a", 1,
      *Url::parse("http://127.0.0.1:" + std::to_string(server.second) + "/pc/Home.do"));
  const auto now = std::chrono::system_clock::now();
  auto lease = std::make_shared<AuthenticatedServerCredentialSubmissionLease>(target.identity(), now - 1s, now + 2s);
  const auto provider = [&]() -> std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
                                               AuthenticatedServerCredentialSubmissionError> { return lease; };
  int willSubmit = 0;
  const auto sent = s->submitLogin("su", "p+ss&w=rd \xc3\xa9", target.url(), 30, provider, [&] {
    ++willSubmit;
    return std::optional<Error>();
  });
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  ASSERT_TRUE(pump([&] {
    for (const auto& line : requests())
      if (line.starts_with("POST")) return true;
    return false;
  }));
  const auto again = s->submitLogin("su", "x", target.url(), 30, provider, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::credentialSubmissionValidationFailed);
  EXPECT_EQ(willSubmit, 1);
  pump([] { return false; }, 300ms);
  std::vector<std::string> posts;
  for (const auto& line : requests())
    if (line.starts_with("POST")) posts.push_back(line);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], "POST /pc/Login.do cookie= body=loginName=su&loginPassword=p%2Bss%26w%3Drd%20%C3%A9");

  // The login's cookie stays in this session: a second one sends none.
  s->dispose();
  s->dispose();
  EXPECT_EQ(s->validate(), Error::proofAlreadyInvalidated);
  EXPECT_EQ(s->submitLogin("su", "x", target.url(), 30, nullptr, nullptr), false);
  auto second = session("/pc/Static.do");
  ASSERT_FALSE(second->begin(30));
  ASSERT_TRUE(prove(*second, [](const auto& snapshot) { return snapshot.provesLoadedNonLoginScreen(); }));
  // Only the second session asks for this page (the engine's own icon requests aside).
  std::vector<std::string> statics;
  for (const auto& line : requests())
    if (line.starts_with("GET /pc/Static.do")) statics.push_back(line);
  EXPECT_EQ(statics, std::vector<std::string>{"GET /pc/Static.do cookie= body="});
}

TEST_F(LoginSession, PagesReadAsTheyShowAndForeignNavigationsAreRefused) {
  // A login form in a same-origin iframe counts; one hidden by an ancestor does not.
  auto framed = session("/pc/Frame.html");
  ASSERT_FALSE(framed->begin(30));
  const auto f = prove(*framed, [](const auto& snapshot) { return snapshot.loginDOMVisible; });
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->loginDOMVisible);
  EXPECT_FALSE(f->provesLoadedNonLoginScreen());
  auto hidden = session("/pc/Hidden.html");
  ASSERT_FALSE(hidden->begin(30));
  const auto h = prove(*hidden, [](const auto& snapshot) { return snapshot.screenRootVisible; });
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->loginDOMVisible);
  EXPECT_TRUE(h->provesLoadedNonLoginScreen());

  // A main-frame redirect to another port is refused and invalidates the proof.
  auto redirected = session("/pc/Redirect.do");
  ASSERT_FALSE(redirected->begin(30));
  ASSERT_TRUE(pump([&] { return redirected->validate().has_value(); }));
  EXPECT_EQ(redirected->validate(), Error::proofAlreadyInvalidated);
  pump([] { return false; }, 300ms);
  std::ifstream otherLog(dir.path() / "other.log");
  EXPECT_FALSE(otherLog.good()) << "nothing reached the other port";

  // Scripts may not open windows: nothing is requested, and the proof stands.
  auto windows = session("/pc/Window.html");
  ASSERT_FALSE(windows->begin(30));
  ASSERT_TRUE(prove(*windows, [](const auto& snapshot) { return snapshot.screenRootVisible; }));
  pump([] { return false; }, 500ms);
  for (const auto& line : requests()) EXPECT_FALSE(line.starts_with("GET /pc/Static.do?opened=1")) << line;
  EXPECT_FALSE(windows->validate());
}

Async<void> proveOnce(AuthenticatedServerBrowserRegistry& registry, TaskHandle task, AuthenticatedServerTarget target,
                      std::shared_ptr<std::optional<AuthenticatedServerProofResult>> out,
                      std::string password = "p+ss") {
  const auto now = std::chrono::system_clock::now();
  auto lease = [identity = target.identity(),
                now]() -> std::expected<std::shared_ptr<AuthenticatedServerCredentialSubmissionLease>,
                                        AuthenticatedServerCredentialSubmissionError> {
    return std::make_shared<AuthenticatedServerCredentialSubmissionLease>(identity, now - 1s, now + 60s);
  };
  auto proved = registry.prove(task, std::move(target), " su ", std::move(password), lease, 5);
  *out = co_await proved;
}

// The registry drives the real session: a login form is posted once and proven by the screen it
// leads to; a refused login is reported at the deadline, and never posted a second time.
TEST_F(LoginSession, TheRegistryPostsOnceAndReportsARefusedLoginAtTheDeadline) {
  QObject context;
  QtMainActor actor(&context);
  AuthenticatedServerBrowserRegistry registry(actor,
                                              AuthenticatedServerBrowserRegistry::browserSessionFactory(kPlugins));
  const auto prove = [&](const std::string& path, std::uint32_t pid) {
    auto target =
        *AuthenticatedServerTarget::make("/w/p", "Server", "local", pid, "instance-" + std::to_string(pid), 0,
                                         *Url::parse("http://127.0.0.1:" + std::to_string(server.second) + path));
    auto out = std::make_shared<std::optional<AuthenticatedServerProofResult>>();
    (void)startTask(
        actor, [&registry, target, out](TaskHandle task) { return proveOnce(registry, std::move(task), target, out); });
    EXPECT_TRUE(pump([&] { return out->has_value(); }, 20s));
    return out->value_or(std::unexpected(AuthenticatedServerProofFailure{}));
  };
  const auto posts = [&](const std::string& path) {
    int count = 0;
    for (const auto& line : requests())
      if (line.starts_with("POST " + path)) ++count;
    return count;
  };

  EXPECT_TRUE(prove("/pc/Login.html", 1));
  EXPECT_EQ(posts("/pc/Login.do"), 1);
  EXPECT_TRUE(prove("/pc/Login.html", 1));  // proven: no session, no post
  EXPECT_EQ(posts("/pc/Login.do"), 1);

  const auto started = std::chrono::steady_clock::now();
  const auto rejected = prove("/pc/reject/Home.do", 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(rejected, std::unexpected(AuthenticatedServerProofFailure{Error::loginRejected}));
  EXPECT_EQ(prove("/pc/reject/Home.do", 2),
            std::unexpected(AuthenticatedServerProofFailure{Error::loginAlreadyAttempted}));
  pump([] { return false; }, 300ms);
  EXPECT_EQ(posts("/pc/reject/Login.do"), 1);
  for (const auto& line : requests()) {
    if (line.starts_with("POST")) {
      EXPECT_NE(line.find("body=loginName=su&loginPassword=p%2Bss"), std::string::npos) << line;
    }
  }
}

// The suite's fake server (the one the app's end-to-end runs start) signs in as a real one does:
// its login page, the post, then the screen the proof accepts.
TEST_F(LoginSession, TheSuitesFakeServerIsProvenThroughItsLogin) {
  QObject context;
  QtMainActor actor(&context);
  AuthenticatedServerBrowserRegistry registry(actor,
                                              AuthenticatedServerBrowserRegistry::browserSessionFactory(kPlugins));
  const auto port = testing::freeLoopbackPort();
  auto fake = testing::startFakeServer(testing::makeFakeJdk(dir.path() / "jdk"), dir.path() / "project", port, {},
                                       dir.path() / "server.log");
  // Until its log says ready, the fake answers every request with its login page.
  ASSERT_TRUE(
      pump([&] { return testing::readFile(dir.path() / "server.log").find("ready *****") != std::string::npos; }));
  auto target =
      *AuthenticatedServerTarget::make("/w/p", "Server", "local", fake->pid(), "instance-fake", 0,
                                       *Url::parse("http://127.0.0.1:" + std::to_string(port) + "/pc/PolicyCenter.do"));
  auto out = std::make_shared<std::optional<AuthenticatedServerProofResult>>();
  (void)startTask(actor, [&registry, target, out](TaskHandle task) {
    return proveOnce(registry, std::move(task), target, out, "qj");
  });
  ASSERT_TRUE(pump([&] { return out->has_value(); }, 20s));
  ASSERT_TRUE(**out) << ((*out)->error().error ? caseName(*(*out)->error().error) : "cancelled");
  EXPECT_TRUE(registry.completedTargets().contains(target.identity()));
}

constexpr const char* kUnderXVariable = "VELMORA_LOGIN_SESSION_UNDER_X";

// What the X server itself shows, through libX11 and its XTEST extension (both loaded here, as
// the web engine's own dependencies): the mapped windows on the root, and a real pointer click,
// which goes to whichever window is on top at that point.
class XServer {
 public:
  XServer() {
    x11_ = ::dlopen("libX11.so.6", RTLD_NOW);
    xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!x11_ || !xtst_) return;
    open_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(x11_, "XOpenDisplay"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XCloseDisplay"));
    defaultRoot_ = reinterpret_cast<unsigned long (*)(void*)>(::dlsym(x11_, "XDefaultRootWindow"));
    queryTree_ =
        reinterpret_cast<int (*)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*)>(
            ::dlsym(x11_, "XQueryTree"));
    attributes_ = reinterpret_cast<int (*)(void*, unsigned long, Attributes*)>(::dlsym(x11_, "XGetWindowAttributes"));
    free_ = reinterpret_cast<int (*)(void*)>(::dlsym(x11_, "XFree"));
    sync_ = reinterpret_cast<int (*)(void*, int)>(::dlsym(x11_, "XSync"));
    motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(::dlsym(xtst_, "XTestFakeMotionEvent"));
    button_ =
        reinterpret_cast<int (*)(void*, unsigned int, int, unsigned long)>(::dlsym(xtst_, "XTestFakeButtonEvent"));
    if (open_ && close_ && defaultRoot_ && queryTree_ && attributes_ && free_ && sync_ && motion_ && button_)
      display_ = open_(nullptr);
  }
  ~XServer() {
    if (display_) close_(display_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool isOpen() const { return display_ != nullptr; }

  struct Window {
    unsigned long id;
    QRect geometry;
  };
  std::vector<Window> mappedTopLevels() {
    std::vector<Window> mapped;
    unsigned long root = 0, parent = 0;
    unsigned long* children = nullptr;
    unsigned int count = 0;
    if (!queryTree_(display_, defaultRoot_(display_), &root, &parent, &children, &count)) return mapped;
    for (unsigned int i = 0; i < count; ++i) {
      Attributes a{};
      if (attributes_(display_, children[i], &a) && a.map_state == 2 /* IsViewable */)
        mapped.push_back({children[i], QRect(a.x, a.y, a.width, a.height)});
    }
    if (children) free_(children);
    return mapped;
  }
  void click(QPoint at) {
    motion_(display_, -1, at.x(), at.y(), 0);
    button_(display_, 1, 1, 0);
    button_(display_, 1, 0, 0);
    sync_(display_, 0);
  }

 private:
  // XWindowAttributes as libX11 lays it out.
  struct Attributes {
    int x, y, width, height, border_width, depth;
    void* visual;
    unsigned long root;
    int c_class, bit_gravity, win_gravity, backing_store;
    unsigned long backing_planes, backing_pixel;
    int save_under;
    unsigned long colormap;
    int map_installed, map_state;
    long all_event_masks, your_event_mask, do_not_propagate_mask;
    int override_redirect;
    void* screen;
  };
  void* x11_ = nullptr;
  void* xtst_ = nullptr;
  void* display_ = nullptr;
  void* (*open_)(const char*) = nullptr;
  int (*close_)(void*) = nullptr;
  unsigned long (*defaultRoot_)(void*) = nullptr;
  int (*queryTree_)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*) = nullptr;
  int (*attributes_)(void*, unsigned long, Attributes*) = nullptr;
  int (*free_)(void*) = nullptr;
  int (*sync_)(void*, int) = nullptr;
  int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
  int (*button_)(void*, unsigned int, int, unsigned long) = nullptr;
};

// Under X the hidden browser maps no window: while a proof's page is open, the app's main window
// is the only one on the screen, the screen shows what the window draws, and a real click on its
// tab switches its page.
TEST_F(LoginSession, TheHiddenBrowserMapsNoWindowUnderX) {
  testing::VirtualScreen screen("1600x1000");
  ASSERT_FALSE(screen.display().empty());
  const auto run = testing::runThisTestOnScreen(screen, "LoginSession.DISABLED_NoWindowButTheMainOneWhileAProofRuns",
                                                {std::string(kUnderXVariable) + "=1"}, dir.path() / "run.log", 90);
  EXPECT_TRUE(run.exitedZero) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// The run itself, under Xvfb; started by the test above only.
TEST_F(LoginSession, DISABLED_NoWindowButTheMainOneWhileAProofRuns) {
  if (!std::getenv(kUnderXVariable)) GTEST_SKIP() << "started by TheHiddenBrowserMapsNoWindowUnderX only";
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  XServer x;
  ASSERT_TRUE(x.isOpen());
  testing::StoreHarness h;
  h.answer("discover-ides", testing::discoverySnapshotJSON({}));
  h.answer("discover-toolchains", testing::toolchainSnapshotJSON(1));
  h.make();
  StoreBridge bridge(h.store);
  const auto run = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      h.actor.runUntil([] { return false; }, 5ms);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
  };
  ContentView main(bridge);
  main.setGeometry(0, 0, 900, 600);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  const auto shown = [&](const char* name) {
    for (auto* widget : main.findChildren<QWidget*>(name))
      if (widget->isVisibleTo(&main)) return widget;
    return static_cast<QWidget*>(nullptr);
  };
  ASSERT_TRUE(run([&] { return shown("top-tab-projects") && shown("page-overview"); }, 10s));

  // A proof's page is open: loaded and read.
  auto s = session("/pc/Static.do");
  ASSERT_FALSE(s->begin(30));
  ASSERT_TRUE(prove(*s, [](const auto& snapshot) { return snapshot.provesLoadedNonLoginScreen(); }));
  run([] { return false; }, 200ms);
  const auto mapped = x.mappedTopLevels();
  for (const auto& window : mapped)
    EXPECT_EQ(window.id, main.winId()) << "a mapped window at " << window.geometry.x() << "," << window.geometry.y()
                                       << " " << window.geometry.width() << "x" << window.geometry.height();
  EXPECT_EQ(mapped.size(), 1u);

  // What the window draws reaches the screen at once, not an image of it from before the proof
  // began (a card's status among it): after a change from the store, nearly every pixel of the
  // screen under the window is the window's own.
  h.store->selection.set(AppStore::Selection::settings);
  ASSERT_TRUE(run([&] { return shown("page-settings") != nullptr; }, 5s));
  run([] { return false; }, 300ms);
  const QImage drawn = main.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage seen = main.screen()
                          ->grabWindow(0, main.geometry().x(), main.geometry().y(), main.width(), main.height())
                          .toImage()
                          .convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(seen.size(), drawn.size());
  qsizetype differing = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int px = 0; px < drawn.width(); ++px) differing += drawn.pixel(px, y) != seen.pixel(px, y) ? 1 : 0;
  EXPECT_LT(differing, drawn.width() * drawn.height() / 50) << differing << " pixels differ";

  // The pointer's click reaches the main window's tab.
  QWidget* tab = shown("top-tab-projects");
  x.click(tab->mapToGlobal(tab->rect().center()));
  EXPECT_TRUE(run([&] { return shown("page-projects") != nullptr; }, 5s));
  EXPECT_EQ(h.store->selection(), AppStore::Selection::projects);
  EXPECT_FALSE(s->validate());
  s->dispose();
}

TEST(LoginSessionFactory, AsRootWithoutTheSandboxSwitchTheSessionIsUnavailable) {
  EXPECT_TRUE(HiddenBrowserLoader::unavailableReason(true, false));
  EXPECT_FALSE(HiddenBrowserLoader::unavailableReason(true, true));
  EXPECT_FALSE(HiddenBrowserLoader::unavailableReason(false, false));
  // As root without the switch the factory gives the unavailable session.
  if (::geteuid() != 0) return;
  testing::application();
  ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  auto target = AuthenticatedServerTarget::make("/w/p", "Server", "local", 42, "instance-a", 1,
                                                *Url::parse("http://127.0.0.1:9/pc/Home.do"));
  auto s = AuthenticatedServerBrowserSession::make(*target, kPlugins);
  EXPECT_EQ(s->begin(5), AuthenticatedServerBrowserError::navigationFailed);
  EXPECT_EQ(s->submitLogin("a", "b", target->url(), 5, nullptr, nullptr), false);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

}  // namespace
}  // namespace velmora::mac
