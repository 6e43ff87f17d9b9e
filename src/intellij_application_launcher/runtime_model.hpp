#pragma once
// The parts of a project's IntelliJ model that decide what a module is built into and run from:
// the module registry (.idea/modules.xml), module files and class-root URLs, read under fixed
// bounds with every path tested for links and containment. Unsupported constructs are refused by
// name, never guessed. Reads the file system only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::intellij_application_launcher {

inline constexpr std::uint64_t kModuleRegistryBound = 4'194'304;
inline constexpr std::uint64_t kModuleFileBound = 16'777'216;

// Module name to the canonical path of its `.iml` file, 1 to 256 modules.
using ModuleRegistry = std::map<std::string, std::filesystem::path>;

// 1 to 256 bytes, each an ASCII letter, digit, `-`, `.` or `_`.
bool is_supported_module_name(std::string_view name) noexcept;
// Fails with "IntelliJ module name `{}` is outside the supported runtime model".
Status require_supported_module_name(std::string_view name);

// The value when present and not blank after trimming (the untrimmed value is returned), else
// "IntelliJ {label} is missing required `{name}`".
Result<std::string> required_attribute(const xml_metadata::Node& element, std::string_view name,
                                       std::string_view label);

// A directory reached without a final link, canonicalised; else "{label} `{path}` is not a
// regular non-symlink directory".
Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path, std::string_view label);

// A regular file (not a link) of at most `bound` bytes read whole as UTF-8; else "{label}
// `{path}` is not a bounded regular file". Invalid UTF-8 is an I/O failure.
Result<std::string> read_bounded_regular_utf8(const std::filesystem::path& path, std::uint64_t bound,
                                              std::string_view label);

// The registry of the canonical project root.
Result<ModuleRegistry> read_module_registry(const std::filesystem::path& project_root);

// The absolute, not yet canonical path of a "file://" or "jar://…!/" class-root URL with
// $PROJECT_DIR$ and $MODULE_DIR$ substituted; any other macro, scheme or shape is refused.
Result<std::filesystem::path> resolve_class_root(std::string_view url, const std::filesystem::path& project_dir,
                                                 const std::filesystem::path& module_dir, std::string_view label);

// The module file's document, read as "IntelliJ module model" (16 MiB) and parsed.
Result<xml_metadata::Document> read_module_model(const std::filesystem::path& module_file);

// Whether `path` lies inside `directory`, component by component (the directory itself counts).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& directory);

}  // namespace velmora::intellij_application_launcher
