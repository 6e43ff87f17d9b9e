// A path given on the command line that does not exist is named in the refusal with the option it
// came with and what it is for, whichever command meets it first in a library call.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/engine_run.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

TEST(MissingPathEngine, TheRefusalNamesThePathAndItsOption) {
  TempDir dir;
  const std::string missing = (dir / "no-such-project").string();
  const std::vector<std::vector<std::string>> commands = {
      {"set-fast-server-mode", "--project-root", missing, "--application-name", "Server", "--enabled", "on"},
      {"set-productmodel-verification-skip", "--project-root", missing, "--application-name", "Server", "--enabled",
       "on"},
      {"open-ide", "--project-root", missing},
      {"inspect-ide-plugins", "--project-root", missing},
      {"generate-h2-sql-bundle", "--project-root", missing, "--application-name", "Server", "--env", "dev", "--bundle",
       "mini"},
      {"plan-sql-bundle", "--project-root", missing, "--application-name", "Server", "--env", "dev", "--bundle",
       "mini"},
      {"sql-apply-status", "--project-root", missing, "--bundle", "mini"},
      {"cancel-sql-apply", "--project-root", missing, "--bundle", "mini"},
  };
  for (const auto& args : commands) {
    const auto run = run_engine(args);
    EXPECT_EQ(run.exit_status, 1) << args[0];
    EXPECT_TRUE(run.err.starts_with("--project-root `" + missing + "` (")) << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("): No such file or directory; check the path and try again\n"), std::string::npos)
        << args[0] << ": " << run.err;
  }
  // A theme run over a root that is not there fails instead of finding no themes.
  const auto theme = run_engine({"optimize-theme", "--project-root", missing});
  EXPECT_EQ(theme.exit_status, 1);
  EXPECT_EQ(theme.err, "theme project root `" + missing +
                           "` can't be used: No such file or directory; check the --project-root path\n");
}

}  // namespace
}  // namespace velmora::testing
