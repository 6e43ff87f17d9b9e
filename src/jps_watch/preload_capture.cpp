/*
 * Follows one preload phase as a strict state machine fed with packets already split into fields.
 * The states run from Configured through Armed, Ready, GoSent, BoundAnnounced and
 * BoundAcknowledged to Final, after which the evidence can be taken once. Event packets arriving
 * on the way are reduced to a count, a running digest of their bodies and a map of protected
 * events with multiplicities, and the FINAL packet must repeat that count and digest. A refused
 * packet or transition leaves the capture in Failed, where reduce rejects whatever follows.
 */
#include "jps_watch/preload_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "jps_state/broker_paths.hpp"
#include "jps_watch/macos_buildmain_attestation.hpp"
#include "text/base64url.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPreloadU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPreloadEventCountBound = 1'000'000;

VelmoraError preload_error(std::string text) { return VelmoraError::message(std::move(text)); }

bool strictly_below(const fs::path& path, const fs::path& root) {
  return path_root_index::lies_under_or_equals(path, root) && path != root;
}

// Takes one to eight hex digits of either case, which fill at most 32 bits, so the sum cannot
// overflow; 1F gives 31.
std::optional<std::uint32_t> parse_flag_word(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace

// Accepts a single spelling for each number: decimal digits with no sign, space or leading zero.
// Zero and the largest 64-bit value are refused, so results run from 1 to the maximum minus one.
Result<std::uint64_t> durable_id(std::string_view text) {
  const auto refused = [] { return preload_error("preload event id/bound is non-durable or non-canonical"); };
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return refused();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return refused();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. At 1844674407370955161 a further 5 still
    // fits and reaches the maximum, which the range test below refuses, while a 6 is refused here.
    if (value > (kPreloadU64Max - digit) / 10) return refused();
    value = value * 10 + digit;
  }
  if (value < 1 || value > kPreloadU64Max - 1) return refused();
  return value;
}

// Requires lower-case hex in groups of 8, 4, 4, 4 and 12. Refusing upper case gives each phase one
// spelling, which matters because reduce compares phases as plain text.
bool is_canonical_preload_phase(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<PreloadCapture> PreloadCapture::create(std::string phase, const fs::path& project_root, const fs::path& scratch) {
  const fs::path root = TRY(normalize_absolute_path(project_root));
  const fs::path normalized = TRY(normalize_absolute_path(scratch));
  // Both paths must arrive already normalized; a different spelling is refused, not corrected. The
  // scratch must lie below the project root, never equal it, and its last component must be
  // exactly _temp_.
  if (!is_canonical_preload_phase(phase) || root.native() != project_root.native() ||
      normalized.native() != scratch.native() || !strictly_below(normalized, root) ||
      normalized.filename().native() != "_temp_") {
    return preload_error("preload phase/scratch binding is invalid");
  }
  PreloadCapture capture;
  capture.phase_ = std::move(phase);
  capture.scratch_ = normalized;
  return capture;
}

Status PreloadCapture::fail(std::string text) {
  state_ = State::Failed;
  return preload_error(std::move(text));
}

Status PreloadCapture::mark_arm() { return transition(State::Configured, 0, State::Armed, 0); }

// The value is compared only when leaving the two bound states, where value_ holds the announced
// bound; elsewhere expected_value is ignored. A bound announced as 500 must thus be acknowledged
// as 500 and repeated as 500 by FINAL.
Status PreloadCapture::transition(State expected, std::uint64_t expected_value, State next, std::uint64_t next_value) {
  const bool carries_value = expected == State::BoundAnnounced || expected == State::BoundAcknowledged;
  if (state_ != expected || (carries_value && value_ != expected_value)) {
    return fail("preload phase transition is stale or out of order");
  }
  state_ = next;
  value_ = next_value;
  return ok();
}

Status PreloadCapture::acknowledge_bound(std::uint64_t bound) {
  return transition(State::BoundAnnounced, bound, State::BoundAcknowledged, bound);
}

// Moves the events out, so a second call finds EvidenceTaken and fails. Calling too early is not
// harmless: it fails the whole capture.
Result<CollectedPreloadEvents> PreloadCapture::take_evidence() {
  if (state_ != State::Final) {
    state_ = State::Failed;
    return preload_error("preload evidence is not final or was already consumed");
  }
  state_ = State::EvidenceTaken;
  return CollectedPreloadEvents{phase_, scratch_, value_, std::exchange(events_, {})};
}

Status PreloadCapture::reduce(std::string_view body, const std::vector<std::string_view>& fields,
                              const fs::path& project_root, const path_root_index::PathRootIndex& protected_roots) {
  // The size test must stay first, since the later operands and the code below read fields 6 and
  // 7.
  if (fields.size() < 8 || fields[7] != phase_ || state_ == State::Configured || state_ == State::Final ||
      state_ == State::EvidenceTaken || state_ == State::Failed) {
    return fail("preload packet has a foreign, retired or failed phase");
  }
  const std::string_view kind = fields[6];
  const std::size_t count = fields.size();
  if (kind == "PRELOAD_READY" && count == 8) return transition(State::Armed, 0, State::Ready, 0);
  if (kind == "PRELOAD_BOUND" && count == 9) {
    auto bound = durable_id(fields[8]);
    if (!bound) return fail(bound.error().text());
    // The bound may equal but not undercut the greatest protected id seen: after id 120, a bound
    // of 120 passes and 119 fails.
    if (*bound < greatest_protected_event_id_) return fail("preload bound precedes protected pre-bound evidence");
    return transition(State::GoSent, 0, State::BoundAnnounced, *bound);
  }
  if (kind == "PRELOAD_FINAL" && count == 11) {
    auto bound = durable_id(fields[10]);
    if (!bound) return fail(bound.error().text());
    // Finishing a copy leaves the running digest itself untouched.
    auto copy = digest_.clone();
    if (fields[8] != std::to_string(event_count_) || fields[9] != digest::to_hex(copy.finish())) {
      return fail("preload FINAL count/digest does not match the complete phase");
    }
    return transition(State::BoundAcknowledged, *bound, State::Final, *bound);
  }
  if ((kind == "PRELOAD_MARK_REL" || kind == "PRELOAD_IGNORE_REL") && count == 11) {
    // reduce_event returns its errors without changing the state, so the move to Failed happens
    // here.
    if (auto reduced = reduce_event(body, fields, project_root, protected_roots); !reduced) {
      state_ = State::Failed;
      return reduced;
    }
    return ok();
  }
  return fail("preload packet state/shape is invalid");
}

// Unprotected events are only counted and hashed; protected ones must also pass the ownership and
// scratch checks and are stored. Count and digest change last, after every check has passed.
Status PreloadCapture::reduce_event(std::string_view body, const std::vector<std::string_view>& fields,
                                    const fs::path& project_root,
                                    const path_root_index::PathRootIndex& protected_roots) {
  const bool ignore_self = fields[6] == "PRELOAD_IGNORE_REL";
  const std::uint64_t id = TRY(durable_id(fields[8]));
  const auto flags = parse_flag_word(fields[9]);
  if (!flags) return preload_error("preload event flags are invalid");
  TRY(validate_attestation_flags(*flags));
  const bool own = (*flags & kAttestationOwnEventFlag) != 0;
  if (ignore_self && own) return preload_error("preload IgnoreSelf unexpectedly carried OwnEvent");
  const auto bytes = text::base64url_decode(fields[10]);
  if (!bytes) return preload_error("preload event path is not valid base64");
  const fs::path path = TRY(decode_relative_attestation_path(project_root, *bytes));
  if (event_count_ == kPreloadU64Max) return preload_error("preload event count overflowed");
  if (event_count_ >= kPreloadEventCountBound) return preload_error("preload event count exceeds its safety bound");
  if (protected_roots.intersects(path)) {
    // reduce also lets events through in Armed and Ready, where only unprotected ones are
    // acceptable.
    if (state_ != State::GoSent && state_ != State::BoundAnnounced && state_ != State::BoundAcknowledged) {
      return preload_error("protected preload event preceded GO");
    }
    if (!strictly_below(path, scratch_)) {
      return preload_error("protected preload event is outside the exact scratch descendants");
    }
    if (!own || ignore_self) return preload_error("preload observed an external protected write");
    const CanonicalProtectedEvent record = TRY(canonical_protected_event(project_root, path, id, *flags));
    // Path bytes are charged once for each distinct record: three equal events with a 40-byte
    // relative path add 40 bytes but raise the multiplicity to 3.
    const bool fresh = !events_.contains(record);
    std::uint64_t path_bytes = path_bytes_;
    if (fresh) {
      if (path_bytes > kPreloadU64Max - record.relative_path().size()) {
        return preload_error("preload path bytes overflowed");
      }
      path_bytes += record.relative_path().size();
    }
    // Checked with this event included and before the map grows, so an event over budget is never
    // stored.
    TRY(validate_protected_event_storage_budget(event_count_ + 1, path_bytes));
    auto& multiplicity = events_[record];
    if (multiplicity == kPreloadU64Max) return preload_error("preload multiplicity overflowed");
    ++multiplicity;
    path_bytes_ = path_bytes;
    greatest_protected_event_id_ = std::max(greatest_protected_event_id_, id);
  }
  // Covers unprotected events too, in arrival order, because FINAL is checked against all reduced
  // events.
  ++event_count_;
  digest_.update(body);
  return ok();
}

// Passes the identity through in the ReplacementPreloading phase only; every other phase yields
// nothing.
std::optional<HeadlessJpsIdentity> visible_preload_identity(HeadlessJpsPhase phase, HeadlessJpsIdentity identity) {
  if (phase != HeadlessJpsPhase::ReplacementPreloading) return std::nullopt;
  return identity;
}

}  // namespace velmora::headless_jps
