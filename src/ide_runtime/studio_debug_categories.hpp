#pragma once
// Studio debug log categories: the levels and their verbosity, the entry syntax users and the
// legacy PropertyService keys write ("#name", "name:trace"), the merge rule (the more verbose
// level survives), the obsolete cancel categories and the former permanent defaults that the
// engine retires wherever it meets them. Pure; nothing here fails.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::ide_runtime {

// Category name (exact bytes, no leading "#") to level text, in byte order of the name.
using StudioDebugCategories = std::map<std::string, std::string>;

// "ALL", "DEBUG" or "TRACE" for a text that is exactly one of them once trimmed and ASCII
// upper-cased; nothing otherwise.
std::optional<std::string> normalize_debug_log_level(std::string_view level);

// Inserts an absent category with the given text; replaces a present one only when the given
// level is strictly more verbose (DEBUG 1 < TRACE 2 < ALL 3; a text that is no level counts as
// DEBUG). The stored text is the one given.
void merge_studio_debug_category(StudioDebugCategories& categories, std::string_view category, std::string_view level);

// One entry: an optional single leading "#" (a "##" start is kept), the name and an optional
// ":trace"/":all"/":debug" suffix (ASCII case ignored). Without a suffix the level is the
// default normalised, or DEBUG. Nothing for an entry without a name.
struct StudioDebugCategoryEntry {
  std::string category;
  std::string level;
  bool operator==(const StudioDebugCategoryEntry&) const = default;
};
std::optional<StudioDebugCategoryEntry> parse_studio_debug_log_category(std::string_view entry,
                                                                        std::string_view default_level);

// Every entry of a category text (lines, each split at "," and ";") merged in text order.
void merge_studio_debug_category_text(StudioDebugCategories& categories, const std::optional<std::string_view>& text,
                                      std::string_view default_level);

// Removes the obsolete cancel categories, whatever their level.
void remove_obsolete_studio_cancel_debug_categories(StudioDebugCategories& categories);

namespace logging_policy {

// The former permanent defaults in IntelliJ's entry form ("#name", "#name:trace"), in their order.
std::span<const std::string_view> retired_default_debug_category_entries();

// Removes each former permanent default that still carries exactly its default level ("DEBUG"
// or "TRACE"); true when anything was removed.
bool retire_default_debug_categories(StudioDebugCategories& categories);

}  // namespace logging_policy
}  // namespace velmora::ide_runtime
