/*
 * Builds a small project on disk in a temporary directory when the fixture is constructed, so a
 * test can point the cleanup generators at root right away. The writers for database, entity and
 * extension files wrap their arguments in the outer XML element, choose the path and pass the text
 * on to put. A test may call the same writers again afterwards to add files to the project. The
 * wrappers paste their text in without escaping, so arguments have to be valid XML for the place
 * they go to.
 */
#pragma once
// The cleanup generators' fixture project: a Server run configuration, a SQL Server database in
// database-config.xml and entity metadata (entity and extension files, effective-dated and
// retireable types, owned relations of User, Account and Organization) matching the snapshot
// tests/fixtures/database/cleanup_snapshot.json. No velmora.toml: the VCS warning stays on.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::testing {

inline std::filesystem::path cleanup_fixture(std::string_view name) { return fixture_dir() / "database" / name; }

// The members depend on their order: root is built from tmp, and the constructor body writes below
// root, so tmp has to come first.
struct CleanupProject {
  TempDir tmp;
  std::filesystem::path root = tmp / "Policy";
  // Points into the fixture directory and not into the project, so tests share this file and must
  // not write to it.
  std::filesystem::path snapshot = cleanup_fixture("cleanup_snapshot.json");

  CleanupProject() {
    // The environment chosen here, dev, has to agree with the env attribute that database()
    // writes.
    put(".idea/runConfigurations/Server.xml", R"(<component name="ProjectRunConfigurationManager">
  <configuration name="Server" type="Application" factoryName="Application">
    <option name="VM_PARAMETERS" value="-Xmx2g -Dgw.pc.env=dev" />
  </configuration>
</component>
)");
    database(R"(<dbcp-connection-pool jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=pc;user=sa"/>)");
    entity("Policy", R"(table="pc_policy")", R"(<column name="CreateTime"/>)");
    // The key to Account stands only in the extension, so it is found only when both files of
    // Policy are merged.
    extension("Policy", R"(<foreignkey name="Account" fkentity="Account" columnName="AccountID"/>)");
    // Carries two timestamp columns, and most of the tables below point at it, directly or through
    // another table.
    entity("PolicyPeriod", R"(table="pc_policyperiod")",
           R"(<column name="CreateTime"/><column name="UpdateTime"/>
              <foreignkey name="Policy" fkentity="Policy" columnName="PolicyID"/>
              <foreignkey name="Job" fkentity="Job" columnName="JobID"/>)");
    entity("Job", R"(table="pc_job")", R"(<column name="CreateTime"/>)");
    entity("PolicyLine", R"(table="pc_policyline" type="effdated" effDatedBranchType="PolicyPeriod")",
           R"(<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="BranchID"/>)");
    // Effective-dated tables in and below a cycle, and one whose names need their brackets doubled.
    entity("CycleA", R"(table="pc_cyclea" type="effdated" effDatedBranchType="PolicyPeriod")",
           R"(<foreignkey fkentity="PolicyPeriod"/>)");
    // The closing bracket is in both the table and the column name. The branch type is given here
    // as a table name, pc_policyperiod, where the others give the entity name.
    entity("OddName", R"(table="pc_odd]name" type="effdated" effDatedBranchType="pc_policyperiod")",
           R"(<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="Branch]ID"/>)");
    // The apostrophe in the table name would end a quoted SQL string early unless it is doubled.
    entity("QuoteTable", R"(table="pc_o'quote" type="retireable")",
           R"(<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="BranchID"/>)");
    entity(
        "Note", R"(table="pc_note" type="retireable")",
        R"(<column name="CreateTime"/><foreignkey name="PolicyPeriod" fkentity="PolicyPeriod" columnName="PolicyPeriodID"/>)");
    // Has relations in both directions: User itself holds the keys to Credential and Organization,
    // while UserRole holds the key back to User. Its timestamp column is LastLoginTime, not the
    // CreateTime of Policy or Job.
    entity("User", R"(table="pc_user")",
           R"(<column name="LastLoginTime"/>
              <foreignkey name="Credential" fkentity="Credential" columnName="CredentialID"/>
              <foreignkey name="Organization" fkentity="Organization" columnName="OrganizationID"/>
              <array name="Roles" arrayentity="UserRole" arrayfield="User" owner="true"/>)");
    entity("Credential", R"(table="pc_credential")", R"(<column name="UserName"/>)");
    entity("UserRole", R"(table="pc_userrole")", R"(<foreignkey name="User" fkentity="User" columnName="UserID"/>)");
    // The two arrays mark ownership in different ways, one with cascadeDelete and the other with
    // owner, and neither names the key field on the other side as Roles does above.
    entity("Account", R"(table="pc_account")",
           R"(<array name="Contacts" arrayentity="AccountContact" cascadeDelete="true"/>
              <array name="JobGroups" arrayentity="JobGroup" owner="true"/>)");
    entity("AccountContact", R"(table="pc_accountcontact")",
           R"(<foreignkey name="Account" fkentity="Account" columnName="AccountID"/>)");
    entity("JobGroup", R"(table="pc_jobgroup")",
           R"(<foreignkey name="Account" fkentity="Account" columnName="AccountID"/>)");
    entity("Organization", R"(table="pc_organization")",
           R"(<array name="Groups" arrayentity="OrgGroup" owner="true"/>)");
    entity("OrgGroup", R"(table="pc_orggroup")",
           R"(<foreignkey name="Organization" fkentity="Organization" columnName="OrganizationID"/>)");
  }

  // The path is taken relative to root, and missing directories are created on the way.
  void put(std::string_view relative, std::string_view text) const {
    write_file_creating_parents(root / relative, text);
  }

  // Writes the one database-config.xml of the project. The attributes default to SQL Server, so a
  // test can switch the backend while keeping the environment.
  void database(std::string_view pools, std::string_view attributes = R"(dbtype="sqlserver")") const {
    put("modules/configuration/config/database-config.xml",
        "<database-config>\n  <database name=\"PolicyCenterDatabase\" env=\"dev\" " + std::string(attributes) + ">" +
            std::string(pools) + "</database>\n</database-config>\n");
  }

  // The name serves as both the file name and the entity attribute; the table and type belong in
  // the attributes.
  void entity(std::string_view name, std::string_view attributes, std::string_view body) const {
    put("modules/configuration/config/metadata/entity/" + std::string(name) + ".eti",
        "<entity entity=\"" + std::string(name) + "\" " + std::string(attributes) + ">" + std::string(body) +
            "</entity>\n");
  }

  // Goes to a directory of its own and names the entity it extends without a table, so the table
  // has to come from the entity file.
  void extension(std::string_view name, std::string_view body) const {
    put("modules/configuration/config/extensions/entity/" + std::string(name) + ".etx",
        "<extension entityName=\"" + std::string(name) + "\">" + std::string(body) + "</extension>\n");
  }

  // Copies a rules fixture into the project, which has none until this is called. Pass another
  // relative path to place the rules elsewhere.
  void rules(std::string_view fixture_name, std::string_view relative = "zedorizid-cleanup-rules.toml") const {
    put(relative, read_file(cleanup_fixture(fixture_name)));
  }
};

}  // namespace velmora::testing
