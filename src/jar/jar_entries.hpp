#pragma once
// Archive-level primitives of the runtime JAR patches: one required entry under a size bound,
// the refusal of signed JARs, the rewrite of analysed entries into a new archive committed by
// compare-and-replace, entry comparison, and the file checks the capability shares (temporary
// sibling names, plain-file checks, an atomic copy).
//
// Errors: Io for the file system, Zip for the archive format, MissingFile for a missing entry,
// Message for every refusal. Nothing here takes a lock; the JAR on disk is never partly written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "jar/zip_archive.hpp"

namespace velmora::jar {

inline constexpr std::uint64_t kJarEntryInspectionBound = 8ull * 1024 * 1024;

Result<std::string> read_required_jar_entry(const ZipArchive& archive, const std::filesystem::path& jar,
                                            std::string_view entry);
Status reject_signed_jar(const ZipArchive& archive, const std::filesystem::path& jar);

// Rewrites the replacement entries (name -> new bytes) and appends `added` into a new archive
// made from `snapshot`, and commits it while the JAR still holds `expected`. Returns the new
// bytes. Nothing is written before every check passed.
Result<std::string> rewrite_jar_entries(const std::filesystem::path& jar,
                                        const std::map<std::string, std::string>& replacements,
                                        const std::optional<std::pair<std::string, std::string>>& added,
                                        std::string_view snapshot, std::string_view expected);

// Replaces the whole JAR through compare-and-replace confined to its parent directory.
Status replace_jar_bytes_if_unchanged(const std::filesystem::path& jar, std::string_view expected,
                                      std::string_view replacement);

// True when both entries decompress to the same bytes (compared in 64 KiB chunks).
Result<bool> zip_entry_bytes_equal(const ZipArchive& a, std::uint64_t a_index, const ZipArchive& b,
                                   std::uint64_t b_index);

// ".{name}.{purpose}.{pid}.{nanos}.tmp" beside the path ("zedorizid.jar" for a name that is
// missing or not UTF-8).
Result<std::filesystem::path> temporary_sibling_path(const std::filesystem::path& path, std::string_view purpose);

Status copy_plain_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                  bool replace_existing);
Status ensure_plain_file(const std::filesystem::path& path);
Result<bool> ensure_absent_or_plain_file(const std::filesystem::path& path, std::string_view role);
std::string display_entry_names(const std::vector<std::string>& names);

// The whole file, not following a final link; the caller has checked that it is a plain file.
Result<std::string> read_jar_bytes(const std::filesystem::path& jar, std::uint64_t limit);

}  // namespace velmora::jar
