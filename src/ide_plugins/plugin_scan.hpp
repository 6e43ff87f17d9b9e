#pragma once
// One plug-ins root walked: each directory plug-in and single-JAR plug-in below it has its
// descriptor, icon and (for a JAR) included descriptor parts read and parsed, and the candidates
// merged into the inspection's catalog map. Problems with single plug-ins become warnings and
// the walk goes on. Bounded: 512 entries a root, 256 JARs a directory plug-in, 2 MiB a
// descriptor or part, 512 KiB an icon, 64 includes a JAR. Synchronous; takes no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "ide_plugins/snapshot.hpp"
#include "ide_plugins/zip_archive.hpp"

namespace velmora::ide_plugins {

inline constexpr std::size_t kMaxRootEntries = 512;
inline constexpr std::size_t kMaxDirectoryJars = 256;
inline constexpr std::uint64_t kMaxDescriptorBytes = 2'097'152;
inline constexpr std::uint64_t kMaxIconBytes = 524'288;
inline constexpr std::size_t kMaxIncludes = 64;

// A missing root adds nothing; a root that is no real directory (a link to one included) adds
// one warning. Fails with the Io error only when an existing root can't be looked at or listed.
[[nodiscard]] Status scan_plugin_directory(const std::filesystem::path& root, PluginSource source, CatalogMap& catalog,
                                           std::vector<std::string>& warnings);

// Appends the directory's regular files (not links) named *.jar in any case; a directory that
// can't be listed adds nothing.
void collect_direct_jars(const std::filesystem::path& directory, std::vector<std::filesystem::path>& jars);

// The candidate of one plug-in JAR, its includes searched in `lookup` in order; its problems are
// warnings, and a JAR without "META-INF/plugin.xml" is silently no plug-in.
std::optional<PluginCandidate> read_plugin_archive_with_lookup(const std::filesystem::path& jar,
                                                               const std::vector<std::filesystem::path>& lookup,
                                                               PluginSource source, std::vector<std::string>& warnings);

// Opens a file (links followed) as a ZIP archive: the Io error when the file can't be opened,
// the Zip error when it is no archive.
[[nodiscard]] Result<ZipArchive> open_zip_file(const std::filesystem::path& path);

}  // namespace velmora::ide_plugins
