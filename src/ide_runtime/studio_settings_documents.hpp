#pragma once
// The two Studio settings documents the engine edits before Studio starts, both in the
// configuration directory's options folder: other.xml, whose PropertyService component holds
// the IDE's string properties as JSON (Power Save Mode and the legacy debug-log keys), and
// log-categories.xml, whose Logs.Categories component holds the debug log categories. A render
// is a pure text transformation: exactly one component is rewritten (or added before the last
// </application>), every other byte stays, and an unchanged state gives the input back as it
// was. The path argument only names the document in messages.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// "<application>\n</application>\n": what a missing or blank document is read as.
inline constexpr std::string_view kEmptyStudioSettingsDocument = "<application>\n</application>\n";

// The new log-categories.xml: the obsolete cancel categories and the former permanent
// defaults retired, then each requested category text merged at DEBUG.
[[nodiscard]] Result<std::string> render_studio_debug_log_categories_xml(std::string_view existing,
                                                                         std::span<const std::string> requested,
                                                                         const std::filesystem::path& path);

// The new other.xml: Power Save Mode set ("power.save.mode" = "true") or cleared when a value is
// given, and the three legacy debug keys migrated the same way.
[[nodiscard]] Result<std::string> render_studio_legacy_debug_log_settings_other_xml(
    std::string_view existing, std::optional<bool> power_save_mode, std::span<const std::string> requested,
    const std::filesystem::path& path);

}  // namespace velmora::ide_runtime
