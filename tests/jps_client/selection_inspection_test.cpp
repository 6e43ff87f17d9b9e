/*
 * Checks how a launch is resolved, reused and inspected for a selection of project, IDE and
 * Application. The one-shot inspect_headless_jps_selection can be offered the launch of a running
 * broker, while SelectionObserver offers the launch it kept from its own earlier call.
 * RecordingModel logs what it is asked, and the tests read the route from those logs: a resolution
 * marked frozen was offered an earlier launch, an unmarked one started afresh. Where a test has
 * several steps, it clears the logs between them so that the counts belong to one step.
 */
#include "jps_client/selection_inspection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jps_launch/launch_status.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A launch model of this test's own: it resolves a launch from the selection, remembers what
// it was asked, and reports a `cold` status for the inspected launch.
class RecordingModel final : public LaunchModel {
 public:
  // One request to resolve a launch: the Application name as it arrived, and whether an earlier
  // launch was offered along with it.
  struct Resolution {
    std::optional<std::string> application;
    bool frozen = false;
  };
  std::vector<Resolution> resolutions;
  std::vector<std::string> inspected;
  // Fails just those resolutions that were offered an earlier launch, so the fresh attempt that
  // follows can still succeed.
  bool refuse_reuse = false;
  bool refuse_application = false;
  // What a running broker of the project was resolved with, for the Application it serves.
  std::optional<std::string> broker_application;
  std::vector<std::string> broker_lookups;

  std::optional<LaunchStatusInputs> frozen_launch_of_running_broker(const fs::path& root,
                                                                   std::string_view application) override {
    // Logged before the comparison, so lookups that find no broker are counted too.
    broker_lookups.emplace_back(application);
    // An empty optional equals no name, so a model with no broker_application set offers nothing.
    if (broker_application != application) return std::nullopt;
    LaunchStatusInputs launch;
    launch.project_root = root;
    return launch;
  }

  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path& root, const std::optional<fs::path>& ide,
                                                        const std::optional<std::string>& application) override {
    // Goes through the longer form with nothing frozen, so both ways of resolving end up in the
    // same log.
    return discover_build_main_launch_with_frozen_capability(root, ide, application, std::nullopt);
  }
  Result<LaunchStatusInputs> discover_build_main_launch_with_frozen_capability(
      const fs::path& root, const std::optional<fs::path>& ide, const std::optional<std::string>& application,
      const std::optional<LaunchStatusInputs>& frozen) override {
    // Logged before the refusal below. A refused reuse and its fresh retry therefore appear as two
    // entries, the first frozen and the second not.
    resolutions.push_back({application, frozen.has_value()});
    if (frozen && refuse_reuse) return VelmoraError::message("IDE changed since the capability was frozen");
    LaunchStatusInputs launch;
    launch.project_root = root;
    launch.product_build = "IU-243.1";
    // The IDE path is carried on into the warning of the inspected status, which lets a test tell
    // which launch was inspected.
    launch.ide_home = ide.value_or("/none");
    return launch;
  }
  Status validate_inspection_application(const fs::path&, std::string_view application) override {
    if (refuse_application || application.empty()) return VelmoraError::message("no Application is selected");
    return ok();
  }
  Result<HeadlessJpsStatus> inspect_selection_for_launch(const LaunchStatusInputs& launch,
                                                         std::string_view application) override {
    // Reached after a launch has been resolved, so a refused reuse leaves no entry here.
    inspected.emplace_back(application);
    return status_for_launch(launch, std::nullopt, {"observed " + launch.ide_home.string()});
  }
};

TEST(HeadlessJpsSelectionInspection, OneSelectionIsCheckedResolvedAfreshAndInspected) {
  testing::TempDir dir;
  RecordingModel model;
  // Spaces and a tab surround the name. Both the resolution and the inspection must see it trimmed
  // to `Web`.
  const HeadlessJpsStatus status = inspect_headless_jps_selection(dir.path(), "  Web\t", "/ide/a", model);
  EXPECT_EQ(status.warnings, std::vector<std::string>{"observed /ide/a"});
  ASSERT_EQ(model.resolutions.size(), 1u);
  EXPECT_EQ(model.resolutions[0].application, "Web");
  EXPECT_FALSE(model.resolutions[0].frozen);
  EXPECT_EQ(model.inspected, std::vector<std::string>{"Web"});

  // The engine's model refuses a missing project, and the root of an unreadable project is the
  // one passed.
  const fs::path missing = dir / "gone/../missing";
  // No model is passed, so this call uses the engine's own. The path keeps its `gone/..` part, so
  // the comparison below would fail if the root came back normalised.
  const HeadlessJpsStatus refused = inspect_headless_jps_selection(missing, "Web", "/ide/a");
  EXPECT_EQ(refused.phase, HeadlessJpsPhase::Unavailable);
  EXPECT_EQ(refused.project_root, missing);
  EXPECT_EQ(refused.warnings, std::vector<std::string>{"cannot resolve project root `" + missing.string() +
                                                       "`: No such file or directory (os error 2)"});
}

TEST(HeadlessJpsSelectionInspection, AOneShotInspectionOffersTheRunningBrokersCapabilityFirst) {
  testing::TempDir dir;
  RecordingModel model;
  model.broker_application = "Web";
  inspect_headless_jps_selection(dir.path(), " Web ", "/ide/a", model);
  // The broker is looked up by the trimmed name; with the spaces left in, broker_application would
  // not match and nothing could be reused.
  EXPECT_EQ(model.broker_lookups, std::vector<std::string>{"Web"});
  ASSERT_EQ(model.resolutions.size(), 1u);
  EXPECT_TRUE(model.resolutions[0].frozen);

  // Inputs that changed since the broker froze its capability: resolved afresh, and inspected once.
  model.resolutions.clear();
  model.inspected.clear();
  model.refuse_reuse = true;
  const HeadlessJpsStatus reprobed = inspect_headless_jps_selection(dir.path(), "Web", "/ide/a", model);
  EXPECT_EQ(reprobed.warnings, std::vector<std::string>{"observed /ide/a"});
  // The first attempt offers the broker's launch and is refused, the second offers none and
  // succeeds. Only the second yields a launch to inspect, hence one inspection for two
  // resolutions.
  ASSERT_EQ(model.resolutions.size(), 2u);
  EXPECT_TRUE(model.resolutions[0].frozen);
  EXPECT_FALSE(model.resolutions[1].frozen);
  EXPECT_EQ(model.inspected.size(), 1u);

  // A broker of another Application offers nothing.
  model.resolutions.clear();
  // refuse_reuse is still set, but it has no effect here: the lookup for `Admin` finds nothing, so
  // no earlier launch is offered that could be refused.
  inspect_headless_jps_selection(dir.path(), "Admin", "/ide/a", model);
  ASSERT_EQ(model.resolutions.size(), 1u);
  EXPECT_FALSE(model.resolutions[0].frozen);
}

TEST(HeadlessJpsSelectionInspection, TheObserverReusesItsLaunchUntilTheSelectionChanges) {
  testing::TempDir dir;
  RecordingModel model;
  // Declared before the observer, which is given its address, so that it outlives the observer.
  std::atomic<bool> stop{false};
  // The model has no broker_application in this test, so a frozen launch can come only from what
  // the observer itself remembers.
  SelectionObserver observer(model, &stop);

  observer.inspect(dir.path(), "Web", "/ide/a");
  observer.inspect(dir.path(), " Web ", "/ide/a");  // the same selection once trimmed
  observer.inspect(dir.path(), "Web", "/ide/b");    // another IDE: afresh
  observer.inspect(dir.path(), "Web", "/ide/b");
  observer.inspect(dir.path(), "Admin", "/ide/b");  // another Application: afresh
  std::vector<bool> frozen;
  for (const auto& resolution : model.resolutions) frozen.push_back(resolution.frozen);
  // The first call has nothing to reuse; the second and fourth repeat the selection before them;
  // the third changes the IDE and the fifth the Application.
  EXPECT_EQ(frozen, (std::vector<bool>{false, true, false, true, false}));

  // A failed reuse is resolved afresh, and the fresh launch is remembered.
  model.resolutions.clear();
  model.refuse_reuse = true;
  // Same selection as the fifth call above, so the launch remembered there is offered, refused and
  // replaced by a fresh one.
  const HeadlessJpsStatus after = observer.inspect(dir.path(), "Admin", "/ide/b");
  EXPECT_EQ(after.warnings, std::vector<std::string>{"observed /ide/b"});
  ASSERT_EQ(model.resolutions.size(), 2u);
  EXPECT_TRUE(model.resolutions[0].frozen);
  EXPECT_FALSE(model.resolutions[1].frozen);
  EXPECT_TRUE(observer.holds_launch());

  // A refused Application forgets the launch but keeps the selection.
  model.refuse_reuse = false;
  // refuse_reuse is switched off first, so the failure that follows can come only from the
  // Application check.
  model.refuse_application = true;
  const HeadlessJpsStatus refused = observer.inspect(dir.path(), "Admin", "/ide/b");
  EXPECT_EQ(refused.phase, HeadlessJpsPhase::Unavailable);
  EXPECT_EQ(refused.warnings, std::vector<std::string>{"no Application is selected"});
  EXPECT_FALSE(observer.holds_launch());
}

TEST(HeadlessJpsSelectionInspection, AStopRequestCancelsWithoutResolvingAndDropsTheLaunch) {
  testing::TempDir dir;
  RecordingModel model;
  std::atomic<bool> stop{false};
  SelectionObserver observer(model, &stop);
  observer.inspect(dir.path(), "Web", "/ide/a");
  // Without a launch held at this point, finding none after the stop would prove nothing.
  ASSERT_TRUE(observer.holds_launch());

  model.resolutions.clear();
  model.inspected.clear();
  stop.store(true);
  const HeadlessJpsStatus cancelled = observer.inspect(dir.path(), "Web", "/ide/a");
  EXPECT_EQ(cancelled.phase, HeadlessJpsPhase::Unavailable);
  // The status of a cancelled observation still names the resolved root, not merely the path that
  // was passed.
  EXPECT_EQ(cancelled.project_root, fs::canonical(dir.path()));
  EXPECT_EQ(cancelled.warnings, std::vector<std::string>{"Build Accelerator observation cancelled"});
  EXPECT_TRUE(model.resolutions.empty());
  EXPECT_TRUE(model.inspected.empty());
  EXPECT_FALSE(observer.holds_launch());

  // Once the stop is lifted the next observation resolves from scratch.
  stop.store(false);
  observer.inspect(dir.path(), "Web", "/ide/a");
  // Same project, Application and IDE as before the stop, yet not frozen: the dropped launch must
  // not come back.
  ASSERT_EQ(model.resolutions.size(), 1u);
  EXPECT_FALSE(model.resolutions[0].frozen);
}

}  // namespace
}  // namespace velmora::headless_jps
