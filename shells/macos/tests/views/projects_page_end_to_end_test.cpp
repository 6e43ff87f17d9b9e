// The Projects page over a store and the built engine, on two fixture projects whose `gwb` is the
// tests' fake wrapper: selecting the second in the sidebar, its confirmed Clean and its header's
// Build each run the engine once for that project, and the first project's wrapper never runs.
// The store runs in the sealed app's own process (the engine binds a Build only to the sealed
// VelmoraMac as its parent), in pid and mount namespaces of its own with an empty tmpfs over the
// account's home, as the store's Build contract test does.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <filesystem>

#include "projects_object_names.hpp"
#include "projects_page.hpp"
#include "qt_application.hpp"
#include "qt_main_actor.hpp"
#include "support/engine_fixtures.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
namespace N = ProjectsObjectNames;
constexpr const char* kSignedParentRun = "VELMORA_PROJECTS_PAGE_SIGNED_RUN";

int gwbCalls(const fs::path& root, const std::string& argument = "") {
  if (!fs::exists(root / "fake-gwb.log")) return 0;
  const auto log = testing::readFile(root / "fake-gwb.log");
  int count = 0;
  for (auto at = log.find("call\n"); at != std::string::npos; at = log.find("call\n", at + 1)) {
    const auto end = log.find("end\n", at);
    if (argument.empty() || log.substr(at, end - at).find("arg: " + argument + "\n") != std::string::npos) ++count;
  }
  return count;
}

class ProjectsPageWithTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kSignedParentRun)) GTEST_SKIP() << "started by ProjectsPageInTheSignedApp only";
    testing::application();
    alpha = testing::writeFakeGwbBuildProject(dir.path() / "Projects/alpha");
    beta = testing::writeFakeGwbBuildProject(dir.path() / "Projects/beta");
    store = AppStore::make(testing::sealedAppStoreDependencies(actor, dir.path()));
    const auto first = testing::discoveredProject("alpha", alpha), second = testing::discoveredProject("beta", beta);
    ASSERT_TRUE(first && second);
    store->setIdeDiscoveryEntries({*first, *second});
    page = std::make_unique<IDEProjectListView>(*store, nullptr);
    page->resize(1293, 900);
    page->refresh(*store);
  }
  void TearDown() override {
    page.reset();
    if (store) {
      store->stopProcessPolling();
      store.reset();
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
  }
  bool until(const std::function<bool()>& done, int ms = 60000) {
    return QTest::qWaitFor(
        [&] {
          page->refresh(*store);
          return done();
        },
        ms);
  }
  QAbstractButton* button(const QString& name) const { return page->findChild<QAbstractButton*>(name); }
  std::string status() const { return store->statusText() + " / " + store->output(); }

  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().string()};
  QtMainActor actor{&testing::application()};
  std::shared_ptr<AppStore> store;
  std::unique_ptr<IDEProjectListView> page;
  fs::path alpha, beta;
};

TEST(ProjectsPageInTheSignedApp, TheSecondProjectsCleanAndBuildReachTheEngineForItAlone) {
  testing::TempDir dir;
  const auto ran = testing::runAsTheSignedApp(dir.path(), "ProjectsPageWithTheEngine.DISABLED_*", kSignedParentRun,
                                              240, testing::privateNamespacesLauncher());
  EXPECT_TRUE(ran.ended) << "the run did not start or end within 240 s";
  EXPECT_TRUE(ran.exitedZero) << ran.output;
  EXPECT_NE(ran.output.find("[  PASSED  ] 1 test."), std::string::npos) << ran.output;
}

TEST_F(ProjectsPageWithTheEngine, DISABLED_CleanAndBuildOfTheSelectedProject) {
  ASSERT_TRUE(button(N::forEntry(N::sidebarProject, "beta")));
  button(N::forEntry(N::sidebarProject, "beta"))->click();
  ASSERT_TRUE(page->findChild<QWidget*>(N::forEntry(N::detail, "beta")));

  // gwb clean asks first; Run Clean runs one clean of beta.
  auto* clean = button(QString(N::maintenance) + "clean");
  ASSERT_TRUE(until([&] { return (clean = button(QString(N::maintenance) + "clean")) && clean->isEnabled(); }));
  clean->click();
  auto* confirmation = page->findChild<QMessageBox*>(N::maintenanceConfirmation);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirmation->text(), "Run gwb clean for beta?");
  confirmation->findChild<QAbstractButton*>("projects-maintenance-confirm")->click();
  ASSERT_TRUE(until([&] { return gwbCalls(beta, "clean") == 1 && !store->isRunning(); })) << status();
  EXPECT_TRUE(store->statusText().starts_with("Clean completed in ")) << status();

  // The header's Build runs one Build of beta.
  QAbstractButton* build = nullptr;
  ASSERT_TRUE(until([&] {
    build = button(N::forEntry(N::headerBuild, "beta"));
    return build && build->isEnabled() && build->accessibleName() == "Build";
  })) << status();
  build->click();
  ASSERT_TRUE(until([&] { return gwbCalls(beta) == 2 && store->ideProjectBuildTasks().empty() && !store->isRunning(); },
                    90000))
      << status();
  EXPECT_TRUE(store->statusText().starts_with("Build completed in ")) << status();
  EXPECT_EQ(gwbCalls(alpha), 0);
}

}  // namespace
}  // namespace velmora::mac
