#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "confined_fs/fixture.hpp"
#include "confined_fs/replace.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

// A child cycles the target through replace, remove and create, reporting each finished step on
// a pipe, until it is killed with SIGKILL at a random moment; after every kill the target holds one
// whole state and every leftover is a hidden entry of ours. The kill lands after 0 to 2 finished
// steps, at a random point of the next one as long as the last step took, so it covers every part
// of a step however slow the disk is. Repeated for at least two seconds and 20 kills, and until
// every state was left behind (bounded).
TEST(CrashSafety, SigkillAtAnyMomentLeavesWholeBytesAndOnlyHiddenLeftovers) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path file = dir / "settings.xml";
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> finished_steps(0, 2);
  std::uniform_real_distribution<double> step_fraction(0.0, 1.0);
  std::chrono::steady_clock::duration step = std::chrono::milliseconds(1);
  int kills = 0, leftovers = 0, states_seen[3] = {0, 0, 0};
  const auto started = std::chrono::steady_clock::now();
  const auto enough = [&] {
    const bool every_state = states_seen[0] > 0 && states_seen[1] > 0 && states_seen[2] > 0;
    return std::chrono::steady_clock::now() - started >= std::chrono::seconds(2) && kills >= 20 && every_state;
  };
  while (!enough() && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      for (;;) {
        std::optional<std::string> current;
        if (fs::exists(file)) current = velmora::testing::read_file(file);
        std::optional<std::string_view> next;
        if (!current)
          next = a;
        else if (*current == a)
          next = b;
        // b: remove
        if (!compare_replace(root, file, current, next, 1 << 20, false, "settings")) ::_exit(3);
        if (::write(progress[1], "s", 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    auto last = std::chrono::steady_clock::now();
    for (int done = finished_steps(random); done > 0; --done) {
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1) << "the replacing child stopped";
      const auto now = std::chrono::steady_clock::now();
      step = now - last;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(step * step_fraction(random)));
    ::kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the replacing child failed with status " << WEXITSTATUS(status);
    ++kills;

    for (const auto& name : entries(root)) {
      if (name == "settings.xml") continue;
      EXPECT_TRUE(is_hidden_entry_of(name, "settings.xml")) << name;
      fs::remove(dir / name);
      ++leftovers;
    }
    if (!fs::exists(file)) {
      ++states_seen[0];
    } else {
      const std::string bytes = velmora::testing::read_file(file);
      ASSERT_TRUE(bytes == a || bytes == b) << "torn target of " << bytes.size() << " bytes";
      ++states_seen[bytes == a ? 1 : 2];
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("leftovers", leftovers);
  EXPECT_GE(kills, 20);
  // The kills landed in every part of the cycle: absent, a and b were all left behind.
  EXPECT_GT(states_seen[0], 0);
  EXPECT_GT(states_seen[1], 0);
  EXPECT_GT(states_seen[2], 0);
}

}  // namespace
}  // namespace velmora::confined_fs
