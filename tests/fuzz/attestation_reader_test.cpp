// The builder's write-attestation stream as the engine's reader applies it, the preload phase's
// capture included. The first byte picks the engine's side: bit 0 configures and arms a preload
// phase, bit 1 arms an active window, bit 2 binds the child's pid, bit 3 sends the rest as raw
// bytes. Otherwise every line is one framed record: a line beginning with '@' is the whole body
// as it stands (compact packets, foreign identities), any other line gets the builder's
// envelope with the next sequence in front; after each record the engine answers as it would
// (GO after the phase's READY, its ACKs after a bound).

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz/fuzz_target.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"

namespace {

namespace hj = velmora::headless_jps;

const std::filesystem::path kProject = "/fuzz/project";
constexpr std::string_view kPhase = "0a1b2c3d-4e5f-4789-abcd-ef0123456789";
constexpr std::uint32_t kPid = 4242;

std::string framed(std::string_view body) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out += body;
  return out;
}

std::vector<std::string> frames_of(std::string_view input, bool raw, const hj::AttestationIdentity& identity) {
  if (raw) return {std::string(input)};
  std::vector<std::string> out;
  std::uint64_t sequence = 1;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.starts_with('@')) {
      out.push_back(framed(line.substr(1)));
    } else {
      out.push_back(framed(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", hj::kAttestationProtocolVersion, identity.nonce,
                                       identity.session, identity.generation, kPid, sequence++, line)));
    }
  }
  return out;
}

// What the broker's side sends once a record is applied: GO after the phase's READY, the
// phase's ACK and the terminal ACK after their bounds.
void answer(hj::AttestationState& state) {
  if (state.preload_capture) {
    auto& capture = *state.preload_capture;
    if (capture.state() == hj::PreloadCapture::State::Ready) {
      (void)capture.transition(hj::PreloadCapture::State::Ready, 0, hj::PreloadCapture::State::GoSent, 0);
    } else if (capture.state() == hj::PreloadCapture::State::BoundAnnounced) {
      (void)capture.acknowledge_bound(capture.value());
    }
  }
  if (state.bound_purpose && !state.acknowledged_purpose) {
    state.acknowledged_purpose = state.bound_purpose;
    state.acknowledged_bound = state.bound_value;
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(attestation_reader) {
  if (input.empty()) return;
  const auto mode = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const hj::AttestationIdentity identity{std::string(64, 'a'), "0a1b2c3d-4e5f-6789-abcd-ef0123456789",
                                         std::string(64, 'b')};
  hj::SharedAttestation shared;
  auto& state = shared.state;
  state.source_roots = hj::path_root_index::PathRootIndex::from({kProject / "src"});
  if (mode & 1) {
    auto capture = hj::PreloadCapture::create(std::string(kPhase), kProject, kProject / "out/_temp_");
    VELMORA_FUZZ_CHECK(capture.has_value());
    if (!capture) return;
    VELMORA_FUZZ_CHECK(capture->mark_arm().has_value());
    state.preload_capture.emplace(std::move(*capture));
  }
  if (mode & 2) state.armed_purpose = hj::GenerationWindowPurpose::Active;
  if (mode & 4) state.child_pid = kPid;

  int pair[2];
  VELMORA_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  std::thread reader(
      [&, fd = pair[0]] { hj::read_attestation_packets(fd, kProject, {kProject / "out"}, identity, shared); });
  const bool raw = (mode & 8) != 0;
  std::uint64_t sent = 0;
  for (const std::string& frame : frames_of(input, raw, identity)) {
    std::size_t written = 0;
    while (written < frame.size()) {
      const ssize_t n = ::send(pair[1], frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader has ended
      written += static_cast<std::size_t>(n);
    }
    if (written < frame.size() || raw) break;
    ++sent;
    std::unique_lock lock(shared.lock);
    shared.changed.wait_for(lock, std::chrono::seconds(10), [&] { return state.packet_count >= sent || state.closed; });
    if (state.closed) break;
    answer(state);
  }
  ::close(pair[1]);
  reader.join();

  // Whatever arrived, the reader ended, and the state it left is one the protocol can reach.
  VELMORA_FUZZ_CHECK(state.closed);
  VELMORA_FUZZ_CHECK(state.packet_count <= hj::kAttestationPacketBound);
  VELMORA_FUZZ_CHECK(state.byte_count <= hj::kAttestationByteBound);
  VELMORA_FUZZ_CHECK(hj::cumulative_event_packets(state) <= hj::kAttestationEventPacketBound);
  VELMORA_FUZZ_CHECK(!state.preloaded_seen || state.hello_seen);
  VELMORA_FUZZ_CHECK(!state.ready_seen || (state.hello_seen && state.armed_purpose == state.ready_purpose));
  VELMORA_FUZZ_CHECK(!state.final_seen || (state.ready_seen && state.final_count && state.final_digest));
  VELMORA_FUZZ_CHECK(!state.observed_pid || !state.child_pid || *state.observed_pid == *state.child_pid);
  if (state.preload_capture) {
    const auto phase = state.preload_capture->state();
    // PRELOADED closes the phase only once the phase is final.
    VELMORA_FUZZ_CHECK(!state.preloaded_seen || phase == hj::PreloadCapture::State::Final);
    if (phase == hj::PreloadCapture::State::Final) {
      auto evidence = state.preload_capture->take_evidence();
      VELMORA_FUZZ_CHECK(evidence.has_value());
      // Every event the capture kept is the builder's own write inside its scratch.
      if (evidence) {
        for (const auto& [event, count] : evidence->events) {
          VELMORA_FUZZ_CHECK(count > 0);
          VELMORA_FUZZ_CHECK(event.relative_path().starts_with("out/_temp_/"));
        }
      }
    }
  }
}
