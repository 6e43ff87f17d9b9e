/*
 * Checks what is derived from a running JVM before its memory figures may count for an
 * Application. The command line gives the launch id, the heap bounds and the environment, and
 * those tests need nothing but text. The JDK checks use real directories, links and a child
 * process, because they depend on canonical paths and on the process still being the same
 * instance. A value that is present but malformed is mostly reported as an error, while a
 * malformed launch id simply counts as absent.
 */
#include "server_memory_monitor/live_jvm.hpp"

#include <gtest/gtest.h>

#include "process_scan/instance_id.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_memory_monitor {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

// The regime is the canonical JDK home between `jdk:` and a colon, followed by 64 characters that
// depend on the release file.
TEST(RuntimeRegime, CanonicalHomeAndReleaseFileDecide) {
  testing::TempDir dir;
  fs::create_directories(dir / "jdk/bin");
  const std::string bare = runtime_regime(dir / "jdk").value();
  EXPECT_TRUE(bare.starts_with("jdk:" + (dir / "jdk").string() + ":")) << bare;
  EXPECT_EQ(bare.size(), ("jdk:" + (dir / "jdk").string() + ":").size() + 64);
  fs::create_directory_symlink(dir / "jdk", dir / "link");
  // Neither the link nor the trailing slash may matter, or one JDK would end up with several
  // separate profiles.
  EXPECT_EQ(runtime_regime(dir / "link/").value(), bare);
  // The path stays the same and only the contents change, so a JDK replaced in place gets a new
  // regime and its history isn't mixed with the old one's.
  testing::write_file(dir / "jdk/release", "JAVA_VERSION=\"17.0.15\"\n");
  const std::string released = runtime_regime(dir / "jdk").value();
  EXPECT_NE(released, bare);
  EXPECT_EQ(runtime_regime(dir / "link").value(), released);
  // No release file is fine, but one that exists and can't be read is an error. A directory in its
  // place makes the read fail.
  fs::remove(dir / "jdk/release");
  fs::create_directory(dir / "jdk/release");
  EXPECT_EQ(outcome_text(runtime_regime(dir / "jdk")), "io error: Is a directory (os error 21)");
  EXPECT_EQ(outcome_text(runtime_regime(dir / "missing")), "failed to canonicalize Application JDK `" +
                                                               (dir / "missing").string() +
                                                               "`: No such file or directory (os error 2)");
}

TEST(ExactLaunchId, OnlyThirtyTwoLowerCaseHexDigits) {
  const std::string id(32, 'a');
  EXPECT_EQ(exact_launch_id("java -Dvelmora.launch.id=" + id + " Main"), id);
  // Upper case, one digit short, one digit too many and a letter outside hex. The 33-digit id must
  // not be cut down to a valid 32.
  for (const std::string& bad :
       {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'g')}) {
    EXPECT_FALSE(exact_launch_id("java -Dvelmora.launch.id=" + bad + " Main")) << bad;
  }
  EXPECT_FALSE(exact_launch_id("java Main"));
}

TEST(RuntimeHeapBounds, LaterOptionWinsInEitherForm) {
  // Both spellings set the same bound, so position alone decides: 2 GiB wins here, and 1 GiB wins
  // when the order is swapped.
  EXPECT_EQ(runtime_heap_bounds("java -Xms1g -XX:InitialHeapSize=2147483648 Main").value().initial_heap_bytes,
            2'147'483'648U);
  EXPECT_EQ(runtime_heap_bounds("java -XX:InitialHeapSize=2147483648 -Xms1g Main").value().initial_heap_bytes,
            1'073'741'824U);
  // Quotes around a whole argument are removed before it is read, and a leading plus sign is
  // accepted. The later 1024 replaces 4 GiB.
  EXPECT_EQ(runtime_heap_bounds("java \"-Xmx4g\" '-XX:MaxHeapSize=+1024' Main").value().max_heap_bytes, 1024U);
  EXPECT_EQ(runtime_heap_bounds("java '-Xmx4g' Main").value().max_heap_bytes, 4ULL << 30);
  // -Xss sets the thread stack size, so it must not be taken for a heap option, and both bounds
  // keep their defaults.
  EXPECT_EQ(runtime_heap_bounds("java -Xss1m Main").value(), RuntimeHeapBounds{});
  EXPECT_EQ(outcome_text(runtime_heap_bounds("java -Xmx Main")), "server-memory target has a missing -Xmx value");
  EXPECT_EQ(outcome_text(runtime_heap_bounds("java -Xmx0 Main")), "server-memory target has an invalid -Xmx value `0`");
  // A letter between digits makes the number itself invalid, while `4q` below has a good number
  // with an unknown unit and gets a different message.
  EXPECT_EQ(outcome_text(runtime_heap_bounds("java -Xmx12x4 Main")),
            "server-memory target has an invalid -Xmx value `12x4`");
  EXPECT_EQ(outcome_text(runtime_heap_bounds("java -Xmx4q Main")),
            "invalid JVM heap size `4q`; expected a positive integral k, m, or g value");
  // This is 2 to the power of 64, one more than 64 bits can hold. It has to be refused, because
  // wrapping around would turn it into 0.
  EXPECT_EQ(outcome_text(runtime_heap_bounds("java -XX:MaxHeapSize=18446744073709551616 Main")),
            "server-memory target has an invalid -XX:MaxHeapSize value `18446744073709551616`");
}

TEST(LiveJavaExecutable, MustBeTheSelectedJdksOwnJava) {
  testing::TempDir dir;
  for (const char* jdk : {"jdk", "other"}) {
    fs::create_directories(dir / jdk / "bin");
    testing::write_file(dir / jdk / "bin/java", "", 0755);
  }
  fs::create_symlink(dir / "jdk/bin/java", dir / "java-link");
  // The link is resolved before the comparison, so a java started through it still belongs to the
  // selected JDK, whose home is returned.
  EXPECT_EQ(validate_live_java_executable(dir / "jdk", dir / "java-link").value(), dir / "jdk");
  EXPECT_EQ(outcome_text(validate_live_java_executable(dir / "jdk", dir / "other/bin/java")),
            "live server JVM `" + (dir / "other/bin/java").string() + "` does not match selected Application JDK `" +
                (dir / "jdk").string() + "`");
  EXPECT_EQ(outcome_text(validate_live_java_executable(dir / "none", dir / "jdk/bin/java")),
            "failed to canonicalize selected Application JDK `" + (dir / "none").string() +
                "`: No such file or directory (os error 2)");
}

// A PID can be reused, so the PID and the instance id together name the process. A wrong id and a
// dead process give the same message.
TEST(LiveJavaHome, ReplacedOrGoneProcessIsRefused) {
  testing::ScopedChild child({"sleep", "30"});
  const auto pid = static_cast<std::uint32_t>(child.pid());
  EXPECT_EQ(outcome_text(verified_live_java_home(pid, "another instance", "/usr")),
            "server-memory target changed before live JVM runtime inspection");
  // The id is read while the child is alive and used again after its death, where it must no
  // longer match.
  const std::string instance = process_scan::current_process_instance_id(child.pid()).value();
  // sleep is no java of any JDK.
  testing::TempDir jdk;
  fs::create_directories(jdk / "bin");
  // The selected JDK gets a java of its own, so the refusal comes from comparing executables and
  // not from a missing file.
  testing::write_file(jdk / "bin/java", "", 0755);
  const std::string mismatch = outcome_text(verified_live_java_home(pid, instance, jdk.path()));
  EXPECT_TRUE(mismatch.starts_with("live server JVM `")) << mismatch;
  EXPECT_NE(mismatch.find("` does not match selected Application JDK `" + jdk.path().string() + "`"),
            std::string::npos);
  // The child must also be reaped: a killed process keeps its PID as a zombie until its parent
  // waits for it.
  child.kill_all();
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(outcome_text(verified_live_java_home(pid, instance, "/usr")),
            "server-memory target changed before live JVM runtime inspection");
}

TEST(RuntimeEnvironment, ExactValueOfTheAssignment) {
  EXPECT_TRUE(validate_runtime_environment("java -Dgw.pc.env=dev Main", "dev"));
  EXPECT_EQ(outcome_text(validate_runtime_environment("java Main", "dev")),
            "server-memory target has no structured Zedorizid environment identity");
  // A blank value counts as no identity at all. A value with a leading space, as in the next case,
  // is compared untrimmed and reported as a change.
  EXPECT_EQ(outcome_text(validate_runtime_environment("java -Dgw.pc.env=\" \" Main", "dev")),
            "server-memory target has no structured Zedorizid environment identity");
  EXPECT_EQ(outcome_text(validate_runtime_environment("java -Dgw.pc.env=\" dev\" Main", "dev")),
            "server-memory target environment changed (expected `dev`, observed ` dev`)");
  EXPECT_EQ(outcome_text(validate_runtime_environment("java -Dgw.pc.env=test Main", "dev")),
            "server-memory target environment changed (expected `dev`, observed `test`)");
}

}  // namespace
}  // namespace velmora::server_memory_monitor
