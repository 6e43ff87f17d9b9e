/*
 * Builds the file URL for the H2 tools from two sources: the store's path gives the location, and
 * the configured JDBC URL gives options only. Those are split at ";", trimmed, checked one by one
 * and gathered in a sorted map. The options set here are written last, and an unlisted or
 * malformed one is passed over without an error.
 */
#include "database/h2_bundle/jdbc_url.hpp"

#include <fmt/format.h>

#include <map>

#include "text/text.hpp"

namespace velmora::database::h2_bundle {

namespace {

bool is_plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// A NON_KEYWORDS value: comma-separated plain words, each trimmed.
bool is_non_keyword_list(std::string_view value) {
  if (value.empty()) return false;
  while (true) {
    const auto comma = value.find(',');
    // An empty item fails here, so "USER, VALUE" is accepted but "USER," and "USER,,VALUE" are
    // not.
    if (!is_plain_word(text::trim(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<std::string> h2_file_jdbc_url(const database_restore::SupportedH2Database& database, bool read_only) {
  const std::string& path = database.target.path.native();
  if (!text::is_valid_utf8(path)) return VelmoraError::message("H2 database path must be valid UTF-8");
  // In an H2 URL ";" ends the path and starts the options, so a path containing one would be read
  // as settings.
  if (path.find(';') != std::string::npos || text::has_control_or_invalid(path)) {
    return VelmoraError::message("H2 database path contains unsupported JDBC characters");
  }
  const std::string& suffix = database.target.storage_suffix;
  if (!path.ends_with(suffix)) return VelmoraError::message("H2 database file format is invalid");
  // H2 adds the suffix itself: "/data/app.mv.db" with suffix ".mv.db" gives "/data/app".
  const std::string_view base = std::string_view(path).substr(0, path.size() - suffix.size());

  std::map<std::string, std::string> kept;
  std::string_view rest = database.jdbc_url;
  auto separator = rest.find(';');
  // Starts after the first ";", so the configured location is never used.
  while (separator != std::string_view::npos) {
    rest.remove_prefix(separator + 1);
    separator = rest.find(';');
    const std::string_view part = rest.substr(0, separator);
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = text::ascii_upper(text::trim(part.substr(0, equals)));
    const std::string_view value = text::trim(part.substr(equals + 1));
    if (key == "NON_KEYWORDS") {
      // A repeated key takes its last valid value; an invalid repeat leaves the earlier one in
      // place.
      if (is_non_keyword_list(value)) kept[key] = std::string(value);
    } else if (key == "DATABASE_TO_UPPER" || key == "DATABASE_TO_LOWER" || key == "CASE_INSENSITIVE_IDENTIFIERS") {
      if (text::ascii_iequals(value, "true") || text::ascii_iequals(value, "false"))
        kept[key] = text::ascii_upper(value);
    } else if (key == "ACCESS_MODE_DATA") {
      if (!read_only && (value == "r" || value == "R")) {
        return VelmoraError::message("H2 Apply refuses a database configured for read-only access");
      }
    }
  }
  // Makes H2 fail on a missing store; otherwise it could create an empty one.
  kept["IFEXISTS"] = "TRUE";
  if (read_only) kept["ACCESS_MODE_DATA"] = "r";

  std::string url = fmt::format("jdbc:h2:file:{}", base);
  for (const auto& [key, value] : kept) url += fmt::format(";{}={}", key, value);
  return url;
}

}  // namespace velmora::database::h2_bundle
