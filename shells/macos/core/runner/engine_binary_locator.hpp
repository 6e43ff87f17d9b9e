#pragma once
// Finds the engine executable: the VELMORA_CLI_PATH override, the engine inside the bundle's
// helper app, the bundle's auxiliary executable, or a development build above the current
// directory (a source tree with CMakeLists.txt and the engine at build/src/main/Velmora). No
// state, no cache: every call looks at the file system anew.

#include <map>
#include <string>

#include "platform/app_bundle.hpp"
#include "runner/engine_command.hpp"

namespace velmora::mac::EngineBinaryLocator {

inline constexpr std::string_view executableName = "Velmora";
inline constexpr std::string_view helperBundleName = "VelmoraHelper.app";
inline constexpr std::string_view canonicalOverrideEnvironmentKey = "VELMORA_CLI_PATH";

// The standardised path of an executable engine, or binaryNotFound / binaryNotExecutable.
// `currentDirectory` also anchors a relative override.
std::expected<std::string, EngineCommandError> resolve(const std::map<std::string, std::string>& environment,
                                                       const AppBundle& bundle, const std::string& currentDirectory);

// The process's environment and current directory, as callers pass them.
std::map<std::string, std::string> processEnvironment();
std::string currentDirectoryPath();

}  // namespace velmora::mac::EngineBinaryLocator
