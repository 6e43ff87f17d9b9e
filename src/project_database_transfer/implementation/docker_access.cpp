/*
 * Turns SQL Server tasks into docker argument lists, runs them through the DockerCli it is handed,
 * and reads the answers back out of plain text. One-shot commands mostly pass through
 * run_docker_checked, which folds a nonzero exit into one fixed message, while the script path
 * drives a DockerChild itself and has to kill and reap it when it gives up early. The project's
 * endpoint comes from its XML configuration, and is found when exactly one local SQL Server
 * element holds exactly one JDBC URL that parses to a loopback host.
 */
#include "project_database_transfer/implementation/docker_access.hpp"

#include <algorithm>
#include <array>

#include "database_restore/restore_command.hpp"
#include "numeric/saturating.hpp"
#include "project/zedorizid_project.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"
#include "xml_metadata/xml_metadata.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

// Finds sqlcmd and exports the container's SA password to it; each wrapper adds its own exec line.
constexpr char wrapper_head[] =
    "\n"
    "set -eu\n"
    "if [ -x /opt/mssql-tools18/bin/sqlcmd ]; then\n"
    "  SQLCMD=/opt/mssql-tools18/bin/sqlcmd\n"
    "elif [ -x /opt/mssql-tools/bin/sqlcmd ]; then\n"
    "  SQLCMD=/opt/mssql-tools/bin/sqlcmd\n"
    "else\n"
    "  exit 72\n"
    "fi\n"
    "SQLCMDPASSWORD=\"${MSSQL_SA_PASSWORD:-${SA_PASSWORD:-}}\"\n"
    "[ -n \"$SQLCMDPASSWORD\" ] || exit 73\n"
    "export SQLCMDPASSWORD\n";

// The two texts joined at compile time, with their terminating NUL.
template <std::size_t Head, std::size_t Tail>
constexpr std::array<char, Head + Tail - 1> joined_text(const char (&head)[Head], const char (&tail)[Tail]) {
  // Both array lengths count a NUL, so their sum less one leaves room for a single one: "ab" (3)
  // and "c" (2) give four chars, a, b, c and NUL.
  std::array<char, Head + Tail - 1> out{};
  // Stops short of the head's NUL, which would otherwise end the script before the exec line.
  for (std::size_t i = 0; i + 1 < Head; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < Tail; ++i) out[Head - 1 + i] = tail[i];
  return out;
}

// The query reaches the shell as $1 and never becomes part of the script text, so it needs no
// shell quoting. With -b sqlcmd exits nonzero on a SQL error, and exec makes that the exit status
// docker reports, which is how callers learn of a failed query.
constexpr auto query_wrapper_chars =
    joined_text(wrapper_head, "exec \"$SQLCMD\" -S localhost -U sa -C -b -W -h -1 -s '|' -Q \"$1\"\n");
// The wide -w keeps long messages on one line, which matters because progress and markers are read
// line by line.
constexpr auto stdin_wrapper_chars = joined_text(
    wrapper_head, "exec \"$SQLCMD\" -S localhost -d master -U sa -C -b -W -w 65535 -h -1 -s '|' -i /dev/stdin\n");

VelmoraError docker_unavailable() { return VelmoraError::message("Docker is unavailable"); }
VelmoraError docker_failed() { return VelmoraError::message("Docker SQL Server operation failed"); }

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Works on plain char values, including negative ones, for which std::isspace is undefined.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The port of the first "ADDR:PORT->1433/tcp" mapping on 0.0.0.0, 127.0.0.1 or [::].
std::optional<std::uint16_t> published_sql_server_port(std::string_view ports) {
  constexpr std::array<std::string_view, 3> addresses = {"0.0.0.0:", "127.0.0.1:", "[::]:"};
  for (std::size_t at = 0; at < ports.size(); ++at) {
    for (const auto address : addresses) {
      if (ports.substr(at).starts_with(address)) {
        std::string_view rest = ports.substr(at + address.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // The arrow has to follow the digits at once, so a published range such as
        // "1433-1434->1433-1434/tcp" does not match.
        if (digits == 0 || !rest.substr(digits).starts_with("->1433/tcp")) continue;
        // The first match decides; a number outside 16 bits skips the container.
        return text::parse_decimal<std::uint16_t>(rest.substr(0, digits));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The size leaves out the trailing NUL, so a std::string built from the view carries none into the
// argument list. The view points into a constexpr array of static storage and stays valid for the
// whole run.
const std::string_view sqlcmd_query_wrapper(query_wrapper_chars.data(), query_wrapper_chars.size() - 1);
const std::string_view sqlcmd_stdin_wrapper(stdin_wrapper_chars.data(), stdin_wrapper_chars.size() - 1);

// The views point into the caller's text, which must outlive them. A closing line feed adds no
// empty line, so "a\r\nb\n" gives "a" and "b"; blank lines in between are kept, and empty text
// gives no lines.
std::vector<std::string_view> output_lines(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 wraps to 0 and would remove nothing, so an unterminated last line has to end the
    // loop here.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return lines;
}

bool output_has_marker(std::string_view output, std::string_view marker) {
  for (const auto line : output_lines(output)) {
    // The whole line has to match, so a marker quoted inside a longer message does not count.
    if (text::trim(line) == marker) return true;
  }
  return false;
}

// A nonzero exit still counts as success here and is left for the caller to read from the status.
// A run that could not be made at all loses its cause to the fixed message.
Result<process::ProcessOutput> run_docker_status(DockerCli& docker, const std::vector<std::string>& args) {
  auto output = docker.run_bounded(args, docker_output_limit, std::nullopt);
  if (!output) return docker_unavailable();
  return std::move(*output);
}

Result<std::string> run_docker_checked(DockerCli& docker, const std::vector<std::string>& args) {
  auto output = TRY(run_docker_status(docker, args));
  // Checked before the text is handed out, so partial output of a failed command is never taken
  // for an answer.
  if (output.status != 0) return docker_failed();
  return std::move(output.stdout_text);
}

namespace {

// With sh -c the first operand after the script becomes $0; "vl-sqlcmd" fills that place so that
// the query lands in $1.
std::vector<std::string> sqlcmd_query_args(const SqlServerContainer& container, std::string_view query) {
  return {"exec", container.id, "/bin/sh", "-lc", std::string(sqlcmd_query_wrapper), "vl-sqlcmd", std::string(query)};
}

}  // namespace

Result<std::string> run_sqlcmd(DockerCli& docker, const SqlServerContainer& container, std::string_view query) {
  return run_docker_checked(docker, sqlcmd_query_args(container, query));
}

Result<std::string> run_sqlcmd_within(DockerCli& docker, const SqlServerContainer& container, std::string_view query,
                                      std::chrono::seconds time_limit) {
  // Calls run_bounded directly because run_docker_status passes no deadline. A docker that would
  // not start, an overrun and a failed query all end in the same message.
  auto output = docker.run_bounded(sqlcmd_query_args(container, query), docker_output_limit, time_limit);
  if (!output || output->status != 0) return docker_failed();
  return std::move(output->stdout_text);
}

// Walks neighbouring word pairs: "10 percent processed." splits into "10", "percent" and
// "processed.", and the first pair gives 10.
std::optional<unsigned> sqlcmd_progress_mark(std::string_view line) {
  // The words are views into this decoded copy, so it has to live as long as they do.
  const std::string decoded = text::lossy_utf8(line);
  std::vector<std::string_view> words;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t length = 0;
    while (length < rest.size() && !is_ascii_space(rest[length])) ++length;
    if (length > 0) words.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  // Written as i + 1 < size because size - 1 would wrap to a huge number for a line without words.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    // Strips non-letters from both ends, so "percent," and "(percent)" still match.
    std::string_view unit = words[i + 1];
    while (!unit.empty() && !is_ascii_letter(unit.front())) unit.remove_prefix(1);
    while (!unit.empty() && !is_ascii_letter(unit.back())) unit.remove_suffix(1);
    if (!text::ascii_iequals(unit, "percent")) continue;
    std::string_view number = words[i];
    while (!number.empty() && !(number.front() >= '0' && number.front() <= '9')) number.remove_prefix(1);
    while (!number.empty() && !(number.back() >= '0' && number.back() <= '9')) number.remove_suffix(1);
    // A number that does not fit eight bits moves the search on to the next pair instead of ending
    // it. Values from 101 to 255 pass here, and run_sqlcmd_stdin_internal caps them at 100.
    const auto value = text::parse_decimal<std::uint8_t>(number);
    if (value) return *value;
  }
  return std::nullopt;
}

// Sends the script, closes the child's input, then reads output to its end while cutting it into
// lines, so progress is reported as the work runs. The exit status comes last, so a run may report
// progress and still fail. The returned text is the whole output.
Result<std::string> run_sqlcmd_stdin_internal(DockerCli& docker, const SqlServerContainer& container,
                                              std::string_view script, const RestoreProgressCallback* progress) {
  // Refused before a child exists, so there is nothing to tear down yet.
  if (script.size() > docker_output_limit) return VelmoraError::message("SQL Server restore operation is too large");
  auto started = docker.start({"exec", "-i", container.id, "/bin/sh", "-lc", std::string(sqlcmd_stdin_wrapper)},
                              /*input_pipe=*/true, /*output_pipe=*/true);
  if (!started) return docker_unavailable();
  auto& child = **started;
  // A failed run leaves no child behind.
  const auto abandon = [&child] {
    (void)child.kill();
    (void)child.wait();
  };
  if (!child.has_input() || !child.has_output()) {
    abandon();
    return docker_failed();
  }
  // The scripts are a few kilobytes, well within a pipe, so writing before reading cannot stall.
  std::string input(script);
  // Ends the last line of the script, so that a closing GO without a line feed still forms a
  // complete line.
  input.push_back('\n');
  if (auto wrote = child.write_input(input); !wrote) {
    abandon();
    return wrote.error();
  }
  // sqlcmd reads its input to the end; left open, it would wait for more script while the loop
  // below waits for its output.
  child.close_input();
  std::string kept;
  std::string pending;
  std::array<char, 8192> buffer{};
  // Checks the size before appending, so the kept text never passes the limit. It tears the child
  // down itself on overflow, which lets the calls below simply pass the error on.
  const auto keep_line = [&](std::string_view line) -> Status {
    if (kept.size() + line.size() > docker_output_limit) {
      abandon();
      return VelmoraError::message("Docker SQL Server operation output exceeded the safety limit");
    }
    // Both a null pointer and an empty std::function mean no reporting; calling the empty one
    // would throw.
    if (progress != nullptr && *progress) {
      if (const auto mark = sqlcmd_progress_mark(line)) {
        // Maps sqlcmd's 0 to 100 onto the band 40 to 75. A mark of 50 gives 40 + 1750 / 100 = 57,
        // and 100 gives 75.
        const unsigned percent = 40 + (std::min(*mark, 100u) * 35) / 100;
        (*progress)({"Restoring SQL Server staging database", static_cast<std::uint8_t>(percent), "restoring"});
      }
    }
    kept.append(line);
    return ok();
  };
  for (;;) {
    auto got = child.read_output(buffer);
    if (!got) {
      abandon();
      return got.error();
    }
    if (*got == 0) break;
    pending.append(buffer.data(), *got);
    std::size_t end;
    // One read can hold several lines or stop in the middle of one; the unfinished tail waits in
    // pending for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      TRY(keep_line(std::string_view(pending).substr(0, end + 1)));
      // Comes after keep_line because the line is a view into pending, which erase shifts.
      pending.erase(0, end + 1);
    }
    // Output without a line feed would grow pending without bound. It is already past the limit
    // here, so keep_line fails and ends the run.
    if (pending.size() > docker_output_limit) TRY(keep_line(pending));
  }
  // The last line may lack its line feed and still counts for progress and for the result.
  if (!pending.empty()) TRY(keep_line(pending));
  // Waits only once the output has ended; an earlier wait could hang on a child blocked on a full
  // pipe.
  const int status = TRY(child.wait());
  if (status != 0) return docker_failed();
  // Decoded in one piece, so a multi-byte character split between two reads stays whole.
  return text::lossy_utf8(kept);
}

// A missing marker is an error even though sqlcmd exited with success, so the script has to print
// it on a line of its own.
Status require_sqlcmd_marker(std::string_view output) {
  if (output_has_marker(output, "VL_LOCAL_RESTORE_NAMES_AVAILABLE")) return ok();
  return VelmoraError::message("SQL Server restore staging names are unavailable");
}

// Containers without a fitting port or a working probe are left out silently; a failing docker ps
// fails the call. An empty list is an ordinary result.
Result<std::vector<SqlServerContainer>> discover_sql_server_containers(DockerCli& docker) {
  // The tab in the format is where the loop below splits, since the ports text itself holds spaces
  // and commas.
  const std::string listing =
      TRY(run_docker_checked(docker, {"ps", "--filter", "status=running", "--format", "{{.ID}}\t{{.Ports}}"}));
  std::vector<SqlServerContainer> containers;
  for (const auto line : output_lines(listing)) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto port = published_sql_server_port(line.substr(tab + 1));
    if (!port) continue;
    const std::string id(line.substr(0, tab));
    // The exit status is all that is used. A container with sqlcmd in neither place is dropped
    // here, because the wrappers would exit 72 in it.
    auto probe = docker.run_bounded(
        {"exec", id, "/bin/sh", "-lc", "test -x /opt/mssql-tools18/bin/sqlcmd || test -x /opt/mssql-tools/bin/sqlcmd"},
        SIZE_MAX, std::nullopt);
    if (!probe || probe->status != 0) continue;
    containers.push_back({id, *port});
  }
  // unique drops equal neighbours only, so the sort has to come first. The defaulted comparison
  // orders by id, then by port.
  std::sort(containers.begin(), containers.end());
  containers.erase(std::unique(containers.begin(), containers.end()), containers.end());
  return containers;
}

// Wants exactly 64 hex digits, the length of a full container id; either letter case passes.
Status validate_full_container_identity(std::string_view identity) {
  if (identity.size() != 64 || !std::all_of(identity.begin(), identity.end(), is_ascii_hex)) {
    return VelmoraError::message("SQL Server restore container identity is invalid");
  }
  return ok();
}

Result<std::string> resolve_full_container_identity(DockerCli& docker, std::string_view short_id) {
  const std::string output = TRY(run_docker_checked(docker, {"inspect", "--format", "{{.Id}}", std::string(short_id)}));
  const std::string full(text::trim(output));
  TRY(validate_full_container_identity(full));
  // docker inspect also resolves names, so an answer whose id does not begin with the requested
  // text is refused rather than taken for the same container.
  if (!full.starts_with(short_id)) {
    return VelmoraError::message("SQL Server restore container identity could not be verified");
  }
  return full;
}

Result<std::uint64_t> container_file_size(DockerCli& docker, const SqlServerContainer& container,
                                          std::string_view path) {
  // Reading through a redirect makes wc print the count without the file name. The trim below
  // removes the line feed and any padding.
  const std::string output = TRY(run_docker_checked(
      docker, {"exec", container.id, "/bin/sh", "-lc", "wc -c < \"$1\"", "vl-file-size", std::string(path)}));
  const auto size = text::parse_decimal<std::uint64_t>(text::trim(output), text::PlusSign::accepted);
  if (!size) return VelmoraError::message("database backup size could not be determined");
  return *size;
}

Status remove_container_file(DockerCli& docker, const SqlServerContainer& container, std::string_view path) {
  // With -f an absent file counts as removed, so cleanup and recovery can repeat this.
  TRY(run_docker_checked(docker, {"exec", container.id, "/bin/rm", "-f", std::string(path)}));
  return ok();
}

Status ensure_container_available_space(DockerCli& docker, const SqlServerContainer& container,
                                        std::uint64_t required) {
  // -P keeps one file system per line in fixed columns and -k counts in units of 1024 bytes, which
  // makes the fourth field the available space.
  const std::string output =
      TRY(run_docker_checked(docker, {"exec", container.id, "/bin/df", "-Pk", std::string(sql_server_data_directory)}));
  const auto lines = output_lines(output);
  // Skips df's header line. The first row with a readable fourth field decides, for or against.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = text::split_white_space(lines[i]);
    if (fields.size() < 4) continue;
    const auto available_kib = text::parse_decimal<std::uint64_t>(fields[3]);
    if (!available_kib) continue;
    // 2^54 KiB times 1024 is 2^64, one past what 64 bits hold, so such amounts count as enough
    // without multiplying. As a plain case, a requirement of 1073741824 bytes needs 1048576 KiB.
    if (*available_kib >= (std::uint64_t{1} << 54) || *available_kib * 1024 >= required) return ok();
    return VelmoraError::message("insufficient free space for safe database clone");
  }
  return VelmoraError::message("database free space could not be determined");
}

// Doubling the quote keeps it inside the literal: O'Brien becomes N'O''Brien'. The N prefix makes
// it a Unicode literal.
std::string quote_sql_literal(std::string_view text) {
  std::string quoted = "N'";
  for (const char c : text) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  quoted.push_back('\'');
  return quoted;
}

// The closing bracket is the one character that could end the name early, so a]b becomes [a]]b],
// while an opening bracket stays single.
std::string quote_sql_identifier(std::string_view text) {
  std::string quoted = "[";
  for (const char c : text) {
    quoted.push_back(c);
    if (c == ']') quoted.push_back(']');
  }
  quoted.push_back(']');
  return quoted;
}

bool is_loopback_sql_server_host(std::string_view host) { return database_restore::is_loopback_sql_server_host(host); }

std::optional<SqlServerEndpoint> parse_loopback_sql_server_jdbc_url(std::string_view url) {
  std::string_view rest = text::trim(url);
  constexpr std::string_view scheme = "jdbc:sqlserver://";
  if (rest.size() < scheme.size() || !text::ascii_iequals(rest.substr(0, scheme.size()), scheme)) return std::nullopt;
  rest.remove_prefix(scheme.size());
  std::string_view host;
  // The brackets stay part of the host, so the colons of an IPv6 address are not taken for the
  // port separator.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // A closing bracket at position 1 means "[]", an empty address.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = rest.substr(0, close + 1);
  } else {
    std::size_t length = 0;
    while (length < rest.size() && rest[length] != ';' && rest[length] != ':') ++length;
    if (length == 0) return std::nullopt;
    host = rest.substr(0, length);
  }
  rest.remove_prefix(host.size());
  std::uint16_t port = 1433;
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Five digits can still be too large: 70000 gets past this test and fails in the 16-bit parse.
    if (digits < 1 || digits > 5) return std::nullopt;
    const auto parsed = text::parse_decimal<std::uint16_t>(rest.substr(0, digits));
    if (!parsed) return std::nullopt;
    port = *parsed;
    rest.remove_prefix(digits);
  }
  // From here on the text starts with a semicolon, so a URL that ends after its host or port is
  // refused.
  if (!rest.starts_with(';')) return std::nullopt;
  const std::string trimmed_host(text::trim(host));
  if (!is_loopback_sql_server_host(trimmed_host)) return std::nullopt;
  // (?:^|;)databaseName=(?P<name>[^;]+), case-insensitively, within the properties.
  constexpr std::string_view key = "databasename=";
  std::optional<std::string> database;
  for (std::size_t at = 0; at + key.size() <= rest.size(); ++at) {
    // The key may start only right after a semicolon, which keeps a property such as
    // "xdatabaseName=" from matching.
    if (rest[at] != ';' && at != 0) continue;
    const std::size_t start = rest[at] == ';' ? at + 1 : at;
    // The loop bound leaves room for the key at the semicolon, but it starts one character later,
    // so the length is tested again.
    if (start + key.size() > rest.size() || !text::ascii_iequals(rest.substr(start, key.size()), key)) continue;
    std::string_view value = rest.substr(start + key.size());
    value = value.substr(0, value.find(';'));
    // An empty value is passed over and a later databaseName may still match. A value of blanks
    // ends the search and is refused below, once trimmed.
    if (value.empty()) continue;
    database = std::string(text::trim(value));
    break;
  }
  if (!database || database->empty()) return std::nullopt;
  SqlServerEndpoint endpoint;
  endpoint.host = trimmed_host;
  endpoint.database = std::move(*database);
  endpoint.port = port;
  return endpoint;
}

// An unreadable file or one that is not UTF-8 is an error, while a configuration that merely does
// not fit comes back as one of the variant's cases, so callers can tell a broken project from an
// unsuitable one.
Result<SqlServerEndpointDiscovery> discover_local_sql_server_endpoint(const std::filesystem::path& project_root) {
  auto record = TRY(SecureDatabaseConfigFile::read(project_root));
  if (!record) return SqlServerEndpointDiscovery(endpoint_discovery::Missing{});
  // Shared ownership lets the returned endpoint keep the very content that its element range
  // refers to.
  auto file = std::make_shared<const SecureDatabaseConfigFile>(std::move(*record));
  if (!text::is_valid_utf8(file->content())) return VelmoraError::message("database configuration is not valid UTF-8");
  auto document = xml_metadata::parse(file->content());
  if (!document) return SqlServerEndpointDiscovery(endpoint_discovery::Unsupported{});
  std::vector<xml_metadata::Node> selected;
  for (const auto node : document->root().descendants()) {
    if (!node.is_element() || !text::ascii_iequals(node.tag_name(), "database")) continue;
    const auto dbtype = node.attribute("dbtype");
    const auto env = node.attribute("env");
    // An element lacking either attribute is skipped; both values compare without regard to case
    // or surrounding blanks.
    if (dbtype && env && text::ascii_iequals(text::trim(*dbtype), "sqlserver") &&
        text::ascii_iequals(text::trim(*env), "local")) {
      selected.push_back(node);
    }
  }
  if (selected.empty()) return SqlServerEndpointDiscovery(endpoint_discovery::Missing{});
  // With two local elements there is no rule to prefer one, so neither is used.
  if (selected.size() > 1) return SqlServerEndpointDiscovery(endpoint_discovery::Ambiguous{});
  std::vector<std::string> urls;
  // The URL may sit at any depth below the element. Two URLs are ambiguous even if they are equal.
  for (const auto node : selected.front().descendants()) {
    if (!node.is_element()) continue;
    if (const auto url = node.attribute("jdbc-url")) urls.emplace_back(*url);
  }
  if (urls.empty()) return SqlServerEndpointDiscovery(endpoint_discovery::Unsupported{});
  if (urls.size() > 1) return SqlServerEndpointDiscovery(endpoint_discovery::Ambiguous{});
  auto endpoint = parse_loopback_sql_server_jdbc_url(urls.front());
  if (!endpoint) return SqlServerEndpointDiscovery(endpoint_discovery::Unsupported{});
  const auto range = selected.front().range();
  // Positions and file are stored together, since the range means nothing against other content.
  endpoint->element_range = std::pair{range.start, range.end};
  endpoint->config_file = std::move(file);
  return SqlServerEndpointDiscovery(endpoint_discovery::Found{std::move(*endpoint)});
}

Result<backup::DatabaseBackend> selected_local_database_backend(const std::filesystem::path& project_root) {
  const project::ZedorizidProject project(project_root);
  // The target name is fixed to "local", and a target that does not resolve passes its error on.
  const auto target = TRY(backup::resolve_database_target(project, "local"));
  return target.backend;
}

}  // namespace velmora::project_database_transfer::implementation
