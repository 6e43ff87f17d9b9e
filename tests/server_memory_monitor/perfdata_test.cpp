/*
 * Exercises the path from a process id to a heap sample: open checks ownership, modes, links and
 * size and binds to the file, and read_sample checks that binding again before decoding. Most
 * tests build the directory tree in a scratch directory and disturb it either before open or
 * between open and read, which decides which of the two must fail. One test runs real JVMs and
 * compares the samples with jstat. The wait test sets the process-wide TERMINATION_REQUESTED flag
 * and has to clear it again.
 */
#include "server_memory_monitor/perfdata.hpp"

#include <sys/stat.h>

#include <unistd.h>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "server_memory_monitor/sample_stream.hpp"
#include "support/outcome_text.hpp"
#include "support/perfdata_writer.hpp"
#include "support/real_jvm.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_memory_monitor::perfdata {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

// Serves as the file name and as the pid passed to open; the scratch tests need no running process
// with this id.
constexpr std::uint32_t kPid = 4321;

// The size can vary while the counters stay the same, which lets a test change the file's length
// and nothing else.
std::string jvm_file(std::size_t size = 32768) {
  testing::PerfDataWriter writer;
  writer.counters = testing::jvm_heap_counters("17", testing::PerfGc::g1);
  writer.file_size = size;
  return writer.build();
}

// A private stand-in for the JVM's temporary directory with hsperfdata_<user>/<pid> in it.
class PerfDataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process umask affects the mode of a created directory, so the mode is then set
    // explicitly; group write permission alone would make open refuse it.
    fs::create_directories(directory_);
    ::chmod(directory_.c_str(), 0755);
    testing::write_file(file_, jvm_file(), 0600);
  }
  // Passes the scratch directory and a fixed directory name, so the result depends on neither the
  // real user name nor the system's temporary directory.
  Result<PerfDataSource> open() { return PerfDataSource::open(temp_.path(), "hsperfdata_test", kPid); }

  // Members are initialised in declaration order and each path is built from the one before, so
  // these three must keep their order.
  testing::TempDir temp_;
  fs::path directory_ = temp_ / "hsperfdata_test";
  fs::path file_ = directory_ / std::to_string(kPid);
};

TEST(PerfdataUserName, NamesWithSlashesOrControlCharactersAreRefused) {
  EXPECT_EQ(hsperfdata_directory_name("alice").value(), "hsperfdata_alice");
  // The last entry is well-formed UTF-8 for the control character U+0085, so the check works on
  // characters and not only on ASCII bytes. A byte that is not UTF-8 at all gets its own message
  // below.
  for (const char* bad : {"", "a/b", "a\tb", "a\x7f", "a\xC2\x85"}) {
    EXPECT_EQ(outcome_text(hsperfdata_directory_name(bad)), "server-memory perfdata: native user name is invalid")
        << bad;
  }
  EXPECT_EQ(outcome_text(hsperfdata_directory_name("a\xFF")), "server-memory perfdata: native user name is not UTF-8");
}

TEST_F(PerfDataFile, BindsAndSamplesAValidFile) {
  EXPECT_EQ(outcome_text(PerfDataSource::open(temp_.path(), "hsperfdata_test", 0)),
            "server-memory perfdata: target PID is invalid");
  auto source = open();
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(source->size_at_open(), 32768U);
  auto sample = source->read_sample();
  ASSERT_TRUE(sample) << sample.error().text();
  // The writer's default heap: 32 + 8 + 64 MiB.
  EXPECT_EQ(sample->heap_committed_bytes, 104U << 20);
}

TEST_F(PerfDataFile, UnsafeOwnershipModeLinksAndSizesAreRefused) {
  // One text covers all these rules, so each step restores the valid state before the next; a
  // leftover fault would make the following check pass for the wrong reason.
  const std::string unsafe = "server-memory perfdata: unsafe performance-data ownership, type, mode or size";
  ::chmod(file_.c_str(), 0620);
  EXPECT_EQ(outcome_text(open()), unsafe);
  ::chmod(file_.c_str(), 0600);
  ::chmod(directory_.c_str(), 0775);
  EXPECT_EQ(outcome_text(open()), unsafe);
  ::chmod(directory_.c_str(), 0755);
  // A second name raises the file's link count to 2, even though it lies outside the hsperfdata
  // directory.
  fs::create_hard_link(file_, temp_ / "second");
  EXPECT_EQ(outcome_text(open()), unsafe);
  fs::remove(temp_ / "second");
  // One byte less than the 32-byte header, and one byte more than 16 MiB. The size is judged at
  // open, before the content is decoded.
  for (const std::size_t size : {std::size_t{31}, std::size_t{16'777'217}}) {
    testing::write_file(file_, std::string(size, '\0'), 0600);
    EXPECT_EQ(outcome_text(open()), unsafe) << size;
  }
  testing::write_file(file_, jvm_file(), 0600);
  // Giving a file to another user needs root, so under an ordinary account this step is skipped.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome_text(open()), unsafe);
    ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  }
  fs::rename(file_, directory_ / "real");
  // The link points to a valid file in the same directory, so it is refused for being a link. The
  // expected text is Linux's ELOOP error.
  fs::create_symlink(directory_ / "real", file_);
  EXPECT_EQ(outcome_text(open()), "io error: Too many levels of symbolic links (os error 40)");
  // A world-writable directory is accepted as the temporary directory only with its sticky bit.
  fs::remove(file_);
  // Removing file_ took away only the link, so the real file can have its name back.
  fs::rename(directory_ / "real", file_);
  ::chmod(temp_.path().c_str(), 0777);
  EXPECT_EQ(outcome_text(open()), unsafe);
  ::chmod(temp_.path().c_str(), 01777);
  EXPECT_TRUE(open());
}

TEST_F(PerfDataFile, ChangesAfterBindingFailTheNextRead) {
  auto source = open().value();
  // The bound file moved aside (still one link), another file under its name.
  fs::rename(file_, directory_ / "aside");
  testing::write_file(file_, jvm_file(), 0600);
  // The bound file itself still has its size, mode and single link; what fails is that its path
  // now leads to another file.
  EXPECT_EQ(outcome_text(source.read_sample()), "server-memory perfdata: performance-data path was replaced");

  fs::remove(directory_ / "aside");
  // A fresh source is needed for each scenario, as the previous one stays bound to a file or state
  // that has since gone.
  auto resized = open().value();
  // This has to write into the existing file: a new file under the same name would be reported as
  // replaced and not as resized.
  testing::write_file(file_, jvm_file(40000), 0600);
  EXPECT_EQ(outcome_text(resized.read_sample()), "server-memory perfdata: performance-data size changed");

  testing::write_file(file_, jvm_file(), 0600);
  auto hidden = open().value();
  std::string closed = jvm_file();
  // Byte 7 of the HotSpot header is its accessible flag. The length is unchanged, so the size
  // check passes and the read fails on the header, with a message of its own.
  closed[7] = 0;
  testing::write_file(file_, closed, 0600);
  EXPECT_EQ(outcome_text(hidden.read_sample()),
            "server-memory perfdata: HotSpot performance-data header is unavailable");

  testing::write_file(file_, jvm_file(), 0600);
  auto moved = open().value();
  // The whole tree moves away and an empty directory takes its name. The result is kept and
  // compared only after the tree is back, so that the fixture cleans up the original directory.
  fs::rename(temp_.path(), temp_.path().string() + ".aside");
  fs::create_directories(temp_.path());
  const std::string result = outcome_text(moved.read_sample());
  fs::remove(temp_.path());
  fs::rename(temp_.path().string() + ".aside", temp_.path());
  EXPECT_EQ(result, "server-memory perfdata: temporary directory changed");
}

TEST_F(PerfDataFile, UndecodableContentIsTheDecoderFailure) {
  testing::PerfDataWriter writer;
  writer.counters = testing::jvm_heap_counters("12", testing::PerfGc::serial);
  writer.file_size = 32768;
  testing::write_file(file_, writer.build(), 0600);
  // open succeeds, since it doesn't judge the counters; the failure appears at the read, with the
  // decoder's text passed on without the prefix used by this module's own errors.
  EXPECT_EQ(outcome_text(open().value().read_sample()), "unsupported or inconsistent HotSpot performance data");
}

TEST(WaitForHeapSample, EndsAtTheDueTimeOrEarlyForTerminationAndParent) {
  const auto now = std::chrono::steady_clock::now();
  const auto parent = static_cast<std::uint32_t>(::getppid());
  // A due time already past returns true at once.
  EXPECT_TRUE(wait_for_heap_sample(now - std::chrono::seconds(1), parent));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_heap_sample(now + std::chrono::milliseconds(250), parent));
  // The due time counts from `now`, taken slightly before `started`, so the measured wait can fall
  // a little short of 250 ms; the bound of 240 allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
  // A pid that isn't the actual parent ends the wait early with false. Without that check this
  // line would block for an hour.
  EXPECT_FALSE(wait_for_heap_sample(now + std::chrono::hours(1), parent + 1));
  TERMINATION_REQUESTED.store(true);
  // The due time has passed here as well, so termination takes precedence over a sample that is
  // due.
  EXPECT_FALSE(wait_for_heap_sample(now - std::chrono::seconds(1), parent));
  // The flag outlives this test; left set, it would end later waits in the same process.
  TERMINATION_REQUESTED.store(false);
}

// jstat -gc of a pid: its column names and values (KiB for sizes).
std::map<std::string, double> jstat_gc(const fs::path& java_home, std::uint32_t pid) {
  auto ran = process_scan::run_bounded_process_output(
      process::CommandSpec((java_home / "bin/jstat").string()).append_args({"-gc", std::to_string(pid)}),
      std::chrono::milliseconds(60000), 1 << 16, 1 << 16);
  std::map<std::string, double> columns;
  // A failed run gives an empty map, which the caller detects by the missing EC column.
  if (!ran || ran->exit_code != 0) return columns;
  std::istringstream lines(ran->stdout_bytes);
  std::string names, values;
  std::getline(lines, names);
  std::getline(lines, values);
  std::istringstream n(names), v(values);
  // Names and values are paired by position, and the loop ends with the shorter line. strtod turns
  // a value that isn't a number into 0.
  for (std::string name, value; n >> name && v >> value;) columns[name] = std::strtod(value.c_str(), nullptr);
  return columns;
}

// Idle real JVMs of every collector read as jstat reads them; the G1 capacities to whole MiB.
TEST(RealJvmPerfdata, SamplesAgreeWithJstat) {
  ASSERT_TRUE(testing::jdk_present(testing::kJdk17Home));
  struct Case {
    fs::path home;
    const char* collector;
  };
  std::vector<Case> cases = {{testing::kJdk17Home, "-XX:+UseSerialGC"},
                             {testing::kJdk17Home, "-XX:+UseParallelGC"},
                             {testing::kJdk17Home, "-XX:+UseG1GC"}};
  // JDK 17 is required above, but the newer JDK is optional and its case is simply left out when
  // absent.
  if (testing::jdk_present(testing::kTemurin25Home)) cases.push_back({testing::kTemurin25Home, "-XX:+UseG1GC"});
  // Declared before the JVMs, so it is destroyed after them and its directory outlives the
  // processes using it.
  testing::TempDir root;
  std::vector<std::unique_ptr<testing::RealServerJvm>> jvms;
  for (const Case& c : cases) {
    // Equal -Xms and -Xmx keep the heap at a fixed size, which is what permits the exact 64 MiB
    // check below. All JVMs are started before the first one is read.
    jvms.push_back(std::make_unique<testing::RealServerJvm>(
        c.home, root.path(), std::vector<std::string>{c.collector, "-Xms64m", "-Xmx64m"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].home.string() + " " + cases[i].collector);
    ASSERT_TRUE(jvms[i]->wait_for_perfdata());
    auto source = PerfDataSource::for_pid(jvms[i]->pid());
    ASSERT_TRUE(source) << source.error().text();
    auto sample = source->read_sample();
    ASSERT_TRUE(sample) << sample.error().text();
    const auto jstat = jstat_gc(cases[i].home, jvms[i]->pid());
    ASSERT_TRUE(jstat.contains("EC")) << "jstat -gc gave nothing";
    // Compared as text: == on two const char* would compare addresses.
    const bool g1 = std::string_view(cases[i].collector) == "-XX:+UseG1GC";
    const auto kib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1024; };
    // jstat shows the raw capacities; ours are whole MiB for G1.
    const double slack = g1 ? 1.0 : 0.1;
    // The slack is in KiB. For the collectors other than G1, 0.1 only has to absorb jstat's
    // rounding to one decimal.
    EXPECT_NEAR(kib(sample->eden_committed_bytes), jstat.at("EC"), slack);
    EXPECT_NEAR(kib(sample->old_committed_bytes), jstat.at("OC"), slack);
    EXPECT_NEAR(kib(sample->survivor_committed_bytes), jstat.at("S0C") + jstat.at("S1C"), slack);
    EXPECT_EQ(sample->heap_committed_bytes, 64U << 20);
    // Counts are compared exactly, so a collection between the sample and the jstat run would fail
    // the test; the used sizes below get a tolerance instead.
    EXPECT_EQ(sample->young_gc_count, static_cast<std::uint64_t>(jstat.at("YGC")));
    EXPECT_EQ(sample->full_gc_count, static_cast<std::uint64_t>(jstat.at("FGC")));
    // An idle JVM allocates little between the two reads.
    EXPECT_NEAR(kib(sample->old_used_bytes), jstat.at("OU"), 1024);
    EXPECT_NEAR(kib(sample->eden_used_bytes), jstat.at("EU"), 2048);
  }
}

}  // namespace
}  // namespace velmora::server_memory_monitor::perfdata
