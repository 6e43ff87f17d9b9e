#pragma once
// A small PolicyCenter project for the endpoint update: one Application run configuration, a
// database-config.xml, the Endpoints folder, and a fake sqlcmd that records what it was given.

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::testing {

inline constexpr std::string_view kDevDatabaseConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<database-config>
  <database name="PolicyCenterDatabase" dbtype="sqlserver" env="dev">
    <dbcp-connection-pool jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=db;integratedSecurity=true"/>
  </database>
</database-config>
)";

struct EndpointsProject {
  TempDir tmp;
  std::filesystem::path root = tmp / "Claims";
  std::filesystem::path endpoints = root / "modules/configuration/external/Upgrade/BeforeStartingServer/Endpoints";
  std::filesystem::path sqlcmd = tmp / "bin" / "sqlcmd";
  std::filesystem::path sqlcmd_args = tmp / "sqlcmd.args";      // one argument a line
  std::filesystem::path sqlcmd_script = tmp / "sqlcmd.script";  // the bytes of the file after -i
  std::filesystem::path sqlcmd_pid = tmp / "sqlcmd.pid";

  explicit EndpointsProject(std::string_view vm_parameters = "-Xmx2g -Dgw.pc.env=dev") {
    write_run_configuration(vm_parameters);
    write_file_creating_parents(root / "modules/configuration/config/database-config.xml", kDevDatabaseConfig);
    write_file_creating_parents(endpoints / "DevEndpointsQuery.sql", "UPDATE endpoints SET url = 'dev';\n");
    write_fake_sqlcmd(0);
  }

  // VM_PARAMETERS omitted when empty.
  void write_run_configuration(std::string_view vm_parameters) {
    const std::string vm =
        vm_parameters.empty() ? "" : fmt::format("    <option name=\"VM_PARAMETERS\" value=\"{}\" />\n", vm_parameters);
    write_file_creating_parents(root / ".idea/runConfigurations/Server.xml",
                                fmt::format(R"(<component name="ProjectRunConfigurationManager">
  <configuration default="false" name="Server" type="Application" factoryName="Application">
    <option name="MAIN_CLASS_NAME" value="com.zedorizid.commons.jetty.GWServerJettyServerMain" />
{}    <method v="2" />
  </configuration>
</component>
)",
                                            vm));
  }

  // Records its arguments and the script's bytes, prints a line on each output and exits with
  // `status`; `hang` makes it sleep (recording its pid) until it is killed.
  void write_fake_sqlcmd(int status, bool hang = false) {
    write_file_creating_parents(sqlcmd, fmt::format(R"(#!/bin/sh
echo $$ > '{pid}'
printf '%s\n' "$@" > '{args}'
while [ $# -gt 1 ]; do [ "$1" = -i ] && cat "$2" > '{script}'; shift; done
{hang}
echo "sqlcmd out"
echo "sqlcmd says no" >&2
exit {status}
)",
                                                                fmt::arg("pid", sqlcmd_pid.string()),
                                                                fmt::arg("args", sqlcmd_args.string()),
                                                                fmt::arg("script", sqlcmd_script.string()),
                                                                fmt::arg("hang", hang ? "exec sleep 600" : ""),
                                                                fmt::arg("status", status)),
                                0755);
  }
};

}  // namespace velmora::testing
