#pragma once
// How the inventory's and discovery's cache files are replaced: the whole text goes to a hidden
// temporary entry next to the cache file and one rename puts it in place, so a reader sees the
// old or the new file, never a partial one. No lock: two writers use different temporary
// entries and the last rename wins.
//
// The temporary entry is a confined one (".{name}.velmora-{pid}-{nanos}-{counter}", created
// exclusively, owner-only, never through a link), so nothing planted in the cache's directory
// can redirect the write; and only a regular file is ever replaced: a link, a directory, a
// FIFO or a device standing at the cache path is refused and left as it was.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// Creates the missing parent directories, writes `text` to a temporary entry in the cache's
// directory and renames it onto the path. Fails with the I/O error of a failed step, with the
// confined entry's own refusal ("cache file `{path}`: {reason}"), or with "refusing to replace
// cache file `{path}`: it is not a regular file" when something other than a regular file
// stands at the path; the temporary entry is removed after a failure, and the previous file
// stays as it was. Synchronous; blocks in file-system calls (including fsync).
Status replace_cache_file(const std::filesystem::path& cache_path, std::string_view text);

}  // namespace velmora::ide_runtime
