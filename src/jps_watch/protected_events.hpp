#pragma once
// Compiler-side writes under the project's protected roots, in the one canonical form that the
// watcher, the generation-write windows, the builder's attestation and the restart checkpoint
// compare: {project-relative path, event id, flags}, counted as a bounded multiset with a SHA-256
// digest over its records in order. Every budget is checked before anything is changed.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps {

inline constexpr std::uint32_t kFSEventStreamEventFlagOwnEvent = 0x80000;
inline constexpr std::uint64_t kProtectedRecordLimit = 2'097'152;
inline constexpr std::uint64_t kProtectedPathBytesLimit = 201'326'592;
inline constexpr std::uint64_t kProtectedStorageBytesLimit = 268'435'456;
inline constexpr std::uint64_t kProtectedPathLimit = 8'388'608;
inline constexpr std::uint64_t kBuildMainAttestationRecordLimit = 1'000'000;
inline constexpr std::string_view kProtectedMultisetDigestTag = "headless-jps-protected-event-multiset-v1";

class CanonicalProtectedEvent {
 public:
  CanonicalProtectedEvent(std::string relative_path, std::uint64_t event_id, std::uint32_t flags)
      : relative_path_(std::make_shared<const std::string>(std::move(relative_path))),
        event_id_(event_id),
        flags_(flags) {}

  const std::string& relative_path() const noexcept { return *relative_path_; }
  std::uint64_t event_id() const noexcept { return event_id_; }
  std::uint32_t flags() const noexcept { return flags_; }

  // Event id, then path bytes (a prefix first), then flags.
  std::strong_ordering operator<=>(const CanonicalProtectedEvent& other) const noexcept;
  bool operator==(const CanonicalProtectedEvent& other) const noexcept { return (*this <=> other) == 0; }

 private:
  std::shared_ptr<const std::string> relative_path_;  // shared with projections and copies
  std::uint64_t event_id_ = 0;
  std::uint32_t flags_ = 0;
};

using ProtectedEventMap = std::map<CanonicalProtectedEvent, std::uint64_t>;

struct BoundedProtectedEvents {
  ProtectedEventMap events;
  std::uint64_t records = 0;
  std::uint64_t path_bytes = 0;
  bool operator==(const BoundedProtectedEvents&) const = default;
};

struct CanonicalProtectedEventProjection {
  std::string relative_path;
  std::uint32_t flags = 0;
  auto operator<=>(const CanonicalProtectedEventProjection&) const = default;
};

struct ProtectedEventMultisetDigest {
  std::uint64_t records = 0;
  std::string digest;  // 64 lower-case hexadecimal characters
  bool operator==(const ProtectedEventMultisetDigest&) const = default;
};

// A concrete event id and a normalised path at or below the project root; OwnEvent cleared.
Result<CanonicalProtectedEvent> canonical_protected_event(const std::filesystem::path& project_root,
                                                          const std::filesystem::path& path, std::uint64_t event_id,
                                                          std::uint32_t flags);
// Adds one occurrence; on failure the multiset is unchanged.
Status insert_protected_event(const std::filesystem::path& project_root, BoundedProtectedEvents& events,
                              const std::filesystem::path& path, std::uint64_t event_id, std::uint32_t flags);
// Adds one occurrence of a built record (the same checks after the record's own).
Status insert_canonical_protected_event(BoundedProtectedEvents& events, const CanonicalProtectedEvent& record);
// The storage bytes (records x 128 + path bytes) or the first budget exceeded.
Result<std::uint64_t> validate_protected_event_storage_budget(std::uint64_t records, std::uint64_t path_bytes);
Result<ProtectedEventMultisetDigest> protected_event_multiset_digest(const ProtectedEventMap& events);
Result<ProtectedEventMultisetDigest> protected_event_multiset_digest_with_limit(const ProtectedEventMap& events,
                                                                                std::uint64_t record_limit,
                                                                                std::string_view label);
ProtectedEventMultisetDigest empty_protected_event_multiset_digest();
Status validate_buildmain_attestation_event_budget(const ProtectedEventMap& events);
Result<std::set<CanonicalProtectedEventProjection>> protected_event_projection_set(const ProtectedEventMap& events);

}  // namespace velmora::headless_jps
