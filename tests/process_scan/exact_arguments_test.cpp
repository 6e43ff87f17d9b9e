/*
 * Reads the argument vectors of real processes and compares them whole, then feeds hand-made byte
 * areas to the parser. A vector is given back only if it can be read and parsed completely; a
 * process that is gone, a zombie or a malformed area gives no value. Reads of a fresh child are
 * repeated, since its arguments change at exec.
 */
#include "process_scan/exact_arguments.hpp"

#include <unistd.h>

#include <chrono>

#include "support/scoped_child.hpp"

namespace velmora::process_scan {
namespace {

using Args = std::vector<std::string>;

TEST(ExactProcessArguments, ReadsALiveChildsVectorExactly) {
  // The trailing ":" keeps the shell from replacing itself with sleep, which would change the
  // vector being read.
  const Args argv = {"sh", "-c", "sleep 30; :", "name", "two words", "", "ünïcode", "@/x"};
  testing::ScopedChild child(argv);
  // Before exec the area is still the test's own; wait for the child's.
  ASSERT_TRUE(testing::eventually([&] { return exact_process_arguments(child.pid()) == argv; }));
}

TEST(ExactProcessArguments, ReadsAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  testing::ScopedChild child({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
  const Args expected = {"sleep", "30"};
  // Until setpriv executes sleep, the process still shows setpriv's own arguments.
  ASSERT_TRUE(testing::eventually([&] { return exact_process_arguments(child.pid()) == expected; }));
}

TEST(ExactProcessArguments, GoneOrNegativePidIsAbsentAfterFourAttempts) {
  testing::ScopedChild child({"sleep", "30"});
  child.kill_all();
  const pid_t pid = child.pid();
  ASSERT_TRUE(child.reap());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(exact_process_arguments(pid).has_value());
  EXPECT_FALSE(exact_process_arguments(-1).has_value());
  // Three pauses of 2 ms each per call.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(12));
}

TEST(ExactProcessArguments, ZombieHasNoArgumentArea) {
  testing::ScopedChild child({"sleep", "30"});
  child.kill_all();
  // Killed but not reaped, the child keeps its pid while its memory, and the arguments in it, are
  // gone.
  ASSERT_TRUE(child.wait_exited());
  EXPECT_FALSE(exact_process_arguments(child.pid()).has_value());
}

TEST(ParseProcessArgumentArea, AcceptsOnlyWellFormedAreas) {
  using namespace std::string_literals;
  struct Case {
    std::string area;
    std::optional<Args> expected;
  };
  // The s suffix keeps the embedded NULs; a plain literal converted to a string would end at the
  // first one.
  const Case cases[] = {
      {"java\0-cp\0a.jar\0"s, Args{"java", "-cp", "a.jar"}},
      {"x\0\0"s, Args{"x", ""}},
      {""s, std::nullopt},                       // kernel thread
      {"java\0rewritten title"s, std::nullopt},  // last argument without its NUL
      {"java\0\xff\0"s, std::nullopt},           // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(parse_process_argument_area(c.area), c.expected) << c.area;

  std::string many;
  for (int i = 0; i < 8192; ++i) many += "a\0"s;
  EXPECT_EQ(parse_process_argument_area(many)->size(), 8192u);
  EXPECT_FALSE(parse_process_argument_area(many + "a\0"s).has_value());
  // A single argument of 2'097'152 bytes plus its NUL is refused for its size, although it is well
  // formed.
  EXPECT_FALSE(parse_process_argument_area(std::string(2'097'152, 'a') + "\0"s).has_value());
}

}  // namespace
}  // namespace velmora::process_scan
