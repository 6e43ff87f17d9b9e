/*
 * Receives the framed BuildMain packets from one socket, checks them and folds them into the
 * shared attestation state. A reader loop buffers the stream, cuts it into length-prefixed frames,
 * expands compact ones, and verifies identity, sequence and size limits before a dispatcher
 * applies the record by its kind. Each kind is accepted only in its phase: the greeting comes
 * first, events need an armed purpose, and the final record needs a bound that has been
 * acknowledged. State changes happen under the shared lock, and waiters are notified after each
 * applied packet and when reading ends. The first error ends the loop, and its text stays in the
 * state as the failure.
 */
#include "jps_watch/macos_buildmain_attestation.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include "jps_state/broker_paths.hpp"
#include "jps_watch/compact_event_transport.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"
#include "text/base64url.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

// Doubles as the ceiling for counters and as an excluded value: event ids, terminal bounds and
// sequence numbers equal to it are refused.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// One byte more than the largest accepted frame length of 65,535, so a body buffer of this size
// holds any frame that passes the length check.
constexpr std::size_t kFrameBytes = 65'536;

VelmoraError channel_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// Shared answer for a record with the wrong number of fields, one arriving outside its phase, or
// one of unknown kind.
VelmoraError shape_failure() { return channel_failure("BuildMain attestation packet state/shape is invalid"); }

// Reads through one 64 KiB buffer; interrupted reads are retried.
class FrameReader {
 public:
  // Borrows the descriptor; the caller keeps it open for as long as the reader is used.
  explicit FrameReader(int fd) : fd_(fd), buffer_(kFrameBytes) {}

  // Bytes read before the end of stream (fewer than asked only at its end), or the read error.
  Result<std::size_t> read_exact(char* out, std::size_t wanted, std::string_view what) {
    std::size_t got = 0;
    while (got < wanted) {
      // Refills only once the buffer is used up. A read may bring in several frames at once, and
      // the bytes beyond the current one stay here for the next call.
      if (start_ == end_) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return channel_failure(
              fmt::format("cannot receive BuildMain attestation frame {}: {}", what, std::strerror(errno)));
        }
        // End of stream is not an error at this level. The caller tells a finished stream (0 bytes
        // at a header) from a truncated frame by the count.
        if (n == 0) return got;
        if (static_cast<std::size_t>(n) > buffer_.size()) {
          return channel_failure(fmt::format("BuildMain attestation stream reported an invalid {}-read length",
                                             what == "header" ? "header" : "body"));
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const std::size_t take = std::min(wanted - got, end_ - start_);
      std::memcpy(out + got, buffer_.data() + start_, take);
      start_ += take;
      got += take;
    }
    return got;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Keeps empty fields, so "a\t\tb" yields three and empty text yields one. This matters for
// relative events, where an empty path field stands for the project root. The views point into the
// given text, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = text.find('\t', at);
    if (tab == std::string_view::npos) {
      fields.push_back(text.substr(at));
      return fields;
    }
    fields.push_back(text.substr(at, tab - at));
    at = tab + 1;
  }
}

// Accepts both letter cases; FINAL lowers the digest before storing it.
bool is_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Upper case is refused because the nonce is later compared byte for byte with the pending
// probe's.
bool is_canonical_lower_uuid(std::string_view text) {
  if (!looks_like_uuid(text)) return false;
  return std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Accepts 1 up to the 64-bit maximum minus one; both ends of the full range, 0 and the maximum,
// yield nothing, like unparsable text.
std::optional<std::uint64_t> durable_bound(std::string_view text) {
  const auto value = text::parse_decimal<std::uint64_t>(text);
  if (!value || *value < 1 || *value > kU64Max - 1) return std::nullopt;
  return value;
}

// Counts multiplicity: a new record starts at 0 and becomes 1, an equal one raises the same entry.
// The limit is tested before the increment so the count cannot wrap to 0.
Status increment_count(ProtectedEventMap& events, const CanonicalProtectedEvent& record) {
  auto [entry, inserted] = events.try_emplace(record, 0);
  if (entry->second == kU64Max) return channel_failure("BuildMain attestation event count overflowed");
  ++entry->second;
  return ok();
}

// Applies one live event: seven common fields plus id, flags and encoded path. Events are taken as
// soon as a purpose is armed, even before READY, and still after BOUND, until FINAL. An event
// outside the protected roots still raises max_event_id, the packet count and the digest, but
// enters no event map.
Status apply_event_record(AttestationState& state, const std::vector<std::string_view>& fields, std::string_view kind,
                          std::string_view body, const fs::path& project_root,
                          const path_root_index::PathRootIndex& protected_index) {
  if (fields.size() != 10 || !state.hello_seen || !state.armed_purpose || state.final_seen) return shape_failure();
  const auto id = text::parse_decimal<std::uint64_t>(fields[7]);
  if (!id) return channel_failure("BuildMain attestation event id is invalid");
  if (*id < 1 || *id > kU64Max - 1) return channel_failure("BuildMain attestation event id is non-durable");
  state.max_event_id = std::max(state.max_event_id, *id);
  std::uint32_t flags = 0;
  const std::string_view flag_text = fields[8];
  // One to eight hex digits fit in 32 bits, so the stoul below can neither throw nor lose bits in
  // the cast.
  if (flag_text.empty() || flag_text.size() > 8 ||
      !std::ranges::all_of(flag_text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return channel_failure("BuildMain attestation event flags are invalid");
  }
  flags = static_cast<std::uint32_t>(std::stoul(std::string(flag_text), nullptr, 16));
  TRY(validate_attestation_flags(flags));
  const auto bytes = text::base64url_decode(fields[9]);
  if (!bytes) return channel_failure("BuildMain attestation path is not valid base64");
  // Relative kinds carry a suffix of the project root; the others carry the full path as bytes.
  const fs::path raw =
      kind.ends_with("_REL") ? TRY(decode_relative_attestation_path(project_root, *bytes)) : fs::path(*bytes);
  const auto normalized = TRY(normalize_absolute_path(raw));
  // The path must already be in normal form, so one like root/a/../b is refused even though it
  // would resolve inside the project. Comparing raw bytes keeps a single spelling for each path in
  // the maps.
  if (normalized.native() != raw.native() || !path_root_index::lies_under_or_equals(raw, project_root)) {
    return channel_failure("BuildMain attestation event path escapes the project");
  }
  const bool ignore_self = kind.starts_with("IGNORE");
  const bool own = (flags & kAttestationOwnEventFlag) != 0;
  // A write under the source roots is noted unless it is a MARK event flagged as the builder's
  // own. An IGNORE event counts whatever its flags say.
  if ((ignore_self || !own) && state.source_roots && state.source_roots->intersects(raw)) {
    state.source_write_seen = true;
  }
  // Sorts protected events into three maps: IGNORE into ignore_events, MARK with the own flag into
  // own_events, MARK without it into mark_external_events. An IGNORE event with the own flag
  // contradicts itself and fails the channel.
  if (protected_index.intersects(raw)) {
    if (ignore_self && own) return channel_failure("IgnoreSelf attestation unexpectedly carried OwnEvent");
    const auto record = TRY(canonical_protected_event(project_root, raw, *id, flags));
    state.max_protected_event_id = std::max(state.max_protected_event_id, *id);
    TRY(increment_count(ignore_self ? state.ignore_events
                        : own       ? state.own_events
                                    : state.mark_external_events,
                        record));
  }
  if (state.event_packet_count == kU64Max) {
    return channel_failure("BuildMain attestation event packet count overflowed");
  }
  ++state.event_packet_count;
  // Tested after the increment, so a total equal to the bound passes and the next event fails.
  // Preload events use up the same allowance.
  if (cumulative_event_packets(state) > kAttestationEventPacketBound) {
    return channel_failure("BuildMain attestation event packet count exceeds its bound");
  }
  // Hashes the body as received, not its expanded text, and only after all checks, so the digest
  // covers accepted events in arrival order.
  state.event_digest.update(body);
  return ok();
}

}  // namespace

// Adds live and preload events, saturating at the 64-bit maximum instead of wrapping. With a live
// count of maximum minus 1 and 3 preload events, 3 exceeds the remaining room of 1, so the maximum
// is returned and the bound check still fails.
std::uint64_t cumulative_event_packets(const AttestationState& state) {
  const std::uint64_t preload = state.preload_capture ? state.preload_capture->event_count() : 0;
  return preload > kU64Max - state.event_packet_count ? kU64Max : state.event_packet_count + preload;
}

// A probe fits in two spans: after HELLO while nothing is armed or ready, or, for an active
// window, from an active READY until BOUND. A failure, a closed stream or a recorded bound rules
// it out in both.
bool permits_memory_probe(const AttestationState& state, bool active_window) {
  if (!state.hello_seen || state.failure || state.closed || state.final_seen || state.bound_purpose ||
      state.acknowledged_purpose) {
    return false;
  }
  if (!active_window) return !state.ready_seen && !state.armed_purpose && !state.ready_purpose;
  return state.ready_seen && state.armed_purpose == GenerationWindowPurpose::Active &&
         state.ready_purpose == GenerationWindowPurpose::Active;
}

namespace {

// Dispatches on the kind in field 6. The caller holds the shared lock and has already checked
// identity, sequence and PID. No record sets the armed or acknowledged purpose; the records are
// only checked against them, so those must be put into the state from outside this dispatcher.
Status apply_record(AttestationState& state, const std::vector<std::string_view>& fields, std::string_view body,
                    const fs::path& project_root, const path_root_index::PathRootIndex& protected_index) {
  const std::string_view kind = fields[6];
  const std::size_t count = fields.size();
  // The trailing underscore keeps PRELOADED out of this branch; that record closes the phase and
  // is handled further down.
  if (kind.starts_with("PRELOAD_")) {
    if (!state.hello_seen || state.preloaded_seen || state.armed_purpose || state.ready_seen || state.final_seen) {
      return channel_failure("BuildMain preload phase is outside its exclusive startup epoch");
    }
    if (!state.preload_capture) return channel_failure("BuildMain sent an unsolicited preload provenance phase");
    // Tested with >= because the record has not been reduced yet: at the bound, one more event
    // would exceed it.
    if ((kind == "PRELOAD_MARK_REL" || kind == "PRELOAD_IGNORE_REL") &&
        cumulative_event_packets(state) >= kAttestationEventPacketBound) {
      return channel_failure("BuildMain cumulative event count exceeds its safety bound");
    }
    return state.preload_capture->reduce(body, fields, project_root, protected_index);
  }
  if (kind == "HELLO") {
    // The caller has already counted this packet, so a count of 1 means that HELLO is the first
    // one on the channel.
    if (count != 7 || state.packet_count != 1 || state.hello_seen) return shape_failure();
    state.hello_seen = true;
    return ok();
  }
  if (kind == "READY") {
    if (count != 8 || !state.hello_seen || state.ready_seen) return shape_failure();
    const auto purpose = generation_window_purpose_from_wire_name(fields[7]);
    if (!purpose) return channel_failure("BuildMain attestation READY purpose is invalid");
    // An unset armed purpose differs from any parsed one, so READY before arming fails here as
    // well.
    if (purpose != state.armed_purpose)
      return channel_failure("BuildMain attestation READY purpose does not match its ARM");
    state.ready_seen = true;
    state.ready_purpose = purpose;
    return ok();
  }
  if (kind == "MEMORY") {
    if (count != 9 || !state.hello_seen || state.final_seen) return shape_failure();
    if (!is_canonical_lower_uuid(fields[7])) return channel_failure("BuildMain memory-probe nonce is not canonical");
    if (fields[8] != "-1") {
      const auto bytes = text::parse_decimal<std::uint64_t>(fields[8]);
      // Turning the number back into text rejects other spellings of it, such as "007", which
      // parses to 7 but does not compare equal. The value must also fit a signed 64-bit integer;
      // "-1" is the separate mark for an unavailable reading.
      if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          std::to_string(*bytes) != fields[8]) {
        return channel_failure("BuildMain memory-probe resident bytes are invalid");
      }
    }
    auto& pending = state.pending_memory_probe;
    // A late reply is dropped without error, but only after its shape was checked, and it still
    // uses up a sequence number and counts towards the packet limits.
    if (!pending || !permits_memory_probe(state, pending->active_window) || pending->nonce != fields[7]) {
      return ok();  // a reply nobody waits for any more
    }
    if (pending->answer != PendingMemoryProbe::Answer::Awaiting) {
      return channel_failure("BuildMain memory-probe response was duplicated");
    }
    if (fields[8] == "-1") {
      pending->answer = PendingMemoryProbe::Answer::Unavailable;
    } else {
      pending->answer = PendingMemoryProbe::Answer::Bytes;
      pending->bytes = *text::parse_decimal<std::uint64_t>(fields[8]);
    }
    return ok();
  }
  if (kind == "HEAP") {
    // Carries either one or seven values after the common fields, and is taken at most once,
    // between an active READY and BOUND.
    if ((count != 8 && count != 14) || !state.hello_seen || !state.ready_seen ||
        state.ready_purpose != GenerationWindowPurpose::Active || state.bound_purpose || state.final_seen ||
        state.heap_seen) {
      return shape_failure();
    }
    state.heap_seen = true;
    const std::vector<std::string_view> values(fields.begin() + 7, fields.end());
    state.heap_telemetry = full_build_memory::HeapTelemetry::parse(values);
    return ok();
  }
  if (kind == "BOUND") {
    if (count != 9 || !state.hello_seen || !state.ready_seen || state.bound_purpose || state.acknowledged_purpose ||
        state.final_seen) {
      return shape_failure();
    }
    const auto purpose = generation_window_purpose_from_wire_name(fields[7]);
    if (!purpose) return channel_failure("BuildMain attestation BOUND purpose is invalid");
    if (purpose != state.armed_purpose || purpose != state.ready_purpose) {
      return channel_failure("BuildMain attestation BOUND purpose does not match ARM/READY");
    }
    const auto bound = durable_bound(fields[8]);
    if (!bound) return channel_failure("BuildMain attestation terminal event bound is invalid");
    // Equality is allowed: with a highest protected id of 120, a bound of 120 passes and 119
    // fails. Events outside the protected roots may lie above the bound.
    if (*bound < state.max_protected_event_id) {
      return channel_failure("BuildMain attestation terminal bound precedes a protected wrapper event");
    }
    // Freezes both maxima, since events may still arrive before FINAL and raise the live ones.
    state.bound_max_event_id = state.max_event_id;
    state.bound_max_protected_event_id = state.max_protected_event_id;
    state.bound_value = *bound;
    state.bound_purpose = purpose;
    return ok();
  }
  if (kind == "FINAL") {
    // The acknowledgement must already be in the state, so a builder that sends FINAL straight
    // after BOUND without waiting for it is refused.
    if (count != 11 || !state.hello_seen || !state.ready_seen || !state.bound_purpose || !state.acknowledged_purpose ||
        state.final_seen) {
      return shape_failure();
    }
    const auto purpose = generation_window_purpose_from_wire_name(fields[7]);
    if (!purpose) return channel_failure("BuildMain attestation FINAL purpose is invalid");
    if (purpose != state.armed_purpose || purpose != state.ready_purpose) {
      return channel_failure("BuildMain attestation FINAL purpose does not match ARM/READY");
    }
    const auto final_count = text::parse_decimal<std::uint64_t>(fields[8]);
    if (!final_count) return channel_failure("BuildMain attestation terminal count is invalid");
    if (!is_hex64(fields[9])) return channel_failure("BuildMain attestation terminal digest is invalid");
    const auto bound = durable_bound(fields[10]);
    if (!bound) return channel_failure("BuildMain attestation terminal event bound is invalid");
    // Measured against the maxima frozen at BOUND. If they stood at 120 and the bound is 130, a
    // protected event 135 arriving afterwards does not make FINAL fail here.
    if (!state.bound_max_event_id || !state.bound_max_protected_event_id ||
        *state.bound_max_event_id < *state.bound_max_protected_event_id ||
        *bound < *state.bound_max_protected_event_id) {
      return channel_failure("BuildMain attestation terminal bound precedes a protected wrapper event");
    }
    // Purpose and bound must equal both what BOUND declared and what was acknowledged; a FINAL
    // cannot move the bound.
    if (purpose != state.bound_purpose || *bound != state.bound_value || purpose != state.acknowledged_purpose ||
        *bound != state.acknowledged_bound) {
      return channel_failure("BuildMain attestation FINAL purpose/bound does not match the acknowledged rendezvous");
    }
    state.final_seen = true;
    // The builder's count and digest are recorded here, not compared with event_packet_count and
    // event_digest.
    state.final_count = final_count;
    state.final_digest = text::ascii_lower(fields[9]);
    state.final_bound = *bound;
    state.final_purpose = purpose;
    return ok();
  }
  if (kind == "GAP") {
    // A well-formed gap report is accepted in any phase and always becomes the channel's failure,
    // which ends reading. A reason that does not decode to UTF-8 is replaced by a fixed text.
    if (count != 8) return shape_failure();
    const auto reason = text::base64url_decode(fields[7]);
    const bool readable = reason && text::is_valid_utf8(*reason);
    return channel_failure(fmt::format("BuildMain wrapper reported a gap: {}",
                                       readable ? *reason : std::string("wrapper reported an undecodable gap")));
  }
  if (kind == "PRELOADED") {
    // Without a preload capture the phase counts as already final, so PRELOADED is also valid from
    // a builder that was asked for no preload evidence.
    const auto phase_state = state.preload_capture ? state.preload_capture->state() : PreloadCapture::State::Final;
    if (count != 7 || !state.hello_seen || state.preloaded_seen || state.armed_purpose || state.ready_seen ||
        state.final_seen ||
        (phase_state != PreloadCapture::State::Final && phase_state != PreloadCapture::State::EvidenceTaken)) {
      return shape_failure();
    }
    state.preloaded_seen = true;
    return ok();
  }
  if (kind == "MARK" || kind == "IGNORE" || kind == "MARK_REL" || kind == "IGNORE_REL") {
    return apply_event_record(state, fields, kind, body, project_root, protected_index);
  }
  return shape_failure();
}

// One frame, from its header to its applied record.
Result<bool> read_one_frame(FrameReader& reader, std::vector<char>& body, const fs::path& project_root,
                            const path_root_index::PathRootIndex& protected_index, const AttestationIdentity& identity,
                            SharedAttestation& shared) {
  unsigned char header[4];
  const auto got = TRY(reader.read_exact(reinterpret_cast<char*>(header), 4, "header"));
  // False means the stream ended exactly between two frames; one to three header bytes are a
  // truncation error.
  if (got == 0) return false;
  if (got < 4) return channel_failure("BuildMain attestation frame header was truncated");
  // The length is big-endian and covers the body only: bytes 00 00 01 2C announce 300 bytes.
  const std::uint32_t length =
      (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
  if (length < 1 || length > 65'535) return channel_failure("BuildMain attestation frame length is invalid");
  const auto body_got = TRY(reader.read_exact(body.data(), length, "body"));
  if (body_got < length) return channel_failure("BuildMain attestation frame body was truncated");
  const std::string_view raw(body.data(), length);

  const auto expansion =
      TRY(compact_event_transport::expand_event(raw, identity.nonce, identity.session, identity.generation));
  std::string expanded;
  std::string_view text = raw;
  // Expanded text must stay in a local that lives to the end of the function, because the fields
  // are views into it. Frames that are not compact are used as they came and must be UTF-8.
  if (std::holds_alternative<std::string>(expansion)) {
    expanded = std::get<std::string>(expansion);
    text = expanded;
  } else if (!text::is_valid_utf8(raw)) {
    return channel_failure("BuildMain attestation packet is not UTF-8");
  }
  const auto fields = split_tabs(text);
  // The common fields are version, nonce, session, generation, PID, sequence and kind. Requiring
  // seven here lets the code below index up to field 6 without another check.
  if (fields.size() < 7 || fields[0] != kAttestationProtocolVersion || fields[1] != identity.nonce ||
      fields[2] != identity.session || fields[3] != identity.generation) {
    return channel_failure("BuildMain attestation packet identity is invalid");
  }
  const auto pid = text::parse_decimal<std::uint32_t>(fields[4]);
  if (!pid || *pid < 2) return channel_failure("BuildMain attestation PID is invalid");
  const auto sequence = text::parse_decimal<std::uint64_t>(fields[5]);
  if (!sequence || *sequence == 0) return channel_failure("BuildMain attestation sequence is invalid");

  // Taken only after the blocking reads and the parsing, so waiters are not held up by a slow
  // builder. It is held until the record is applied, so they see whole packets.
  std::lock_guard guard(shared.lock);
  auto& state = shared.state;
  if (state.packet_count == kU64Max) return channel_failure("BuildMain attestation packet count overflowed");
  ++state.packet_count;
  if (state.byte_count > kU64Max - length) return channel_failure("BuildMain attestation byte count overflowed");
  // Counts body bytes as received, without the four header bytes; a compact frame counts at its
  // compact size.
  state.byte_count += length;
  if (state.packet_count > kAttestationPacketBound) {
    return channel_failure("BuildMain attestation packet count exceeds its safety bound");
  }
  if (state.byte_count > kAttestationByteBound) {
    return channel_failure(fmt::format(
        "BuildMain attestation payload exceeds its {}-byte safety bound (received_bytes={}, event_records={}, "
        "packets={})",
        kAttestationByteBound, state.byte_count, state.event_packet_count, state.packet_count));
  }
  // Demands the exact successor: after packet 7 only 8 is accepted, so a lost, repeated or
  // reordered packet ends the channel.
  if (*sequence != state.next_sequence) {
    return channel_failure("BuildMain attestation packet sequence has a gap or duplicate");
  }
  if (*sequence == kU64Max) return channel_failure("BuildMain attestation sequence overflowed");
  state.next_sequence = *sequence + 1;
  // The first packet fixes the PID for the rest of the stream, and it must also match the child's
  // PID once that is known.
  if ((state.observed_pid && *state.observed_pid != *pid) || (state.child_pid && *state.child_pid != *pid)) {
    return channel_failure("BuildMain attestation PID changed or mismatched");
  }
  state.observed_pid = *pid;
  // Passes the received bytes as the body while the fields may come from the expanded text, so
  // digests are taken over what was actually sent.
  TRY(apply_record(state, fields, raw, project_root, protected_index));
  shared.changed.notify_all();
  // Lets whoever watches this stop signal learn of the bound without waiting on the condition; it
  // is requested again for each later packet.
  if (state.bound_purpose) shared.bound_recorded.request_stop();
  return true;
}

}  // namespace

// "preload" is not a wire name, so READY, BOUND and FINAL cannot claim that purpose.
std::optional<GenerationWindowPurpose> generation_window_purpose_from_wire_name(std::string_view name) {
  if (name == "active") return GenerationWindowPurpose::Active;
  if (name == "maintenance") return GenerationWindowPurpose::Maintenance;
  return std::nullopt;
}

std::optional<std::string_view> generation_window_purpose_wire_name(GenerationWindowPurpose purpose) {
  switch (purpose) {
    case GenerationWindowPurpose::Active:
      return "active";
    case GenerationWindowPurpose::Maintenance:
      return "maintenance";
    case GenerationWindowPurpose::Preload:
      return std::nullopt;
  }
  return std::nullopt;
}

// Bits 8 to 22 are permitted; any bit in the lowest eight or the highest nine is refused. 0x10100
// passes, while 0x10 fails and is reported as history_done, which is why the fatal mask 0xEF
// leaves that bit out.
Status validate_attestation_flags(std::uint32_t flags) {
  if ((flags & 0xFFu) == 0 && (flags & 0xFF800000u) == 0) return ok();
  return channel_failure(
      fmt::format("BuildMain attestation contains unsafe or unknown FSEvents flags: observed=0x{:x}, fatal=0x{:x}, "
                  "unknown=0x{:x}, history_done={}",
                  flags, flags & 0xEFu, flags & 0xFF800000u, (flags & 0x10u) != 0));
}

// Builds a path that cannot leave the project by its text: "out/a" is joined to the root, while
// "../a", "out//a", "out/" and "/a" are refused. The leading slash matters because joining an
// absolute path would replace the root. Empty bytes mean the root itself.
Result<fs::path> decode_relative_attestation_path(const fs::path& project_root, std::string_view bytes) {
  if (bytes.empty()) return project_root;
  const auto refused = [] {
    return channel_failure("BuildMain relative attestation path is not a confined canonical suffix");
  };
  if (bytes.find('\0') != std::string_view::npos) return refused();
  std::size_t at = 0;
  for (;;) {
    // Without a further slash, find returns npos and the minimum turns that into the end of the
    // text, which marks the last component.
    const std::size_t slash = std::min(bytes.find('/', at), bytes.size());
    const std::string_view component = bytes.substr(at, slash - at);
    if (component.empty() || component == "." || component == "..") return refused();
    if (slash == bytes.size()) break;
    at = slash + 1;
  }
  return project_root / fs::path(std::string(bytes));
}

// Takes ownership of the socket and blocks until the stream ends or a packet fails, so it needs a
// thread of its own if others wait on the shared state. The socket is closed on return.
void read_attestation_packets(int socket, const fs::path& project_root, const std::vector<fs::path>& protected_roots,
                              const AttestationIdentity& identity, SharedAttestation& shared) {
  platform::UniqueFd owned(socket);
  FrameReader reader(owned.get());
  std::vector<char> body(kFrameBytes);
  const auto protected_index = path_root_index::PathRootIndex::from(protected_roots);
  for (;;) {
    auto more = read_one_frame(reader, body, project_root, protected_index, identity, shared);
    if (more && *more) continue;
    std::lock_guard guard(shared.lock);
    // Keeps a failure that is already recorded, so the earliest cause is the one reported.
    if (!more && !shared.state.failure) shared.state.failure = more.error().text();
    // Set after a failure as well as after a normal end, so a waiter must look at the failure and
    // at final_seen to tell them apart.
    shared.state.closed = true;
    shared.changed.notify_all();
    return;
  }
}

}  // namespace velmora::headless_jps
