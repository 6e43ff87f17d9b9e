/*
 * Tests the building blocks for SQL Server containers that a clone owns: names, labels, image
 * choice, run arguments, credential file, port parsing and removal. What ties them together is a
 * token of 32 characters, which appears in the container name, the volume name and a label.
 * Removal relies on it: a resource is deleted after its labels prove that it belongs to the same
 * operation. Most tests call one function directly, and those that need docker use a fake engine.
 */
#include "project_database_transfer/implementation/owned_containers.hpp"

#include <sys/stat.h>

#include <string>

#include "project_database_transfer/transfer_test_support.hpp"

#include "support/fake_docker_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;
using testing::FakeDockerEngine;

using testing::status_text;

// The two tokens have the same length and differ in letter case alone, so they also show that
// ownership is compared case-sensitively.
const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
const std::string other_token = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

TEST(OwnedSqlServerNames, PrefixTokenAndOwnership) {
  // The rows separate three kinds of refusal: a malformed token, a well-formed token of another
  // operation, and a wrong prefix. Dropping the first letter leaves 31 characters. Adding a dash
  // restores the length of 32, so that row is refused for its content.
  const struct {
    std::string name, prefix, expected;
  } cases[] = {
      {"velmora-sql-data-" + token, "velmora-sql-data-", "ok"},
      {"velmora-sql-" + token, "velmora-sql-", "ok"},
      {"velmora-sql-data-" + token.substr(1), "velmora-sql-data-", "SQL Server provisioning ownership is invalid"},
      {"velmora-sql-data-" + token.substr(1) + "-", "velmora-sql-data-", "SQL Server provisioning ownership is invalid"},
      {"velmora-sql-" + other_token, "velmora-sql-", "SQL Server provisioning resource ownership is invalid"},
      {"other-" + token, "velmora-sql-", "SQL Server provisioning resource is invalid"},
  };
  for (const auto& [name, prefix, expected] : cases) {
    EXPECT_EQ(status_text(validate_owned_sql_server_resource_name(name, prefix, token)), expected) << name;
  }
  // This check looks at the form of the name without comparing owners, so the other token passes.
  EXPECT_EQ(status_text(validate_sql_server_resource_name("velmora-sql-data-" + other_token)), "ok");
  EXPECT_EQ(owned_sql_server_labels("short").error().text(), "SQL Server provisioning ownership is invalid");
  EXPECT_EQ(*owned_sql_server_labels(token), (std::array<std::string, 3>{"com.velmora.owner=database-clone",
                                                                           "com.velmora.operation=" + token,
                                                                           "com.velmora.schema=v1"}));
}

TEST(OwnedSqlServerImage, AcceptsMicrosoftReferencesElseTheDefault) {
  FakeDockerEngine docker;
  auto& source = docker.add_container("source", 1433);
  const SqlServerContainer container{source.short_id(), 1433};
  const std::string pinned = "mcr.microsoft.com/mssql/server@sha256:" + std::string(64, 'e');
  // A source image is reused when it is an accepted Microsoft reference, by digest or by tag. A
  // local name, another repository, or a reference with a space or a quote falls back to the
  // default image.
  const struct {
    std::string image, expected;
  } cases[] = {{pinned, pinned},
               {"mcr.microsoft.com/azure-sql-edge:latest", "mcr.microsoft.com/azure-sql-edge:latest"},
               {"mssql-local:dev", std::string(default_sql_server_image)},
               {"mcr.microsoft.com/mssql/server:2022 latest", std::string(default_sql_server_image)},
               {"mcr.microsoft.com/mssql/server:'x'", std::string(default_sql_server_image)},
               {"mcr.microsoft.com/other:1", std::string(default_sql_server_image)}};
  for (const auto& [image, expected] : cases) {
    source.image = image;
    EXPECT_EQ(source_sql_server_image(docker, container), expected) << image;
  }
  // If the source container cannot be inspected, the default is used as well, so choosing an image
  // does not fail the clone.
  docker.unavailable = true;
  EXPECT_EQ(source_sql_server_image(docker, container), default_sql_server_image);
}

TEST(OwnedSqlServerRun, TheNineteenArguments) {
  const auto args = build_owned_sql_server_run_arguments("velmora-sql-" + token, "velmora-sql-data-" + token, token,
                                                         "/tmp/.velmora-sql-env-x.env", default_sql_server_image);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"run", "--detach", "--name", "velmora-sql-" + token, "--label",
                                             "com.velmora.owner=database-clone", "--label",
                                             "com.velmora.operation=" + token, "--label", "com.velmora.schema=v1",
                                             "--restart", "unless-stopped", "--publish", "127.0.0.1::1433", "--mount",
                                             "type=volume,source=velmora-sql-data-" + token + ",target=/var/opt/mssql",
                                             "--env-file", "/tmp/.velmora-sql-env-x.env",
                                             std::string(default_sql_server_image)}));
  // An empty credential path is refused here, as is an image from another registry below, so no
  // such command line is ever built.
  EXPECT_EQ(build_owned_sql_server_run_arguments("velmora-sql-" + token, "velmora-sql-data-" + token, token, "",
                                                 default_sql_server_image)
                .error()
                .text(),
            "SQL Server provisioning arguments are invalid");
  EXPECT_EQ(build_owned_sql_server_run_arguments("velmora-sql-" + token, "velmora-sql-data-" + token, token, "/f",
                                                 "docker.io/library/mssql:1")
                .error()
                .text(),
            "SQL Server provisioning arguments are invalid");
}

TEST(OwnedSqlServerCredentialFile, IsPrivateAndRefusesBadPasswords) {
  testing::TempDir dir;
  testing::ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  const auto path = create_private_sql_server_env_file(SecretText(std::string(46, 'P')));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(path->parent_path(), dir.path());
  EXPECT_TRUE(path->filename().string().starts_with(".velmora-sql-env-"));
  EXPECT_EQ(testing::read_file(*path), "ACCEPT_EULA=Y\nMSSQL_PID=Developer\nMSSQL_SA_PASSWORD=" + std::string(46, 'P') + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask also covers the set-id and sticky bits, so the mode must be exactly 0600. The file
  // holds the administrator password in plain text.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove(*path);
  // The lengths 23 and 129 are refused. The middle value has an acceptable length but contains a
  // line break, which would add a variable of its own to the env file.
  for (const std::string& bad : {std::string(23, 'p'), std::string(30, 'p') + "\nX=1", std::string(129, 'p')}) {
    EXPECT_EQ(create_private_sql_server_env_file(SecretText(bad)).error().text(),
              "SQL Server provisioning credential is invalid");
  }
  // The valid file was removed above, so an empty directory proves that the refused passwords left
  // nothing behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OwnedSqlServerPort, OneLoopbackMapping) {
  // Surrounding blanks and empty lines are tolerated as long as one mapping remains.
  EXPECT_EQ(*parse_owned_sql_server_port(" 127.0.0.1:49153 \n\n"), 49153);
  // Refused are two mappings, port 0, a port above 65535, an address other than loopback, and no
  // output at all.
  for (const std::string bad : {"127.0.0.1:49153\n[::1]:49153\n", "127.0.0.1:0", "127.0.0.1:70000", "0.0.0.0:1433", ""}) {
    EXPECT_EQ(parse_owned_sql_server_port(bad).error().text(), "SQL Server provisioning port could not be verified") << bad;
  }
}

TEST(OwnedSqlServerRemoval, RemovesOnlyWhatCarriesTheToken) {
  FakeDockerEngine docker;
  const std::string volume = "velmora-sql-data-" + token;
  auto& owned = docker.add_container("velmora-sql-" + token, 49153);
  // All three labels are set, and the volume below carries the same ones. Both must match before
  // anything is removed.
  owned.labels = {{"com.velmora.owner", "database-clone"}, {"com.velmora.operation", token}, {"com.velmora.schema", "v1"}};
  owned.volume = volume;
  docker.volumes.push_back({volume, owned.labels});
  EXPECT_EQ(status_text(remove_owned_sql_server_resources(docker, owned.id, volume, token)), "ok");
  EXPECT_TRUE(docker.containers.empty());
  EXPECT_TRUE(docker.volumes.empty());
  // Clears the successful removals, so that the final checks see just the calls of the refused
  // attempts.
  docker.log.clear();

  // A container that is gone goes straight to the volume; a volume of another operation stops it.
  docker.volumes.push_back({volume, {{"com.velmora.owner", "database-clone"}, {"com.velmora.operation", other_token},
                                     {"com.velmora.schema", "v1"}}});
  auto& foreign = docker.add_container("foreign", 1433);
  // This container uses the volume but has no labels, so using the volume does not count as
  // ownership.
  foreign.volume = volume;
  EXPECT_EQ(status_text(remove_owned_sql_server_resources(docker, std::string("velmora-sql-" + token), volume, token)),
            "SQL Server provisioning volume ownership could not be verified");
  // Here the container exists, so the refusal comes from its missing labels, before the volume is
  // considered.
  EXPECT_EQ(status_text(remove_owned_sql_server_resources(docker, foreign.id, volume, token)),
            "SQL Server provisioning ownership could not be verified");
  EXPECT_EQ(docker.volumes.size(), 1u);
  EXPECT_EQ(docker.containers.size(), 1u);
  // The sizes above show that nothing was removed. The log shows more: a removal was not even
  // attempted.
  EXPECT_TRUE(docker.calls({"rm"}).empty());
  EXPECT_TRUE(docker.calls({"volume", "rm"}).empty());
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
