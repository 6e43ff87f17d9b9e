#pragma once
// Guarded replacement of Lightweight IDE files: the read and write bound and privacy of each
// managed file, candidate bounds, the confined compare-and-replace that commits a candidate only
// while the file still holds exactly the bytes read, and the transaction id and marker that tag
// a file while a transaction holds its transient form. A failed comparison leaves the file as it
// was and returns the confined replacement's refusal. Synchronous; takes no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::lightweight_ide {

struct ConfinedFilePolicy {
  std::uint64_t max_bytes = 0;
  bool is_private = false;
};

// By file name: the ownership pointer 16384 private, the inspection state 4194304 private,
// options/ui.lnf.xml and options/editor.xml 262144, an inspection profile 2097152, else 524288.
ConfinedFilePolicy confined_file_policy(const std::filesystem::path& path);

inline constexpr std::uint64_t kSettingsCandidateLimit = 262'144;

// What a transaction computed for one file.
struct SettingsReplacement {
  enum class Kind { keep, remove, write };
  Kind kind = Kind::keep;
  std::string bytes;  // write only

  static SettingsReplacement keep() { return {}; }
  static SettingsReplacement remove() { return {Kind::remove, {}}; }
  static SettingsReplacement write(std::string bytes) { return {Kind::write, std::move(bytes)}; }
  bool operator==(const SettingsReplacement&) const = default;
};

// The candidate when at most `bound` bytes, else "Lightweight IDE {label} exceeds the {bound}-byte
// safety limit".
Result<std::string> validate_rendered_candidate(std::string candidate, std::uint64_t bound, std::string_view label);

// Keep and remove pass; a write is bounded by 262144 bytes.
Result<SettingsReplacement> validate_replacement_candidate(SettingsReplacement replacement, std::string_view label);

// Creates the file with these bytes only when it does not exist.
Status atomic_compare_replace(const std::filesystem::path& project_root, const std::filesystem::path& path,
                              std::string_view bytes);

// Commits a replacement of a managed file against `expected` (absent: the file must not exist).
// A removal without expected bytes is refused before any file operation.
Status apply_confined_replacement(const std::filesystem::path& project_root, const std::filesystem::path& path,
                                  std::optional<std::string_view> expected, const SettingsReplacement& replacement,
                                  std::string_view label);

// The texts of a replacement of one observed settings file: the refusal of a removal when the file
// was not there, and the context of a removal and of a write.
struct ObservedReplacementTexts {
  std::string_view absent_refusal;
  std::string_view removal_context;
  std::string_view write_context;
};

// Commits a replacement of a settings file against the text last read of it (none: it was absent).
Status apply_observed_settings_replacement(const std::filesystem::path& project_root, const std::filesystem::path& path,
                                           const std::optional<std::string>& observed,
                                           const SettingsReplacement& replacement,
                                           const ObservedReplacementTexts& texts);

// A fresh transaction id: 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> new_transaction_id();

// Exactly 32 hexadecimal digits of either case.
bool valid_transaction_id(std::string_view text);

// Exactly 64 hexadecimal digits of either case: a recorded content digest.
bool valid_sha256_hex(std::string_view text);

inline constexpr std::string_view kTabLimitMarkerPrefix = "velmora:lightweight-ide:";

// "<!-- {prefix}{id} -->".
std::string transaction_marker(std::string_view prefix, std::string_view transaction_id);

// For a comment whose trimmed text begins with `prefix`: the rest once every leading repetition
// of the prefix is removed. Nothing for any other comment.
std::optional<std::string> marker_transaction_id(std::string_view comment_text, std::string_view prefix);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_time_millis();

}  // namespace velmora::lightweight_ide
