/*
 * Turns the decision made for one file (keep, remove or write) into a confined
 * compare-and-replace, with the size bound and privacy chosen from the file's name.
 * apply_observed_settings_replacement picks the caller's texts and delegates to
 * apply_confined_replacement, which passes the expected bytes on to the replacement that compares
 * them. The candidate checks are separate, and the apply functions do not call them. The remaining
 * functions create and recognize the ids, digests and comment markers used with these files.
 */
#include "lightweight_ide/settings_replacement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "confined_fs/replace.hpp"
#include "digest/sha256.hpp"
#include "lightweight_ide/refusal.hpp"
#include "paths/display.hpp"
#include "paths/paths.hpp"
#include "platform/random.hpp"
#include "text/text.hpp"

namespace velmora::lightweight_ide {

namespace fs = std::filesystem;

// The two private files are matched by name alone, in whatever directory they lie. The others also
// need the right parent: "options/editor.xml" gets 262144 bytes, but an "editor.xml" elsewhere
// falls through to 524288.
ConfinedFilePolicy confined_file_policy(const fs::path& path) {
  const auto& raw = path.native();
  auto name = paths::file_name(raw).value_or("");
  if (name == ".velmora-lightweight-ide-owner.json") return {16'384, true};
  if (name == ".velmora-lightweight-ide-inspections.json") return {4'194'304, true};
  auto parent = paths::parent(raw);
  auto parent_name = parent ? paths::file_name(*parent).value_or("") : std::string_view();
  if (parent_name == "options" && (name == "ui.lnf.xml" || name == "editor.xml"))
    return {kSettingsCandidateLimit, false};
  // The length test keeps a file named just ".xml" from counting as a profile.
  if (parent_name == "inspectionProfiles" && name.size() > 4 && name.ends_with(".xml")) return {2'097'152, false};
  return {524'288, false};
}

Result<std::string> validate_rendered_candidate(std::string candidate, std::uint64_t bound, std::string_view label) {
  // The bound is inclusive: with 262144, a candidate of that size passes and one byte more is
  // refused.
  if (candidate.size() > bound) {
    return std::unexpected(
        VelmoraError::message(fmt::format("Lightweight IDE {} exceeds the {}-byte safety limit", label, bound)));
  }
  return candidate;
}

Result<SettingsReplacement> validate_replacement_candidate(SettingsReplacement replacement, std::string_view label) {
  if (replacement.kind == SettingsReplacement::Kind::write) {
    // Applies the settings limit to whatever file the write is meant for, even where
    // confined_file_policy would allow more, as for an inspection profile.
    replacement.bytes = TRY(validate_rendered_candidate(std::move(replacement.bytes), kSettingsCandidateLimit, label));
  }
  return replacement;
}

// The absent expected value demands that the file does not exist yet. The context text is fixed to
// profile ownership, so a use for another kind of file would report the wrong operation.
Status atomic_compare_replace(const fs::path& project_root, const fs::path& path, std::string_view bytes) {
  auto policy = confined_file_policy(path);
  return confined_fs::compare_replace(project_root, path, std::nullopt, bytes, policy.max_bytes, policy.is_private,
                                      "recording Lightweight IDE profile ownership");
}

Status apply_confined_replacement(const fs::path& project_root, const fs::path& path,
                                  std::optional<std::string_view> expected, const SettingsReplacement& replacement,
                                  std::string_view label) {
  auto policy = confined_file_policy(path);
  switch (replacement.kind) {
    case SettingsReplacement::Kind::keep:
      return {};
    case SettingsReplacement::Kind::remove:
      // Without this check both the expected and the new content would be absent, which describes
      // no removal at all.
      if (!expected) {
        return std::unexpected(VelmoraError::message(
            fmt::format("Lightweight IDE expected `{}` before removing it", paths::display(path))));
      }
      return confined_fs::compare_replace(project_root, path, expected, std::nullopt, policy.max_bytes,
                                          policy.is_private, label);
    case SettingsReplacement::Kind::write:
      return confined_fs::compare_replace(project_root, path, expected, std::string_view(replacement.bytes),
                                          policy.max_bytes, policy.is_private, label);
  }
  return {};
}

Status apply_observed_settings_replacement(const fs::path& project_root, const fs::path& path,
                                           const std::optional<std::string>& observed,
                                           const SettingsReplacement& replacement,
                                           const ObservedReplacementTexts& texts) {
  std::optional<std::string_view> expected;
  // Only a view of the caller's string, which has to stay alive and unchanged until the
  // replacement returns.
  if (observed) expected = *observed;
  switch (replacement.kind) {
    case SettingsReplacement::Kind::keep:
      return {};
    case SettingsReplacement::Kind::remove:
      // Comes before the delegation so that the caller's wording is returned instead of the
      // general refusal with the path.
      if (!observed) return std::unexpected(detail::refusal(std::string(texts.absent_refusal)));
      return apply_confined_replacement(project_root, path, expected, replacement, texts.removal_context);
    case SettingsReplacement::Kind::write:
      return apply_confined_replacement(project_root, path, expected, replacement, texts.write_context);
  }
  return {};
}

Result<std::string> new_transaction_id() { return platform::random_hex(16); }

namespace {

// Case is accepted but not folded: two spellings of one digest both pass, yet compare unequal as
// strings.
bool hex_digits_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool valid_transaction_id(std::string_view text) { return hex_digits_of_length(text, 32); }

bool valid_sha256_hex(std::string_view text) { return hex_digits_of_length(text, 64); }

std::string transaction_marker(std::string_view prefix, std::string_view transaction_id) {
  return fmt::format("<!-- {}{} -->", prefix, transaction_id);
}

// The remainder is returned unchecked and may be empty, so a caller that needs a real id has to
// pass it to valid_transaction_id. Trimming removes the spaces transaction_marker puts around its
// text. `prefix` must not be empty, because stripping it would never shorten the text and the loop
// would not end.
std::optional<std::string> marker_transaction_id(std::string_view comment_text, std::string_view prefix) {
  auto rest = text::trim(comment_text);
  if (!rest.starts_with(prefix)) return std::nullopt;
  while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return std::string(rest);
}

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

std::uint64_t unix_time_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to the unsigned result would become a huge time, so a clock set before
  // the epoch gives 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace velmora::lightweight_ide
