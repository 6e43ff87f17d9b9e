#pragma once
// What one launch discovery derives from the project's module registry and module files, kept
// for the rest of that discovery: the module file list and the module source and output roots are
// asked for by several steps, which would otherwise each read and parse every module file again.
// Only successes are kept (a failure is recomputed, so it keeps its step's own text), and only
// while a Scope lives on the calling thread; outside one every call computes afresh. The
// fingerprints still read and hash each input themselves.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::headless_jps::discovery_memo {

class Scope {
 public:
  // A scope opened inside another one shares the outer scope's memo.
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  bool owner_;
};

// The kept list of that kind for the project, when a scope is active and holds one.
std::optional<std::vector<std::filesystem::path>> find(std::string_view kind,
                                                       const std::filesystem::path& project_root);
// Keeps the list while a scope is active; does nothing otherwise.
void keep(std::string_view kind, const std::filesystem::path& project_root,
          const std::vector<std::filesystem::path>& paths);

}  // namespace velmora::headless_jps::discovery_memo
