/*
 * Runs read_attestation_packets on its own thread over one end of a socket pair while the test
 * plays the builder on the other. FakeBuilder stamps text records with identity, PID and a running
 * sequence, frame adds the length prefix, and run sends them one at a time, waiting for the reader
 * before it touches the shared state again. Results come back through SharedAttestation, whose
 * lock has to be held while the reader is alive. A protocol violation sets the failure text and
 * closes the channel; an end of stream between frames leaves no failure.
 */
#include "jps_watch/macos_buildmain_attestation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "digest/sha256_hasher.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

const fs::path kProject = "/work/project";
const AttestationIdentity kIdentity{std::string(64, 'a'), "0a1b2c3d-4e5f-6789-abcd-ef0123456789", std::string(64, 'b')};

// The prefix is four big-endian bytes and does not count itself: a 300-byte body starts with 00 00
// 01 2C. An empty body gives four zero bytes, which the reader refuses.
std::string frame(std::string_view body) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out + std::string(body);
}

// The builder's side of one channel: text records with a running sequence.
class FakeBuilder {
 public:
  explicit FakeBuilder(std::uint32_t pid = 4242) : pid_(pid) {}
  // Each call uses up a sequence number, so records have to be sent in the order they were made,
  // and one made but not sent leaves a gap.
  std::string record(std::string_view kind_and_fields) {
    return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", kAttestationProtocolVersion, kIdentity.nonce, kIdentity.session,
                       kIdentity.generation, pid_, sequence_++, kind_and_fields);
  }
  // The id is decimal, the flags are hex without a prefix, and the path is base64url, so a tab
  // inside a path cannot break the field layout.
  std::string event(std::string_view kind, std::uint64_t id, std::uint32_t flags, std::string_view relative) {
    return record(fmt::format("{}\t{}\t{:x}\t{}", kind, id, flags, text::base64url_encode(relative)));
  }
  void skip() { ++sequence_; }
  std::uint32_t pid_;

 private:
  std::uint64_t sequence_ = 1;
};

class AttestationReaderTest : public ::testing::Test {
 protected:
  // Runs the reader over the frames; `before` changes the state as the engine would before a frame.
  void run(
      const std::vector<std::string>& bodies,
      const std::function<void(AttestationState&, std::size_t, const std::string&)>& before =
          [](AttestationState&, std::size_t, const std::string&) {},
      std::string raw_tail = "") {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Set without the lock because the reader thread does not exist yet.
    shared.state.source_roots = path_root_index::PathRootIndex::from({kProject / "src"});
    std::thread reader(
        [&, fd = pair[0]] { read_attestation_packets(fd, kProject, {kProject / "out"}, kIdentity, shared); });
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      {
        std::lock_guard guard(shared.lock);
        // Runs before the frame is written, so that the reader finds the armed purpose in place
        // when READY arrives, and the acknowledged bound when FINAL does.
        before(shared.state, i, bodies[i]);
      }
      const std::string bytes = frame(bodies[i]);
      if (::write(pair[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) break;
      // Let the reader apply it before the next state change.
      std::unique_lock lock(shared.lock);
      // After frame i the count is i + 1. A refused packet may close the channel instead, hence
      // the second condition. The count must start at 0, so a second run in one test needs a fresh
      // state.
      shared.changed.wait_for(lock, std::chrono::seconds(5),
                              [&] { return shared.state.packet_count > i || shared.state.closed; });
      if (shared.state.closed) break;
    }
    // Sent without frame(), so a test can break the length prefix itself.
    if (!raw_tail.empty()) {
      EXPECT_EQ(::write(pair[1], raw_tail.data(), raw_tail.size()), static_cast<ssize_t>(raw_tail.size()));
    }
    ::close(pair[1]);
    // The writing end is closed first: the end of stream is what releases a reader still waiting
    // for a frame, and the join would hang without it.
    reader.join();
  }
  std::string failure() {
    std::lock_guard guard(shared.lock);
    return shared.state.failure.value_or("");
  }

  SharedAttestation shared;
};

TEST_F(AttestationReaderTest, ARequestsRecordsAreAccountedInOrder) {
  FakeBuilder builder;
  const std::vector<std::string> bodies = {
      builder.record("HELLO"),
      builder.record("READY\tactive"),
      builder.event("MARK_REL", 10, 0x10400 | kAttestationOwnEventFlag, "out/A.class"),
      builder.event("IGNORE_REL", 11, 0x10400, "out/B.class"),
      builder.event("MARK_REL", 12, 0x10400, "src/A.java"),
      builder.record("HEAP\t1073741824\t500\t400\t3\t20\t1000\t10"),
      builder.record("BOUND\tactive\t20"),
      builder.record("FINAL\tactive\t3\t" + std::string(64, 'C') + "\t20"),
  };
  run(bodies, [](AttestationState& state, std::size_t index, const std::string&) {
    if (index == 1) state.armed_purpose = GenerationWindowPurpose::Active;
    if (index == 7) {
      state.acknowledged_purpose = GenerationWindowPurpose::Active;
      state.acknowledged_bound = 20;
    }
  });
  std::lock_guard guard(shared.lock);
  const auto& state = shared.state;
  EXPECT_EQ(state.failure, std::nullopt);
  EXPECT_TRUE(state.closed && state.final_seen);
  EXPECT_EQ(state.event_packet_count, 3u);
  // Event 12 lies under src, outside the protected out root. It raises the overall maximum and
  // sets source_write_seen, but the protected maximum stays at 11 and mark_external_events stays
  // empty.
  EXPECT_EQ(state.max_event_id, 12u);
  EXPECT_EQ(state.max_protected_event_id, 11u);
  EXPECT_TRUE(state.source_write_seen);
  // The own-event flag selects the map and is removed from the key, so 0x10400 remains; the value
  // counts occurrences.
  EXPECT_EQ(state.own_events, (ProtectedEventMap{{CanonicalProtectedEvent("out/A.class", 10, 0x10400), 1}}));
  EXPECT_EQ(state.ignore_events, (ProtectedEventMap{{CanonicalProtectedEvent("out/B.class", 11, 0x10400), 1}}));
  EXPECT_TRUE(state.mark_external_events.empty());
  // Stored in lower case and as the builder stated it: this is not the hash of the records sent,
  // yet the reader reports no failure.
  EXPECT_EQ(state.final_digest, std::string(64, 'c'));
  EXPECT_EQ(state.final_bound, 20u);
  EXPECT_TRUE(state.heap_telemetry);
  digest::Sha256Hasher expected;
  // Bodies 2 to 4 are the event records. HELLO, READY, HEAP, BOUND and FINAL stay out of the
  // digest, and so do the length prefixes.
  for (int i = 2; i <= 4; ++i) expected.update(bodies[static_cast<std::size_t>(i)]);
  auto running = const_cast<AttestationState&>(state).event_digest.clone();
  EXPECT_EQ(running.finish(), expected.finish());
}

TEST_F(AttestationReaderTest, ProtocolViolationsEndTheChannel) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(FakeBuilder&)> bodies;
    std::string failure;
  };
  // HELLO and READY first, then the records `tail` makes with the builder's next sequences.
  const auto armed = [](FakeBuilder& b, const std::function<std::vector<std::string>()>& tail) {
    // Made before tail runs, so these two take sequences 1 and 2. Tail records built in advance
    // would have drawn the lower numbers.
    std::vector<std::string> out{b.record("HELLO"), b.record("READY\tactive")};
    for (auto& body : tail()) out.push_back(std::move(body));
    return out;
  };
  const std::vector<Case> cases = {
      {"first not hello", [](FakeBuilder& b) { return std::vector{b.record("READY\tactive")}; },
       "BuildMain attestation packet state/shape is invalid"},
      {"hello twice",
       [](FakeBuilder& b) {
         return std::vector{b.record("HELLO"), b.record("HELLO")};
       },
       "BuildMain attestation packet state/shape is invalid"},
      {"sequence gap",
       [](FakeBuilder& b) {
         // The records carry sequences 1 and 3; skip() uses up 2.
         auto first = b.record("HELLO");
         b.skip();
         return std::vector{first, b.record("PRELOADED")};
       },
       "BuildMain attestation packet sequence has a gap or duplicate"},
      {"pid change",
       [](FakeBuilder& b) {
         auto first = b.record("HELLO");
         b.pid_ = 4243;
         return std::vector{first, b.record("PRELOADED")};
       },
       "BuildMain attestation PID changed or mismatched"},
      {"wrong nonce",
       [](FakeBuilder&) {
         return std::vector<std::string>{fmt::format("{}\t{}\t{}\t{}\t2\t1\tHELLO", kAttestationProtocolVersion,
                                                     std::string(64, 'f'), kIdentity.session, kIdentity.generation)};
       },
       "BuildMain attestation packet identity is invalid"},
      {"purpose mismatch",
       [](FakeBuilder& b) {
         // The loop below arms the state as Active before READY, so maintenance cannot match.
         return std::vector{b.record("HELLO"), b.record("READY\tmaintenance")};
       },
       "BuildMain attestation READY purpose does not match its ARM"},
      {"undecodable gap",
       [](FakeBuilder& b) {
         return std::vector{b.record("HELLO"), b.record("GAP\t*")};
       },
       "BuildMain wrapper reported a gap: wrapper reported an undecodable gap"},
      {"gap",
       [](FakeBuilder& b) {
         return std::vector{b.record("HELLO"), b.record("GAP\t" + text::base64url_encode("lost"))};
       },
       "BuildMain wrapper reported a gap: lost"},
      {"ignore with own event",
       [&](FakeBuilder& b) {
         return armed(b, [&] {
           return std::vector<std::string>{b.event("IGNORE_REL", 5, 0x10400 | kAttestationOwnEventFlag, "out/A")};
         });
       },
       "IgnoreSelf attestation unexpectedly carried OwnEvent"},
      {"history done flag",
       [&](FakeBuilder& b) {
         // 0x10 is the FSEvents history-done flag. It counts as neither fatal nor unknown in the
         // message, but is refused on its own.
         return armed(b, [&] { return std::vector<std::string>{b.event("MARK_REL", 5, 0x10, "out/A")}; });
       },
       "BuildMain attestation contains unsafe or unknown FSEvents flags: observed=0x10, fatal=0x0, unknown=0x0, "
       "history_done=true"},
      {"unconfined path",
       [&](FakeBuilder& b) {
         return armed(b, [&] { return std::vector<std::string>{b.event("MARK_REL", 5, 0x10400, "out//A")}; });
       },
       "BuildMain relative attestation path is not a confined canonical suffix"},
      {"bound before protected",
       [&](FakeBuilder& b) {
         return armed(b, [&] {
           // The bound 49 lies below protected event 50 and so would not cover it.
           return std::vector<std::string>{b.event("MARK_REL", 50, 0x10400, "out/A"), b.record("BOUND\tactive\t49")};
         });
       },
       "BuildMain attestation terminal bound precedes a protected wrapper event"},
      {"final off the acknowledged bound",
       [&](FakeBuilder& b) {
         return armed(b, [&] {
           // BOUND and the acknowledgement agree on 60, while FINAL names 61.
           return std::vector<std::string>{b.record("BOUND\tactive\t60"),
                                           b.record("FINAL\tactive\t0\t" + std::string(64, '0') + "\t61")};
         });
       },
       "BuildMain attestation FINAL purpose/bound does not match the acknowledged rendezvous"},
      {"memory bytes",
       [](FakeBuilder& b) {
         return std::vector{b.record("HELLO"), b.record("MEMORY\t" + kIdentity.session + "\t0123")};
       },
       "BuildMain memory-probe resident bytes are invalid"},
      {"unsolicited preload",
       [](FakeBuilder& b) {
         return std::vector{b.record("HELLO"), b.record("PRELOAD_READY\tx")};
       },
       "BuildMain sent an unsolicited preload provenance phase"},
      {"zero length", [](FakeBuilder&) { return std::vector<std::string>{""}; },
       "BuildMain attestation frame length is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind; run waits on the packet count and the closed
    // flag, and old values would end that wait at once.
    shared.state = AttestationState{};
    FakeBuilder builder;
    run(c.bodies(builder), [](AttestationState& state, std::size_t, const std::string& body) {
      // Looks at the record text because READY and FINAL do not sit at the same index in each
      // case.
      if (body.find("\tREADY\t") != std::string::npos) state.armed_purpose = GenerationWindowPurpose::Active;
      if (body.find("\tFINAL\t") != std::string::npos) {
        state.acknowledged_purpose = GenerationWindowPurpose::Active;
        state.acknowledged_bound = 60;
      }
    });
    EXPECT_EQ(failure(), c.failure);
    std::lock_guard guard(shared.lock);
    EXPECT_TRUE(shared.state.closed);
  }
}

TEST_F(AttestationReaderTest, FramingAndOrderlyEnd) {
  FakeBuilder builder;
  run({builder.record("HELLO")});
  EXPECT_EQ(failure(), "");  // an end exactly between frames is orderly

  shared.state = AttestationState{};
  FakeBuilder second;
  // The length is spelled out because a plain C string would end at the first zero. Two of the
  // four prefix bytes arrive.
  run(
      {second.record("HELLO")}, [](AttestationState&, std::size_t, const std::string&) {}, std::string("\0\0", 2));
  EXPECT_EQ(failure(), "BuildMain attestation frame header was truncated");

  shared.state = AttestationState{};
  // The prefix reads as 65536 and is refused from the header alone, with no body sent.
  run(
      {}, [](AttestationState&, std::size_t, const std::string&) {}, std::string("\0\1\0\0", 4));
  EXPECT_EQ(failure(), "BuildMain attestation frame length is invalid");

  EXPECT_TRUE(validate_attestation_flags(kAttestationOwnEventFlag));
  EXPECT_FALSE(validate_attestation_flags(0x800000));
  // An empty suffix means the project directory itself. The bad ones below have dot segments, a
  // leading slash or a trailing one.
  EXPECT_EQ(*decode_relative_attestation_path(kProject, ""), kProject);
  for (std::string_view bad : {"a/./b", "a/../b", "/a", "a/"}) {
    EXPECT_FALSE(decode_relative_attestation_path(kProject, bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::headless_jps
