/*
 * Tests the removal of a named entry on condition that its device and inode match what the caller
 * expects. Removal first moves the entry to a hidden quarantine name, checks it there and then
 * unlinks it, and hooks step in between those moves. On a mismatch the entry is put back, or kept
 * under the hidden name when its old name is taken. If putting it back fails as well, both errors
 * appear in order, joined by "; ".
 */
#include "confined_fs/removal.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "confined_fs/fixture.hpp"

namespace velmora::confined_fs {
namespace {

using namespace velmora::confined_fs::testing;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view kLabel = "broker fence";

// Uses lstat so that a symlink yields its own identity and not that of the file it points to. The
// path must exist.
FileIdentity identity_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {static_cast<std::int64_t>(st.st_dev), st.st_ino};
}

struct Removal : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path();
  fs::path file = dir / "f";
  // The identity is passed in rather than looked up here, which lets a test hand over one that has
  // gone stale.
  Result<void> remove(const FileIdentity& id) { return remove_exact_named_entry(root, file, id, kLabel); }
};

TEST_F(Removal, RemovesTheIdentifiedFileOrSocketAndLeavesNoQuarantine) {
  write_file(file, "x");
  std::string quarantine;
  // Records the hidden name, which the caller does not otherwise learn; the test on "f" skips
  // events that carry the ordinary name.
  StageScope hook([&](std::string_view stage, std::string_view name) {
    if (stage == "after exact named-entry quarantine" && name != "f") quarantine = name;
  });
  ASSERT_TRUE(remove(identity_of(file)));
  EXPECT_TRUE(entries(root).empty());
  EXPECT_TRUE(quarantine.ends_with("-128")) << quarantine;

  // Binding creates the socket's directory entry, and closing the descriptor does not delete it,
  // so an entry is left to remove. The path must fit in sun_path, as snprintf cuts longer text.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", file.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  const auto removed = remove(identity_of(file));
  EXPECT_TRUE(removed) << error_text(removed);
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(Removal, RefusesOtherKindsOfEntryAndLeavesThem) {
  write_file(dir / "victim", "v");
  // Each attempt passes the entry's true identity, so the refusal can only concern its kind.
  const std::string reason = "the exact named entry is neither a regular file nor a Unix socket";
  fs::create_symlink(dir / "victim", file);
  EXPECT_EQ(error_text(remove(identity_of(file))), refusal(kLabel, file, reason));
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(error_text(remove(identity_of(file))), refusal(kLabel, file, reason));
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(error_text(remove(identity_of(file))), refusal(kLabel, file, reason));
  // The FIFO, the last of the three kinds, is still at "f", and the link's target was not touched.
  EXPECT_EQ(entries(root), (std::set<std::string>{"f", "victim"}));
}

TEST_F(Removal, RefusesAnythingButTheExpectedEntry) {
  write_file(file, "old");
  const FileIdentity old_id = identity_of(file);
  // Both files exist before the rename, so their inode numbers differ. Deleting the old file first
  // could let the new one reuse its number.
  write_file(dir / "new", "new");
  fs::rename(dir / "new", file);
  EXPECT_EQ(error_text(remove(old_id)),
            refusal(kLabel, file, "the named entry changed identity before removal; it was preserved"));
  EXPECT_EQ(read_file(file), "new");
  fs::remove(file);
  // An entry that is already gone is an error, not a success with nothing to do.
  EXPECT_EQ(error_text(remove(old_id)),
            refusal(kLabel, file, "the expected named entry does not exist; nothing was removed"));
  const fs::path deep = dir / "missing/f";
  EXPECT_EQ(error_text(remove_exact_named_entry(root, deep, old_id, kLabel)),
            refusal(kLabel, deep, "the target parent does not exist"));
}

TEST_F(Removal, ADifferentEntryAtTheQuarantineNameIsRestoredNotRemoved) {
  write_file(file, "ours");
  write_file(dir / "intruder", "theirs");
  StageScope hook(once_at("after exact named-entry quarantine", [&] {
    for (const auto& name : entries(root)) {
      // The rename replaces the quarantined "ours" with another file, so the check after the move
      // sees a foreign inode. That file then goes back to "f" even though it did not come from
      // there.
      if (name.starts_with(".f.velmora-")) fs::rename(dir / "intruder", dir / name);
    }
  }));
  EXPECT_EQ(error_text(remove(identity_of(file))),
            refusal(kLabel, file, "a different entry was quarantined; it will be restored or preserved"));
  EXPECT_EQ(read_file(file), "theirs");
  EXPECT_EQ(entries(root), std::set<std::string>{"f"});
}

TEST_F(Removal, QuarantinedFileStaysWhenTheNameWasTakenMeanwhile) {
  write_file(file, "ours", 0600);
  std::string quarantine;
  StageScope hook([&](std::string_view stage, std::string_view name) {
    // Acts on the first quarantine event: "f" is free once the file has moved, and a newcomer
    // takes it. Putting the file back would overwrite that newcomer.
    if (stage == "after exact named-entry quarantine" && name != "f" && quarantine.empty()) {
      quarantine = name;
      write_file(file, "newcomer");
    }
    if (stage == "immediately before exact named-entry unlink" && name == quarantine) {
      ::chmod((dir / quarantine).c_str(), 0640);  // the quarantined entry changes: a later check fails
    }
  });
  // The inode and bytes are the same as before; the new mode 0640 is enough to count as a changed
  // identity. Both files must survive, the old one under its hidden name.
  EXPECT_EQ(error_text(remove(identity_of(file))),
            refusal(kLabel, file,
                    "the raw entry identity changed immediately before exact named-entry unlink; every observed "
                    "entry was preserved"));
  EXPECT_EQ(read_file(file), "newcomer");
  EXPECT_EQ(read_file(dir / quarantine), "ours");
}

TEST_F(Removal, RestoreReportsAQuarantinedEntryThatVanished) {
  write_file(file, "ours");
  std::string quarantine;
  StageScope hook([&](std::string_view stage, std::string_view name) {
    if (stage == "after exact named-entry quarantine" && name != "f" && quarantine.empty()) {
      quarantine = name;
      // Deleting the entry while it is quarantined breaks two steps in turn: the check finds the
      // wrong entry, then the restore finds none.
      fs::remove(dir / quarantine);
    }
  });
  EXPECT_EQ(error_text(remove(identity_of(file))),
            refusal(kLabel, file, "a different entry was quarantined; it will be restored or preserved") + "; " +
                refusal(kLabel, file, "the quarantined entry disappeared; every remaining entry was preserved"));
}

}  // namespace
}  // namespace velmora::confined_fs
