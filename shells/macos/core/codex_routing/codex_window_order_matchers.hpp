#pragma once
// Exact pairs between the three views of the Codex app's windows that share no identifier: the
// log's renderer window ids (growing with creation order), the Accessibility window list (front to
// back, titles and frames) and the window server's native windows (front to back, number, name,
// on-screen flag, frame). Each matcher answers a pairing only when the evidence leaves no doubt,
// and none otherwise, so the window router fails closed. Two frames match when x, y, width and
// height each differ by at most 1 point. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::mac {

// A rectangle in points (origin at the top left as the window list reports it).
struct CodexRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CodexRect&) const = default;
};

struct CodexWindowCreationOrderPair {
  std::int64_t rendererWindowID = 0;
  std::uint32_t nativeWindowID = 0;
  bool operator==(const CodexWindowCreationOrderPair&) const = default;
};
struct CodexNativeWindowFrameCandidate {
  std::uint32_t windowID = 0;
  CodexRect frame;
  bool operator==(const CodexNativeWindowFrameCandidate&) const = default;
};
struct CodexAccessibilityNativeWindowPair {
  std::int64_t accessibilityWindowIndex = 0;
  std::uint32_t nativeWindowID = 0;
  bool operator==(const CodexAccessibilityNativeWindowPair&) const = default;
};
struct CodexNativeWindowNameCandidate {
  std::uint32_t windowID = 0;
  std::optional<std::string> name;
  bool isOnscreen = false;
  bool operator==(const CodexNativeWindowNameCandidate&) const = default;
};
struct CodexNativeWindowSequenceCandidate {
  std::uint32_t windowID = 0;
  CodexRect frame;
  bool isOnscreen = false;
  std::optional<std::string> name;
  bool operator==(const CodexNativeWindowSequenceCandidate&) const = default;
};

// Pairs renderer ids with native numbers by creation order (both ascending), anchored on one pair
// already proven: none unless the lists are equally long, free of repeats, not negative, and the
// anchor stands at the same position in both.
namespace CodexWindowCreationOrderMatcher {
std::optional<std::vector<CodexWindowCreationOrderPair>> match(const std::vector<std::int64_t>& rendererWindowIDs,
                                                               const std::vector<std::uint32_t>& nativeWindowIDs,
                                                               const CodexWindowCreationOrderPair& anchor);
}

namespace CodexWindowFrameOrderMatcher {
inline constexpr double frameTolerance = 1;
// Pairs each Accessibility window with the native window of its frame; windows of identical frames
// are paired by stacking order. One pair per Accessibility window, in ascending index.
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> match(
    const std::vector<CodexRect>& accessibilityFrames,
    const std::vector<CodexNativeWindowFrameCandidate>& nativeWindowsFrontToBack);
}

namespace CodexWindowNameOrderMatcher {
inline constexpr const char* defaultExpectedTitle = "ChatGPT";
inline constexpr double frameMatchTolerance = 1;
// Pairs by order when every Accessibility window carries the expected title, the focused one is
// the front one, and the native windows named so are as many (the front one on screen).
std::optional<std::vector<CodexAccessibilityNativeWindowPair>> match(
    const std::vector<std::string>& accessibilityTitles, std::int64_t focusedAccessibilityIndex,
    const std::vector<CodexNativeWindowNameCandidate>& nativeWindowsFrontToBack, const std::string& expectedTitle);
// Name order is allowed only when frame order cannot possibly work: equally long, usable frames on
// both sides, and no Accessibility frame matching any named native frame.
bool canUseFallback(const std::vector<CodexRect>& accessibilityFrames, const std::vector<CodexRect>& nativeNamedFrames);
}

namespace CodexWindowNameSequenceStability {
inline constexpr const char* defaultExpectedName = "ChatGPT";
inline constexpr double frameTolerance = 1;
// Whether the sequence of windows named `expectedName` is the same in both snapshots: number,
// name, on-screen flag and frame, position by position. Unnamed windows do not count.
bool isStable(const std::vector<CodexNativeWindowSequenceCandidate>& before,
              const std::vector<CodexNativeWindowSequenceCandidate>& after, const std::string& expectedName);
}

struct CodexWindowPresentationScan {
  enum class Kind { uniqueMatch, noMatch, incomplete };
  Kind kind = Kind::incomplete;
  std::int32_t processID = 0;   // uniqueMatch only
  std::int64_t windowIndex = 0;  // uniqueMatch only
  static CodexWindowPresentationScan uniqueMatch(std::int32_t processID, std::int64_t windowIndex) {
    return {Kind::uniqueMatch, processID, windowIndex};
  }
  static CodexWindowPresentationScan noMatch() { return {Kind::noMatch, 0, 0}; }
  static CodexWindowPresentationScan incomplete() { return {Kind::incomplete, 0, 0}; }
  bool operator==(const CodexWindowPresentationScan&) const = default;
};

enum class CodexWindowPresentationRoutingDecision { focusExistingWindow, targetAbsent, failClosed };

namespace CodexWindowPresentationRoutingPolicy {
// Focus when both scans found the same window, absent when neither found one, else fail closed.
CodexWindowPresentationRoutingDecision decision(const CodexWindowPresentationScan& initial,
                                                const CodexWindowPresentationScan& revalidated,
                                                bool nativeWindowIdentityIsStable, bool processGenerationIsStable);
}

// Shared by the window matchers and the binding check.
namespace CodexWindowFrames {
// Each of x, y, width and height within `tolerance`.
bool match(const CodexRect& a, const CodexRect& b, double tolerance);
// Finite origin and size, the size at least 0 (or above 0 when `positiveSize`).
bool isUsable(const CodexRect& frame, bool positiveSize);
// Empty, or only white space and line breaks.
bool isBlank(const std::string& text);
// Equal to itself without leading and trailing white space and line breaks, and not empty.
bool isTrimmedNonEmpty(const std::string& text);
}  // namespace CodexWindowFrames

}  // namespace velmora::mac
