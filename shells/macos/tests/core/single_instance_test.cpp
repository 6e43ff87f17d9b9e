// The single-instance bootstrap in front of hostile lock files: a copy that cannot start says why
// in one line, and a FIFO in place of the owner record never blocks it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/logger.hpp"
#include "shell/single_instance.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bundle that says it is the production app; its executable is a copy of true(1).
AppBundle productionBundle(const fs::path& root) {
  const fs::path contents = root / "Velmora.app/Contents";
  const fs::path executable = contents / "MacOS/VelmoraMac";
  fs::create_directories(executable.parent_path());
  fs::copy_file("/bin/true", executable);
  testing::writeFile(contents / "Info.json", R"({"CFBundleIdentifier": "com.dunmere.velmora"})");
  return AppBundle::forExecutable(executable.string());
}

// The bootstrap's status, run on a thread of its own so that a blocking open is noticed: after
// two seconds the FIFO at `fifo` is opened for writing, which releases it, and nothing is returned.
std::optional<int> statusWithoutBlocking(const AppBundle& bundle, const fs::path& home, const fs::path& fifo) {
  std::atomic<bool> done{false};
  std::optional<int> status;
  std::thread bootstrap([&] {
    status = VelmoraSingleInstanceBootstrap::ensurePrimaryInstance(AccountRuntimeMode::stableProduction, bundle,
                                                                   ::getpid(), home.string())
                 .value_or(-1);
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(10ms);
  const bool prompt = done;
  if (!prompt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  bootstrap.join();
  return prompt ? status : std::nullopt;
}

TEST(SingleInstanceBootstrap, AFifoAsTheOwnerRecordEndsTheCopyPromptlyAndSaysWhy) {
  testing::TempDir dir;
  const auto bundle = productionBundle(dir.path() / "bundle");
  const fs::path home = dir.path() / "home";
  const fs::path lock = ApplicationSingleInstanceDirectoryLock::defaultDirectoryURL(home.string());
  fs::create_directories(lock);
  ::chmod(lock.c_str(), 0700);
  ASSERT_EQ(::mkfifo((lock / "owner.json").c_str(), 0600), 0);
  std::mutex mutex;
  std::vector<std::string> lines;
  Logger::setSink([&](const std::string& line) {
    std::lock_guard guard(mutex);
    lines.push_back(line);
  });

  // No copy holds the lock: this one cannot record itself, and says so in one line.
  EXPECT_EQ(statusWithoutBlocking(bundle, home, lock / "owner.json"), 1);
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot start"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find((lock / "owner.json").string() + " is a FIFO"), std::string::npos) << lines[0];
    lines.clear();
  }

  // Another copy holds the lock: the record cannot be read, so this one ends with 0 at once.
  const int held = ::open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(statusWithoutBlocking(bundle, home, lock / "owner.json"), 0);
  ::close(held);
  Logger::setSink(nullptr);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::is_fifo(lock / "owner.json"));  // left as it was
}

}  // namespace
}  // namespace velmora::mac
