#pragma once
// What one launch discovery derives from the project's module registry and module files, kept
// for the rest of that discovery: the module file list, the parsed module files and the module
// source and output roots are asked for by several steps, which would otherwise each read and
// parse every module file again.
// Only successes are kept (a failure is recomputed, so it keeps its step's own text), and only
// while a Scope lives on the calling thread; outside one every call computes afresh. The
// fingerprints still read and hash each input themselves.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml_metadata/xml_metadata.hpp"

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

struct DocumentFailure {
  bool unreadable = false;  // the read failed (its text); otherwise the parser's text
  std::string text;
};

// The module file read with read_bounded_regular_utf8 under the label and parsed, or the one the
// active scope kept from an earlier read.
std::expected<std::shared_ptr<const xml_metadata::Document>, DocumentFailure> module_document(
    const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::headless_jps::discovery_memo
