#pragma once
// One `ideScript` command to the exact Studio process over the command endpoint it publishes
// in the project-local profile: the Unix command socket (packets) or the older loopback
// listener (Java modified UTF-8 frames with its token). One connection, at most one command,
// no retry and no other route. Every wait before delivery re-checks the admission at least
// every 50 ms; the delivery-started flag is set just before the first command byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide_runtime/ide_script_endpoint.hpp"
#include "native_build_forwarding/prepared_build.hpp"
#include "rt/deadline.hpp"

namespace velmora::native_build_forwarding {

struct IdeScriptReply {
  std::int32_t exit_code = 0;
  std::optional<std::string> message;
};

struct IdeScriptTransportRun {
  const PreparedIdeScriptForwarder* endpoint = nullptr;
  std::uint32_t ide_pid = 0;
  ide_runtime::ValidatedIdeScriptProfile profile;
  std::filesystem::path project_root;
  std::filesystem::path script_path;
  NativePreForwardAdmission admission;
  DeliveryStartedFlag delivery_started;
  // Every wait also ends here (the caller's overall limit) or at a stop request.
  rt::Deadline overall = rt::Deadline::never();
  std::stop_token stop;
};

Result<IdeScriptReply> run_macos_ide_script_forwarder(const IdeScriptTransportRun& run);

// The live endpoint must be the expected one: "project-local IntelliJ command endpoint
// disappeared before ideScript forwarding", the inspection's refusal, or "... changed ...".
Status require_current_macos_ide_script_endpoint(std::uint32_t pid, const ide_runtime::ValidatedIdeScriptProfile& profile,
                                                 const PreparedIdeScriptForwarder& expected);

// The connected Unix peer is this user's process `pid` (its credentials from the socket).
Status require_connected_macos_unix_ide_script_peer(int fd, std::uint32_t pid);
// The connection is 127.0.0.1 to 127.0.0.1:port, and the Studio pid holds its far end.
Status require_connected_macos_legacy_ide_script_peer(int fd, const ide_runtime::LegacyIdeScriptEndpoint& endpoint);

// The single pid whose "n" line names peer->local in lsof -Fpn output; nothing for none or several.
std::optional<std::uint32_t> parse_macos_lsof_tcp_connection_owner(std::string_view output, std::string_view peer,
                                                                   std::string_view local);

}  // namespace velmora::native_build_forwarding
