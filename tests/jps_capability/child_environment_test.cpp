/*
 * Runs `env` as a child under the prepared environment and compares its whole output, so an extra
 * variable or another order fails.
 */
#include "jps_capability/child_environment.hpp"

#include <gtest/gtest.h>

#include "jps_state/broker_paths.hpp"
#include "process/child_drain.hpp"
#include "support/scoped_env.hpp"

namespace velmora::headless_jps {
namespace {

TEST(HeadlessJpsChildEnvironment, ChildrenSeeOnlyHomePathAndLangWithTheAccountHome) {
  // Both variables are set before the environment is read below: the token has to be dropped, and
  // the false HOME replaced by the account's own directory.
  testing::ScopedEnv secret("VELMORA_TEST_TOKEN", "s3cret");
  testing::ScopedEnv home("HOME", "/nonexistent/elsewhere");
  platform::SpawnRequest command;
  command.program = "/usr/bin/env";
  command.argv = {"env"};
  command.env = platform::current_environment();
  ASSERT_TRUE(apply_credential_free_child_environment(command));
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  const process::ChildDrain drained = process::drain_child(*child, 65'536);
  ASSERT_TRUE(drained.stdout_text);
  const auto account_home = effective_user_home();
  ASSERT_TRUE(account_home);
  EXPECT_EQ(*drained.stdout_text, "HOME=" + account_home->string() + "\nPATH=/usr/bin:/bin\nLANG=C.UTF-8\n");
}

}  // namespace
}  // namespace velmora::headless_jps
