#pragma once
// The native windows of one Codex process (the window server's list, front to back) and the proofs
// that pair them with the process's accessibility windows when no direct window number is
// available: by frame (windows of identical frames only when the focused one is the front one and
// all are on screen) or by the order of windows named "ChatGPT", each revalidated by a second read
// that must keep the paired windows' order. Also how a logged owner route reads. Pure functions;
// the reads that feed them belong to the router.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codex_routing/codex_log_window_snapshot.hpp"
#include "codex_routing/codex_window_order_matchers.hpp"

namespace velmora::mac {

// One window of the Codex process as the window server lists it.
struct CodexNativeWindowSnapshot {
  std::uint32_t windowID = 0;  // never 0
  CodexRect frame;             // finite, width and height above 0
  bool isOnscreen = false;
  std::optional<std::string> name;
  bool operator==(const CodexNativeWindowSnapshot&) const = default;
};

// A window server entry as read: each value absent when the list omits it.
struct CodexWindowServerEntry {
  std::optional<std::int64_t> ownerPID;
  std::optional<std::int64_t> layer;
  std::optional<std::int64_t> windowID;
  std::optional<CodexRect> bounds;
  std::optional<std::string> name;
  std::optional<bool> isOnscreen;
};

// How a logged owner route path reads: "/local/<UUID>" (the id as written), another path from "/",
// or anything else.
struct CodexLoggedRoute {
  enum class Kind { thread, nonThread, unrecognized };
  Kind kind = Kind::unrecognized;
  std::string conversationID;  // thread only
  bool operator==(const CodexLoggedRoute&) const = default;
};

namespace CodexNativeWindowPairs {
// The process's normal-layer windows in list order; entries of other processes (or of no known
// owner) are skipped, and an entry of the process without a layer, with window number 0 or
// without, or without usable bounds makes the whole list absent.
std::optional<std::vector<CodexNativeWindowSnapshot>> snapshots(std::int32_t processID,
                                                                const std::vector<CodexWindowServerEntry>& list);
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> frameOrderedPairs(
    const std::vector<CodexRect>& accessibilityFrames, std::int64_t focusedAccessibilityIndex,
    const std::vector<CodexNativeWindowSnapshot>& nativeWindows);
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> namedOrderPairs(
    const std::vector<CodexRect>& accessibilityFrames, const std::vector<std::optional<std::string>>& accessibilityTitles,
    std::int64_t focusedAccessibilityIndex, const std::vector<CodexNativeWindowSnapshot>& nativeWindows);
// The paired windows keep their order, on-screen flags, names and frames (within 1 point).
bool sameNativeWindowOrder(const std::vector<CodexNativeWindowSnapshot>& before,
                           const std::vector<CodexNativeWindowSnapshot>& after,
                           const std::set<std::uint32_t>& pairedWindowIDs);
CodexLoggedRoute loggedRoute(const CodexLogWindowSnapshot::OwnerSync& entry);
}  // namespace CodexNativeWindowPairs

}  // namespace velmora::mac
