#include "server_memory_monitor/perfdata.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_memory_monitor/sample_stream.hpp"
#include "support/outcome_text.hpp"
#include "support/perfdata_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_memory_monitor::perfdata {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

constexpr std::uint32_t kPid = 4321;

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
    fs::create_directories(directory_);
    ::chmod(directory_.c_str(), 0755);
    testing::write_file(file_, jvm_file(), 0600);
  }
  Result<PerfDataSource> open() { return PerfDataSource::open(temp_.path(), "hsperfdata_test", kPid); }

  testing::TempDir temp_;
  fs::path directory_ = temp_ / "hsperfdata_test";
  fs::path file_ = directory_ / std::to_string(kPid);
};

TEST(PerfdataUserName, NamesWithSlashesOrControlCharactersAreRefused) {
  EXPECT_EQ(hsperfdata_directory_name("alice").value(), "hsperfdata_alice");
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
  EXPECT_EQ(sample->heap_committed_bytes, 104U << 20);
}

TEST_F(PerfDataFile, UnsafeOwnershipModeLinksAndSizesAreRefused) {
  const std::string unsafe = "server-memory perfdata: unsafe performance-data ownership, type, mode or size";
  ::chmod(file_.c_str(), 0620);
  EXPECT_EQ(outcome_text(open()), unsafe);
  ::chmod(file_.c_str(), 0600);
  ::chmod(directory_.c_str(), 0775);
  EXPECT_EQ(outcome_text(open()), unsafe);
  ::chmod(directory_.c_str(), 0755);
  fs::create_hard_link(file_, temp_ / "second");
  EXPECT_EQ(outcome_text(open()), unsafe);
  fs::remove(temp_ / "second");
  for (const std::size_t size : {std::size_t{31}, std::size_t{16'777'217}}) {
    testing::write_file(file_, std::string(size, '\0'), 0600);
    EXPECT_EQ(outcome_text(open()), unsafe) << size;
  }
  testing::write_file(file_, jvm_file(), 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome_text(open()), unsafe);
    ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  }
  fs::rename(file_, directory_ / "real");
  fs::create_symlink(directory_ / "real", file_);
  EXPECT_EQ(outcome_text(open()), "io error: Too many levels of symbolic links (os error 40)");
  // A world-writable directory is accepted as the temporary directory only with its sticky bit.
  fs::remove(file_);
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
  EXPECT_EQ(outcome_text(source.read_sample()), "server-memory perfdata: performance-data path was replaced");

  fs::remove(directory_ / "aside");
  auto resized = open().value();
  testing::write_file(file_, jvm_file(40000), 0600);
  EXPECT_EQ(outcome_text(resized.read_sample()), "server-memory perfdata: performance-data size changed");

  testing::write_file(file_, jvm_file(), 0600);
  auto hidden = open().value();
  std::string closed = jvm_file();
  closed[7] = 0;
  testing::write_file(file_, closed, 0600);
  EXPECT_EQ(outcome_text(hidden.read_sample()),
            "server-memory perfdata: HotSpot performance-data header is unavailable");

  testing::write_file(file_, jvm_file(), 0600);
  auto moved = open().value();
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
  EXPECT_EQ(outcome_text(open().value().read_sample()), "unsupported or inconsistent HotSpot performance data");
}

TEST(WaitForHeapSample, EndsAtTheDueTimeOrEarlyForTerminationAndParent) {
  const auto now = std::chrono::steady_clock::now();
  const auto parent = static_cast<std::uint32_t>(::getppid());
  EXPECT_TRUE(wait_for_heap_sample(now - std::chrono::seconds(1), parent));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_heap_sample(now + std::chrono::milliseconds(250), parent));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(240));
  EXPECT_FALSE(wait_for_heap_sample(now + std::chrono::hours(1), parent + 1));
  TERMINATION_REQUESTED.store(true);
  EXPECT_FALSE(wait_for_heap_sample(now - std::chrono::seconds(1), parent));
  TERMINATION_REQUESTED.store(false);
}

}  // namespace
}  // namespace velmora::server_memory_monitor::perfdata
