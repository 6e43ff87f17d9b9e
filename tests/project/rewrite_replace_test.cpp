/*
 * Checks the replacement of an XML file on disk, which must succeed completely or leave the
 * present content alone. The caller passes the text it expects to find and the new text, and a
 * mismatch is refused. A process-wide hook, installed through a guard, runs in the middle of a
 * replacement and lets a test play the part of another program. Directory listings afterwards show
 * that no temporary file is left.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/run_configuration_rewrite_replace.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using velmora::project::atomic_replace_application_xml;
using velmora::project::set_application_xml_replace_hook;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

namespace {

constexpr std::string_view kChanged =
    "refusing to save Application VM arguments because the IntelliJ XML changed during the update";

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to allow a direct
  // comparison.
  std::sort(out.begin(), out.end());
  return out;
}

// The destructor clears the hook even when an ASSERT leaves the test early, so it can't fire in a
// later test. It sets an empty hook instead of restoring an earlier one, so guards must not be
// nested.
struct HookGuard {
  explicit HookGuard(velmora::project::ApplicationXmlReplaceHook h) { set_application_xml_replace_hook(std::move(h)); }
  ~HookGuard() { set_application_xml_replace_hook({}); }
};

TEST(ApplicationXmlReplace, ReplacesKeepingModeAndLeavesNothingBehind) {
  TempDir tmp;
  fs::path file = tmp / "workspace.xml";
  // Mode 0640 differs from 0600 and 0644, the usual modes of a newly made file, so finding it
  // afterwards means it was carried over.
  write_file(file, "old\r\n", 0640);
  ASSERT_TRUE(atomic_replace_application_xml(file, "old\r\n", "new\r\n"));
  EXPECT_EQ(read_file(file), "new\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"workspace.xml"});
}

TEST(ApplicationXmlReplace, RefusesWhenTheFileChangedBeforeOrDuringTheReplace) {
  TempDir tmp;
  fs::path file = tmp / "a.xml";
  write_file(file, "theirs");
  // The file holds `theirs` while the caller expects `mine`, so the other content must survive.
  auto before = atomic_replace_application_xml(file, "mine", "new");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), kChanged);
  EXPECT_EQ(read_file(file), "theirs");

  write_file(file, "mine");
  // The content matches when the call starts and changes only inside it. One comparison at the
  // start would miss this and overwrite `ide saved`, so the content has to be compared again after
  // the hook. The lambda captures locals by reference, and these are declared before the guard and
  // so outlive it.
  HookGuard guard([&](std::string_view) { write_file(file, "ide saved"); });
  auto during = atomic_replace_application_xml(file, "mine", "new");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(), kChanged);
  EXPECT_EQ(read_file(file), "ide saved");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"a.xml"});
}

TEST(ApplicationXmlReplace, RefusesNonPlainTargetsAndMissingParents) {
  TempDir tmp;
  write_file(tmp / "real.xml", "x");
  fs::create_symlink(tmp / "real.xml", tmp / "link.xml");
  // The expected text equals the target's content, which leaves the link as the only reason to
  // refuse.
  auto link = atomic_replace_application_xml(tmp / "link.xml", "x", "y");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "refusing to replace non-plain Application XML");
  EXPECT_EQ(read_file(tmp / "real.xml"), "x");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"link.xml", "real.xml"}));

  // An absent file is not treated as an empty one, although the expected text is empty.
  auto missing = atomic_replace_application_xml(tmp / "none.xml", "", "y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<velmora::VelmoraError::Io>());
}

TEST(ApplicationXmlReplace, ASwappedInDirectoryDoesNotRedirectTheWrite) {
  TempDir tmp;
  fs::create_directories(tmp / "conf");
  fs::create_directories(tmp / "elsewhere");
  // Both files hold the same text, so comparing content can't reveal that the directory was
  // swapped.
  write_file(tmp / "conf" / "w.xml", "old");
  write_file(tmp / "elsewhere" / "w.xml", "old");
  // After this the path `conf/w.xml` leads into `elsewhere`. The write has to stay with the
  // directory that was in use before the swap, now named `conf-moved`, and not look the path up
  // again.
  HookGuard guard([&](std::string_view) {
    fs::rename(tmp / "conf", tmp / "conf-moved");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "conf");
  });
  ASSERT_TRUE(atomic_replace_application_xml(tmp / "conf" / "w.xml", "old", "new"));
  EXPECT_EQ(read_file(tmp / "elsewhere" / "w.xml"), "old");
  EXPECT_EQ(read_file(tmp / "conf-moved" / "w.xml"), "new");
  EXPECT_EQ(entries(tmp / "conf-moved"), std::vector<std::string>{"w.xml"});
}

}  // namespace
