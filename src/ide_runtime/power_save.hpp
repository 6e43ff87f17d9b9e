#pragma once
// The Studio Power Save Mode a project's local Studio profile records: the "power.save.mode"
// string property of the PropertyService component of options/other.xml in the project's
// Studio configuration directory. Reads only; strict about the file's kind and its XML and JSON
// syntax, lenient about the payload's shape.

#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// On, off or none (no file, a blank file, no component, no payload, no such property or a value
// that is neither a boolean nor "true"/"false"). Fails with the configuration directory's
// refusal, "refusing to read Studio Power Save Mode through non-plain file `{}`", the Io error
// of reading, "failed to parse Studio settings file `{}`: {}", "Studio settings file `{}` must
// have an <application> root", "Studio settings file `{}` contains multiple PropertyService
// components" or "failed to parse Studio PropertyService JSON in `{}`: {}".
Result<std::optional<bool>> detect_project_power_save_mode(const std::filesystem::path& project_root);

// The same for options/other.xml under an already resolved Studio configuration directory.
Result<std::optional<bool>> detect_power_save_mode_in_config_dir(const std::filesystem::path& config_dir);

}  // namespace velmora::ide_runtime
