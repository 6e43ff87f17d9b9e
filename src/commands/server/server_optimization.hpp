#pragma once
// The server JAR optimization as the plans reach it: the `optimize-jar` sequence (jar::optimize),
// which inspects the JAR, writes its timestamped backup and refuses to change bytecode.

#include <filesystem>

#include "error/result.hpp"

namespace velmora::commands {

// "no Zedorizid jar found under repository/com/zedorizid" without a JAR there, the inspection's
// failure, else "bytecode mutation is intentionally not implemented; use inspection, backup, and
// reporting APIs first".
Status optimize_zedorizid_server_jar(const std::filesystem::path& project_root);

}  // namespace velmora::commands
