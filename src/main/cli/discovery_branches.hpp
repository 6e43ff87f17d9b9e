#pragma once
// The dispatch branch of `discover-ides` and its parent guard.
//
// With --parent-pid the discovery runs under a session that a guard thread cancels as soon as
// the engine's parent is no longer that process; such a run prints its snapshot only while
// the parent is still there, and ends successfully with nothing printed once it is gone.
// Without it the snapshot is always printed. Errors end the run with nothing printed.

#include <cstdint>
#include <optional>

#include "cli/records.hpp"
#include "error/result.hpp"
#include "ide_discovery/session.hpp"

namespace velmora::cli {

inline constexpr std::string_view kDiscoveryParentGuardThreadName = "velmora-discovery-parent-guard";

// No session without a parent pid. With one: a session whose owner check holds while the
// current parent pid is positive and equals it; when the owner is already gone the session
// comes back cancelled and no thread is started, otherwise a detached thread checks it every
// 100 ms and ends at the first failed check (which has cancelled the session and killed its
// child). Fails with "failed to start discover-ides parent guard: {}" when the thread can't be
// started.
Result<std::optional<ide_discovery::IdeDiscoverySession>> install_discovery_parent_guard(
    std::optional<std::uint32_t> parent_pid);

Status run_discover_ides(const Commands& command);

}  // namespace velmora::cli
