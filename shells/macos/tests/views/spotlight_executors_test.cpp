// The system's Spotlight executors here: unavailable, and no command reaches a process.

#include <gtest/gtest.h>

#include "spotlight/spotlight_indexing_controller.hpp"
#include "spotlight_executors.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

// Checks the executors alone and then wired into a controller, whose messages must follow from the
// two availability flags copied into its configuration.
TEST(SpotlightExecutors, UnavailableWithoutTheSystemToolsAndTheControllerSaysSo) {
  // These are assertions so that a machine with the tools stops here, before execute is handed a
  // real administrator command.
  ASSERT_FALSE(std::filesystem::exists("/usr/bin/osascript"));
  ASSERT_FALSE(std::filesystem::exists("/usr/bin/mdutil"));
  EXPECT_FALSE(SystemSpotlightIndexingCommandExecutor::isAvailable());
  EXPECT_FALSE(SystemSpotlightIndexingCommandExecutor::projectExclusionsAreAvailable());

  std::optional<SpotlightResult<void>> answer;
  SystemSpotlightIndexingCommandExecutor().execute(SpotlightIndexingPreference::administratorCommand(true),
                                                   [&](SpotlightResult<void> r) { answer = r; });
  // No loop runs between the call and this check, so the callback must have answered by the time
  // execute returns; the assertion also guards the dereference below.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), SpotlightError{SpotlightIndexingExecutionError::failed});

  testing::TempDir dir;
  ManualMainActor actor;
  UserDefaults defaults(dir.path() / "d.json");
  SystemSpotlightExecutors executors;
  SpotlightIndexingController::Configuration c;
  c.executor = executors.command;
  c.projectExclusionExecutor = executors.projectExclusions;
  c.isAvailable = SystemSpotlightIndexingCommandExecutor::isAvailable();
  c.projectExclusionsAreAvailable = SystemSpotlightIndexingCommandExecutor::projectExclusionsAreAvailable();
  auto controller = SpotlightIndexingController::make(actor, defaults, c);
  EXPECT_EQ(controller->statusMessage(), "Spotlight project exclusions are unavailable on this Mac.");
  // Asking for the system-wide switch replaces the project message, since each control has its own
  // flag and its own text.
  controller->setDisabled(true);
  EXPECT_EQ(controller->statusMessage(), "System-wide Spotlight indexing controls are unavailable on this Mac.");
  controller->refreshSystemStatus();  // no status query: nothing starts
  EXPECT_FALSE(controller->isBusy());
  controller->setProjectRoots({dir.path().string()});
  // The error is read after the actor's queue has drained, so work queued by setProjectRoots has
  // finished.
  actor.runUntilIdle();
  EXPECT_EQ(controller->errorMessage(), "Spotlight project exclusions are unavailable on this Mac.");
}

}  // namespace
}  // namespace velmora::mac
