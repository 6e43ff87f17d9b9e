#pragma once
// The whole app as the sealed bundle runs it, for the end-to-end runs: the store over a host in
// the local-workspace mode, its bridge, the delegate and the main window, started, shown and
// active, in the appearance the host's preferences choose. `quit` ends it as the menu does and
// waits until no task of the store is left.

#include <gtest/gtest.h>

#include <QTest>
#include <memory>

#include "support/actor_task.hpp"
#include "appearance_bridge.hpp"
#include "shell.hpp"
#include "shell/app_delegate.hpp"
#include "shell/build_mode.hpp"
#include "store_bridge.hpp"

namespace velmora::mac::testing {

class SealedAppWindow {
 public:
  SealedAppWindow(MainActor& actor, const StoreHost& host)
      : store(makeDisabledAccountStore(host, true)), delegate(actor) {
    ApplicationAppearanceBridge::apply(store->applicationAppearanceMode());
    bridge = std::make_unique<StoreBridge>(store);
    delegate.store = store;
    shell = std::make_unique<Shell>(*bridge, SoftwareUpdateController::make(host.bundle),
                                    [this] { delegate.applicationShouldTerminate([this] { ++terminations; }); });
    store->startApplicationServicesIfNeeded();
    shell->show();
    store->setApplicationActive(true);
  }
  SealedAppWindow(const SealedAppWindow&) = delete;
  SealedAppWindow& operator=(const SealedAppWindow&) = delete;

  QWidget& window() { return shell->window(); }

  void quit() {
    delegate.applicationShouldTerminate([this] { ++terminations; });
    ASSERT_TRUE(QTest::qWaitFor([this] { return terminations > 0; }, 30000));
    shell.reset();
    bridge.reset();
    store->stopProcessPolling();
    store.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return ActorTask::liveCount() == 0; }, 20000));
    ApplicationAppearanceBridge::apply(ApplicationAppearanceMode::system);
  }

  std::shared_ptr<AppStore> store;
  std::unique_ptr<StoreBridge> bridge;
  AppDelegate delegate;
  int terminations = 0;
  std::unique_ptr<Shell> shell;
};

}  // namespace velmora::mac::testing
