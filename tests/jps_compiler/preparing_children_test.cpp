/*
 * Drives the set that owns a controller and a BuildMain child while a build is being prepared, up
 * to the point where they are ready or given up. Preparation spawns shell children, writes their
 * identities to a real fence file and hands them to the set. From there a test runs the handshake,
 * publishes the progress identity or reports a failure. Results are read back from three places:
 * the returned text, the fence on disk and the shared identity cell. The last test needs no
 * children and checks the fence comparison alone.
 */
#include "jps_compiler/preparing_children.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jps_state/broker_paths.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "platform/process_instance_id.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/owned_children.hpp"
#include "support/pipe_controller_lines.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using PipeLines = testing::PipeControllerLines;

// A builder preload that settles on its nth look.
class CountedPreload final : public BuilderPreloadProgress {
 public:
  explicit CountedPreload(int settles_at) : settles_at_(settles_at) {}
  // Only counts the call. The deadline and the stop flag are ignored, so the handshake itself has
  // to honour them.
  Status advance(rt::Deadline, const std::atomic<bool>&) override {
    ++advances;
    return ok();
  }
  // With settles_at 4, the first three advances still report an unsettled preload and the fourth
  // settles it.
  Result<bool> preload_settled() override { return advances >= settles_at_; }
  int advances = 0;

 private:
  int settles_at_;
};

struct Preparation {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  DurableBrokerFence fence;
  ValidatedBuildMainLaunch launch;
  std::shared_ptr<DurableBrokerFenceHandle> handle;
  // Shared with the set under test, so the fixture sees an identity appear when it is published
  // and vanish when it is withdrawn.
  std::shared_ptr<PreloadIdentityCell> cell = std::make_shared<PreloadIdentityCell>();
  std::string session = "0f0e0d0c-0b0a-4908-8706-050403020100";
  ResolvedBuildScope scope;

  Preparation() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    // The canonical path goes into the fence and is used again to read it back, so a symlink in
    // the temporary directory can't make the two differ.
    root = fs::canonical(dir / "project");
    paths = *broker_paths(root, dir / "home");
    fence = testing::broker_fence_with_real_ownership(root);
    fence.phase = DurableBrokerPhase::Preloading;
    // The launch is derived from the fence, so the fence has to be filled in first.
    launch = testing::launch_of_fence_generation(fence);
    scope.request_kind = "project_make";
    scope.scope_parameter_fingerprint = std::string(64, 'b');
    scope.request_fingerprint = std::string(64, 'c');
  }
  // The fence as the preparation mirrors it once both children are bound.
  void record(const std::optional<DurableProcessIdentity>& controller,
              const std::optional<DurableProcessIdentity>& builder) {
    fence.session_id = session;
    fence.controller = controller;
    fence.builder = builder;
    handle = *DurableBrokerFenceHandle::create(paths.fence_path, fence);
  }
  // Spawns both children, records them in a new fence as the preparation does when it binds
  // them, and makes the set that owns them.
  std::unique_ptr<PreparingJpsBuildChildren> start(const std::string& controller_script,
                                                   const std::string& builder_script,
                                                   std::optional<PipeLines>* lines = nullptr) {
    // The controller's stdout is piped only when the caller wants to read its lines.
    platform::SpawnedChild controller = testing::spawn_shell_child(controller_script, lines != nullptr);
    // The pipe is taken out before the child moves into the set, because the handshake reads from
    // `lines`, not from the set.
    if (lines) lines->emplace(std::move(controller.stdout_pipe));
    platform::SpawnedChild builder = testing::spawn_shell_child(builder_script);
    // Both identities are taken while the children are still held here, since each child is moved
    // away below.
    const DurableProcessIdentity controller_id = testing::exact_identity_of(controller);
    const DurableProcessIdentity builder_id = testing::exact_identity_of(builder);
    record(controller_id, builder_id);
    auto set = std::make_unique<PreparingJpsBuildChildren>(std::move(controller), launch, "App", session, handle, cell);
    // The order follows a real preparation: the controller is bound first, then the builder is
    // installed and bound. Until its identity is bound, a child has no recorded instance to be
    // checked against.
    set->bind_controller_identity(controller_id);
    set->install_builder(std::move(builder));
    set->bind_builder_identity(builder_id);
    return set;
  }
  // Reads the file again rather than asking the handle, so the tests see what was really written.
  DurableBrokerFence on_disk() const { return (*read_durable_broker_fence(paths.fence_path, root))->fence; }
  std::optional<HeadlessJpsIdentity> published() {
    // Copies the value out inside the callback, so nothing refers to the slot after the call
    // returns.
    return *cell->with([](auto& slot) { return slot; });
  }
};

TEST(HeadlessJpsPreparingChildren, TheReadyHandshake) {
  // The reason travels as base64url and must come back decoded in the error text. The case with
  // `not+base64=` holds characters outside that alphabet and gets the undecodable message instead.
  const std::string failure_line = "VLJPS\tFAILURE\t" + text::base64url_encode("javac is missing");
  // In the cases with a line after READY, the preload settles only on the fourth advance, so the
  // handshake is still looking when the extra line arrives. In the cases with `sleep 3 &`, the
  // background sleep inherits stdout and holds it open, so the exit is noticed before any end of
  // file, which would read as a disconnect.
  const struct {
    std::string controller;
    std::string builder;
    int preload_settles_at;
    std::string error;         // empty: READY
    // Without this wait, a builder running `exit 3` might still be alive when its state is put
    // into the message, and the expected exit status would be a matter of timing.
    bool ended_first = false;  // the children that exit do so before the handshake begins
  } cases[] = {
      {"printf 'VLJPS\\tREADY\\n'; exec sleep 30", "exec sleep 30", 1, ""},
      // READY before the builder's preload settled: success in a later pass.
      {"printf 'VLJPS\\tREADY\\n'; exec sleep 30", "exec sleep 30", 4, ""},
      {"printf 'VLJPS\\tREADY\\nlate\\n'; exec sleep 30", "exec sleep 30", 4,
       "JPS controller emitted an unexpected preload line `late`"},
      {"printf 'VLJPS\\tREADY\\nVLJPS\\tREADY\\n'; exec sleep 30", "exec sleep 30", 4,
       "JPS controller emitted an unexpected preload line `VLJPS\tREADY`"},
      {"printf 'VLJPS\\tFAILURE\\tnot+base64=\\n'; exec sleep 30", "exec sleep 30", 1,
       "JPS controller reported an undecodable failure; BuildMain preload state: still running"},
      {"printf '" + failure_line + "\\n'; exec sleep 30", "exit 3", 1,
       "javac is missing; BuildMain preload state: exit status: 3", true},
      {"exit 0", "exec sleep 30", 1, "JPS controller disconnected during preload"},
      // Both ended while the controller's output stays open: the controller is named first.
      {"sleep 3 & exit 1", "exit 2", 1, "JPS controller exited during preload (exit status: 1)", true},
      {"sleep 3 & exec sleep 30", "exit 2", 1, "BuildMain exited during preload (exit status: 2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    Preparation p;
    std::optional<PipeLines> lines;
    auto set = p.start(c.controller, c.builder, &lines);
    // The pids are copied because the set, and with it its access to the children, is gone when
    // they are checked.
    const pid_t controller = set->controller()->pid;
    const pid_t builder = set->builder()->pid;
    if (c.ended_first) {
      // A controller that ends in `sleep 30` would not exit in time, so only the others are waited
      // for.
      if (!c.controller.ends_with("sleep 30")) testing::await_exit_unreaped(*set->controller());
      testing::await_exit_unreaped(*set->builder());
    }
    CountedPreload preload(c.preload_settles_at);
    std::atomic<bool> stop{false};
    const Status ready = set->wait_until_ready(rt::Deadline::after(10s), stop, *lines, &preload);
    EXPECT_EQ(ready ? "" : ready.error().text(), c.error);
    if (ready) {
      // READY alone isn't enough: success also requires that the preload was advanced until it
      // settled.
      EXPECT_GE(preload.advances, c.preload_settles_at);
      // Ownership has to leave the set before the reset below, or the drop would settle the
      // children.
      auto children = set->into_children();
      set.reset();  // handed over: the drop leaves them alone
      EXPECT_TRUE(testing::process_alive(controller) && testing::process_alive(builder));
      EXPECT_TRUE(p.on_disk().controller);
      // The children now belong to the test, which must end and reap them. The deadline is already
      // due, so no time is spent waiting for a voluntary exit.
      settle_exact_owned_child(children.controller, children.controller_identity, "JPS controller",
                               rt::Deadline::at(rt::Clock::now()), 5s);
      settle_exact_owned_child(children.builder, children.builder_identity, "BuildMain",
                               rt::Deadline::at(rt::Clock::now()), 5s);
    } else {
      set.reset();  // an abandoned set settles both and clears their record
      EXPECT_FALSE(testing::process_alive(controller) || testing::process_alive(builder));
      const DurableBrokerFence after = p.on_disk();
      EXPECT_FALSE(after.controller || after.builder || after.session_id);
      EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
    }
  }
}

TEST(HeadlessJpsPreparingChildren, TheHandshakeEndsAtAStopOrItsDeadline) {
  for (const bool stop_first : {true, false}) {
    Preparation p;
    std::optional<PipeLines> lines;
    auto set = p.start("exec sleep 30", "exec sleep 30", &lines);
    // One round starts with the stop already set, and the other can end only through the 300 ms
    // deadline. Neither child prints or exits, so no other event can finish the handshake.
    std::atomic<bool> stop{stop_first};
    const auto started = std::chrono::steady_clock::now();
    const Status ready = set->wait_until_ready(rt::Deadline::after(300ms), stop, *lines, nullptr);
    // The limit of 2 seconds lies far below the children's 30, so a handshake that waited for them
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(ready.error().text(), stop_first ? "standalone JPS preload was stopped" : "BuildMain preload timed out");
  }
}

TEST(HeadlessJpsPreparingChildren, AFailedPreparationSettlesItsChildrenAndWithdrawsWhatItPublished) {
  Preparation p;
  auto set = p.start("exec sleep 30", "exec sleep 30");
  const pid_t controller = set->controller()->pid;
  ASSERT_TRUE(set->publish_progress_identity(p.scope));
  const auto published = p.published();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->controller_pid, static_cast<std::uint32_t>(controller));
  EXPECT_EQ(published->builder_pid, static_cast<std::uint32_t>(set->builder()->pid));
  EXPECT_EQ(published->session_id, p.session);
  EXPECT_EQ(published->request_fingerprint, p.scope.request_fingerprint);
  EXPECT_EQ(published->capability_id, "zedorizid-jps-terminal-abi-v1");

  // When both children settle, the original reason comes back with nothing added.
  EXPECT_EQ(set->finish_failure("JPS controller emitted an unexpected preload line `x`"),
            "JPS controller emitted an unexpected preload line `x`");
  // The set still exists at this point, so finish_failure() itself has ended the child and cleared
  // the records, not the destructor.
  EXPECT_FALSE(testing::process_alive(controller));
  EXPECT_FALSE(p.published());
  const DurableBrokerFence after = p.on_disk();
  EXPECT_EQ(after.phase, DurableBrokerPhase::Stopping);
  EXPECT_FALSE(after.controller || after.builder || after.session_id);
}

TEST(HeadlessJpsPreparingChildren, AnUnsettledControllerStaysRecordedButTheIdentityIsWithdrawn) {
  Preparation p;
  platform::SpawnedChild controller = testing::spawn_shell_child("exec sleep 30");
  // The recorded identity names another instance: the controller is never signalled.
  const DurableProcessIdentity wrong{static_cast<std::uint32_t>(controller.pid), "another-instance"};
  p.record(wrong, std::nullopt);
  // Copied before the child is moved into the set, because the test needs it for the final kill
  // and wait.
  const pid_t pid = controller.pid;
  {
    PreparingJpsBuildChildren set(std::move(controller), p.launch, "App", p.session, p.handle, p.cell);
    set.bind_controller_identity(wrong);
    set.install_builder(testing::spawn_shell_child("exec sleep 30"));
    // The builder gets its true identity, so only the controller is refused.
    set.bind_builder_identity(testing::exact_identity_of(*set.builder()));
    ASSERT_TRUE(set.publish_progress_identity(p.scope));
    const std::string text = set.finish_failure("BuildMain preload timed out");
    // The settlement problem is appended to the original reason after a semicolon, so neither
    // hides the other.
    EXPECT_EQ(text, fmt::format("BuildMain preload timed out; refusing to settle recorded JPS controller pid {} "
                                "because it belongs to another process instance",
                                pid));
    EXPECT_TRUE(testing::process_alive(pid));
    EXPECT_FALSE(p.published());
    const DurableBrokerFence after = p.on_disk();
    // A controller that may still be running stays in the fence, and the phase doesn't move to
    // Stopping. The published identity is withdrawn all the same.
    EXPECT_EQ(after.controller, wrong);
    EXPECT_EQ(after.phase, DurableBrokerPhase::Preloading);
  }  // the drop tries once more and still never signals it
  EXPECT_TRUE(testing::process_alive(pid));
  // Still this process's unreaped child: ended and reaped here, or a later test meets it.
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(HeadlessJpsPreparingChildren, TheFenceCheckComparesEveryPreparingIdentity) {
  Preparation p;
  // The pids and instance names are invented, since the check compares values and looks at no
  // process.
  const DurableProcessIdentity controller{11, "c"};
  p.fence.session_id = p.session;
  p.fence.controller = controller;
  const std::string refusal =
      "durable broker fence no longer records the exact preparing JPS controller, BuildMain, Application, and session "
      "identities";
  // An absent builder matches a fence that records none. Every call below changes a single
  // argument from this one, so each refusal has one cause.
  EXPECT_TRUE(validate_preparing_child_session_fence_state(p.fence, "App", controller, std::nullopt, p.session));
  EXPECT_EQ(validate_preparing_child_session_fence_state(p.fence, "Other", controller, std::nullopt, p.session)
                .error()
                .text(),
            refusal);
  EXPECT_EQ(validate_preparing_child_session_fence_state(p.fence, "App", std::nullopt, std::nullopt, p.session)
                .error()
                .text(),
            refusal);
  // Here the caller expects a builder that the fence doesn't record, which is refused just like a
  // value that differs.
  EXPECT_EQ(validate_preparing_child_session_fence_state(p.fence, "App", controller, DurableProcessIdentity{12, "b"},
                                                         p.session)
                .error()
                .text(),
            refusal);
  EXPECT_EQ(validate_preparing_child_session_fence_state(p.fence, "App", controller, std::nullopt, "s").error().text(),
            refusal);
}

}  // namespace
}  // namespace velmora::headless_jps
