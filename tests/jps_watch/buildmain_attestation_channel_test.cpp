/*
 * Drives a BuildMain attestation channel from both ends: the test body is the watching side, and a
 * thread or a prepared frame plays the builder over the descriptor that configure returns. A
 * normal run configures the launch, binds the child's PID, waits for the preload to settle, arms,
 * reads the bound, acknowledges it, waits for FINAL, and then finishes. Builder records carry a
 * sequence number that starts at 1 and grows by one, and FINAL repeats the event count, a SHA-256
 * over the event bodies and the bound. Other cases cover the preload phase, memory probes, early
 * ends, and the finalization of a generation window. Expected errors are compared as full text, so
 * rewording a message breaks these tests.
 */
#include "jps_watch/buildmain_attestation_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "digest/sha256_hasher.hpp"
#include "jps_watch/compact_event_transport.hpp"
#include "jps_watch/generation_write_window.hpp"
#include "jps_capability/native_capture_artifact.hpp"
#include "support/attestation_channel_setup.hpp"
#include "support/attested_builder.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

const std::string& kSession = testing::kAttestationSession;
const std::string& kGeneration = testing::kAttestationGeneration;
constexpr auto frame = testing::attestation_frame;
constexpr auto read_frame = testing::read_attestation_frame;

// The leading :: picks GoogleTest's namespace, because plain testing here means the project's own
// support namespace. Protected inheritance still lets the test bodies, which derive from this
// fixture, use the setup's members directly.
class AttestationChannelTest : public ::testing::Test, protected testing::AttestationChannelSetup {};

TEST_F(AttestationChannelTest, CreationChecksIdentityRootsAndBarrier) {
  // Each refused call spoils one argument and keeps the others valid, so the error can only come
  // from that argument: first the identity, then an empty root list, a root outside the project,
  // and a missing device.
  EXPECT_EQ(BuildMainAttestation::create(project, {project / "out"}, "x", kGeneration, device, "p").error().text(),
            "BuildMain attestation identity is malformed");
  EXPECT_EQ(BuildMainAttestation::create(project, {}, kSession, kGeneration, device, "p").error().text(),
            "BuildMain attestation root count is invalid");
  EXPECT_EQ(
      BuildMainAttestation::create(project, {dir / "elsewhere"}, kSession, kGeneration, device, "p").error().text(),
      "BuildMain attestation root escapes the project");
  EXPECT_EQ(
      BuildMainAttestation::create(project, {project / "out"}, kSession, kGeneration, std::nullopt, "p").error().text(),
      "BuildMain attestation volume target is invalid");
  auto channel = create();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->nonce().size(), 64u);
  struct stat barrier {};
  // lstat does not follow a symbolic link, so the mode read is that of the barrier entry itself.
  ASSERT_EQ(::lstat((project / ".velmora-fsevents-barrier").c_str(), &barrier), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
  // would fail the comparison as well as any group or other access.
  EXPECT_EQ(barrier.st_mode & 07777, 0700u);
}

TEST_F(AttestationChannelTest, LaunchIsRewrittenThroughTheLauncher) {
  auto channel = create();
  ASSERT_TRUE(channel);
  std::vector<std::string> arguments = {
      "java", "-Xmx1g", "-cp", "/ide/lib/a.jar", "org.jetbrains.jps.cmdline.BuildMain", "127.0.0.1"};
  std::vector<platform::KeptFd> keep;
  ASSERT_TRUE(channel->configure_builder(arguments, keep, cache));
  // Six arguments grow to eighteen. The twelve added options sit at indexes 2 to 13, which moves
  // -cp from 2 to 14, its value from 3 to 15, and the main class slot from 4 to 16, where the
  // launcher now stands.
  ASSERT_EQ(arguments.size(), 18u);
  EXPECT_EQ(arguments[2], "-Dvelmora.attestation.preload=none");
  EXPECT_EQ(arguments[5], "-Dvelmora.attestation.native.sha256=" + native_capture_artifact::digest());
  EXPECT_EQ(arguments[13], "-Dvelmora.attestation.deviceRelativeProject=" + text::base64url_encode("p"));
  EXPECT_EQ(arguments[14], "-cp");
  // The cache directory goes in front of the existing classpath, so classes there are found before
  // those in the jar.
  EXPECT_EQ(arguments[15], cache.string() + ":/ide/lib/a.jar");
  EXPECT_EQ(arguments[16], "VelmoraJpsController$BuildMainLauncher");
  ASSERT_EQ(keep.size(), 3u);
  EXPECT_EQ(arguments[3], fmt::format("-Dvelmora.attestation.fd={}", keep[0].source));
  // Equal source and target keep the descriptor number unchanged in the child, which matters
  // because that number is already written into the -D options.
  for (const auto& kept : keep) EXPECT_EQ(kept.source, kept.target);
  // A channel binds one launch only. The second call fails on that rule, even though the arguments
  // have been rewritten by now.
  EXPECT_EQ(channel->configure_builder(arguments, keep, cache).error().text(),
            "BuildMain native capture descriptor was already bound");

  // Each malformed launch gets a fresh channel, since one that is already bound would report the
  // earlier binding instead of the launch shape.
  auto other = create();
  std::vector<std::string> first = {"org.jetbrains.jps.cmdline.BuildMain"};
  EXPECT_EQ(other->configure_builder(first, keep, cache).error().text(),
            "validated BuildMain wrapper shape is invalid");
  auto third = create();
  std::vector<std::string> no_cp = {"java", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  EXPECT_EQ(third->configure_builder(no_cp, keep, cache).error().text(),
            "wrapped BuildMain launch lost its launcher classpath");
}

TEST_F(AttestationChannelTest, ARequestIsAttestedEndToEnd) {
  auto channel = create();
  ASSERT_TRUE(channel);
  std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int builder = configure(*channel, arguments);
  ASSERT_GE(builder, 0);

  // The builder: HELLO, PRELOADED once the test tried an early ARM, READY after ARM, a compact
  // event, BOUND; FINAL after ACK.
  std::atomic<bool> early_arm_tried = false;
  // The builder's side needs its own thread because both ends wait for each other: the peer blocks
  // reading ARM and ACK while the test body polls for what the peer sends.
  std::thread peer([&] {
    const auto send_body = [&](const std::string& body) {
      const std::string bytes = frame(body);
      // MSG_NOSIGNAL turns a write to a closed socket into a failed send instead of a SIGPIPE that
      // would end the test process. ASSERT inside the lambda leaves only the lambda, not the test.
      ASSERT_EQ(::send(builder, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    send_body(record(*channel, 1, "HELLO"));
    while (!early_arm_tried.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send_body(record(*channel, 2, "PRELOADED"));
    // The refused ARM sent nothing: the first control record is the later one.
    EXPECT_TRUE(read_frame(builder).ends_with("\tARM\tactive"));
    send_body(record(*channel, 3, "READY\tactive"));
    const auto event = [&](std::uint64_t sequence, std::uint32_t flags) {
      return record(*channel, sequence,
                    fmt::format("MARK_REL\t40\t{:x}\t{}", flags, text::base64url_encode("out/A.class")));
    };
    // The event carries 40, below the bound 41 that follows. The own-event flag is added on top of
    // 0x10400 to mark the write as the builder's.
    const std::string first = event(4, 0x10400 | kAttestationOwnEventFlag);
    send_body(first);
    send_body(record(*channel, 5, "BOUND\tactive\t41"));
    EXPECT_TRUE(read_frame(builder).ends_with("\tACK\tactive\t41"));
    // The digest covers the record body as passed to frame, not the framed bytes, so the hash must
    // be fed first and not the result of frame(first).
    digest::Sha256Hasher digest;
    digest.update(first);
    // FINAL states one event, the digest of that event's body, and the same bound 41 that was
    // announced and acknowledged.
    send_body(record(*channel, 6, fmt::format("FINAL\tactive\t1\t{}\t41", digest::to_hex(digest.finish()))));
    ::close(builder);
  });
  // The peer thread lives in this process, so the test's own PID stands for the child's.
  ASSERT_TRUE(channel->bind_spawned_builder(static_cast<std::uint32_t>(::getpid())));
  // A builder still in its preload is not given a request.
  EXPECT_EQ(channel->arm(GenerationWindowPurpose::Active).error().text(),
            "BuildMain preload cleanup has not completed");
  // Set only after the refused arm, which holds PRELOADED back until then. Without this order the
  // early arm could find a settled preload and succeed.
  early_arm_tried = true;
  // PRELOADED arrives on another thread, so the state is polled, up to 5000 times with a
  // millisecond between tries, before arming.
  for (int i = 0; i < 5000 && !channel->preload_settled().value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(channel->arm(GenerationWindowPurpose::Active));
  EXPECT_EQ(channel->arm(GenerationWindowPurpose::Active).error().text(),
            "BuildMain attestation was armed more than once");
  std::optional<std::uint64_t> bound;
  for (int i = 0; i < 5000 && !bound; ++i) {
    // An empty optional means that BOUND has not arrived yet, while an error means the channel
    // failed and ends the test at once with its text.
    auto pending = channel->pending_terminal_bound();
    ASSERT_TRUE(pending) << pending.error().text();
    bound = *pending;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(bound, 41u);
  // A wrong bound is refused without using up the rendezvous: 40 fails here and 41 is still
  // accepted right after.
  EXPECT_EQ(channel->acknowledge_terminal_bound(40).error().text(),
            "BuildMain terminal-bound acknowledgement does not match the pending rendezvous");
  ASSERT_TRUE(channel->acknowledge_terminal_bound(41));
  ASSERT_TRUE(channel->wait_final_terminal_bound(41));
  // The peer uses locals of this test by reference, so it is joined before the results are
  // checked.
  peer.join();
  auto attested = channel->finish(0);
  ASSERT_TRUE(attested) << attested.error().text();
  ASSERT_TRUE(*attested);
  // The own-event flag has decided the map and is gone from the key: 0x10400 with the flag went
  // in, and 0x10400 alone comes out, seen once.
  EXPECT_EQ((*attested)->own_events, (ProtectedEventMap{{CanonicalProtectedEvent("out/A.class", 40, 0x10400), 1}}));
  EXPECT_TRUE((*attested)->external_events.empty());
  EXPECT_EQ(channel->finish(0).error().text(), "BuildMain attestation was finalized more than once");
}

// The preload phase between HELLO and PRELOADED: ARM answered by READY, GO, the builder's own
// write in its scratch, the bound acknowledged, FINAL's evidence, and the watcher's receipt
// admitted once for exactly this child, phase and bound.
TEST_F(AttestationChannelTest, APreloadPhaseIsDrivenBetweenHelloAndPreloaded) {
  fs::create_directories(project / "cs/d/_temp_");
  // The scratch directory lies under cs, so cs is passed as a root next to out.
  auto created =
      BuildMainAttestation::create(project, {project / "out", project / "cs"}, kSession, kGeneration, device, "p");
  ASSERT_TRUE(created) << created.error().text();
  BuildMainAttestation& channel = **created;
  const std::string phase = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
  ASSERT_TRUE(channel.configure_preload_phase(phase, project / "cs/d/_temp_"));
  // The phase can be set once only; even the same values are refused the second time.
  EXPECT_EQ(channel.configure_preload_phase(phase, project / "cs/d/_temp_").error().text(),
            "preload phase must be configured exactly once before child spawn");
  std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int builder = configure(channel, arguments);
  ASSERT_GE(builder, 0);
  // The phase identifier takes the place of the value none that a launch without a preload phase
  // carries.
  EXPECT_EQ(arguments[1], "-Dvelmora.attestation.preload=" + phase);

  std::atomic<bool> checked = false;
  std::thread peer([&] {
    std::uint64_t sequence = 1;
    // Returns the body it sent so that the event can be hashed exactly as transmitted. EXPECT is
    // used for the send because ASSERT cannot be used in a lambda that returns a value.
    const auto send_body = [&](const std::string& rest) {
      const std::string body = record(channel, sequence++, rest);
      const std::string bytes = frame(body);
      EXPECT_EQ(::send(builder, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      return body;
    };
    send_body("HELLO");
    EXPECT_TRUE(read_frame(builder).ends_with("\tPRELOAD_ARM\t" + phase));
    send_body("PRELOAD_READY\t" + phase);
    EXPECT_TRUE(read_frame(builder).ends_with("\tPRELOAD_GO\t" + phase));
    // The event carries 7, below the preload bound 9, and names a file inside the configured
    // scratch directory.
    const std::string event =
        send_body(fmt::format("PRELOAD_MARK_REL\t{}\t7\t{:x}\t{}", phase, 0x1000 | kAttestationOwnEventFlag,
                              text::base64url_encode("cs/d/_temp_/stale.bin")));
    send_body(fmt::format("PRELOAD_BOUND\t{}\t9", phase));
    EXPECT_TRUE(read_frame(builder).ends_with(fmt::format("\tPRELOAD_ACK\t{}\t9", phase)));
    digest::Sha256Hasher digest;
    digest.update(event);
    send_body(fmt::format("PRELOAD_FINAL\t{}\t1\t{}\t9", phase, digest::to_hex(digest.finish())));
    send_body("PRELOADED");
    while (!checked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(builder);
  });
  const auto pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(channel.bind_spawned_builder(pid));
  const std::atomic<bool> stop = false;
  ASSERT_TRUE(channel.arm_preload(std::chrono::steady_clock::now() + std::chrono::seconds(5), stop));
  // ACK is not allowed before GO. The refusal puts nothing on the wire, since the next control
  // record the peer reads is PRELOAD_GO.
  EXPECT_EQ(channel.send_preload_transition("PRELOAD_ACK", std::nullopt).error().text(),
            "invalid preload control transition");
  ASSERT_TRUE(channel.send_preload_transition("PRELOAD_GO", std::nullopt));
  std::optional<std::uint64_t> bound;
  for (int i = 0; i < 500 && !bound; ++i) {
    bound = channel.pending_preload_bound().value();
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bound, 9u);
  // With the bound pending but not acknowledged, the preload counts as unsettled, and arming the
  // request is therefore still refused.
  EXPECT_EQ(channel.preload_settled().value(), false);
  EXPECT_EQ(channel.arm(GenerationWindowPurpose::Active).error().text(), "BuildMain preload cleanup has not completed");
  ASSERT_TRUE(channel.send_preload_transition("PRELOAD_ACK", 9));
  std::optional<CollectedPreloadEvents> evidence;
  for (int i = 0; i < 500 && !evidence; ++i) {
    // Stays empty until PRELOAD_FINAL has been taken in, so it is polled like the bound.
    evidence = channel.take_preload_evidence_if_final().value();
    if (!evidence) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->events.size(), 1u);
  EXPECT_EQ(evidence->events.begin()->first.relative_path(), "cs/d/_temp_/stale.bin");
  const PreloadWriterIdentity writer{phase, kSession, kGeneration, pid};
  const std::string foreign = "native preload receipt is duplicate or belongs to another child/phase/bound";
  // The refused receipts each differ in one value, first the PID and then the bound, 8 instead of
  // 9. Neither uses up the single admission, so the matching receipt still passes, and its repeat
  // is refused.
  EXPECT_EQ(channel.admit_preload_receipt({{phase, kSession, kGeneration, pid + 1}, 9}).error().text(), foreign);
  EXPECT_EQ(channel.admit_preload_receipt({writer, 8}).error().text(), foreign);
  ASSERT_TRUE(channel.admit_preload_receipt({writer, 9}));
  EXPECT_EQ(channel.admit_preload_receipt({writer, 9}).error().text(), foreign);
  bool settled = false;
  for (int i = 0; i < 500 && !settled; ++i) {
    settled = channel.preload_settled().value();
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  // Lets the peer close its end. The socket stays open until the checks are done so that no early
  // end of stream disturbs them.
  checked = true;
  peer.join();
}

TEST_F(AttestationChannelTest, APreloadArmThatIsStoppedEndsAtOnce) {
  auto channel = create();
  fs::create_directories(project / "out/_temp_");
  ASSERT_TRUE(channel->configure_preload_phase("0a1b2c3d-4e5f-4789-abcd-ef0123456789", project / "out/_temp_"));
  std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int builder = configure(*channel, arguments);
  const std::string hello = frame(record(*channel, 1, "HELLO"));
  // HELLO waits in the socket buffer until the channel reads it, so this test needs no peer
  // thread.
  ASSERT_EQ(::send(builder, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(channel->bind_spawned_builder(static_cast<std::uint32_t>(::getpid())));
  // The stop flag is already set when arm_preload is called, so the call has to end because of it
  // and not because of the five second deadline.
  const std::atomic<bool> stop = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(channel->arm_preload(started + std::chrono::seconds(5), stop).error().text(),
            "preload ARM was stopped or timed out");
  // One second lies well below the five second deadline, which tells a stop from a timeout, as
  // both share one error text.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The ARM record had already been sent when the stop took effect, so a stopped arm can still
  // reach the builder.
  EXPECT_TRUE(read_frame(builder).ends_with("\tPRELOAD_ARM\t0a1b2c3d-4e5f-4789-abcd-ef0123456789"));
  ::close(builder);
}

TEST_F(AttestationChannelTest, EarlyEndsAndWrongPidsFail) {
  auto channel = create();
  std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int builder = configure(*channel, arguments);
  // Built by hand because the record must claim PID 77, in the field after the generation; the 1
  // that follows is the sequence number.
  const std::string hello = frame(
      fmt::format("buildmain-terminal-hook.v8\t{}\t{}\t{}\t{}\t1\tHELLO", channel->nonce(), kSession, kGeneration, 77));
  ASSERT_EQ(::send(builder, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  {
    const auto& shared = channel->shared();
    std::unique_lock lock(shared->lock);
    // Waits until the reader thread has recorded HELLO, so that bind_spawned_builder(78) meets a
    // known PID of 77.
    ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->state.hello_seen; }));
  }
  EXPECT_EQ(channel->bind_spawned_builder(78).error().text(),
            "BuildMain attestation did not become ready: BuildMain attestation observed the wrong child PID");
  ::close(builder);
  // The first failure sticks: finish reports the same cause again under its own prefix, even with
  // exit status 0.
  EXPECT_EQ(channel->finish(0).error().text(),
            "BuildMain attestation lost continuity: BuildMain attestation observed the wrong child PID");

  auto never_armed = create();
  std::vector<std::string> fresh = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int second = configure(*never_armed, fresh);
  ::close(second);
  EXPECT_EQ(never_armed->bind_spawned_builder(78).error().text(),
            "BuildMain attestation did not become ready: BuildMain attestation endpoint closed early");
  // A channel that was never armed, finished without an exit status, gives success with an empty
  // result instead of an error.
  auto none = never_armed->finish(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The builder's end answers MEMORY probes as the script says: a byte count, "-1", or nothing.
TEST_F(AttestationChannelTest, ResidentProbesAskTheBuilderInTheirWindow) {
  auto channel = create();
  std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
  const int builder = configure(*channel, arguments);
  ASSERT_GE(builder, 0);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t sequence = 0;
  // The channel is later moved into guarded. The raw pointer stays valid because moving the owner
  // does not move the object, whereas a lambda using channel would then find it empty.
  BuildMainAttestation* raw = channel.get();
  // Both the test body and the answering threads advance sequence without a lock. That works only
  // because each thread is joined before the body sends again.
  const auto send_body = [&](std::string_view rest) {
    const std::string bytes = frame(record(*raw, ++sequence, rest));
    ASSERT_EQ(::send(builder, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  // A probe that finds the reader thread holding the state is refused as busy without asking the
  // builder, so each probe waits until the reader has taken every frame sent before it.
  const auto reader_caught_up = [&] {
    const auto& shared = raw->shared();
    std::unique_lock lock(shared->lock);
    // After HELLO and PRELOADED, for example, sequence is 2 and the wait ends when the reader
    // expects record 3.
    return shared->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return shared->state.next_sequence == sequence + 1; });
  };
  send_body("HELLO");
  ASSERT_TRUE(channel->bind_spawned_builder(pid));
  EXPECT_EQ(channel->preload_settled().value(), false);
  send_body("PRELOADED");
  for (int i = 0; i < 5000 && !channel->preload_settled().value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(channel->preload_settled().value());

  std::string last_nonce;
  // Answers one probe from a separate thread, as the probing call waits for the reply. The reply
  // is captured by copy because the parameter is gone once answer_next returns, while the thread
  // may still be running.
  const auto answer_next = [&](std::optional<std::string> reply) {
    return std::thread([&, reply] {
      const std::string control = read_frame(builder);
      ASSERT_NE(control.find("\tMEMORY\t"), std::string::npos) << control;
      // The nonce is the last tab-separated field of the request. It is echoed in the reply and
      // kept so that a late reply to the same probe can be sent afterwards.
      last_nonce = control.substr(control.rfind('\t') + 1);
      ASSERT_EQ(last_nonce.size(), 36u);
      if (reply) send_body(fmt::format("MEMORY\t{}\t{}", last_nonce, *reply));
    });
  };
  GuardedBuildMainAttestation guarded;
  guarded.attestation = std::move(channel);
  ASSERT_TRUE(reader_caught_up());
  auto answering = answer_next("123456789");
  EXPECT_EQ(dormant_compiler_resident_bytes(guarded, pid), 123456789u);
  answering.join();
  answering = answer_next("-1");
  EXPECT_EQ(guarded.attestation->probe_resident_in_window(pid, false).error().text(), "native_unavailable");
  answering.join();
  // The thread reads the request but stays silent, so the probe has to end by its own expiry.
  answering = answer_next(std::nullopt);
  EXPECT_EQ(guarded.attestation->probe_resident_in_window(pid, false).error().text(), "attestation_expired_or_revoked");
  answering.join();
  // A late reply to the expired probe is accepted without effect: the next probe still works.
  send_body(fmt::format("MEMORY\t{}\t5", last_nonce));
  ASSERT_TRUE(reader_caught_up());
  answering = answer_next("77");
  EXPECT_EQ(dormant_compiler_resident_bytes(guarded, pid), 77u);
  answering.join();
  EXPECT_EQ(guarded.attestation->probe_resident_in_window(pid + 1, false).error().text(),
            "attestation_state_or_preload");
  // The active window opens only once ARM has returned; the channel busy elsewhere is its own reason.
  EXPECT_EQ(observe_active_compiler_resident(guarded, pid).error().text(), "attestation_window");
  {
    // The lock is held by the same thread that makes the calls, so they must give up at once
    // instead of waiting. One reports the reason, the other just an empty optional.
    std::lock_guard held(guarded.lock);
    EXPECT_EQ(observe_active_compiler_resident(guarded, pid).error().text(), "attestation_busy");
    EXPECT_EQ(dormant_compiler_resident_bytes(guarded, pid), std::nullopt);
  }
  {
    const auto& shared = guarded.attestation->shared();
    std::lock_guard lock(shared->lock);
    // Expired, unavailable and refused probes leave neither a channel failure nor a pending probe
    // behind, so probing does not endanger the attestation.
    EXPECT_FALSE(shared->state.failure);
    EXPECT_FALSE(shared->state.pending_memory_probe);
  }
  ::close(builder);
}

TEST_F(AttestationChannelTest, AFullSendBufferLeavesTheProbeUnsent) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string filler(4096, 'x');
  // Sends without blocking until the kernel takes no more, which leaves the buffer full because
  // nobody reads from pair[1].
  while (::send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  auto sent = send_optional_probe_packet(pair[0], "MEMORY", deadline);
  ASSERT_TRUE(sent) << sent.error().text();
  // A full buffer is a normal result, false, and not an error; an empty packet or a closed peer
  // does give an error.
  EXPECT_FALSE(*sent);
  EXPECT_EQ(send_optional_probe_packet(pair[0], "", deadline).error().text(),
            "BuildMain memory-probe packet size is invalid");
  ::close(pair[1]);
  EXPECT_EQ(send_optional_probe_packet(pair[0], "MEMORY", deadline).error().text(),
            "cannot send complete BuildMain memory-probe frame: Broken pipe");
  ::close(pair[0]);
}

// A protected write by another process while the window is armed refuses the portable window.
TEST_F(AttestationChannelTest, PortableFinalizationRefusesAnExternalWrite) {
  // The run without the external write is the control: it shows that the same steps do finalize
  // the window when the builder alone wrote.
  for (const bool external : {false, true}) {
    SCOPED_TRACE(external);
    GuardedBuildMainAttestation guarded;
    guarded.attestation = create();
    auto& channel = *guarded.attestation;
    std::vector<std::string> arguments = {"java", "-cp", "/a.jar", "org.jetbrains.jps.cmdline.BuildMain"};
    const int builder = configure(channel, arguments);
    std::thread peer([&] {
      std::uint64_t sequence = 0;
      digest::Sha256Hasher digest;
      const auto send_body = [&](const std::string& body) {
        const std::string bytes = frame(body);
        ASSERT_EQ(::send(builder, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      };
      send_body(record(channel, ++sequence, "HELLO"));
      send_body(record(channel, ++sequence, "PRELOADED"));
      EXPECT_TRUE(read_frame(builder).ends_with("\tARM\tactive"));
      send_body(record(channel, ++sequence, "READY\tactive"));
      // Another process's write shows in both streams; the builder's own only in MarkSelf.
      const auto event = [&](std::string_view kind, std::uint32_t flags) {
        const std::string body = record(
            channel, ++sequence, fmt::format("{}\t40\t{:x}\t{}", kind, flags, text::base64url_encode("out/A.class")));
        // The digest runs over the event bodies in sending order, so the external case hashes
        // MARK_REL and then IGNORE_REL, and its FINAL counts two.
        digest.update(body);
        send_body(body);
      };
      event("MARK_REL", 0x10400 | (external ? 0 : kAttestationOwnEventFlag));
      if (external) event("IGNORE_REL", 0x10400);
      send_body(record(channel, ++sequence, "BOUND\tactive\t41"));
      EXPECT_TRUE(read_frame(builder).ends_with("\tACK\tactive\t41"));
      send_body(record(channel, ++sequence,
                       fmt::format("FINAL\tactive\t{}\t{}\t41", external ? 2 : 1, digest::to_hex(digest.finish()))));
      ::close(builder);
    });
    SourceSnapshot snapshot({project});
    ASSERT_TRUE(snapshot.delta_before_build());
    const auto guard = snapshot.generation_delivery_guard();
    // The window is begun before the builder is armed, and it is activated with the one revision
    // validated after arming.
    auto window = guard.begin(GenerationWindowPurpose::Active);
    ASSERT_TRUE(window) << window.error().text();
    ASSERT_TRUE(channel.bind_spawned_builder(static_cast<std::uint32_t>(::getpid())));
    ASSERT_TRUE(testing::await_preload_settled(channel, [] { return std::string(); }));
    ASSERT_TRUE(channel.arm(GenerationWindowPurpose::Active));
    const auto revision = guard.validate_stable_generation([] { return ok(); });
    ASSERT_TRUE(revision);
    ASSERT_TRUE(window->authorize(*revision));
    ASSERT_TRUE(window->commit_and_activate(*revision, [] { return ok(); }));
    std::optional<std::uint64_t> bound;
    for (int i = 0; i < 5000 && !bound; ++i) {
      bound = channel.pending_terminal_bound().value();
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(bound, 41u);
    // The window closes at 41 before the acknowledgement goes out. The peer sends FINAL only after
    // ACK, so the builder cannot move on while the window is still open.
    ASSERT_TRUE(window->close_at_terminal_bound(*bound));
    ASSERT_TRUE(channel.acknowledge_terminal_bound(*bound));
    ASSERT_TRUE(channel.wait_final_terminal_bound(*bound));
    peer.join();

    // Everything else is reported as successful, with exit status 0 and no failure reason, so a
    // recorded reason can come only from the attestation.
    GenerationWindowSettlement settlement{
        .failure_reason = std::nullopt, .children_settled_exactly = true, .builder_exit_status = 0};
    std::vector<std::pair<std::optional<std::string>, bool>> recorded;
    finalize_generation_window_after_settlement(
        [&](const GenerationWindowSettlement& settled, bool before_request) {
          recorded.emplace_back(settled.failure_reason, before_request);
        },
        settlement, *window,
        SettledBuildAttestation{
            .attestation = &guarded, .request_confirmed_delivered = true, .staged_only_authority_unconsumed = false},
        2);
    // The outcome must be recorded once in either case, and not as a failure before the request,
    // since the request was confirmed delivered.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_FALSE(recorded[0].second);
    if (external) {
      EXPECT_EQ(recorded[0].first, "portable-fallback BuildMain attestation observed an external protected write");
      EXPECT_FALSE(window->finalized());
    } else {
      EXPECT_EQ(recorded[0].first, std::nullopt);
      EXPECT_TRUE(window->finalized());
    }
  }
}

}  // namespace
}  // namespace velmora::headless_jps
