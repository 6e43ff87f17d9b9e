#pragma once
// Which live processes own, may own, or provably do not own one project's standalone JPS state
// (its compile-server directory and build outputs): running Studios and JPS builders, each bound
// to its exact process instance. The broker's ownership checks read the result and refuse an
// incomplete scan.
//
// Nothing is signalled or written. Blocking: two process observations per pass, exact argument
// reads of IDE-like and Java rows, the native Studio probe given, instance-id reads (up to four,
// 2 ms apart, per revalidated pid) and, with an expected owner, up to 2 s of settling in 25 ms
// steps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "process_scan/standalone_jps_observation.hpp"
#include "process_scan/studio_project_root.hpp"
#include "process_scan/studio_runtime.hpp"

namespace velmora::headless_jps {

struct StandaloneJpsOwner {
  enum class Role : std::uint8_t { Studio = 0, BuildMain = 1 };
  // exact target (0): it owns this project; proved sibling (1): it provably belongs to another.
  using Ownership = process_scan::TargetOwnership;
  enum class AmbiguityReason : std::uint8_t {
    exact_arguments_unavailable = 0,
    entrypoint_unresolved = 1,
    process_identity_unstable = 2,
    project_root_or_ancestry_absent = 3,
    project_roots_conflicting_or_unresolved = 4,
    unspecified = 5,  // the ownership is not ambiguous
  };

  std::optional<std::string> instance_id;  // absent when the identity could not be established
  std::uint32_t pid = 0;
  Role role = Role::Studio;
  Ownership ownership = Ownership::ambiguous;
  AmbiguityReason ambiguity_reason = AmbiguityReason::unspecified;

  friend bool operator==(const StandaloneJpsOwner&, const StandaloneJpsOwner&) = default;
};

// "exact_arguments_unavailable", ..., "unspecified": the names messages use.
std::string_view to_text(StandaloneJpsOwner::AmbiguityReason reason) noexcept;
// "exact-target Studio owner", "ambiguous BuildMain owner", ...
std::string owner_label(StandaloneJpsOwner::Role role, StandaloneJpsOwner::Ownership ownership);

// The broker's own builder.
struct ExpectedJpsOwner {
  std::uint32_t pid = 0;
  std::string instance_id;
};

struct StandaloneJpsOwnershipScan {
  std::vector<StandaloneJpsOwner> owners;  // by pid, Studio before BuildMain
  bool complete = false;                   // confirmed by two observations taken in this call
};

struct StandaloneJpsOwnershipObservation {
  std::vector<StandaloneJpsOwner> owners;
  bool complete = false;
  std::set<std::uint32_t> identified_pids;
};

// One pass's owners before revalidation. `identified_pids` hold a recorded identity that
// revalidation checks again; `transient_pids` are rows whose arguments could not be read and that
// did not look like an IDE (they may have exited meanwhile).
struct StandaloneJpsOwnershipClassification {
  std::vector<StandaloneJpsOwner> owners;  // sorted
  std::set<std::uint32_t> identified_pids;
  std::set<std::uint32_t> transient_pids;
};

// The owners of `canonical_root` in a stable observation; pids of `confirmed` carry a proven
// start identity (pid -> raw start identity). Reads arguments and probes rows; never fails.
StandaloneJpsOwnershipClassification classify_standalone_jps_owners(
    const std::filesystem::path& canonical_root, const process_scan::StableStandaloneJpsObservation& stable,
    const process_scan::ConfirmedIdentities& confirmed, const ide::native_studio::Probe& probe);

// Checks that every identified pid still names its recorded instance. A pid whose identity can
// no longer be read is accepted when it is the expected owner's builder, or dropped from the
// owners when it is transient and gone; otherwise, as for a changed identity, a Message
// "standalone JPS ownership revalidation lost the {label} PID {pid}: {why}".
Result<std::vector<StandaloneJpsOwner>> revalidate_standalone_jps_owners(
    StandaloneJpsOwnershipClassification classification, const process_scan::ConfirmedIdentities& confirmed,
    const std::optional<ExpectedJpsOwner>& expected);

// One pass: the stable observation (its error returned as it is), the owners, revalidation.
Result<StandaloneJpsOwnershipObservation> scan_processes_for_standalone_jps_ownership_once(
    const std::filesystem::path& canonical_root, const std::optional<ExpectedJpsOwner>& expected,
    const ide::native_studio::Probe& probe, const process_scan::ObservationSource& observe = {});

// The owners of the project at `project_root`. With an expected owner and ambiguous builders
// that may be ending, waits up to 2 s for them to go away and returns the pass taken after they
// did; otherwise (or when the wait ends otherwise) the first pass. Fails with "standalone JPS
// ownership requires an exact existing Zedorizid project root" before reading any process, and
// with the first pass's error.
Result<StandaloneJpsOwnershipScan> scan_processes_for_standalone_jps_ownership(
    const std::filesystem::path& project_root, const std::optional<ExpectedJpsOwner>& expected,
    const ide::native_studio::Probe& probe, const process_scan::ObservationSource& observe = {});

}  // namespace velmora::headless_jps
