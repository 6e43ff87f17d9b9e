#pragma once
// Inspecting a directory's entries for the discovery walk: the candidate child names within a
// bounded number of examined entries, or skip when the directory holds an active clone-target
// ownership marker, or cancelled when the discovery session ended meanwhile.
//
// The listing goes on past the examined entries (keeping no further names) so that a marker
// listed late still makes the outcome skip. Runs on the thread that owns the directory; the
// session may be cancelled from another thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "ide_discovery/session.hpp"

namespace velmora::ide_discovery {

// The candidate names in listing order, and whether more entries were present than examined.
struct DirectoryCandidates {
  std::vector<std::string> names;
  bool more_entries = false;
};
struct DirectoryOwnedByClone {};
struct DirectoryInspectionCancelled {};
using EntryOutcome = std::variant<DirectoryCandidates, DirectoryOwnedByClone, DirectoryInspectionCancelled>;

namespace directory_entries {

// One listed entry.
class Entry {
 public:
  virtual ~Entry() = default;
  virtual std::string_view name() const = 0;
  // True when the entry may be a directory worth walking into.
  virtual bool directory_candidate() const = 0;
};

// A listing: next() yields the next entry (valid until the following call), nullptr at the
// end, or the listing's read error. "." and ".." are never yielded.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  virtual Result<const Entry*> next() = 0;
};

// Examines at most `limit` entries of the listing of `directory` (the path the source lists).
// A read error or a failed status query of a marker-named entry is returned.
Result<EntryOutcome> inspect(EntrySource& source, const std::filesystem::path& directory, std::size_t limit,
                             const IdeDiscoverySession* session);

}  // namespace directory_entries
}  // namespace velmora::ide_discovery
