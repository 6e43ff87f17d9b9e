#pragma once
// The project's module files from ".idea/modules.xml", the work queue of module dependency walks,
// and the path-kind probe that model walks take as an interface so that tests can substitute the
// file system (the live one is build_process_metadata::LiveInputs).

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "project_run_configuration_inputs/run_configuration.hpp"

namespace velmora::headless_jps {

// The scope of a module or library order entry; an absent "scope" attribute is COMPILE.
enum class IdeaModuleDependencyScope : std::uint8_t { Compile, Test, Runtime, Provided };
// Exact, case-sensitive; else "IntelliJ module `{module}` has unsupported dependency scope `{text}`".
Result<IdeaModuleDependencyScope> parse_idea_module_dependency_scope(const std::optional<std::string_view>& scope,
                                                                     std::string_view module);

namespace application_scope {

struct ModuleFilesFailure {
  enum class Class { Unreadable, Invalid };
  Class failure_class = Class::Invalid;
  std::string text;
};

// Canonical module files inside the project, without duplicates, in component order. The project
// root is passed canonical.
std::expected<std::vector<std::filesystem::path>, ModuleFilesFailure> module_files(
    const std::filesystem::path& project_root);

using TraversalPair = std::pair<std::string, bool>;  // module name, reached through a test scope
Status queue_module(const std::string& module, bool flag, std::set<TraversalPair>& visited,
                    std::deque<TraversalPair>& work);

struct PathMissing {};
struct PathDirectory {};
struct PathRegularFile {
  std::uint64_t length = 0;
};
struct PathSymbolicLink {};
struct PathOther {};
using PathKind = std::variant<PathMissing, PathDirectory, PathRegularFile, PathSymbolicLink, PathOther>;

class Inputs {
 public:
  virtual ~Inputs() = default;
  // The kind from the path's own status; a missing path is PathMissing, not an error.
  virtual Result<PathKind> kind(const std::filesystem::path& path, std::string_view label) const = 0;
};

// A MAIN_CLASS_NAME as a class-file path below a class root and its two source candidates
// below a source root ("a/b/Main$Inner.class"; "a/b/Main.java", "a/b/Main.gs").
struct IdeaMainClassIdentity {
  std::string class_file;
  std::vector<std::string> source_candidates;
  static Result<IdeaMainClassIdentity> parse(std::string_view main_class_name);
};

inline constexpr std::size_t MAX_CACHED_ARCHIVES = 8'192;
inline constexpr std::uint64_t MAX_CLASSPATH_ROOTS = 8'192;
inline constexpr std::size_t MAX_DIRECTORY_JARS = 8'192;

// Canonical archive path -> whether it holds the class.
using ArchiveCache = std::map<std::filesystem::path, bool>;

// Whether the Application's main class lies only on the test side of its module's classpath
// (true) or only on the production side (false); unresolved or ambiguous answers are errors.
Result<bool> resolve(const Inputs& inputs, const std::filesystem::path& project_root,
                     const project::IdeaRunConfiguration& application);
Result<bool> regular_path_contains_main_class(const Inputs& inputs, const std::filesystem::path& root,
                                              std::string_view class_file, ArchiveCache& cache);
Result<bool> jar_directory_contains_main_class(const Inputs& inputs, const std::filesystem::path& directory,
                                               bool recursive, std::string_view class_file, ArchiveCache& cache);

namespace live {
// The JARs below the directory to the depth, as the directory joined with their relative paths.
Result<std::vector<std::filesystem::path>> collect_jars(const std::filesystem::path& directory, std::uint64_t depth);
}  // namespace live

}  // namespace application_scope

}  // namespace velmora::headless_jps
