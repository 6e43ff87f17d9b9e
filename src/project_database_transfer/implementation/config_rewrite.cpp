/*
 * Points a project's database configuration at another database by editing one JDBC URL in the
 * text. The endpoint is discovered first; then the content is read again through its verified
 * record, the recorded element is cut out and scanned for loopback SQL Server URLs, and the one
 * that agrees with the endpoint is rebuilt. Text outside that URL is copied byte for byte. Unless
 * exactly one URL was rebuilt, nothing is written.
 */
#include "project_database_transfer/implementation/config_rewrite.hpp"

#include <array>
#include <vector>

#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

VelmoraError endpoint_not_updated() { return VelmoraError::message("cloned database endpoint could not be updated"); }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  return at + prefix.size() <= text.size() && text::ascii_iequals(text.substr(at, prefix.size()), prefix);
}

// The end of a loopback SQL Server JDBC URL starting at `at`, or nothing.
std::optional<std::size_t> jdbc_url_match_end(std::string_view text, std::size_t at) {
  constexpr std::string_view scheme = "jdbc:sqlserver://";
  if (!starts_with_ignoring_case(text, at, scheme)) return std::nullopt;
  std::size_t pos = at + scheme.size();
  bool host = false;
  // This is only a prefix test: "localhostx" gets through here but fails below, where ":" or ";"
  // must follow.
  for (const std::string_view candidate : {"localhost", "127.0.0.1", "[::1]"}) {
    if (starts_with_ignoring_case(text, pos, candidate)) {
      pos += candidate.size();
      host = true;
      break;
    }
  }
  if (!host) return std::nullopt;
  // (?::(?P<port>\d{1,5}))? then a required ";": a port of more digits cannot match, and the
  // optional group falling back leaves ":" where ";" is needed.
  if (pos < text.size() && text[pos] == ':') {
    std::size_t digits = 0;
    // Counts up to six digits so that too long a port can be told from a full one: ":14330" counts
    // five and goes on, ":143300" counts six and is refused.
    while (pos + 1 + digits < text.size() && digits < 6 && text[pos + 1 + digits] >= '0' && text[pos + 1 + digits] <= '9') {
      ++digits;
    }
    if (digits < 1 || digits > 5) return std::nullopt;
    pos += 1 + digits;
  }
  if (pos >= text.size() || text[pos] != ';') return std::nullopt;
  // The URL runs on over further semicolons to the first quote, "<" or white space, which is where
  // an attribute value or element text ends, or to the end of the text.
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"' || c == '\'' || c == '<' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      break;
    }
    ++pos;
  }
  return pos;
}

// Offsets into the properties. `end` is the position of the next ";" or the length of the text. In
// ";databaseName=shop;user=sa" the database property has start 0, separator length 1 and end 18.
struct PropertyMatch {
  std::size_t start = 0;  // of the separator
  std::size_t separator_length = 0;
  std::size_t end = 0;
};

// Matches of (?:^|;)KEY=VALUE in the properties, for any of the keys (case-insensitive), VALUE up
// to the next ";". With `value_required`, an empty value does not match.
std::vector<PropertyMatch> property_matches(std::string_view properties, std::initializer_list<std::string_view> keys,
                                            bool value_required) {
  std::vector<PropertyMatch> matches;
  std::size_t at = 0;
  while (at <= properties.size()) {
    const bool at_start = at == 0;
    const std::size_t separator = (at < properties.size() && properties[at] == ';') ? 1 : 0;
    if (!at_start && separator == 0) {
      ++at;
      continue;
    }
    bool matched = false;
    // At the start both forms are tried: "^" with no separator, then ";".
    for (const std::size_t sep : at_start ? std::vector<std::size_t>{0, separator} : std::vector<std::size_t>{separator}) {
      if (matched) break;
      for (const auto key : keys) {
        // Including the "=" keeps the key "user" from matching the beginning of "username=".
        const std::string prefix = std::string(key) + "=";
        if (!starts_with_ignoring_case(properties, at + sep, prefix)) continue;
        const std::size_t value_start = at + sep + prefix.size();
        std::size_t value_end = properties.find(';', value_start);
        if (value_end == std::string_view::npos) value_end = properties.size();
        if (value_required && value_end == value_start) continue;
        matches.push_back({at, sep, value_end});
        // Goes on at the ";" that ended the value, because the same character is the separator of
        // the next property.
        at = value_end;
        matched = true;
        break;
      }
    }
    if (!matched) ++at;
  }
  return matches;
}

// Accepts 1 to 256 printable ASCII bytes without spaces. The value is inserted without any
// escaping, so a ";" would start another property and a quote or "<" would end the URL. Bytes
// outside ASCII are refused whether char is signed or not: they are either negative or above 0x7e.
bool is_writable_property_value(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (const char c : value) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\'' || c == ';' || c == '<' || c == '>' || c == '`') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> rewrite_single_jdbc_property(std::string_view properties, JdbcCredentialProperty property,
                                                        std::string_view name, std::string_view value) {
  if (!is_writable_property_value(value)) return std::nullopt;
  const auto matches = property == JdbcCredentialProperty::user
                           ? property_matches(properties, {"user", "username"}, false)
                           : property_matches(properties, {"password"}, false);
  const std::string assignment = std::string(name) + "=" + std::string(value);
  if (matches.empty()) {
    // Avoids a doubled separator: ";databaseName=crm" gains ";User=app", while
    // ";databaseName=crm;" gains only "User=app".
    const bool needs_separator = properties.empty() || !properties.ends_with(';');
    return std::string(properties) + (needs_separator ? ";" : "") + assignment;
  }
  // "user" and "username" are looked up together, so one of each also counts as a repeat.
  if (matches.size() > 1) return std::nullopt;
  const auto& match = matches.front();
  // The separator is kept but the key is respelled as `name`: ";username=old;encrypt=true" with
  // "User" and "app" becomes ";User=app;encrypt=true".
  return std::string(properties.substr(0, match.start)) + std::string(properties.substr(match.start, match.separator_length)) +
         assignment + std::string(properties.substr(match.end));
}

Result<DatabaseEndpointRewrite> rewrite_database_config_endpoint(const std::filesystem::path& project_root,
                                                                 const SqlServerEndpoint& endpoint,
                                                                 std::string_view new_database,
                                                                 const DatabaseImportResult& import_result,
                                                                 const DatabaseTargetConnection* connection) {
  // The name, host and port are checked before the file is opened, so refusing one of them leaves
  // the project untouched.
  TRY(validate_target_database_name(new_database));
  if (!import_result.host) return VelmoraError::message("database import endpoint is missing");
  if (!is_loopback_sql_server_host(*import_result.host)) return VelmoraError::message("database import endpoint is invalid");
  if (!import_result.port) return VelmoraError::message("database import endpoint is missing");
  if (!endpoint.config_file) return database_config_changed_error();
  auto [content, directory, file] = TRY(endpoint.config_file->open_verified_file(project_root));
  // Only the content is needed from here on; the replacement opens and proves the whole chain
  // again itself.
  directory.reset();
  file.reset();
  if (!text::is_valid_utf8(content)) return VelmoraError::message("database configuration is not valid UTF-8");
  if (!endpoint.element_range) return endpoint_not_updated();
  const auto [range_start, range_end] = *endpoint.element_range;
  // Byte offsets into the content. A start beyond the end would make the length below wrap around,
  // and one beyond the content would make substr throw. The boundary checks keep the splice from
  // cutting a UTF-8 sequence in two.
  if (range_start > range_end || range_end > content.size() || !text::is_char_boundary(content, range_start) ||
      !text::is_char_boundary(content, range_end)) {
    return endpoint_not_updated();
  }
  const std::string_view element = std::string_view(content).substr(range_start, range_end - range_start);
  std::string rewritten;
  int replaced = 0;
  bool failed = false;
  std::size_t at = 0;
  // Copies the element byte by byte until a URL starts at `at`, then handles that URL as a whole
  // and continues behind it.
  while (at < element.size()) {
    const auto end = jdbc_url_match_end(element, at);
    if (!end) {
      rewritten.push_back(element[at++]);
      continue;
    }
    const std::string_view match = element.substr(at, *end - at);
    at = *end;
    const auto parsed = parse_loopback_sql_server_jdbc_url(match);
    const auto keep = [&] { rewritten.append(match); };
    // A URL for another server, port or database in the same element is copied unchanged and does
    // not count as replaced.
    if (!parsed || parsed->port != endpoint.port || !text::ascii_iequals(parsed->host, endpoint.host) ||
        !text::ascii_iequals(parsed->database, endpoint.database)) {
      keep();
      continue;
    }
    // The ";" is always found, since a match without one is not returned. The properties therefore
    // begin with their separator.
    const std::string_view properties = match.substr(match.find(';'));
    const auto names = property_matches(properties, {"databaseName"}, true);
    if (names.empty()) {
      keep();
      continue;
    }
    ++replaced;
    const auto& first = names.front();
    // Keeps the key as the file spells it. With "crm" as the new name,
    // ";databasename=shop;encrypt=true" keeps its first 14 bytes, takes "crm" and continues from
    // offset 18, giving ";databasename=crm;encrypt=true".
    const std::size_t prefix_end = first.start + first.separator_length + std::string_view("databaseName=").size();
    std::string updated = std::string(properties.substr(0, prefix_end)) + std::string(new_database) +
                          std::string(properties.substr(first.end));
    // Without a connection the login in the URL stays as it is. With one, both user and password
    // must be writable: a refused user leaves the password empty too, and the flag then fails the
    // whole rewrite.
    if (connection) {
      auto with_user = rewrite_single_jdbc_property(updated, JdbcCredentialProperty::user, "User", connection->user);
      std::optional<std::string> with_password;
      if (with_user) {
        with_password = rewrite_single_jdbc_property(*with_user, JdbcCredentialProperty::password, "Password",
                                                     connection->password.reveal());
      }
      if (!with_password) {
        failed = true;
        keep();
        continue;
      }
      updated = std::move(*with_password);
    }
    rewritten += "jdbc:sqlserver://" + *import_result.host + ":" + std::to_string(*import_result.port) + updated;
  }
  // Zero means no URL agreed with the endpoint; two or more leave open which one is meant.
  if (failed || replaced != 1) return endpoint_not_updated();
  const std::string new_content = content.substr(0, range_start) + rewritten + content.substr(range_end);
  // The replacement compares the file with the recorded content again, so an edit made since the
  // reading above fails as changed and is not overwritten.
  TRY(endpoint.config_file->replace_atomically(project_root, new_content));
  return DatabaseEndpointRewrite{"modules/configuration/config/database-config.xml", endpoint.database,
                                 std::string(new_database), endpoint.port, *import_result.port};
}

Result<std::optional<DatabaseEndpointRewrite>> rewrite_imported_database_config(
    const std::filesystem::path& project_root, std::string_view new_database, const DatabaseImportResult& import_result,
    const DatabaseTargetConnection* connection) {
  const auto discovery = TRY(discover_local_sql_server_endpoint(project_root));
  const auto* found = std::get_if<endpoint_discovery::Found>(&discovery);
  // Any other outcome of the discovery is no error: nothing is rewritten, and the new name and the
  // import result are not examined.
  if (!found) return std::optional<DatabaseEndpointRewrite>();
  return std::optional<DatabaseEndpointRewrite>(
      TRY(rewrite_database_config_endpoint(project_root, found->endpoint, new_database, import_result, connection)));
}

}  // namespace velmora::project_database_transfer::implementation
