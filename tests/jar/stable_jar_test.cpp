/*
 * Tests an inspection that hands a callback an open jar and its digest, and fails if the file is
 * unsuitable or changes meanwhile. Concurrent writers are simulated without threads: a stage hook
 * runs an action at a named point inside the tested code. The hook is process-wide state, so the
 * guard that installs it also clears it. The cases cover unsuitable files, what the callback
 * receives, and changes made during the digest or just before the inspection.
 */
#include "jar/inspection/stable_jar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "confined_fs/stage_hook.hpp"
#include "digest/sha256_hasher.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar::inspection {
namespace {

using velmora::testing::TempDir;
using velmora::testing::write_file;

// The callback accepts at once, so an error text returned here comes from the checks around it.
std::string outcome(const std::filesystem::path& jar) {
  const auto status = with_stable_jar(jar, [](const StableJarReader&, const digest::Sha256Digest&) { return ok(); });
  return status ? "ok" : status.error().text();
}

// Runs the callback at the first stage with the given name, once.
struct OnceAtStage {
  OnceAtStage(std::string stage, std::function<void()> action) {
    // The hook is kept as a copyable function, so the flag is shared: copies of the lambda then
    // agree on whether the action has run.
    auto fired = std::make_shared<bool>(false);
    confined_fs::set_stage_hook([stage, action, fired](std::string_view reached, std::string_view) {
      // The flag is set before the action runs, so an action that reached the same stage again
      // would not start itself a second time.
      if (reached == stage && !*fired) {
        *fired = true;
        action();
      }
    });
  }
  // Clears the hook at the end of the scope, so later cases and tests do not run an action whose
  // captured variables are gone.
  ~OnceAtStage() { confined_fs::set_stage_hook({}); }
};

TEST(StableJar, RefusesWhatIsNotABoundedPlainFile) {
  const TempDir dir;
  const auto changed = [&](const std::string& name) {
    return "JAR `" + (dir / name).string() + "` changed or is not a bounded plain file during inspection";
  };
  write_file(dir / "empty", "");
  EXPECT_EQ(outcome(dir / "empty"), changed("empty"));
  // The comma expression creates the file and then yields its path. Resizing sets the length
  // without the test writing that many bytes.
  std::filesystem::resize_file((write_file(dir / "huge", ""), dir / "huge"), kStableJarMaxBytes + 1);
  // A file over the bound did not change: it says so, with the bound.
  EXPECT_EQ(outcome(dir / "huge"), "JAR `" + (dir / "huge").string() + "` is " +
                                       std::to_string(kStableJarMaxBytes + 1) + " bytes, over the " +
                                       std::to_string(kStableJarMaxBytes) +
                                       " byte bound of a JAR this inspects; nothing was changed");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outcome(dir / "fifo"), changed("fifo"));  // refused without blocking on the open
  write_file(dir / "real", "bytes");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // Opening a link fails with a system error instead of following it to the plain file behind it.
  // The exact error text is left open.
  EXPECT_TRUE(outcome(dir / "link").find("os error") != std::string::npos) << outcome(dir / "link");
  // A file of exactly the maximum size is accepted; the bound is inclusive.
  std::filesystem::resize_file((write_file(dir / "max", ""), dir / "max"), kStableJarMaxBytes);
  EXPECT_EQ(outcome(dir / "max"), "ok");
}

TEST(StableJar, GivesTheInspectionTheDigestAndTheFileFromItsStart) {
  const TempDir dir;
  const std::string bytes(200000, 'j');
  write_file(dir / "pc.jar", bytes);
  std::optional<digest::Sha256Digest> seen;
  ASSERT_TRUE(with_stable_jar(dir / "pc.jar", [&](const StableJarReader& reader, const digest::Sha256Digest& d) {
    // The digest has already been computed from the whole file, yet the callback finds the offset
    // back at 0.
    EXPECT_EQ(::lseek(reader.fd(), 0, SEEK_CUR), 0);
    EXPECT_EQ(reader.read_all(1 << 20).value(), bytes);
    // Two bytes remain after offset 199998, so a request for ten returns those two and no error.
    EXPECT_EQ(reader.read_at(199998, 10).value(), "jj");
    seen = d;
    return ok();
  }));
  EXPECT_EQ(seen, digest::sha256(bytes));
  // An error from the callback is passed on with its own text when the file stayed the same.
  const auto refused = with_stable_jar(dir / "pc.jar", [](const StableJarReader&, const digest::Sha256Digest&) {
    return Status(VelmoraError::message("inspection said no"));
  });
  EXPECT_EQ(refused.error().text(), "inspection said no");
}

TEST(StableJar, NoticesWritersDuringTheDigestsAndTheInspection) {
  const TempDir dir;
  const auto jar = dir / "pc.jar";
  const std::string bytes(300000, 'j');
  // The first two cases change the length while the digest is being computed and have messages of
  // their own. The other two keep the length at 300000: one renames a different file with equal
  // bytes over the path, and the other overwrites the byte at offset 10 in place. Neither size nor
  // content alone would reveal both.
  const std::vector<std::tuple<std::string, std::function<void()>, std::string>> cases = {
      {"inspection digest chunk", [&] { std::ofstream(jar, std::ios::app) << std::string(70000, 'x'); },
       "JAR grew while computing its inspection digest"},
      {"inspection digest chunk", [&] { std::filesystem::resize_file(jar, 1000); },
       "JAR was truncated while computing its inspection digest"},
      {"before the JAR inspection",
       [&] {
         write_file(dir / "other", bytes);
         std::filesystem::rename(dir / "other", jar);
       },
       "JAR `" + jar.string() + "` changed or is not a bounded plain file during inspection"},
      {"before the JAR inspection",
       [&] {
         std::fstream f(jar, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f << 'X';
       },
       "JAR `" + jar.string() + "` changed or is not a bounded plain file during inspection"},
  };
  for (const auto& [stage, action, expected] : cases) {
    // Restores the file before the hook is installed; the hook is removed at the end of each
    // round, so this write is never disturbed.
    write_file(jar, bytes);
    const OnceAtStage hook(stage, action);
    EXPECT_EQ(outcome(jar), expected) << stage;
  }
}

}  // namespace
}  // namespace velmora::jar::inspection
