#pragma once
// Spotlight's file-name query. macOS asks its index with
// `/usr/bin/mdfind -onlyin ROOT "kMDItemFSName == 'NAME'"`. The index here is plocate's database
// (kept by updatedb): `/usr/bin/plocate` lists the indexed paths in the folders below the root's
// canonical path whose final name is NAME, one per line, as mdfind does. The caller spawns it, caps its
// output, and kills it when `time_limit` has passed.
//
// Where the database does not exist there is no index to ask: the query has no program and
// finds nothing, as mdfind finds nothing where Spotlight indexing is off; the caller's walk
// still searches the root.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct SpotlightQuery {
  std::string program;                 // empty: no index here, nothing to run
  std::vector<std::string> arguments;  // after the program name
  std::chrono::milliseconds time_limit{0};
  // The exit status of a run that printed no hit: plocate ends with 1 then, mdfind with 0.
  int no_hits_status = 0;
};

// The stand-in query's whole run may take this long before the caller kills it.
inline constexpr std::chrono::milliseconds kSpotlightQueryTimeLimit{20'000};
// The system's index, as updatedb writes it.
inline constexpr std::string_view kSpotlightIndexPath = "/var/lib/plocate/plocate.db";

// The query for `name` below `root` in the index at `index`.
SpotlightQuery spotlight_name_query(const std::filesystem::path& root, std::string_view name,
                                    const std::filesystem::path& index = kSpotlightIndexPath);

}  // namespace velmora::platform
