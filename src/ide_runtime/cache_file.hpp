#pragma once
// How the inventory's and discovery's cache files are replaced: the whole text goes to a hidden
// sibling ".{name}.{pid}.tmp" and one rename puts it in place, so a reader sees the old or the
// new file, never a partial one. No sync, no lock, default permissions: two writers use different
// temporary names and the last rename wins.

#include <filesystem>
#include <string_view>

#include "error/result.hpp"

namespace velmora::ide_runtime {

// Creates the missing parent directories, writes `text` to the temporary sibling (named after
// `fallback_name` when the path has no UTF-8 final component) and renames it onto the path.
// Fails with the I/O error; the temporary file is removed after a failed write or rename, and
// the previous file stays as it was.
Status replace_cache_file(const std::filesystem::path& cache_path, std::string_view text,
                          std::string_view fallback_name);

}  // namespace velmora::ide_runtime
