/*
 * Checks both halves of a root-owned Gradle init script: the verifier that accepts an installed
 * copy, and the shell text that installs it. The verifier runs against a temporary tree opened as
 * a directory descriptor in place of "/", with one property spoiled per case and the exact refusal
 * compared. The installer runs through /bin/sh with its parent directory swapped for a temporary
 * one, and is judged by exit status and by what it leaves on disk. Both need root and are skipped
 * otherwise; the snapshot comparison between them runs as any user.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "gradle_bootstrap/trusted_bootstrap.hpp"
#include "platform/unique_fd.hpp"
#include "process/bounded_run.hpp"
#include "process/command_spec.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::gradle_bootstrap {
namespace {

namespace fs = std::filesystem;

// Serves as the installed file's content and as the installer's payload, so both halves are held
// to the same bytes, final newline included.
const std::string kScript = "println 'bridge'\n";
const TrustedBootstrap kBootstrap{"velmora-init-v1.gradle", ".velmora-init-v1", kScript,
                                  "trusted Gradle bootstrap validation failed: "};

// A private tree standing for "/": etc/velmora/gradle with the installed script, every level
// root's and writable by root only, as the installer leaves it.
struct TrustTree {
  // Declared first because the paths below are built from it in order: root, then gradle, then
  // file.
  testing::TempDir dir;
  fs::path root = dir.path();
  fs::path gradle = root / "etc/velmora/gradle";
  fs::path file = gradle / "velmora-init-v1.gradle";
  TrustTree() {
    fs::create_directories(gradle);
    // Modes are set explicitly because directory creation is subject to the umask, and one
    // group-writable level would make the unchanged tree fail.
    for (const fs::path& level : {root, root / "etc", root / "etc/velmora", gradle}) ::chmod(level.c_str(), 0755);
    testing::write_file(file, kScript, 0444);
  }
  // Flattens the result to "ok" or the error text, so that the table can compare plain strings.
  std::string verify() const {
    const platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto status = verify_trusted_bootstrap_installation(kBootstrap, fd.get());
    return status ? std::string("ok") : status.error().text();
  }
};

TEST(TrustedGradleBootstrap, TheChainAndTheFileMustBeRootsAndExactlyTheScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "the trust chain needs root-owned files";
  const std::string prefix = "trusted Gradle bootstrap validation failed: ";
  const std::string parent = prefix + "system bootstrap parent is foreign-owned, writable, or not a directory";
  const std::string file = prefix + "system bootstrap is foreign-owned, writable, linked, oversized, or not a file";
  const struct {
    const char* name;
    std::function<void(const TrustTree&)> change;
    std::string expected;
  } cases[] = {
      {"trusted", [](const TrustTree&) {}, "ok"},
      {"writable file", [](const TrustTree& t) { ::chmod(t.file.c_str(), 0644); }, file},
      {"foreign file", [](const TrustTree& t) { (void)::chown(t.file.c_str(), 65534, 65534); }, file},
      {"second link", [](const TrustTree& t) { fs::create_hard_link(t.file, t.root / "etc/other"); }, file},
      {"oversized", [](const TrustTree& t) {
         ::chmod(t.file.c_str(), 0644);
         // 262145 is 256 * 1024 + 1, one byte over 256 KiB; the mode goes back to 0444, so size is
         // what sets this file apart.
         testing::write_file(t.file, std::string(262145, 'x'), 0444);
       }, file},
      {"one byte more", [](const TrustTree& t) {
         ::chmod(t.file.c_str(), 0644);
         // Owner, mode and link count stay right, so the refusal has to come from comparing
         // content.
         testing::write_file(t.file, kScript + "\n", 0444);
       }, prefix + "installed bootstrap content does not match the helper"},
      {"group-writable level", [](const TrustTree& t) { ::chmod((t.root / "etc/velmora").c_str(), 0775); }, parent},
      {"foreign level", [](const TrustTree& t) { (void)::chown((t.root / "etc/velmora").c_str(), 65534, 65534); }, parent},
      {"linked level", [](const TrustTree& t) {
         // The link leads to the genuine directory with its owner and mode intact, so only the
         // link itself can cause the refusal.
         fs::rename(t.gradle, t.root / "etc/real-gradle");
         fs::create_directory_symlink(t.root / "etc/real-gradle", t.gradle);
       }, prefix + "cannot open protected path component: *"},
      {"missing file", [](const TrustTree& t) { fs::remove(t.file); },
       prefix + "cannot open protected bootstrap: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one case's damage out of the next.
    const TrustTree tree;
    c.change(tree);
    // A trailing "*" stands for the system's error text.
    if (c.expected.ends_with('*')) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the text begins with the expected part.
      EXPECT_EQ(tree.verify().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << tree.verify();
    } else {
      EXPECT_EQ(tree.verify(), c.expected);
    }
  }
}

TEST(TrustedGradleBootstrap, SnapshotsDifferWhenTheFileIsTouched) {
  const testing::TempDir dir;
  testing::write_file(dir / "f", "a");
  struct stat before {}, after {};
  ::stat((dir / "f").c_str(), &before);
  ::stat((dir / "f").c_str(), &after);
  // Nothing touched the file between the two calls, so the snapshots must agree; the chmod that
  // follows leaves the content alone but updates the inode's change time.
  EXPECT_TRUE(same_file_snapshot(before, after));
  ::chmod((dir / "f").c_str(), 0600);
  ::stat((dir / "f").c_str(), &after);
  EXPECT_FALSE(same_file_snapshot(before, after));
}

// The installer, run as the real shell would run it but against a private tree: the same lines
// with the tree's own parent, so its exits and its rename are the script's.
TEST(TrustedGradleBootstrap, TheInstallerRefusesLinksAndAForeignPayloadAndLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer sets root ownership";
  const std::string shell = privileged_install_shell(kBootstrap);
  // Also pins the quoted parent path that run_in looks for and replaces.
  EXPECT_EQ(shell.rfind("set -eu\nparent='/etc/velmora'\ndirectory=\"$parent/gradle\"\n", 0), 0u) << shell;
  // In base64 the payload has no quote or newline, so the script's own quotes cannot end the shell
  // string early.
  EXPECT_NE(shell.find("/usr/bin/printf %s '" + text::base64_encode(kScript) + "' | /usr/bin/base64 -d"),
            std::string::npos);
  // Gives the script's exit status, or -1 when the command could not be run. The 14 characters
  // replaced are the 12 of the path and its two quotes; only the first occurrence changes, and a
  // script without it would make replace throw.
  const auto run_in = [&](const fs::path& parent, const std::string& script) {
    std::string localised = script;
    localised.replace(localised.find("'/etc/velmora'"), 14, "'" + parent.string() + "'");
    process::CommandSpec spec("/bin/sh");
    spec.append_args({"-c", privileged_command(localised)});
    auto ran = process::run_command_allow_failure(spec);
    return ran ? ran->status : -1;
  };
  const testing::TempDir dir;
  // The parent does not exist yet, so this run also covers creating the directories.
  EXPECT_EQ(run_in(dir / "velmora", shell), 0);
  EXPECT_EQ(testing::read_file(dir / "velmora/gradle/velmora-init-v1.gradle"), kScript);
  struct stat installed {};
  ::stat((dir / "velmora/gradle/velmora-init-v1.gradle").c_str(), &installed);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of those
  // may be set either.
  EXPECT_EQ(installed.st_mode & 07777, 0444u);
  EXPECT_EQ(installed.st_uid, 0u);

  std::string tampered = shell;
  const std::string payload = text::base64_encode(kScript);
  // Only the encoded payload changes; the rest of the script stays as generated and must notice
  // the difference, exit with 71 and leave the earlier installation as it was.
  tampered.replace(tampered.find(payload), payload.size(), text::base64_encode("other\n"));
  EXPECT_EQ(run_in(dir / "velmora", tampered), 71);
  EXPECT_EQ(testing::read_file(dir / "velmora/gradle/velmora-init-v1.gradle"), kScript);
  // One entry means that neither the successful run nor the refused one left a temporary file
  // beside the script.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "velmora/gradle")) ++entries;
  EXPECT_EQ(entries, 1u);

  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The link's target is an ordinary directory, so status 70 answers the link itself.
  EXPECT_EQ(run_in(dir / "linked", shell), 70);
}

}  // namespace
}  // namespace velmora::gradle_bootstrap
