#pragma once
// What the failure-details sheet shows for a server action alert: the alert's own details, or a
// summary made from its title and message, and the chips under the title.

#include <optional>
#include <string>

#include "store/confirmations.hpp"

namespace velmora::mac::CommandFailureDetailsPresentation {

CommandFailureDetails effectiveDetails(const ServerActionSafetyAlert& alert);
// "Exit N" when the details have an exit status.
std::optional<std::string> exitChip(const CommandFailureDetails& details);
// "N line" or "N lines".
std::string lineCountChip(const CommandFailureDetails& details);

inline const std::string memorySettingPath = "Settings > Workspace > Build and Server Startup";
inline const std::string memorySwitchTitle = "Block Build, tests and server start when memory is low";
inline const std::string memorySwitchNote =
    "Turning this off lets Build, RAvuz tests and required before-launch compilation run without memory-capacity "
    "checks. The server starts only after the required Build succeeds. Failed operations are not retried "
    "automatically.";

}  // namespace velmora::mac::CommandFailureDetailsPresentation
