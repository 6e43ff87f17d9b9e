#pragma once
// A project whose environment "dev" selects a real H2 2.x store: a Server Application (so the
// server-stop guard finds its configured server target), database-config.xml with
// jdbc:h2:file:<root>/db/pc, a copy of Debian's H2 JAR in admin/lib (a copy: a link or a second
// hard link is refused), and the store made from a DDL by org.h2.tools.RunScript.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "process/bounded_run_sync.hpp"
#include "process/child_environment.hpp"
#include "support/fake_java.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline const std::filesystem::path kDebianH2Jar = "/usr/share/java/h2-2.1.214.jar";
inline const std::filesystem::path kJdk17Java = kJdk17Home / "bin/java";

// The cleanup fixture's tables: accounts, policies with their periods (and a child of those), job
// groups and jobs.
inline constexpr std::string_view kH2FixtureDdl = R"(
CREATE TABLE PC_ACCOUNT (ID BIGINT PRIMARY KEY, ACCOUNTNUMBER VARCHAR(40));
CREATE TABLE PC_POLICY (ID BIGINT PRIMARY KEY, ACCOUNTID BIGINT REFERENCES PC_ACCOUNT(ID));
CREATE TABLE PC_POLICYPERIOD (ID BIGINT PRIMARY KEY, POLICYID BIGINT REFERENCES PC_POLICY(ID), CREATETIME TIMESTAMP);
CREATE TABLE PC_POLICYLINE (ID BIGINT PRIMARY KEY, BRANCHID BIGINT REFERENCES PC_POLICYPERIOD(ID));
CREATE TABLE PC_JOBGROUP (ID BIGINT PRIMARY KEY, NAME VARCHAR(40));
CREATE TABLE PC_JOB (ID BIGINT PRIMARY KEY, JOBGROUPID BIGINT REFERENCES PC_JOBGROUP(ID), POLICYID BIGINT REFERENCES PC_POLICY(ID));
INSERT INTO PC_ACCOUNT VALUES (1, 'A-1');
INSERT INTO PC_POLICY VALUES (10, 1);
INSERT INTO PC_POLICYPERIOD VALUES (100, 10, TIMESTAMP '2020-01-01 00:00:00');
)";

// Runs an SQL script against the store at `base` (created when missing) through H2's RunScript.
inline void run_h2_script(const std::filesystem::path& base, const std::filesystem::path& script) {
  auto command = process::credential_free_std_command(kJdk17Java.string());
  command.argv.insert(command.argv.end(), {"-cp", kDebianH2Jar.string(), "org.h2.tools.RunScript", "-url",
                                           "jdbc:h2:file:" + base.string(), "-user", "", "-password", "", "-script",
                                           script.string()});
  auto ran = process::run_std_command_bounded(std::move(command), "RunScript", 1 << 20);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(ran->status, 0) << ran->stdout_text << ran->stderr_text;
}

// The bytes of a fresh store made from `ddl`.
inline std::string h2_store_bytes(std::string_view ddl) {
  TempDir dir;
  write_file(dir / "store.sql", ddl);
  run_h2_script(dir / "store", dir / "store.sql");
  return read_file(dir / "store.mv.db");
}

struct H2Project {
  TempDir tmp;
  std::filesystem::path root = std::filesystem::canonical(tmp.path()) / "Policy";
  std::filesystem::path store = root / "db/pc.mv.db";
  std::uint16_t port = free_loopback_port();

  explicit H2Project(std::string_view ddl = kH2FixtureDdl, std::string_view environment = "dev") {
    write_file_creating_parents(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
    write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env={}", port, environment));
    write_file_creating_parents(
        root / "modules/configuration/config/database-config.xml",
        fmt::format(R"(<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="h2">)"
                    R"(<dbcp-connection-pool jdbc-url="jdbc:h2:file:{}/db/pc"/></database></database-config>)",
                    root.string()));
    std::filesystem::create_directories(root / "admin/lib");
    std::filesystem::copy_file(kDebianH2Jar, jar());
    write_file(tmp / "fixture.sql", ddl);
    run_script(tmp / "fixture.sql");
  }

  std::filesystem::path jar() const { return root / "admin/lib/h2-2.1.214.jar"; }

  // Runs an SQL script against the store (created when missing) through H2's RunScript.
  void run_script(const std::filesystem::path& script) const { run_h2_script(root / "db/pc", script); }
};

}  // namespace velmora::testing
