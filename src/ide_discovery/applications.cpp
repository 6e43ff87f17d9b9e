// Applications, environments, database capabilities and power-save mode of a discovered project.

#include "ide_discovery/applications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "database_restore/h2_target.hpp"
#include "ide_discovery/path_rules.hpp"
#include "ide_runtime/power_save.hpp"
#include "project/port_pair.hpp"
#include "project/zedorizid_environment.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::ide_discovery {

namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so a linked configuration file counts as present. A missing path, a
// directory and any stat failure all give false.
bool is_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on decoded code points rather than bytes, so white space outside ASCII is refused along
// with the plain space and tab.
bool refused_environment_char(char32_t c) {
  return c == U'\0' || c == U'"' || c == U'$' || c == U'&' || c == U'\'' || c == U'/' || c == U'<' || c == U'>' ||
         c == U'\\' || text::is_unicode_white_space(c);
}

// Walks the name one code point at a time and stops at the first refusal: "dev" passes, while
// "dev$1" fails at its fourth character. The empty name is refused up front because the loop would
// otherwise accept it.
bool admissible_environment_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    // The length is the number of bytes the code point took. A zero has to end the loop, since `i`
    // would no longer advance.
    auto length = text::decode_one(name.substr(i), &c);
    if (length == 0) return false;  // not UTF-8: never an environment name
    if (refused_environment_char(c)) return false;
    i += length;
  }
  return true;
}

// Names of the regular files (not links) with UTF-8 names among the first entries of the
// directory, sorted by bytes; a directory that can't be read gives none.
std::vector<std::string> regular_file_names(const fs::path& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  std::size_t examined = 0;
  // The limit counts entries examined, not names kept: subdirectories and links use it up too,
  // while "." and ".." do not. The cut falls in directory order, before the sort, so in a larger
  // directory it is not the first names by bytes that survive.
  while (examined < kEnvironmentDirectoryEntryLimit) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    // This view points into the directory stream's own buffer, which the next readdir may
    // overwrite, so a kept name has to be copied into `names`.
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++examined;
    struct stat st {};
    // Looks the name up relative to the open directory and does not follow links, so a link
    // reports its own type and is skipped. An entry that vanished since it was listed is skipped
    // as well.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!text::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the resulting environment order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The X of files named prefix + X + suffix in the directory, X neither empty nor "properties".
std::vector<std::string> environment_file_names(const fs::path& directory, std::string_view prefix,
                                                std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& name : regular_file_names(directory)) {
    // Strictly longer than both parts together, so X has at least one byte and the parts cannot
    // overlap. "config.properties" has 17 bytes against 7 + 11 = 18 for "config." and
    // ".properties", so it is skipped here although it matches both tests below by sharing its
    // dot.
    if (name.size() <= prefix.size() + suffix.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // For "config.dev.properties", 21 bytes long, this takes 21 - 7 - 11 = 3 bytes from offset 7,
    // which is "dev".
    auto x = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (text::ascii_iequals(x, "properties")) continue;
    out.emplace_back(x);
  }
  return out;
}

// Turns a parse failure into the common error type, so a caller passes on a failed read and
// malformed XML in the same way.
Result<xml_metadata::Document> read_environment_xml(const fs::path& path) {
  auto text = TRY(read_bounded_discovery_text(path, kEnvironmentXmlLimit));
  auto document = xml_metadata::parse(text);
  if (!document) return document.error().to_velmora_error();
  return std::move(*document);
}

// A URL holding a "${" or "$(" placeholder counts as embedded, because its text does not tell
// which database it will reach. The prefixes are compared in lower case, so "JDBC:H2:mem:x"
// matches too.
bool embedded_database_url(std::string_view url) {
  auto trimmed = text::trim(url);
  auto lower = text::ascii_lower(trimmed);
  return lower.starts_with("jdbc:h2:") || lower.starts_with("jdbc:hsqldb:") || lower.starts_with("jdbc:derby:") ||
         trimmed.find("${") != std::string_view::npos || trimmed.find("$(") != std::string_view::npos;
}

// A `database` element that names a server database (not an embedded or placeholder one).
bool names_server_database(const xml_metadata::Node& element) {
  // An embedded dbtype settles the answer at once. Any other value, or none, still leaves the URLs
  // below to be checked.
  if (auto dbtype = element.attribute("dbtype")) {
    auto type = text::ascii_lower(text::trim(*dbtype));
    if (type == "h2" || type == "hsql" || type == "hsqldb" || type == "derby") return false;
  }
  // One embedded or placeholder URL disqualifies the whole element. An element with neither a
  // telling dbtype nor such a URL counts as a server database.
  for (auto node : element.descendants()) {
    if (!node.is_element()) continue;
    if (auto url = node.attribute("jdbc-url"); url && embedded_database_url(*url)) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  auto trimmed = text::trim(host);
  while (trimmed.starts_with('[')) trimmed.remove_prefix(1);
  while (trimmed.ends_with(']')) trimmed.remove_suffix(1);
  auto lower = text::ascii_lower(trimmed);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

}  // namespace

// The caller passes the same `keys` for every source that feeds one list, as that set is what
// carries uniqueness between calls. The first spelling wins: "Dev" followed by "dev" leaves just
// "Dev". Refused names return before the insert and so leave no key behind.
void push_environment(std::vector<std::string>& list, std::set<std::string>& keys, std::string_view name) {
  auto trimmed = text::trim(name);
  if (!admissible_environment_name(trimmed)) return;
  if (keys.insert(text::ascii_lower(trimmed)).second) list.emplace_back(trimmed);
}

// Reads the run configurations first, then pushes names from each source through one `keys` set,
// so an earlier source decides both the position and the spelling of a shared name. Absent XML
// files are skipped, but one that exists and cannot be read or parsed fails the whole collection.
Result<EnvironmentOptions> collect_environment_options(const project::ZedorizidProject& project) {
  EnvironmentOptions options;
  auto configurations = TRY(project.find_run_configurations());
  for (const auto& configuration : configurations) {
    if (!configuration.is_application_configuration()) continue;
    auto inspection = project::inspect_zedorizid_environment_assignment_for_run_configuration(configuration);
    using Kind = project::ZedorizidEnvironmentInspection::Kind;
    // A configuration lands in at most one of the two maps. An inspection of another kind, or one
    // without an assignment, leaves no entry in either.
    if (inspection.kind == Kind::Resolved && inspection.assignment) {
      options.application_environments[configuration.name] = std::string(text::trim(inspection.assignment->value));
    } else if (inspection.kind == Kind::Unresolved && inspection.assignment) {
      options.environment_warnings[configuration.name] = fmt::format(
          "Fast Server Mode could not resolve Application `{}` environment property `{}` from that Application's "
          "explicit envs/ENV_VARIABLES; effective config.xml overrides were not assessed.",
          configuration.name, inspection.assignment->key);
    }
  }

  std::set<std::string> keys;
  auto config_dir = project.configuration_root() / "config";
  // Either base file is enough to offer "local", and pushing it before the other sources keeps it
  // at the front of the list.
  if (is_file_followed(config_dir / "config.properties") || is_file_followed(config_dir / "config.xml")) {
    push_environment(options.environments, keys, "local");
  }

  std::vector<std::string> pending;
  auto append = [&](std::vector<std::string> names) {
    for (auto& name : names) pending.push_back(std::move(name));
  };
  // Names are sorted within each source but not across sources, so the order of these three calls
  // is part of the result. A file "test-integration.properties" under etc gives "test", since its
  // prefix is empty.
  append(environment_file_names(config_dir, "config.", ".properties"));
  append(environment_file_names(config_dir / "etc", "", "-integration.properties"));
  append(environment_file_names(config_dir / "logging", "", "-logging.properties"));
  for (const auto& name : pending) push_environment(options.environments, keys, name);

  // Unlike the directory listings above, this check accepts a link to a regular file.
  if (auto config_xml = config_dir / "config.xml"; is_file_followed(config_xml)) {
    auto document = TRY(read_environment_xml(config_xml));
    std::vector<std::string> names;
    for (auto node : document.root().descendants()) {
      if (!node.is_element()) continue;
      // The element's name does not matter here: an `env` attribute anywhere below the root offers
      // its value as an environment.
      if (auto env = node.attribute("env")) names.emplace_back(*env);
    }
    for (const auto& name : names) push_environment(options.environments, keys, name);
  }

  if (auto database_config = project.database_config_xml(); is_file_followed(database_config)) {
    auto document = TRY(read_environment_xml(database_config));
    std::vector<std::string> names;
    for (auto node : document.root().descendants()) {
      // Only `database` elements are considered, and embedded or placeholder ones add no
      // environment. Such an environment can still be in the list through one of the earlier
      // sources.
      if (!node.has_local_name("database") || !names_server_database(node)) continue;
      if (auto env = node.attribute("env")) names.emplace_back(*env);
    }
    for (const auto& name : names) push_environment(options.environments, keys, name);
  }
  return options;
}

// Decides by the backend kind of the already resolved target. A backend other than H2 or SQL
// Server, or an H2 target that is not a file, gets the default capability.
IdeDiscoveryDatabaseCapability database_capability(const project::ZedorizidProject& project,
                                                   std::string_view environment, const backup::DatabaseTarget& target) {
  const auto& connection = target.connection;
  if (target.backend.is_h2()) {
    // An in-memory or server-mode H2 URL fails this prefix test, which, unlike the one in
    // embedded_database_url, is case-sensitive. The database value must also be present and
    // non-empty.
    if (!connection.jdbc_url.starts_with("jdbc:h2:file:") || !connection.h2_database ||
        connection.h2_database->empty()) {
      return {};
    }
    // A failed validation only clears this flag; the backend is still reported as an H2 file and
    // its error text is dropped.
    bool cleanup =
        database_restore::validate_supported_h2_cleanup_configuration(project.root(), environment).has_value();
    return {IdeDiscoveryDatabaseBackend::h2_file, cleanup, true};
  }
  if (target.backend.is_sql_server()) {
    // A target without a host counts as not local. Both flags follow this one answer, while the
    // backend is reported as SQL Server either way.
    bool local = connection.host && is_loopback_host(*connection.host);
    return {IdeDiscoveryDatabaseBackend::sql_server, local, local};
  }
  return {};
}

std::map<std::string, IdeDiscoveryDatabaseCapability> discover_database_capabilities(
    const project::ZedorizidProject& project, const std::vector<std::string>& environments) {
  std::map<std::string, IdeDiscoveryDatabaseCapability> capabilities;
  for (const auto& environment : environments) {
    // A target that fails to resolve does not stop the loop. Its environment still gets an entry,
    // so the map's keys match the given list.
    auto target = backup::resolve_database_target(project, environment);
    capabilities[environment] =
        target ? database_capability(project, environment, *target) : IdeDiscoveryDatabaseCapability{};
  }
  return capabilities;
}

std::string database_capabilities_evidence(const std::map<std::string, IdeDiscoveryDatabaseCapability>& capabilities) {
  std::string out;
  for (const auto& [environment, capability] : capabilities) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={}", environment, diagnostic_text(capability.backend));
  }
  return out;
}

// Reads the configurations once and matches the names exactly, without trimming. The first missing
// or ambiguous name ends the call, so a caller gets parameters for all names or for none.
Result<ApplicationVmParameters> collect_application_vm_parameters(const project::ZedorizidProject& project,
                                                                  const std::vector<std::string>& names) {
  auto configurations = TRY(project.find_run_configurations());
  ApplicationVmParameters parameters;
  for (const auto& name : names) {
    // Points into `configurations`, which must stay alive and unchanged until the parameters are
    // copied below.
    const project::IdeaRunConfiguration* match = nullptr;
    std::size_t count = 0;
    for (const auto& configuration : configurations) {
      if (!configuration.is_application_configuration() || configuration.name != name) continue;
      // Counting goes on after the first match so that the ambiguity message can give the full
      // number.
      if (count++ == 0) match = &configuration;
    }
    if (count == 0) return VelmoraError::MissingRunConfiguration{fmt::format("{} (Application)", name)};
    if (count > 1) {
      return VelmoraError::message(fmt::format(
          "ambiguous IntelliJ run configuration `{}` (Application): {} matching configurations were found; select a "
          "uniquely named Application before changing Fast Server Mode",
          name, count));
    }
    parameters[name] = match->vm_parameters;
  }
  return parameters;
}

// Failures are graded. Without the names nothing else is looked up; a failed selection is recorded
// and the choice falls back; failed port discovery leaves the names and the choice in place.
ApplicationDiscovery discover_applications(const project::ZedorizidProject& project) {
  ApplicationDiscovery out;
  auto names = project.find_application_run_configuration_names();
  if (!names) {
    out.application_run_configuration_error = names.error().text();
    return out;
  }
  if (names->empty()) return out;

  auto selected = project.find_selected_application_run_configuration_name();
  if (selected) {
    out.selected_application = std::move(*selected);
  } else {
    out.selected_application_run_configuration_error = selected.error().text();
  }
  auto listed = [&](std::string_view name) { return std::find(names->begin(), names->end(), name) != names->end(); };
  // A selection that is no longer listed stays in selected_application but does not become the
  // application name. With "Old" selected and "Admin" and "Server" listed, the name is "Server".
  if (out.selected_application && listed(*out.selected_application)) {
    out.application_name = *out.selected_application;
  } else if (listed("Server")) {
    out.application_name = "Server";
  } else {
    out.application_name = names->front();
  }
  // Copied, not moved: `listed` still searches `names` in the port loop below.
  out.available_applications = *names;

  auto configurations = project.find_run_configurations();
  if (!configurations) {
    out.application_server_ports_error = configurations.error().text();
    return out;
  }
  for (const auto& configuration : *configurations) {
    if (!configuration.is_application_configuration()) continue;
    // The trimmed name is both what must be listed and the key of the port map.
    auto name = std::string(text::trim(configuration.name));
    if (name.empty() || !listed(name)) continue;
    if (!configuration.main_class_name || text::trim(*configuration.main_class_name).empty()) continue;
    if (!configuration.vm_parameters) continue;
    // The first configuration that yields a port wins. One whose port did not resolve leaves no
    // entry, so a later configuration of the same name can still supply it.
    if (out.application_server_ports.contains(name)) continue;
    if (auto port = project::resolve_zedorizid_port_property(project, *configuration.vm_parameters)) {
      out.application_server_ports.emplace(std::move(name), *port);
    }
  }
  return out;
}

EnvironmentDiscovery discover_environments(const project::ZedorizidProject& project) {
  EnvironmentDiscovery out;
  auto options = collect_environment_options(project);
  if (!options) {
    out.environment_discovery_error = options.error().text();
    return out;
  }
  out.options = std::move(*options);
  // Has to follow the move above, because it reads the environments from their new place in `out`.
  out.database_capabilities = discover_database_capabilities(project, out.options.environments);
  return out;
}

// Exactly one of the two members is set. A mode of false is a successful reading and differs from
// an absent one.
PowerSaveDiscovery discover_power_save_mode(const fs::path& project_root) {
  auto mode = ide_runtime::detect_project_power_save_mode(project_root);
  if (!mode) return {std::nullopt, mode.error().text()};
  return {*mode, std::nullopt};
}

}  // namespace velmora::ide_discovery
