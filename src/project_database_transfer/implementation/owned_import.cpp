/*
 * Creates a fresh SQL Server container with its own volume and restores a backup file into it. The
 * steps build on each other: volume, password, credential file, container, ownership check, port,
 * readiness, then the ordinary import into the container. From the volume check onward, a failure
 * goes through finish_with_cleanup together with the result of undoing what exists by then. On
 * success the container stays, and the receipt carries the values needed to connect to it and to
 * remove it later.
 */
#include <chrono>
#include <thread>

#include "project_database_transfer/implementation/docker_provider.hpp"
#include "project_database_transfer/implementation/owned_containers.hpp"
#include "text/text.hpp"

namespace velmora::project_database_transfer::implementation {

namespace {

// With a limit of 10 seconds per probe and 59 pauses of 2 seconds between them, the wait ends
// after roughly 60 * 10 + 59 * 2 = 718 seconds at worst.
constexpr int readiness_probes = 60;
// One probe is a docker exec of sqlcmd; a hung container must not hold the wait beyond its bound.
constexpr std::chrono::seconds readiness_probe_limit{10};

Result<SecretText> generate_administrator_password() {
  // Six fixed characters guarantee an upper-case letter, a lower-case letter, a digit and a symbol.
  SecretText random(TRY(random_token(40)));
  std::string password;
  // The size is 3 + 40 + 3 characters. Reserving it up front avoids a reallocation that would
  // leave part of the password in freed memory. The result also fits the 24 to 128 characters the
  // credential file accepts.
  password.reserve(46);
  password.append("Vl7").append(random.reveal()).append("#q2");
  return SecretText(std::move(password));
}

}  // namespace

// The pause between readiness probes; tests shorten it.
std::chrono::milliseconds owned_container_probe_pause{2000};

// Cancellation, the target name and the image are checked before Docker is asked to create
// something, so a refusal there needs no cleanup.
Result<CommittedDatabaseRestore> DockerSqlServerDatabaseTransferProvider::import_sql_server_backup_into_new_container_from_file(
    const std::filesystem::path& backup, std::string_view target, std::string_view image) {
  TRY(ensure_not_cancelled());
  TRY(validate_target_database_name(target));
  if (!is_supported_sql_server_image(image)) return VelmoraError::message("SQL Server provisioning image is unsupported");
  TRY(ensure_not_cancelled());
  const std::string token = text::ascii_lower(TRY(random_token(32)));
  TRY(validate_sql_server_operation_token(token));
  const std::string container_name = std::string(owned_container_prefix) + token;
  const std::string volume_name = std::string(owned_volume_prefix) + token;
  if (!validate_owned_sql_server_resource_name(container_name, owned_container_prefix, token) ||
      !validate_owned_sql_server_resource_name(volume_name, owned_volume_prefix, token)) {
    return VelmoraError::message("SQL Server provisioning resource is invalid");
  }
  const auto labels = TRY(owned_sql_server_labels(token));

  // Serves the steps before docker run, when the volume is the only Docker resource. It removes
  // the volume only if its labels carry this token.
  const auto remove_volume = [&] { return remove_owned_sql_server_resources(docker_, std::nullopt, volume_name, token); };
  const auto volume_output = run_docker_checked(
      docker_, {"volume", "create", "--label", labels[0], "--label", labels[1], "--label", labels[2], volume_name});
  if (!volume_output) return volume_output.error();
  {
    Status verified = ok();
    // Docker prints the name of the volume it created. It also reports success for a name that
    // already exists, leaving the old labels in place, so the labels are inspected as well.
    if (text::trim(*volume_output) != volume_name) {
      verified = VelmoraError::message("SQL Server provisioning volume could not be verified");
    } else if (auto owned = inspect_owned_sql_server_volume(docker_, volume_name, token); !owned) {
      verified = owned.error();
    } else if (!*owned) {
      verified = VelmoraError::message("SQL Server provisioning volume could not be verified");
    }
    if (!verified) {
      return finish_with_cleanup<CommittedDatabaseRestore>(
          verified.error(), {{remove_volume(), "SQL Server provisioning volume cleanup failed"}});
    }
  }

  auto password = generate_administrator_password();
  if (!password) {
    return finish_with_cleanup<CommittedDatabaseRestore>(
        password.error(), {{remove_volume(), "SQL Server provisioning volume cleanup failed"}});
  }
  // The password moves into this object, which then feeds both the credential file and the
  // connection stored in the receipt.
  auto administrator = DatabaseTargetConnection::sql_server_administrator(std::move(*password));
  const auto env_file = create_private_sql_server_env_file(administrator.password);
  if (!env_file) {
    return finish_with_cleanup<CommittedDatabaseRestore>(
        env_file.error(), {{remove_volume(), "SQL Server provisioning volume cleanup failed"}});
  }
  // From here until docker run returns, the credential file is on disk too, so this failure path
  // has to remove both it and the volume.
  const auto arguments = build_owned_sql_server_run_arguments(container_name, volume_name, token, *env_file, image);
  if (!arguments) {
    return finish_with_cleanup<CommittedDatabaseRestore>(
        arguments.error(), {{remove_volume(), "SQL Server provisioning volume cleanup failed"},
                            {remove_owned_local_file_and_sync_parent(*env_file), "SQL Server credential file cleanup failed"}});
  }
  const auto run = run_docker_checked(docker_, *arguments);
  // The docker client reads the env file while it creates the container, so the file can go as
  // soon as the call returns. It is removed whether or not the run succeeded.
  const Status env_removal = remove_owned_local_file_and_sync_parent(*env_file);
  // A failed run can still leave a created container behind, which only its name can find. When
  // the run printed an ID, that replaces the name.
  std::string container = container_name;
  if (run && !text::trim(*run).empty()) container = std::string(text::trim(*run));
  // Captures container by reference, so a rollback after the full ID is stored below acts on that
  // ID.
  const auto remove_all = [&] {
    return remove_owned_sql_server_resources(docker_, container, volume_name, token);
  };
  // A credential file that could not be removed also fails the operation, even with the container
  // running, and the container is rolled back.
  if (!run || !env_removal) {
    return finish_with_cleanup<CommittedDatabaseRestore>(
        VelmoraError::message("SQL Server container provisioning failed"),
        {{remove_all(), "SQL Server provisioning rollback failed"},
         {env_removal, "SQL Server credential file cleanup failed"}});
  }
  const auto fail_with_rollback = [&](VelmoraError error) {
    return finish_with_cleanup<CommittedDatabaseRestore>(std::move(error),
                                                         {{remove_all(), "SQL Server provisioning rollback failed"}});
  };
  const auto owned = inspect_owned_sql_server_container(docker_, container, volume_name, token);
  if (!owned) return fail_with_rollback(owned.error());
  // The inspection succeeded but found no container, which right after a successful run is treated
  // as a failure.
  if (!*owned) return fail_with_rollback(VelmoraError::message("SQL Server provisioning container could not be verified"));
  const std::string full_identity = **owned;
  container = full_identity;
  const auto port_output = run_docker_checked(docker_, {"port", full_identity, "1433/tcp"});
  if (!port_output) return fail_with_rollback(port_output.error());
  const auto port = parse_owned_sql_server_port(*port_output);
  if (!port) return fail_with_rollback(port.error());
  const SqlServerContainer provisioned{full_identity, *port};

  bool ready = false;
  // The server inside starts later than the container, so a trivial query is repeated until it
  // succeeds. There is no pause after the last probe.
  for (int probe = 1; probe <= readiness_probes && !ready; ++probe) {
    // Checked before each probe, so a cancellation waits for at most one probe and one pause. It
    // has its own cleanup message to tell it from a failed start.
    if (auto cancelled = ensure_not_cancelled(); !cancelled) {
      return finish_with_cleanup<CommittedDatabaseRestore>(
          cancelled.error(), {{remove_all(), "SQL Server provisioning cancellation rollback failed"}});
    }
    ready = run_sqlcmd_within(docker_, provisioned, "SET NOCOUNT ON; SELECT 1", readiness_probe_limit).has_value();
    if (!ready && probe < readiness_probes) std::this_thread::sleep_for(owned_container_probe_pause);
  }
  if (!ready) return fail_with_rollback(VelmoraError::message("Docker SQL Server provisioning is unavailable"));

  auto committed = import_sql_server_backup_from_file(backup, target, provisioned, {provisioned});
  // A failed import removes the whole container and its volume, so there is no partly restored
  // database to repair.
  if (!committed) return fail_with_rollback(committed.error());
  // The volume name and token, with the container ID below, are the arguments
  // remove_owned_sql_server_resources needs to delete this container later.
  committed->receipt.owned_container = std::pair{volume_name, token};
  committed->receipt.target_connection = administrator.duplicate();
  committed->receipt.container_id = full_identity;
  committed->receipt.port = *port;
  return committed;
}

}  // namespace velmora::project_database_transfer::implementation
