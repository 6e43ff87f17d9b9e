/*
 * Builds the file name that ties server output to one Application and one launch. A name is first
 * reduced to safe ASCII, then bounded in length, then joined with a digest of the unreduced name
 * and the launch id. The launch id is inserted as given, so a caller checks it with the validator
 * first.
 */
#include "logs/per_launch_log.hpp"

#include <fmt/format.h>

#include "digest/sha256.hpp"

namespace velmora::logs {

namespace {

constexpr std::size_t kMaxSlugBytes = 160;
constexpr std::size_t kApplicationDigestHexChars = 16;  // the first 8 bytes of the digest

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view strip_dashes_end(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_valid_app_owned_launch_id(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

std::string safe_server_log_name(std::string_view name) {
  // Mapping byte by byte is the same as mapping by character: every byte of a non-ASCII
  // character becomes "-", and the collapse below merges them into one.
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    char mapped = '-';
    if (c >= 'A' && c <= 'Z') {
      mapped = static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped = c;
    }
    // A dash in the input collapses like any replaced character, so "a - b" becomes "a-b".
    if (mapped == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(mapped);
  }
  std::string_view trimmed = out;
  while (!trimmed.empty() && trimmed.front() == '-') trimmed.remove_prefix(1);
  trimmed = strip_dashes_end(trimmed);
  return trimmed.empty() ? std::string("server") : std::string(trimmed);
}

std::string bounded_app_owned_server_log_slug(std::string_view name) {
  const std::string safe = safe_server_log_name(name);
  std::string_view slug = safe;
  if (slug.size() > kMaxSlugBytes) slug = slug.substr(0, kMaxSlugBytes);
  // The cut can leave a dash last: 159 letters, a space and more text are cut to 159 letters and
  // "-", then stripped to 159. The safe name is pure ASCII, so the cut cannot split a character.
  slug = strip_dashes_end(slug);
  return slug.empty() ? std::string("server") : std::string(slug);
}

std::filesystem::path app_owned_server_log_file_for_launch(const std::filesystem::path& project_root,
                                                           std::string_view application_name,
                                                           std::string_view launch_id) {
  // Hashing the name as given separates Applications whose slugs coincide: "My App" and "my-app"
  // share the slug "my-app" but not the digest.
  const std::string digest = digest::sha256_hex(application_name).substr(0, kApplicationDigestHexChars);
  const std::string file_name = fmt::format("velmora-server-{}--{}--{}.log",
                                            bounded_app_owned_server_log_slug(application_name), digest, launch_id);
  return project_root / "modules" / "configuration" / "tmp" / file_name;
}

}  // namespace velmora::logs
