// Database target of an environment: database-config.xml lookup and JDBC URL parsing.

#include "backup/database_target.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

#include "platform/read_file.hpp"
#include "project/vm_parameters.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "text/unicode_classes.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::backup {

namespace {

// parse_connection() compares these prefixes with case kept; sqlserver_url_server() uses the SQL
// Server one ignoring ASCII case.
constexpr std::string_view kH2FilePrefix = "jdbc:h2:file:";
constexpr std::string_view kH2MemPrefix = "jdbc:h2:mem:";
constexpr std::string_view kSqlServerPrefix = "jdbc:sqlserver://";

// Only the element's side is trimmed: env=" dev " matches "dev", but a requested name with spaces
// around it matches no element.
bool env_matches(const xml_metadata::Node& element, std::string_view environment) {
  auto env = element.attribute("env");
  if (!env || text::trim(*env).empty()) return environment == "local";
  return text::trim(*env) == environment;
}

// With a product name of PolicyCenter only "PolicyCenterDatabase" matches. A missing name
// attribute counts as empty text, which equals none of the accepted names.
bool name_matches(const xml_metadata::Node& element, const std::optional<std::string>& product_name) {
  std::string_view name = element.attribute("name").value_or("");
  if (product_name) return name == *product_name + "Database";
  return name == "ClaimCenterDatabase" || name == "PolicyCenterDatabase" || name == "BillingCenterDatabase" ||
         name == "ContactManagerDatabase";
}

// The trimmed product name when the project names one; any failure counts as none.
std::optional<std::string> product_name_of(const project::ZedorizidProject& project) {
  auto name = project.product_name();
  if (!name) return std::nullopt;
  auto trimmed = text::trim(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and empty input gives one empty part, so the
// result has at least one element. The parts are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An item "key=value" as (normalised key, trimmed value); the value is empty without '='.
std::pair<std::string, std::string_view> split_property(std::string_view item) {
  // Only the first '=' separates, so a value may contain more of them: "password=a=b" gives the
  // value "a=b".
  auto eq = item.find('=');
  if (eq == std::string_view::npos) return {normalize_connection_property_key(text::trim(item)), {}};
  return {normalize_connection_property_key(text::trim(item.substr(0, eq))), text::trim(item.substr(eq + 1))};
}

// Reads the text after the prefix: "db1:1433;databaseName=pc;user=sa" sets host db1, port 1433,
// database pc and user sa. Without a ';' everything is the server part, since substr() accepts
// npos as a length.
void parse_sql_server(DatabaseConnection& connection, std::string_view rest) {
  auto semicolon = rest.find(';');
  std::string_view server = text::trim(rest.substr(0, semicolon));
  std::string_view properties = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
  if (!server.empty()) {
    auto colon = server.rfind(':');
    std::optional<std::uint16_t> port;
    if (colon != std::string_view::npos && colon + 1 < server.size()) {
      port = text::parse_decimal<std::uint16_t>(server.substr(colon + 1), text::PlusSign::accepted);
    }
    // Host and port are separated only when a port was parsed. Otherwise the whole server text is
    // the host, colon included, and port stays unset.
    if (port) {
      connection.host = std::string(server.substr(0, colon));
      connection.port = port;
    } else {
      connection.host = std::string(server);
    }
  }
  if (properties.empty()) return;
  for (auto item : split(properties, ';')) {
    auto [key, value] = split_property(item);
    // An empty value leaves the field as it was, so "user=sa;user=" keeps sa, while a later value
    // with text replaces an earlier one. The H2 options behave differently and store empty values
    // too.
    auto set_when_present = [&](std::optional<std::string>& field) {
      if (!value.empty()) field = std::string(value);
    };
    // Keys arrive normalised, so the names compared here must be lower case without '-', '_' or
    // spaces; "Database-Name" arrives as "databasename".
    if (key == "databasename") {
      set_when_present(connection.database_name);
    } else if (key == "user" || key == "username") {
      set_when_present(connection.user);
    } else if (key == "password") {
      set_when_present(connection.password);
    } else if (key == "integratedsecurity" || key == "trustedconnection") {
      // The flag is only ever switched on: a value such as "false" changes nothing, even after an
      // earlier "true".
      auto lower = text::ascii_lower(value);
      if (lower == "1" || lower == "yes" || lower == "true") connection.integrated_security = true;
    }
  }
}

}  // namespace

// unknown_type stays empty for the two known kinds, so "H2" and "h2" give backends that compare
// equal.
DatabaseBackend DatabaseBackend::from_dbtype(std::string_view dbtype) {
  auto lower = text::ascii_lower(dbtype);
  if (lower == "h2") return {Kind::h2, {}};
  if (lower == "sqlserver") return {Kind::sql_server, {}};
  return {Kind::unknown, std::move(lower)};
}

// The switch has no default label, which lets the compiler warn when a new Kind isn't handled; the
// unknown case leaves it for the return below.
std::string DatabaseBackend::debug_text() const {
  switch (kind) {
    case Kind::h2:
      return "H2";
    case Kind::sql_server:
      return "SqlServer";
    case Kind::unknown:
      break;
  }
  return fmt::format("Unknown(\"{}\")", unknown_type);
}

// Letters are lowered by range and not through the locale, so the result doesn't depend on the
// process's settings, and bytes outside ASCII are copied unchanged.
std::string normalize_connection_property_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string strip_h2_options(std::string_view text) { return std::string(text::trim(text.substr(0, text.find(';')))); }

void apply_h2_connection_properties(DatabaseConnection& connection, std::string_view remainder) {
  auto items = split(remainder, ';');
  // Item 0 is the database path or name, so the options start at 1: in "~/pc;USER=sa;PASSWORD=x"
  // the first item read is "USER=sa".
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto [key, value] = split_property(items[i]);
    if (key == "user" || key == "username") {
      connection.user = std::string(value);
    } else if (key == "password") {
      connection.password = std::string(value);
    }
  }
}

// Starts from the bare URL and adds what the backend's prefix allows; with an unknown backend or
// another prefix, only jdbc_url is filled. Whether h2_database is set matters later, as
// build_backup_steps() uses it to choose between a copy and a script.
DatabaseConnection parse_connection(const DatabaseBackend& backend, std::string_view url) {
  DatabaseConnection connection;
  connection.jdbc_url = std::string(url);
  if (backend.is_h2()) {
    if (url.starts_with(kH2FilePrefix)) {
      auto rest = url.substr(kH2FilePrefix.size());
      // Set even when the path is empty, whereas the memory form below leaves h2_database unset
      // for an empty name and still reads the user and password.
      connection.h2_database = strip_h2_options(rest);
      apply_h2_connection_properties(connection, rest);
    } else if (url.starts_with(kH2MemPrefix)) {
      auto rest = url.substr(kH2MemPrefix.size());
      auto name = strip_h2_options(rest);
      if (!name.empty()) connection.h2_database = std::move(name);
      apply_h2_connection_properties(connection, rest);
    }
  } else if (backend.is_sql_server() && url.starts_with(kSqlServerPrefix)) {
    parse_sql_server(connection, url.substr(kSqlServerPrefix.size()));
  }
  return connection;
}

// Gathers every matching element first and demands exactly one, so a duplicate entry is reported
// with its count and not settled by document order. Only then are the element's pools examined and
// the URL parsed.
Result<DatabaseTarget> resolve_database_target(const project::ZedorizidProject& project, std::string_view environment) {
  auto path = project.database_config_xml();
  auto text = TRY(read_database_config(path));
  auto parsed = xml_metadata::parse(text);
  if (!parsed) return parsed.error().to_velmora_error();
  const auto& document = *parsed;

  auto product_name = product_name_of(project);
  std::vector<xml_metadata::Node> matches;
  for (auto node : document.root().descendants()) {
    if (node.has_local_name("database") && env_matches(node, environment) && name_matches(node, product_name)) {
      matches.push_back(node);
    }
  }
  if (matches.empty())
    return VelmoraError::message(fmt::format("database target not found for environment `{}`", environment));
  if (matches.size() > 1) {
    return VelmoraError::message(fmt::format("database target is ambiguous for environment `{}`: {} matching entries",
                                             environment, matches.size()));
  }
  const auto& element = matches.front();
  auto backend = DatabaseBackend::from_dbtype(element.attribute("dbtype").value_or("unknown"));

  // Checked before the search for a dbcp pool, so an element with both kinds is refused, whichever
  // comes first.
  for (auto child : element.children()) {
    if (child.has_local_name("jndi-connection-pool")) {
      return VelmoraError::message(
          fmt::format("jndi connection pools are not supported by backup planning for environment `{}`", environment));
    }
  }
  std::optional<std::string_view> url;
  for (auto child : element.children()) {
    if (!child.has_local_name("dbcp-connection-pool")) continue;
    // The assignment inside the condition is intended: it keeps the first jdbc-url present and
    // stops. A pool without that attribute is passed over, so the error below also covers an
    // element whose pools all lack a URL.
    if ((url = child.attribute("jdbc-url"))) break;
  }
  if (!url) return VelmoraError::message(fmt::format("connection pool not found for environment `{}`", environment));

  // Braced initialisers are evaluated left to right, so parse_connection() reads backend before
  // the last one moves from it. Keep that order if the members of DatabaseTarget are rearranged.
  return DatabaseTarget{std::string(environment), parse_connection(backend, *url), path, std::move(backend)};
}

std::optional<SqlServerUrlServer> sqlserver_url_server(std::string_view url) {
  if (url.size() < kSqlServerPrefix.size() ||
      !text::ascii_iequals(url.substr(0, kSqlServerPrefix.size()), kSqlServerPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(kSqlServerPrefix.size());
  // find_first_of() returns npos when no delimiter follows; the minimum turns that into the end of
  // the text.
  const std::size_t host_end = std::min(rest.find_first_of(";:/\\"), rest.size());
  if (host_end == 0) return std::nullopt;
  SqlServerUrlServer server{std::string(rest.substr(0, host_end)), {}};
  if (host_end < rest.size() && rest[host_end] == ':') {
    std::size_t end = host_end + 1;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    server.port_digits = std::string(rest.substr(host_end + 1, end - host_end - 1));
  }
  return server;
}

// Differs from parse_sql_server() in two ways: the first databaseName decides, not the last one
// with text, and the key isn't normalised, so "database-name" is no match.
std::optional<std::string> jdbc_database_name_property(std::string_view url) {
  for (const std::string_view part : split(url, ';')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_iequals(text::trim(part.substr(0, eq)), "databaseName")) {
      return std::string(text::trim(part.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

Result<std::string> read_database_config(const std::filesystem::path& path) {
  struct stat st {};
  // Whatever makes stat() fail, a denied folder included, is reported as MissingFile; errors in
  // reading a file that was found come from the next call.
  if (::stat(path.c_str(), &st) != 0) return VelmoraError::MissingFile{path};
  auto bytes = TRY(platform::read_file_bytes(path, xml_metadata::kMaxInputBytes));
  // Comes before the UTF-8 check because a read that stopped past the bound may have cut a
  // character in half, and the size is the error to report then.
  if (bytes.size() > xml_metadata::kMaxInputBytes) {
    return xml_metadata::Error::bound(xml_metadata::kByteBoundMessage).to_velmora_error();
  }
  if (!text::is_valid_utf8(bytes)) return platform::invalid_utf8_error();
  return bytes;
}

Result<xml_metadata::Document> parse_database_config(const std::filesystem::path& path) {
  const std::string text = TRY(read_database_config(path));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

std::optional<xml_metadata::Node> first_policycenter_database(const xml_metadata::Document& document,
                                                              std::string_view environment) {
  for (const auto node : document.root().descendants()) {
    // A missing attribute is an empty optional and never equals the text, so no separate test is
    // needed. Unlike in resolve_database_target(), a second matching element isn't an error.
    if (node.has_local_name("database") && node.attribute("name") == "PolicyCenterDatabase" &&
        node.attribute("env") == environment) {
      return node;
    }
  }
  return std::nullopt;
}

Result<ActiveEnvironment> resolve_active_environment(const project::ZedorizidProject& project,
                                                     const std::optional<std::string>& preferred) {
  // A configuration without VM parameters, or whose parameters lack the property, yields nothing
  // and the search goes on to the next one.
  const auto carrying = [](const project::IdeaRunConfiguration& configuration) -> std::optional<ActiveEnvironment> {
    if (!configuration.vm_parameters) return std::nullopt;
    auto environment = project::extract_vm_property(*configuration.vm_parameters, "gw.pc.env");
    if (!environment) return std::nullopt;
    return ActiveEnvironment{configuration.name, std::move(*environment), configuration.source_path};
  };
  std::vector<std::string> candidates;
  if (preferred) candidates.push_back(*preferred);
  candidates.insert(candidates.end(), {"Server", "TestServer"});
  for (const auto& name : candidates) {
    auto configuration = project.find_run_configuration(name);
    if (!configuration) continue;
    if (auto active = carrying(*configuration)) return std::move(*active);
  }
  // The full listing is made only after every named lookup has come to nothing, so its error can
  // surface only then.
  for (const auto& configuration : TRY(project.find_run_configurations())) {
    if (auto active = carrying(configuration)) return std::move(*active);
  }
  return VelmoraError::message("unable to resolve active environment from IntelliJ run configurations");
}

std::string redact_jdbc_url(std::string_view url) {
  static const RE2 user_info("(?i)(jdbc:[^:;?]+://)[^/@;?]+(?::[^/@;?]*)?@");
  // The braced alternative must stay first: it takes "{a;b}" as one value, where the plain one
  // would stop at the ';' and leave "b}" in the result.
  static const RE2 credential("(?i)((?:^|[;?&])[" + std::string(text::kWhiteSpaceClass) +
                              "]*(?:user|username|password)[" + std::string(text::kWhiteSpaceClass) +
                              "]*=)(?:\\{[^}]*\\}|[^;&]*)");
  std::string out(url);
  RE2::GlobalReplace(&out, user_info, "\\1<redacted>@");
  RE2::GlobalReplace(&out, credential, "\\1<redacted>");
  return out;
}

}  // namespace velmora::backup
