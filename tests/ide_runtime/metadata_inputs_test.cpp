/*
 * Checks how runtime metadata files are read, both directly and through a LiveInputs object. A
 * direct read ends in text, a missing outcome, an unreadable outcome or a rejection error, and the
 * tests steer real files in a temporary directory, plus some kernel files, into each of these.
 * LiveInputs sits on top: with collecting switched on it turns a rejection into an unreadable
 * outcome and keeps a bounded list of messages, otherwise it passes the error on. The last test
 * covers directory listing, existence checks and how the home directory is taken from the
 * environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ide_runtime/metadata_inputs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;

// Gives the error text of a refused read. A read that succeeded gives an empty string, so the
// caller's comparison or search fails instead of touching an absent error. An error of another
// kind is reported here, but its text is still returned.
std::string rejection_text(const Result<TextRead>& read) {
  if (read) return "";
  EXPECT_TRUE(read.error().is<VelmoraError::RuntimeSelectionInputRejected>()) << read.error().text();
  return read.error().text();
}

TEST(SelectionText, ReadsUpToTheBoundAndRefusesOneByteMore) {
  testing::TempDir dir;
  // One file sits on the bound and the other a single byte past it, so a check written with the
  // wrong comparison fails on one side or the other.
  testing::write_file(dir / "exact", std::string(kMetadataByteBound, 'a'));
  testing::write_file(dir / "over", std::string(kMetadataByteBound + 1, 'a'));
  const auto exact = selection_text::read(dir / "exact");
  ASSERT_TRUE(exact);
  ASSERT_NE(exact->text(), nullptr);
  EXPECT_EQ(exact->text()->size(), kMetadataByteBound);
  EXPECT_EQ(rejection_text(selection_text::read(dir / "over")),
            "runtime selection metadata rejected: " + (dir / "over").string() +
                ": input exceeds the 4-MiB metadata byte bound");
}

TEST(SelectionText, MissingUnreadableAndNotRegular) {
  testing::TempDir dir;
  // A missing file is a successful read with its own outcome, not an error, which is why the
  // result is dereferenced directly.
  EXPECT_TRUE(selection_text::read(dir / "absent")->missing());
  fs::create_directories(dir / "folder");
  // A plain blocking open of a FIFO for reading waits until a writer appears. No writer ever comes
  // here, so a reader that opened the pipe that way would hang this test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    EXPECT_EQ(rejection_text(selection_text::read(dir / name)),
              "runtime selection metadata rejected: " + (dir / name).string() + ": not a regular file");
  }
  // In UTF-8 the byte E9 starts a three-byte character, and here nothing follows it. The read
  // itself succeeds and the bad encoding shows up as an unreadable outcome of kind invalid_data,
  // unlike the folder and the pipe, which are rejected.
  testing::write_file(dir / "latin1", "caf\xe9");
  const auto latin1 = selection_text::read(dir / "latin1");
  ASSERT_TRUE(latin1);
  ASSERT_TRUE(latin1->unreadable());
  EXPECT_EQ(std::get<TextRead::Unreadable>(latin1->outcome).error.kind, IoKind::invalid_data);
  // A link to a regular file is followed.
  testing::write_file(dir / "target", "JAVA_VERSION=\"17\"\n");
  fs::create_symlink(dir / "target", dir / "link");
  const auto linked = selection_text::read(dir / "link");
  ASSERT_TRUE(linked && linked->text());
  EXPECT_EQ(*linked->text(), "JAVA_VERSION=\"17\"\n");
}

TEST(SelectionText, RefusesFilesWhoseSizeIsNotWhatTheyHold) {
  // Kernel files report a size that differs from what a read yields: a status file reports 0
  // and then yields bytes (it "grew"); an attribute file reports a page and yields less.
  EXPECT_NE(rejection_text(selection_text::read("/proc/self/status")).find(": input grew during bounded read"),
            std::string::npos);
  const fs::path attribute = "/sys/devices/system/cpu/online";
  struct stat status {};
  // The truncation case needs a reported size above zero. With a reported size of 0, any byte read
  // would count as growth instead, so the test is skipped when the attribute is absent or unsized.
  if (::stat(attribute.c_str(), &status) != 0 || status.st_size == 0) GTEST_SKIP() << "no sized sysfs attribute";
  EXPECT_NE(rejection_text(selection_text::read(attribute)).find(": input truncated during bounded read"),
            std::string::npos);
}

TEST(SelectionText, SameRevisionComparesIdentityAndMetadata) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "x");
  struct stat base {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &base), 0);
  EXPECT_TRUE(selection_text::same_revision(base, base));
  // Copies the base record and alters one field, so each expectation below shows that this field
  // alone is enough to make the revisions differ.
  const auto changed = [&](auto mutate) {
    struct stat other = base;
    mutate(other);
    return selection_text::same_revision(base, other);
  };
  EXPECT_FALSE(changed([](struct stat& s) { s.st_size += 1; }));
  // A single nanosecond must count, so comparing whole seconds would not be enough.
  EXPECT_FALSE(changed([](struct stat& s) { s.st_mtim.tv_nsec += 1; }));
  EXPECT_FALSE(changed([](struct stat& s) { s.st_ino += 1; }));
  EXPECT_FALSE(changed([](struct stat& s) { s.st_dev += 1; }));
  // The exclusive or flips the read bit for others, which changes the mode whatever permissions
  // the file was created with.
  EXPECT_FALSE(changed([](struct stat& s) { s.st_mode ^= 0004; }));
  EXPECT_FALSE(changed([](struct stat& s) { s.st_nlink += 1; }));
  EXPECT_FALSE(changed([](struct stat& s) { s.st_uid += 1; }));
  EXPECT_FALSE(changed([](struct stat& s) { s.st_ctim.tv_sec += 1; }));
  // Swaps the file type from regular to directory and keeps the permission bits, so the type part
  // of the mode is tested on its own.
  EXPECT_FALSE(changed([](struct stat& s) { s.st_mode = (s.st_mode & ~S_IFMT) | S_IFDIR; }));
}

TEST(LiveInputs, CollectsAtMostSixteenRejectionsAndAnOmissionLine) {
  testing::TempDir dir;
  fs::create_directories(dir / "d");
  LiveInputs inputs;
  inputs.collect_rejections = true;
  // Twenty reads of a directory give twenty rejections, which is four more than the list keeps as
  // separate messages.
  for (int i = 0; i < 20; ++i) {
    const auto read = inputs.bounded_text(dir / "d");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->unreadable());
  }
  // Sixteen messages plus one omission line make 17. The omission line is added once, not once for
  // each of the four rejections left over.
  ASSERT_EQ(inputs.rejections.size(), 17u);
  EXPECT_EQ(inputs.rejections.front(), "skipped runtime metadata: runtime selection metadata rejected: " +
                                           (dir / "d").string() + ": not a regular file");
  EXPECT_EQ(inputs.rejections.back(), "additional rejected runtime metadata omitted");
  // Invalid UTF-8 is no rejection and is never recorded.
  testing::write_file(dir / "bad", "\xff");
  // The byte FF cannot occur in UTF-8. The outcome looks the same to the caller as a collected
  // rejection, so the unchanged list size is what tells the two apart.
  EXPECT_TRUE(inputs.bounded_text(dir / "bad")->unreadable());
  EXPECT_EQ(inputs.rejections.size(), 17u);

  // Collecting is off by default. The same directory then comes back as an error and nothing is
  // recorded.
  LiveInputs strict;
  EXPECT_FALSE(strict.bounded_text(dir / "d"));
  EXPECT_TRUE(strict.rejections.empty());
}

TEST(LiveInputs, ListsTheFirst512ChildrenAndReadsHome) {
  testing::TempDir dir;
  // 600 files exceed the listing limit of 512, so 88 of them are left out without an error. The
  // test does not depend on which ones are kept.
  for (int i = 0; i < 600; ++i) testing::write_file(dir / ("f" + std::to_string(i)), "");
  const LiveInputs inputs;
  const auto children = inputs.children(dir.path());
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 512u);
  // Children come back as full paths below the listed directory, not as bare names.
  EXPECT_EQ(children->front().parent_path(), dir.path());
  const auto missing = inputs.children(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::not_found);
  EXPECT_TRUE(inputs.metadata_exists(dir / "f1"));
  EXPECT_FALSE(inputs.metadata_exists(dir / "absent"));

  {
    // An empty HOME counts as having no home directory. The block ends this override before the
    // next one begins.
    testing::ScopedEnv home("HOME", "");
    EXPECT_FALSE(LiveInputs::create("/p").home);
  }
  testing::ScopedEnv home("HOME", dir.path().c_str());
  const LiveInputs created = LiveInputs::create("/p");
  EXPECT_EQ(created.home, dir.path());
  EXPECT_EQ(created.project_root, "/p");
  EXPECT_FALSE(created.collect_rejections);
}

}  // namespace
}  // namespace velmora::ide_runtime
