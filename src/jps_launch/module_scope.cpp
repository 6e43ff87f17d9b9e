/*
 * Computes which modules are reachable from a set of seed modules. It gives every module file a
 * position, reads the files into a bit matrix whose row is the depending module and whose column
 * is its dependency, then walks the matrix from the seeds with an explicit stack. The whole model
 * is read before the seeds are looked up, so a malformed entry fails the call even in a module the
 * seeds never reach.
 */
#include "jps_launch/module_scope.hpp"

#include <fmt/format.h>

#include <bitset>
#include <map>
#include <utility>

#include "jps_launch/application_scope.hpp"
#include "jps_launch/model_paths.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps::module_scope {
namespace fs = std::filesystem;

Result<std::vector<std::string>> expand(const fs::path& project_root, const std::vector<std::string>& seeds,
                                        bool include_runtime) {
  if (seeds.empty() || seeds.size() > MAX_MODULES)
    return VelmoraError::message("JPS module dependency seeds are invalid");
  const auto files = application_scope::module_files(project_root);
  if (!files) return VelmoraError::message(files.error().text);
  // This must come before the matrix is filled: positions index bitsets of MAX_MODULES bits, so
  // the highest one allowed is 255.
  if (files->size() > MAX_MODULES) {
    return VelmoraError::message("IntelliJ module dependency model exceeds the capability bound");
  }
  std::map<std::string, std::pair<std::size_t, fs::path>> registry;
  for (std::size_t position = 0; position < files->size(); ++position) {
    std::string name = TRY(idea_module_name((*files)[position]));
    // Order entries refer to modules by name alone, so two files with the same stem in different
    // directories would make an edge ambiguous.
    if (registry.contains(name)) {
      return VelmoraError::message(fmt::format("IntelliJ module registry repeats module identity `{}`", name));
    }
    registry.emplace(std::move(name), std::pair{position, (*files)[position]});
  }
  std::vector<std::bitset<MAX_MODULES>> matrix(files->size());
  for (const auto& [name, entry] : registry) {
    const auto& [position, file] = entry;
    const std::string text = TRY(read_bounded_regular_utf8(file, "IntelliJ module dependency model"));
    const auto document = xml_metadata::parse(text);
    if (!document) {
      return VelmoraError::message(fmt::format("invalid `{}`: {}", paths::display(file), document.error().text()));
    }
    for (const xml_metadata::Node node : document->root().descendants()) {
      if (!node.is_element() || node.local_name() != "orderEntry" || node.attribute("type") != "module") continue;
      const auto target = node.attribute("module-name");
      if (!target || target->empty() || target->size() > 256 || !is_manifest_safe_name(*target)) {
        return VelmoraError::message(fmt::format("IntelliJ module `{}` has an invalid module order entry", name));
      }
      const auto scope = TRY(parse_idea_module_dependency_scope(node.attribute("scope"), name));
      const auto found = registry.find(std::string(*target));
      if (found == registry.end()) {
        return VelmoraError::message(
            fmt::format("IntelliJ module `{}` references unresolved module `{}`", name, *target));
      }
      // Skipped only after the target was resolved, so a runtime entry naming an unknown module is
      // still an error. If another entry for the same target has a different scope, that one still
      // sets the bit.
      if (scope == IdeaModuleDependencyScope::Runtime && !include_runtime) continue;
      matrix[position].set(found->second.first);
    }
  }
  std::bitset<MAX_MODULES> marked;
  std::vector<std::size_t> stack;
  for (const std::string& seed : seeds) {
    const auto found = registry.find(seed);
    if (found == registry.end()) {
      return VelmoraError::message(
          fmt::format("selected JPS module `{}` is absent from the IntelliJ module model", seed));
    }
    // Marking on push rather than on pop keeps a repeated seed from being stacked twice.
    if (!marked.test(found->second.first)) {
      marked.set(found->second.first);
      stack.push_back(found->second.first);
    }
  }
  // A module is stacked once at most, so cycles end. With a -> b -> a and seed a, popping a marks
  // and pushes b; popping b finds a already marked, and the stack is empty.
  while (!stack.empty()) {
    const std::size_t position = stack.back();
    stack.pop_back();
    for (std::size_t next = 0; next < files->size(); ++next) {
      if (matrix[position].test(next) && !marked.test(next)) {
        marked.set(next);
        stack.push_back(next);
      }
    }
  }
  std::vector<std::string> closure;
  // The registry is ordered by name, so walking it yields the sorted result without a separate
  // sort.
  for (const auto& [name, entry] : registry) {
    if (marked.test(entry.first)) closure.push_back(name);
  }
  return closure;
}

}  // namespace velmora::headless_jps::module_scope
