#pragma once
// The runtime JARs the native performance patches target, by catalogue key ("pc", "pl", "api",
// "core", "util", "commons-lang3"): each located as exactly one file inside the project (through
// the module's classpath or one version directory), read whole, its entries decoded under the
// archive rules (no unsafe, duplicate, signed or multi-release names; 64 MiB per entry, 1 GiB
// in all), and rebuilt from a desired entry map with a read-back check. A key that cannot be
// resolved fails alone: its text is kept per key.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "jar/performance/catalog.hpp"

namespace velmora::jar::performance {

struct Jar {
  std::filesystem::path path;
  std::string bytes;
  std::map<std::string, std::string> entries;
};

struct LoadedJars {
  std::map<std::string, Jar> located;
  std::map<std::string, std::string> failures;
};

LoadedJars load_jars(const std::filesystem::path& root, const std::vector<Unit>& units, bool all_entries);
Status path_within(const std::filesystem::path& root, const std::filesystem::path& path);
Result<std::map<std::string, std::string>> archive_selected_entries(std::string_view bytes,
                                                                    const std::optional<std::set<std::string>>& names);
Result<std::string> rebuild(std::string_view source, const std::map<std::string, std::string>& desired);
std::string hash(std::string_view bytes);

}  // namespace velmora::jar::performance
