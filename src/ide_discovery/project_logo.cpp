/*
 * Picks one image file from a fixed folder below a project root and derives a company id and
 * display name from its file name. Each regular file in the listing passes through the id rules,
 * and those that yield an id become candidates. The candidates are then ranked by format, id and
 * path, so the order in which the system lists them doesn't decide between them. Problems with the
 * folder or a file lead to an empty result or a skipped entry, not to an error.
 */
#include "ide_discovery/project_logo.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/dir_stream.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace velmora::ide_discovery {

namespace fs = std::filesystem;

namespace {

// Counts listing results, not usable logos, so it bounds the work in a folder full of unrelated
// files.
constexpr std::size_t kListingLimit = 4096;

constexpr std::array<std::string_view, 10> kSupportedExtensions = {"bmp", "gif", "ico", "jpeg", "jpg",
                                                                   "png", "svg", "tif", "tiff", "webp"};

// The id must be spelled as company_id_from_logo_path produces it, or the lookup misses: "P&C" in
// a file name becomes "p_c".
struct KnownCompany {
  std::string_view id;
  std::string_view name;
};
// Companies whose display name is not simply their capitalised id.
constexpr std::array<KnownCompany, 7> kKnownCompanies = {{
    {"abc_insurance", "ABC Insurance"},
    {"nwm", "Northwind Mutual"},
    {"contoso_re", "Contoso Re"},
    {"fabrikam_p_c", "Fabrikam P&C"},
    {"tailspin_life", "Tailspin Life"},
    {"ibx", "IBX Assurance"},
    {"wingtip_gi", "Wingtip General Insurance"},
}};

// The extension of the final name: after its last ".", where that dot is not the name's first
// character. None without one or when the name is not UTF-8.
std::optional<std::string_view> extension_of(const std::string& name) {
  // The result points into the given name, which must stay alive. ".svg" has no extension, while
  // "a." has an empty one, which matches no supported format.
  if (!text::is_valid_utf8(name)) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::string_view(name).substr(dot + 1);
}

std::optional<std::string> file_name_text(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  std::string name = path.filename().native();
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// The caller supplies the storage because the returned view points into it; a local string would
// be gone on return.
std::optional<std::string_view> path_extension(const fs::path& path, std::string& storage) {
  auto name = file_name_text(path);
  if (!name) return std::nullopt;
  storage = std::move(*name);
  return extension_of(storage);
}

// Gives the first match. The size test up front rejects a needle longer than the text.
std::size_t find_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (text::ascii_iequals(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

fs::path project_logos_dir(const fs::path& project_root) {
  return project_root / "modules" / "configuration" / "webresources" / "logos";
}

bool is_supported_logo_extension(const fs::path& path) {
  std::string storage;
  auto extension = path_extension(path, storage);
  if (!extension) return false;
  const std::string lower = text::unicode_lower(*extension);
  return std::find(kSupportedExtensions.begin(), kSupportedExtensions.end(), lower) != kSupportedExtensions.end();
}

unsigned logo_format_priority(const fs::path& path) {
  std::string storage;
  auto extension = path_extension(path, storage);
  if (!extension) return 3;
  if (text::ascii_iequals(*extension, "svg")) return 0;
  if (text::ascii_iequals(*extension, "png")) return 1;
  if (text::ascii_iequals(*extension, "jpg") || text::ascii_iequals(*extension, "jpeg")) return 2;
  return 3;
}

// For "North & East-logo.PNG" the marker is found at 12, the prefix is "North & East", and the run
// " & " becomes one "_", giving "north_east". The marker includes the dot, so "x-logo-dark.svg"
// has no id.
std::optional<std::string> company_id_from_logo_path(const fs::path& path) {
  auto name = file_name_text(path);
  if (!name || !text::is_valid_utf8(*name) || !is_supported_logo_extension(path)) return std::nullopt;
  const auto marker = find_ascii_ci(*name, "-logo.");
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view prefix = text::trim(std::string_view(*name).substr(0, marker));

  std::string id;
  bool in_other_run = false;
  for (char c : prefix) {
    if (is_ascii_alpha(c) || is_ascii_digit(c)) {
      // Setting bit 0x20 lowers an ASCII letter: "N" (0x4E) becomes "n" (0x6E).
      id += is_ascii_alpha(c) ? static_cast<char>(c | 0x20) : c;
      in_other_run = false;
    } else if (!in_other_run) {
      // Each byte of a non-ASCII character falls in the same run, so it yields one "_".
      id += '_';
      in_other_run = true;
    }
  }
  const auto first = id.find_first_not_of('_');
  // A prefix without ASCII letters or digits leaves only "_" or nothing, and has no id to return.
  if (first == std::string::npos) return std::nullopt;
  const auto last = id.find_last_not_of('_');
  return id.substr(first, last - first + 1);
}

std::string company_name_from_logo_id(std::string_view company_id) {
  // The trimmed, lowered form serves the table lookup only; the fallback below splits the id as it
  // was given.
  const std::string normalized = text::ascii_lower(text::trim(company_id));
  for (const auto& known : kKnownCompanies) {
    if (known.id == normalized) return std::string(known.name);
  }
  std::string name;
  std::size_t start = 0;
  // The "<=" admits one empty last piece after a trailing "_", which is passed over. For
  // "north_east" the starts are 0 and 6, then 11 ends the loop, and the name is "North East".
  while (start <= company_id.size()) {
    auto end = company_id.find('_', start);
    if (end == std::string_view::npos) end = company_id.size();
    const std::string_view piece = company_id.substr(start, end - start);
    if (!piece.empty()) {
      if (!name.empty()) name += ' ';
      char32_t first = 0;
      const std::size_t n = text::decode_one(piece, &first);
      if (n == 0) {
        // Nothing could be decoded, so the piece is kept unchanged rather than lost.
        name.append(piece);
      } else {
        text::append_unicode_upper(name, first);
        name.append(piece.substr(n));
      }
    }
    start = end + 1;
  }
  return name;
}

std::optional<ProjectLogo> find_project_logo(const fs::path& project_root) {
  const fs::path logos = project_logos_dir(project_root);
  platform::DirStream dir(::opendir(logos.c_str()));
  if (!dir) return std::nullopt;

  std::vector<ProjectLogo> candidates;
  std::size_t results = 0;
  while (results < kListingLimit) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      // Without this count, an error that keeps coming back would loop forever.
      ++results;  // an error result counts and is passed over
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;  // not listing results
    ++results;
    fs::path path = logos / entry->d_name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to an image is passed over.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto id = company_id_from_logo_path(path);
    if (!id) continue;
    std::string company_name = company_name_from_logo_id(*id);
    candidates.push_back(ProjectLogo{std::move(*id), std::move(company_name), std::move(path)});
  }
  if (candidates.empty()) return std::nullopt;

  using Key = std::tuple<unsigned, std::string, std::string, std::string>;
  std::vector<std::pair<Key, std::size_t>> keyed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Sorting pairs of key and index leaves the candidates in place. The unlowered path comes last
    // in the key, to settle names that differ only in letter case.
    const auto& c = candidates[i];
    const std::string text = text::lossy_utf8(c.logo_path.native());
    keyed.emplace_back(Key{logo_format_priority(c.logo_path), c.company_id, text::unicode_lower(text), text}, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The list can't be empty here, because the function returned earlier when there were no
  // candidates.
  return std::move(candidates[keyed.front().second]);
}

}  // namespace velmora::ide_discovery
