/*
 * Formats a rules path as report text through the shared path display.
 */
#include "database/generator/request.hpp"

#include "paths/display.hpp"

namespace velmora::database::generator {

std::string rules_source_text(std::filesystem::path path) { return paths::display(path); }

}  // namespace velmora::database::generator
