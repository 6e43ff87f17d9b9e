#pragma once
// The build-file phases of the Studio profile scan (internal to the scan).

#include <filesystem>

#include "ide_runtime/launch_profile.hpp"

namespace velmora::ide_runtime::detail {

// modules/script/gw-build.gradle: the IntelliJ build of its three version properties and the
// Gosu version's IntelliJ branch.
void scan_gw_build_gradle(const std::filesystem::path& project_root, StudioProfileDefaults& defaults);

// idea/build.txt, then pom.xml's first idea.version element.
void scan_legacy_build_numbers(const std::filesystem::path& project_root, StudioProfileDefaults& defaults);

}  // namespace velmora::ide_runtime::detail
