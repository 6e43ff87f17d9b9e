#pragma once
// Spotlight's file-name query. macOS asks its index with
// `/usr/bin/mdfind -onlyin ROOT "kMDItemFSName == 'NAME'"`; there is no such index here, so the
// query is a bounded search of the same root by find(1), run as a child process like mdfind:
// every path below the root whose final name is NAME, one per line. The search follows no
// symbolic link, goes at most `max_depth` levels below the root, and does not enter folders
// whose name is in `pruned` (ASCII case ignored; the root's own name never counts) nor folders
// it could not read. The caller spawns it, caps its output, and kills it when `time_limit`
// has passed.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct SpotlightQuery {
  std::string program;
  std::vector<std::string> arguments;  // after the program name
  std::chrono::milliseconds time_limit{0};
};

// The stand-in search's whole run may take this long before the caller kills it.
inline constexpr std::chrono::milliseconds kSpotlightQueryTimeLimit{20'000};

SpotlightQuery spotlight_name_query(const std::filesystem::path& root, std::string_view name, unsigned max_depth,
                                    std::span<const std::string_view> pruned);

}  // namespace velmora::platform
