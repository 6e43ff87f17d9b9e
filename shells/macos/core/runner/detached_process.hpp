#pragma once
// Starting a program nobody waits for: it runs in a session of its own with its standard streams
// on /dev/null, and it is not our child (an intermediate process is reaped at once), so its end
// leaves no zombie behind.

#include <expected>
#include <string>
#include <vector>

namespace velmora::mac {

// Starts `executable` with `arguments`, the caller's environment and working directory. Fails
// with the reason when the program could not be started (a missing or non-executable file).
std::expected<void, std::string> launchDetachedProcess(const std::string& executable,
                                                       const std::vector<std::string>& arguments);

}  // namespace velmora::mac
