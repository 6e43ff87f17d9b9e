#pragma once
// A Zedorizid project ready for a web resources run, in a private directory: the marker file,
// Studio's log of a finished build, an IntelliJ project SDK naming the Debian JDK 17 through the
// project's JDK table, one fake project-managed Node distribution (bin/node a script,
// node_version.h, npm's package.json and CLI with bin/npm a relative link to it) and a
// `#!/bin/sh` gwb that prints its arguments, working directory, JAVA_HOME, PATH, GRADLE_OPTS and
// _JAVA_OPTIONS, runs `$JAVA_HOME/bin/java -version` and `node`, leaves ".gwb-started" in the
// project, and on request (files in the project) exits with a status, kills itself, sleeps,
// ignores SIGINT or leaves a sleeping grandchild.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

inline constexpr std::string_view kDebianJdk17 = "/usr/lib/jvm/java-17-openjdk-amd64";

struct WebResourcesProject {
  std::filesystem::path root;  // canonical
  std::filesystem::path runtime = root / "modules/configuration/.gradle/nodejs/node-v18.17.1-linux-x64";

  // Lays the project out at `at` (created 0700), Node 18.17.1 with npm 9.6.7.
  explicit WebResourcesProject(const std::filesystem::path& at);

  // The gwb's requests: exit with `status`; sleep `seconds` before exiting; ignore SIGINT; fork a
  // grandchild that sleeps.
  void exit_with(int status) const;
  void kill_itself() const;  // SIGKILL to the wrapper's shell
  void sleep_for(int seconds) const;
  void ignore_interrupt() const;
  void fork_grandchild() const;
  // Replaces the gwb with `text` (mode 0700).
  void wrapper(std::string_view text) const;
};

}  // namespace velmora::testing
