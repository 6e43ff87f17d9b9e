/*
 * Checks the helpers that handle one Java @argfile: splitting its text into tokens, spotting
 * telling words in its path, and reading it under a byte limit once its metadata is accepted. The
 * tokenizer cases work on strings in memory, while the reading cases create real files in a
 * temporary directory and change their time, mode, links or owner before the read. Errors are
 * compared as whole strings, so rewording a message in the helpers breaks these tests.
 */
#include "process_scan/java_argfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Tokens = std::vector<std::string>;

TEST(TokenizeJavaArgfile, FollowsTheLauncherGrammar) {
  struct Case {
    std::string content;
    Tokens expected;
  };
  // Outside quotes a backslash is an ordinary character; inside them it starts an escape, and an
  // unknown one such as \q yields just the letter. A backslash before a line break joins the lines
  // and drops the blanks that lead the next one, while a bare line break ends the open quote, so
  // "open and next become two tokens. Empty quotes still make a token, and a byte that is not
  // UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"", {}},
      {"  \t\r\n\f ", {}},
      {"-Dname=\"two words\" # a comment\nMain", {"-Dname=two words", "Main"}},
      {"a#comment\rb", {"a", "b"}},
      {"# only a comment", {}},
      {"\"\"", {""}},
      {"x '' y", {"x", "", "y"}},
      {"'say \"hi\" #1'", {"say \"hi\" #1"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"back\\slash", {"back\\slash"}},
      {"\"\\n\\r\\t\\f\\\\\\\"\\#\\q\"", {"\n\r\t\f\\\"#q"}},
      {"\"joined \\\n     line\"", {"joined line"}},
      {"\"joined \\\r\n\t line\"", {"joined line"}},
      {"\"open\nnext", {"open", "next"}},
      {"\"unterminated at end", {"unterminated at end"}},
      {"a\vb", {"a\vb"}},  // vertical tab is not white space here
      {"\xff"
       "a",
       {"\xEF\xBF\xBD"
        "a"}},
  };
  for (const Case& c : cases) {
    const auto got = tokenize_java_argfile(c.content);
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(*got, c.expected) << c.content;
  }
  // Both inputs stop right after the backslash, so the escape has no character to act on. An open
  // quote alone is accepted, as the unterminated case above shows.
  for (const char* incomplete : {"\"x\\", "'x\\"}) {
    EXPECT_EQ(tokenize_java_argfile(incomplete).error(), "a Java @argfile ends with an incomplete quoted escape");
  }
}

TEST(TokenizeJavaArgfile, BoundsTheTokensOfOneFile) {
  std::string content;
  // Each pass adds one token and a closing space, so text appended later starts token 8193 instead
  // of lengthening the last one.
  for (std::size_t i = 0; i < kJavaArgfileTokenLimit; ++i) content += "t ";
  EXPECT_EQ(tokenize_java_argfile(content)->size(), kJavaArgfileTokenLimit);
  EXPECT_EQ(tokenize_java_argfile(content + "last").error(), "a Java @argfile exceeds 8192 arguments");
  // The extra token is refused when white space ends it, just as when the content ends it.
  EXPECT_EQ(tokenize_java_argfile(content + "x ").error(), "a Java @argfile exceeds 8192 arguments");
}

TEST(JavaArgfilePathIsPotentiallyZedorizid, LooksForProductWordsIgnoringAsciiCase) {
  // A word counts in a directory name as well as in the last component: the first path matches
  // through its directory, /tmp/RunServer through its file name.
  for (const char* path : {"/opt/ZedoRizid/args", "/x/PolicyCenter/a", "/x/claimcenter", "/x/BillingCenter",
                           "/x/contactmanager", "/home/u/.velmora/x", "/tmp/gwserver.args", "/tmp/RunServer"}) {
    EXPECT_TRUE(java_argfile_path_is_potentially_zedorizid(path)) << path;
  }
  EXPECT_FALSE(java_argfile_path_is_potentially_zedorizid("/tmp/gradle/args.txt"));
}

// A failed assertion here returns from this helper only; the calling test goes on with the old
// time.
void set_mtime(const fs::path& path, time_t seconds, long nanos) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ReadBoundedJavaArgfile, ReadsAPrivateFileWithItsTimeRoundedUp) {
  testing::TempDir dir;
  const fs::path file = dir / "args";
  testing::write_file(file, "-cp x.jar", 0600);
  // One nanosecond past 1000 s lies just beyond 1,000,000 ms, so rounding up gives 1,000,001.
  // Without it the value is exact and stays at 1,000,000.
  set_mtime(file, 1000, 1);
  auto content = read_bounded_java_argfile(file, 100);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->bytes, "-cp x.jar");
  EXPECT_EQ(content->modified_unix_ms, 1'000'001u);
  set_mtime(file, 1000, 0);
  // The limit is inclusive: the content has nine bytes, so 9 is enough and 8 is not.
  EXPECT_EQ(read_bounded_java_argfile(file, 9)->modified_unix_ms, 1'000'000u);

  EXPECT_EQ(read_bounded_java_argfile(file, 8).error(), "Java @argfiles exceed the bounded total of 2097152 bytes");
  // A file system may refuse to store a time before 1970, so the check depends on the call
  // succeeding.
  if (::utimensat(AT_FDCWD, file.c_str(), std::array<timespec, 2>{{{-5, 0}, {-5, 0}}}.data(), 0) == 0) {
    EXPECT_EQ(read_bounded_java_argfile(file, 100).error(), "Java @argfile modification time predates the Unix epoch");
  }
}

TEST(ReadBoundedJavaArgfile, RefusesFilesWithoutPrivateStableIdentity) {
  testing::TempDir dir;
  const fs::path good = dir / "good";
  testing::write_file(good, "x", 0600);
  const std::string untrusted = "a Java @argfile does not have trustworthy private file identity";

  // The target itself is accepted at the end of this test, so the refusal is due to the link.
  fs::create_symlink(good, dir / "link");
  EXPECT_EQ(read_bounded_java_argfile(dir / "link", 100).error(), "a Java @argfile is not one stable regular file");
  EXPECT_EQ(read_bounded_java_argfile(dir.path(), 100).error(), "a Java @argfile is not one stable regular file");
  EXPECT_EQ(read_bounded_java_argfile(dir / "missing", 100).error(), "a Java @argfile is unavailable");

  const fs::path group_writable = dir / "group";
  testing::write_file(group_writable, "x", 0600);
  // An explicit chmod sets the write bit whatever the umask is.
  ASSERT_EQ(::chmod(group_writable.c_str(), 0620), 0);
  EXPECT_EQ(read_bounded_java_argfile(group_writable, 100).error(), untrusted);

  const fs::path other_writable = dir / "other";
  testing::write_file(other_writable, "x", 0600);
  ASSERT_EQ(::chmod(other_writable.c_str(), 0602), 0);
  EXPECT_EQ(read_bounded_java_argfile(other_writable, 100).error(), untrusted);

  const fs::path linked = dir / "linked";
  testing::write_file(linked, "x", 0600);
  // Both names now share one inode with a link count of 2, while mode and content match the
  // accepted file.
  fs::create_hard_link(linked, dir / "second-name");
  EXPECT_EQ(read_bounded_java_argfile(linked, 100).error(), untrusted);

  // Giving a file to another user needs root, so the case is left out for ordinary users.
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign";
    testing::write_file(foreign, "x", 0600);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_bounded_java_argfile(foreign, 100).error(), untrusted);
  }
  EXPECT_TRUE(read_bounded_java_argfile(good, 100));
}

TEST(JavaArgfileMetadataIsPrivateAndSameFile, ComparesDeviceAndInode) {
  testing::TempDir dir;
  testing::write_file(dir / "a", "x", 0600);
  testing::write_file(dir / "b", "x", 0600);
  struct stat a {
  }, b{};
  ASSERT_EQ(::lstat((dir / "a").c_str(), &a), 0);
  ASSERT_EQ(::lstat((dir / "b").c_str(), &b), 0);
  EXPECT_TRUE(java_argfile_metadata_is_private_and_same_file(a, a));
  // Size, mode and owner agree and both files share a directory, so it is the inode that tells
  // them apart.
  EXPECT_FALSE(java_argfile_metadata_is_private_and_same_file(a, b));
}

}  // namespace
}  // namespace velmora::process_scan
