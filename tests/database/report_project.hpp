#pragma once
// A project for the optimization report: a Server run configuration, database-config.xml and an
// entity model with a two-key child, a diamond, a two-entity cycle, a self reference and log
// tables.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::testing {

struct ReportProject {
  TempDir tmp;
  std::filesystem::path root = tmp / "Policy";
  std::filesystem::path entity = root / "modules/configuration/config/metadata/entity";

  ReportProject() {
    put(".idea/runConfigurations/Server.xml", R"(<component name="ProjectRunConfigurationManager">
  <configuration name="Server" type="Application" factoryName="Application">
    <option name="VM_PARAMETERS" value="-Xmx2g -Dgw.pc.env=dev" />
  </configuration>
</component>
)");
    database(R"(dbtype="sqlserver")",
             R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=pc;user=sa"/>)");
    model("Policy", R"(table="pc_policy")", R"(<column name="CreateTime"/>)");
    model("PolicyPeriod", R"(table="pc_policyperiod")",
          R"(<column name="createtime"/><foreignkey name="Policy" fkentity="Policy" columnName="PolicyID"/>)");
    // Two keys to the root; and a diamond: Cost refers to both PolicyLine and Modifier.
    model("PolicyLine", R"(table="pc_policyline")",
          R"(<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="BranchID"/>
             <foreignkey name="BasedOn" fkentity="pc_policyperiod" columnName="BasedOnID"/>)");
    model("Modifier", R"(table="pc_modifier")",
          R"(<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="BranchID"/>)");
    model("Cost", R"(table="pc_cost")",
          R"(<foreignkey name="Line" fkentity="PolicyLine" columnName="LineID"/>
             <foreignkey name="Modifier" fkentity="Modifier" columnName="ModifierID"/>
             <foreignkey fkentity="Policy"/>)");
    // A cycle below the period: Job and JobGroup refer to each other.
    model("Job", R"(table="pc_job")",
          R"(<foreignkey name="Period" fkentity="PolicyPeriod" columnName="PeriodID"/>
             <foreignkey name="Group" fkentity="JobGroup" columnName="GroupID"/>)");
    model("JobGroup", R"(table="pc_jobgroup")", R"(<foreignkey name="Job" fkentity="Job" columnName="JobID"/>)");
    // A self reference, with a login column.
    model("User", R"(table="pc_user")",
          R"(<column name="LastLoginTime"/><foreignkey name="Manager" fkentity="User" columnName="ManagerID"/>)");
    model("ProcessLog", R"(table="pc_processlog")", R"(<column name="UpdateTime"/><column name="LogDate"/>)");
    model("LeaseLog", R"(table="pc_leaselog")", R"(<column name="CreateTime"/>)");
    model("LeaseHolder", R"(table="lease_history")", R"(<column name="CreateTime"/>)");
  }

  void put(std::string_view relative, std::string_view text) const {
    write_file_creating_parents(root / relative, text);
  }

  void database(std::string_view attributes, std::string_view pools) const {
    put("modules/configuration/config/database-config.xml",
        "<database-config>\n  <database name=\"PolicyCenterDatabase\" env=\"dev\" " + std::string(attributes) + ">" +
            std::string(pools) + "</database>\n</database-config>\n");
  }

  void model(std::string_view name, std::string_view attributes, std::string_view body) const {
    put("modules/configuration/config/metadata/entity/" + std::string(name) + ".eti",
        "<entity entity=\"" + std::string(name) + "\" " + std::string(attributes) + ">" + std::string(body) +
            "</entity>\n");
  }
};

}  // namespace velmora::testing
