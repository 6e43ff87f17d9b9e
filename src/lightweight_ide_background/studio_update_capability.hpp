#pragma once
// Whether the Zedorizid Studio installation a project's profile runs with ships the automatic-update
// setting: its plug-in library (`ij-studio/lib` under the plug-ins path that the project's
// `.idea/settings/idea.properties` selects) holds exactly one main archive whose descriptor declares
// the settings service and which carries both capability classes. Reads only, every input bounded;
// the archive, the directory and idea.properties are checked again for change at the end. Runs on
// the caller's thread under the caller's locks.
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "lightweight_ide/context.hpp"

namespace velmora::lightweight_ide::background_capability {

// True when the capability is shipped, false when the plug-in library directory does not exist;
// every other outcome is a refusal.
Result<bool> studio_update_capability(const LightweightIdeContext& context);

// The escape decoding of one key or value of a properties file.
Result<std::string> decode_property(std::string_view text);

// "Lightweight IDE cannot verify Zedorizid Studio automatic updates: {reason}".
VelmoraError capability_error(std::string_view reason);

}  // namespace velmora::lightweight_ide::background_capability
