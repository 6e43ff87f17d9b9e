#pragma once
// Helpers the module's sources share for their refusals (internal to the module).

#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide::detail {

inline VelmoraError refusal(std::string text) { return VelmoraError::message(std::move(text)); }

inline std::string shown(const std::filesystem::path& path) { return paths::display(path); }

}  // namespace velmora::lightweight_ide::detail
