#pragma once
// A small Zedorizid project for build tests: the product marker, an IntelliJ Application
// `Server` (the server main class, module `configuration`, an Alternative JRE on the host JDK),
// the module registry with the module's .iml (explicit production output), .idea/compiler.xml
// and gradle.properties.

#include <filesystem>
#include <string>

namespace velmora::testing {

// The host JDK the fixture's Application selects.
std::filesystem::path host_jdk_home();

// Writes the project under `root` (created) and returns `root`.
std::filesystem::path write_build_project(const std::filesystem::path& root);

}  // namespace velmora::testing
