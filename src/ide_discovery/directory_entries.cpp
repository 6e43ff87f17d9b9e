/*
 * Walks one directory listing to its end, collecting candidate names up to the limit while still
 * looking for an ownership marker and for cancellation at every entry.
 */
#include "ide_discovery/directory_entries.hpp"

#include <sys/stat.h>

#include "clone_target_ownership/markers.hpp"

namespace velmora::ide_discovery::directory_entries {

Result<EntryOutcome> inspect(EntrySource& source, const std::filesystem::path& directory, std::size_t limit,
                             const IdeDiscoverySession* session) {
  DirectoryCandidates candidates;
  std::size_t examined = 0;
  for (;;) {
    if (!discovery_session_is_active(session)) return DirectoryInspectionCancelled{};
    const Entry* entry = TRY(source.next());
    if (entry == nullptr) break;
    if (clone_target_ownership::is_clone_target_ownership_marker_name(entry->name())) {
      struct stat st {};
      // lstat does not follow links, so a link or directory bearing the marker's name is treated
      // as an ordinary entry.
      if (::lstat((directory / entry->name()).c_str(), &st) != 0) return IoError::last();
      if (S_ISREG(st.st_mode)) return DirectoryOwnedByClone{};
    }
    // The limit counts entries examined, not names kept: with limit 2, a file and then two
    // directories give one name and more_entries set.
    if (examined < limit) {
      ++examined;
      if (entry->directory_candidate()) candidates.names.emplace_back(entry->name());
    } else {
      candidates.more_entries = true;
    }
  }
  // Catches a session that ended during the last read.
  if (!discovery_session_is_active(session)) return DirectoryInspectionCancelled{};
  return candidates;
}

}  // namespace velmora::ide_discovery::directory_entries
