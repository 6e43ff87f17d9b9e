/*
 * Adds, recognises and removes the managed exclusion block as plain text edits, and reads the
 * build script to find out whether a block is there. Appending and removing mirror each other: the
 * separator written by one is what the other cuts. Removal relies on the strict inspection, while
 * the two probes at the end settle for a single marker.
 */
#include "lightweight_ide_project/build_block.hpp"

#include <fmt/format.h>

#include "lightweight_ide_project/project_state.hpp"
#include "lightweight_ide_project/properties_registry.hpp"
#include "paths/display.hpp"

namespace velmora::lightweight_ide_project {
namespace {

// Compared byte for byte with the text in the script, so changing a character here makes blocks
// already written count as drifted.
constexpr std::string_view kBlock =
    "// VELMORA LIGHTWEIGHT IDE BEGIN: NODE MODULE EXCLUSIONS v1\n"
    "afterEvaluate {\n"
    "  idea {\n"
    "    module {\n"
    "      excludeDirs += file('deploy/resources/node_modules')\n"
    "      excludeDirs += file('webresources/node_modules')\n"
    "    }\n"
    "  }\n"
    "}\n"
    "// VELMORA LIGHTWEIGHT IDE END: NODE MODULE EXCLUSIONS v1\n";

std::size_t occurrences(std::string_view text, std::string_view needle, std::size_t& first) {
  std::size_t count = 0;
  first = std::string_view::npos;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    if (count++ == 0) first = at;
  }
  return count;
}

bool has_marker(std::string_view text) {
  return text.find(kBuildBlockBeginMarker) != std::string_view::npos ||
         text.find(kBuildBlockEndMarker) != std::string_view::npos;
}

}  // namespace

std::string_view managed_build_block() { return kBlock; }

std::filesystem::path configuration_build_script_path(const std::filesystem::path& project_root) {
  return project_root / "modules/configuration/build.gradle";
}

Result<std::optional<std::string>> read_configuration_build_script(const std::filesystem::path& project_root) {
  return read_optional_utf8(project_root, configuration_build_script_path(project_root), kBuildScriptLimit,
                            "Lightweight IDE configuration Gradle file");
}

std::string append_managed_build_block(std::string_view text) {
  // An empty script gets no separator; removal recognises this case by a begin marker at offset 0.
  if (text.empty()) return std::string(kBlock);
  return fmt::format("{}\n\n{}", text, kBlock);
}

Result<bool> inspect_managed_build_block(std::string_view text) {
  std::size_t begin = 0, end = 0;
  auto begins = occurrences(text, kBuildBlockBeginMarker, begin);
  auto ends = occurrences(text, kBuildBlockEndMarker, end);
  if (begins == 0 && ends == 0) return false;
  if (begins == 1 && ends == 1 && begin < end) {
    const auto stretch = text.substr(begin, end + kBuildBlockEndMarker.size() - begin);
    // The stretch stops at the last character of the end marker, so the block's final line feed is
    // left out of the comparison.
    if (stretch == kBlock.substr(0, kBlock.size() - 1)) return true;
    return std::unexpected(
        VelmoraError::message("Lightweight IDE node_modules exclusion block drifted; no file was changed"));
  }
  return std::unexpected(
      VelmoraError::message("Lightweight IDE found duplicate or unbalanced node_modules exclusion markers"));
}

Result<std::string> remove_managed_build_block(std::string_view text) {
  if (!TRY(inspect_managed_build_block(text))) return std::string(text);
  auto begin = text.find(kBuildBlockBeginMarker);
  std::size_t start = begin;
  if (begin != 0) {
    // Exactly the two line feeds added on appending must precede the block: `a\n` became `a\n\n\n`
    // plus the block and comes back as `a\n`.
    if (begin < 2 || text.substr(begin - 2, 2) != "\n\n") {
      return std::unexpected(
          VelmoraError::message("Lightweight IDE node_modules exclusion separator drifted; no file was changed"));
    }
    start = begin - 2;
  }
  auto stop = text.find(kBuildBlockEndMarker) + kBuildBlockEndMarker.size();
  // The line feed after the end marker belongs to the block but may be missing at the end of the
  // file.
  if (stop < text.size() && text[stop] == '\n') ++stop;
  return std::string(text.substr(0, start)) + std::string(text.substr(stop));
}

Status ensure_no_orphaned_build_marker(const std::filesystem::path& project_root) {
  auto text = TRY(read_configuration_build_script(project_root));
  // One marker is enough to refuse, so half a block is not mistaken for an untouched script.
  if (text && has_marker(*text)) {
    return std::unexpected(VelmoraError::message(
        fmt::format("Lightweight IDE found an orphaned or foreign managed block in `{}`; no file was changed",
                    paths::display(configuration_build_script_path(project_root)))));
  }
  return {};
}

Result<bool> has_ownership_artifacts(const ProjectOptimizationContext& context) {
  // A state that cannot be read or validated is returned as an error, not taken as absent.
  if (TRY(read_state(context))) return true;
  auto text = TRY(read_configuration_build_script(context.project_root));
  return text && has_marker(*text);
}

}  // namespace velmora::lightweight_ide_project
