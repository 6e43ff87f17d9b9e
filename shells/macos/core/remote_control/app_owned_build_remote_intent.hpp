#pragma once
// What a remote Stop of a server means when an app-owned Build may be running: the sender decided
// on a screen observed at some time, so the Stop is resolved against the history of when each
// app-owned Build of that server ran (its intent windows): cancel exactly one Build, stop the
// server (no Build concerned), or ambiguous, which the handler refuses. Pure rules; the store
// keeps the windows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine_client/build_execution_events.hpp"
#include "remote_control/remote_lifecycle_progress.hpp"
#include "remote_control/telegram_remote_control.hpp"

namespace velmora::mac {

// When one owner's Build ran for a server lifecycle key; open while it has no end.
struct AppOwnedBuildRemoteIntentWindow {
  std::string ownerID;
  std::int64_t startedAtUnixMs = 0;
  std::optional<std::int64_t> endedAtUnixMs;
  std::optional<AppOwnedBuildExecutionPhase> terminalPhase;
  bool operator==(const AppOwnedBuildRemoteIntentWindow&) const = default;
};

namespace AppOwnedBuildRemoteIntentResolution {

// A window boundary this close to the intent makes it ambiguous.
inline constexpr std::int64_t boundaryMarginMs = 5'000;
inline constexpr std::int64_t retentionMs = 1'800'000;
// Intents this soon after the store started never resolve to none: its history starts empty.
inline constexpr std::int64_t startupMarginMs = 5'000;

struct Clock {
  std::int64_t nowUnixMs = 0;
  std::int64_t processStartedAtUnixMs = 0;
};

// The intent observed at `intentAtUnixMs` against the key's windows (already pruned at now):
// exact for one window containing it with none near; ambiguous for any other window concerned,
// for an old intent, one from the store's first seconds, or while an app-owned Build of this
// server runs unseen by the windows; else none.
RemoteAppOwnedBuildCancellationIntent byTime(std::int64_t intentAtUnixMs,
                                             const std::vector<AppOwnedBuildRemoteIntentWindow>& windows,
                                             const Clock& clock, bool hasExactAppOwnedBuildOwner);

// A remote Stop's intent, from its Stop intent, the actions its sender saw offered and when;
// `resolveByTime` resolves one time as `byTime` does.
RemoteAppOwnedBuildCancellationIntent forStop(
    const TelegramRemotePendingAction& action,
    const std::function<RemoteAppOwnedBuildCancellationIntent(std::int64_t)>& resolveByTime);

}  // namespace AppOwnedBuildRemoteIntentResolution

}  // namespace velmora::mac
