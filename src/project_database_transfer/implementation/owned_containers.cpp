/*
 * Ties a Docker container and its data volume to one operation by deriving both names and one
 * label from the same 32-character token. The token and name checks run before text is built for
 * Docker, so the builders and inspections refuse a name that does not belong to the token they are
 * given. Provisioning writes the password to a private file, passes that file's path in the run
 * arguments, and later reads the chosen port back. The two inspections compare labels and volume
 * name with the expected values, and removal relies on them both before and after it deletes
 * something.
 */
#include "project_database_transfer/implementation/owned_containers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/temp_root.hpp"
#include "text/decimal.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

// The inspection templates further down spell these three keys out again inside their format
// strings. A key changed here alone would make the inspections refuse resources that were labelled
// with the new one.
constexpr std::string_view owner_label_key = "com.velmora.owner";
constexpr std::string_view operation_label_key = "com.velmora.operation";
constexpr std::string_view schema_label_key = "com.velmora.schema";

// Keeps empty fields, so n tabs give n + 1 fields: "a\t\tb" yields "a", "" and "b". The callers
// depend on this when they compare the field count. The returned views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = text.find('\t');
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}

// A single write may accept fewer bytes than offered, so the loop drops what was taken and goes on
// until nothing is left. An interrupted call is repeated with the same remaining bytes.
Status write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return IoError::last();
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

}  // namespace

// Exactly 32 ASCII letters or digits, in either case. Without punctuation or spaces, the token can
// go into Docker names and label values without escaping.
Status validate_sql_server_operation_token(std::string_view token) {
  if (token.size() != 32 || !is_ascii_alnum_text(token)) {
    return VelmoraError::message("SQL Server provisioning ownership is invalid");
  }
  return ok();
}

// Accepts only prefix + token, and checks both halves for shape before comparing them. The
// container prefix is also the start of the volume prefix, but a volume name passed with the
// container prefix still fails: its rest is "data-" plus 32 characters, which makes 37.
Status validate_owned_sql_server_resource_name(std::string_view name, std::string_view prefix, std::string_view token) {
  if (!name.starts_with(prefix)) return VelmoraError::message("SQL Server provisioning resource is invalid");
  const auto rest = name.substr(prefix.size());
  TRY(validate_sql_server_operation_token(rest));
  TRY(validate_sql_server_operation_token(token));
  if (rest != token) return VelmoraError::message("SQL Server provisioning resource ownership is invalid");
  return ok();
}

// Checks the shape of a volume name when no token is at hand to compare with. It does not show
// that the volume belongs to a particular operation.
Status validate_sql_server_resource_name(std::string_view name) {
  if (!name.starts_with(owned_volume_prefix)) return VelmoraError::message("SQL Server provisioning resource is invalid");
  return validate_sql_server_operation_token(name.substr(owned_volume_prefix.size()));
}

// The order is owner, operation, schema, and callers pick the entries by index. The values
// "database-clone" and "v1" are the ones the inspections compare with.
Result<std::array<std::string, 3>> owned_sql_server_labels(std::string_view token) {
  TRY(validate_sql_server_operation_token(token));
  return std::array<std::string, 3>{std::string(owner_label_key) + "=database-clone",
                                    std::string(operation_label_key) + "=" + std::string(token),
                                    std::string(schema_label_key) + "=v1"};
}

bool is_supported_sql_server_image(std::string_view image) {
  if (image.empty() || image.size() > 256) return false;
  for (const char c : image) {
    // Limits the reference to visible ASCII, so spaces, control characters and quotes cannot end
    // up in the argument or in a message.
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\'' || c == '`') return false;
  }
  if (!image.starts_with(sql_server_registry_host)) return false;
  // The repository path must follow the host at once. A host that merely begins the same way, such
  // as the registry name with another suffix, leaves a rest that does not start with "/" and is
  // refused.
  const auto rest = image.substr(sql_server_registry_host.size());
  return rest.starts_with("/mssql/server:") || rest.starts_with("/mssql/server@sha256:") ||
         rest.starts_with("/azure-sql-edge:") || rest.starts_with("/azure-sql-edge@sha256:");
}

// Both a failed inspect and an image outside the accepted repositories lead to the default, so the
// result passes is_supported_sql_server_image in either case.
std::string source_sql_server_image(DockerCli& docker, const SqlServerContainer& container) {
  const auto output = run_docker_checked(docker, {"inspect", "--format", "{{.Config.Image}}", container.id});
  if (!output) return std::string(default_sql_server_image);
  const auto image = text::trim(*output);
  if (!is_supported_sql_server_image(image)) return std::string(default_sql_server_image);
  return std::string(image);
}

// The names must match the token before an argument is assembled. Only the path of the credential
// file goes on the command line, which keeps the password out of the process list.
Result<std::vector<std::string>> build_owned_sql_server_run_arguments(std::string_view container_name,
                                                                      std::string_view volume_name,
                                                                      std::string_view token,
                                                                      const std::filesystem::path& credential_file,
                                                                      std::string_view image) {
  TRY(validate_owned_sql_server_resource_name(container_name, owned_container_prefix, token));
  TRY(validate_owned_sql_server_resource_name(volume_name, owned_volume_prefix, token));
  if (!is_supported_sql_server_image(image) || credential_file.empty()) {
    return VelmoraError::message("SQL Server provisioning arguments are invalid");
  }
  auto labels = TRY(owned_sql_server_labels(token));
  return std::vector<std::string>{"run",
                                  "--detach",
                                  "--name",
                                  std::string(container_name),
                                  "--label",
                                  labels[0],
                                  "--label",
                                  labels[1],
                                  "--label",
                                  labels[2],
                                  "--restart",
                                  "unless-stopped",
                                  "--publish",
                                  "127.0.0.1::1433",
                                  "--mount",
                                  "type=volume,source=" + std::string(volume_name) + ",target=/var/opt/mssql",
                                  "--env-file",
                                  text::lossy_utf8(credential_file.native()),
                                  std::string(image)};
}

// On success the file stays on disk and the caller must delete it. On failure after creation it is
// unlinked here.
Result<std::filesystem::path> create_private_sql_server_env_file(const SecretText& password) {
  const auto secret = password.reveal();
  // An env file holds one variable per line, so a line break in the password would cut it short
  // and start another entry. The explicit length 3 is needed because the search set begins with a
  // NUL, which would otherwise end it.
  if (secret.size() < 24 || secret.size() > 128 || secret.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return VelmoraError::message("SQL Server provisioning credential is invalid");
  }
  const std::filesystem::path directory = platform::temporary_directory();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = directory / (".velmora-sql-env-" + TRY(random_token(24)) + ".env");
    // O_EXCL makes the call fail if the name exists, so an existing file or link is not opened or
    // overwritten. The mode is set at creation, leaving no moment with wider permissions.
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) {
      // A taken name or an interrupted call costs one of the 16 attempts, and the next one draws a
      // new random name. Other errors end the search at once.
      if (errno == EEXIST || errno == EINTR) continue;
      return IoError::last();
    }
    platform::UniqueFd fd(raw);
    const auto fill = [&]() -> Status {
      constexpr std::string_view head = "ACCEPT_EULA=Y\nMSSQL_PID=Developer\nMSSQL_SA_PASSWORD=";
      std::string text;
      // Reserving the exact final size keeps the appends from reallocating, which would leave a
      // copy of the password in freed memory.
      text.reserve(head.size() + secret.size() + 1);
      text.append(head).append(secret).push_back('\n');
      SecretText content(std::move(text));
      TRY(write_all_to(fd.get(), content.reveal()));
      TRY(platform::flush_to_storage(fd.get()));
      // The umask can remove bits from the mode given to open, so the mode is set again on the
      // descriptor and then read back.
      if (::fchmod(fd.get(), 0600) != 0) return IoError::last();
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return IoError::last();
      // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0600. A
      // link count of one means no second name leads to the password.
      if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
        return VelmoraError::message("SQL Server provisioning credential file is not private");
      }
      return ok();
    };
    if (auto filled = fill(); !filled) {
      // Closes the descriptor before unlinking the partly written file. The unlink result is
      // dropped so that the first error is the one reported.
      fd.reset();
      (void)::unlink(path.c_str());
      return filled.error();
    }
    return path;
  }
  return VelmoraError::message("SQL Server provisioning credential file could not be reserved");
}

Result<std::uint16_t> parse_owned_sql_server_port(std::string_view output) {
  std::vector<std::string_view> lines;
  for (const auto line : output_lines(output)) {
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  const auto refused = [] { return VelmoraError::message("SQL Server provisioning port could not be verified"); };
  if (lines.size() != 1) return refused();
  constexpr std::string_view loopback = "127.0.0.1:";
  if (!lines.front().starts_with(loopback)) return refused();
  const auto digits = lines.front().substr(loopback.size());
  // The largest port, 65535, has five digits, so longer text is refused before it is parsed.
  if (digits.empty() || digits.size() > 5 || !text::is_ascii_digits(digits)) return refused();
  const auto port = text::parse_decimal<std::uint16_t>(digits);
  if (!port || *port == 0) return refused();
  return *port;
}

// Has three outcomes: the full container ID when the labels and volume match, an empty optional
// when docker inspect exits with a nonzero status, and an error when a container is there but does
// not match. Callers must keep the last two apart, since a mismatch is not absence.
Result<std::optional<std::string>> inspect_owned_sql_server_container(DockerCli& docker, std::string_view container,
                                                                      std::string_view volume_name,
                                                                      std::string_view token) {
  TRY(validate_owned_sql_server_resource_name(volume_name, owned_volume_prefix, token));
  // Prints ID, owner, operation, schema and the name of the volume mounted at /var/opt/mssql,
  // separated by tabs. A container without that mount yields no volume name and fails the
  // comparison below.
  const std::string format =
      "{{.Id}}\t{{index .Config.Labels \"com.velmora.owner\"}}\t{{index .Config.Labels \"com.velmora.operation\"}}\t"
      "{{index .Config.Labels \"com.velmora.schema\"}}\t"
      "{{range .Mounts}}{{if eq .Destination \"/var/opt/mssql\"}}{{.Name}}{{end}}{{end}}";
  const auto output = TRY(run_docker_status(docker, {"inspect", "--format", format, std::string(container)}));
  if (output.status != 0) return std::optional<std::string>();
  const auto fields = split_tabs(text::trim(output.stdout_text));
  if (fields.size() != 5 || fields[1] != "database-clone" || fields[2] != token || fields[3] != "v1" ||
      fields[4] != volume_name) {
    return VelmoraError::message("SQL Server provisioning ownership could not be verified");
  }
  TRY(validate_full_container_identity(fields[0]));
  return std::optional<std::string>(std::string(fields[0]));
}

// Follows the container inspection: true for a matching volume, false when docker exits with a
// nonzero status, and an error for a volume of that name with other labels.
Result<bool> inspect_owned_sql_server_volume(DockerCli& docker, std::string_view volume_name, std::string_view token) {
  TRY(validate_owned_sql_server_resource_name(volume_name, owned_volume_prefix, token));
  const std::string format =
      "{{.Name}}\t{{index .Labels \"com.velmora.owner\"}}\t{{index .Labels \"com.velmora.operation\"}}\t"
      "{{index .Labels \"com.velmora.schema\"}}";
  const auto output =
      TRY(run_docker_status(docker, {"volume", "inspect", "--format", format, std::string(volume_name)}));
  if (output.status != 0) return false;
  const auto fields = split_tabs(text::trim(output.stdout_text));
  if (fields.size() != 4 || fields[0] != volume_name || fields[1] != "database-clone" || fields[2] != token ||
      fields[3] != "v1") {
    return VelmoraError::message("SQL Server provisioning volume ownership could not be verified");
  }
  return true;
}

// The container goes first because Docker refuses to remove a volume that a container still uses.
// Passing no container skips straight to the volume. Resources that are already gone count as
// success, so a repeated call does no harm.
Status remove_owned_sql_server_resources(DockerCli& docker, const std::optional<std::string>& container,
                                         std::string_view volume_name, std::string_view token) {
  if (container) {
    const auto owned = TRY(inspect_owned_sql_server_container(docker, *container, volume_name, token));
    if (owned) {
      // Uses the ID that the inspection returned instead of the caller's text, so what is removed
      // is the container whose labels were just checked. The second inspection must then find
      // nothing.
      TRY(run_docker_checked(docker, {"rm", "--force", *owned}));
      if (TRY(inspect_owned_sql_server_container(docker, *owned, volume_name, token))) {
        return VelmoraError::message("SQL Server provisioning container cleanup could not be verified");
      }
    }
  }
  if (!TRY(inspect_owned_sql_server_volume(docker, volume_name, token))) return ok();
  TRY(run_docker_checked(docker, {"volume", "rm", std::string(volume_name)}));
  if (TRY(inspect_owned_sql_server_volume(docker, volume_name, token))) {
    return VelmoraError::message("SQL Server provisioning volume cleanup could not be verified");
  }
  return ok();
}

}  // namespace velmora::project_database_transfer::implementation
