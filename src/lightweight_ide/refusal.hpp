#pragma once
// Helpers the module's sources share for their refusals (internal to the module).

#include <filesystem>
#include <string>

#include "error/error.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide::detail {

inline VelmoraError refusal(std::string text) { return VelmoraError::message(std::move(text)); }

inline std::string shown(const std::filesystem::path& path) { return paths::display(path); }

// The JSON reader's own text of a decoding failure, without the display's "json error: ".
inline std::string json_reader_text(const VelmoraError& error) {
  if (const auto* json = error.as<VelmoraError::Json>()) return json->error.text();
  return error.text();
}

}  // namespace velmora::lightweight_ide::detail
