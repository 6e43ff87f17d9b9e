/*
 * Compares path canonicalization with the C library's realpath on a small tree of directories,
 * files and links, and checks the errno for paths that cannot be resolved. It then asks for the
 * path behind an open descriptor, before and after the directory is removed.
 */
#include "platform/path_query.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The reference answer. The buffer is on the stack, so there is nothing to free.
std::optional<std::string> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

TEST(PathQuery, CanonicalizeAnswersAsRealpathDoes) {
  TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  testing::write_file(tmp / "a" / "file", "x");
  fs::create_directory_symlink(tmp / "a", tmp / "to-a");
  fs::create_symlink("to-a/file", tmp / "to-file");
  fs::create_symlink("missing", tmp / "dangling");
  fs::create_symlink("loop", tmp / "loop");

  for (const fs::path& path :
       {tmp / "to-a" / "b", tmp / "to-a" / "b" / ".." / "." / "file", tmp / "to-file", tmp.path() / "a" / "b" / ""}) {
    EXPECT_EQ(canonicalize(path).value().native(), real_path(path).value()) << path;
  }
  // The empty last part adds a trailing slash, which demands a directory; on a regular file this
  // gives ENOTDIR.
  const std::pair<fs::path, int> failures[] = {
      {tmp / "gone", ENOENT}, {tmp / "dangling", ENOENT}, {tmp / "loop", ELOOP}, {tmp / "a" / "file" / "", ENOTDIR}};
  for (const auto& [path, error] : failures) {
    const auto canonical = canonicalize(path);
    ASSERT_FALSE(canonical) << path;
    EXPECT_TRUE(canonical.error().as<VelmoraError::Io>()->error.is(error)) << path << ": " << canonical.error().text();
  }

  // What an open descriptor refers to, until it is removed.
  UniqueFd opened(::open((tmp / "a" / "b").c_str(), O_PATH | O_CLOEXEC));
  EXPECT_EQ(canonical_descriptor_path(opened.get(), tmp / "a" / "b").value().native(),
            real_path(tmp / "a" / "b").value());
  // The open descriptor keeps the directory alive in the kernel, but no path leads to it any more,
  // so the lookup must fail with ENOENT.
  fs::remove(tmp / "a" / "b");
  const auto removed = canonical_descriptor_path(opened.get(), tmp / "a" / "b");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().as<VelmoraError::Io>()->error.is(ENOENT));
}

}  // namespace
}  // namespace velmora::platform
