/*
 * Builds a small project on disk with a stub Node runtime and a gwb shell script that tests can
 * steer. The constructor writes the settings, build log, wrapper and runtime; later calls drop
 * marker files into the project root, which the default script looks for when it runs, so they
 * must be in place by then.
 */
#include "support/web_resources_project.hpp"

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text, unsigned mode = 0600) {
  fs::create_directories(path.parent_path());
  write_file(path, text, mode);
  ::chmod(path.c_str(), mode);
}

// canonical() needs an existing path, so the directory is created first.
fs::path made(const fs::path& at) {
  fs::create_directories(at);
  ::chmod(at.c_str(), 0700);
  return fs::canonical(at);
}

// Marker names are relative, so the script must run in the project root. .gwb-started appears
// after the java and node calls and before the other markers are acted on. The INT trap comes
// first because an ignored signal is inherited by the sleeps started later.
constexpr std::string_view kWrapper = R"sh(#!/bin/sh
echo "args: $0 $*"
echo "cwd: $(pwd)"
echo "JAVA_HOME=$JAVA_HOME"
echo "PATH=$PATH"
echo "GRADLE_OPTS=$GRADLE_OPTS"
echo "_JAVA_OPTIONS=$_JAVA_OPTIONS"
"$JAVA_HOME/bin/java" -version 2>&1
node
: > .gwb-started
if [ -f .gwb-trap ]; then trap '' INT; fi
if [ -f .gwb-fork ]; then (/bin/sleep 30 &); fi
if [ -f .gwb-sleep ]; then read seconds < .gwb-sleep; /bin/sleep "$seconds"; fi
if [ -f .gwb-kill ]; then kill -KILL $$; fi
if [ -f .gwb-exit ]; then read status < .gwb-exit; exit "$status"; fi
)sh";

}  // namespace

WebResourcesProject::WebResourcesProject(const fs::path& at) : root(made(at)) {
  put(root / "modules/configuration/product.properties", "product.name=PolicyCenter\n");
  put(root / ".idea/misc.xml",
      R"(<project><component name="ProjectRootManager" project-jdk-name="jdk17" project-jdk-type="JavaSDK"/>)"
      R"(</project>)");
  // The name jdk17 ties this entry to project-jdk-name in misc.xml.
  put(root / ".idea/settings/config/options/jdk.table.xml",
      std::string(R"(<application><component name="ProjectJdkTable"><jdk version="2"><name value="jdk17"/>)"
                  R"(<type value="JavaSDK"/><homePath value=")") +
          std::string(kDebianJdk17) + R"("/></jdk></component></application>)");
  // Studio's log of its last build: the project's build state is settled, not unknown.
  put(root / ".idea/settings/system/log/idea.log",
      "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD PROCESS); "
      "errors: 0\n");
  wrapper(kWrapper);
  // Reports the same version as the header below, 18.17.1, which also satisfies npm's engines
  // range through >=18.0.0.
  put(runtime / "bin/node", "#!/bin/sh\necho \"node v18.17.1\"\n", 0700);
  put(runtime / "include/node/node_version.h",
      "#ifndef SRC_NODE_VERSION_H_\n#define NODE_MAJOR_VERSION 18\n#define NODE_MINOR_VERSION 17\n"
      "#define NODE_PATCH_VERSION 1\n#endif\n");
  put(runtime / "lib/node_modules/npm/package.json",
      R"({"name": "npm", "version": "9.6.7", "bin": {"npm": "bin/npm-cli.js", "npx": "bin/npx-cli.js"},)"
      R"( "engines": {"node": "^14.17.0 || ^16.13.0 || >=18.0.0"}})");
  put(runtime / "lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n", 0700);
  // The relative target resolves from runtime/bin. An existing link makes this call throw, so the
  // same runtime directory cannot be populated twice.
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", runtime / "bin/npm");
}

void WebResourcesProject::exit_with(int status) const { put(root / ".gwb-exit", std::to_string(status)); }
void WebResourcesProject::sleep_for(int seconds) const { put(root / ".gwb-sleep", std::to_string(seconds)); }
// The script tests only that this file exists, so empty content is enough.
void WebResourcesProject::kill_itself() const { put(root / ".gwb-kill", ""); }
void WebResourcesProject::ignore_interrupt() const { put(root / ".gwb-trap", ""); }
void WebResourcesProject::fork_grandchild() const { put(root / ".gwb-fork", ""); }
void WebResourcesProject::wrapper(std::string_view text) const { put(root / "gwb", text, 0700); }

}  // namespace velmora::testing
