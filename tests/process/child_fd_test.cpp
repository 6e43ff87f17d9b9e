/*
 * Tries the small descriptor helpers on real files and pipes: comparing identities, checking an
 * open file's path, duplicating, opening the java entry and creating the exec gate. The verify and
 * clear helpers return 0 or an errno value, with ESTALE for a valid descriptor that no longer
 * matches what was expected. The last test closes this process's standard input for a moment, so
 * it has to put it back before an assertion can end the test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "process/child_fd.hpp"
#include "process/exec_gate.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process {
namespace {

platform::UniqueFd open_read(const std::filesystem::path& p) {
  return platform::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

// Records the present state as the expected one. The inner braces hold what the file check
// compares: device, inode, owner, group and mode. The link count, size and both timestamps count
// only for the content check.
UnixContentIdentity identity_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return UnixContentIdentity{{static_cast<std::int64_t>(st.st_dev), st.st_ino, st.st_uid, st.st_gid, st.st_mode},
                             st.st_nlink,
                             st.st_size,
                             st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec,
                             st.st_ctim.tv_sec,
                             st.st_ctim.tv_nsec};
}

// The path check takes a plain character buffer, and the NUL has to be part of it.
std::vector<char> with_nul(const std::string& s) {
  std::vector<char> out(s.begin(), s.end());
  out.push_back('\0');
  return out;
}

TEST(ChildFd, ContentIdentityNoticesATouchThatFileIdentityIgnores) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "bytes");
  auto fd = open_read(dir / "f");
  const auto expected = std::optional(identity_of(fd.get()));
  EXPECT_EQ(verify_child_fd_identity(fd.get(), expected->file), 0);
  EXPECT_EQ(verify_child_fd_content_identity(fd.get(), *expected), 0);

  // Sets both times to one second after the epoch, which surely differs from a file just written.
  // The bytes stay the same.
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_EQ(verify_child_fd_identity(fd.get(), expected->file), 0);
  EXPECT_EQ(verify_child_fd_content_identity(fd.get(), *expected), ESTALE);

  auto other = expected->file;
  other.inode += 1;
  EXPECT_EQ(verify_child_fd_identity(fd.get(), other), ESTALE);
  EXPECT_EQ(verify_child_fd_identity(-1, expected->file), EBADF);
}

TEST(ChildFd, PathCheckFailsOnceTheFileMoved) {
  testing::TempDir dir;
  testing::write_file(dir / "java", "x");
  auto fd = open_read(dir / "java");
  const auto expected = with_nul((dir / "java").string());
  EXPECT_EQ(verify_child_macos_fgetpath(fd.get(), expected), 0);
  auto without_nul = expected;
  without_nul.pop_back();
  // The path is right, but a buffer without its closing NUL is refused and not read past its end.
  EXPECT_EQ(verify_child_macos_fgetpath(fd.get(), without_nul), ESTALE);

  // The descriptor follows the file and not the name, so after the move the old path fails and the
  // new one matches.
  std::filesystem::rename(dir / "java", dir / "moved");
  EXPECT_EQ(verify_child_macos_fgetpath(fd.get(), expected), ESTALE);
  EXPECT_EQ(verify_child_macos_fgetpath(fd.get(), with_nul((dir / "moved").string())), 0);
  std::filesystem::remove(dir / "moved");
  // The file is still open, but with its last name gone no path matches it.
  EXPECT_EQ(verify_child_macos_fgetpath(fd.get(), with_nul((dir / "moved").string())), ESTALE);
}

TEST(ChildFd, DuplicatesAboveTheStandardStreamsAndClearsCloseOnExec) {
  auto dup = duplicate_cloexec_fd_at_least_three(0);
  ASSERT_TRUE(dup);
  EXPECT_GE(dup->get(), 3);
  EXPECT_TRUE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(clear_child_cloexec(dup->get()), 0);
  EXPECT_FALSE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(clear_child_cloexec(-1), EBADF);
}

TEST(ChildFd, BoundJavaOpensARegularEntryButNotALink) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  testing::write_file(dir / "bin" / "real", "x", 0755);
  auto bin = platform::UniqueFd(::open((dir / "bin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  auto missing = open_bound_java_file_at(bin.get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().as<VelmoraError::Io>()->error.kind, IoKind::not_found);

  // The target is a regular executable in the same directory, so only its being a link can cause
  // the refusal.
  std::filesystem::create_symlink("real", dir / "bin" / "java");
  auto link = open_bound_java_file_at(bin.get());
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().as<VelmoraError::Io>()->error.is(ELOOP));

  std::filesystem::remove(dir / "bin" / "java");
  testing::write_file(dir / "bin" / "java", "x", 0755);
  auto java = open_bound_java_file_at(bin.get());
  ASSERT_TRUE(java) << java.error().text();
  EXPECT_TRUE(::fcntl(java->get(), F_GETFD) & FD_CLOEXEC);
  // With O_NONBLOCK, opening a FIFO for reading does not wait for a writer, so one under this name
  // couldn't hang the open.
  EXPECT_TRUE(::fcntl(java->get(), F_GETFL) & O_NONBLOCK);
}

TEST(ExecGate, PipeEndsAreHighAndCloseOnExec) {
  auto gate = create_supervised_exec_gate();
  ASSERT_TRUE(gate) << gate.error().text();
  // Ends numbered 3 or higher can't be overwritten when a child sets up its standard streams, and
  // close-on-exec keeps them out of the program it starts.
  for (int fd : {gate->read_end.get(), gate->write_end.get()}) {
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

TEST(ExecGate, AnEngineWithoutStandardInputIsRefusedAndKeepsNoDescriptor) {
  // Kept at 3 or above, so that descriptor 0 can be freed and restored. With 0 free, the next pipe
  // gets it as the lowest number.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 3);
  ::close(0);
  auto gate = create_supervised_exec_gate();
  const int next = ::open("/dev/null", O_RDONLY);  // lands on 0 only if the gate closed it again
  ::dup2(saved, 0);
  ::close(saved);
  // The checks wait until standard input is back, because a failed ASSERT returns at once.
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text(), "supervised exec gate received a reserved standard descriptor");
  EXPECT_EQ(next, 0);
  // The write end landed on a high number and was closed too: the next free number is low again.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_LT(probe, 10);
  ::close(probe);
}

}  // namespace
}  // namespace velmora::process
