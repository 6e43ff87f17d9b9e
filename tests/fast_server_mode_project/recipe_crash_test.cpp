// The recipe's transactions as another process sees them: a second engine holding the project
// lock, and a run killed at every step that touches the file system.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "confined_fs/stage_hook.hpp"
#include "fast_server_mode_project/project_lock.hpp"
#include "fast_server_mode_project/recipe_fixture.hpp"

namespace velmora::fast_server_mode_project {
namespace recipe_crash_test {

namespace fs = std::filesystem;
using recipe_fixture::Manifest;
using recipe_fixture::RecipeProject;

TEST(FastServerModeRecipeProcesses, SecondEngineHoldingTheLockFailsAtOnce) {
  const RecipeProject project;
  const auto original = project.manifest();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto context = ProjectContext::create(project.root, project.states);
    auto lock = context ? ProjectLock::acquire(*context) : Result<ProjectLock>(std::unexpected(context.error()));
    const char byte = lock ? '1' : '0';
    (void)::write(ready[1], &byte, 1);
    char ignored = 0;
    (void)::read(release[0], &ignored, 1);
    ::_exit(lock ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');

  for (const bool enable : {true, false}) {
    const auto refused = project.run(enable);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("another Fast Server Mode project update is already active for `" +
                                                   project.root.string() + "`: "))
        << refused.error().text();
  }
  EXPECT_TRUE(project.run(true, true));  // a dry run takes no lock
  EXPECT_EQ(project.manifest(), original);

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  EXPECT_TRUE(project.run(true));
}

// Runs the transaction in a child that is killed at its `kill_at`-th stage; true when it was.
bool killed_at(const RecipeProject& project, bool enable, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    int reached = 0;
    confined_fs::set_stage_hook([&](std::string_view, std::string_view) {
      if (++reached == kill_at) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(project.run(enable) ? 0 : 3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stage " << kill_at;
  return false;
}

// After a kill at any step, running the same command again reaches its end state and the opposite
// command reaches the other one (a staging entry the kill left behind aside).
TEST(FastServerModeRecipeProcesses, KilledAtEveryStepConverges) {
  Manifest original;
  Manifest managed;
  {
    const RecipeProject reference;
    original = reference.manifest();
    ASSERT_TRUE(reference.run(true));
    managed = reference.manifest();
  }
  for (const bool enable : {true, false}) {
    int stages = 0;
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE((enable ? "enable killed at stage " : "disable killed at stage ") + std::to_string(kill_at));
      const RecipeProject again;
      const RecipeProject opposite;
      if (!enable) {
        ASSERT_TRUE(again.run(true));
        ASSERT_TRUE(opposite.run(true));
      }
      const bool killed = killed_at(again, enable, kill_at);
      ASSERT_EQ(killed_at(opposite, enable, kill_at), killed);
      if (!killed) break;
      ++stages;
      const auto rerun = again.run(enable);
      ASSERT_TRUE(rerun) << rerun.error().text();
      EXPECT_EQ(again.manifest(true), enable ? managed : original);
      const auto reverse = opposite.run(!enable);
      ASSERT_TRUE(reverse) << reverse.error().text();
      EXPECT_EQ(opposite.manifest(true), enable ? original : managed);
    }
    EXPECT_GT(stages, 10);
  }
}

}  // namespace recipe_crash_test
}  // namespace velmora::fast_server_mode_project
