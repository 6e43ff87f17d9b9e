/*
 * Checks the private directory through which a build request and its result are exchanged with the
 * IDE. The fixture creates a workspace for each test; the script is written into it once, and the
 * result and the forwarding marker are read back from it. The tests play the IDE's part by writing
 * those files themselves with various sizes, modes and links. Reading checks the file first and
 * its contents afterwards, and dropping the workspace removes the directory.
 */
#include "ide_runtime/native_build_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora::ide_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class NativeBuildWorkspaceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The order of these members matters. The workspace needs base when it is created, and members
  // are destroyed in reverse order, so the workspace goes before the temporary directory that
  // holds it.
  fs::path base = fs::canonical(dir.path());
  IdeProjectBuildWorkspace workspace = IdeProjectBuildWorkspace::create_in(base, "/work/pc").value();
};

TEST_F(NativeBuildWorkspaceTest, CreatesAPrivateDirectoryAndRemovesItWhenDropped) {
  // Uses lstat so that a link in place of the directory would be seen as a link and not followed.
  struct stat st {};
  ASSERT_EQ(::lstat(workspace.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(workspace.root().filename().string(),
            "velmora-idea-build-" + std::to_string(::getpid()) + "-" + workspace.request_id());
  // The id is 32 lowercase hex digits and is also part of the directory name, next to the process
  // id.
  EXPECT_EQ(workspace.request_id().size(), 32u);
  EXPECT_EQ(workspace.request_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(workspace.marker_path(), workspace.root() / "forwarded.marker");
  ASSERT_TRUE(workspace.write_script("println 1\n"));
  EXPECT_EQ(testing::read_file(workspace.script_path()), "println 1\n");
  // A second script is refused and the first left as it was.
  EXPECT_TRUE(workspace.write_script("again").error().is<VelmoraError::Io>());
  EXPECT_EQ(testing::read_file(workspace.script_path()), "println 1\n");
  // A leftover file that the workspace did not write itself must not stop the directory from being
  // removed.
  write_file(workspace.root() / "result.tmp", "{}", 0600);
  // The path is copied first, because the workspace is moved from on the next line and should not
  // be asked for it afterwards.
  const fs::path root = workspace.root();
  { const IdeProjectBuildWorkspace moved(std::move(workspace)); }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(NativeBuildWorkspaceTest, AcceptsOnlyAStickyOrPrivateTemporaryDirectory) {
  // What counts is whether others can replace entries. Mode 0777 lets anyone do so and is refused,
  // while the sticky bit in 01777 limits removal and renaming to owners. With 0755 others can read
  // but not write, so it is accepted.
  const std::vector<std::pair<unsigned, bool>> modes = {{01777, true}, {0777, false}, {0700, true}, {0755, true}};
  for (const auto& [mode, accepted] : modes) {
    const fs::path tmp = base / fmt::format("tmp{:o}", mode);
    // The mode given to a new directory is cut by the umask, so it is set explicitly afterwards.
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), mode);
    const auto made = IdeProjectBuildWorkspace::create_in(tmp, "/work/pc");
    EXPECT_EQ(made.has_value(), accepted) << std::oct << mode;
    if (!made) {
      EXPECT_EQ(made.error().text(), "temporary directory for IntelliJ Build Project is not private or sticky");
    }
  }
  // A link to a suitable directory is followed to its target.
  fs::create_directory_symlink(base / "tmp1777", base / "link");
  const auto linked = IdeProjectBuildWorkspace::create_in(base / "link", "/work/pc");
  ASSERT_TRUE(linked);
  // The workspace path is built from the resolved target and no longer passes through the link.
  EXPECT_EQ(linked->root().parent_path(), base / "tmp1777");
}

TEST_F(NativeBuildWorkspaceTest, ReadsOnlyPrivateBoundedResults) {
  // Before the IDE has answered, the absence of a result is a plain false and not an error.
  EXPECT_FALSE(workspace.terminal_result_present().value());
  const fs::path result = workspace.result_path();
  // The size limit is 2 MiB, or 2097152 bytes, so the second entry is one byte over. The third
  // would be refused for its mode alone, and the last passes the file checks and fails in the
  // parser.
  const std::vector<std::tuple<std::string, unsigned, std::string>> refused = {
      {"", 0600, "IntelliJ native Build Project result size 0 is invalid"},
      {std::string(2'097'153, ' '), 0600, "IntelliJ native Build Project result size 2097153 is invalid"},
      {"{}", 0644, "IntelliJ native Build Project private file does not have mode 0600"},
      {"{", 0600, "IntelliJ native Build Project returned malformed structured result: "},
  };
  for (const auto& [text, mode, message] : refused) {
    // Each case starts with a new file, and the mode is then set explicitly so that the umask has
    // no say in it.
    fs::remove(result);
    write_file(result, text, mode);
    ::chmod(result.c_str(), mode);
    const auto read = workspace.read_result();
    ASSERT_FALSE(read) << message;
    // Compares only the start, because the parser's own detail follows the message for malformed
    // text.
    EXPECT_TRUE(read.error().text().starts_with(message)) << read.error().text();
  }
  fs::remove(result);
  // Exactly at the limit the size is accepted. The error is now about malformed text, since blanks
  // alone hold no JSON value.
  write_file(result, std::string(2'097'152, ' '), 0600);
  EXPECT_TRUE(workspace.read_result().error().text().starts_with("IntelliJ native Build Project returned malformed"));
  // A second name for the file raises its link count to 2. Even the mere check for presence
  // refuses it then.
  fs::create_hard_link(result, base / "second");
  EXPECT_EQ(workspace.terminal_result_present().error().text(),
            "IntelliJ native Build Project private file has unsafe ownership or links");
  fs::remove(result);
  // The target is still a regular file with one name and mode 0600, so the refusal is due to the
  // link itself.
  fs::create_symlink(base / "second", result);
  EXPECT_EQ(workspace.read_result().error().text(), "IntelliJ native Build Project private file is not a regular file");
}

TEST_F(NativeBuildWorkspaceTest, ProvesTheMarkerHoldsExactlyThisRequest) {
  EXPECT_FALSE(workspace.forwarding_marker_present().value());
  // The added newline makes 33 bytes where exactly 32 are expected, so the marker has to be
  // written without a line end.
  write_file(workspace.marker_path(), workspace.request_id() + "\n", 0600);
  EXPECT_EQ(workspace.forwarding_marker_present().error().text(),
            "IntelliJ native Build forwarding marker has an invalid size");
  fs::remove(workspace.marker_path());
  // The right length with other digits passes the size check and fails on the identity.
  write_file(workspace.marker_path(), std::string(32, 'f'), 0600);
  EXPECT_EQ(workspace.forwarding_marker_present().error().text(),
            "IntelliJ native Build forwarding marker has a mismatched request identity");
  fs::remove(workspace.marker_path());
  write_file(workspace.marker_path(), workspace.request_id(), 0600);
  EXPECT_TRUE(workspace.forwarding_marker_present().value());
}

}  // namespace
}  // namespace velmora::ide_runtime
