/*
 * Runs a prepared build through the exchange in which BuildMain reports its terminal bound, then
 * checks the memory peak captured at that bound. In the first test a thread plays BuildMain on the
 * far end of a real socket while the test thread arms, polls, acknowledges and waits, in that
 * order. Each side blocks until the other's frame arrives, so a skipped step stalls the exchange.
 * The poison test uses the same fixture and looks for silence on the socket. The peak test takes
 * its samples from a script, so its numbers are exact.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "digest/sha256_hasher.hpp"
#include "jps_compiler/prepared_jps_build.hpp"
#include "support/attestation_channel_setup.hpp"
#include "support/attested_builder.hpp"
#include "support/prepared_pair_fence.hpp"

namespace velmora::headless_jps {
namespace {

using testing::PairFence;

// `exec` replaces the shell, so the spawned pid is the sleeping process itself and a signal to it
// ends the child.
constexpr const char* kRendezvousChild = "exec sleep 30";

struct RendezvousFixture : PairFence {
  // A prepared compiler whose attestation channel is a real one; `builder_end` is BuildMain's
  // side of its socket.
  PreparedJpsBuild prepare_with_channel() {
    make_ready();
    PreparedJpsBuild build = prepare(kRendezvousChild, kRendezvousChild);
    build.attestation()->attestation = channel_setup.create();
    std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
    builder_end = channel_setup.configure(*build.attestation()->attestation, arguments);
    return build;
  }
  void send(const std::string& body) const {
    const std::string bytes = testing::attestation_frame(body);
    // MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would end
    // the whole test process. Comparing with the full size makes a short write fail too.
    ASSERT_EQ(::send(builder_end, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  testing::AttestationChannelSetup channel_setup;
  // Stays -1 until prepare_with_channel() has run. The fixture doesn't close it, so each test
  // closes it itself.
  int builder_end = -1;
};

TEST(HeadlessJpsTerminalBound, TheRendezvousRunsArmBoundAcknowledgementAndFinalThroughTheRecord) {
  RendezvousFixture f;
  PreparedJpsBuild build = f.prepare_with_channel();
  const BuildMainAttestation& channel = *build.attestation()->attestation;
  // BuildMain's side: HELLO, PRELOADED, READY once armed, BOUND at 41, and FINAL once acknowledged.
  std::thread builder([&] {
    // The record numbers rise by one with every frame, from 1 for HELLO to 5 for FINAL.
    f.send(f.channel_setup.record(channel, 1, "HELLO"));
    f.send(f.channel_setup.record(channel, 2, "PRELOADED"));
    // This read blocks until the test thread arms, which keeps READY from going out ahead of the
    // ARM it answers.
    EXPECT_TRUE(testing::read_attestation_frame(f.builder_end).ends_with("\tARM\tactive"));
    f.send(f.channel_setup.record(channel, 3, "READY\tactive"));
    f.send(f.channel_setup.record(channel, 4, "BOUND\tactive\t41"));
    EXPECT_TRUE(testing::read_attestation_frame(f.builder_end).ends_with("\tACK\tactive\t41"));
    // The hasher is given no input, so FINAL carries the SHA-256 of zero bytes.
    digest::Sha256Hasher empty;
    f.send(f.channel_setup.record(channel, 5, fmt::format("FINAL\tactive\t0\t{}\t41", digest::to_hex(empty.finish()))));
    ::close(f.builder_end);
  });
  // BuildMain is played by a thread of this process, so the test's own pid stands for the spawned
  // builder's.
  ASSERT_TRUE(build.attestation()->attestation->bind_spawned_builder(static_cast<std::uint32_t>(::getpid())));
  ASSERT_TRUE(testing::await_preload_settled(*build.attestation()->attestation, [] { return std::string(); }));
  ASSERT_TRUE(build.arm_buildmain_attestation(GenerationWindowPurpose::Active));
  // The attestation's own refusal is passed on unchanged.
  EXPECT_EQ(build.arm_buildmain_attestation(GenerationWindowPurpose::Active).error().text(),
            "BuildMain attestation was armed more than once");
  // An empty value means that no bound has arrived yet, while a failed result is an error and ends
  // the test. With 5000 rounds of at least 1 ms each, the loop waits five seconds or more before
  // it gives up.
  std::optional<std::uint64_t> bound;
  for (int i = 0; i < 5000 && !bound; ++i) {
    const auto pending = build.pending_buildmain_terminal_bound();
    ASSERT_TRUE(pending) << pending.error().text();
    bound = *pending;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(bound, 41U);
  // The builder thread is blocked reading ACK and sends FINAL only afterwards, so waiting for the
  // final bound before this call could not succeed.
  ASSERT_TRUE(build.acknowledge_buildmain_terminal_bound(41));
  EXPECT_TRUE(build.wait_buildmain_final_terminal_bound(41));
  builder.join();
}

TEST(HeadlessJpsTerminalBound, APoisonedAttestationLockRefusesEveryStepAndSendsNothing) {
  RendezvousFixture f;
  PreparedJpsBuild build = f.prepare_with_channel();
  build.attestation()->poisoned = true;
  constexpr std::string_view kPoisoned = "BuildMain attestation lock is poisoned";
  EXPECT_EQ(build.arm_buildmain_attestation(GenerationWindowPurpose::Active).error().text(), kPoisoned);
  EXPECT_EQ(build.pending_buildmain_terminal_bound().error().text(), kPoisoned);
  EXPECT_EQ(build.acknowledge_buildmain_terminal_bound(41).error().text(), kPoisoned);
  EXPECT_EQ(build.wait_buildmain_final_terminal_bound(41).error().text(), kPoisoned);
  char byte = 0;
  // The read doesn't block. EAGAIN means the socket is open but empty, whereas a closed peer would
  // return 0 and a sent frame would return 1.
  EXPECT_EQ(::recv(f.builder_end, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(f.builder_end);
}

// Samples the test scripts: the broker's two exact samples in turn, then its group.
class ScriptedSampler final : public RequestPeakSampler {
 public:
  // An entry of nullopt scripts a sample that could not be taken.
  std::vector<std::optional<ProcessPeakSample>> exact;
  std::optional<ProcessPeakSample> group;
  std::vector<DurableProcessIdentity> asked;

  std::optional<ProcessPeakSample> exact_process(const DurableProcessIdentity& identity) override {
    // The identity is noted before the queue is looked at, so a request that gets no sample is
    // recorded as well.
    asked.push_back(identity);
    if (exact.empty()) return std::nullopt;
    auto next = exact.front();
    exact.erase(exact.begin());
    return next;
  }
  std::optional<ProcessPeakSample> process_group(const DurableProcessIdentity& leader) override {
    asked.push_back(leader);
    return group;
  }
};

ProcessPeakSample peak_sample(std::uint64_t lifetime_peak) { return {lifetime_peak, 0, true}; }

TEST(HeadlessJpsTerminalBound, TheRequestPeakIsTheGroupsPeakInWholeMebibytesOrNothing) {
  PairFence f;
  auto fence = f.create({1, "c"}, {2, "b"});
  const CommitMemoryBaseline baseline{f.fence.broker, peak_sample(1)};
  // Peaks are in bytes and round up: 1 byte and 1,048,576 bytes both give 1 MiB, and one byte more
  // gives 2. A peak of 0 gives no value rather than 0 MiB.
  const struct {
    std::uint64_t group_peak;
    std::optional<std::uint64_t> mebibytes;
  } rounding[] = {{0, std::nullopt}, {1, 1}, {1'048'576, 1}, {1'048'577, 2}};
  for (const auto& c : rounding) {
    SCOPED_TRACE(c.group_peak);
    ScriptedSampler sampler;
    // The broker's own peak stays at or below the group's: 0 for the empty group.
    const std::uint64_t broker_peak = std::min<std::uint64_t>(c.group_peak, 1);
    sampler.exact = {peak_sample(broker_peak), peak_sample(broker_peak)};
    sampler.group = peak_sample(c.group_peak);
    const CommitMemoryBaseline at{f.fence.broker, peak_sample(broker_peak)};
    EXPECT_EQ(capture_request_peak_at_terminal_bound(*fence, at, sampler), c.mebibytes);
    // Three requests are expected, all for the broker: two exact samples, and one group sample
    // that names the broker as leader.
    EXPECT_EQ(sampler.asked, (std::vector<DurableProcessIdentity>(3, f.fence.broker)));
  }

  // Another broker instance in the fence, a sample gone, or a peak that moved between the exact
  // samples: no peak.
  ScriptedSampler unused;
  // The pid is the same and only the instance differs. The mismatch is found before any sampling,
  // so the sampler must not have been asked at all.
  const CommitMemoryBaseline other{{f.fence.broker.pid, "another-instance"}, peak_sample(1)};
  EXPECT_EQ(capture_request_peak_at_terminal_bound(*fence, other, unused), std::nullopt);
  EXPECT_TRUE(unused.asked.empty());
  ScriptedSampler gone;
  gone.exact = {peak_sample(1), std::nullopt};
  // The group sample is usable here, so only the lost second exact sample can explain the empty
  // result.
  gone.group = peak_sample(5);
  EXPECT_EQ(capture_request_peak_at_terminal_bound(*fence, baseline, gone), std::nullopt);
  ScriptedSampler moved;
  moved.exact = {peak_sample(1), peak_sample(2)};
  moved.group = peak_sample(5);
  EXPECT_EQ(capture_request_peak_at_terminal_bound(*fence, baseline, moved), std::nullopt);
}

}  // namespace
}  // namespace velmora::headless_jps
