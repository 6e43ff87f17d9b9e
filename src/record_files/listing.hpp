#pragma once
// Bounded directory listings and the removal of temporary files that crashed writers left.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::record_files {

enum class EntryType : std::uint8_t { regular, directory, symlink, other };

struct DirectoryEntry {
  std::filesystem::path path;
  std::string name;                   // as the directory holds it (not necessarily UTF-8)
  EntryType type = EntryType::other;  // the entry's own type: a symbolic link is not followed
};

// Every entry of `dir` ("." and ".." left out) in the order the directory yields them. A
// directory that does not exist gives an empty list; any other failure to open it or to read an
// entry (or an entry's type) is Io. Once `max_entries` entries have been collected, a further
// entry fails with the Message `capacity_message`: every kind of entry counts.
Result<std::vector<DirectoryEntry>> bounded_listing(const std::filesystem::path& dir, std::size_t max_entries,
                                                    std::string_view capacity_message);

// The writer's process id of a temporary file name "{prefix}{pid}.{32 hex}.tmp" with one of the
// prefixes; nothing for any other name.
std::optional<std::int64_t> temporary_file_writer(std::string_view name, std::span<const std::string_view> prefixes);

// Removes the temporary files in `entries` whose writer process no longer exists (this
// process's own are kept: they may be in flight). Removal failures are ignored. Returns how many
// were removed.
std::size_t sweep_dead_writer_temps(std::span<const DirectoryEntry> entries,
                                    std::span<const std::string_view> prefixes);

}  // namespace velmora::record_files
