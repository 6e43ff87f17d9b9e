/*
 * Turns raw file events into canonical records, gathers them in bounded multisets and derives
 * digests and projections from them. An event is first normalized into a record, then counted
 * under the storage budgets; the resulting ordered map feeds the digest, so equal multisets hash
 * alike whatever order their events arrived in. Record counts include repeats, while path bytes
 * are counted once per distinct record, both on insertion and when a whole map is measured again.
 */
#include "jps_watch/protected_events.hpp"

#include <fmt/format.h>

#include <limits>

#include "digest/sha256_hasher.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_watch/macos_fsevents.hpp"
#include "jps_state/path_root_index.hpp"
#include "paths/paths.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCountMaximum = std::numeric_limits<std::uint64_t>::max();

// Fills from the last byte backwards: 0x0102 at width 4 becomes 00 00 01 02. Bits that do not fit
// the width are dropped, so callers choose 8 for 64-bit values and 4 for flags.
std::string big_endian_bytes(std::uint64_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// The tag is preceded by its length, 40, as eight bytes. Changing either alters every digest,
// including that of the empty multiset.
void feed_protected_digest_tag(digest::Sha256Hasher& hasher) {
  hasher.update(big_endian_bytes(kProtectedMultisetDigestTag.size(), 8));
  hasher.update(kProtectedMultisetDigestTag);
}

}  // namespace

// Compares the path text and not the shared pointer, so records built separately for the same
// write are equal. The order also fixes the sequence in which the digest reads the map.
std::strong_ordering CanonicalProtectedEvent::operator<=>(const CanonicalProtectedEvent& other) const noexcept {
  if (auto order = event_id_ <=> other.event_id_; order != 0) return order;
  if (auto order = relative_path().compare(other.relative_path()); order != 0) {
    return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return flags_ <=> other.flags_;
}

Result<CanonicalProtectedEvent> canonical_protected_event(const fs::path& project_root, const fs::path& path,
                                                          std::uint64_t event_id, std::uint32_t flags) {
  if (!is_concrete_durable_event_id(event_id)) {
    return VelmoraError::message("protected FSEvents record has a non-durable event id");
  }
  const auto normalized = TRY(normalize_absolute_path(path));
  // A path that normalization would change is refused, not rewritten, so one file cannot enter
  // under two spellings.
  if (normalized.native() != path.native() || !path_root_index::lies_under_or_equals(path, project_root)) {
    return VelmoraError::message("protected FSEvents record escapes the canonical project root");
  }
  const auto relative = paths::strip_prefix(path.native(), project_root.native());
  if (!relative || relative->empty())
    return VelmoraError::message("protected FSEvents record escapes the project root");
  std::string relative_path = paths::render(*relative);
  if (relative_path.size() > kProtectedPathLimit) {
    return VelmoraError::message("protected FSEvents path exceeds its safety bound");
  }
  // FSEvents uses this bit to mark events caused by the observing process, so two observers can
  // see it differently for one write. Clearing it lets their records match: 0x80100 becomes 0x100.
  return CanonicalProtectedEvent(std::move(relative_path), event_id, flags & ~kFSEventStreamEventFlagOwnEvent);
}

// Works out the new totals first and changes the multiset only after every check has passed.
// Adding a 10-byte path twice gives records 2 and path_bytes 10, hence 2 x 128 + 10 = 266 storage
// bytes.
Status insert_canonical_protected_event(BoundedProtectedEvents& events, const CanonicalProtectedEvent& record) {
  // Without this test records + 1 could wrap to 0 and slip under the budget.
  if (events.records == kCountMaximum) return VelmoraError::message("protected FSEvents record count overflowed");
  const auto found = events.events.find(record);
  std::uint64_t path_bytes = events.path_bytes;
  if (found != events.events.end()) {
    if (found->second == kCountMaximum) return VelmoraError::message("protected FSEvents multiplicity overflowed");
  } else {
    if (path_bytes > kCountMaximum - record.relative_path().size()) {
      return VelmoraError::message("protected FSEvents path-byte count overflowed");
    }
    path_bytes += record.relative_path().size();
  }
  TRY(validate_protected_event_storage_budget(events.records + 1, path_bytes));
  if (found != events.events.end()) {
    ++found->second;
  } else {
    events.events.emplace(record, 1);
  }
  ++events.records;
  events.path_bytes = path_bytes;
  return ok();
}

Status insert_protected_event(const fs::path& project_root, BoundedProtectedEvents& events, const fs::path& path,
                              std::uint64_t event_id, std::uint32_t flags) {
  const auto record = TRY(canonical_protected_event(project_root, path, event_id, flags));
  return insert_canonical_protected_event(events, record);
}

Result<std::uint64_t> validate_protected_event_storage_budget(std::uint64_t records, std::uint64_t path_bytes) {
  if (records > kProtectedRecordLimit) {
    return VelmoraError::message(
        fmt::format("protected FSEvents record count exceeds its safety bound: required_records={}, limit_records={}, "
                    "retained_path_bytes={}",
                    records, kProtectedRecordLimit, path_bytes));
  }
  if (path_bytes > kProtectedPathBytesLimit) {
    return VelmoraError::message(
        fmt::format("protected FSEvents paths exceed their safety bound: required_path_bytes={}, limit_path_bytes={}, "
                    "required_records={}",
                    path_bytes, kProtectedPathBytesLimit, records));
  }
  const std::uint64_t storage = records * 128 + path_bytes;  // both bounded above: no overflow
  // The record limit times 128 is already 268,435,456, the whole storage limit. A multiset with
  // the maximum number of records therefore has no room for even one path byte.
  if (storage > kProtectedStorageBytesLimit) {
    return VelmoraError::message(fmt::format(
        "protected FSEvents storage exceeds its safety bound: required_storage_bytes={}, limit_storage_bytes={}, "
        "required_records={}, retained_path_bytes={}",
        storage, kProtectedStorageBytesLimit, records, path_bytes));
  }
  return storage;
}

// Hashes the tag, then for each record the event id, path length, path, flags and multiplicity,
// which is 28 bytes plus the path. The length prefix keeps neighbouring fields from running
// together. The returned count is the sum of multiplicities, not the number of map entries.
Result<ProtectedEventMultisetDigest> protected_event_multiset_digest_with_limit(const ProtectedEventMap& events,
                                                                                std::uint64_t record_limit,
                                                                                std::string_view label) {
  digest::Sha256Hasher hasher;
  feed_protected_digest_tag(hasher);
  std::uint64_t total = 0;
  for (const auto& [record, multiplicity] : events) {
    if (multiplicity == 0) return VelmoraError::message(fmt::format("{} contains a zero count", label));
    // Subtracting from the maximum tests for overflow without performing the addition that would
    // wrap.
    if (total > kCountMaximum - multiplicity) return VelmoraError::message(fmt::format("{} count overflowed", label));
    total += multiplicity;
    if (total > record_limit) return VelmoraError::message(fmt::format("{} exceeds its safety bound", label));
    hasher.update(big_endian_bytes(record.event_id(), 8));
    hasher.update(big_endian_bytes(record.relative_path().size(), 8));
    hasher.update(record.relative_path());
    hasher.update(big_endian_bytes(record.flags(), 4));
    hasher.update(big_endian_bytes(multiplicity, 8));
  }
  return ProtectedEventMultisetDigest{total, digest::to_hex(hasher.finish())};
}

// A bare map carries no totals, so they are rebuilt here and put to the storage budget before any
// hashing. Zero multiplicities pass this loop and are refused by the call at the end.
Result<ProtectedEventMultisetDigest> protected_event_multiset_digest(const ProtectedEventMap& events) {
  std::uint64_t records = 0;
  std::uint64_t path_bytes = 0;
  for (const auto& [record, multiplicity] : events) {
    if (records > kCountMaximum - multiplicity) return VelmoraError::message("protected FSEvents count overflowed");
    records += multiplicity;
    if (path_bytes > kCountMaximum - record.relative_path().size()) {
      return VelmoraError::message("protected FSEvents path-byte count overflowed");
    }
    path_bytes += record.relative_path().size();
  }
  TRY(validate_protected_event_storage_budget(records, path_bytes));
  return protected_event_multiset_digest_with_limit(events, kProtectedRecordLimit, "protected FSEvents multiset");
}

// Equals the digest of an empty map, where only the tag is hashed, but needs no error path.
ProtectedEventMultisetDigest empty_protected_event_multiset_digest() {
  digest::Sha256Hasher hasher;
  feed_protected_digest_tag(hasher);
  return {0, digest::to_hex(hasher.finish())};
}

// Runs the digest only for its checks and discards the result: zero counts, overflow and more than
// 1,000,000 occurrences are refused. Path bytes are not limited here.
Status validate_buildmain_attestation_event_budget(const ProtectedEventMap& events) {
  TRY(protected_event_multiset_digest_with_limit(events, kBuildMainAttestationRecordLimit,
                                                 "BuildMain attestation protected-event multiset"));
  return ok();
}

// Drops event ids and counts, so the same path and flags seen at ids 5 and 9 give one projection.
// A zero multiplicity is an error, since it would project a write that never occurred.
Result<std::set<CanonicalProtectedEventProjection>> protected_event_projection_set(const ProtectedEventMap& events) {
  std::set<CanonicalProtectedEventProjection> projections;
  for (const auto& [record, multiplicity] : events) {
    if (multiplicity == 0) {
      return VelmoraError::message("protected FSEvents projection contains a zero multiplicity");
    }
    projections.insert({record.relative_path(), record.flags()});
  }
  return projections;
}

}  // namespace velmora::headless_jps
