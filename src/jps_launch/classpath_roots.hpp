#pragma once
// The two edges of the generation classpath: proving that a root the IntelliJ model names really
// is absent (no symbolic link or moved ancestor can fake it), and keeping every entry of the JPS
// builder's own class path inside the roots the builder was tested with.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::headless_jps {

Status validate_absent_generation_classpath_root(const std::filesystem::path& path, std::string_view label);
// A JAR directly in the IDE's "lib" or "plugins/java/lib", at any depth below a plugin's "lib",
// or directly in the project's Gosu or Studio plugin library.
Status validate_builder_classpath_entry(const std::filesystem::path& entry, const std::filesystem::path& ide_home,
                                        const std::filesystem::path& project_root);

}  // namespace velmora::headless_jps
