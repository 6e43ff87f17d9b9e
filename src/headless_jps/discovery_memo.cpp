/*
 * Path lists live in a map owned by a thread-local pointer: the outermost Scope creates and
 * destroys it, and find and keep do nothing useful while the pointer is null.
 */
#include "headless_jps/discovery_memo.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace velmora::headless_jps::discovery_memo {
namespace fs = std::filesystem;

namespace {

using Lists = std::map<std::pair<std::string, std::string>, std::vector<fs::path>, std::less<>>;

thread_local std::unique_ptr<Lists> active;

}  // namespace

// owner_ is settled before the map is created, so a nested scope gets false and its destructor
// leaves the outer map alone.
Scope::Scope() : owner_(!active) {
  if (owner_) active = std::make_unique<Lists>();
}

Scope::~Scope() {
  if (owner_) active.reset();
}

std::optional<std::vector<fs::path>> find(std::string_view kind, const fs::path& project_root) {
  if (!active) return std::nullopt;
  // The key uses the path text unnormalised, so two spellings of one root are separate entries.
  const auto found = active->find(std::pair(std::string(kind), project_root.native()));
  if (found == active->end()) return std::nullopt;
  return found->second;
}

void keep(std::string_view kind, const fs::path& project_root, const std::vector<fs::path>& paths) {
  if (active) active->insert_or_assign(std::pair(std::string(kind), project_root.native()), paths);
}

}  // namespace velmora::headless_jps::discovery_memo
