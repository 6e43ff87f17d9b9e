#pragma once
// The build controller's embedded source and the one line by which it reports a failure:
// "VLJPS", a tab, "FAILURE", a tab, then the text in unpadded base64url.

#include <string>
#include <string_view>

namespace velmora::headless_jps {

inline constexpr std::string_view CONTROLLER_FAILURE_PREFIX = "VLJPS\tFAILURE\t";

// The embedded controller source, byte for byte.
std::string_view controller_source();

// The failure text of a controller failure line; empty for a line without the prefix, and
// "JPS controller reported an undecodable failure" for a payload that is not base64url UTF-8.
std::string decode_controller_failure(std::string_view line);

}  // namespace velmora::headless_jps
