/*
 * Drives try_ready_broker_fast_path against a fake broker process and checks which result comes
 * back: a finished build, a refusal to take the path, or a stop at a boundary. FastPathFixture
 * supplies the temporary home, project, IDE directory and request, and TestSelection plays both
 * the launch model and the broker checks. The fake broker writes the requests it receives to a
 * record file, so the tests read from its lines how far the path went before it settled. A test
 * that needs an answer has to start its broker before it calls run().
 */
#include "jps_client/ready_fast_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jps_ownership/headless_jps_ownership.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's own launch model and broker check: an IDE's Contents is its "Contents" directory,
// and a READY status serves Application "App" of that project.
class TestSelection final : public LaunchModel, public BrokerSelectionChecks {
 public:
  // Names in the order they were checked, so a test can see the exact text that reached the check.
  std::vector<std::string> checked;
  Result<LaunchStatusInputs> discover_build_main_launch(const fs::path&, const std::optional<fs::path>&,
                                                        const std::optional<std::string>&) override {
    // An error rather than an empty launch: a path that tried to resolve a whole launch through
    // this model would get nothing to work with.
    return VelmoraError::message("not needed here");
  }
  Result<fs::path> resolve_ide_contents(const fs::path& ide) override {
    if (!fs::is_directory(ide / "Contents")) return VelmoraError::message("no Contents");
    // This form of canonical() throws when the path does not exist, so the directory test has to
    // come first.
    return fs::canonical(ide / "Contents");
  }
  Status validate_fast_ready_broker_selection(const HeadlessJpsStatus& status, const fs::path& root,
                                              std::string_view application, const fs::path&) override {
    // Recorded before the verdict, so a refused name shows up as well.
    checked.emplace_back(application);
    // Paths compare by their text, not by the file they lead to. This match therefore depends on
    // the fixture having made its root canonical.
    if (status.phase != HeadlessJpsPhase::Ready || status.project_root != root || application != "App") {
      return VelmoraError::message("not this selection's READY broker");
    }
    return ok();
  }
};

struct FastPathFixture {
  // Declared first because the paths below are built from it, and destroyed last, after the
  // members that refer to it.
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path record = dir / "requests";
  TestSelection selection;
  HeadlessJpsBuildRequest request;
  FastPathFixture() {
    fs::create_directories(home);
    fs::create_directories(dir / "IDE.app/Contents");
    request.project_root = root;
    // The spaces are deliberate: the check must receive `App`, or TestSelection refuses the
    // broker.
    request.application_name = " App ";
    request.ide_app_path = dir / "IDE.app";
    request.block_build_on_low_memory = false;  // as the fake's fence records it
  }
  ReadyFastPathResult run() {
    const ExactStopContext context{headless_jps::exact_stale_recovery_services(), home};
    // The one selection object is passed twice because it implements both interfaces. The 20 s
    // deadline keeps a silent broker from holding up the test.
    return try_ready_broker_fast_path(request, rt::Clock::now() + 20s, nullptr, context, selection, selection);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    // A record that was never written means that no request arrived, which counts as zero lines
    // and not as a failure.
    if (!fs::exists(record)) return found;
    std::string text = testing::read_file(record);
    // Cuts the text at newlines: `a\nb\n` gives `a` and `b`, with no empty entry at the end. If
    // the last line has no newline, `end` is npos, substr takes the rest and `at` jumps to the
    // size to end the loop.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      found.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return found;
  }
};

bool not_taken(const ReadyFastPathResult& result) { return std::holds_alternative<ReadyFastPathNotTaken>(result); }

TEST(HeadlessJpsReadyFastPath, AReadyBrokerOfTheSelectionGetsTheBuildAtOnce) {
  FastPathFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  const auto result = f.run();
  ASSERT_TRUE(std::holds_alternative<HeadlessJpsBuildOutcome>(result));
  const auto& outcome = std::get<HeadlessJpsBuildOutcome>(result);
  EXPECT_EQ(outcome.kind, HeadlessJpsBuildOutcome::Kind::Completed);
  EXPECT_EQ(outcome.stdout_text, "fake broker compiled\n");
  EXPECT_EQ(f.selection.checked, std::vector<std::string>{"App"});  // trimmed
  const auto lines = f.lines();
  // The count must be asserted before the lines are indexed. Status has to come first, since its
  // answer decides whether a build may be sent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("command":"status")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("command":"build")"), std::string::npos) << lines[1];
}

TEST(HeadlessJpsReadyFastPath, WhatCannotBeProvedDeclinesAndLeavesTheBrokerAlone) {
  {  // no IDE or another memory setting: not even a Status is asked; the engine's own checks
     // refuse the READY status it is asked for, so no Build goes to the broker
    FastPathFixture f;
    // The broker is READY here, so the refusals below come from the request or the checks and not
    // from an unprepared broker.
    testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
    HeadlessJpsBuildRequest no_ide = f.request;
    no_ide.ide_app_path.reset();
    const ExactStopContext context{headless_jps::exact_stale_recovery_services(), f.home};
    EXPECT_TRUE(
        not_taken(try_ready_broker_fast_path(no_ide, std::nullopt, nullptr, context, f.selection, f.selection)));
    HeadlessJpsBuildRequest blocking = f.request;
    blocking.block_build_on_low_memory = true;
    EXPECT_TRUE(
        not_taken(try_ready_broker_fast_path(blocking, std::nullopt, nullptr, context, f.selection, f.selection)));
    // Has to be checked before the next call, which adds its own status line to the same record.
    EXPECT_TRUE(f.lines().empty());
    EXPECT_TRUE(not_taken(try_ready_broker_fast_path(f.request, std::nullopt, nullptr, context)));
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("command":"status")"), std::string::npos) << lines[0];
  }
  {  // no broker at all: no fence, nothing created
    FastPathFixture f;
    EXPECT_TRUE(not_taken(f.run()));
    // The fixture created this directory itself, so being empty shows that the declined run left
    // no files in it.
    EXPECT_TRUE(fs::is_empty(f.home));
  }
  {  // a preparing broker, another Application, a READY broker that cannot admit yet
    struct Case {
      std::vector<std::string> knobs;
      const char* application;
      // Expected number of recorded requests: 1 when the path ends after the first one, 2 when a
      // second went out and the path was still not taken.
      std::size_t lines;
    };
    const Case cases[] = {{{}, "App", 1},
                          {{"FAKE_BROKER_READY=1"}, "Admin", 1},
                          {{"FAKE_BROKER_READY=1", "FAKE_BROKER_WAITING=1"}, "App", 2}};
    for (const Case& c : cases) {
      FastPathFixture f;
      testing::FakeBrokerProcess broker(f.root, f.home, f.record, c.knobs);
      // The fake broker is the same kind for `App` and `Admin`; it is TestSelection that refuses
      // `Admin`, after the one status request.
      f.request.application_name = c.application;
      EXPECT_TRUE(not_taken(f.run())) << c.application;
      EXPECT_EQ(f.lines().size(), c.lines);
      // Declining must not stop the broker, even in the case where two requests reached it.
      EXPECT_FALSE(broker.exited());
    }
  }
}

TEST(HeadlessJpsReadyFastPath, ACancelMarkerStopsItBeforeAnyBuildIsSent) {
  FastPathFixture f;
  testing::FakeBrokerProcess broker(f.root, f.home, f.record, {"FAKE_BROKER_READY=1"});
  f.request.cancel_file = f.dir / "cancel";
  // The marker is empty because its existence is what counts, not its content.
  testing::write_file(*f.request.cancel_file, "");
  const auto result = f.run();
  ASSERT_TRUE(std::holds_alternative<ForegroundJpsBoundaryStop>(result));
  EXPECT_EQ(std::get<ForegroundJpsBoundaryStop>(result).kind, ForegroundJpsBoundaryStop::Kind::Cancelled);
  // Not even a status request is recorded, so the marker takes effect before the broker is first
  // asked.
  EXPECT_TRUE(f.lines().empty());
}

}  // namespace
}  // namespace velmora::headless_jps
