/*
 * Turns the state of a log window into display text and holds no changing state itself. The
 * connection status selects a fixed set of labels, the account state selects a sentence, and a
 * transcript snapshot supplies the footer figures, whose byte count goes through the byte
 * formatter. Both states are variants, taken apart by std::visit and a chain of compile-time type
 * tests whose last branch takes whatever was not named. The remaining functions compare a target
 * or a selected Application with project entries and give a fallback title, or no target, when
 * nothing matches.
 */
#include "server_ops/server_log_viewer_presentation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "overview/overview_process_grouping.hpp"
#include "text/text.hpp"

namespace velmora::mac {

// The texts in the result are views of string literals, which live as long as the program. A text
// assembled at run time would dangle once this function returns.
ServerLogStatusPresentation ServerLogStatusPresentation::of(const ServerLogViewerStatus& status) {
  using S = ServerLogViewerStatus;
  using C = ServerLogStatusColor;
  // The closing else stands for Waiting, so a new alternative in the variant would compile without
  // complaint and be shown as waiting until it gets its own branch.
  return std::visit(
      [](const auto& value) -> ServerLogStatusPresentation {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, S::Unverifiable>) {
          return {"Unverifiable",
                  "exclamationmark.triangle",
                  C::orange,
                  "Server instance is unverifiable",
                  "Engine could not provide an exact process-instance marker, so the viewer stayed disconnected.",
                  false};
        } else if constexpr (std::is_same_v<T, S::Ambiguous>) {
          return {"Ambiguous",
                  "exclamationmark.triangle",
                  C::orange,
                  "Server identity is ambiguous",
                  "A unique server process could not be selected safely.",
                  false};
        } else if constexpr (std::is_same_v<T, S::Connecting>) {
          return {"Connecting",
                  "arrow.triangle.2.circlepath",
                  C::orange,
                  "Connecting to server log…",
                  "Engine is validating the exact PID and its current-launch log source.",
                  false};
        } else if constexpr (std::is_same_v<T, S::Streaming>) {
          return {"Live",
                  "dot.radiowaves.left.and.right",
                  C::green,
                  "Waiting for the first log line…",
                  "The source is attached and the viewer is following new output.",
                  false};
        } else if constexpr (std::is_same_v<T, S::Ended>) {
          // The pid and reason inside the value are not used, so every ended stream gets the same
          // empty-state text.
          return {"Ended",
                  "stop.circle",
                  C::secondary,
                  "No log lines were received",
                  "The selected launch ended before it emitted a visible line.",
                  true};
        } else if constexpr (std::is_same_v<T, S::Failed>) {
          return {"Unavailable",
                  "xmark.octagon",
                  C::red,
                  "Logs are unavailable",
                  "The viewer did not fall back to a different process or log file.",
                  true};
        } else {
          return {"Waiting",
                  "clock",
                  C::secondary,
                  "Waiting for server…",
                  "This window will connect when the selected Application starts.",
                  false};
        }
      },
      status.value);
}

namespace ServerLogViewerPresentation {

std::string accessMessage(const AccountAuthState& state) {
  using A = AccountAuthState;
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, A::Authenticated>) {
          // An authenticated account cannot be the cause, so the text speaks of the viewer and
          // does not ask for a sign-in.
          return "The local log viewer is temporarily unavailable.";
        } else if constexpr (std::is_same_v<T, A::NetworkUnavailableWithCachedSession>) {
          return "Account access could not be verified. The log stream is paused and will reconnect after "
                 "verification succeeds.";
        } else if constexpr (std::is_same_v<T, A::Checking>) {
          return "Account access is being checked. This window will reconnect when access is restored.";
        } else {
          // Every account state not named above ends here and is asked to sign in.
          return "Sign in from the main window to reconnect this local log viewer.";
        }
      },
      state.value);
}

std::string displayProjectName(const ServerLogViewerTarget& target, const std::vector<IdeDiscoveryEntry>& entries) {
  for (const auto& entry : entries) {
    // Only the entry's path is normalized; the target's root is compared as it stands, so it must
    // already be in normalized form to match.
    if (OverviewProcessGrouping::normalizedProjectPath(entry.projectRoot()) != target.projectRoot()) continue;
    const auto name = text::trim(entry.displayName());
    if (!name.empty()) return std::string(name);
    // The first entry with this root decides: when its name is blank, later entries are not
    // consulted and the target's own title is used.
    break;
  }
  return target.displayTitle();
}

// Counts below 1024 are written exactly; larger ones are divided by 1024 until they fit a unit.
// For example, 1,572,864 bytes is 1536 KB, which becomes 1.5 and reads "1.5 MB".
std::string memoryStyleByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  // The largest 64-bit count is just under 16 EB, so the list cannot run out of units.
  static constexpr std::array<std::string_view, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  for (;;) {
    // KB has no decimals, MB one, larger units two. The precision also moves the switch to the
    // next unit: 1023.94 MB stays "1023.9 MB", while 1023.96 MB rounds to 1024.0 and moves on to
    // GB.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const double scale = std::pow(10.0, decimals);
    // A value that rounds up to 1024 is shown in the next unit.
    if (std::round(value * scale) / scale >= 1024.0 && unit + 1 < units.size()) {
      // 1,048,575 bytes is about 1023.999 KB, which would print as "1024 KB"; dividing once more
      // gives "1 MB".
      value /= 1024.0;
      ++unit;
      continue;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string number = buffer;
    // Trailing zeros of the fraction are not shown ("2 MB", not "2.0 MB").
    if (number.find('.') != std::string::npos) {
      while (number.back() == '0') number.pop_back();
      // "2.00" is cut to "2." and then to "2". Whole numbers skip this block, or "10 KB" would
      // lose its zero.
      if (number.back() == '.') number.pop_back();
    }
    return number + " " + std::string(units[unit]);
  }
}

Footer footer(std::optional<std::uint32_t> pid, const std::optional<ServerLogTranscriptSnapshot>& snapshot,
              const std::optional<std::string>& sourceLabel) {
  Footer out;
  if (pid) out.pid = "PID " + std::to_string(*pid);
  // Before the first snapshot the footer shows zero lines and "Zero KB" instead of leaving the
  // figures out.
  const std::int64_t lines = snapshot ? snapshot->lineCount : 0;
  out.lines = std::to_string(lines) + " lines";
  // The count is signed, so it is raised to zero before the cast; a negative one would wrap to a
  // huge unsigned number.
  out.bytes = memoryStyleByteCount(
      snapshot ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, snapshot->contentByteCount)) : 0);
  if (snapshot && snapshot->droppedLineCount > 0)
    out.dropped = std::to_string(snapshot->droppedLineCount) + " earlier lines dropped";
  out.source = sourceLabel;
  return out;
}

std::optional<ServerLogViewerTarget> projectLogTarget(const IdeDiscoveryEntry& project, bool isServerStarting,
                                                      const std::vector<ProcessScanEntry>& servers,
                                                      const std::optional<std::string>& selectedApplicationName) {
  // A starting server has no process in the list yet, so either condition is enough.
  if (!isServerStarting && servers.empty()) return std::nullopt;
  if (!selectedApplicationName) return std::nullopt;
  const std::string application(text::trim(*selectedApplicationName));
  const auto& selectable = project.selectableApplications();
  // The comparison is exact and case-sensitive, made with the trimmed name that also goes into the
  // target.
  if (std::find(selectable.begin(), selectable.end(), application) == selectable.end()) return std::nullopt;
  return ServerLogViewerTarget::make(project.projectRoot(), application, project.displayName());
}

}  // namespace ServerLogViewerPresentation

}  // namespace velmora::mac
