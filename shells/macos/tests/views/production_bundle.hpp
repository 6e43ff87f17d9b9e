#pragma once
// A copy of the built app made a trusted stable distribution for the view tests that run the
// production app against the fake account service.

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "digest/sha256.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac::testing {

// A copy of the built app as a trusted production bundle for `origin`: the stable flag, the origin
// in Info.json, and a root-owned manifest of the executable, the engine helper and Info.json.
inline std::filesystem::path productionBundle(const std::filesystem::path& root, const std::string& origin) {
  const std::filesystem::path contents = root / "Velmora.app/Contents";
  const std::filesystem::path executable = contents / "MacOS/VelmoraMac";
  std::filesystem::create_directories(executable.parent_path());
  std::filesystem::copy_file(macBundleDir() + "/Contents/MacOS/VelmoraMac", executable);
  const std::filesystem::path helper = contents / "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora";
  std::filesystem::create_directories(helper.parent_path());
  std::filesystem::copy_file(engineBinary(), helper);
  writeFile(contents / "Info.json",
                     nlohmann::json({{"CFBundleIdentifier", "com.dunmere.velmora"},
                           {"CFBundleExecutable", "VelmoraMac"},
                           {"VelmoraStableDistributionBuild", true},
                           {"VelmoraAccountServiceOrigin", origin}})
                         .dump());
  nlohmann::json executables;
  for (const char* file : {"MacOS/VelmoraMac", "Helpers/VelmoraHelper.app/Contents/MacOS/Velmora", "Info.json"})
    executables[file] = digest::sha256_hex(readFile(contents / file));
  const std::filesystem::path manifest = contents / "CodeSignature/manifest.json";
  writeFile(manifest, nlohmann::json({{"executables", executables}}).dump());
  ::chmod(manifest.c_str(), 0644);
  return executable;
}

}  // namespace velmora::mac::testing
