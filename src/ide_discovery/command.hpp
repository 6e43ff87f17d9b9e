#pragma once
// The `discover-ides` command: checks the request, answers from the cache file or searches,
// assembles the "ide_discovery.v1" snapshot, writes the cache when asked and returns the
// snapshot for printing.
//
// A run under a session is output-only (it never writes the cache) and ends cancelled (an
// empty optional, not an error) when the session check fails at its start or its end, or when
// the search was stopped. Problems met on disk never fail the command; they become scan
// warnings. Runs on the calling thread; another thread may cancel the session.

#include <cstdint>
#include <optional>

#include "error/result.hpp"
#include "ide_discovery/records.hpp"
#include "ide_discovery/request.hpp"
#include "ide_discovery/search.hpp"
#include "ide_discovery/session.hpp"

namespace velmora::ide_discovery {

inline constexpr std::uint64_t kDefaultDiscoveryResultLimit = 128;
inline constexpr std::uint64_t kMaxDiscoveryResultLimit = 256;

// `max_results` or 128, clamped into 1..256.
std::uint64_t discovery_result_limit(std::optional<std::uint64_t> max_results) noexcept;

// Without a session; a cancelled run (which nothing can cause here) is the Message
// "unguarded IDE discovery was cancelled".
Result<IdeDiscoverySnapshot> discover_ide_projects(IdeFilesystemDiscoveryRequest request);

// Under the session: the snapshot, none when cancelled, or the error.
Result<std::optional<IdeDiscoverySnapshot>> discover_ide_projects_with_session(IdeFilesystemDiscoveryRequest request,
                                                                               const IdeDiscoverySession& session);

// The body of both. `spotlight` is the search's file-name query (tests substitute it).
Result<std::optional<IdeDiscoverySnapshot>> discover_ide_projects_inner(
    IdeFilesystemDiscoveryRequest request, const IdeDiscoverySession* session,
    const SpotlightQueryBuilder& spotlight = default_spotlight_query);

}  // namespace velmora::ide_discovery
