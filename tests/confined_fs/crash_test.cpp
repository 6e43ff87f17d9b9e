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

// A child cycles the target through replace, remove and create until it is killed with
// SIGKILL at a random moment; after every kill the target holds one whole state and every
// leftover is a hidden entry of ours. Repeated for about two seconds.
TEST(CrashSafety, SigkillAtAnyMomentLeavesWholeBytesAndOnlyHiddenLeftovers) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path file = dir / "settings.xml";
  const std::string a(64 * 1024, 'a');
  const std::string b(48 * 1024, 'b');

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  int kills = 0, leftovers = 0, states_seen[3] = {0, 0, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end || kills < 20) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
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
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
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
