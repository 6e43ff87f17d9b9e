#include "rt/file_change_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace velmora::rt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void append(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::app) << text; }

Wake pause(const platform::FileChangeWatch& watch, Clock::duration limit) {
  return sleep_until_changed(watch, Deadline::after(limit), Interrupt::none());
}

TEST(SleepUntilChanged, EndsWhenTheOpenFileChangesNotWhatItsPathNamesLater) {
  testing::TempDir dir;
  const fs::path log = dir / "server.log";
  testing::write_file(log, "a\n");
  const platform::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  const auto watch = platform::FileChangeWatch::of_open_file(fd.get());
  ASSERT_TRUE(watch.active());

  EXPECT_EQ(pause(watch, 100ms), Wake::deadline);
  append(log, "b\n");
  EXPECT_EQ(pause(watch, 30s), Wake::ready);
  EXPECT_EQ(pause(watch, 30s), Wake::ready);  // pending until cleared
  watch.clear();
  EXPECT_EQ(pause(watch, 100ms), Wake::deadline);

  // Another file takes the name: replacing the open file is a change, writing the new one is not.
  testing::write_file(dir / "next.log", "");
  fs::rename(dir / "next.log", log);
  EXPECT_EQ(pause(watch, 30s), Wake::ready);
  watch.clear();
  append(log, "c\n");
  EXPECT_EQ(pause(watch, 100ms), Wake::deadline);

  // Without a watch, the whole pause.
  const auto started = Clock::now();
  EXPECT_EQ(pause(platform::FileChangeWatch(), 100ms), Wake::deadline);
  EXPECT_GE(Clock::now() - started, 100ms);
}

}  // namespace
}  // namespace velmora::rt
