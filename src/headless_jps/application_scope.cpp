/*
 * Supplies checks for working out which modules an application covers: it reads the module files
 * registered in a project's .idea/modules.xml, queues modules for a bounded dependency walk, maps
 * dependency scope names and classifies a path on disk. The steps share no state; the walk's
 * visited set and work queue belong to the caller. Input that breaks a rule or a bound is refused
 * with an error, not skipped or cut short.
 */
#include "headless_jps/application_scope.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "error/io_error.hpp"
#include "headless_jps/broker_paths.hpp"
#include "headless_jps/build_process_metadata.hpp"
#include "headless_jps/model_paths.hpp"
#include "headless_jps/path_root_index.hpp"
#include "headless_jps/private_files.hpp"
#include "headless_jps/stable_fingerprint.hpp"
#include "paths/display.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::headless_jps {
namespace fs = std::filesystem;

namespace application_scope {
namespace {

constexpr std::size_t kMaxModules = 4'096;
constexpr std::size_t kMaxTraversal = 512;

std::unexpected<ModuleFilesFailure> invalid(std::string text) {
  return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Invalid, std::move(text)});
}
// Used when modules.xml cannot be read or a listed module file cannot be resolved. Faults in the
// registry's content, such as bad XML or a missing filepath, are Invalid instead.
std::unexpected<ModuleFilesFailure> unreadable(const VelmoraError& error) {
  return std::unexpected(ModuleFilesFailure{ModuleFilesFailure::Class::Unreadable, error.text()});
}

}  // namespace

std::expected<std::vector<fs::path>, ModuleFilesFailure> module_files(const fs::path& project_root) {
  const fs::path modules_xml = project_root / ".idea/modules.xml";
  const auto text = read_bounded_regular_utf8(modules_xml, "IDEA modules.xml");
  if (!text) return unreadable(text.error());
  const auto document = xml_metadata::parse(*text);
  if (!document) return invalid(fmt::format("invalid `{}`: {}", paths::display(modules_xml), document.error().text()));
  // A root of 16384 bytes still passes; one of 16385 does not.
  if (project_root.native().size() >= 16'385) return invalid("IDEA module project root exceeds its byte bound");
  const std::string root_text = text::lossy_utf8(project_root.native());
  module_roots::RootBudget budget;
  std::size_t accepted = 0;
  for (const xml_metadata::Node node : document->root().descendants()) {
    if (!node.is_element() || node.local_name() != "module") continue;
    // Tested before the entry is handled, so 4096 modules are accepted and the next one fails the
    // whole call.
    if (accepted == kMaxModules) return invalid("IDEA module count exceeds its bound");
    const auto filepath = node.attribute("filepath");
    if (!filepath) return invalid("IDEA module registry entry has no filepath");
    // With the root /work/app, "$PROJECT_DIR$/core/core.iml" becomes "/work/app/core/core.iml".
    // Other macros are not expanded, so their dollar sign remains and the next check refuses them.
    const auto expanded = bounded_model_path_replace(*filepath, "$PROJECT_DIR$", root_text, "IDEA module filepath");
    if (!expanded) return invalid(expanded.error().text());
    if (expanded->find('$') != std::string::npos) return invalid("IDEA module filepath contains an unresolved macro");
    const auto canonical = canonical_file(*expanded, "IDEA module filepath");
    if (!canonical) return unreadable(canonical.error());
    // Containment is tested on the resolved path, so ".." or a link cannot lead out of the project
    // unnoticed. The project root is compared as passed and is not resolved here.
    if (!path_root_index::lies_under_or_equals(*canonical, project_root)) {
      return invalid(fmt::format("IDEA module `{}` escapes the project", paths::display(*canonical)));
    }
    // The comparison uses resolved paths, so two spellings of one file count as a repeat.
    if (budget.paths().contains(*canonical)) return invalid("IDEA modules.xml repeats a module file");
    if (auto admitted = budget.insert(*canonical, false); !admitted) return invalid(admitted.error().text());
    ++accepted;
  }
  if (accepted == 0) return invalid("IDEA modules.xml does not contain a module");
  return std::vector<fs::path>(budget.paths().begin(), budget.paths().end());
}

// Queues a module once for each flag value: the same name may be walked with true and again with
// false. The bound of 512 therefore counts pairs, not modules.
Status queue_module(const std::string& module, bool flag, std::set<TraversalPair>& visited,
                    std::deque<TraversalPair>& work) {
  TraversalPair pair{module, flag};
  // Comes before the bound, so meeting a known pair again succeeds even when the set is full.
  if (visited.contains(pair)) return ok();
  if (visited.size() >= kMaxTraversal) {
    return VelmoraError::message("Application dependency traversal exceeds the capability bound");
  }
  // The pair is marked when queued, not when processed, so it cannot enter the queue twice while
  // it waits. The set takes its copy before the move below empties the pair.
  visited.insert(pair);
  work.push_back(std::move(pair));
  return ok();
}

}  // namespace application_scope

Result<IdeaModuleDependencyScope> parse_idea_module_dependency_scope(const std::optional<std::string_view>& scope,
                                                                     std::string_view module) {
  // An absent scope means COMPILE. The match is exact, so "compile" or an empty string is refused.
  if (!scope || *scope == "COMPILE") return IdeaModuleDependencyScope::Compile;
  if (*scope == "TEST") return IdeaModuleDependencyScope::Test;
  if (*scope == "RUNTIME") return IdeaModuleDependencyScope::Runtime;
  if (*scope == "PROVIDED") return IdeaModuleDependencyScope::Provided;
  return VelmoraError::message(
      fmt::format("IntelliJ module `{}` has unsupported dependency scope `{}`", module, *scope));
}

namespace build_process_metadata {

Result<application_scope::PathKind> LiveInputs::kind(const fs::path& path, std::string_view label) const {
  // lstat does not follow a final link, so a link to a directory is reported as a link.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Only ENOENT counts as missing. Other failures, such as a parent that is a regular file or
    // cannot be searched, are errors.
    if (errno == ENOENT) return application_scope::PathKind(application_scope::PathMissing{});
    return VelmoraError::message(
        fmt::format("cannot inspect {} `{}`: {}", label, paths::display(path), IoError::from_errno(errno).text()));
  }
  if (S_ISDIR(status.st_mode)) return application_scope::PathKind(application_scope::PathDirectory{});
  if (S_ISREG(status.st_mode)) {
    return application_scope::PathKind(application_scope::PathRegularFile{static_cast<std::uint64_t>(status.st_size)});
  }
  if (S_ISLNK(status.st_mode)) return application_scope::PathKind(application_scope::PathSymbolicLink{});
  return application_scope::PathKind(application_scope::PathOther{});
}

}  // namespace build_process_metadata
}  // namespace velmora::headless_jps
