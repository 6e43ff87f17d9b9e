#pragma once
// The texts a server-log window shows for its model's state: the status's capsule, symbol, colour
// and empty state, the signed-out message, the footer's figures, the window's title, and which
// project row offers a log button for which Application.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_auth_state.hpp"
#include "engine_client/ide_discovery_snapshot.hpp"
#include "engine_client/process_scan_records.hpp"
#include "server_ops/server_log_stream.hpp"
#include "server_ops/server_log_transcript.hpp"
#include "server_ops/server_log_viewer_model.hpp"

namespace velmora::mac {

enum class ServerLogStatusColor { orange, green, red, secondary };

struct ServerLogStatusPresentation {
  std::string_view capsuleTitle, systemImage;
  ServerLogStatusColor color = ServerLogStatusColor::secondary;
  std::string_view emptyStateHeadline, emptyStateMessage;
  bool offersRetry = false;  // ended and failed

  static ServerLogStatusPresentation of(const ServerLogViewerStatus& status);
};

namespace ServerLogViewerPresentation {

inline constexpr std::string_view tabbingIdentifier = "Velmora.ServerLogs";
inline constexpr std::string_view accessTitle = "Server Logs Unavailable";

// Why the window shows no log while the account is in this state.
std::string accessMessage(const AccountAuthState& state);

// The first overview entry of the target's root with a name that is not blank, else the target's
// own title.
std::string displayProjectName(const ServerLogViewerTarget& target, const std::vector<IdeDiscoveryEntry>& entries);

// A byte count in binary units: "Zero KB", "512 bytes", "1.5 MB".
std::string memoryStyleByteCount(std::uint64_t bytes);

struct Footer {
  std::optional<std::string> pid;  // "PID 42"
  std::string lines;               // "12 lines"
  std::string bytes;
  std::optional<std::string> dropped;  // how many of the oldest lines the storage bound gave up
  std::optional<std::string> source;
};
Footer footer(std::optional<std::uint32_t> pid, const std::optional<ServerLogTranscriptSnapshot>& snapshot,
              const std::optional<std::string>& sourceLabel);

// A project row's log target: while its server starts or runs, for the selected Application when
// it is one the project offers.
std::optional<ServerLogViewerTarget> projectLogTarget(const IdeDiscoveryEntry& project, bool isServerStarting,
                                                      const std::vector<ProcessScanEntry>& servers,
                                                      const std::optional<std::string>& selectedApplicationName);

}  // namespace ServerLogViewerPresentation

}  // namespace velmora::mac
