#pragma once
// The cut applied to a build outcome's text when a broker response would not fit its line:
// head and tail around a marker line, at most 262,144 bytes in all, cut at UTF-8 boundaries.

#include <string>

namespace velmora::headless_jps {

inline constexpr std::string_view kResponseTruncationMarker =
    "\n[Velmora truncated broker diagnostic to fit response limit]\n";
inline constexpr std::size_t kBrokerDiagnosticLimit = 262'144;

void truncate_broker_build_diagnostic(std::string& text);

}  // namespace velmora::headless_jps
