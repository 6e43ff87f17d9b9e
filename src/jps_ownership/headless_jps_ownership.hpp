#pragma once
// The proof that nobody but the broker's own builder owns a project's JPS state, taken from a
// complete ownership scan bracketed by readings of the own builder's exact identity. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "jps_client/exact_stop.hpp"
#include "jps_launch/generation_revalidation.hpp"
#include "jps_ownership/standalone_jps_ownership.hpp"
#include "jps_state/stale_recovery.hpp"

namespace velmora::headless_jps {

inline constexpr std::size_t kHeadlessJpsOwnershipScanBound = 256;

// With `own_pid`, that BuildMain is bound to its instance first and must be seen in the scan.
Status ensure_headless_jps_ownership(const std::filesystem::path& project_root, std::optional<std::uint32_t> own_pid,
                                     const ide::native_studio::Probe& probe = {},
                                     const process_scan::ObservationSource& observe = {});

// The same proof for a recorded own identity; an ambiguous BuildMain is handed back for the
// caller to judge.
Result<std::optional<std::string>> inspect_ready_jps_ownership(const std::filesystem::path& project_root,
                                                               const ExpectedJpsOwner& own,
                                                               const ide::native_studio::Probe& probe = {},
                                                               const process_scan::ObservationSource& observe = {});

// What stale-fence recovery reaches through the process scan: the verified signal handle and the
// ownership proof without an own builder.
StaleRecoveryServices exact_stale_recovery_services(const rt::Interrupt& interrupt = rt::Interrupt::none());

// The engine's exact stop: these services under the account database's home.
ExactStopContext exact_stop_context();

// `inspect_ready_jps_ownership` as the broker's read-only validations ask it.
ReadyJpsOwnershipInspection ready_jps_ownership_inspection();

}  // namespace velmora::headless_jps
