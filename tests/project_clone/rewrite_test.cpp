// The source path rewritten in the clone's text files: its variants, whole path names only, in
// memory and streamed.

#include <gtest/gtest.h>

#include "project_clone/clone_fixture.hpp"
#include "project_clone/rewrite.hpp"

namespace velmora::project_clone {
namespace {

using namespace testing;

// Starts with the list of spellings under which a source path is searched, then applies such lists
// to short strings and to files of many mebibytes. Both rewriters take the same pairs and report
// how many places they changed. The streamed one works on a real file through the opened clone
// root, so its tests also look at what is left in the folder.
TEST(CloneRewrite, ReplacementPairsCoverSlashVariantsAndExtendedPrefixes) {
  // The root folder gives no pairs at all, since replacing "/" would hit practically any path.
  EXPECT_TRUE(clone_replacement_pairs("/", "/t").empty());
  std::vector<std::string> froms;
  for (const auto& pair : clone_replacement_pairs(R"(\\?\C:\x\Claims)", "T")) froms.push_back(pair.from);
  // The given spelling comes first, then the same with forward slashes, then both again without
  // the extended prefix. Comparing vectors fixes this order too.
  EXPECT_EQ(froms, (std::vector<std::string>{R"(\\?\C:\x\Claims)", "//?/C:/x/Claims", R"(C:\x\Claims)", "C:/x/Claims"}));
  froms.clear();
  for (const auto& pair : clone_replacement_pairs("/x/Claims", "/x/Claims_1")) froms.push_back(pair.from);
  EXPECT_EQ(froms, (std::vector<std::string>{"/x/Claims", R"(\x\Claims)"}));
}

TEST(CloneRewrite, OnlyWholePathNamesAreReplaced) {
  const auto pairs = clone_replacement_pairs("/x/Claims", "/x/Claims_1");
  // The second row gives 0 because a letter, a dot, an underscore or a non-ASCII letter after the
  // match continues the name, and because /mnt in front makes it part of another path. In the
  // fourth row a backslash match is replaced by the target with its forward slashes, while the
  // text after it, \src, is kept.
  struct Case {
    std::string text, expected;
    std::uint64_t count;
  } cases[] = {
      {"a=/x/Claims/b\nc=\"/x/Claims\"", "a=/x/Claims_1/b\nc=\"/x/Claims_1\"", 2},
      {"/x/ClaimsArchive/a /mnt/x/Claims /x/Claims.bak /x/Claims_2 /x/Claimsé", "/x/ClaimsArchive/a /mnt/x/Claims /x/Claims.bak /x/Claims_2 /x/Claimsé", 0},
      {"/x/Claims", "/x/Claims_1", 1},
      {"file:///x/Claims;C:\\x\\Claims \\x\\Claims\\src", "file:///x/Claims_1;C:/x/Claims_1 /x/Claims_1\\src", 3},
      {"/x/ClaimsX/x/Claims", "/x/ClaimsX/x/Claims", 0},
  };
  for (const auto& c : cases) {
    const auto [text, count] = rewrite_clone_text(c.text, pairs);
    EXPECT_EQ(text, c.expected) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

// Writes the contents to a real file, runs the streamed rewrite on it and keeps the folder so that
// the test can inspect the result.
struct LargeFile {
  TempDir tmp;
  fs::path root = tmp / "Claims_1";
  Result<std::optional<std::uint64_t>> rewrite(const std::string& contents) {
    write_file_creating_parents(root / "big.txt", contents);
    auto opened = TRY(SecureCloneRoot::open(root));
    const auto file = TRY(opened.open_regular_file("big.txt"));
    return rewrite_large_utf8_text_file(opened, "big.txt", file.get(), clone_replacement_pairs("/x/Claims", "/x/Claims_1"),
                                        {}, std::nullopt);
  }
};

TEST(CloneRewrite, LargeFileAcrossChunkBoundariesIsRewrittenOnce) {
  LargeFile large;
  // The filler is a letter, which would count as part of a name, so the delimiters around the
  // matches are set by hand below.
  std::string contents(20 * 1024 * 1024, 'a');
  const std::string root = "/x/Claims";
  // The path has 9 bytes: "/x/C" ends the first read and "laims" begins the second.
  const std::size_t straddle = 1024 * 1024 - 4;  // the match crosses the first 1 MiB read
  contents[straddle - 1] = ' ';
  contents.replace(straddle, root.size(), root);
  contents[straddle + root.size()] = '/';
  const std::size_t edge = 2 * 1024 * 1024 - root.size();  // the byte after the match is the next chunk's first
  contents[edge - 1] = ' ';
  contents.replace(edge, root.size(), root);
  contents[edge + root.size()] = 'X';  // so it is not a whole name
  // This match ends with the file, so there is no next byte to decide by, and the end has to count
  // as the end of the name.
  contents.replace(contents.size() - root.size(), root.size(), root);
  contents[contents.size() - root.size() - 1] = '"';
  const auto count = large.rewrite(contents);
  ASSERT_TRUE(count && *count) << (count ? "" : count.error().text());
  // Of the three places, the one followed by 'X' does not count.
  EXPECT_EQ(**count, 2u);
  std::string expected = contents;
  expected.replace(expected.size() - root.size(), root.size(), "/x/Claims_1");
  expected.replace(straddle, root.size(), "/x/Claims_1");
  EXPECT_EQ(read_file(large.root / "big.txt"), expected);
  // big.txt must be the sole entry, so no temporary file may remain beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(large.root), fs::directory_iterator()), 1);
}

TEST(CloneRewrite, LargeFilesThatAreNotTextAreLeftAlone) {
  const std::string root = " /x/Claims ";
  // The tails are a zero byte, a three-byte UTF-8 sequence cut after two bytes, and a byte that
  // UTF-8 never uses. The explicit length keeps the zero byte, which would otherwise end the
  // literal.
  for (const std::string& tail : {std::string("\0", 1), std::string("\xE2\x82"), std::string("\xFF")}) {
    LargeFile large;
    std::string contents(11 * 1024 * 1024, 'a');
    // A genuine match sits near the start and the bad byte comes at the very end, so the
    // replacement already found has to be dropped and the file left as it was.
    contents.replace(10, root.size(), root);
    contents += tail;
    const auto count = large.rewrite(contents);
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 0u);
    EXPECT_EQ(read_file(large.root / "big.txt"), contents);
    EXPECT_EQ(std::distance(fs::directory_iterator(large.root), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace velmora::project_clone
