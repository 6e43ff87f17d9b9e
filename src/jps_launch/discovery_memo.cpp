/*
 * Keeps path lists and parsed module files in a per-thread memo that exists only while an owning
 * Scope is alive. Lookups try the memo first, and results are stored only after they succeed.
 * Threads share nothing, so no lock is needed, but work moved to another thread does not see the
 * memo.
 */
#include "jps_launch/discovery_memo.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "jps_state/private_files.hpp"

namespace velmora::headless_jps::discovery_memo {
namespace fs = std::filesystem;

namespace {

struct Memo {
  std::map<std::pair<std::string, std::string>, std::vector<fs::path>, std::less<>> lists;
  std::map<std::string, std::shared_ptr<const xml_metadata::Document>, std::less<>> documents;
};

thread_local std::unique_ptr<Memo> active;

}  // namespace

// Only the outermost scope finds no memo and becomes the owner; a nested one leaves creation and
// destruction to it.
Scope::Scope() : owner_(!active) {
  if (owner_) active = std::make_unique<Memo>();
}

Scope::~Scope() {
  if (owner_) active.reset();
}

std::optional<std::vector<fs::path>> find(std::string_view kind, const fs::path& project_root) {
  if (!active) return std::nullopt;
  const auto found = active->lists.find(std::pair(std::string(kind), project_root.native()));
  if (found == active->lists.end()) return std::nullopt;
  return found->second;
}

void keep(std::string_view kind, const fs::path& project_root, const std::vector<fs::path>& paths) {
  if (active) active->lists.insert_or_assign(std::pair(std::string(kind), project_root.native()), paths);
}

std::expected<std::shared_ptr<const xml_metadata::Document>, DocumentFailure> module_document(const fs::path& path,
                                                                                              std::string_view label) {
  if (active) {
    if (const auto found = active->documents.find(path.native()); found != active->documents.end()) {
      return found->second;
    }
  }
  // A failure returns before anything is stored, so the next call reads the file again.
  const auto text = read_bounded_regular_utf8(path, label);
  if (!text) return std::unexpected(DocumentFailure{true, text.error().text()});
  auto parsed = xml_metadata::parse(*text);
  if (!parsed) return std::unexpected(DocumentFailure{false, parsed.error().text()});
  // Shared ownership lets a caller hold the document after the scope has dropped its memo.
  auto document = std::make_shared<const xml_metadata::Document>(std::move(*parsed));
  if (active) active->documents.emplace(path.native(), document);
  return document;
}

}  // namespace velmora::headless_jps::discovery_memo
