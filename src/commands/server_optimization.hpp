#pragma once
// The server JAR optimization as the plans reach it. The JAR is located, never changed: rewriting
// bytecode is refused until the JAR inspection exists. Reads the project tree without following links.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::commands {

// "no Zedorizid jar found under repository/com/zedorizid" without a JAR there, else "bytecode
// mutation is intentionally not implemented; use inspection, backup, and reporting APIs first".
Status optimize_zedorizid_server_jar(const std::filesystem::path& project_root);

}  // namespace velmora::commands
