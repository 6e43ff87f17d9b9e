/*
 * Recognises clone marker names by shape and scans folders for a regular file bearing one. The
 * upward test canonicalizes its path once, then runs the single-folder scan on it and on each
 * parent in turn, stopping at the first marker or the first error. No state is kept between calls.
 */
#include "clone_target_ownership/markers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "paths/paths.hpp"
#include "platform/dir_stream.hpp"
#include "platform/path_query.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velmora::clone_target_ownership {

namespace {

constexpr std::string_view kLocalPrefix = ".velmora-clone-owner-";
constexpr std::string_view kAccountPrefix = ".velmora-account-clone-owner-";
constexpr std::string_view kSuffix = ".marker";

bool is_alnum(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Pred>
bool has_shape(std::string_view name, std::string_view prefix, std::size_t middle, Pred pred) noexcept {
  // The exact length comes first, so the slice below covers precisely the variable part: a local
  // name has 21 + 64 + 7 = 92 characters, an account name 29 + 32 + 7 = 68.
  if (name.size() != prefix.size() + middle + kSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(prefix.size(), middle)) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

bool is_clone_target_ownership_marker_name(std::string_view name) noexcept {
  if (!text::is_valid_utf8(name)) return false;
  return has_shape(name, kLocalPrefix, 64, text::is_ascii_hex_digit) || has_shape(name, kAccountPrefix, 32, is_alnum);
}

Result<bool> has_active_clone_target_ownership_marker(const std::filesystem::path& folder) {
  platform::DirStream dir(::opendir(folder.c_str()));
  if (!dir) return IoError::last();
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return IoError::last();
      return false;
    }
    if (!is_clone_target_ownership_marker_name(entry->d_name)) continue;
    // lstat does not follow links, so a link to a regular file is not counted. An entry that
    // vanishes after being listed makes the call fail instead of being skipped.
    struct stat st {};
    if (::lstat((folder / entry->d_name).c_str(), &st) != 0) return IoError::last();
    if (S_ISREG(st.st_mode)) return true;
  }
}

Result<bool> has_active_clone_target_ownership_marker_at_or_above(const std::filesystem::path& path) {
  std::string current = TRY(platform::canonicalize(path)).string();
  for (;;) {
    if (TRY(has_active_clone_target_ownership_marker(current))) return true;
    auto parent = paths::parent(current);
    if (!parent || parent->empty()) return false;
    current = std::move(*parent);
  }
}

}  // namespace velmora::clone_target_ownership
