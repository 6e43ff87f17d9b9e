/*
 * Checks the steps that hand one build request to a JPS controller process: planning the ordinal
 * and payload, staging, waiting for the acknowledgements, committing, confirming delivery in the
 * fence file, and giving an unexecuted request back. Shell scripts play the controller and
 * BuildMain, and `deliver` puts protocol items straight into the build's queue when the answer is
 * what matters. The steps share a request write state, kept in the handle and in the fence on
 * disk, that moves from NotAttempted through AttemptedUncertain to ConfirmedDelivered.
 * `CommitFixture` gathers what a commit needs, such as the cancel flag, the marker path and the
 * delivery time slot.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "jps_compiler/prepared_jps_build.hpp"
#include "support/prepared_pair_fence.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace build_request {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `exec` turns the shell into the sleeper, so the child's pid is the sleep itself and a signal to
// it leaves no grandchild behind. It prints no line, and 30 s outlasts the 2 s receives tested
// here.
constexpr std::string_view kSleeper = "exec sleep 30";

std::string text_of(const Status& status) { return status ? "" : status.error().text(); }

// What the controller's reader would deliver, then the end of its output when `close` is set.
void deliver(PreparedJpsBuild& build, std::vector<ProtocolItem> items, bool close) {
  for (ProtocolItem& item : items) build.protocol_lines()->try_push(std::move(item));
  if (close) build.protocol_lines()->close_senders();
}

// A prepared compiler whose READY read `preload`, over an fs_state file that holds `now`.
PreparedJpsBuild compiler_with_ordinals(testing::PairFence& f, std::uint64_t preload, std::uint64_t now) {
  f.make_ready();
  f.launch.fs_state_path = f.root / ".idea/settings/system/jps/fs_state.dat";
  // The file has to hold `now` and the fence `preload` before `prepare` runs. Keeping the two
  // apart lets a caller imitate a file rewritten after preload: 41 preloaded with 42 in the file
  // is refused.
  testing::write_fs_state_ordinal(f.launch.fs_state_path, now);
  f.fs_state_ordinal = preload;
  PreparedJpsBuild build = f.prepare(std::string(kSleeper), std::string(kSleeper));
  build.scope() = resolve_project_build_scope_with_rebuild(false, false);
  return build;
}

TEST(HeadlessJpsPreparedBuildRequest, TheRequestOrdinalIsTheNextOneWithinAJavaLongOrTheCurrentForARescan) {
  // This is 2^63 - 1, which an unsigned 64-bit value holds with room to spare, so nothing wraps in
  // the test itself. From kJavaLong - 1 the next ordinal is still kJavaLong; from kJavaLong there
  // is none.
  constexpr std::uint64_t kJavaLong = 9'223'372'036'854'775'807ULL;
  const struct {
    std::uint64_t preload;
    std::uint64_t now;
    bool rescan;
    std::string expected;  // the request ordinal, or the refusal
  } cases[] = {
      {41, 41, false, "42"},
      {41, 41, true, "41"},
      {kJavaLong - 1, kJavaLong - 1, false, std::to_string(kJavaLong)},
      // The file's reader accepts nothing past the largest ordinal that still has a successor
      // in a Java long, rescan or not.
      {kJavaLong, kJavaLong, false, "JPS fs_state ordinal is outside the supported range"},
      {kJavaLong, kJavaLong, true, "JPS fs_state ordinal is outside the supported range"},
      {41, 42, false, "JPS fs_state changed after preload; ownership was lost before request delivery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::PairFence f;
    PreparedJpsBuild build = compiler_with_ordinals(f, c.preload, c.now);
    FsDelta delta;
    // One changed path fills the batch while its own rescan flag stays unset, so the argument
    // `c.rescan` alone decides whether 41 stays 41 or becomes 42.
    delta.changed = {f.root / "modules/a/src/A.gs"};
    const auto stage = build.plan_request_stage(delta, c.rescan);
    EXPECT_EQ(stage ? std::to_string(stage->request_ordinal) : stage.error().text(), c.expected);
    if (!stage) continue;
    EXPECT_EQ(stage->rescan, c.rescan);
    EXPECT_EQ(stage->payload.find("RESCAN") != std::string::npos, c.rescan) << stage->payload;
  }
  // The batch itself may ask for the rescan.
  testing::PairFence f;
  PreparedJpsBuild build = compiler_with_ordinals(f, 7, 7);
  FsDelta delta;
  delta.rescan = true;
  const auto stage = build.plan_request_stage(delta, false);
  ASSERT_TRUE(stage) << stage.error().text();
  EXPECT_TRUE(stage->rescan);
  EXPECT_EQ(stage->request_ordinal, 7U);
}

TEST(HeadlessJpsPreparedBuildRequest, EachAcknowledgementAcceptsOnlyItsOwnLine) {
  // A FAILURE line carries its reason base64url-encoded, which keeps tabs and line ends out of the
  // tab-separated protocol. The wait is expected to return the decoded text alone, with no prefix.
  const std::string failure = "VLJPS\tFAILURE\t" + text::base64url_encode(std::string_view("scope refused"));
  const struct {
    bool delivery;  // the delivery acknowledgement, else the stage's
    std::vector<ProtocolItem> items;
    bool close;
    // Empty means accepted. The whole line has to match: STAGED with one trailing space is refused
    // like a foreign line, and STAGED does not pass for DELIVERED.
    std::string expected;
  } cases[] = {
      {false, {ProtocolLine{"VLJPS\tSTAGED"}}, false, ""},
      {false,
       {ProtocolLine{"VLJPS\tREADY"}},
       false,
       "unexpected JPS controller line before stage acknowledgement `VLJPS\tREADY`"},
      {false,
       {ProtocolLine{"VLJPS\tSTAGED "}},
       false,
       "unexpected JPS controller line before stage acknowledgement `VLJPS\tSTAGED `"},
      {false, {ProtocolLine{failure}}, false, "scope refused"},
      {false,
       {ProtocolError{"JPS controller emitted an invalid line"}},
       true,
       "JPS controller emitted an invalid line"},
      {false, {}, true, "JPS controller disconnected before acknowledging the request stage"},
      {false, {}, false, "JPS controller did not acknowledge the non-executable request stage"},
      {true, {ProtocolLine{"VLJPS\tDELIVERED"}}, false, ""},
      {true,
       {ProtocolLine{"VLJPS\tSTAGED"}},
       false,
       "unexpected JPS controller line before delivery acknowledgement `VLJPS\tSTAGED`"},
      {true, {}, true, "JPS controller disconnected before acknowledging request delivery"},
      {true, {}, false, "JPS controller did not acknowledge request delivery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::PairFence f;
    f.make_ready();
    PreparedJpsBuild build = f.prepare(std::string(kSleeper), std::string(kSleeper));
    deliver(build, c.items, c.close);
    // The clock starts after the children are spawned and the items queued, so the 3 s limit
    // measures the wait alone: one 2 s receive fits, two in a row would not.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text_of(c.delivery ? build.wait_for_request_delivery_ack() : build.wait_for_request_stage_ack()),
              c.expected);
    // A silent controller is given one receive of 2 s, no more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(HeadlessJpsPreparedBuildRequest, TheStageMarksTheRequestAttemptedAndWritesThePayloadWhole) {
  testing::PairFence f;
  f.make_ready();
  const fs::path received = f.dir / "received";
  PreparedJpsBuild build = f.prepare("exec cat > '" + received.string() + "'", std::string(kSleeper));
  // The payload is 200,014 bytes, more than a Linux pipe holds by default (64 KiB), so it arrives
  // whole only if the writer goes on while `cat` drains the pipe.
  const std::string payload = "STAGE\tRESCAN\n" + std::string(200'000, 'p') + "\n";
  ASSERT_EQ(text_of(build.stage_build_payload(payload)), "");
  // A complete write proves that the bytes entered the pipe, not that the controller read them, so
  // the state stays uncertain until the delivery is confirmed.
  EXPECT_EQ(build.request_write_state(), JpsRequestWriteState::AttemptedUncertain);
  ::close(build.controller_stdin());  // the controller's end of input, so cat finishes
  // `cat` has to exit before its file is read back, or the tail could be absent. The child stays a
  // zombie, so the build can still reap it itself.
  testing::await_exit_unreaped(build.controller());
  std::ifstream in(received);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);
  // A controller that is gone: the write fails, the request still counts as attempted. The
  // broker ignores SIGPIPE; so does this test while it writes.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  testing::PairFence g;
  g.make_ready();
  PreparedJpsBuild gone = g.prepare("exit 0", std::string(kSleeper));
  // The read end closes with the controller's exit. A write before that could still land in the
  // pipe buffer and succeed.
  testing::await_exit_unreaped(gone.controller());
  EXPECT_TRUE(text_of(gone.stage_build_payload("STAGE\n")).starts_with("cannot stage JPS build request: "));
  EXPECT_EQ(gone.request_write_state(), JpsRequestWriteState::AttemptedUncertain);
  ::signal(SIGPIPE, previous);
}

TEST(HeadlessJpsPreparedBuildRequest, TheDeliveryRecordNeedsTheUncertainRequestTheHandleWrote) {
  {
    testing::PairFence f;
    PreparedJpsBuild build = f.prepare(std::string(kSleeper), std::string(kSleeper));
    ASSERT_TRUE(testing::record_staged_request(build));
    ASSERT_EQ(text_of(build.confirm_request_delivered()), "");
    EXPECT_EQ(build.request_write_state(), JpsRequestWriteState::ConfirmedDelivered);
    EXPECT_EQ(f.on_disk().request_write_state, JpsRequestWriteState::ConfirmedDelivered);
    // Confirmed once: a second confirmation finds no uncertain commit.
    EXPECT_EQ(text_of(build.confirm_request_delivered()),
              "durable JPS fence lost the uncertain request commit before confirmation");
  }
  // Another process replaced the fence file after the request was recorded.
  testing::PairFence f;
  PreparedJpsBuild build = f.prepare(std::string(kSleeper), std::string(kSleeper));
  ASSERT_TRUE(testing::record_staged_request(build));
  DurableBrokerFence replaced = f.on_disk();
  // Copying and renaming gives the path a new inode with the same bytes. A comparison of the
  // content would pass, so the refusal rests on the file's identity.
  const fs::path copy = f.dir / "fence-copy";
  fs::copy_file(f.paths.fence_path, copy);
  fs::rename(copy, f.paths.fence_path);
  EXPECT_EQ(text_of(build.confirm_request_delivered()),
            "durable broker fence content or identity changed before update");
  EXPECT_EQ(build.request_write_state(), JpsRequestWriteState::AttemptedUncertain);
  EXPECT_EQ(f.on_disk(), replaced);
}

// The broker's sample at the commit boundary, as host_memory would give it.
class FixedSampler final : public RequestPeakSampler {
 public:
  explicit FixedSampler(std::optional<ProcessPeakSample> sample) : sample_(sample) {}
  std::optional<ProcessPeakSample> exact_process(const DurableProcessIdentity&) override { return sample_; }
  std::optional<ProcessPeakSample> process_group(const DurableProcessIdentity&) override { return sample_; }

 private:
  std::optional<ProcessPeakSample> sample_;
};

// The base class is built first, so `dir` exists when the paths below are formed from it, and the
// constructor body runs last, with the members in place. `marker` must stay above `cancel_marker`,
// which copies it.
struct CommitFixture : testing::PairFence {
  CommitFixture() {
    make_ready();
    freeze_request();
  }
  fs::path received = dir / "received";
  fs::path marker = dir / "cancel-marker";
  std::atomic<bool> cancel{false};
  std::optional<fs::path> cancel_marker = marker;
  rt::Synchronized<std::optional<std::chrono::system_clock::time_point>> delivered_at;

  PreparedJpsBuild staged() {
    PreparedJpsBuild build = prepare("exec cat > '" + received.string() + "'", std::string(kSleeper));
    if (!testing::record_staged_request(build, 7, false)) throw std::runtime_error("cannot stage");
    return build;
  }
  Result<std::optional<CommitMemoryBaseline>> commit(PreparedJpsBuild& build, RequestPeakSampler& sampler) {
    // The 7 and the false repeat the ordinal and rescan flag that `staged` recorded, so the commit
    // is for the very request the handle holds.
    return build.commit_staged_request({cancel, cancel_marker, 7, false, sampler, delivered_at});
  }
  std::optional<std::chrono::system_clock::time_point> delivery_time() {
    std::optional<std::chrono::system_clock::time_point> seen;
    (void)delivered_at.with([&](auto& slot) { seen = slot; });
    return seen;
  }
  // What the controller was given, once its input is closed.
  std::string written(PreparedJpsBuild& build) {
    ::close(build.controller_stdin());
    testing::await_exit_unreaped(build.controller());
    std::ifstream in(received);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(HeadlessJpsPreparedBuildRequest, TheCommitBoundaryWritesCommitOnceWithItsBaseline) {
  CommitFixture f;
  PreparedJpsBuild build = f.staged();
  FixedSampler sampler(ProcessPeakSample{std::nullopt, 4096, true});
  const auto before = std::chrono::system_clock::now();
  const auto baseline = f.commit(build, sampler);
  ASSERT_TRUE(baseline) << baseline.error().text();
  // Two layers are checked: the Result says that the commit went through, the optional inside it
  // that a memory baseline was sampled. A sampler with no answer leaves the second one empty.
  ASSERT_TRUE(*baseline);
  EXPECT_EQ((*baseline)->broker, f.fence.broker);
  EXPECT_EQ((*baseline)->sample.current_bytes, 4096U);
  ASSERT_TRUE(f.delivery_time());
  EXPECT_GE(*f.delivery_time(), before);
  EXPECT_FALSE(build.holds_staged_only_authority());
  // The authority is gone: a second commit is refused and writes nothing more.
  EXPECT_EQ(f.commit(build, sampler).error().text(),
            "JPS request commit has already consumed its staged-only authority");
  // No STAGE line appears because `record_staged_request` sets the stage up without writing to the
  // pipe; a second commit that got through would show as a second line.
  EXPECT_EQ(f.written(build), "COMMIT\n");
}

TEST(HeadlessJpsPreparedBuildRequest, TheCommitBoundaryRefusesACancelOrAnUnstagedRequestWithoutWriting) {
  const std::string cancelled = "standalone JPS build was cancelled at the final commit boundary";
  for (const std::string which : {"flag", "marker", "unstaged", "unsampled"}) {
    SCOPED_TRACE(which);
    CommitFixture f;
    PreparedJpsBuild build =
        which == "unstaged" ? f.prepare("exec cat > '" + f.received.string() + "'", std::string(kSleeper)) : f.staged();
    if (which == "flag") f.cancel.store(true);
    if (which == "marker") testing::write_file(f.marker, "", 0600);
    FixedSampler sampler(std::nullopt);
    const auto committed = f.commit(build, sampler);
    if (which == "unsampled") {
      // No baseline is no failure: the request's peak is simply not reported.
      ASSERT_TRUE(committed) << committed.error().text();
      EXPECT_FALSE(*committed);
      EXPECT_EQ(f.written(build), "COMMIT\n");
      continue;
    }
    EXPECT_EQ(committed ? "committed" : committed.error().text(),
              which == "unstaged" ? "in-memory JPS request stage is not pending commit" : cancelled);
    // A refusal keeps the staged-only authority, leaves the time slot empty and writes no byte, so
    // the request can still be given back as not executed.
    EXPECT_TRUE(build.holds_staged_only_authority());
    EXPECT_FALSE(f.delivery_time());
    EXPECT_EQ(f.written(build), "");
  }
}

TEST(HeadlessJpsPreparedBuildRequest, AnUnexecutedRequestIsGivenBackOnlyOnceItsChildrenAreSettled) {
  testing::PairFence f;
  f.make_ready();
  f.freeze_request();
  // A controller that ends at "CANCEL\n", a BuildMain that ends at once.
  PreparedJpsBuild build = f.prepare("exec timeout 1 head -c 7 >&2", "exit 0");
  // `CANCEL` and its line end are 7 bytes, so `head -c 7` exits as soon as it has read them, and
  // `timeout 1` bounds the wait if they do not come. The output goes to stderr, away from the
  // protocol on stdout.
  const HeadlessJpsBuildOutcome outcome = build.unavailable_before_request("JPS fs_state ordinal overflow");
  EXPECT_EQ(outcome, HeadlessJpsBuildOutcome::unavailable("JPS fs_state ordinal overflow"));
  EXPECT_TRUE(build.children_settled());
  const DurableBrokerFence fence = f.on_disk();
  EXPECT_FALSE(fence.controller || fence.builder);

  // Once a request write was attempted, nothing may run it again: a delivered failure.
  testing::PairFence g;
  PreparedJpsBuild staged = g.prepare("exec timeout 1 head -c 7 >&2", "exit 0");
  ASSERT_TRUE(testing::record_staged_request(staged));
  const HeadlessJpsBuildOutcome refused = staged.unavailable_before_request("late");
  EXPECT_EQ(refused.kind, HeadlessJpsBuildOutcome::Kind::Failed);
  // An uncertain write is reported as delivered, the cautious reading, because a caller that took
  // it for undelivered could run the same request twice.
  EXPECT_TRUE(refused.request_delivered);
  EXPECT_EQ(refused.reason,
            "late; pre-request fallback is forbidden because the in-memory JPS request state is not NotAttempted");
}

}  // namespace
}  // namespace build_request
}  // namespace velmora::headless_jps
