#pragma once
// A project whose environment "dev" selects a SQL Server database on a loopback port: a Server
// Application, database-config.xml with an encrypted JDBC target, a mini bundle of three scripts,
// a copy of the fake sqlcmd (a copy, so a test can change it) and a private state root.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_sql_server_tls/tls_policy.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

inline const std::vector<std::pair<std::string, std::string>> kMiniScripts = {
    {"1. policyperiod_cleanup.sql", "DELETE FROM pc_policyperiod WHERE 1 = 0;\nGO\n"},
    {"2. orphan_effdated_cleanup.sql", "DELETE FROM pc_effdated WHERE 1 = 0;\nGO\n"},
    {"5. cleanup_index_rebuild.sql", "ALTER INDEX ALL ON pc_policyperiod REBUILD;\n"},
};

struct SqlServerProject {
  TempDir tmp;
  std::filesystem::path root = std::filesystem::canonical(tmp.path()) / "Policy";
  std::filesystem::path state = tmp / "state";
  std::filesystem::path sqlcmd = tmp / "bin/sqlcmd";
  std::filesystem::path log = tmp / "sqlcmd.log";

  explicit SqlServerProject(std::string_view url = "jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true") {
    write_file_creating_parents(root / ".idea/runConfigurations/Server.xml",
                                R"(<component name="ProjectRunConfigurationManager">
  <configuration name="Server" type="Application" factoryName="Application">
    <option name="VM_PARAMETERS" value="-Xmx2g -Dgw.pc.env=dev" />
  </configuration>
</component>
)");
    configure(url);
    for (const auto& [name, text] : kMiniScripts) write_file_creating_parents(root / "sql_scripts/mini_scripts" / name, text);
    std::filesystem::create_directories(sqlcmd.parent_path());
    std::filesystem::copy_file(helper_path("fake_sqlcmd"), sqlcmd);
  }

  void configure(std::string_view url, std::string_view pool_attributes = "") const {
    write_file_creating_parents(
        root / "modules/configuration/config/database-config.xml",
        fmt::format(R"(<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="sqlserver">)"
                    R"(<dbcp-connection-pool jdbc-url="{}" {}/></database></database-config>)",
                    url, pool_attributes));
  }

  // The fake's apply runs, one JSON object each.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(log)) return out;
    const std::string text = read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
};

// A local target inspector of our own: the one container and database it was given.
class FixedTargetInspector final : public local_sql_server_tls::LocalSqlServerTargetInspector {
 public:
  local_sql_server_tls::LocalSqlServerTargetIdentity identity{std::string(64, 'a'),
                                                              "01234567-89ab-cdef-0123-456789abcdef"};
  Result<local_sql_server_tls::LocalSqlServerTargetIdentity> inspect(std::uint16_t, std::string_view) const override {
    return identity;
  }
};

}  // namespace velmora::testing
